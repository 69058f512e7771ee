// Echo canceller front: rates, far pre-buffer, 8 kHz units, pass-through
// without a far end, delay warning, far-buffer watch, configuration,
// metrics, skew estimation and resampling, and the per-instance peak.
#include "apm/aec/echo_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "apm/aec/aec_core_internal.h"
#include "apm/aec/echo_canceller_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "audio/common/ring_buffer.h"

namespace {

// unique_ptr skips its deleter when it holds null, so a failed Create never reaches Free from
// here.
struct EcDeleter {
  void operator()(EchoCanceller* ec) const { EchoCanceller_Free(ec); }
};
using Ec = std::unique_ptr<EchoCanceller, EcDeleter>;

// Passing extended = 0 selects the normal mode, which above 8 kHz stays in start-up. The checks
// are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
Ec MakeEc(int rate, int extended = 1) {
  Ec ec(EchoCanceller_Create());
  EXPECT_NE(ec, nullptr);
  EchoCanceller_EnableExtendedFilter(ec.get(), extended);
  EXPECT_EQ(EchoCanceller_Init(ec.get(), rate, 48000), 0);
  EchoCanceller_EnableSpeex(ec.get(), 1);
  return ec;
}

// A fixed seed makes the noise repeatable: equal arguments give equal signals, and a longer run
// begins with the same samples as a shorter one. Values are whole numbers but are not clipped to
// 16 bits.
std::vector<float> NoiseF(size_t n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = std::round(g(rng));
  return v;
}

// Wraps single-band buffers in the pointer arrays that Process takes. n and delay_ms are narrowed
// to int16_t, so they must fit that range; near and out may be one array.
int ProcessMono(EchoCanceller* ec, const float* near, float* out, int n, int delay_ms = 10,
                int skew = 0) {
  const float* np[1] = {near};
  float* op[1] = {out};
  return EchoCanceller_Process(ec, np, 1, op, static_cast<int16_t>(n),
                               static_cast<int16_t>(delay_ms), skew);
}

TEST(EchoCancellerTest, RatesAndInitChecks) {
  struct Case {
    int rate;
    int split;
    int factor;
    float ratio;
  };
  // The factor is the split rate over 8000 and the ratio is the card rate over the split rate:
  // 48000 / 8000 = 6, 48000 / 16000 = 3. The 32 and 48 kHz rows split down to 16000 and so match
  // the 16 kHz row.
  for (const Case& c : {Case{8000, 8000, 1, 6.0f}, Case{16000, 16000, 2, 3.0f},
                        Case{32000, 16000, 2, 3.0f}, Case{48000, 16000, 2, 3.0f}}) {
    Ec ec = MakeEc(c.rate);
    EXPECT_EQ(ec->split_rate, c.split) << c.rate;
    EXPECT_EQ(ec->rate_factor, c.factor) << c.rate;
    EXPECT_FLOAT_EQ(ec->rate_ratio, c.ratio) << c.rate;
  }
  Ec ec(EchoCanceller_Create());
  EXPECT_EQ(EchoCanceller_Init(ec.get(), 44100, 48000), kEcBadParameterError);
  // 0 and 96001 lie just outside the accepted card rates, 1..96000.
  EXPECT_EQ(EchoCanceller_Init(ec.get(), 16000, 0), kEcBadParameterError);
  EXPECT_EQ(EchoCanceller_Init(ec.get(), 16000, 96001), kEcBadParameterError);
  float x[160] = {};
  // The three refused Init calls leave the instance uninitialized, so valid arguments are still
  // turned down here.
  EXPECT_EQ(EchoCanceller_BufferFarend(ec.get(), x, 160), kEcUninitializedError);
  EXPECT_EQ(ProcessMono(ec.get(), x, x, 160), kEcUninitializedError);
  EchoCancellerMetrics m;
  EXPECT_EQ(EchoCanceller_GetMetrics(ec.get(), &m), kEcUninitializedError);
  ASSERT_EQ(EchoCanceller_Init(ec.get(), 16000, 48000), 0);
  // Only after a good Init can the argument checks be told apart from the uninitialized error. A
  // count of 100 is neither 80 nor 160.
  EXPECT_EQ(EchoCanceller_BufferFarend(ec.get(), nullptr, 160), kEcNullPointerError);
  EXPECT_EQ(EchoCanceller_BufferFarend(ec.get(), x, 100), kEcBadParameterError);
  EXPECT_EQ(ProcessMono(ec.get(), x, x, 100), kEcBadParameterError);
  EXPECT_EQ(EchoCanceller_GetMetrics(ec.get(), nullptr), kEcNullPointerError);
}

TEST(EchoCancellerTest, FirstFarFrameGivesOneBlockAfterZeros) {
  Ec ec = MakeEc(16000);
  std::vector<float> far(160);
  // The ramp starts at 1, so a zero read back can only come from the silent block, never from
  // far-end data.
  for (int i = 0; i < 160; ++i) far[i] = static_cast<float>(i + 1);
  ASSERT_EQ(EchoCanceller_BufferFarend(ec.get(), far.data(), 160), 0);
  AecCore* core = EchoCanceller_Core(ec.get());
  ASSERT_EQ(ringbuf_available_read(core->far_buf), 1u);
  // The core reads its far end in pairs of blocks: the one before (zeros)
  // and the new one.
  float pair[256];
  // Steps the read position back by one element. Elements are whole 128-sample blocks, so the two
  // read next fill all 256 floats of pair.
  ringbuf_move_read(core->far_buf, -1);
  ASSERT_EQ(ringbuf_read(core->far_buf, nullptr, pair, 2), 2u);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(pair[i], 0.0f) << i;
  for (int i = 0; i < 128; ++i) ASSERT_EQ(pair[128 + i], far[i]) << i;
  // The pre-buffer keeps the last 32 samples and the 128 before them.
  EXPECT_EQ(ringbuf_available_read(ec->far_pre_buf), 160u);
  // The delay counts all 160 samples taken in, not just the 128 handed to the core.
  EXPECT_EQ(AecCore_SystemDelay(core), 160);
}

TEST(EchoCancellerTest, WithoutFarEndTheNearEndPasses) {
  for (int rate : {16000, 32000, 48000}) {
    Ec ec = MakeEc(rate);
    const int bands = rate / 16000;
    std::vector<std::vector<float>> near, out(bands, std::vector<float>(160));
    // Each band has its own seed, so bands that were swapped or mixed would not compare equal.
    for (int b = 0; b < bands; ++b) near.push_back(NoiseF(160, 3 + b, 3000.0f));
    const float* np[3] = {};
    float* op[3] = {};
    for (int b = 0; b < bands; ++b) {
      np[b] = near[b].data();
      op[b] = out[b].data();
    }
    for (int k = 0; k < 20; ++k) {
      ASSERT_EQ(EchoCanceller_Process(ec.get(), np, bands, op, 160, 40, 0), 0);
      // The comparison is exact and starts with the first frame, so even a tiny gain change or a
      // one-frame lag would fail.
      for (int b = 0; b < bands; ++b) ASSERT_EQ(out[b], near[b]) << rate << " band " << b;
    }
  }
}

TEST(EchoCancellerTest, EightKilohertzRunsTwentyMillisecondUnits) {
  Ec ec = MakeEc(8000);
  const std::vector<float> near = NoiseF(80 * 4, 7, 3000.0f);
  std::vector<float> out(80);
  // 80 samples are 10 ms at 8 kHz, half a unit. With nothing processed yet, this call can only
  // give silence.
  ProcessMono(ec.get(), near.data(), out.data(), 80);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // No far end: the units pass through, one frame late.
  ProcessMono(ec.get(), near.data() + 80, out.data(), 80);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], near[i]) << i;
  // This call again brings just half a unit, so its output is the second half of the unit
  // completed by the call before: near[80..159].
  ProcessMono(ec.get(), near.data() + 160, out.data(), 80);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], near[80 + i]) << i;
}

// Runs `frames` frames with far and near noise; returns the outputs.
std::vector<float> RunEcho(EchoCanceller* ec, int frames, int delay_ms, std::vector<int>* results) {
  // The seed is fixed, so two runs of the same length get identical signals and their outputs can
  // be compared directly.
  const std::vector<float> far = NoiseF(160 * static_cast<size_t>(frames), 11, 3000.0f);
  std::vector<float> near(far.size(), 0.0f);
  // The echo is the far end at 0.3 of its level, 480 samples late: three frames, or 30 ms at 16
  // kHz. The first three near frames stay silent.
  for (size_t i = 480; i < far.size(); ++i) near[i] = 0.3f * far[i - 480];
  std::vector<float> out(far.size());
  for (int k = 0; k < frames; ++k) {
    // The far frame goes in before the near frame of the same index, so the core has its reference
    // before the echo arrives.
    EchoCanceller_BufferFarend(ec, far.data() + 160 * k, 160);
    const int r = ProcessMono(ec, near.data() + 160 * k, out.data() + 160 * k, 160, delay_ms);
    if (results != nullptr) results->push_back(r);
  }
  return out;
}

TEST(EchoCancellerTest, DelayAboveFiveHundredWarnsAndCountsAsTen) {
  Ec warned = MakeEc(16000);
  Ec plain = MakeEc(16000);
  std::vector<int> r600, r10;
  const std::vector<float> a = RunEcho(warned.get(), 100, 600, &r600);
  const std::vector<float> b = RunEcho(plain.get(), 100, 10, &r10);
  // The warning does not stop processing: a reported 600 ms gives sample for sample the output of
  // a reported 10 ms.
  EXPECT_EQ(a, b);
  for (int r : r600) ASSERT_EQ(r, kEcBadParameterWarning);
  for (int r : r10) ASSERT_EQ(r, 0);
  EXPECT_EQ(warned->reported_delay, 10);
}

TEST(EchoCancellerTest, FarBufferWatchRestartsARunawayFarEnd) {
  for (int ahead : {30, 20}) {
    // A new capture for each lead keeps the message of the 30-frame pass out of the count for the
    // 20-frame pass.
    apm_test::ApmLogCapture log;
    Ec ec = MakeEc(16000);
    const std::vector<float> far = NoiseF(160 * 600, 11, 3000.0f);
    const std::vector<float> near = NoiseF(160 * 600, 12, 1000.0f);
    std::vector<float> out(160);
    // Gives the far end a head start in frames. The loop below adds one far and one near frame per
    // turn, so this lead stays constant.
    for (int k = 0; k < ahead; ++k) EchoCanceller_BufferFarend(ec.get(), far.data() + 160 * k, 160);
    for (int k = 0; k < 500; ++k) {
      EchoCanceller_BufferFarend(ec.get(), far.data() + 160 * (ahead + k), 160);
      ProcessMono(ec.get(), near.data() + 160 * k, out.data(), 160, 400);
    }
    // The lead of 30 frames is beyond what the watch accepts, while 20 is tolerated and leaves the
    // far end running.
    const bool reset = ahead >= 21;
    EXPECT_EQ(log.Count("there is bigger diff far buffer reset\n"), reset ? 1 : 0) << ahead;
    EXPECT_EQ(ec->far_started, reset ? 0 : 1) << ahead;
    if (reset) {
      // Until the far end is buffered again the near end passes.
      ProcessMono(ec.get(), near.data() + 160 * 500, out.data(), 160, 400);
      for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], near[160 * 500 + i]) << i;
      EXPECT_EQ(ec->far_frames, 0);
    }
  }
}

TEST(EchoCancellerTest, SetConfigRefusals) {
  Ec fresh(EchoCanceller_Create());
  EXPECT_EQ(EchoCanceller_SetConfig(fresh.get(), {1, 0, 0}, 0), kEcUninitializedError);
  Ec ec = MakeEc(16000);
  struct Case {
    EchoCancellerConfig config;
    int delay_logging;
    int result;
  };
  // Each of the first four rows breaks one limit: skew mode 2, NLP mode 7, metrics mode 2, delay
  // logging 2. The last row is valid and is the one that sets the core's NLP mode to 4.
  const Case cases[] = {{{1, 2, 0}, 0, kEcBadParameterError},
                        {{7, 1, 0}, 0, kEcBadParameterError},
                        {{1, 0, 2}, 0, kEcBadParameterError},
                        {{1, 0, 0}, 2, kEcBadParameterError},
                        {{4, 1, 1}, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(EchoCanceller_SetConfig(ec.get(), c.config, c.delay_logging), c.result);
  }
  EXPECT_EQ(EchoCanceller_Core(ec.get())->nlp_mode, 4);
  // A refused NLP mode has stored the skew mode already.
  ASSERT_EQ(EchoCanceller_SetConfig(ec.get(), {2, 0, 0}, 0), 0);
  EXPECT_EQ(EchoCanceller_SetConfig(ec.get(), {7, 1, 0}, 0), kEcBadParameterError);
  EXPECT_EQ(ec->skew_mode, 1);
  EXPECT_EQ(EchoCanceller_Core(ec.get())->nlp_mode, 2);
}

TEST(EchoCancellerTest, MetricsWithoutStatisticsAndRerl) {
  Ec ec = MakeEc(16000);
  EchoCancellerMetrics m;
  ASSERT_EQ(EchoCanceller_GetMetrics(ec.get(), &m), 0);
  // -100 marks a level that has no statistics yet.
  for (const EchoCancellerLevel* l : {&m.erl, &m.erle, &m.a_nlp, &m.rerl}) {
    EXPECT_EQ(l->average, -100);
    EXPECT_EQ(l->min, -100);
  }
  AecCore* core = EchoCanceller_Core(ec.get());
  // The level is ten times the log of the ratio: 100 / 10 gives 10 dB, and 1000 / 10 below gives
  // 20 dB.
  aec_stats_update(&core->erl, 100.0f, 10.0f);    // 10 dB
  aec_stats_update(&core->erle, 1000.0f, 10.0f);  // 20 dB
  ASSERT_EQ(EchoCanceller_GetMetrics(ec.get(), &m), 0);
  EXPECT_EQ(m.erl.instant, 10);
  EXPECT_EQ(m.erl.min, 10);
  EXPECT_EQ(m.erle.max, 20);
  // One value is its own average but not above it: no high mean yet.
  EXPECT_EQ(m.erl.average, -100);
  aec_stats_update(&core->erl, 1000.0f, 10.0f);  // 20 dB: average 15, high mean 20
  aec_stats_update(&core->erle, 10000.0f, 10.0f);  // 30 dB: average 25, high mean 30
  ASSERT_EQ(EchoCanceller_GetMetrics(ec.get(), &m), 0);
  // The reported average weighs the high mean at 0.7 and the plain mean at 0.3, then drops the
  // fraction: 14 + 4.5 = 18.5 becomes 18, and 21 + 7.5 = 28.5 becomes 28 for erle.
  EXPECT_EQ(m.erl.average, static_cast<int>(0.7f * 20.0f + 0.3f * 15.0f));
  EXPECT_EQ(m.erle.average, static_cast<int>(0.7f * 30.0f + 0.3f * 25.0f));
  // The sum is taken over the already truncated values, so it is 18 + 28 = 46 and not 47.
  EXPECT_EQ(m.rerl.average, m.erl.average + m.erle.average);
  EXPECT_EQ(m.rerl.instant, m.rerl.average);
  EXPECT_EQ(m.a_nlp.average, -100);
}

TEST(EchoCancellerTest, SkewEstimate) {
  struct Case {
    const char* what;
    int value;
    int outlier;  // every 7th value, 0 for none
    int status;
    float skew;
  };
  // Sound-card rate 48000: outer limit 1920, inner 120.
  const Case cases[] = {{"equal values", 37, 0, 0, 37.0f},
                        {"negative", -250, 0, 0, -250.0f},
                        {"outliers beyond the outer limit", 37, 5000, 0, 37.0f},
                        {"nothing qualifies", 5000, 0, -1, 0.0f}};
  for (const Case& c : cases) {
    SkewResampler* rs = SkewResampler_Create();
    ASSERT_EQ(SkewResampler_Init(rs, 48000), 0);
    // Starts at a value the estimator must overwrite, so the zero checks during collection prove
    // that it writes the output.
    float estimate = -1.0f;
    for (int i = 0; i < 400; ++i) {
      // Puts 5000 at i = 3, 10, ... 395, which is 57 of the 400 values. Were they counted, a plain
      // mean would be near 744 instead of 37.
      const int v = c.outlier != 0 && i % 7 == 3 ? c.outlier : c.value;
      ASSERT_EQ(SkewResampler_GetSkew(rs, v, &estimate), 0);
      ASSERT_EQ(estimate, 0.0f);
    }
    EXPECT_EQ(SkewResampler_GetSkew(rs, c.value, &estimate), c.status) << c.what;
    EXPECT_NEAR(estimate, c.skew, 1e-3f) << c.what;
    // Kept from then on.
    EXPECT_EQ(SkewResampler_GetSkew(rs, 0, &estimate), c.status) << c.what;
    EXPECT_NEAR(estimate, c.skew, 1e-3f) << c.what;
    SkewResampler_Free(rs);
  }
}

TEST(EchoCancellerTest, FailedSkewEstimateWarnsWithSkewZero) {
  Ec ec = MakeEc(16000, 0);
  ASSERT_EQ(EchoCanceller_SetConfig(ec.get(), {2, 1, 0}, 0), 0);
  std::vector<float> near(160, 0.0f), out(160);
  std::vector<int> results;
  // The first 25 frames do not feed the estimator. The next 400 are collected, and the last one,
  // index 425, asks for the estimate; since 5000 never qualifies, that frame returns the warning.
  for (int k = 0; k < 25 + 401; ++k) {
    results.push_back(ProcessMono(ec.get(), near.data(), out.data(), 160, 50, 5000));
  }
  for (int k = 0; k < 25 + 400; ++k) ASSERT_EQ(results[k], 0) << k;
  EXPECT_EQ(results.back(), kEcBadParameterWarning);
  EXPECT_EQ(ec->skew, 0.0f);
  // The failed estimate leaves resampling off, so the far end is used at its own rate.
  EXPECT_EQ(ec->resample, 0);
}

TEST(EchoCancellerTest, SkewResamplerStepsByOnePlusSkew) {
  SkewResampler* rs = SkewResampler_Create();
  ASSERT_EQ(SkewResampler_Init(rs, 48000), 0);
  std::vector<float> in(160 * 10);
  // Each sample equals its index, so an output value shows the exact input position it was read
  // from.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  std::vector<float> out;
  // Room for 2 x 160 samples, the most a call returns for a skew of -0.5 or more.
  float buf[320];
  for (int k = 0; k < 5; ++k) {
    const int got = SkewResampler_Resample(rs, in.data() + 160 * k, 160, 0.0f, buf);
    out.insert(out.end(), buf, buf + got);
  }
  // One sample held back for the interpolation.
  ASSERT_EQ(out.size(), 160u * 5 - 1);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i));
  // The same resampler goes on with a new skew, so its held-back sample carries over into the
  // second half.
  out.clear();
  for (int k = 5; k < 10; ++k) {
    const int got = SkewResampler_Resample(rs, in.data() + 160 * k, 160, 0.25f, buf);
    out.insert(out.end(), buf, buf + got);
  }
  // 800 input samples at a step of 1.25 give about 640; the tolerance covers the samples held at
  // either end.
  EXPECT_NEAR(static_cast<double>(out.size()), 160.0 * 5 / 1.25, 2.0);
  // Also crosses the seams between calls, so a position lost from one call to the next would show
  // as a wrong step.
  for (size_t i = 1; i < out.size(); ++i) ASSERT_NEAR(out[i] - out[i - 1], 1.25f, 1e-3f) << i;
  SkewResampler_Free(rs);
}

TEST(EchoCancellerTest, EachInstanceReportsItsOwnPeak) {
  Ec loud = MakeEc(16000);
  Ec quiet = MakeEc(16000);
  auto run = [](EchoCanceller* ec, float level) {
    std::vector<float> near(160, level), out(160);
    // One sample of opposite sign and equal size: the peak is a magnitude, so it must still come
    // out as 20000.
    near[5] = -level;
    // The peak becomes visible in the status only once it is reported, so the run has to be long
    // enough for that; 500 frames are 5 s.
    for (int k = 0; k < 500; ++k) ProcessMono(ec, near.data(), out.data(), 160);
  };
  // Both instances run at the same time, so a peak kept in shared state would leak the loud level
  // into the quiet one.
  std::thread a(run, loud.get(), 20000.0f);
  std::thread b(run, quiet.get(), 0.0f);
  // Both threads must end before the status is read, or the reads would race with Process.
  a.join();
  b.join();
  EchoCancellerStatus s;
  ASSERT_EQ(EchoCanceller_GetStatus(loud.get(), &s), 0);
  EXPECT_EQ(s.peak_level, 20000);
  ASSERT_EQ(EchoCanceller_GetStatus(quiet.get(), &s), 0);
  EXPECT_EQ(s.peak_level, 0);
}

}  // namespace

namespace {

// Normal mode counts 20 ms units: a 10 ms frame above 8 kHz counts none, so
// its start-up never ends and the near end passes, far end or not.
TEST(EchoCancellerTest, NormalModeAboveEightKilohertzStaysInStartUp) {
  Ec ec = MakeEc(16000, 0);
  const std::vector<float> far = NoiseF(160 * 200, 21, 3000.0f);
  const std::vector<float> near = NoiseF(160 * 200, 22, 1000.0f);
  std::vector<float> out(160);
  for (int k = 0; k < 200; ++k) {
    ASSERT_EQ(EchoCanceller_BufferFarend(ec.get(), far.data() + 160 * k, 160), 0);
    ASSERT_EQ(ProcessMono(ec.get(), near.data() + 160 * k, out.data(), 160, 40), 0);
    // The far end is buffered on every turn, yet the output must equal the near end exactly in all
    // 200 frames, 2 s of audio.
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], near[160 * k + i]) << k;
  }
  EXPECT_EQ(ec->startup_phase, 1);
  EXPECT_EQ(ec->check_buffer_size, 1);
}

}  // namespace
