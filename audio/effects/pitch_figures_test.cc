// Pitch of a harmonic voice-like tone through the pitch presets.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/effects/sound_effect_interface.h"
#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"
#include "audio/testing/aac_test_util.h"

namespace {

// Ties the engine's lifetime to the unique_ptr, so a test that returns early from a failed ASSERT
// still releases it.
struct EngineDeleter {
  void operator()(SoundEffectEngine* e) const { SoundEffect_Destroy(e); }
};
using Engine = std::unique_ptr<SoundEffectEngine, EngineDeleter>;

// Holds the samples of a whole run joined end to end, with one count per call, so that a call that
// returned nothing stays visible as a 0.
struct EffectRun {
  std::vector<int16_t> output;
  std::vector<int32_t> counts;
};

// Feeds a mono 200 Hz tone in 10 ms blocks, 160 samples at 16000 Hz. The rates used here divide by
// 100, so the last block ends exactly at the tone's end.
EffectRun Process(int rate, int preset, int seconds) {
  Engine e(SoundEffect_Create(rate, 1));
  EXPECT_EQ(SoundEffect_SetVoiceChangerPreMode(e.get(), preset), 0);
  const int n = rate / 100;
  const auto tone = aem_test::HarmonicTone(rate, rate * seconds, 200, 4000);
  EffectRun run;
  // Twice the input block, since one call may hand out two blocks.
  std::vector<int16_t> out(static_cast<size_t>(2 * n));
  for (size_t at = 0; at < tone.size(); at += static_cast<size_t>(n)) {
    int32_t count = -1;
    EXPECT_EQ(SoundEffect_Process(e.get(), tone.data() + at, n, out.data(), &count), 0);
    run.counts.push_back(count);
    run.output.insert(run.output.end(), out.begin(), out.begin() + count);
  }
  return run;
}

TEST(PitchPresetTest, FundamentalMovesByThePresetRatio) {
  aem_test::AemLogCapture log;
  struct Case {
    int preset;
    double expected_hz;
    double tolerance_hz;
  };
  for (int rate : {16000, 48000}) {
    // The source is at 200 Hz, so these targets stand for ratios of 0.75, about 1.414 and 1.6.
    for (const Case c : {Case{1, 150.0, 2.0}, Case{2, 282.8, 3.0}, Case{3, 320.0, 3.0}}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, preset " << c.preset);
      const EffectRun run = Process(rate, c.preset, 3);
      // The tail below starts one second before the end, which is a valid position only if the run
      // is longer than that.
      ASSERT_GT(run.output.size(), static_cast<size_t>(rate));
      // Last second of the output.
      std::vector<double> tail(run.output.end() - rate, run.output.end());
      const auto fit = audio_test::FitSine(tail, rate, c.expected_hz);
      EXPECT_NEAR(fit.frequency, c.expected_hz, c.tolerance_hz);
      EXPECT_GT(fit.signal_db - fit.residual_db, -6.0);  // the fundamental dominates its harmonics
    }
  }
}

TEST(PitchPresetTest, PitchAloneKeepsTheCountAfterStartUp) {
  aem_test::AemLogCapture log;
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    const int n = rate / 100;
    // Ten seconds make 1000 calls, enough to show a late dropout as well as the start-up gaps.
    const EffectRun run = Process(rate, 1, 10);
    size_t zeros = 0, last_zero = 0;
    for (size_t i = 0; i < run.counts.size(); ++i) {
      // At an unchanged tempo a call gives either the full block or nothing; a double block would
      // also fail here.
      ASSERT_TRUE(run.counts[i] == 0 || run.counts[i] == n) << i << ": " << run.counts[i];
      if (run.counts[i] == 0) ++zeros, last_zero = i;
    }
    EXPECT_GT(zeros, 0u);
    EXPECT_LT(last_zero, 100u);  // only in the first second
    EXPECT_EQ(run.output.size(), (run.counts.size() - zeros) * static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

// Each channel of a stereo stream gets its own processor: a 200 Hz voice on
// the left and a 300 Hz one on the right come out at 150 and 225 Hz.
TEST(PitchPresetTest, StereoChannelsShiftIndependently) {
  aem_test::AemLogCapture log;
  constexpr int kRate = 48000, n = 480;
  std::unique_ptr<SoundEffectEngine, EngineDeleter> e(SoundEffect_Create(kRate, 2));
  ASSERT_EQ(SoundEffect_SetVoiceChangerPreMode(e.get(), 1), 0);
  const auto left = aem_test::HarmonicTone(kRate, kRate * 3, 200, 4000);
  const auto right = aem_test::HarmonicTone(kRate, kRate * 3, 300, 4000);
  std::vector<double> out_left, out_right;
  // Samples are interleaved, so a 10 ms block is 960 values, and the output has room for two such
  // blocks.
  std::vector<int16_t> in(2 * n), out(4 * n);
  for (size_t at = 0; at + n <= left.size(); at += n) {
    for (size_t i = 0; i < n; ++i) in[2 * i] = left[at + i], in[2 * i + 1] = right[at + i];
    int32_t count = -1;
    // Counts passed in and out cover both channels together: 2 * n values here, hence count / 2
    // frames below.
    ASSERT_EQ(SoundEffect_Process(e.get(), in.data(), 2 * n, out.data(), &count), 0);
    ASSERT_TRUE(count == 0 || count == 2 * n) << count;
    for (int32_t i = 0; i < count / 2; ++i) {
      out_left.push_back(out[static_cast<size_t>(2 * i)]);
      out_right.push_back(out[static_cast<size_t>(2 * i + 1)]);
    }
  }
  ASSERT_GT(out_left.size(), static_cast<size_t>(kRate));
  const std::vector<double> l(out_left.end() - kRate, out_left.end());
  const std::vector<double> r(out_right.end() - kRate, out_right.end());
  // A mixed-up or shared processor would miss these: 200 × 0.75 = 150 on the left and 300 × 0.75 =
  // 225 on the right.
  EXPECT_NEAR(audio_test::FitSine(l, kRate, 150).frequency, 150.0, 2.0);
  EXPECT_NEAR(audio_test::FitSine(r, kRate, 225).frequency, 225.0, 2.0);
}

}  // namespace
