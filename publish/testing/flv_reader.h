#pragma once
// Minimal FLV file reader for tests (reads codec id 12 tags too).
#include <cstdint>
#include <string>
#include <vector>

namespace avcore {
namespace testing {

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 script
  uint32_t ts = 0;
  std::vector<uint8_t> data;
};

bool ReadFlvFile(const std::string& path, std::vector<FlvTag>* tags);
// FLV files of a recording directory, oldest first.
std::vector<std::string> ListRecordings(const std::string& dir);

}  // namespace testing
}  // namespace avcore
