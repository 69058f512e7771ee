// Non-linear step of the echo canceller core: tables, the post-filter and
// echo-estimate outputs, the higher bands, the gain choice of the coherence
// suppressor, comfort noise, 8 kHz and allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "apm/aec/aec_core.h"
#include "apm/aec/aec_core_internal.h"
#include "apm/aec/mdf_internal.h"
#include "apm/aec/post_filter.h"
#include "apm/dsp/small_kernels.h"
#include "apm/testing/echo_scene.h"
#include "apm/testing/malloc_counter_for_test.h"

namespace {

struct CoreDeleter {
  void operator()(AecCore* c) const { AecCore_Free(c); }
};
using Core = std::unique_ptr<AecCore, CoreDeleter>;

// The settings follow AecCore_Init, and ComfortNoiseRepeatsAfterInit likewise applies its mode and
// the extended filter again after calling Init on a used core. A null core is only an EXPECT here,
// so the run would go on to the calls below.
Core MakeCore(int rate, int nlp_mode, int speex) {
  Core core(AecCore_Create());
  EXPECT_NE(core, nullptr);
  AecCore_Init(core.get(), rate);
  AecCore_SetConfig(core.get(), nlp_mode, 0, 0);
  AecCore_EnableSpeex(core.get(), speex);
  AecCore_EnableExtendedFilter(core.get(), 1);
  return core;
}

// A fixed seed gives the same sequence on each run, which lets two cores be compared sample by
// sample. Values are rounded to whole numbers like 16-bit audio but not clamped, so an rms of
// 20000 yields samples beyond the 16-bit range, which the clamp test needs.
std::vector<float> NoiseF(size_t n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = std::round(g(rng));
  return v;
}

// Feeds `frames` 10 ms frames of far and near noise (every band) through
// the core the way the canceller does; returns the outputs of every band.
std::vector<std::vector<float>> RunNoise(AecCore* core, int bands, int frames, float far_rms,
                                         float near_rms, uint32_t seed = 5) {
  const size_t n = 160 * static_cast<size_t>(frames);
  const std::vector<float> far = NoiseF(n, seed, far_rms);
  std::vector<std::vector<float>> near;
  std::vector<std::vector<float>> out(bands, std::vector<float>(n));
  // Each band has its own seed, different from the far end's, so the near end holds no echo of the
  // far end.
  for (int b = 0; b < bands; ++b) near.push_back(NoiseF(n, seed + 1 + b, near_rms));
  std::vector<float> pending;
  for (size_t j = 0; j < n; j += 160) {
    pending.insert(pending.end(), far.begin() + j, far.begin() + j + 160);
    // Far audio arrives in 160s and leaves in 128s, so the rest carries over: 160 leaves 32, then
    // 192 leaves 64, 224 leaves 96, and the fourth frame reaches 256 and yields two blocks. Four
    // frames thus make five blocks.
    while (pending.size() >= 128) {
      AecCore_BufferFarendBlock(core, pending.data());
      pending.erase(pending.begin(), pending.begin() + 128);
      // The system delay is raised by hand with each block buffered, so that it keeps pace with
      // the far-end samples handed over.
      AecCore_SetSystemDelay(core, AecCore_SystemDelay(core) + 128);
    }
    const float* np[kAecMaxBands];
    float* op[kAecMaxBands];
    for (int b = 0; b < bands; ++b) {
      np[b] = near[b].data() + j;
      op[b] = out[b].data() + j;
    }
    AecCore_ProcessFrames(core, np, bands, 160, 0, op);
  }
  return out;
}

TEST(AecNlpTest, Tables) {
  const float* w = aec_nlp_weight_curve();
  const float* o = aec_nlp_overdrive_curve();
  const float* h = aec_nlp_sqrt_hanning();
  const float weight_head[] = {0.0f, 0.1f, 0.1266f, 0.1376f};
  const float overdrive_head[] = {1.0f, 1.0884f, 1.125f};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(w[i], weight_head[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(o[i], overdrive_head[i]) << i;
  EXPECT_FLOAT_EQ(w[128], 0.4f);
  EXPECT_FLOAT_EQ(o[128], 2.0f);
  EXPECT_FLOAT_EQ(h[0], 0.0f);
  EXPECT_FLOAT_EQ(h[128], 1.0f);
  // Index 0 to 128 gives one entry for each bin of a 256-point transform. The weight curve may
  // repeat a value, while the overdrive curve has to rise strictly.
  for (int i = 1; i < 129; ++i) {
    EXPECT_GE(w[i], w[i - 1]);
    EXPECT_GT(o[i], o[i - 1]);
    // Four decimals.
    EXPECT_NEAR(w[i] * 10000.0f, std::round(w[i] * 10000.0f), 1e-2f);
  }
}

// The post-filter run by the test on the linear output the core hands its
// non-linear step; the outputs are kept.
std::vector<int16_t> g_reference;
// Installed as core->nlp, this runs in place of the real non-linear step and takes no context
// argument, which is why the frames go to a global that must be cleared before each run. It
// advances the core's own post-filter state, so it has to run exactly once per block, in order.
void ReferencePostFilter(AecCore* core, const float* far_ext, float* const* out) {
  int16_t frame[kAecPartLen];
  float_to_s16(core->error_buffer + kAecPartLen, kAecPartLen, frame);
  speex_preprocess_process(core->post, frame);
  g_reference.insert(g_reference.end(), frame, frame + kAecPartLen);
  AecCore_PassThroughNlp(core, far_ext, out);
}

TEST(AecNlpTest, PostFilterModesOutputThePostFilterFrame) {
  for (int mode : {0, 3, 5, 6}) {
    Core core = MakeCore(16000, mode, 1);
    Core reference = MakeCore(16000, mode, 1);
    // Both cores share settings and input and differ only in the non-linear step, so the linear
    // signal reaching it is the same and the comparison below can be exact.
    reference->nlp = ReferencePostFilter;
    g_reference.clear();
    const std::vector<float> out = RunNoise(core.get(), 1, 100, 3000.0f, 1000.0f)[0];
    RunNoise(reference.get(), 1, 100, 3000.0f, 1000.0f);
    // The output runs 96 samples behind the blocks.
    ASSERT_GE(g_reference.size(), out.size() - 96);
    // The lag follows from the block size: after three frames 480 samples have gone in but only
    // three blocks, 384 samples, are finished, which leaves 96 missing. Hence out[96] is compared
    // with the first reference sample.
    for (size_t i = 96; i < out.size(); ++i) {
      ASSERT_EQ(out[i], static_cast<float>(g_reference[i - 96])) << "mode " << mode << " " << i;
    }
    // AecCore_Init sets the seed to 777, so finding it unchanged shows that no random number was
    // drawn.
    EXPECT_EQ(core->cn_seed, 777u) << "no comfort noise, mode " << mode;
  }
}

TEST(AecNlpTest, SilentFarEndInEchoEstimateModeGivesThePreviousLinearBlock) {
  for (int speex : {0, 1}) {
    Core core = MakeCore(16000, 4, speex);
    Core linear = MakeCore(16000, 4, speex);
    // This core exposes the linear output alone, as the signal the mode 4 core should repeat one
    // block later.
    linear->nlp = AecCore_PassThroughNlp;
    // Loud enough for the clamp to act.
    const std::vector<float> out = RunNoise(core.get(), 1, 50, 0.0f, 20000.0f)[0];
    const std::vector<float> lin = RunNoise(linear.get(), 1, 50, 0.0f, 20000.0f)[0];
    EXPECT_LT(core->far_level_smoothed, 2.0f);
    int clamped = 0;
    // The first 128 samples are left out because there is no earlier linear block to compare them
    // with.
    for (size_t i = 128; i < out.size(); ++i) {
      const float want = std::clamp(lin[i - 128], -32768.0f, 32767.0f);
      // Counting the samples that the clamp changes shows that the limit was really reached, so
      // the comparison does not pass merely because the signal stayed small.
      if (want != lin[i - 128]) ++clamped;
      ASSERT_NEAR(out[i], want, 0.05f) << "speex " << speex << " " << i;
    }
    // The adaptive filter's output is 16-bit already; the core's own
    // filter passes the loud near end on as it is.
    if (speex == 0) {
      EXPECT_GT(clamped, 0);
    }
  }
}

// Calls the non-linear step once on given blocks; returns the blocks of
// every band.
struct Blocks {
  float out[kAecMaxBands][kAecPartLen];
};
// Calling AecCore_Nlp directly skips the frame loop, so the state around it is kept by hand: the
// error goes into the second half of error_buffer, and near0 becomes the previous block of band 0
// afterwards. near_block0 only borrows the caller's array and is cleared before that array can go
// away. The caller fills prev_near for the higher bands.
Blocks NlpOnce(AecCore* core, const float* far_ext, const float* near0, const float* e) {
  std::memcpy(core->error_buffer + kAecPartLen, e, sizeof(float) * kAecPartLen);
  core->near_block0 = near0;
  Blocks b{};
  float* ptrs[kAecMaxBands] = {b.out[0], b.out[1], b.out[2]};
  AecCore_Nlp(core, far_ext, ptrs);
  core->near_block0 = nullptr;
  std::memcpy(core->prev_near[0], near0, sizeof(float) * kAecPartLen);
  return b;
}

TEST(AecNlpTest, HigherBandsAtFortyEightKilohertz) {
  for (int mode : {0, 1, 2, 3, 4, 5, 6}) {
    for (bool noise : {false, true}) {
      Core core = MakeCore(48000, mode, 1);
      ASSERT_EQ(core->num_bands, 3);
      if (noise) {
        // A large initial noise estimate gives comfort noise something to fill; without it the
        // added noise must be exactly zero.
        for (float& v : core->noise_initial) v = 5000.0f;
      }
      const std::vector<float> sig = NoiseF(128 * 60, 9, 3000.0f);
      const std::vector<float> high = NoiseF(128 * 60, 10, 2000.0f);
      double noise_power = 0.0;
      for (int k = 1; k + 1 < 60; ++k) {
        // The far pointer starts one block before the near end, which scales block k, so k begins
        // at 1.
        const float* far_ext = sig.data() + 128 * (k - 1);
        // Echo-like near end, a scaled far end.
        float near[128];
        for (int i = 0; i < 128; ++i) near[i] = 0.3f * sig[128 * k + i];
        float prev[2][128];
        for (int b = 1; b < 3; ++b) {
          std::memcpy(core->prev_near[b], high.data() + 128 * (k - 1), sizeof(float) * 128);
          // The expected output is built from this copy, so it holds even if the call changes
          // prev_near.
          std::memcpy(prev[b - 1], core->prev_near[b], sizeof(prev[0]));
        }
        float* gains = nullptr;
        const Blocks b = NlpOnce(core.get(), far_ext, near, near);
        float h = core->nlp_gain;
        if (mode == 0 || mode == 3 || mode == 5 || mode == 6) {
          speex_preprocess_ctl(core->post, SPEEX_PREPROCESS_GET_GAIN, &gains);
          // In the post-filter modes the higher bands follow the mean gain of the upper half of
          // the bins, 64 to 127. A mean under 0.3 is cubed to press residual echo down further:
          // 0.2 becomes 0.008, while 0.3 stays as it is.
          h = 0.0f;
          for (int i = 64; i < 128; ++i) h += gains[i];
          h /= 64.0f;
          if (h < 0.3f) h = h * h * h;
        }
        for (int i = 0; i < 128; ++i) {
          ASSERT_EQ(b.out[2][i], std::clamp(prev[1][i] * h, -32768.0f, 32767.0f))
              << mode << " " << k << " " << i;
          // Band 2 has to equal the scaled previous block exactly, but band 1 may carry comfort
          // noise on top, so d isolates what was added to it.
          const float d = b.out[1][i] - std::clamp(prev[0][i] * h, -32768.0f, 32767.0f);
          if (mode == 1 || mode == 2 || mode == 4) {
            noise_power += d * d;
          } else {
            ASSERT_EQ(d, 0.0f) << mode << " " << k << " " << i;
          }
        }
      }
      if (mode == 1 || mode == 2 || mode == 4) {
        // Comfort noise only where there is a noise estimate to fill.
        if (noise) {
          EXPECT_GT(noise_power, 0.0) << mode;
        } else {
          EXPECT_EQ(noise_power, 0.0) << mode;
        }
      }
    }
  }
}

// A tone in bin 10 that the near end, the error and the far end share: the
// coherence suppressor sees echo from the first block.
double ToneRunOutputRms(int mode, int adapted, int16_t level) {
  Core core = MakeCore(16000, mode, 1);
  core->mdf->adapted = adapted;
  std::vector<float> tone(128 * 40);
  for (size_t i = 0; i < tone.size(); ++i) {
    // Ten cycles per 256 samples put five whole cycles in each block of 128, so every block is
    // identical and the rms is 10000 / sqrt(2), about 7071.
    tone[i] = 10000.0f * std::sin(2.0 * M_PI * 10.0 * static_cast<double>(i) / 256.0);
  }
  double sum = 0.0;
  for (int k = 1; k < 20; ++k) {
    // The levels are set again before each call, so the step sees the chosen loudness whatever the
    // previous call left there.
    core->out_level_a = level;
    core->out_level_b = level;
    const Blocks b = NlpOnce(core.get(), tone.data() + 128 * (k - 1), tone.data() + 128 * k,
                             tone.data() + 128 * k);
    // The first nine calls let the smoothed spectra settle. Calls 10 to 19 are measured, hence the
    // divisor of 10 blocks of 128 samples.
    if (k >= 10) {
      for (float v : b.out[0]) sum += static_cast<double>(v) * v;
    }
  }
  return std::sqrt(sum / (10.0 * 128.0));
}

TEST(AecNlpTest, CoherenceSuppressorKeepsAdaptedLowBinsOnceTheOutputIsLoud) {
  const double tone_rms = 10000.0 / std::sqrt(2.0);
  for (int mode : {1, 2}) {
    // Loud output, adapted filter, echo estimate far below the error: G2
    // with its low bins at 1 passes the tone.
    EXPECT_NEAR(ToneRunOutputRms(mode, 1, 30000), tone_rms, 0.02 * tone_rms) << mode;
    // Not adapted, or quiet output (G1): the tone is suppressed.
    EXPECT_LT(ToneRunOutputRms(mode, 0, 30000), 0.01 * tone_rms) << mode;
    EXPECT_LT(ToneRunOutputRms(mode, 1, 0), 0.01 * tone_rms) << mode;
  }
}

TEST(AecNlpTest, ComfortNoiseRepeatsAfterInit) {
  for (int mode : {1, 2, 4}) {
    Core core = MakeCore(16000, mode, 0);
    const std::vector<float> first = RunNoise(core.get(), 1, 200, 3000.0f, 1000.0f)[0];
    // The same core is reused on purpose: state that survived Init would make some sample of the
    // second run differ from the first.
    AecCore_Init(core.get(), 16000);
    EXPECT_EQ(core->cn_seed, 777u);
    AecCore_SetConfig(core.get(), mode, 0, 0);
    AecCore_EnableExtendedFilter(core.get(), 1);
    const std::vector<float> second = RunNoise(core.get(), 1, 200, 3000.0f, 1000.0f)[0];
    ASSERT_EQ(first, second) << mode;
  }
}

TEST(AecNlpTest, EightKilohertzAndTheFirstBlocksStayInRange) {
  for (int rate : {8000, 16000}) {
    for (int mode : {1, 2, 4}) {
      for (int speex : {0, 1}) {
        Core core = MakeCore(rate, mode, speex);
        const std::vector<float> out = RunNoise(core.get(), 1, 150, 8000.0f, 3000.0f)[0];
        // The check starts at sample 0, so it covers the start-up blocks, before the filters and
        // the noise estimate have any history.
        for (float v : out) {
          ASSERT_TRUE(std::isfinite(v));
          ASSERT_LE(std::fabs(v), 32768.0f);
        }
      }
    }
  }
}

TEST(AecNlpTest, ProcessingAllocatesNothing) {
  for (int rate : {16000, 48000}) {
    for (int mode = 0; mode <= 6; ++mode) {
      Core core = MakeCore(rate, mode, 1);
      const int bands = core->num_bands;
      const std::vector<float> far = NoiseF(160 * 40, 12, 3000.0f);
      const std::vector<float> near = NoiseF(160 * 40, 13, 1000.0f);
      std::vector<float> out(near.size());
      const float* np[kAecMaxBands] = {};
      float* op[kAecMaxBands] = {};
      // The counter starts after the core and the vectors exist, so only heap calls made while
      // processing are counted. The bands share one input and one output buffer because the sample
      // values do not matter here.
      apm_test::HeapCallCounter counter;
      for (size_t j = 0; j < near.size(); j += 160) {
        AecCore_BufferFarendBlock(core.get(), far.data() + j);
        AecCore_SetSystemDelay(core.get(), AecCore_SystemDelay(core.get()) + 160);
        for (int b = 0; b < bands; ++b) {
          np[b] = near.data() + j;
          op[b] = out.data() + j;
        }
        AecCore_ProcessFrames(core.get(), np, bands, 160, 0, op);
      }
      EXPECT_EQ(counter.allocations(), 0u) << rate << " mode " << mode;
    }
  }
}

}  // namespace

namespace {

// The echo scene through a core as the canceller feeds it.
std::vector<int16_t> RunScene(AecCore* core, const apm_test::EchoScene& scene) {
  const size_t n = scene.near.size();
  std::vector<float> pending;
  std::vector<float> near(160), out(160);
  std::vector<int16_t> result(n, 0);
  // A tail shorter than one frame is not processed and stays zero in the result.
  for (size_t j = 0; j + 160 <= n; j += 160) {
    for (size_t i = 0; i < 160; ++i) pending.push_back(scene.far[j + i]);
    while (pending.size() >= 128) {
      AecCore_BufferFarendBlock(core, pending.data());
      pending.erase(pending.begin(), pending.begin() + 128);
      AecCore_SetSystemDelay(core, AecCore_SystemDelay(core) + 128);
    }
    for (size_t i = 0; i < 160; ++i) near[i] = scene.near[j + i];
    const float* np[1] = {near.data()};
    float* op[1] = {out.data()};
    AecCore_ProcessFrames(core, np, 1, 160, 0, op);
    // The cast drops the fraction and has no clamp, so it relies on the core keeping its output
    // within 16 bits.
    for (size_t i = 0; i < 160; ++i) result[j + i] = static_cast<int16_t>(out[i]);
  }
  return result;
}

// Through the core with the adaptive echo filter.
TEST(AecNlpSignalTest, SuppressesTheEchoAndKeepsTheNearTalker) {
  const apm_test::EchoScene& scene = apm_test::DefaultEchoScene();
  ASSERT_FALSE(scene.far.empty());
  apm_test::EchoSceneParams talk;
  talk.double_talk = true;
  const apm_test::EchoScene dt = apm_test::MakeEchoScene(talk);
  struct Case {
    int mode;
    double min_erle;
    double min_snr;
  };
  // The echo-estimate suppressor's Wiener gains (prior offset 30, squared)
  // cost the near talker more: 9.6 dB measured.
  for (const Case& c : {Case{1, 25.0, 10.0}, Case{2, 25.0, 10.0}, Case{4, 20.0, 9.0}}) {
    Core core = MakeCore(16000, c.mode, 1);
    const std::vector<int16_t> out = RunScene(core.get(), scene);
    const double erle = apm_test::MeasureErle(scene, out, 10.0, 15.0);
    // A fresh core keeps the double-talk run from starting with a filter already adapted to the
    // first scene. Measuring from second 10 leaves both runs time to converge.
    Core core_dt = MakeCore(16000, c.mode, 1);
    const std::vector<int16_t> out_dt = RunScene(core_dt.get(), dt);
    const double snr = apm_test::MeasureSegmentalSnr(dt, out_dt, 10.0, 15.0);
    std::printf("core, non-linear mode %d: ERLE %.1f dB over seconds 10-15; double talk: "
                "segmental SNR %.1f dB\n",
                c.mode, erle, snr);
    EXPECT_GE(erle, c.min_erle) << c.mode;
    EXPECT_GE(snr, c.min_snr) << c.mode;
  }
}

}  // namespace
