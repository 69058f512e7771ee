#pragma once
// A syntax decoder for tests: reads the CABAC macroblock layer of the
// encoder's streams, intra block copy and transform skip included, back into
// the records of the encoder's syntax log. It reconstructs no samples.
// Supported: one slice group, frame pictures, 4:2:0, no 8x8 transform.
#include <cstdint>
#include <string>
#include <vector>

#include "codec/h264/encoder/syntax_log.h"

namespace h264test {

struct SReadPicture {
  int32_t iSliceType = -1;  // of the picture's first slice (0 P, 2 I)
  std::vector<VaroEnc::SMbSyntax> vMbs;
};

struct SReadResult {
  bool ok = false;
  std::string error;
  std::vector<SReadPicture> pictures;
};

// bIntraBlockCopy: the stream codes intra block copy (the P binarisation in
// I slices, one more reference index, transform-skip flags). The stream is
// read as CABAC whatever its profile says.
SReadResult ReadMacroblockSyntax(const std::vector<uint8_t>& annexB, bool bIntraBlockCopy);

}  // namespace h264test
