// The engine's voice presets 4 to 8 through the real stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/effects/sound_effect_interface.h"
#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"
#include "audio/testing/aac_test_util.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;

struct EngineDeleter {
  void operator()(SoundEffectEngine* e) const { SoundEffect_Destroy(e); }
};
using Engine = std::unique_ptr<SoundEffectEngine, EngineDeleter>;

// Each call builds a fresh mono engine, so no state passes from one preset to the next. Samples
// after the last whole block of 480 are not fed, and a block adds only the n samples it reports,
// so the result can be shorter or longer than the input.
std::vector<int16_t> Through(int preset, const std::vector<int16_t>& in) {
  Engine e(SoundEffect_Create(kRate, 1));
  EXPECT_EQ(SoundEffect_SetVoiceChangerPreMode(e.get(), preset), 0);
  std::vector<int16_t> out, block(2 * kBlock);
  for (size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
    int32_t n = 0;
    EXPECT_EQ(SoundEffect_Process(e.get(), in.data() + at, kBlock, block.data(), &n), 0);
    out.insert(out.end(), block.begin(), block.begin() + n);
  }
  return out;
}

// Mean square over len samples. Samples past the end count as zero while the divisor stays len, so
// a short output reads as quiet.
double Energy(const std::vector<int16_t>& x, size_t from, size_t len) {
  double e = 0;
  for (size_t i = from; i < from + len && i < x.size(); ++i) e += double(x[i]) * x[i];
  return e / static_cast<double>(len);
}

// Normalised to -1..1, so the level drops out. The caller must keep from + len + lag within x, as
// no bound is checked here.
double Correlation(const std::vector<int16_t>& x, size_t lag, size_t from, size_t len) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = from; i < from + len; ++i) {
    xy += double(x[i]) * x[i + lag];
    xx += double(x[i]) * x[i];
    yy += double(x[i + lag]) * x[i + lag];
  }
  return xy / std::sqrt(xx * yy + 1e-9);
}

// An impulse shows each repeat alone: 0.2 s is 9600 samples at 48 kHz, and each repeat has half
// the level of the one before.
TEST(EffectPresetsTest, EchoGivesTheFifthOfASecondRepeat) {
  std::vector<int16_t> in(kRate, 0);
  in[0] = 10000;
  const auto out = Through(7, in);
  EXPECT_EQ(out[0], 5000);
  EXPECT_EQ(out[9600], 2500);
  EXPECT_EQ(out[19200], 1250);
  EXPECT_EQ(out[100], 0);
}

TEST(EffectPresetsTest, ReverbPresetLeavesATail) {
  std::vector<int16_t> in(2 * kRate, 0);
  in[0] = 20000;
  const auto out = Through(6, in);
  EXPECT_GT(Energy(out, kRate / 10, kRate / 10), 100.0);
  EXPECT_GT(Energy(out, kRate / 2, kRate / 10), 1.0);
  EXPECT_LT(Energy(out, kRate / 2, kRate / 10), Energy(out, kRate / 10, kRate / 10));
}

TEST(EffectPresetsTest, CombRepeatsEveryBasePlusTwoSamples) {
  const auto noise = aem_test::WhiteNoise(kRate, 2000, 5);
  const auto out = Through(4, noise);
  // A comb with feedback 0.8 correlates its output with itself at its loop.
  EXPECT_GT(Correlation(out, 626, kRate / 4, kRate / 2), 0.5);
  // Half the loop must not correlate: a comb of 313 samples would pass the check at 626 as well,
  // on its second repeat, but fail here.
  EXPECT_LT(std::abs(Correlation(out, 313, kRate / 4, kRate / 2)), 0.3);
}

TEST(EffectPresetsTest, TremoloWithLowerPitch) {
  const auto tone = aem_test::HarmonicTone(kRate, kRate, 200, 5000, 1);
  const auto out = Through(5, tone);
  // 40 Hz gain swing: 2.5 ms windows differ by more than the 0.2 to 1.2 range's square.
  double lo = 1e300, hi = 0;
  // One 40 Hz cycle lasts 1200 samples, so ten windows cover it.
  for (size_t at = kRate / 2; at + 120 <= out.size(); at += 120) {
    const double e = Energy(out, at, 120);
    lo = std::min(lo, e), hi = std::max(hi, e);
  }
  EXPECT_GT(hi / lo, 5.0);
  std::vector<double> tail(out.begin() + kRate / 2, out.end());
  // Gain modulation puts side tones at 110 and 190 Hz around the lowered tone but does not shift
  // it, so the fit still finds 150 Hz, three quarters of the input pitch.
  EXPECT_NEAR(audio_test::FitSine(tail, kRate, 150).frequency, 150.0, 3.0);
}

TEST(EffectPresetsTest, VibratoDelaysTheVoice) {
  const auto tone = aem_test::HarmonicTone(kRate, kRate, 200, 5000);
  const auto out = Through(8, tone);
  ASSERT_EQ(out.size(), tone.size());
  // The output is the input read 2 to 24 ms late, so it differs from it but
  // keeps its level.
  EXPECT_NEAR(Energy(out, kRate / 2, kRate / 4) / Energy(tone, kRate / 2, kRate / 4), 1.0, 0.1);
  // Delayed and original waveforms still meet by chance, so fewer than half of the 24000 compared
  // samples may be equal.
  int same = 0;
  for (size_t i = kRate / 2; i < tone.size(); ++i) same += out[i] == tone[i];
  EXPECT_LT(same, kRate / 4);
}

TEST(EffectPresetsTest, FullScaleNoiseThroughEveryPreset) {
  const auto noise = aem_test::WhiteNoise(kRate / 2, 30000, 9);
  for (int preset = 0; preset <= 9; ++preset) {
    const auto out = Through(preset, noise);
    EXPECT_GT(out.size(), noise.size() / 2) << preset;
    EXPECT_LE(out.size(), 2 * noise.size()) << preset;
  }
}

}  // namespace
