// Fingerprints, the fingerprint pair, delay estimation, the aligner and the
// echo-leak check.
#include "apm/aec/afp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "apm/testing/echo_scene.h"

namespace {

// Draws Gaussian noise from a generator with a fixed seed, so repeated runs with the same standard
// library see the same samples.
std::vector<int16_t> Noise16(size_t n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<int16_t> v(n);
  // A normal distribution has no upper bound, and converting a float outside the int16_t range is
  // undefined, so outliers are clamped before the cast.
  for (int16_t& x : v) x = static_cast<int16_t>(std::clamp(g(rng), -32768.0f, 32767.0f));
  return v;
}

// Builds a zeroed pair on the heap, then sets both rates and the mode before ECDelay_cfg, which
// derives the analysis rate and search range from them. Both sides get the same rate because the
// far-end call asserts that they are equal.
std::unique_ptr<FpCertify> MakeDelayPair(int rate, int mode) {
  auto p = std::make_unique<FpCertify>();
  p->orisamplerate = rate;
  p->tbisamplerate = rate;
  p->de_mode = mode;
  ECDelay_cfg(p.get());
  fpcertify_init(p.get());
  return p;
}

TEST(AfpTest, AnalysisRateHopsAndBandEdges) {
  auto p = MakeDelayPair(16000, 0);
  EXPECT_EQ(p->ori.analysis_rate, 5535);
  // 86 hops of 64 samples at 5535 Hz cover about 994 ms, so the search range in this mode is about
  // one second.
  EXPECT_EQ(p->D, 86);
  EXPECT_EQ(p->ori.edges[0], 14);
  EXPECT_EQ(p->ori.edges[kAfpBands], 254);
  // Equal neighbours are accepted; only a falling edge fails.
  for (int k = 1; k <= kAfpBands; ++k) EXPECT_GE(p->ori.edges[k], p->ori.edges[k - 1]);
  p->offset = 10;
  // One hop lasts 64 / 5535 s, about 11.56 ms, so an offset of 10 hops gives 115.6 ms.
  EXPECT_NEAR(ECDelay_delayms(p.get()), 115.6f, 0.05f);
  auto slow = MakeDelayPair(16000, 1);
  // In integer steps, 5535 * 1800 / 1000 = 9963 samples, and 9963 / 64 gives 155 hops.
  EXPECT_EQ(slow->D, static_cast<int>(5535 * 1800 / 1000 / 64));
  EXPECT_EQ(slow->L, 25);
}

// Feeds the same 2.5 s of noise to both sides in 10 ms frames. The best block must then agree in
// each bit, at the history position that stands for no lag.
TEST(AfpTest, IdenticalSignalsMatchWithDistanceZero) {
  auto p = MakeDelayPair(16000, 0);
  const std::vector<int16_t> x = Noise16(160 * 250, 3, 3000.0f);
  int matches = 0;
  for (size_t j = 0; j < x.size(); j += 160) {
    matches += fpcertify_proc(p.get(), x.data() + j, 160, x.data() + j, 160);
  }
  // Checked first because the full search range exists only once the history holds D + L hops; the
  // position o1 == D below is counted within that history.
  ASSERT_EQ(p->ori_history.count, p->D + p->L);
  EXPECT_EQ(p->d1, 0);
  EXPECT_EQ(p->o1, p->D);
  EXPECT_EQ(p->offset, 0);
  // Each fingerprint has 32 bits, so a block of L has 32 * L, and the similarity is one minus the
  // share of differing bits.
  EXPECT_FLOAT_EQ(1.0f - p->d1 / (32.0f * p->L), 1.0f);
  EXPECT_GT(matches, 0);
  const uint32_t a[2] = {0xffff0000u, 0x1u};
  const uint32_t b[2] = {0x0000ffffu, 0x1u};
  // The first words differ in all 32 bits and the second words are equal, so the distance is 32 +
  // 0.
  EXPECT_EQ(fpcertify_distance(a, b, 2), 32);
}

// Drives ECDelay_delayms directly by setting offset and new_match. The first delay is taken at
// once, while a later large jump is held back until the fifth call with a new match.
TEST(AfpTest, LargeJumpNeedsFiveConfirmingMatches) {
  auto p = MakeDelayPair(16000, 0);
  // Integer division gives 17 hops, about 197 ms, which is why the starting delay must exceed 150
  // ms.
  p->offset = 200 * 5535 / 64000;
  ECDelay_delayms(p.get());
  const float start = p->delay_ms;
  ASSERT_GT(start, 150.0f);
  p->offset = 519;  // about 6000 ms
  // Calls without a new match must neither move the delay nor count towards the five confirmations
  // needed below.
  for (int k = 0; k < 3; ++k) {
    p->new_match = 0;
    EXPECT_EQ(ECDelay_delayms(p.get()), start);
  }
  for (int k = 1; k <= 5; ++k) {
    p->new_match = 1;
    const float d = ECDelay_delayms(p.get());
    if (k < 5) {
      EXPECT_EQ(d, start) << k;
    } else {
      EXPECT_FLOAT_EQ(d, 64.0f * 519 * 1000 / 5535);
    }
  }
}

// Passes half a second of zeros through the generator before fingerprinting. That is about 43 hops
// at the analysis rate, of which more than ten must have distinct fingerprints.
TEST(AfpTest, GeneratorMakesSilenceFingerprintsVary) {
  auto p = MakeDelayPair(16000, 0);
  std::vector<int16_t> zeros(160, 0), mixed(160);
  std::set<uint32_t> seen;
  for (int k = 0; k < 50; ++k) {
    gr_proc(&p->generator, zeros.data(), 160, mixed.data());
    uint32_t fps[kAfpMaxPerCall];
    float levels[kAfpMaxPerCall];
    int nf = 0, nl = 0;
    afp_proc(&p->ori, mixed.data(), 160, fps, &nf, levels, &nl);
    seen.insert(fps, fps + nf);
  }
  EXPECT_GT(seen.size(), 10u);
}

// Clips one noise signal at two levels and presents it as canceller output. The clipped version
// still follows the far end, so the test separates the level condition from the similarity
// condition.
TEST(AfpTest, QuietOutputNeverCountsAsLeak) {
  for (int limit : {600, 32767}) {
    AecLeak leak{};
    leak.rate = 16000;
    AecLeak_cfg(&leak);
    const std::vector<int16_t> far = Noise16(160 * 300, 5, 5000.0f);
    int leaks = 0;
    for (size_t j = 0; j < far.size(); j += 160) {
      AecLeak_profar(&leak, far.data() + j, 160);
      int16_t out[160];
      for (int i = 0; i < 160; ++i) {
        out[i] = static_cast<int16_t>(std::clamp<int>(far[j + i], -limit, limit));
      }
      leaks += AecLeak_proout(&leak, out, 160);
    }
    if (limit == 600) {
      EXPECT_EQ(leak.leak_ms, 0.0f);
      EXPECT_EQ(leaks, 0);
    } else {
      EXPECT_GT(leaks, 100);
      // Each call that reports a leak adds its 10 ms frame to leak_ms, so the total must equal ten
      // times the number of such calls.
      EXPECT_EQ(leak.leak_ms, 10.0f * leaks);
    }
    // Holds for both limits, which shows that a zero leak count does not come from a far end
    // judged inactive.
    EXPECT_GT(leak.active_far_ms, 1000.0f);
  }
}

TEST(AfpDeathTest, AssertionsStopTheProcess) {
  // The threadsafe style starts the test program afresh for each death test, so the child does not
  // inherit a half-copied state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int16_t x[160] = {};
  // The rate is changed after configuration, so the assertion in the far-end call has to catch it,
  // not the one in setup.
  EXPECT_DEATH(
      {
        auto p = MakeDelayPair(16000, 0);
        p->tbisamplerate = 8000;
        fpcertify_proc_ecdelay_far(p.get(), x, 160);
      },
      "orisamplerate == mFPAU->tbisamplerate");
  EXPECT_DEATH(
      {
        auto p = MakeDelayPair(16000, 0);
        fpcertify_proc(p.get(), x, 160, x, 80);
      },
      "orilen == tbilen");
  EXPECT_DEATH(
      {
        auto a = std::make_unique<ECAlign>();
        a->mode = 0;
        a->oriFs = a->tbiFs = 16000;
        a->framelen = 160;
        a->marginms = 30;
        ECAlign_cfg(a.get());
        ECAlign_init(a.get());
        ECAlign_profar(a.get(), x, 80);
      },
      "framelen == farlen");
  // A margin of 60 ms must be refused during configuration, whereas the case above configures with
  // 30 ms and fails later, on the short frame.
  EXPECT_DEATH(
      {
        auto a = std::make_unique<ECAlign>();
        a->oriFs = a->tbiFs = 16000;
        a->framelen = 160;
        a->marginms = 60;
        ECAlign_cfg(a.get());
      },
      "marginms");
  EXPECT_DEATH(MakeDelayPair(16000, 4), "de_mode");
  EXPECT_DEATH(
      {
        AfpEngine* e = new AfpEngine();
        e->mode = 3;
        e->input_rate = 16000;
        afp_cfg(e);
      },
      "mode");
}

apm_test::EchoScene DelayScene(int delay_ms) {
  apm_test::EchoSceneParams params;
  params.delay_ms = delay_ms;
  params.response_ms = 40;
  params.seconds = 12.0;
  return apm_test::MakeEchoScene(params);
}

// First 10 ms frame with the far end speaking.
size_t FirstActiveFrame(const apm_test::EchoScene& s) {
  for (size_t k = 0; k < s.far_active.size(); ++k) {
    if (s.far_active[k]) return k;
  }
  // A scene without far-end speech also gives 0, so callers can't tell it from speech in the first
  // frame.
  return 0;
}

// Runs far end and near end frame by frame, far end first, and follows the estimate until 3 s
// after the far end starts to speak.
TEST(AfpSignalTest, PairEstimatesTheEchoDelay) {
  const apm_test::EchoScene scene = DelayScene(120);
  ASSERT_FALSE(scene.far.empty());
  auto p = MakeDelayPair(16000, 0);
  const size_t first = FirstActiveFrame(scene);
  float delay = 0.0f;
  int known_at = -1;
  std::vector<int16_t> mixed(160);
  for (size_t k = 0; (k + 1) * 160 <= scene.near.size(); ++k) {
    gr_proc(&p->generator, scene.far.data() + 160 * k, 160, mixed.data());
    fpcertify_proc_ecdelay_far(p.get(), mixed.data(), 160);
    const int ok = ECDelay_procnear(p.get(), &delay, scene.near.data() + 160 * k, 160);
    if (ok && known_at < 0 && std::fabs(delay - 120.0f) <= 12.0f) known_at = static_cast<int>(k);
    if (k == first + 300) break;
  }
  std::printf("delay estimate %.1f ms, within 12 ms of 120 after %d ms of far end\n", delay,
              known_at < 0 ? -1 : static_cast<int>((known_at - first) * 10));
  // Tests the last estimate, so one that was right for a while and then drifted away also fails;
  // known_at only records the first time it came within 12 ms.
  EXPECT_NEAR(delay, 120.0f, 12.0f);
  EXPECT_GE(known_at, 0);
}

TEST(AfpSignalTest, AlignedFarLeadsTheEchoByTheMargin) {
  const apm_test::EchoScene scene = DelayScene(120);
  ASSERT_FALSE(scene.far.empty());
  auto a = std::make_unique<ECAlign>();
  a->mode = 0;
  a->usebufrear = 0;
  a->oriFs = a->tbiFs = 16000;
  a->framelen = 160;
  a->marginms = 30;
  ECAlign_cfg(a.get());
  ECAlign_init(a.get());
  std::vector<int16_t> aligned(scene.near.size(), 0);
  float d = 0.0f;
  for (size_t k = 0; (k + 1) * 160 <= scene.near.size(); ++k) {
    ECAlign_profar(a.get(), scene.far.data() + 160 * k, 160);
    d = ECAlign_pronear(a.get(), aligned.data() + 160 * k, 160, scene.near.data() + 160 * k, 160);
  }
  // Lag of the echo in the near end behind the aligned far end, seconds 6-12.
  const size_t from = 6 * 16000, to = scene.near.size() - 2000;
  int best_lag = 0;
  double best = -1e300;
  // Tries lags of up to 100 ms either way at 16 samples per ms and keeps the one with the largest
  // correlation sum.
  for (int lag = -1600; lag <= 1600; ++lag) {
    double c = 0.0;
    // Using every second sample halves the work. The range leaves 2000 samples at the end, more
    // than the largest lag of 1600, so near[i + lag] stays inside the scene.
    for (size_t i = from; i < to; i += 2) c += static_cast<double>(aligned[i]) * scene.near[i + lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  // A positive lag means the echo comes after the aligned far end; 480 samples, for example, are a
  // lead of 30 ms.
  const double lead_ms = best_lag / 16.0;
  std::printf("delay %.1f ms; aligned far end leads the echo by %.1f ms\n", d, lead_ms);
  EXPECT_NEAR(lead_ms, 30.0, 12.0);
}

}  // namespace

namespace {

// The far end stalls for 300 ms and then arrives in a burst: the far input
// FIFO holds more than the echo delay, the coarse pair re-aligns from it,
// and the aligned far end leads the echo by the margin.
TEST(AfpSignalTest, CoarseRealignmentAfterAFarEndBurst) {
  const apm_test::EchoScene scene = DelayScene(120);
  ASSERT_FALSE(scene.far.empty());
  auto a = std::make_unique<ECAlign>();
  a->mode = 0;
  a->usebufrear = 0;
  a->oriFs = a->tbiFs = 16000;
  a->framelen = 160;
  a->marginms = 30;
  ECAlign_cfg(a.get());
  ECAlign_init(a.get());
  const size_t frames = scene.near.size() / 160;
  const size_t stall_from = 300, stall = 30;
  std::vector<int16_t> aligned(scene.near.size(), 0);
  int coarse_at = -1;
  for (size_t k = 0; k < frames; ++k) {
    if (k < stall_from || k >= stall_from + stall) {
      // At frame 330 the loop delivers frames 300 to 330 in one go, so no far-end audio is lost,
      // only delayed. The near end keeps running through the stall.
      const size_t first = k == stall_from + stall ? stall_from : k;
      for (size_t f = first; f <= k; ++f) ECAlign_profar(a.get(), scene.far.data() + 160 * f, 160);
    }
    ECAlign_pronear(a.get(), aligned.data() + 160 * k, 160, scene.near.data() + 160 * k, 160);
    if (a->shift_state == 2 && coarse_at < 0) coarse_at = static_cast<int>(k);
  }
  // Without this check the lag measurement below could pass on ordinary alignment alone and say
  // nothing about the coarse path.
  ASSERT_GE(coarse_at, 0) << "no coarse re-alignment";
  // Starts at least 100 frames, or one second, after the re-alignment so that audio from before
  // the shift doesn't blur the correlation.
  const size_t from = std::max<size_t>(6 * 16000, static_cast<size_t>(coarse_at + 100) * 160);
  const size_t to = scene.near.size() - 2000;
  ASSERT_LT(from + 16000, to);
  int best_lag = 0;
  double best = -1e300;
  for (int lag = -1600; lag <= 1600; ++lag) {
    double c = 0.0;
    for (size_t i = from; i < to; i += 2) c += static_cast<double>(aligned[i]) * scene.near[i + lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  const double lead_ms = best_lag / 16.0;
  std::printf("coarse re-alignment at frame %d; aligned far end leads the echo by %.1f ms\n",
              coarse_at, lead_ms);
  EXPECT_NEAR(lead_ms, 30.0, 12.0);
}

}  // namespace
