#pragma once
// The reverberator, feedback echo, phaser, tremolo and voice changer are
// stand-ins for now: they pass every block through unchanged and record each
// set-up call, one line per call ("Phaser_Config 48000 0.013 0 2 0.8"; the
// first 512 calls since the last clearing are kept).
#include <string>
#include <vector>

namespace aem_standin {

std::vector<std::string> RecordedStageCalls();
void ClearStageCalls();

}  // namespace aem_standin
