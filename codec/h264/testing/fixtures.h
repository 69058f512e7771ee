#pragma once
// I420 clips made by ffmpeg at test time into the build tree (never
// committed), and files for a test's own output.
#include <cstdint>
#include <string>
#include <vector>

namespace h264test {

enum class FixtureKind {
  kTestsrc2,
  kMandelbrot,
  kNoise,    // every sample random
  kStripes,  // vertical 0/255 stripes of period 3, grey chroma
  kFlat,     // mid grey
};

struct SFixture {
  std::string name;
  std::string path;  // empty when the clip could not be made
  int width = 0;
  int height = 0;
  int frames = 0;
};

const char* FixtureName(FixtureKind kind);
const std::vector<FixtureKind>& AllFixtureKinds();
// The clip, made on first use and reused afterwards (processes running at
// the same time may both make it; each renames its own complete file in).
SFixture MakeFixture(FixtureKind kind, int width, int height, int frames);

// A directory of this process for files a test writes; removed at exit.
const std::string& ScratchDir();
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace h264test
