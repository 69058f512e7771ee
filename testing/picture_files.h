#pragma once
// Picture files for tests that draw overlays: PNGs made by ffmpeg and the
// folder of an animated add-on.
#include <cstdio>
#include <string>

#include "testing/command.h"

namespace avcore {
namespace testing {

// A PNG of one opaque colour, made by ffmpeg; `path`, or "" when not made.
inline std::string SolidPng(const std::string& path, const char* colour, int width, int height) {
  int status = -1;
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i color=c=" + std::string(colour) + ":s=" +
                 std::to_string(width) + "x" + std::to_string(height) +
                 " -frames:v 1 -pix_fmt rgba -y " + ShellQuoted(path) + " 2>&1",
             &status);
  return status == 0 ? path : std::string();
}

// The animated add-on: three pictures of 20 x 10 (red, green, blue), each
// shown for 0.5 s, looping every 1.5 s. `dir`, or "" when not made.
inline std::string AdonFolder(const std::string& dir) {
  RunCommand("mkdir -p " + ShellQuoted(dir));
  const char* colours[3] = {"red", "lime", "blue"};
  for (int i = 0; i < 3; ++i) {
    if (SolidPng(dir + "/pic" + std::to_string(i) + ".png", colours[i], 20, 10).empty()) return "";
  }
  FILE* f = std::fopen((dir + "/config.json").c_str(), "w");
  if (!f) return "";
  std::fputs("{\"n\": \"pic\", \"du\": 1.5, \"w\": 20, \"h\": 10, \"frameArry\": [{\"time\": 0, "
             "\"pic\": 0}, {\"time\": 0.5, \"pic\": 1}, {\"time\": 1.0, \"pic\": 2}], "
             "\"timeArry\": []}",
             f);
  std::fclose(f);
  return dir;
}

}  // namespace testing
}  // namespace avcore
