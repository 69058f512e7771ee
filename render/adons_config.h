#pragma once
// The description of an animated add-on: a folder holding "config.json" and
// numbered PNG pictures. The description comes from outside; what the
// renderer indexes or opens with it is checked here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace avcore {

struct AdonsTimeSection {
  int64_t begin = 0;  // µs
  int64_t end = 0;
  bool shrink = false;
  int64_t min = 0;
  int64_t max = 0;
};

struct AdonsConfig {
  int32_t pid = 0;
  int32_t fid = 0;
  int64_t du = 0;  // µs, one pass through the frames
  int32_t type = 0;
  float x = 0, y = 0, w = 0, h = 0, a = 0;
  float fx = 0, fy = 0, fw = 0, fh = 0;
  std::string n;  // file-name prefix of the pictures
  float c = 0;
  int32_t pExtend = 0;
  int32_t extendSection = 0;
  std::vector<int32_t> frame_pictures;
  std::vector<int64_t> frame_times;  // µs, one per frame
  // Picture k at position k, for the pictures 0 .. K - 1 the frames use.
  std::vector<std::string> picture_paths;
  std::vector<AdonsTimeSection> sections;
};

// Description files larger than this are refused unread.
inline constexpr size_t kMaxAdonsConfigBytes = 1 << 20;

// `folder` + "/config.json"; none when it cannot be read or is refused:
// not one JSON object, "frameArry" or "timeArry" missing or not arrays of
// objects, "n" missing, not a string or able to leave the folder ('/', '\',
// NUL, ".."), or picture numbers that are not exactly 0 .. K - 1.
std::unique_ptr<AdonsConfig> ParseAdonsConfig(const char* folder);
// The same for description text already read.
std::unique_ptr<AdonsConfig> ParseAdonsConfigText(const std::string& folder, const char* text, size_t size);

}  // namespace avcore
