/*
 * Checks the peak helper of the signal processing library and the resampler: return codes, set-up
 * counts, output lengths, channel separation and the capacity limit. The signals are simple enough
 * for the expected values to be worked out by hand.
 */
#include "audio/push_resampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/signal_processing_library.h"

namespace webrtc {
namespace {

TEST(SignalProcessingTest, MaxAbsValueCapsAndHandlesEmpty) {
  WebRtcSpl_Init();
  // The second call shows that repeated initialization is accepted.
  WebRtcSpl_Init();
  const std::vector<int16_t> v = {3, -7, 5, 0};
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v.data(), v.size()), 7);
  const std::vector<int16_t> extreme = {100, -32768, 32767};
  // The magnitude of -32768 is 32768, one more than int16_t can hold, so the result is capped.
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(extreme.data(), extreme.size()), 32767);
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v.data(), 0), 0);
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(nullptr, 4), 0);
}

TEST(PushResamplerTest, InitializeIfNeededSetsUpOnlyOnChange) {
  PushResampler<int16_t> r;
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 1), 0);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 1), 0);
  EXPECT_EQ(r.initializations(), 1);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 2), 0);
  EXPECT_EQ(r.initializations(), 2);
  EXPECT_EQ(r.InitializeIfNeeded(0, 48000, 1), -1);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 3), -1);
  // The two rejected calls did not count as set-ups. The -2 case below does, because its values
  // are stored.
  EXPECT_EQ(r.initializations(), 2);
  EXPECT_EQ(r.InitializeIfNeeded(4000, 48000, 1), -2);
  EXPECT_EQ(r.initializations(), 3);
}

TEST(PushResamplerTest, EqualRatesCopy) {
  PushResampler<int16_t> r;
  ASSERT_EQ(r.InitializeIfNeeded(48000, 48000, 2), 0);
  std::vector<int16_t> src(960);
  // A ramp from -1000 to 1877 has no repeated values, so a shifted or swapped copy would not
  // match.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(i * 3 - 1000);
  std::vector<int16_t> dst(960, 1);
  EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 960);
  EXPECT_EQ(dst, src);
}

// Counts follow dst rate x length / src rate, per channel for stereo.
TEST(PushResamplerTest, SampleCountsBetweenRates) {
  struct Case {
    int src;
    int dst;
    size_t channels;
    size_t src_length;
    int expected;
  };
  const Case cases[] = {
      {16000, 48000, 1, 160, 480}, {48000, 16000, 1, 480, 160}, {44100, 48000, 1, 441, 480},
      {16000, 48000, 2, 320, 960}, {48000, 44100, 2, 960, 882}, {8000, 32000, 1, 80, 320},
  };
  for (const Case& c : cases) {
    PushResampler<int16_t> r;
    ASSERT_EQ(r.InitializeIfNeeded(c.src, c.dst, c.channels), 0);
    std::vector<int16_t> src(c.src_length, 1000);
    // Larger than the longest expected output, 960, so the capacity never shortens a result here.
    std::vector<int16_t> dst(4096, 0);
    EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), c.expected)
        << c.src << " -> " << c.dst << " x" << c.channels;
    // A constant signal stays constant.
    for (int i = 0; i < c.expected; ++i) ASSERT_EQ(dst[i], 1000);
  }
}

TEST(PushResamplerTest, StereoChannelsStaySeparate) {
  PushResampler<int16_t> r;
  ASSERT_EQ(r.InitializeIfNeeded(16000, 48000, 2), 0);
  std::vector<int16_t> src(320);
  for (size_t i = 0; i < src.size(); i += 2) {
    // Opposite signs make any mixing of the channels visible.
    src[i] = 100;
    src[i + 1] = -200;
  }
  std::vector<int16_t> dst(960);
  ASSERT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 960);
  for (size_t i = 0; i < dst.size(); i += 2) {
    ASSERT_EQ(dst[i], 100);
    ASSERT_EQ(dst[i + 1], -200);
  }
}

TEST(PushResamplerTest, NeverWritesBeyondCapacity) {
  PushResampler<int16_t> r;
  ASSERT_EQ(r.InitializeIfNeeded(16000, 48000, 1), 0);
  std::vector<int16_t> src(160, 7);
  std::vector<int16_t> dst(200, -1);
  // 160 samples would become 480, but the stated capacity is 100. The buffer really holds 200, so
  // a write past the limit would show in dst[100].
  EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), 100), 100);
  EXPECT_EQ(dst[100], -1);
}

}  // namespace
}  // namespace webrtc
