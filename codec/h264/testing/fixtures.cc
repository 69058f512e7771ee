#include "codec/h264/testing/fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef H264_FIXTURE_DIR
#define H264_FIXTURE_DIR "/tmp/lumen_h264_fixtures"
#endif

namespace h264test {
namespace {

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
      return "-f lavfi -i color=c=black:size=" + kSize +
             ":rate=30 -vf \"geq=lum='255*eq(mod(X\\,3)\\,0)':cb=128:cr=128\"";
    case FixtureKind::kFlat:
      return "-f lavfi -i color=c=0x808080:size=" + kSize + ":rate=30";
  }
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
  std::filesystem::create_directories(kDir, ec);
  const std::string kPath = kDir + "/" + f.name + "_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                            std::to_string(frames) + ".yuv";
  const uintmax_t kBytes = static_cast<uintmax_t>(width) * height * 3 / 2 * frames;
  if (std::filesystem::exists(kPath, ec) && std::filesystem::file_size(kPath, ec) == kBytes) {
    f.path = kPath;
    return f;
  }
  const std::string kTmp = kPath + ".tmp" + std::to_string(getpid());
  const std::string kCmd = "ffmpeg -nostdin -v error -y " + LavfiSource(kind, width, height) + " -frames:v " +
                           std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo '" + kTmp + "' 2>/dev/null";
  if (std::system(kCmd.c_str()) == 0 && std::filesystem::file_size(kTmp, ec) == kBytes) {
    std::filesystem::rename(kTmp, kPath, ec);
    if (!ec) f.path = kPath;
  }
  std::filesystem::remove(kTmp, ec);
  return f;
}

const std::string& ScratchDir() {
  static const std::string kDir = [] {
    char name[] = "/tmp/lumen_h264_test_XXXXXX";
    const char* p = mkdtemp(name);
    std::string dir = p != nullptr ? p : "/tmp";
    static std::string s_dir;
    s_dir = dir;
    std::atexit([] {
      std::error_code ec;
      if (s_dir != "/tmp") std::filesystem::remove_all(s_dir, ec);
    });
    return dir;
  }();
  return kDir;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace h264test
