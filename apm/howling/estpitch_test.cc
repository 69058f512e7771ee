/*
 * Exercises the pitch estimator, the lag tracker and the filters and correlation helpers beneath
 * them, using synthetic signals whose answers can be worked out by hand. Estimator tests feed
 * consecutive frames of a harmonic tone through one object, as its filters and previous frame need
 * time to fill. Tracker tests feed lags directly, one per call. The setup helpers run init before
 * writing parameters, which the tracker needs because its init clears them.
 */
#include "apm/howling/estpitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "apm/dsp/filters.h"

namespace {

std::vector<int16_t> Harmonics(double f0, double amp, int frames) {
  std::vector<int16_t> x(static_cast<size_t>(frames) * N_FRAMELEN);
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    // Only harmonics below 750 Hz are added, which keeps them in the low-pass filter's pass band.
    // For 160 Hz these are 160, 320, 480 and 640 Hz.
    for (int k = 1; k * f0 < 750.0; ++k) v += std::sin(2 * M_PI * k * f0 * static_cast<double>(i) / 8000.0) / k;
    x[i] = static_cast<int16_t>(amp * v);
  }
  return x;
}

void EstimatorSetup(PitchEstimator* e) {
  pitch_init(e);
  pitch_cfg(e);
  e->energy_threshold = 30.0f;
  e->voicing_threshold = 1.0f;
}

TEST(HowlingPitchTest, PeriodOf50SamplesGivesLag50) {
  PitchEstimator e;
  EstimatorSetup(&e);
  const auto x = Harmonics(160.0, 5000.0, 6);
  int lag = 0;
  // Only the last lag is checked, since the first frames still contain the filters' start-up and
  // an empty previous frame.
  for (int f = 0; f < 6; ++f) lag = pitch_proc(&e, x.data() + f * N_FRAMELEN, N_FRAMELEN);
  EXPECT_EQ(lag, 50);
  EXPECT_GT(e.voicing, 1.0f);
}

TEST(HowlingPitchTest, EnergyExactlyAtTheThresholdReturnsZero) {
  PitchEstimator e;
  EstimatorSetup(&e);
  const auto x = Harmonics(160.0, 3000.0, 4);
  for (int f = 0; f < 3; ++f) pitch_proc(&e, x.data() + f * N_FRAMELEN, N_FRAMELEN);
  PitchEstimator saved;
  // The snapshot lets the same fourth frame run three times from identical filter state, so its
  // energy is the same each time and only the threshold differs.
  std::memcpy(static_cast<void*>(&saved), &e, sizeof(e));
  ASSERT_EQ(pitch_proc(&e, x.data() + 3 * N_FRAMELEN, N_FRAMELEN), 50);
  // The second half of frames holds the filtered frame, the one whose energy pitch_proc compared.
  const float energy = pitch_energy_db(e.frames + N_FRAMELEN, N_FRAMELEN);

  std::memcpy(static_cast<void*>(&e), &saved, sizeof(e));
  e.energy_threshold = energy;
  EXPECT_EQ(pitch_proc(&e, x.data() + 3 * N_FRAMELEN, N_FRAMELEN), 0);
  std::memcpy(static_cast<void*>(&e), &saved, sizeof(e));
  // One float step below the measured energy is enough to pass, which pins the comparison as
  // strictly greater.
  e.energy_threshold = std::nextafter(energy, -1000.0f);
  EXPECT_EQ(pitch_proc(&e, x.data() + 3 * N_FRAMELEN, N_FRAMELEN), 50);
}

TEST(HowlingPitchTest, SilenceAndDisabledReturnZero) {
  PitchEstimator e;
  EstimatorSetup(&e);
  const std::vector<int16_t> silence(N_FRAMELEN, 0);
  EXPECT_EQ(pitch_proc(&e, silence.data(), N_FRAMELEN), 0);
  const auto x = Harmonics(160.0, 5000.0, 3);
  // The tone is loud enough to pass the energy test, so the zeros here come from the enabled flag.
  e.enabled = 0;
  for (int f = 0; f < 3; ++f) EXPECT_EQ(pitch_proc(&e, x.data() + f * N_FRAMELEN, N_FRAMELEN), 0);
}

void TrackerSetup(PitchTracker* t) {
  pitchtrack_init(t);
  t->look_back = 1;
  t->before = 1;
  t->window = 1;
  t->min_run = 2;
  t->jump_rise_prev = t->jump_fall_prev = t->jump_fall_next = t->jump_rise_next = 20;
}

TEST(HowlingPitchTest, TrackerNeedsARunOfThree) {
  PitchTracker t;
  TrackerSetup(&t);
  // The third call is the first with three non-zero lags and accepts 52, the fourth and fifth
  // accept 51, and the run of three then reports 51. The zero breaks the run at once, and the last
  // 51 has a zero before it.
  const int32_t lags[] = {50, 52, 51, 51, 51, 51, 0, 51};
  const float want[] = {0, 0, 0, 0, 51, 51, 0, 0};
  for (size_t i = 0; i < std::size(lags); ++i) {
    EXPECT_EQ(pitchtrack_proc(&t, lags[i]), want[i]) << i;
  }
}

TEST(HowlingPitchTest, TrackerRejectsAJumpAndSetsTheFlag) {
  PitchTracker t;
  TrackerSetup(&t);
  pitchtrack_proc(&t, 50);
  pitchtrack_proc(&t, 50);
  pitchtrack_proc(&t, 71);  // candidate 50 rises 21 against its successor
  EXPECT_EQ(t.current, 0);
  EXPECT_EQ(t.jump, 1);
  pitchtrack_proc(&t, 71);  // candidate 71 may jump against 50 now
  EXPECT_EQ(t.current, 71);
  EXPECT_EQ(t.jump, 1);

  PitchTracker u;
  TrackerSetup(&u);
  // The candidate 50 sees a rise of exactly 20 to its successor, and then 70 sees the same rise
  // from its predecessor; the limits reject only larger steps.
  for (int32_t lag : {50, 50, 70, 70}) pitchtrack_proc(&u, lag);  // 20 is allowed
  EXPECT_EQ(u.current, 70);
  EXPECT_EQ(u.jump, 0);
}

double ToneGainDb(FilterState* f, double freq) {
  const double amp = 30000.0;
  std::vector<int16_t> x(8000), y(8000);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * freq * static_cast<double>(i) / 8000.0));
  }
  // Blocks of 160 go through one filter object, so its history must carry across 50 calls without
  // a break.
  for (size_t i = 0; i < x.size(); i += 160) fliter_proc(f, x.data() + i, 160, y.data() + i);
  double peak = 0;
  // The first half second is skipped to let the start-up transient die away.
  for (size_t i = 4000; i < y.size(); ++i) peak = std::max(peak, std::fabs(static_cast<double>(y[i])));
  // The peak is held to at least 0.5, so an output of all zeros reads about -95.6 dB instead of
  // minus infinity.
  return 20.0 * std::log10(std::max(peak, 0.5) / amp);
}

TEST(HowlingPitchTest, LowPassResponse) {
  PitchEstimator e;
  pitch_init(&e);
  pitch_cfg(&e);
  EXPECT_NEAR(ToneGainDb(&e.lowpass, 500.0), 0.0, 0.3);
  // The estimator is set up again so that the 1500 Hz tone does not inherit the filter history of
  // the 500 Hz one.
  pitch_init(&e);
  pitch_cfg(&e);
  EXPECT_LE(ToneGainDb(&e.lowpass, 1500.0), -50.0);
}

TEST(FiltersTest, TypesOnOneAndTwoChannels) {
  FilterState f;
  fliter_init(&f);
  f.type = kFilterFir;
  f.num_count = 2;
  f.num[0] = 0.5f;
  f.num[1] = 0.5f;
  int16_t a[4] = {100, 300, -100, 32767};
  int16_t out[4];
  fliter_proc(&f, a, 4, out);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], 200);
  EXPECT_EQ(out[2], 100);
  // (32767 - 100) / 2 is 16333.5, so this value also shows that the fraction is dropped.
  EXPECT_EQ(out[3], 16333);
  int16_t b[1] = {1};
  fliter_proc(&f, b, 1, out);
  EXPECT_EQ(out[0], 16384);  // history carried over

  FilterState m;
  fliter_init(&m);
  m.type = kFilterMovingAverage;
  m.channels = 2;
  m.num_count = 2;
  int16_t st[6] = {10, 1000, 20, 2000, 31, 3000};
  // The length counts samples of both channels together. The left channel 10, 20, 31 averages to
  // 5, 15 and 25.5, cut to 25, without mixing in the right channel.
  fliter_proc(&m, st, 6, st);
  EXPECT_EQ(st[0], 5);
  EXPECT_EQ(st[1], 500);
  EXPECT_EQ(st[2], 15);
  EXPECT_EQ(st[3], 1500);
  EXPECT_EQ(st[4], 25);
  EXPECT_EQ(st[5], 2500);

  FilterState c;
  fliter_init(&c);
  c.type = kFilterCascade;
  c.order = 2;
  c.sections = 2;
  // Three coefficients per section: the first doubles the input, the second averages two
  // neighbours, so the impulse 1000 becomes 1000, 1000, 0.
  const float num[6] = {2.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f};
  std::memcpy(c.num, num, sizeof(num));
  int16_t s[3] = {1000, 0, 0};
  fliter_proc(&c, s, 3, s);
  EXPECT_EQ(s[0], 1000);
  EXPECT_EQ(s[1], 1000);
  EXPECT_EQ(s[2], 0);
}

TEST(FiltersTest, MeanAndCorrelation) {
  const int16_t x[4] = {1, 2, 3, 6};
  EXPECT_FLOAT_EQ(EXmath(x, 4), 3.0f);
  std::vector<int16_t> p(320);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int16_t>(i % 40 < 20 ? 1000 : -1000);
  // The pointer starts 160 samples in, which leaves earlier samples for the lag. A square wave of
  // period 40 matches itself at lag 40 and is inverted at lag 20.
  EXPECT_NEAR(EXxcorr(p.data() + 160, 40, 160), 1.0, 1e-6);
  EXPECT_NEAR(EXxcorr(p.data() + 160, 20, 160), -1.0, 1e-6);
  const std::vector<int16_t> zero(320, 0);
  // Silence scores below -1, the starting value of the lag search, so no lag is chosen for it.
  EXPECT_LT(EXxcorr(zero.data() + 160, 40, 160), -1.0f);
}

TEST(HowlingPitchDeathTest, FatalChecks) {
  PitchEstimator e;
  EstimatorSetup(&e);
  std::vector<int16_t> x(200, 0);
  // Each statement dies in a child process, so the objects can be reused afterwards; the string
  // must match the output of the failed check.
  EXPECT_DEATH(pitch_proc(&e, x.data(), 159), "inLen == N_FRAMELEN");
  EXPECT_DEATH(EXmath(x.data(), 0), "len");
  FilterState f;
  fliter_init(&f);
  f.num_count = 1;
  f.type = 3;
  EXPECT_DEATH(fliter_proc(&f, x.data(), 10, x.data()), "type");
  f.type = -2;
  EXPECT_DEATH(fliter_proc(&f, x.data(), 10, x.data()), "type");
  float buf[4] = {};
  float hx[40] = {}, hy[40] = {};
  const float coef[10] = {1.0f};
  EXPECT_DEATH(filterNOrNsSec(coef, coef, 3, 1, buf, 4, hx, hy), "order");
  const float big[5] = {1e11f};
  float one[1] = {1.0f};
  EXPECT_DEATH(filterNOrNsSec(big, coef, 2, 1, one, 1, hx, hy), "1e10");
}

}  // namespace
