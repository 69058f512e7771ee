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

// Screen content: a still desktop with a small box moving 4 samples a
// picture, a page of text-like rows scrolling 8 rows a picture, and three
// unrelated pictures in turn (a page switch every frames/3 pictures). The
// clip is written to the scratch directory; "" when it could not be made.
enum class ScreenContent { kDesktop, kScroll, kPageSwitch };
std::string MakeScreenClip(ScreenContent c, int width, int height, int frames);

}  // namespace h264test
