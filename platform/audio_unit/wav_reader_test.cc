#include "platform/audio_unit/wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace plat {
namespace {

void Put(std::vector<uint8_t>* b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A canonical WAV file: `bits`-bit PCM, samples counting up from 1.
std::vector<uint8_t> Wav(int rate, int channels, int frames, int bits = 16) {
  const uint32_t data = static_cast<uint32_t>(frames * channels * bits / 8);
  std::vector<uint8_t> b;
  for (char c : std::string("RIFF")) b.push_back(static_cast<uint8_t>(c));
  Put(&b, 36 + data, 4);
  for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
  Put(&b, 16, 4);
  Put(&b, 1, 2);
  Put(&b, static_cast<uint32_t>(channels), 2);
  Put(&b, static_cast<uint32_t>(rate), 4);
  Put(&b, static_cast<uint32_t>(rate * channels * bits / 8), 4);
  Put(&b, static_cast<uint32_t>(channels * bits / 8), 2);
  Put(&b, static_cast<uint32_t>(bits), 2);
  for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
  Put(&b, data, 4);
  for (int i = 0; i < frames * channels; ++i) Put(&b, static_cast<uint32_t>(i + 1), bits / 8);
  return b;
}

// fmt, then a chunk announcing 4 GiB in a file of a few bytes.
std::vector<uint8_t> LongChunk() {
  auto b = Wav(8000, 1, 0);
  b.resize(36);  // up to the end of "fmt "
  for (char c : std::string("LIST")) b.push_back(static_cast<uint8_t>(c));
  Put(&b, 0xFFFFFFFF, 4);
  b.insert(b.end(), 16, 0xFF);
  return b;
}

TEST(WavReaderTest, ReadsFromMemoryAndLoops) {
  const auto file = Wav(8000, 2, 5);
  WavReader reader;
  std::string error;
  ASSERT_TRUE(reader.OpenMemory(file.data(), file.size(), 8000, 2, &error)) << error;
  std::vector<int16_t> out(2 * 8, 0);
  EXPECT_EQ(reader.Read(out.data(), 8, /*loop=*/true), 8u);
  const std::vector<int16_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(out, want);
  // Without looping the end is the end.
  WavReader once;
  ASSERT_TRUE(once.OpenMemory(file.data(), file.size(), 0, 0, &error));
  EXPECT_EQ(once.channels(), 2);
  EXPECT_EQ(once.rate(), 8000);
  EXPECT_EQ(once.Read(out.data(), 8, /*loop=*/false), 5u);
}

TEST(WavReaderTest, RefusesWhatTheMicrophoneCannotUse) {
  struct Case {
    std::vector<uint8_t> file;
    int rate, channels;
  } cases[] = {
      {Wav(8000, 1, 4), 16000, 1},   // other rate
      {Wav(8000, 1, 4), 8000, 2},    // other channel count
      {Wav(8000, 1, 4, 8), 8000, 1}, // 8-bit samples
      {Wav(8000, 9, 4), 0, 0},       // more channels than the unit has
      {{'R', 'I', 'F', 'F', 1, 2}, 0, 0},
      {LongChunk(), 0, 0},           // a chunk that runs past the end of the file
  };
  for (const Case& c : cases) {
    WavReader reader;
    std::string error;
    EXPECT_FALSE(reader.OpenMemory(c.file.data(), c.file.size(), c.rate, c.channels, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(reader.is_open());
    int16_t sample = 0;
    EXPECT_EQ(reader.Read(&sample, 1, true), 0u);
  }
}

}  // namespace
}  // namespace plat
