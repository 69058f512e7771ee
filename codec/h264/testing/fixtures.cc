/*
 * Builds raw I420 clips for tests by running ffmpeg through the shell and caches them under names
 * made of pattern, size and frame count. MakeFixture holds the one ffmpeg call; MakeScreenClip
 * takes pictures from it for the desktop and page-switch clips and draws the scrolling page
 * itself. Failure travels as an empty path, so a caller has to check the path before reading.
 * Derived clips go to a scratch directory that is deleted at exit, while the cached ones stay for
 * later runs.
 */
#include "codec/h264/testing/fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifndef H264_FIXTURE_DIR
#define H264_FIXTURE_DIR "/tmp/lumen_h264_fixtures"
#endif

namespace h264test {
namespace {

// The result is pasted into a shell command, so the filter expressions bring their own quotes;
// bare parentheses and asterisks would be taken by the shell.
std::string LavfiSource(FixtureKind kind, int width, int height) {
  const std::string kSize = std::to_string(width) + "x" + std::to_string(height);
  switch (kind) {
    case FixtureKind::kTestsrc2:
      return "-f lavfi -i testsrc2=size=" + kSize + ":rate=30";
    case FixtureKind::kMandelbrot:
      return "-f lavfi -i mandelbrot=size=" + kSize + ":rate=30";
    case FixtureKind::kNoise:
      return "-f lavfi -i color=c=black:size=" + kSize + ":rate=30 -vf 'geq=random(1)*255'";
    case FixtureKind::kStripes:
      // The outer quotes are double because the expression itself holds single ones. Luma is 255
      // where X mod 3 is 0, giving 255, 0, 0, 255 along a row.
      return "-f lavfi -i color=c=black:size=" + kSize +
             ":rate=30 -vf \"geq=lum='255*eq(mod(X\\,3)\\,0)':cb=128:cr=128\"";
    case FixtureKind::kFlat:
      return "-f lavfi -i color=c=0x808080:size=" + kSize + ":rate=30";
  }
  // Reached only for a value outside the enum.
  return "";
}

}  // namespace

const char* FixtureName(FixtureKind kind) {
  switch (kind) {
    case FixtureKind::kTestsrc2:
      return "testsrc2";
    case FixtureKind::kMandelbrot:
      return "mandelbrot";
    case FixtureKind::kNoise:
      return "noise";
    case FixtureKind::kStripes:
      return "stripes3";
    case FixtureKind::kFlat:
      return "flat";
  }
  return "unknown";
}

const std::vector<FixtureKind>& AllFixtureKinds() {
  static const std::vector<FixtureKind> kAll = {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot, FixtureKind::kNoise,
                                                FixtureKind::kStripes, FixtureKind::kFlat};
  return kAll;
}

SFixture MakeFixture(FixtureKind kind, int width, int height, int frames) {
  SFixture f;
  f.name = FixtureName(kind);
  f.width = width;
  f.height = height;
  f.frames = frames;
  const std::string kDir = H264_FIXTURE_DIR;
  std::error_code ec;
  // The error_code overload does not throw. If the directory cannot be made, ffmpeg has nowhere to
  // write and the returned path stays empty.
  std::filesystem::create_directories(kDir, ec);
  const std::string kPath = kDir + "/" + f.name + "_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                            std::to_string(frames) + ".yuv";
  // Luma plus two quarter-size chroma planes: 16x16 with 2 frames is 768 bytes. Width and height
  // should be even, because ffmpeg rounds odd chroma sizes up and the size checks below would then
  // fail.
  const uintmax_t kBytes = static_cast<uintmax_t>(width) * height * 3 / 2 * frames;
  // The size test keeps a truncated file from being reused; a failed file_size returns the largest
  // uintmax_t, which does not match either.
  if (std::filesystem::exists(kPath, ec) && std::filesystem::file_size(kPath, ec) == kBytes) {
    f.path = kPath;
    return f;
  }
  // The temporary file sits in the same directory so that the rename stays within one file system
  // and replaces the target in a single step.
  const std::string kTmp = kPath + ".tmp" + std::to_string(getpid());
  const std::string kCmd = "ffmpeg -nostdin -v error -y " + LavfiSource(kind, width, height) + " -frames:v " +
                           std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo '" + kTmp + "' 2>/dev/null";
  if (std::system(kCmd.c_str()) == 0 && std::filesystem::file_size(kTmp, ec) == kBytes) {
    std::filesystem::rename(kTmp, kPath, ec);
    if (!ec) f.path = kPath;
  }
  // After a successful rename nothing is left under this name; otherwise this clears a partial
  // file.
  std::filesystem::remove(kTmp, ec);
  return f;
}

const std::string& ScratchDir() {
  static const std::string kDir = [] {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/lumen_h264_test_XXXXXX";
    const char* p = mkdtemp(name);
    std::string dir = p != nullptr ? p : "/tmp";
    static std::string s_dir;
    s_dir = dir;
    // atexit takes a plain function pointer, so the lambda cannot capture and reads the static
    // s_dir instead. Registering after s_dir is constructed makes the handler run before s_dir is
    // destroyed.
    std::atexit([] {
      std::error_code ec;
      // The fallback directory is shared with other programs and must not be deleted.
      if (s_dir != "/tmp") std::filesystem::remove_all(s_dir, ec);
    });
    return dir;
  }();
  return kDir;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string MakeScreenClip(ScreenContent c, int w, int h, int frames) {
  const size_t kBytes = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint8_t> clip;
  if (c == ScreenContent::kPageSwitch) {
    for (FixtureKind k : {FixtureKind::kTestsrc2, FixtureKind::kMandelbrot, FixtureKind::kStripes}) {
      // Integer division: 30 frames give 10 per pattern, but 10 frames give 3 per pattern and 9 in
      // total.
      const SFixture f = MakeFixture(k, w, h, frames / 3);
      if (f.path.empty()) return "";
      const std::vector<uint8_t> kPart = ReadFile(f.path);
      clip.insert(clip.end(), kPart.begin(), kPart.end());
    }
  } else if (c == ScreenContent::kDesktop) {
    const SFixture f = MakeFixture(FixtureKind::kTestsrc2, w, h, 1);
    if (f.path.empty()) return "";
    const std::vector<uint8_t> kStill = ReadFile(f.path);
    for (int i = 0; i < frames; ++i) {
      // Starting from a fresh copy leaves no trail of the box from earlier pictures.
      std::vector<uint8_t> pic = kStill;
      // The picture needs at least 124 rows, and a width of at least 64 + 4 * (frames - 1): with
      // 30 frames the box ends at column 179. Chroma is left as it was.
      for (int y = 100; y < 124; ++y)  // a 24x24 box moving right 4 samples a picture
        for (int x = 0; x < 24; ++x) pic[static_cast<size_t>(y) * w + 40 + 4 * i + x] = 235;
      clip.insert(clip.end(), pic.begin(), pic.end());
    }
  } else {
    // Text-like rows: short dark runs on a light page, 14 rows of text and 6
    // of spacing; each picture shows the page 8 rows further down.
    const int kPageRows = h + 8 * frames;
    std::vector<uint8_t> page(static_cast<size_t>(w) * kPageRows, 235);
    // The fixed seed gives the same page on every run.
    std::mt19937 rng(3);
    for (int y = 0; y < kPageRows; ++y) {
      if (y % 20 >= 14) continue;
      for (int x = 8; x < w - 8; x += 1 + static_cast<int>(rng() % 5)) page[static_cast<size_t>(y) * w + x] = rng() % 80;
    }
    for (int i = 0; i < frames; ++i) {
      const size_t kOff = clip.size();
      // The new bytes start at 128, and the copy below replaces just the luma part, so both chroma
      // planes stay grey.
      clip.resize(kOff + kBytes, 128);
      std::memcpy(&clip[kOff], &page[static_cast<size_t>(8 * i) * w], static_cast<size_t>(w) * h);
    }
  }
  const std::string kPath = ScratchDir() + "/screen_" + std::to_string(static_cast<int>(c)) + "_" +
                            std::to_string(w) + "x" + std::to_string(h) + ".yuv";
  return WriteFile(kPath, clip) ? kPath : "";
}

}  // namespace h264test
