/*
 * Runs test tones, a square wave and random samples through a two-band 16-bit splitter and a
 * three-band float filter bank, then checks the bands and the rebuilt signal. SplitMerge and
 * RunBank walk a whole signal in frames: filter state lives through one call, so frames join up,
 * and starts afresh on the next. The level tests drop the first tenth of the output before
 * measuring, which keeps the start-up transient out of the figures. Other tests compare samples
 * exactly across frame sizes, at the 16-bit rails, or expect wrong lengths to abort.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apm/dsp/three_band_filter_bank.h"
#include "apm/dsp/two_band_split.h"
#include "apm/testing/dsp_test_util.h"

namespace corvan_apm {
namespace {

using apm_test::Db;
using apm_test::FitSine;

// The amplitude must stay within 32767, as the cast does not clamp. Rounding to nearest keeps the
// error near 0.29 RMS, about 92 dB under a tone of amplitude 16000 and so far below the -60 dB
// limit used later.
std::vector<int16_t> Tone16(double freq, double rate, double amplitude, size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  }
  return x;
}

// Splits and merges `x` in frames of `frame` samples.
void SplitMerge(const std::vector<int16_t>& x, size_t frame, std::vector<int16_t>* low,
                std::vector<int16_t>* high, std::vector<int16_t>* merged) {
  // Split and merge keep separate state, zeroed here and not inside the loop; clearing it per
  // frame would break the signal at each frame edge.
  int32_t s1[6] = {}, s2[6] = {}, m1[6] = {}, m2[6] = {};
  low->assign(x.size() / 2, 0);
  high->assign(x.size() / 2, 0);
  merged->assign(x.size(), 0);
  // A trailing part shorter than `frame` is not processed and stays zero in the outputs, so
  // callers pass lengths that divide evenly.
  for (size_t i = 0; i + frame <= x.size(); i += frame) {
    // Each band runs at half the rate, hence i / 2: the frame at input 320 writes band samples
    // from 160. The frame length must therefore be even.
    qmf_split(x.data() + i, static_cast<int>(frame), low->data() + i / 2, high->data() + i / 2, s1,
              s2);
    qmf_merge(low->data() + i / 2, high->data() + i / 2, static_cast<int>(frame / 2),
              merged->data() + i, m1, m2);
  }
}

std::vector<double> Tail(const std::vector<int16_t>& v, size_t skip) {
  return std::vector<double>(v.begin() + static_cast<long>(skip), v.end());
}

double RmsOf(const std::vector<double>& v) { return apm_test::Rms(v); }

// The bands meet at 8000 Hz, a quarter of the rate, so 7000 and 9000 probe both sides of the
// crossover. A limit of 0.1 dB is about 1.2% of the amplitude, and -60 dB is a thousandth of the
// tone's RMS.
TEST(TwoBandSplitTest, SplitAndMergePassTonesCleanly) {
  for (double freq : {100.0, 440.0, 1000.0, 3000.0, 7000.0, 9000.0, 12000.0, 15000.0}) {
    SCOPED_TRACE(freq);
    const double amplitude = 16000.0;
    const auto x = Tone16(freq, 32000, amplitude, 32000);
    std::vector<int16_t> low, high, merged;
    SplitMerge(x, 320, &low, &high, &merged);
    const auto fit = FitSine(Tail(merged, 3200), freq, 32000);
    EXPECT_NEAR(Db(fit.amplitude / amplitude), 0.0, 0.1);
    EXPECT_LT(Db(fit.residual_rms / (fit.amplitude / std::sqrt(2.0))), -60.0);
  }
}

TEST(TwoBandSplitTest, LowToneStaysInTheLowBand) {
  const auto x = Tone16(1000, 32000, 16000, 32000);
  std::vector<int16_t> low, high, merged;
  SplitMerge(x, 320, &low, &high, &merged);
  // Both bands have 16000 samples, so skipping 1600 drops a tenth. -55 dB is a ratio of about
  // 0.0018.
  EXPECT_LT(Db(RmsOf(Tail(high, 1600)) / RmsOf(Tail(low, 1600))), -55.0);
}

TEST(TwoBandSplitTest, FullScaleClipsWithoutWrapping) {
  // A full-scale square wave overshoots in both bands; the same wave at half
  // scale shows where: there the full-scale band must sit at the rail of the
  // same sign, and elsewhere be twice the half-scale band.
  std::vector<int16_t> full(6400);
  std::vector<int16_t> half(6400);
  for (size_t i = 0; i < full.size(); ++i) {
    // The sign flips every 7 samples. The full period of 14 does not divide the frame of 320, so
    // edges fall at different places from frame to frame.
    const bool up = (i / 7) % 2 == 0;
    full[i] = up ? 32767 : -32768;
    // 16383 is half of 32767 rounded down, so doubling gives 32766. The tolerance of 8 in the
    // check absorbs this and the rounding that doubling magnifies.
    half[i] = up ? 16383 : -16384;
  }
  std::vector<int16_t> fl, fh, fm, hl, hh, hm;
  SplitMerge(full, 320, &fl, &fh, &fm);
  SplitMerge(half, 320, &hl, &hh, &hm);
  int clipped = 0;
  // A failed ASSERT leaves only this lambda; the test body carries on with the next band.
  auto check = [&](const std::vector<int16_t>& f, const std::vector<int16_t>& h) {
    for (size_t i = 0; i < f.size(); ++i) {
      const int doubled = 2 * h[i];
      // Within 8 of the rail either outcome is accepted: a doubled value of 32770 goes to the near
      // check, which takes 32762 up to the rail.
      if (doubled > 32767 + 8) {
        ASSERT_EQ(f[i], 32767) << i;
        ++clipped;
      } else if (doubled < -32768 - 8) {
        ASSERT_EQ(f[i], -32768) << i;
        ++clipped;
      } else {
        ASSERT_NEAR(f[i], doubled, 8) << i;
      }
    }
  };
  check(fl, hl);
  check(fh, hh);
  // The merge of clipped bands is no longer linear; it must still keep the
  // sign of every large sample.
  int large = 0;
  for (size_t i = 0; i < fm.size(); ++i) {
    const int doubled = 2 * hm[i];
    // Wrapping would flip the sign of a loud sample. Asking for just half the expected size leaves
    // room for the distortion that clipping adds.
    if (doubled > 12000) {
      ASSERT_GT(fm[i], 6000) << i;
      ++large;
    } else if (doubled < -12000) {
      ASSERT_LT(fm[i], -6000) << i;
      ++large;
    }
  }
  // Without these two counts the test could pass with no loud or clipped sample ever compared.
  EXPECT_GT(large, 3000);
  EXPECT_GT(clipped, 0);
}

TEST(TwoBandSplitTest, FramingDoesNotChangeTheResult) {
  // 9600 is a multiple of both 320 and 64, so both runs process the full signal and exact equality
  // is a fair demand.
  const auto x = apm_test::RandomFloats(9600, 8u, 20000.0f);
  std::vector<int16_t> v(x.begin(), x.end());
  std::vector<int16_t> l1, h1, m1, l2, h2, m2;
  SplitMerge(v, 320, &l1, &h1, &m1);
  SplitMerge(v, 64, &l2, &h2, &m2);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(m1, m2);
}

struct ThreeBandRun {
  std::vector<float> bands[3];
  std::vector<float> out;
};

// `frame` must be a multiple of 3: 480 gives 160 samples per band. Analysis and synthesis use
// separate objects, both kept for the whole signal so that state passes from frame to frame.
ThreeBandRun RunBank(const std::vector<float>& x, size_t frame) {
  ThreeBandFilterBank analysis(frame);
  ThreeBandFilterBank synthesis(frame);
  ThreeBandRun run;
  const size_t split = frame / 3;
  for (auto& b : run.bands) b.assign(x.size() / 3, 0.0f);
  run.out.assign(x.size(), 0.0f);
  for (size_t i = 0; i + frame <= x.size(); i += frame) {
    float* bands[3] = {run.bands[0].data() + i / 3, run.bands[1].data() + i / 3,
                       run.bands[2].data() + i / 3};
    analysis.Analysis(x.data() + i, frame, bands);
    const float* in[3] = {bands[0], bands[1], bands[2]};
    synthesis.Synthesis(in, split, run.out.data() + i);
  }
  return run;
}

std::vector<float> ToneF(double freq, double amplitude, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * i / 48000.0));
  }
  return x;
}

std::vector<double> TailF(const std::vector<float>& v, size_t skip) {
  return std::vector<double>(v.begin() + static_cast<long>(skip), v.end());
}

TEST(ThreeBandFilterBankTest, TonesLandInTheirBand) {
  // At 48 kHz the bands are 8 kHz wide, so 4000, 12000 and 20000 sit at their centres, far from
  // the edges where neighbouring bands overlap.
  const std::pair<double, int> cases[] = {{1000, 0}, {4000, 0}, {12000, 1}, {20000, 2}};
  for (const auto& [freq, band] : cases) {
    SCOPED_TRACE(freq);
    const auto run = RunBank(ToneF(freq, 10000, 48000), 480);
    const double own = RmsOf(TailF(run.bands[band], 1600));
    for (int b = 0; b < 3; ++b) {
      if (b == band) continue;
      EXPECT_LT(Db(RmsOf(TailF(run.bands[b], 1600)) / own), -50.0) << "band " << b;
    }
  }
}

// The tones avoid the edges at 8 and 16 kHz. The limits are looser than for two bands: 0.5 dB is
// about 6% in amplitude and -45 dB a ratio of about 0.0056.
TEST(ThreeBandFilterBankTest, ReconstructsTonesInsideTheBands) {
  for (double freq : {1000.0, 3000.0, 12000.0, 20000.0}) {
    SCOPED_TRACE(freq);
    const double amplitude = 10000.0;
    const auto run = RunBank(ToneF(freq, amplitude, 48000), 480);
    const auto fit = FitSine(TailF(run.out, 4800), freq, 48000);
    EXPECT_NEAR(Db(fit.amplitude / amplitude), 0.0, 0.5);
    EXPECT_LT(Db(fit.residual_rms / (fit.amplitude / std::sqrt(2.0))), -45.0);
  }
}

TEST(ThreeBandFilterBankTest, ZeroFrameAndFraming) {
  ThreeBandFilterBank bank(480);
  std::vector<float> zeros(480, 0.0f);
  // Filled with ones so that a band sample Analysis fails to write shows up as nonzero.
  std::vector<float> b0(160, 1.0f), b1(160, 1.0f), b2(160, 1.0f);
  float* bands[3] = {b0.data(), b1.data(), b2.data()};
  bank.Analysis(zeros.data(), 480, bands);
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(b0[i], 0.0f);
    ASSERT_EQ(b1[i], 0.0f);
    ASSERT_EQ(b2[i], 0.0f);
  }
  const auto x = apm_test::RandomFloats(4800, 12u, 8000.0f);
  const auto a = RunBank(x, 480);
  const auto b = RunBank(x, 48);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.bands[k], b.bands[k]);
  EXPECT_EQ(a.out, b.out);
}

TEST(ThreeBandFilterBankDeathTest, WrongLengthsAreFatal) {
  // 481 is 3 x 160 + 1, so the exact division by the band count fails.
  EXPECT_DEATH(ThreeBandFilterBank(481), "a % b == 0u");
  ThreeBandFilterBank bank(480);
  // The buffers are large enough for the wrong lengths, so the length check is what ends the
  // process: 960 / 3 is 320, while a bank built for 480 holds 160.
  std::vector<float> x(960), b0(320), b1(320), b2(320);
  float* bands[3] = {b0.data(), b1.data(), b2.data()};
  EXPECT_DEATH(bank.Analysis(x.data(), 960, bands),
               "in_buffer_.size\\(\\) == corvan_apm::CheckedDivExact\\(length, kNumBands\\)");
  const float* in[3] = {b0.data(), b1.data(), b2.data()};
  EXPECT_DEATH(bank.Synthesis(in, 320, x.data()), "in_buffer_.size\\(\\) == split_length");
}

}  // namespace
}  // namespace corvan_apm
