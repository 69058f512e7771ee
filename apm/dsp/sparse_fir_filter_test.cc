/*
 * Tests the sparse filter against directly computed sums, and the signal generator for its seed,
 * amplitude, sample pairing and phase continuity. Filter results are compared for exact equality,
 * which works because the expected sums add the same terms in the same order as the filter. The
 * generator tests build their structs through the init, fill, configure sequence that the
 * generator needs.
 */
#include "apm/dsp/sparse_fir_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "apm/dsp/signal_generator.h"
#include "apm/testing/dsp_test_util.h"

namespace corvan_apm {
namespace {

// One tap with no offset needs no history, so this also covers the empty state.
TEST(SparseFirFilterTest, SingleUnitTapPasses) {
  const float tap = 1.0f;
  SparseFirFilter filter(&tap, 1, 1, 0);
  const auto x = apm_test::RandomFloats(50, 1u);
  std::vector<float> y(50);
  filter.Filter(x.data(), 50, y.data());
  EXPECT_EQ(y, x);
}

TEST(SparseFirFilterTest, SparseTapsJoinAcrossBlocksOfAnySize) {
  const float taps[2] = {1.0f, 1.0f};
  const auto x = apm_test::RandomFloats(480, 2u, 100.0f);
  std::vector<float> want(480);
  for (size_t i = 0; i < 480; ++i) want[i] = x[i] + (i >= 4 ? x[i - 4] : 0.0f);
  // The history is 4 samples long. Blocks of 1 and 3 are shorter and shift it, blocks of 160
  // replace it whole, and all three sizes divide 480.
  for (size_t block : {1u, 3u, 160u}) {
    SCOPED_TRACE(block);
    SparseFirFilter filter(taps, 2, 4, 0);
    std::vector<float> y(480);
    for (size_t i = 0; i < 480; i += block) filter.Filter(x.data() + i, block, y.data() + i);
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(y[i], want[i]) << i;
  }
  // An offset delays every tap.
  SparseFirFilter delayed(taps, 2, 4, 2);
  std::vector<float> y(480);
  delayed.Filter(x.data(), 480, y.data());
  for (size_t i = 0; i < 480; ++i) {
    const float a = i >= 2 ? x[i - 2] : 0.0f;
    const float b = i >= 6 ? x[i - 6] : 0.0f;
    ASSERT_EQ(y[i], a + b) << i;
  }
}

// A zero sparsity or an empty tap list must stop the program in the constructor, before any block
// is filtered.
TEST(SparseFirFilterDeathTest, ZeroSparsityOrNoTapsIsFatal) {
  const float tap = 1.0f;
  EXPECT_DEATH(SparseFirFilter(&tap, 1, 0, 0), "Check failed: sparsity >= 1");
  EXPECT_DEATH(SparseFirFilter(&tap, 0, 1, 0), "Check failed: num_nonzero_coeffs >= 1");
}

// gr_cfg comes last because it derives the amplitude from the type and level set here. The zeroed
// struct leaves frequency and mult at 0, which the noise types do not read.
SignalGenerator Noise(int32_t type, float level) {
  SignalGenerator g{};
  gr_init(&g);
  g.type = type;
  g.level = level;
  g.rate = 16000;
  g.full_rate = 1;
  gr_cfg(&g);
  return g;
}

TEST(SignalGeneratorTest, SeedSequenceAndNoiseAmplitude) {
  SignalGenerator g = Noise(kGrTypeUniform, -85.0f);
  EXPECT_EQ(g.seed, 13579u);
  EXPECT_NEAR(g.amplitude, 1.8426f, 1e-4);
  std::vector<int16_t> in(1, 0);
  std::vector<int16_t> out(1);
  gr_proc(&g, in.data(), 1, out.data());
  // One uniform sample costs exactly one step of the seed.
  EXPECT_EQ(g.seed, (2045u * 13579u + 1u) % (1u << 20));
  // The added noise stays within the amplitude, and a full-scale input
  // never goes past 32767.
  std::vector<int16_t> loud(4000, 32767);
  std::vector<int16_t> y(4000);
  // Noise of at most 1.8426 on 32767 gives no less than 32765.15, which truncates to 32765, hence
  // an offset of at most 2. Positive noise is clamped away, and a negative draw lowers the result
  // by at least 1 through truncation.
  gr_proc(&g, loud.data(), 4000, y.data());
  int peak_offset = 0;
  for (int16_t v : y) {
    ASSERT_LE(v, 32767);
    peak_offset = std::max(peak_offset, 32767 - v);
  }
  EXPECT_LE(peak_offset, 2);
  EXPECT_GE(peak_offset, 1);
}

TEST(SignalGeneratorTest, OtherTypesAndHalfRate) {
  // Type 2 is none of the supported ones, so the preset 77s must survive.
  SignalGenerator g = Noise(2, -20.0f);
  std::vector<int16_t> in(10, 5);
  std::vector<int16_t> out(10, 77);
  gr_proc(&g, in.data(), 10, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(10, 77));

  SignalGenerator pairs = Noise(kGrTypeGaussian, -10.0f);
  pairs.full_rate = 0;
  std::vector<int16_t> noise(10);
  gr_proc(&pairs, nullptr, 10, noise.data());
  for (int i = 0; i < 10; i += 2) EXPECT_EQ(noise[i], noise[i + 1]);

  SignalGenerator sine{};
  gr_init(&sine);
  sine.type = kGrTypeSine;
  // This level is one half of full scale, hence the expected amplitude of 16384. At 1000 Hz and
  // 16000 Hz a period takes 16 samples, so each call covers 50 periods.
  sine.level = -6.0206f;
  sine.frequency = 1000.0f;
  sine.rate = 16000;
  sine.full_rate = 1;
  gr_cfg(&sine);
  std::vector<int16_t> tone(1600);
  gr_proc(&sine, nullptr, 800, tone.data());
  // A phase reset or jump between the two calls would show up as residual in the sine fit.
  gr_proc(&sine, nullptr, 800, tone.data() + 800);  // the phase runs on
  std::vector<double> x(tone.begin(), tone.end());
  const auto fit = apm_test::FitSine(x, 1000.0, 16000.0);
  EXPECT_NEAR(fit.amplitude, 16384.0, 2.0);
  EXPECT_LT(fit.residual_rms, 16.0);  // single-precision phase; no seam between blocks
}

}  // namespace
}  // namespace corvan_apm
