#pragma once
// ffprobe/ffmpeg checks of recordings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "publish/testing/media_fixture.h"

namespace avcore {
namespace testing {

struct ProbePacket {
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t size = 0;
  bool key = false;
};

// stream=codec_name,... of the first stream of `kind` ("v" or "a").
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& kind);
std::vector<ProbePacket> ProbePackets(const std::string& path, const std::string& kind);
// Output of `ffmpeg -v error -i path -f null -` (empty when it decodes silently).
std::string DecodeErrors(const std::string& path, const std::string& input_format = "");
// The whole of check 1 on a recording against the fed fixture; returns the
// failures (empty when all hold). `sei_bytes` per key frame adds to sizes.
std::string CheckRecording(const std::string& path, const Fixture& fx, bool hevc = false,
                           bool check_sizes = true);
// Fails with a clear message when a peer program is missing.
std::string MissingPeers();

}  // namespace testing
}  // namespace avcore
