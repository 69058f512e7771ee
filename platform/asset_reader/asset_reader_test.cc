#include "platform/asset_reader/asset_reader.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wav_bytes.h"

namespace plat {
namespace {

// A 16-bit PCM WAV file of a sine, same on every channel.
std::vector<uint8_t> SineWav(int rate, int channels, int frames, double hz, double amplitude) {
  std::vector<int16_t> pcm;
  pcm.reserve(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    pcm.insert(pcm.end(), static_cast<size_t>(channels), v);
  }
  return avcore::testing::WavBytes(pcm, rate, channels);
}

std::vector<int16_t> ReadAll(AssetReader* reader, int64_t* first_pts = nullptr) {
  std::vector<int16_t> pcm;
  AssetBlock block;
  bool first = true;
  while (reader->Next(&block) == AssetStatus::kOk) {
    if (first && first_pts != nullptr) *first_pts = block.pts_ms;
    first = false;
    const size_t at = pcm.size();
    pcm.resize(at + block.data.size() / 2);
    std::memcpy(pcm.data() + at, block.data.data(), block.data.size());
  }
  return pcm;
}

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char tmpl[] = "/tmp/lumen_asset_XXXXXX";
    const int fd = mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) {
      (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AssetReaderTest, DecodesWavAtItsOwnFormatExactly) {
  const auto wav = SineWav(48000, 2, 48000, 440, 10000);
  TempFile file(wav);
  AssetReader reader;
  ASSERT_EQ(reader.Open(file.path(), 48000, 2), AssetStatus::kOk);
  EXPECT_NEAR(reader.duration_s(), 1.0, 1e-3);
  ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
  int64_t pts = -1;
  const auto pcm = ReadAll(&reader, &pts);
  EXPECT_EQ(pts, 0);
  ASSERT_EQ(pcm.size(), 96000u);
  EXPECT_EQ(0, std::memcmp(pcm.data(), wav.data() + 44, pcm.size() * 2));
  AssetBlock block;
  EXPECT_EQ(reader.Next(&block), AssetStatus::kEnd);
}

TEST(AssetReaderTest, ConvertsRateAndChannelsAndRewinds) {
  const auto wav = SineWav(48000, 2, 48000, 440, 10000);
  struct Case {
    int rate, channels;
  } cases[] = {{16000, 1}, {44100, 2}, {8000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    AssetReader reader;
    ASSERT_EQ(reader.OpenMemory(wav.data(), wav.size(), c.rate, c.channels), AssetStatus::kOk);
    ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
    const auto first = ReadAll(&reader);
    // One second at the output rate, give or take the converter's edge.
    EXPECT_NEAR(static_cast<double>(first.size()) / c.channels, c.rate, 4);
    ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
    const auto again = ReadAll(&reader);
    EXPECT_EQ(again, first);
  }
}

TEST(AssetReaderTest, StartsAtAPosition) {
  const auto wav = SineWav(16000, 1, 32000, 440, 10000);
  AssetReader reader;
  ASSERT_EQ(reader.OpenMemory(wav.data(), wav.size(), 16000, 1), AssetStatus::kOk);
  ASSERT_EQ(reader.StartReading(1500), AssetStatus::kOk);
  int64_t pts = -1;
  const auto pcm = ReadAll(&reader, &pts);
  EXPECT_EQ(pts, 1500);
  EXPECT_NEAR(static_cast<double>(pcm.size()), 8000, 200);
}

TEST(AssetReaderTest, RefusesWhatItCannotOpen) {
  std::vector<uint8_t> noise(20000);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  AssetReader reader;
  EXPECT_EQ(reader.Open("/nonexistent/music.m4a", 16000, 1), AssetStatus::kOpenFailed);
  EXPECT_EQ(reader.Open("", 16000, 1), AssetStatus::kOpenFailed);
  // Not a URL scheme the reader speaks: read as a path, which does not exist.
  EXPECT_EQ(reader.Open("ftp://127.0.0.1/a.mp3", 16000, 1), AssetStatus::kOpenFailed);
  EXPECT_FALSE(reader.is_open());
  const auto wav = SineWav(16000, 1, 1600, 440, 10000);
  EXPECT_EQ(reader.OpenMemory(wav.data(), wav.size(), 16000, 0), AssetStatus::kConverterFailed);
  // Random bytes open as nothing, or as a stream that ends.
  const AssetStatus opened = reader.OpenMemory(noise.data(), noise.size(), 16000, 1);
  if (opened == AssetStatus::kOk) {
    reader.StartReading(0);
    ReadAll(&reader);
  }
  AssetBlock block;
  EXPECT_NE(reader.Next(&block), AssetStatus::kOk);
  EXPECT_EQ(AssetDurationSeconds("/nonexistent/music.m4a"), 0);
}

TEST(AssetReaderTest, TruncatedWavEndsEarly) {
  const auto wav = SineWav(16000, 1, 16000, 440, 10000);
  for (size_t cut : {size_t{20}, size_t{44}, size_t{44 + 16001}}) {
    SCOPED_TRACE(cut);
    AssetReader reader;
    if (reader.OpenMemory(wav.data(), cut, 16000, 1) != AssetStatus::kOk) continue;
    reader.StartReading(0);
    EXPECT_LE(ReadAll(&reader).size(), 8001u);
  }
}

TEST(AssetReaderTest, UrlHelpers) {
  EXPECT_TRUE(IsNetworkUrl("http://a/b.mp3"));
  EXPECT_TRUE(IsNetworkUrl("HTTPS://a/b.mp3"));
  EXPECT_FALSE(IsNetworkUrl("/music/http.mp3"));
  EXPECT_FALSE(IsNetworkUrl("httpx://a"));
  EXPECT_EQ(RedactUrl("https://h/m.mp3?token=secret"), "https://h/m.mp3");
  EXPECT_EQ(RedactUrl("https://h/m.mp3#x?y"), "https://h/m.mp3");
  EXPECT_EQ(RedactUrl("/a/b.wav"), "/a/b.wav");
}

}  // namespace
}  // namespace plat
