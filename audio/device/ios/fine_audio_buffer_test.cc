/*
 * Checks the re-framing of audio against a fake device buffer that logs the recording calls,
 * copies each recorded frame and produces playout samples that count up from 1. Because input
 * blocks and playout are both numbered sequences, a lost, repeated or reordered sample shows up as
 * a wrong value. The cases cover leftovers between calls, truncated frame sizes, zero channels,
 * and channel counts that change after construction.
 */
#include "audio/device/ios/fine_audio_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/ios_test_util.h"

namespace webrtc {
namespace {

// Records the data-path calls; playout frames count up from 1.
class RecordingDeviceBuffer : public AudioDeviceBuffer {
 public:
  // Channel counts are set here because FineAudioBuffer reads them in its constructor, so the
  // device must be built first.
  RecordingDeviceBuffer(size_t rec_channels, size_t play_channels) {
    SetRecordingChannels(rec_channels);
    SetPlayoutChannels(play_channels);
  }
  int32_t SetRecordedBuffer(const void* audio_buffer, size_t samples_per_channel) override {
    calls.push_back("set:" + std::to_string(samples_per_channel));
    const auto* p = static_cast<const int16_t*>(audio_buffer);
    // The frame is copied, since the pointer refers to the cache that is shifted once the frame
    // has been delivered.
    frames.emplace_back(p, p + samples_per_channel * RecordingChannels());
    return 0;
  }
  void SetVQEData(int play_delay_ms, int rec_delay_ms, int clock_drift) override {
    calls.push_back("vqe:" + std::to_string(play_delay_ms) + "," + std::to_string(rec_delay_ms) +
                    "," + std::to_string(clock_drift));
  }
  int32_t DeliverRecordedData() override {
    calls.push_back("deliver");
    return 0;
  }
  int32_t RequestPlayoutData(size_t samples_per_channel) override {
    ++requests;
    // Kept for GetPlayoutData below, which is given no length of its own.
    requested_samples = samples_per_channel;
    return 0;
  }
  int32_t GetPlayoutData(void* audio_buffer) override {
    const size_t n = requested_samples * (play_channels_now ? play_channels_now : PlayoutChannels());
    auto* p = static_cast<int16_t*>(audio_buffer);
    // The counter runs on across frames, so the second 480-sample mono frame starts at 481.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<int16_t>(++next);
    return static_cast<int32_t>(requested_samples);
  }

  std::vector<std::string> calls;
  std::vector<std::vector<int16_t>> frames;
  int requests = 0;
  size_t requested_samples = 0;
  int16_t next = 0;
  size_t play_channels_now = 0;
};

// Builds consecutive 16-bit samples from start, as raw bytes. The byte count must be even: 2048
// bytes from 1024 hold the values 1024 to 2047.
std::vector<int8_t> Block(size_t bytes, int start) {
  std::vector<int16_t> s(bytes / 2);
  std::iota(s.begin(), s.end(), static_cast<int16_t>(start));
  std::vector<int8_t> b(bytes);
  std::memcpy(b.data(), s.data(), bytes);
  return b;
}

// The first 2048 bytes are two 960-byte frames plus 128. The second block makes 128 + 2048 = 2176,
// which is two more frames plus 256.
TEST(FineAudioBufferTest, WorkedExampleAt48kHzMono) {
  RecordingDeviceBuffer device(1, 1);
  FineAudioBuffer fine(&device, 48000, 4096);
  EXPECT_EQ(fine.samples_per_10_ms(), 480u);
  auto b1 = Block(2048, 0);
  fine.DeliverRecordedData(b1.data(), b1.size(), 30, 30);
  EXPECT_EQ(device.frames.size(), 2u);
  EXPECT_EQ(fine.record_cached_bytes(), 128u);
  auto b2 = Block(2048, 1024);
  fine.DeliverRecordedData(b2.data(), b2.size(), 30, 30);
  EXPECT_EQ(device.frames.size(), 4u);
  EXPECT_EQ(fine.record_cached_bytes(), 256u);
  // The frames are the blocks' samples in order.
  for (size_t f = 0; f < 4; ++f)
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(device.frames[f][i], int16_t(f * 480 + i));

  std::vector<int8_t> out(2048);
  fine.GetPlayoutData(out.data(), out.size());
  // Three frames are 2880 bytes; taking 2048 leaves 832.
  EXPECT_EQ(device.requests, 3);
  EXPECT_EQ(device.requested_samples, 480u);
  EXPECT_EQ(fine.playout_cached_bytes(), 832u);
  const auto* s = reinterpret_cast<const int16_t*>(out.data());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(s[i], i + 1);
  // A request smaller than the cache pulls nothing.
  fine.GetPlayoutData(out.data(), 800);
  EXPECT_EQ(device.requests, 3);
  // The pointer s still refers to out, which the second call has overwritten. 1024 samples were
  // played before, so the next one is 1025.
  EXPECT_EQ(s[0], 1025);
}

// The rate is divided by 100 as an integer, so 22050 gives 220 and not 220.5. The capacity of 0
// also shows that construction works without any preallocated cache.
TEST(FineAudioBufferTest, SamplesPer10MsTruncate) {
  const struct {
    int rate;
    size_t samples;
  } cases[] = {{44100, 441}, {22050, 220}, {16000, 160}, {48000, 480}, {8000, 80}};
  for (const auto& c : cases) {
    RecordingDeviceBuffer device(2, 2);
    FineAudioBuffer fine(&device, c.rate, 0);
    EXPECT_EQ(fine.samples_per_10_ms(), c.samples) << c.rate;
  }
}

TEST(FineAudioBufferTest, SmallBlocksAreCachedAndLargeOnesDeliverEveryFrame) {
  RecordingDeviceBuffer device(2, 2);
  // 160 samples of two channels at 2 bytes each.
  FineAudioBuffer fine(&device, 16000, 0);  // 640 bytes per frame
  auto small = Block(256, 0);
  fine.DeliverRecordedData(small.data(), small.size(), 30, 30);
  fine.DeliverRecordedData(small.data(), small.size(), 30, 30);
  // Two blocks make 512 bytes, still short of a 640-byte frame.
  EXPECT_TRUE(device.calls.empty());
  fine.DeliverRecordedData(small.data(), small.size(), 30, 30);  // 768 bytes
  EXPECT_EQ(device.calls, (std::vector<std::string>{"set:160", "vqe:30,30,0", "deliver"}));
  device.calls.clear();
  auto big = Block(640 * 3, 0);
  fine.DeliverRecordedData(big.data(), big.size(), 12, 34);
  EXPECT_EQ(device.calls,
            (std::vector<std::string>{"set:160", "vqe:12,34,0", "deliver", "set:160",
                                      "vqe:12,34,0", "deliver", "set:160", "vqe:12,34,0",
                                      "deliver"}));
  // 128 bytes were left from the 768, and 128 + 1920 = 2048 is three frames plus 128.
  EXPECT_EQ(fine.record_cached_bytes(), 128u);
  // After a reset the next frame starts with the next block's first byte.
  fine.ResetRecord();
  device.frames.clear();
  auto next = Block(640, 500);
  // Exactly one frame long, so it is delivered at once only if the 128 old bytes are gone and do
  // not precede it.
  fine.DeliverRecordedData(next.data(), next.size(), 30, 30);
  ASSERT_EQ(device.frames.size(), 1u);
  EXPECT_EQ(device.frames[0][0], 500);
  fine.ResetPlayout();
  EXPECT_EQ(fine.playout_cached_bytes(), 0u);
}

// Each direction must stop before it touches the device buffer, and the record error must be
// logged once although two blocks arrive.
TEST(FineAudioBufferTest, ZeroChannelsDeliverNothingAndPlaySilence) {
  ios_test::LogCapture logs;
  RecordingDeviceBuffer device(0, 0);
  FineAudioBuffer fine(&device, 48000, 0);
  auto b = Block(1920, 1);
  fine.DeliverRecordedData(b.data(), b.size(), 30, 30);
  fine.DeliverRecordedData(b.data(), b.size(), 30, 30);
  EXPECT_TRUE(device.calls.empty());
  // Filled with 7 beforehand, so the zeros found afterwards must have been written by the call.
  std::vector<int8_t> out(960, 7);
  fine.GetPlayoutData(out.data(), out.size());
  EXPECT_EQ(out, std::vector<int8_t>(960, 0));
  EXPECT_EQ(device.requests, 0);
  EXPECT_EQ(logs.Count("record frame size is 0"), 1);
}

// After the recording channel count rises, frames are cut at the new size
// from samples of the new layout only; nothing is read past the cache.
TEST(FineAudioBufferTest, RecordingChannelIncreaseUsesTheNewFrameSize) {
  ios_test::LogCapture logs;
  RecordingDeviceBuffer device(1, 1);
  FineAudioBuffer fine(&device, 48000, 0);  // 960 bytes per mono frame
  auto mono = Block(500, 0);
  fine.DeliverRecordedData(mono.data(), mono.size(), 30, 30);
  EXPECT_EQ(fine.record_cached_bytes(), 500u);
  device.SetRecordingChannels(2);  // 1920 bytes per frame from now on
  auto first = Block(960, 0);
  fine.DeliverRecordedData(first.data(), first.size(), 30, 30);
  // The 500 mono bytes are dropped and the new 960 are only half a stereo frame. Had the old bytes
  // stayed, the cache would hold 1460.
  EXPECT_TRUE(device.frames.empty());
  EXPECT_EQ(fine.record_cached_bytes(), 960u);
  // Starts at 480, where the 480 samples of the first block end, so the joined frame counts from 0
  // to 959.
  auto second = Block(960, 480);
  fine.DeliverRecordedData(second.data(), second.size(), 30, 30);
  ASSERT_EQ(device.frames.size(), 1u);
  ASSERT_EQ(device.frames[0].size(), 960u);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(device.frames[0][i], int16_t(i));
  EXPECT_EQ(fine.record_cached_bytes(), 0u);
  EXPECT_EQ(logs.Count("recording frame size changed from 960 to 1920 bytes"), 1);
}

// The mono frame size of 960 bytes stays fixed for playout. The stereo device writes 960 samples a
// frame, of which the first 480 are kept, so a 1920-byte request takes two frames.
TEST(FineAudioBufferTest, MorePlayoutChannelsThanAtConstructionAreCapped) {
  ios_test::LogCapture logs;
  RecordingDeviceBuffer device(1, 1);
  FineAudioBuffer fine(&device, 48000, 0);
  device.SetPlayoutChannels(2);  // after construction
  std::vector<int8_t> out(960 * 2);
  fine.GetPlayoutData(out.data(), out.size());
  EXPECT_EQ(device.requests, 2);
  const auto* s = reinterpret_cast<const int16_t*>(out.data());
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[479], 480);
  EXPECT_EQ(s[480], 961);  // the second frame's start: the rest of the first was dropped
  // Both frames exceed the limit, but the message is logged once per object.
  EXPECT_EQ(logs.Count("capped at 960"), 1);
}

}  // namespace
}  // namespace webrtc
