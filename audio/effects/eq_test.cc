/*
 * These tests drive both equalisers with sweeps, noise and square waves and check delay, level,
 * clipping and the gain curve. Helpers feed a signal frame by frame, find the delay as the peak of
 * the cross-correlation and compare energies over ranges shifted by that delay. The last test
 * rebuilds the beautify equaliser's frame arithmetic step by step and demands identical samples.
 */
#include "audio/effects/eq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"

namespace {

TEST(EqWindowTest, OverlappingHalvesAddUpInPower) {
  // 320 and 960 are double frames at 16000 and 48000 Hz, and 2048 is the FFT size.
  for (int length : {320, 960, 2048}) {
    SCOPED_TRACE(length);
    std::vector<float> w(static_cast<size_t>(length));
    eq_window(w.data(), length);
    for (int i = 0; i < length / 2; ++i) {
      ASSERT_NEAR(w[i] * w[i] + w[i + length / 2] * w[i + length / 2], 1.0, 1e-6) << i;
    }
    // A quarter of the way in, both halves of the pair weigh the same, so each must be 1/sqrt(2);
    // this is where the two formulas of the window meet.
    EXPECT_NEAR(w[length / 4], 1.0 / std::sqrt(2.0), 2e-5);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_NEAR(w[length / 2], 1.0, 1e-6);
  }
}

// Runs `in` through the equaliser frame by frame.
std::vector<int16_t> RunBeautify(BeautifyEq* eq, const std::vector<int16_t>& in, int n) {
  std::vector<int16_t> out(in.size());
  // Only whole frames are run; a remainder at the end stays zero in the output.
  for (size_t at = 0; at + static_cast<size_t>(n) <= in.size(); at += static_cast<size_t>(n)) {
    // Starting from -1 exposes a call that leaves the count unwritten.
    int32_t count = -1;
    BeautifyEq_Process(eq, in.data() + at, n, out.data() + at, &count);
    EXPECT_EQ(count, n);
  }
  return out;
}

// Lag of the cross-correlation peak of `out` against `in`, up to `max_lag`.
int PeakLag(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int max_lag) {
  int best_lag = 0;
  double best = -1e300;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double sum = 0;
    // Only the length of out bounds the index, so in must be at least as long.
    for (size_t i = 0; i + static_cast<size_t>(lag) < out.size(); ++i) {
      sum += static_cast<double>(in[i]) * out[i + static_cast<size_t>(lag)];
    }
    // The strict comparison keeps the smallest lag when several give the same sum.
    if (sum > best) best = sum, best_lag = lag;
  }
  return best_lag;
}

// Sums the energy without dividing by the length, so only ranges of equal length can be compared.
// The small constant keeps the logarithm finite for silence.
double EnergyDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e + 1e-9);
}

TEST(BeautifyEqTest, FreshEqualiserDelaysByOneFrameAtUnitGain) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    const int n = rate / 100;
    BeautifyEq eq;
    ASSERT_EQ(BeautifyEq_Create(&eq, rate), 0);
    // The sweep stops at 0.45 of the rate, just below the Nyquist limit.
    const auto in = aem_test::Sweep(rate, rate, 100, rate * 0.45, 10000);
    const auto out = RunBeautify(&eq, in, n);
    EXPECT_EQ(PeakLag(in, out, 3 * n), n);
    // Ten frames are left out at each end to avoid start-up and the end of the sweep. The output
    // range is moved one frame later so that both ranges cover the same sound; ten bands of 0.01
    // dB add at most 0.1 dB per pass, within the 0.2 allowed.
    const size_t from = static_cast<size_t>(n) * 10, to = in.size() - static_cast<size_t>(n) * 10;
    EXPECT_NEAR(EnergyDb(out, from + static_cast<size_t>(n), to + static_cast<size_t>(n)) -
                    EnergyDb(in, from, to),
                0.0, 0.2);
    BeautifyEq_Free(&eq);
  }
}

TEST(BeautifyEqTest, BandsMissingAtLowRatesAreSkipped) {
  struct Case {
    int rate;
    int bands;
  };
  for (const Case c : {Case{8000, 8}, Case{16000, 9}, Case{32000, 10}, Case{48000, 10},
                       Case{24000, 0}, Case{44100, 0}}) {
    SCOPED_TRACE(c.rate);
    BeautifyEq eq;
    ASSERT_EQ(BeautifyEq_Create(&eq, c.rate), 0);
    for (int b = 0; b < BEAUTIFY_EQ_BANDS; ++b) EXPECT_EQ(eq.bands[b] != nullptr, b < c.bands) << b;
    BeautifyEq_Free(&eq);
  }
  // Setting the missing top bands changes nothing at 8000 Hz.
  BeautifyEq fresh, set;
  ASSERT_EQ(BeautifyEq_Create(&fresh, 8000), 0);
  ASSERT_EQ(BeautifyEq_Create(&set, 8000), 0);
  // Only bands 0 to 7 exist at 8000 Hz, so these two calls must return 0 without touching the
  // filters, and both equalisers must then give identical samples.
  EXPECT_EQ(BeautifyEq_SetBand(&set, 8, 12.0f, 2.0f), 0);
  EXPECT_EQ(BeautifyEq_SetBand(&set, 9, -12.0f, 2.0f), 0);
  const auto in = aem_test::WhiteNoise(8000, 3000, 7);
  EXPECT_EQ(RunBeautify(&fresh, in, 80), RunBeautify(&set, in, 80));
  BeautifyEq_Free(&fresh);
  BeautifyEq_Free(&set);
}

TEST(BeautifyEqTest, RatesWithoutBandsPassDelayedByOneFrame) {
  for (int rate : {24000, 44100}) {
    SCOPED_TRACE(rate);
    const int n = rate / 100;
    BeautifyEq eq;
    ASSERT_EQ(BeautifyEq_Create(&eq, rate), 0);
    const auto in = aem_test::WhiteNoise(n * 20, 5000, 3);
    const auto out = RunBeautify(&eq, in, n);
    // The first frame out is the zeroed history, and from then on every sample must match exactly,
    // because no window or filter is applied at these rates.
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0);
    for (size_t i = static_cast<size_t>(n); i < in.size(); ++i) {
      ASSERT_EQ(out[i], in[i - static_cast<size_t>(n)]) << i;
    }
    BeautifyEq_Free(&eq);
  }
}

TEST(BeautifyEqTest, OutputStaysWithinSymmetricRange) {
  BeautifyEq eq;
  ASSERT_EQ(BeautifyEq_Create(&eq, 48000), 0);
  for (int b = 0; b < BEAUTIFY_EQ_BANDS; ++b) BeautifyEq_SetBand(&eq, b, 15.0f, 1.0f);
  std::vector<int16_t> in(48000);
  // A 120 Hz square wave, 200 samples per half, at full scale with every band raised by 15 dB
  // drives the sum past both limits. The lowest output is -32767 although the input contains
  // -32768.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 200) % 2 ? 32767 : -32768;
  const auto out = RunBeautify(&eq, in, 480);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32767);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  BeautifyEq_Free(&eq);
}

const float kPhaserGains[FFT_EQ_BANDS] = {0.25f, 0.25f, 0.25f, 0.125f, 0.5f,
                                          0.5f,  1.0f,  0.5f,  1.0f,   1.0f};

TEST(FftEqTest, BandGainCurve) {
  // At 20480 Hz the bins are 10 Hz apart: 20, 2000 and 3000 Hz are bins.
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(FftEq_Create(eq.get(), 20480, FFT_EQ_BANDS), 0);
  EXPECT_FLOAT_EQ(eq->bin_width, 10.0f);
  for (float g : eq->bin_gains) ASSERT_EQ(g, 1.0f);
  FftEq_SetBandGains(eq.get(), kPhaserGains);
  // 3000 Hz is midway between the 2000 and 4000 Hz edges, so the result is the mean of 1.0 and
  // 0.5.
  EXPECT_NEAR(eq->bin_gains[300], 0.75f, 1e-6);
  EXPECT_NEAR(eq->bin_gains[200], 1.0f, 1e-6);
  // 20 Hz lies below the first edge and takes the first gain unchanged.
  EXPECT_NEAR(eq->bin_gains[2], 0.25f, 1e-6);
  // The last bin is 10240 Hz, between two edges that both have gain 1.0.
  EXPECT_NEAR(eq->bin_gains[1024], 1.0f, 1e-6);
  // Packed layout: DC, then real and imaginary of bins 1..1023, then Nyquist.
  EXPECT_EQ(eq->packed_gains[0], eq->bin_gains[0]);
  EXPECT_EQ(eq->packed_gains[2 * 300 - 1], eq->bin_gains[300]);
  EXPECT_EQ(eq->packed_gains[2 * 300], eq->bin_gains[300]);
  EXPECT_EQ(eq->packed_gains[FFT_EQ_SIZE - 1], eq->bin_gains[1024]);
  FftEq_Free(eq.get());
}

TEST(FftEqTest, UnitGainsPassTheSignalDelayed) {
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(FftEq_Create(eq.get(), 44100, FFT_EQ_BANDS), 0);
  // 441 does not divide the hop of 1024, so calls that run a hop alternate irregularly with calls
  // that only queue.
  constexpr int n = 441;
  const auto in = aem_test::Sweep(44100, 441 * 200, 50, 20000, 12000);
  std::vector<int16_t> out(in.size());
  for (size_t at = 0; at < in.size(); at += n) {
    int32_t count = -1;
    FftEq_Process(eq.get(), in.data() + at, n, out.data() + at, &count);
    ASSERT_EQ(count, n);
  }
  EXPECT_EQ(out[0], 0);
  // Calls 1, 2 and 9 find too few samples ready and write zeros, 3 * 441 = 1323 in total. With the
  // 1024 of the overlap the delay settles at 2347, inside the 4096 searched.
  const int delay = PeakLag(in, out, 4096);
  EXPECT_GE(delay, FFT_EQ_HOP);
  double signal = 0, residual = 0;
  // Starting at 8192 skips the calls in which the delay was still growing.
  for (size_t i = 8192; i + static_cast<size_t>(delay) < out.size(); ++i) {
    const double x = in[i], e = out[i + static_cast<size_t>(delay)] - x;
    signal += x * x, residual += e * e;
  }
  EXPECT_LT(10 * std::log10(residual / signal), -60.0);
  FftEq_Free(eq.get());
}

TEST(FftEqTest, BlockThatDoesNotFitIsDropped) {
  aem_test::AemLogCapture log;
  auto eq = std::make_unique<FftEq>();
  ASSERT_EQ(FftEq_Create(eq.get(), 44100, FFT_EQ_BANDS), 0);
  // The input ring holds 4096 samples, so 4097 is the smallest block that cannot fit. The output
  // starts at 7 to prove that the zeros are really written.
  std::vector<int16_t> in(4097, 1000), out(4097, 7);
  int32_t count = -1;
  FftEq_Process(eq.get(), in.data(), 4097, out.data(), &count);
  EXPECT_EQ(count, 4097);
  EXPECT_EQ(log.Count("[effect] push in buf is full !!,inlen 4097\n"), 1);
  EXPECT_EQ(log.Count("[CorvanAem]: (eq: "), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 4097);
  // The block is dropped whole: no part of it may stay queued.
  EXPECT_EQ(ringbuf_available_read(eq->in_ring), 0u);
  FftEq_Free(eq.get());
}

}  // namespace

namespace {

// Each frame: two windowed frames through the bands, then windowed overlap-add.
TEST(BeautifyEqTest, FramesAreWindowedFilteredAndOverlapAdded) {
  BeautifyEq eq;
  ASSERT_EQ(BeautifyEq_Create(&eq, 48000), 0);
  // The reference needs filters of its own, since sharing them would advance their state twice per
  // frame. A unique_ptr with a function pointer as deleter has no default constructor, hence the
  // explicit pairs.
  std::unique_ptr<Biquad, void (*)(Biquad*)> bands[BEAUTIFY_EQ_BANDS] = {
      {nullptr, Biquad_Free}, {nullptr, Biquad_Free}, {nullptr, Biquad_Free}, {nullptr, Biquad_Free},
      {nullptr, Biquad_Free}, {nullptr, Biquad_Free}, {nullptr, Biquad_Free}, {nullptr, Biquad_Free},
      {nullptr, Biquad_Free}, {nullptr, Biquad_Free}};
  for (int b = 0; b < BEAUTIFY_EQ_BANDS; ++b) {
    // Gains cycle through -9, 0 and 9 dB while q climbs from 0.8 to 3.5, so a band with the wrong
    // settings would show.
    const float gain = (b % 3 - 1) * 9.0f, q = 0.8f + 0.3f * b;
    BeautifyEq_SetBand(&eq, b, gain, q);
    // The 0.01 repeats the offset that BeautifyEq_SetBand adds by itself.
    bands[b].reset(Biquad_Create(48000, 1, kBiquadPeaking, kBeautifyEqCentres[b], q, gain + 0.01f));
  }
  std::vector<float> w(960);
  eq_window(w.data(), 960);
  const auto in = aem_test::WhiteNoise(480 * 50, 9000, 4);
  std::vector<int16_t> history(960, 0), out(480), expected_tail(480, 0);
  std::vector<float> tail(480, 0.0f);
  for (size_t at = 0; at < in.size(); at += 480) {
    std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at) + 480,
              history.begin() + 480);
    std::vector<int16_t> v(960);
    // The fraction is dropped before filtering, just as the equaliser does; rounding here would
    // break the exact comparison below.
    for (int i = 0; i < 960; ++i) v[i] = static_cast<int16_t>(history[i] * w[i]);
    for (auto& band : bands) Biquad_Process(band.get(), v.data(), 960, v.data(), nullptr);
    BeautifyEq_Process(&eq, in.data() + at, 480, out.data(), nullptr);
    for (int i = 0; i < 480; ++i) {
      float o = v[i] * w[i] + tail[i];
      o = std::fmax(-32767.0f, std::fmin(32767.0f, o));
      ASSERT_EQ(out[i], static_cast<int16_t>(o)) << at + i;
      // The tail is limited on its own before it is stored, so the next frame adds an already
      // clamped value.
      tail[i] = std::fmax(-32767.0f, std::fmin(32767.0f, v[480 + i] * w[480 + i]));
    }
    std::copy(history.begin() + 480, history.end(), history.begin());
  }
  BeautifyEq_Free(&eq);
}

}  // namespace
