/*
 * Checks the resampler's set-up rules, sample counts, channel separation and refusals, together
 * with the absolute-maximum kernel and its one-time initialization. The resampler tests build
 * their own objects and feed them constant or ramp signals, so that expected values follow from
 * simple arithmetic. Where filters are involved, the same block is converted repeatedly and only
 * the output of the last pass is compared, within a tolerance.
 */
#include "audio/common/push_resampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/logging.h"

#include "audio/common/signal_processing_library.h"

namespace webrtc {
namespace {

// Joins the log messages into one string, so a test can search for a phrase without knowing how
// many messages were sent.
class CaptureSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { text += message; }
  std::string text;
};

TEST(SignalProcessingTest, MaxAbsValueCapsAndHandlesEmpty) {
  WebRtcSpl_Init();
  WebRtcSpl_Init();
  const std::vector<int16_t> v = {3, -7, 5, 0};
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v.data(), v.size()), 7);
  // The magnitude of -32768 is 32768, which int16_t cannot hold, so the capped 32767 is expected.
  const std::vector<int16_t> extreme = {100, -32768, 32767};
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(extreme.data(), extreme.size()), 32767);
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v.data(), 0), 0);
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(nullptr, 4), 0);
}

TEST(PushResamplerTest, InitializeIfNeededSetsUpOnlyOnChange) {
  PushResampler<int16_t> r;
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 1), 0);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 1), 0);
  // The repeated call did not count. Changing only the channel count below does, while the two
  // calls rejected with -1 leave the counter at 2.
  EXPECT_EQ(r.initializations(), 1);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 2), 0);
  EXPECT_EQ(r.initializations(), 2);
  EXPECT_EQ(r.InitializeIfNeeded(0, 48000, 1), -1);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 48000, 3), -1);
  EXPECT_EQ(r.initializations(), 2);

  // A refused set-up logs at VERBOSE and keeps the resampler unusable, also
  // for a repeat with the same values.
  const rtc::LoggingSeverity old = rtc::LogMessage::GetMinLogSeverity();
  // The expected message is logged at VERBOSE, so the threshold is lowered for this one call and
  // put back afterwards, to keep other tests unaffected.
  rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
  CaptureSink sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_VERBOSE);
  EXPECT_EQ(r.InitializeIfNeeded(7999, 48000, 1), -2);
  // The sink is a local variable, so it has to be unregistered before it goes out of scope.
  rtc::LogMessage::RemoveLogToStream(&sink);
  rtc::LogMessage::LogToDebug(old);
  EXPECT_NE(sink.text.find("[audio]::wrong samplerate. src_sample_rate_hz = 7999, "
                           "dst_sample_rate_hz = 48000"),
            std::string::npos)
      << sink.text;
  // A refused set-up counts as well, because the counter rises before the rates are tried; the
  // repeat on the next line returns the stored result.
  EXPECT_EQ(r.initializations(), 3);
  EXPECT_EQ(r.InitializeIfNeeded(7999, 48000, 1), -2);
  std::vector<int16_t> src(80, 500), dst(480, 7);
  EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 0);
  // 80 * 48000 / 7999 truncates to 480, so the whole block must have been zeroed, with none of the
  // initial 7s left.
  for (int i = 0; i < 480; ++i) ASSERT_EQ(dst[i], i < 80 * 48000 / 7999 ? 0 : 7) << i;
  // A refusal is not final: valid rates make the same object usable again, and 80 samples at 8000
  // Hz become 480.
  EXPECT_EQ(r.InitializeIfNeeded(8000, 48000, 1), 0);
  EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 480);
}

TEST(PushResamplerTest, EqualRatesCopy) {
  PushResampler<int16_t> r;
  ASSERT_EQ(r.InitializeIfNeeded(48000, 48000, 2), 0);
  std::vector<int16_t> src(960);
  // A ramp from -1000 to 1877 makes each position distinct, so a shifted or swapped copy would
  // show.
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
  // Lengths are totals over the channels, each case being 10 ms. For 48000 to 44100 Hz in stereo,
  // 960 samples are 480 frames, which become 441 frames or 882 samples.
  const Case cases[] = {
      {16000, 48000, 1, 160, 480}, {48000, 16000, 1, 480, 160}, {44100, 48000, 1, 441, 480},
      {16000, 48000, 2, 320, 960}, {48000, 44100, 2, 960, 882}, {8000, 32000, 1, 80, 320},
  };
  for (const Case& c : cases) {
    PushResampler<int16_t> r;
    ASSERT_EQ(r.InitializeIfNeeded(c.src, c.dst, c.channels), 0);
    std::vector<int16_t> src(c.src_length, 1000);
    // Larger than the biggest expected result, 960, so capacity cannot cause a refusal here.
    std::vector<int16_t> dst(4096, 0);
    // A constant signal stays constant once the filters have settled.
    for (int pass = 0; pass < 20; ++pass) {
      ASSERT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), c.expected)
          << c.src << " -> " << c.dst << " x" << c.channels;
    }
    for (int i = 0; i < c.expected; ++i) ASSERT_NEAR(dst[i], 1000, 10) << i;
  }
}

TEST(PushResamplerTest, StereoChannelsStaySeparate) {
  PushResampler<int16_t> r;
  ASSERT_EQ(r.InitializeIfNeeded(16000, 48000, 2), 0);
  std::vector<int16_t> src(320);
  // Different levels and signs per channel would expose a mix-up when the samples are split or
  // interleaved again.
  for (size_t i = 0; i < src.size(); i += 2) {
    src[i] = 100;
    src[i + 1] = -200;
  }
  std::vector<int16_t> dst(960);
  for (int pass = 0; pass < 20; ++pass) {
    ASSERT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 960);
  }
  for (size_t i = 0; i < dst.size(); i += 2) {
    ASSERT_NEAR(dst[i], 100, 2);
    ASSERT_NEAR(dst[i + 1], -200, 2);
  }
}

// Whatever cannot be done is refused with 0 and zeros, within the capacity.
TEST(PushResamplerTest, RefusesWhatDoesNotFit) {
  struct Case {
    int src, dst;
    size_t channels, src_length, capacity;
  };
  // The third case isolates the length limit: 322 samples are 161 frames, one above 160, while the
  // capacity of 966 would hold the 2 * 483 samples of the result.
  const Case cases[] = {
      {16000, 48000, 1, 160, 479},   // one short of the result
      {16000, 48000, 2, 320, 959},   // stereo, one short
      {16000, 48000, 2, 322, 966},   // stereo source beyond 10 ms
      {48000, 48000, 1, 480, 400},   // equal rates, one copy too long
  };
  for (const Case& c : cases) {
    PushResampler<int16_t> r;
    ASSERT_EQ(r.InitializeIfNeeded(c.src, c.dst, c.channels), 0);
    std::vector<int16_t> src(c.src_length, 700);
    std::vector<int16_t> dst(c.capacity, -1);  // exact size so that ASan sees any overrun
    EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 0) << c.capacity;
    // In these cases the refused count is at least the capacity, so the zero fill must reach the
    // last element and replace each -1.
    for (int16_t v : dst) ASSERT_EQ(v, 0);
  }
  PushResampler<int16_t> fresh;  // never set up
  std::vector<int16_t> src(160, 1), dst(160, 9);
  EXPECT_EQ(fresh.Resample(src.data(), 160, dst.data(), 160), 0);
  // Without rates the fill length falls back to the source length, here 160.
  EXPECT_EQ(dst[0], 0);
}

TEST(PushResamplerTest, MonoCountsFollowTheRatio) {
  PushResampler<int16_t> r;
  ASSERT_EQ(r.InitializeIfNeeded(44100, 16000, 1), 0);
  std::vector<int16_t> src(441, 3);
  std::vector<int16_t> dst(160, 0);
  EXPECT_EQ(r.Resample(src.data(), src.size(), dst.data(), dst.size()), 160);
  // A length that is not whole batches still never writes past the count.
  std::vector<int16_t> odd(100, 3);
  // 100 * 16000 / 44100 truncates to 36, so the destination has no spare element for an extra
  // sample.
  std::vector<int16_t> small(36);
  EXPECT_EQ(r.Resample(odd.data(), odd.size(), small.data(), small.size()), 36);
}

// The counter belongs to the process, so the result is 1 even if another test has already run the
// initialization. The two threads may race to be first; the later call from this thread must not
// add to the count.
TEST(SignalProcessingTest, InitRunsOnceAcrossThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([] { WebRtcSpl_Init(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(WebRtcSpl_InitCountForTesting(), 1);
  WebRtcSpl_Init();
  EXPECT_EQ(WebRtcSpl_InitCountForTesting(), 1);
}

}  // namespace
}  // namespace webrtc
