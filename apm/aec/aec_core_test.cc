// Echo canceller core: framing, far block buffer, linear stages, step sizes,
// higher bands, kernel table, metrics, inner dumps, allocation and two cores
// on two threads.
#include "apm/aec/aec_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apm/aec/aec_core_internal.h"
#include "apm/aec/aec_core_kernels.h"
#include "apm/aec/mdf_internal.h"
#include "apm/aec/mdf_kernels.h"
#include "apm/aec/post_filter_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/dsp_test_util.h"
#include "apm/testing/echo_scene.h"
#include "apm/testing/malloc_counter_for_test.h"
#include "apm/testing/temp_home_for_test.h"
#include "audio/common/ring_buffer.h"

namespace {

// Drives the canceller core through its AecCore_ calls and checks both the output and the inner
// fields, often against exact counts. MakeCore builds a core whose non-linear step passes the
// signal through, so output can be compared sample by sample with delayed input, and ProcessMono
// wraps the one-band calls. Near samples come in hops of 160 while the core works in blocks of
// 128, which is where many of the expected numbers come from. The order is create, init,
// configure, then process. The signal tests feed a simulated echo through RunScene and judge the
// result by ERLE. The dump index and the kernel choice belong to the process and not to one core,
// so tests that touch them must leave them usable for the next.
struct CoreDeleter {
  void operator()(AecCore* c) const { AecCore_Free(c); }
};
using Core = std::unique_ptr<AecCore, CoreDeleter>;

// A core whose output is its linear stage's: these tests are about the
// linear stage, the framing and the metrics.
Core MakeCore(int rate = 16000) {
  // The core is owned from its first moment, so a failing test still frees it. The pass-through
  // goes in after Init, so nothing that Init stores can replace it; a test that wants another
  // step, such as CountingNlp, sets it on the returned core.
  Core core(AecCore_Create());
  EXPECT_NE(core, nullptr);
  AecCore_Init(core.get(), rate);
  core->nlp = AecCore_PassThroughNlp;
  return core;
}

// The seed fixes the sequence, so exact comparisons repeat from run to run. Rounding to whole
// numbers lets a sample survive the trip through a 16-bit dump file unchanged, which InnerDumps
// relies on.
std::vector<float> NoiseF(size_t n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = std::round(g(rng));
  return v;
}

// Counts the blocks through the non-linear step.
int g_blocks = 0;
// The core calls its step once for each block, so the rise of the counter over one call is the
// number of blocks that call completed. Handing on to the pass-through keeps the output linear, so
// the same run can also check the samples.
void CountingNlp(AecCore* core, const float* far_ext, float* const* out) {
  ++g_blocks;
  AecCore_PassThroughNlp(core, far_ext, out);
}

// The core takes an array of band pointers even for one band, hence the one-element arrays. They
// live only for the call; the sample buffers stay the caller's and must hold at least the given
// number of samples.
void ProcessMono(AecCore* core, const float* near, float* out, int samples, int known_delay = 0) {
  const float* n[1] = {near};
  float* o[1] = {out};
  AecCore_ProcessFrames(core, n, 1, samples, known_delay, o);
}

TEST(AecCoreTest, FramingAndTheStartFill) {
  Core core = MakeCore();
  core->nlp = CountingNlp;
  // Each frame takes its samples off the system delay, and a delay that runs low makes the core
  // rewind the far buffer. Starting at 100000 keeps twelve hops, 1920 samples in all, far from
  // that point.
  AecCore_SetSystemDelay(core.get(), 100000);
  const std::vector<float> near = NoiseF(160 * 12, 1, 3000.0f);
  std::vector<float> out(near.size());
  std::vector<int> blocks;
  for (size_t j = 0; j < near.size(); j += 160) {
    g_blocks = 0;
    ProcessMono(core.get(), near.data() + j, out.data() + j, 160);
    blocks.push_back(g_blocks);
  }
  // Each hop leaves a remainder: 160 gives one block and 32 over, then 192 gives one and 64, 224
  // gives one and 96, and 256 gives two and none. The pattern therefore repeats every four hops,
  // 640 samples or five blocks.
  EXPECT_EQ(blocks, (std::vector<int>{1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2}));
  // Far end silent since Init, the core's own filter: the linear output is
  // the near block, 96 samples late.
  for (size_t i = 0; i < 96; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // The 96 samples are the smallest start fill that never runs dry. With it the output queue holds
  // 64, 32, 0 and 96 samples after the four hops of a cycle; one sample less and the third hop
  // would come up short.
  for (size_t i = 96; i < out.size(); ++i) ASSERT_EQ(out[i], near[i - 96]) << i;
}

TEST(AecCoreTest, HigherBandsComeOutOneBlockLate) {
  Core core = MakeCore(48000);
  ASSERT_EQ(core->num_bands, 3);
  AecCore_SetSystemDelay(core.get(), 100000);
  const size_t n = 160 * 8;
  std::vector<std::vector<float>> near = {NoiseF(n, 2, 1000.0f), NoiseF(n, 3, 1000.0f),
                                          NoiseF(n, 4, 1000.0f)};
  std::vector<std::vector<float>> out(3, std::vector<float>(n));
  const float* np[3] = {near[0].data(), near[1].data(), near[2].data()};
  float* op[3] = {out[0].data(), out[1].data(), out[2].data()};
  // All eight hops go in as one call, so this also covers a sample count larger than one hop. The
  // 1280 samples make exactly ten blocks.
  AecCore_ProcessFrames(core.get(), np, 3, static_cast<int>(n), 0, op);
  for (size_t i = 96; i < n; ++i) ASSERT_EQ(out[0][i], near[0][i - 96]) << i;
  for (int b = 1; b < 3; ++b) {
    for (size_t i = 0; i < 96 + 128; ++i) ASSERT_EQ(out[b][i], 0.0f) << b << " " << i;
    // The upper bands share the 96-sample start fill and wait one further block of 128, so they
    // appear 224 samples late, while the lowest band appears after 96.
    for (size_t i = 96 + 128; i < n; ++i) ASSERT_EQ(out[b][i], near[b][i - 96 - 128]) << b << " " << i;
  }
}

TEST(AecCoreTest, KnownDelayMovesTheFarBuffer) {
  apm_test::ApmLogCapture log;
  Core core = MakeCore();
  std::vector<float> block(128, 100.0f);
  for (int i = 0; i < 20; ++i) AecCore_BufferFarendBlock(core.get(), block.data());
  // Set after the far blocks are in and far above the frame size, so the low-delay rewind stays
  // out of the way and a move of the far buffer can come only from the known delay.
  AecCore_SetSystemDelay(core.get(), 100000);
  std::vector<float> near(160, 0.0f), out(160);
  ProcessMono(core.get(), near.data(), out.data(), 160, 0);
  EXPECT_EQ(core->known_delay, 0);
  EXPECT_EQ(log.Count("knownDelay"), 0);
  const size_t readable = ringbuf_available_read(core->far_buf);
  const int delay = AecCore_SystemDelay(core.get());
  // A known delay grown by 200 samples: one block back.
  ProcessMono(core.get(), near.data(), out.data(), 160, 200);
  EXPECT_EQ(log.Count("[core] knownDelay = 0, knownDelay = 200, move_elements = -1, "
                      "moved_elements = -1\n"),
            1);
  // The growth of 200 samples holds one whole block, with 72 samples over. The core stores the 128
  // it moved and not the 200 it was told, so the other 72 still count as a difference when the
  // next known delay arrives.
  EXPECT_EQ(core->known_delay, 128);
  // One block re-read by the move, one consumed by the block.
  EXPECT_EQ(ringbuf_available_read(core->far_buf), readable);
  // The move back adds one block to the system delay and the frame takes its 160 samples off, a
  // net change of -32.
  EXPECT_EQ(AecCore_SystemDelay(core.get()), delay + 128 - 160);
  // In the delay-agnostic mode nothing moves.
  AecCore_EnableDelayAgnostic(core.get(), 1);
  log.Clear();
  ProcessMono(core.get(), near.data(), out.data(), 160, 2000);
  EXPECT_EQ(log.Count("knownDelay"), 0);
  EXPECT_EQ(core->known_delay, 128);
}

TEST(AecCoreTest, LowSystemDelayRewindsTheFarBuffer) {
  struct Case {
    int rate;
    int buffered;  // far blocks in the buffer
    int moved;     // blocks moved back
  };
  // mult + 1 blocks: 2 at 8 kHz, 3 above; a full buffer cannot move back.
  const Case cases[] = {{16000, 10, 3}, {8000, 10, 2}, {32000, 10, 3}, {16000, 100, 0}};
  for (const Case& c : cases) {
    Core core = MakeCore(c.rate);
    // With the delay-agnostic mode on, the known delay moves nothing, so the change in system
    // delay measured below comes from the rewind alone.
    AecCore_EnableDelayAgnostic(core.get(), 1);
    std::vector<float> block(128, 0.0f);
    for (int i = 0; i < c.buffered; ++i) AecCore_BufferFarendBlock(core.get(), block.data());
    // 100 is below the 160 samples of the coming frame, which is what sets off the rewind. It has
    // to be set before the call, as it is compared while the frame is processed.
    AecCore_SetSystemDelay(core.get(), 100);
    const int bands = core->num_bands;
    std::vector<std::vector<float>> near(bands, std::vector<float>(160, 0.0f));
    std::vector<std::vector<float>> out(bands, std::vector<float>(160));
    // Room for three bands, the largest count used here; only the first num_bands entries are
    // filled, and the same number is passed to the core.
    const float* np[3];
    float* op[3];
    for (int b = 0; b < bands; ++b) {
      np[b] = near[b].data();
      op[b] = out[b].data();
    }
    AecCore_ProcessFrames(core.get(), np, bands, 160, 0, op);
    // With three blocks moved this is 100 + 384 - 160 = 324, and with two it is 196. When all 100
    // blocks are unread there is no old data to step back over, so nothing is added and the delay
    // goes negative, to -60.
    EXPECT_EQ(AecCore_SystemDelay(core.get()), 100 + 128 * c.moved - 160) << c.rate << " " << c.buffered;
  }
}

TEST(AecCoreTest, FullFarBufferIsEmptiedFirst) {
  Core core = MakeCore();
  std::vector<float> block(128, 1.0f);
  for (int i = 0; i < 100; ++i) AecCore_BufferFarendBlock(core.get(), block.data());
  EXPECT_EQ(ringbuf_available_read(core->far_buf), 100u);
  // The field holds the free space as it was just before the latest insert: the hundredth block
  // found 99 in place and so one slot free.
  EXPECT_EQ(core->far_free_before_insert, 1);
  AecCore_BufferFarendBlock(core.get(), block.data());
  EXPECT_EQ(core->far_free_before_insert, 0);
  // The block that finds no room is not lost. The old 100 are thrown away first and the new one is
  // then stored, which leaves exactly one to read.
  EXPECT_EQ(ringbuf_available_read(core->far_buf), 1u);
  AecCore_ReInitFarend(core.get());
  EXPECT_EQ(ringbuf_available_read(core->far_buf), 0u);
}

TEST(AecCoreTest, StepSizeThresholdAndPartitions) {
  struct Case {
    int rate;
    int refined;
    int extended;
    float mu;
    float threshold;
    int partitions;
  };
  // The table pins down which setting wins. The refined filter fixes mu at 0.05 even with the
  // extended filter on, while the extended filter fixes the threshold at 1e-6 whatever the rate.
  // Only with both off does the rate decide mu, and 48 kHz then gets the 16 kHz values.
  const Case cases[] = {
      {16000, 0, 0, 0.5f, 1.5e-6f, 12}, {8000, 0, 0, 0.6f, 2e-6f, 12},
      {16000, 0, 1, 0.4f, 1e-6f, 42},   {8000, 0, 1, 0.4f, 1e-6f, 42},
      {16000, 1, 0, 0.05f, 1.5e-6f, 12}, {8000, 1, 0, 0.05f, 2e-6f, 12},
      {16000, 1, 1, 0.05f, 1e-6f, 42},  {48000, 0, 0, 0.5f, 1.5e-6f, 12},
  };
  for (const Case& c : cases) {
    Core core = MakeCore(c.rate);
    // Both switches are set in every case, zeros included, because a new core already has the
    // extended filter on and would otherwise report 42 partitions in the rows that expect 12.
    AecCore_EnableRefinedFilter(core.get(), c.refined);
    AecCore_EnableExtendedFilter(core.get(), c.extended);
    EXPECT_FLOAT_EQ(core->mu, c.mu) << c.rate << c.refined << c.extended;
    EXPECT_FLOAT_EQ(core->err_thresh, c.threshold) << c.rate << c.refined << c.extended;
    EXPECT_EQ(core->num_partitions, c.partitions) << c.rate << c.refined << c.extended;
    EXPECT_EQ(AecCore_ExtendedFilter(core.get()), c.extended);
  }
  // Creation turns the extended filter on; Init keeps the flag.
  Core core = MakeCore();
  EXPECT_EQ(AecCore_ExtendedFilter(core.get()), 1);
  EXPECT_FLOAT_EQ(core->mu, 0.4f);
  EXPECT_EQ(AecCore_DelayAgnostic(core.get()), 0);
}

TEST(AecCoreTest, ControlOperations) {
  Core core = MakeCore();
  EXPECT_EQ(core->nlp_mode, 1);
  EXPECT_EQ(core->delay_logging, 1);
  AecCore_SetConfig(core.get(), 5, 1, 0);
  EXPECT_EQ(core->nlp_mode, 5);
  EXPECT_EQ(core->metrics_mode, 1);
  EXPECT_EQ(core->delay_logging, 0);
  // The mode is kept in three places: the core, the post filter and the adaptive echo filter.
  // SetConfig has to reach all of them, or the stages would work under different modes.
  EXPECT_EQ(core->post->residual_mode, 5);
  EXPECT_EQ(core->mdf->ra.nlp_mode, 5);
  AecCore_EnableDelayAgnostic(core.get(), 1);
  AecCore_SetConfig(core.get(), 6, 0, 0);
  EXPECT_EQ(core->delay_logging, 1);  // on with the delay-agnostic mode
  EXPECT_EQ(core->post->residual_mode, 6);

  AecStats erl, erle, a_nlp;
  float fraction = 0.0f;
  AecCore_GetEchoStats(core.get(), &erl, &erle, &a_nlp, &fraction);
  // Before any update the minimum starts at +100 and the other levels at -100, so the first real
  // value replaces both extremes. The fraction is set to 0 beforehand to show that the call really
  // writes -1.
  EXPECT_EQ(erl.instant, -100.0f);
  EXPECT_EQ(erle.min, 100.0f);
  EXPECT_EQ(a_nlp.himean, -100.0f);
  EXPECT_EQ(fraction, -1.0f);

  // The two counters start from different values, so the test shows that ReConverge sets both to
  // 150 and does not merely raise or copy one of them.
  core->reconverge_count = 3;
  core->mdf->ra.loud_countdown = 0;
  AecCore_ReConverge(core.get());
  EXPECT_EQ(core->reconverge_count, 150);
  EXPECT_EQ(core->mdf->ra.loud_countdown, 150);

  AecCore_SetFilterPartitions(core.get(), 10);
  EXPECT_EQ(core->mdf->M, 10);
  AecCore_SetFilterPartitions(core.get(), 100);
  // A request above 42 is cut to 42, the partition count of the extended filter, while a smaller
  // one such as 10 is taken as given.
  EXPECT_EQ(core->mdf->M, 42);

  AecCore_SetSystemDelay(core.get(), 1000);
  std::vector<float> block(128, 0.0f);
  for (int i = 0; i < 5; ++i) AecCore_BufferFarendBlock(core.get(), block.data());
  // Filling the buffer leaves the system delay alone, so the count starts from 1000. Reading on by
  // two blocks gives 744; the request for ten finds only three left and gives 360; going back four
  // adds 512 and gives 872. The return value is the number of blocks really moved, and the delay
  // follows that and not the request.
  EXPECT_EQ(AecCore_AdjustFarendBuffer(core.get(), 2), 2);
  EXPECT_EQ(AecCore_SystemDelay(core.get()), 1000 - 256);
  EXPECT_EQ(AecCore_AdjustFarendBuffer(core.get(), 10), 3);  // as far as it allows
  EXPECT_EQ(AecCore_SystemDelay(core.get()), 1000 - 640);
  EXPECT_EQ(AecCore_AdjustFarendBuffer(core.get(), -4), -4);
  EXPECT_EQ(AecCore_SystemDelay(core.get()), 1000 - 128);
}

TEST(AecCoreTest, KernelFormsAgreeOnRandomSpectra) {
  if (!aec_core_sse2_built()) GTEST_SKIP() << "no SSE2 forms in this build";
  const AecCoreKernels& p = kAecCoreKernelsPlain;
  const AecCoreKernels& s = aec_core_kernels_sse2();
  constexpr int kParts = 12;
  // Fills whole planes with one copy, which relies on the planes lying back to back with no
  // padding. The comparisons that span two or more planes rely on the same layout.
  auto fill = [](AecPlane* planes, int count, uint32_t seed, float scale) {
    const auto v = apm_test::RandomFloats(static_cast<size_t>(count) * kAecBins, seed, scale);
    std::memcpy(planes, v.data(), v.size() * sizeof(float));
  };
  static AecPlane x_re[kParts], x_im[kParts], h_re[kParts], h_im[kParts];
  fill(x_re, kParts, 1, 1000.0f);
  fill(x_im, kParts, 2, 1000.0f);
  fill(h_re, kParts, 3, 0.1f);
  fill(h_im, kParts, 4, 0.1f);
  // The tolerance is relative for large values and absolute below 1, so results near zero do not
  // fail on rounding. A failed ASSERT inside a lambda leaves only the lambda, so the later kernels
  // are still compared.
  auto near = [](const float* a, const float* b, int n, const char* what) {
    for (int i = 0; i < n; ++i) {
      ASSERT_LE(std::fabs(a[i] - b[i]), 1e-4f * std::max(1.0f, std::fabs(a[i]))) << what << " " << i;
    }
  };
  {
    float ya[2][kAecBins] = {}, yb[2][kAecBins] = {};
    p.filter_far(kParts, 5, x_re, x_im, h_re, h_im, ya[0], ya[1]);
    s.filter_far(kParts, 5, x_re, x_im, h_re, h_im, yb[0], yb[1]);
    near(ya[0], yb[0], 2 * kAecBins, "filter_far");
  }
  {
    AecPlane e[2], f[2];
    fill(e, 2, 5, 1e3f);
    std::memcpy(f, e, sizeof(e));
    const auto pow = apm_test::RandomFloats(kAecBins, 6, 1e9f);
    std::vector<float> x_pow(kAecBins);
    // Taking the absolute value keeps the power from going negative. Every third bin gets 1e12 on
    // top, so bins of very different size sit side by side in one vector of four and each lane has
    // to be handled by itself.
    for (int i = 0; i < kAecBins; ++i) x_pow[i] = std::fabs(pow[i]) + (i % 3 == 0 ? 1e12f : 0.0f);
    p.scale_error(0.5f, 1.5e-6f, x_pow.data(), e[0], e[1]);
    s.scale_error(0.5f, 1.5e-6f, x_pow.data(), f[0], f[1]);
    near(e[0], f[0], 2 * kAecBins, "scale_error");
  }
  {
    static AecPlane ha_re[kParts], ha_im[kParts], hb_re[kParts], hb_im[kParts];
    // The adaptation writes into the filter it is given, so each form works on its own copy and
    // its own transform state. The originals stay untouched for the partition_delay check further
    // down.
    std::memcpy(ha_re, h_re, sizeof(h_re));
    std::memcpy(ha_im, h_im, sizeof(h_im));
    std::memcpy(hb_re, h_re, sizeof(h_re));
    std::memcpy(hb_im, h_im, sizeof(h_im));
    AecPlane e[2];
    fill(e, 2, 7, 1e-4f);
    RealFft fa;
    RealFft fb;
    real_fft_init(&fa, 256);
    real_fft_init(&fb, 256);
    p.filter_adaptation(&fa, kParts, 3, x_re, x_im, e[0], e[1], ha_re, ha_im);
    s.filter_adaptation(&fb, kParts, 3, x_re, x_im, e[0], e[1], hb_re, hb_im);
    near(ha_re[0], hb_re[0], kParts * kAecBins, "filter_adaptation re");
    near(ha_im[0], hb_im[0], kParts * kAecBins, "filter_adaptation im");
  }
  {
    AecPlane e[2], f[2];
    fill(e, 2, 8, 1e3f);
    std::memcpy(f, e, sizeof(e));
    const auto g = apm_test::RandomFloats(kAecBins, 9, 1.0f);
    p.suppress(g.data(), e[0], e[1]);
    s.suppress(g.data(), f[0], f[1]);
    near(e[0], f[0], 2 * kAecBins, "suppress");
  }
  {
    AecCoherence ca{}, cb{};
    for (int i = 0; i < kAecBins; ++i) ca.sd[i] = ca.sx[i] = 1.0f;
    cb = ca;
    int16_t da = 0, db = 0;
    int32_t xa = 0, xb = 0;
    // The smoothed spectra carry over from one step to the next, so six updates with both values
    // of mult and of the flag would let a small difference between the forms build up. The last
    // plane index used is 2 + 6 = 8, within the 12 filled.
    for (int round = 0; round < 3; ++round) {
      for (int mult : {1, 2}) {
        p.update_coherence(mult, round % 2, x_re[round], x_im[round], x_re[round + 3],
                           x_im[round + 3], x_re[round + 6], x_im[round + 6], &ca, &da, &xa);
        s.update_coherence(mult, round % 2, x_re[round], x_im[round], x_re[round + 3],
                           x_im[round + 3], x_re[round + 6], x_im[round + 6], &cb, &db, &xb);
        EXPECT_EQ(da, db);
        EXPECT_EQ(xa, xb);
      }
    }
    // Reads seven runs of kAecBins floats starting at sd, so it depends on the order and size of
    // the members of AecCoherence. A change to that struct has to be matched here.
    near(ca.sd, cb.sd, kAecBins * 7, "update_coherence");
    float a1[kAecBins], a2[kAecBins], b1[kAecBins], b2[kAecBins];
    // Both forms read the same state, so a difference here belongs to this kernel and not to the
    // updates before it.
    p.compute_coherence(&ca, a1, a2);
    s.compute_coherence(&ca, b1, b2);
    near(a1, b1, kAecBins, "cohde");
    near(a2, b2, kAecBins, "cohxd");
  }
  // This is an index and not a level, so the two forms must agree exactly, unlike the comparisons
  // within a tolerance above.
  EXPECT_EQ(p.partition_delay(kParts, h_re, h_im), s.partition_delay(kParts, h_re, h_im));
  static AecPlane zero_re[kParts], zero_im[kParts];
  EXPECT_EQ(s.partition_delay(kParts, zero_re, zero_im), 0);
  zero_re[4][7] = 1.0f;
  zero_re[9][2] = 1.0f;  // a tie: the first wins
  EXPECT_EQ(p.partition_delay(kParts, zero_re, zero_im), 4);
  EXPECT_EQ(s.partition_delay(kParts, zero_re, zero_im), 4);
}

TEST(AecCoreTest, StatisticUpdate) {
  AecStats s;
  aec_stats_reset(&s);
  EXPECT_EQ(s.instant, -100.0f);
  EXPECT_EQ(s.min, 100.0f);
  aec_stats_update(&s, 1000.0f, 10.0f);  // 20 dB
  EXPECT_NEAR(s.instant, 20.0f, 1e-4f);
  EXPECT_NEAR(s.average, 20.0f, 1e-4f);
  EXPECT_NEAR(s.max, 20.0f, 1e-4f);
  EXPECT_NEAR(s.min, 20.0f, 1e-4f);
  // The new value enters the average first and is then compared with it strictly. The first value
  // equals its own average and so does not count as high.
  EXPECT_EQ(s.hicounter, 0u);
  aec_stats_update(&s, 100.0f, 10.0f);  // 10 dB
  EXPECT_NEAR(s.average, 15.0f, 1e-4f);
  EXPECT_NEAR(s.min, 10.0f, 1e-4f);
  EXPECT_NEAR(s.max, 20.0f, 1e-4f);
  aec_stats_update(&s, 1e4f, 1.0f);  // 40 dB, above the average of 23.3
  EXPECT_NEAR(s.average, 70.0f / 3.0f, 1e-3f);
  EXPECT_EQ(s.counter, 3u);
  EXPECT_EQ(s.hicounter, 1u);
  // Only 40 has been above the running average: 20 equalled it and 10 lay below 15. The high mean
  // therefore covers that single value.
  EXPECT_NEAR(s.himean, 40.0f, 1e-4f);
}

TEST(AecCoreTest, PowerLevelBlockMeans) {
  AecPowerLevel level;
  aec_level_init(&level);
  for (int i = 1; i <= 4; ++i) aec_level_update(&level, static_cast<float>(i));
  // A frame level is the mean of five values, so after four of them the minimum still has its
  // start value.
  EXPECT_EQ(level.minimum, 1e17f);
  aec_level_update(&level, 5.0f);
  EXPECT_FLOAT_EQ(block_mean_value(&level.frame), 3.0f);
  EXPECT_FLOAT_EQ(level.minimum, 3.0f);
  for (int i = 0; i < 5; ++i) aec_level_update(&level, 6.0f);  // frame level 6 >= minimum
  // A level that is not below the minimum lifts it by a factor of 1.001, so the minimum can follow
  // a slow rise instead of staying at its lowest value for good. Here 3 becomes 3.003.
  EXPECT_FLOAT_EQ(level.minimum, 3.0f * 1.001f);
  for (int i = 0; i < 5 * 48; ++i) aec_level_update(&level, 6.0f);
  // The long average also publishes only when its block is full, which takes 51 frame levels. One
  // level of 3 and 49 of 6 make 50, so it still reads zero; the next five values complete it.
  EXPECT_EQ(block_mean_value(&level.average), 0.0f);  // 50 frame levels so far
  for (int i = 0; i < 5; ++i) aec_level_update(&level, 6.0f);
  EXPECT_FLOAT_EQ(block_mean_value(&level.average), (3.0f + 50 * 6.0f) / 51.0f);
}

TEST(AecCoreDeathTest, MetricChecks) {
  AecStats s;
  aec_stats_reset(&s);
  EXPECT_DEATH(aec_stats_update(&s, -1.0f, 1.0f), "Check failed: numerator >= 0");
  EXPECT_DEATH(aec_stats_update(&s, 1.0f, -1.0f), "Check failed: denominator >= 0");
  // The counter wraps to zero on the next increment, which the check catches. Each death statement
  // runs in a child process, so the struct in this process is unchanged by the calls above.
  s.counter = 0xFFFFFFFFu;
  EXPECT_DEATH(aec_stats_update(&s, 1.0f, 1.0f), "0 != metric->counter");
  aec_stats_reset(&s);
  s.hicounter = 0xFFFFFFFFu;
  // Equal powers give 0 dB, and the sum of -1e9 pulls the new average far below that. The value
  // thus counts as high, and the high counter is the one that wraps.
  s.average = -1000.0f;
  s.sum = -1e9f;
  EXPECT_DEATH(aec_stats_update(&s, 1.0f, 1.0f), "0 != metric->hicounter");
}

TEST(AecCoreTest, InnerDumps) {
  apm_test::TempHome home;
  apm_test::ApmLogCapture log;
  // Held as a plain pointer because the free is part of the test: the log line and the index are
  // checked after it.
  AecCore* core = AecCore_Create();
  AecCore_Init(core, 16000);
  AecCore_SetSystemDelay(core, 100000);
  // The files take the index as it was before the call and the call then raises it, so the first
  // set is named with this value while the log already shows the next one.
  const int first = aec_core_dump_index();
  AecCore_EnableDump(core, 1, 0);
  EXPECT_EQ(aec_core_dump_index(), first + 1);
  EXPECT_EQ(log.Count("[core] dump files are created, inner, " + std::to_string(first + 1)), 1);
  const std::vector<float> near = NoiseF(160 * 8, 11, 1000.0f);
  std::vector<float> out(near.size());
  ProcessMono(core, near.data(), out.data(), 160 * 8);  // 10 blocks
  // A re-init opens the files again under the current index.
  AecCore_EnableDump(core, 1, 1);
  EXPECT_EQ(log.Count("[core] dump files are reset, inner, " + std::to_string(first + 1)), 1);
  const std::string a = std::to_string(first);
  for (const char* name : {"near_inner_", "far_inner_", "out_inner_"}) {
    EXPECT_EQ(home.Words(name + a + ".pcm").size(), 10u * 128u) << name;
    EXPECT_TRUE(home.Exists(name + std::to_string(first + 1) + ".pcm")) << name;
  }
  const std::vector<int16_t> near_words = home.Words("near_inner_" + a + ".pcm");
  // The near dump is written on the way in, so it lines up with the input directly, without the 96
  // samples of output delay.
  for (size_t i = 0; i < 128 * 10; ++i) ASSERT_EQ(near_words[i], static_cast<int16_t>(near[i])) << i;
  // Init with dumps on does the same.
  AecCore_Init(core, 16000);
  EXPECT_EQ(log.Count("[core] dump files are reset, inner"), 2);
  AecCore_Free(core);
  EXPECT_EQ(log.Count("[core] dump files are closed, inner"), 1);
  // Freeing a core with dumps on sets the shared index back to zero, whatever it had reached.
  EXPECT_EQ(aec_core_dump_index(), 0);
  AecCore_EnableDump(nullptr, 1, 0);
  EXPECT_EQ(log.Count("[AEC] AecCore is null.\n"), 1);
}

TEST(AecCoreTest, DumpsWithoutDocumentsFailSilently) {
  apm_test::TempHome home(/*with_documents=*/false);
  Core core = MakeCore();
  AecCore_EnableDump(core.get(), 1, 0);
  AecCore_SetSystemDelay(core.get(), 100000);
  const std::vector<float> near = NoiseF(160 * 4, 14, 1000.0f);
  std::vector<float> out(near.size());
  ProcessMono(core.get(), near.data(), out.data(), 160 * 4);
  EXPECT_FALSE(home.Exists("near_inner_0.pcm"));
  // Files that cannot be opened must not disturb the audio path, so the usual exact delay of 96
  // samples still has to hold.
  for (size_t i = 96; i < out.size(); ++i) ASSERT_EQ(out[i], near[i - 96]);
}

TEST(AecCoreTest, CreationLogsTheVectorKernels) {
  apm_test::ApmLogCapture log;
  Core core(AecCore_Create());
  const int sse2 = aec_core_install_kernels();
  // The install call returns 1 when the vector forms are in use and 0 when not, so it serves as
  // the expected number of log lines and the test holds on either kind of build.
  EXPECT_EQ(log.Count("[CorvanApm]: (aec_core_corvan: "), sse2);
  EXPECT_EQ(log.Count("[core] sse2\n"), sse2);
  EXPECT_EQ(log.Count("[MDF] use sse2 \n"), mdf_install_kernels());
}

TEST(AecCoreTest, ProcessingAllocatesNothing) {
  for (int speex : {0, 1}) {
    Core core = MakeCore();
    AecCore_EnableSpeex(core.get(), speex);
    AecCore_SetConfig(core.get(), 1, 1, 0);
    const std::vector<float> far = NoiseF(160 * 40, 12, 3000.0f);
    const std::vector<float> near = NoiseF(160 * 40, 13, 1000.0f);
    std::vector<float> out(near.size());
    // Counting starts only after the core, the settings and the signal vectors exist, so
    // allocations made during setup stay out of the result.
    apm_test::HeapCallCounter counter;
    for (size_t j = 0; j < near.size(); j += 160) {
      for (size_t k = 0; k + 128 <= 160; k += 128) AecCore_BufferFarendBlock(core.get(), far.data() + j);
      // Adds back the 160 samples that each frame takes off, so the system delay does not sink
      // from hop to hop.
      AecCore_SetSystemDelay(core.get(), AecCore_SystemDelay(core.get()) + 160);
      ProcessMono(core.get(), near.data() + j, out.data() + j, 160);
    }
    EXPECT_EQ(counter.allocations(), 0u) << "speex " << speex;
  }
}

TEST(AecCoreTest, TwoCoresOnTwoThreads) {
  apm_test::TempHome home;
  AecCore* cores[2] = {nullptr, nullptr};
  auto run = [&](int which) {
    AecCore* core = AecCore_Create();
    AecCore_Init(core, 16000);
    AecCore_EnableSpeex(core, which);
    AecCore_EnableDump(core, 1, 0);
    const std::vector<float> near = NoiseF(160 * 20, 20 + which, 1000.0f);
    std::vector<float> out(near.size());
    AecCore_SetSystemDelay(core, 100000);
    ProcessMono(core, near.data(), out.data(), static_cast<int>(near.size()));
    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed here.
    cores[which] = core;
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  // Each took its own index.
  EXPECT_TRUE(home.Exists("near_inner_0.pcm"));
  EXPECT_TRUE(home.Exists("near_inner_1.pcm"));
  // The cores are freed only after both threads have ended. Freeing one sets the shared dump index
  // to zero, so doing it inside a thread could hand the other core the same file names. The free
  // also closes the files, whose sizes are read next: 3200 samples make 25 blocks.
  AecCore_Free(cores[0]);
  AecCore_Free(cores[1]);
  EXPECT_EQ(home.Words("out_inner_0.pcm").size(), 25u * 128u);
  EXPECT_EQ(home.Words("out_inner_1.pcm").size(), 25u * 128u);
}

// Runs the echo scene through a core the way the canceller feeds it: the
// far end in blocks ahead of the near end, the system delay kept.
std::vector<int16_t> RunScene(AecCore* core, const apm_test::EchoScene& scene) {
  const size_t n = scene.near.size();
  std::vector<float> far_pending;
  std::vector<float> near(160), out(160);
  std::vector<int16_t> result(n, 0);
  for (size_t j = 0; j + 160 <= n; j += 160) {
    for (size_t i = 0; i < 160; ++i) far_pending.push_back(scene.far[j + i]);
    // Far samples pile up until a block of 128 is full: four hops bring 640 samples and release
    // five blocks, with the rest waiting for the next hop. The far end goes in before the near hop
    // of the same time, so the echo never comes ahead of its source.
    while (far_pending.size() >= 128) {
      AecCore_BufferFarendBlock(core, far_pending.data());
      far_pending.erase(far_pending.begin(), far_pending.begin() + 128);
      // Storing a block does not change the system delay, so the caller adds its 128 samples. Over
      // four hops that makes 640, the same amount the near frames take off.
      AecCore_SetSystemDelay(core, AecCore_SystemDelay(core) + 128);
    }
    for (size_t i = 0; i < 160; ++i) near[i] = scene.near[j + i];
    ProcessMono(core, near.data(), out.data(), 160);
    for (size_t i = 0; i < 160; ++i) {
      // The limits come before the cast, because converting a float outside the range of the
      // 16-bit type is undefined. Samples after the last whole hop keep the zero they were given
      // at the start.
      result[j + i] = static_cast<int16_t>(std::clamp(out[i], -32768.0f, 32767.0f));
    }
  }
  return result;
}

TEST(AecCoreSignalTest, LinearOutputCancelsTheEchoScene) {
  const apm_test::EchoScene& scene = apm_test::DefaultEchoScene();
  ASSERT_FALSE(scene.far.empty());
  apm_test::EchoSceneParams white_params;
  white_params.white_far = true;
  const apm_test::EchoScene white = apm_test::MakeEchoScene(white_params);
  struct Case {
    int speex;
    const apm_test::EchoScene* scene;
    const char* what;
    double min_erle;
  };
  // The core's own filter gains about 4.6 dB/s on white noise until the
  // near-end noise 40 dB below the echo holds it; speech, whose weak bins
  // adapt little, is slower.
  const Case cases[] = {{1, &scene, "adaptive echo filter, speech", 20.0},
                        {0, &scene, "own filter, speech", 15.0},
                        {1, &white, "adaptive echo filter, white noise", 30.0},
                        {0, &white, "own filter, white noise", 35.0}};
  for (const Case& c : cases) {
    Core core = MakeCore();
    AecCore_EnableSpeex(core.get(), c.speex);
    // Already the state of a new core, but stated because the limits depend on it: 42 partitions
    // of 128 samples cover 5376 samples, or 336 ms at 16 kHz.
    AecCore_EnableExtendedFilter(core.get(), 1);
    const std::vector<int16_t> out = RunScene(core.get(), *c.scene);
    // Measured from second 10 on, so the time the filter needs to settle does not count against
    // it.
    const double erle = apm_test::MeasureErle(*c.scene, out, 10.0, 15.0);
    std::printf("core, %s: ERLE %.1f dB over seconds 10-15\n", c.what, erle);
    EXPECT_GE(erle, c.min_erle) << c.what;
  }
}

// The own filter's update has its own vector transform: the scene through
// either kernel table gives the same output and the same ERLE.
TEST(AecCoreSignalTest, KernelTablesGiveTheSameLinearOutput) {
  const apm_test::EchoScene& scene = apm_test::DefaultEchoScene();
  ASSERT_FALSE(scene.far.empty());
  if (!aec_core_sse2_built()) GTEST_SKIP() << "no SSE2 forms in this build";
  std::vector<int16_t> outs[2];
  for (int which : {0, 1}) {
    // The table is chosen before the core is made and kept until the scene has run, so creation
    // and processing use the same one. Index 0 is the plain form and 1 the SSE2 form, which is
    // also their order in outs.
    ASSERT_TRUE(aec_core_select_kernels_for_test(which));
    Core core = MakeCore();
    AecCore_EnableSpeex(core.get(), 0);
    AecCore_EnableExtendedFilter(core.get(), 1);
    outs[which] = RunScene(core.get(), scene);
    aec_core_select_kernels_for_test(-1);
  }
  const size_t n = 15 * 16000;
  size_t close = 0;
  // Small rounding differences feed back through the adapting filter, so the outputs are not
  // expected to be identical. One step of the 16-bit scale is allowed, and of the 240000 samples
  // at most 240 may differ by more.
  for (size_t i = 0; i < n; ++i) close += std::abs(outs[0][i] - outs[1][i]) <= 1 ? 1 : 0;
  EXPECT_GE(static_cast<double>(close) / n, 0.999);
  const double e0 = apm_test::MeasureErle(scene, outs[0], 10.0, 15.0);
  const double e1 = apm_test::MeasureErle(scene, outs[1], 10.0, 15.0);
  std::printf("core, own filter: ERLE plain %.2f dB, SSE2 %.2f dB\n", e0, e1);
  EXPECT_NEAR(e0, e1, 0.1);
}

}  // namespace
