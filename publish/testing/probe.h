#pragma once
// The publisher's recordings checked against the fixture that was fed.
#include <string>

#include "publish/testing/media_fixture.h"
#include "testing/recording_check.h"

namespace avcore {
namespace testing {

// Stream formats, packet counts, sizes and decode-time steps against the fed
// fixture, and the decoding check; returns the failures (empty when all hold).
std::string CheckRecording(const std::string& path, const Fixture& fx, bool hevc = false,
                           bool check_sizes = true);

}  // namespace testing
}  // namespace avcore
