// Noise suppressor core: silence, start-up model, quantile estimators,
// feature thresholds and weights, music mode and the policy-1 bypass.
#include "apm/denoise/ns_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "apm/dsp/real_fft.h"

namespace {

struct CoreDeleter {
  void operator()(NsCore* c) const { NsCore_Free(c); }
};
using Core = std::unique_ptr<NsCore, CoreDeleter>;

// Init comes first because the block mode depends on the rate and has no effect at 8000 Hz. A
// helper that returns a value cannot use ASSERT, so a failed init is reported while the test
// carries on.
Core MakeCore(uint32_t rate, int block_mode) {
  Core core(NsCore_Create());
  EXPECT_EQ(NsCore_Init(core.get(), rate), 0);
  NsCore_set_block_mode(core.get(), block_mode);
  return core;
}

std::vector<float> Noise(size_t n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> x(n);
  for (float& v : x) v = g(rng);
  return x;
}

// Magnitudes (plus 1) of `buffer` windowed as the core does.
std::vector<float> Magnitudes(const NsCore* core, const float* buffer) {
  const size_t n = core->analysis_length;
  float x[kNsMaxFft];
  for (size_t i = 0; i < n; ++i) x[i] = core->window[i] * buffer[i];
  // The core's own tables, so that the transform is the same to the bit.
  uint64_t ip[kRealFftIpWords];
  float w[kRealFftTableFloats];
  std::memcpy(ip, core->ip, sizeof(ip));
  std::memcpy(w, core->w, sizeof(w));
  real_fft_transform(static_cast<int>(n), 1, x, ip, w);
  std::vector<float> m(core->bins);
  // The transform packs two real bins into the first pair: x[0] is bin 0 and x[1] the last bin.
  // The others are (real, imaginary) pairs, so with 512 points the loop covers bins 1 to 255.
  // Adding 1 keeps the logarithm of these values at or above zero.
  m[0] = std::fabs(x[0]) + 1.0f;
  m[core->bins - 1] = std::fabs(x[1]) + 1.0f;
  for (size_t k = 1; k + 1 < core->bins; ++k) {
    m[k] = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]) + 1.0f;
  }
  return m;
}

// Analysis buffer after shifting in `block`.
std::vector<float> Shifted(const float* buffer, const NsCore* core, const float* block) {
  const size_t n = core->analysis_length;
  const size_t b = core->block_length;
  // The oldest block drops off the front: with 512 points and 320-sample blocks, 192 old samples
  // stay ahead of the new ones; with 256 and 160, 96 stay.
  std::vector<float> out(buffer + b, buffer + n);
  out.insert(out.end(), block, block + b);
  return out;
}

// Analysis runs before processing because the gain uses the noise estimate of this same block. All
// bands read one input, and the local array holds three, so `bands` must stay within 1 to 3.
void Block(NsCore* core, const float* in, int bands, float* const* out, int voice = 0,
           int held = 0, int instant = 0) {
  NsCore_Analyze(core, in, voice, held, instant);
  const float* bands_in[3] = {in, in, in};
  NsCore_Process(core, bands_in, bands, out);
}

// One core is initialised again for each case, so the checks also show that init clears the layout
// a previous rate or block mode left behind.
TEST(NsCoreTest, InitCheckAndLayouts) {
  Core core(NsCore_Create());
  EXPECT_EQ(NsCore_Init(nullptr, 16000), -1);
  EXPECT_EQ(NsCore_Init(core.get(), 44100), -1);
  struct Case {
    uint32_t rate;
    int mode;  // -1: not set after init
    size_t block, fft, bins;
  } cases[] = {{8000, -1, 160, 256, 129},   {8000, 0, 160, 256, 129},  {8000, 1, 160, 256, 129},
               {16000, -1, 320, 512, 257},  {16000, 0, 160, 256, 129}, {32000, 1, 320, 512, 257},
               {48000, 0, 160, 256, 129},   {48000, 1, 320, 512, 257}};
  for (const Case& c : cases) {
    ASSERT_EQ(NsCore_Init(core.get(), c.rate), 0);
    if (c.mode >= 0) NsCore_set_block_mode(core.get(), c.mode);
    EXPECT_EQ(core->block_length, c.block) << c.rate << " " << c.mode;
    EXPECT_EQ(core->analysis_length, c.fft);
    EXPECT_EQ(core->bins, c.bins);
    EXPECT_EQ(core->block_index, -1);
    EXPECT_EQ(core->counters[0], 16);
    EXPECT_EQ(core->counters[1], 33);
    EXPECT_EQ(core->counters[2], 50);
    EXPECT_EQ(NsCore_get_policy(core.get()), 0);
    EXPECT_FLOAT_EQ(core->over_drive, 1.5f);
    EXPECT_FLOAT_EQ(core->gain_floor, 0.045f);
  }
  // Windows: squares of the overlapping parts sum to 1.
  for (int mode : {0, 1}) {
    NsCore_set_block_mode(core.get(), mode);
    const size_t n = core->analysis_length;
    const size_t overlap = n - core->block_length;
    EXPECT_EQ(core->window[0], 0.0f);
    // A window applied both before and after a transform contributes its square, so sums of 1 are
    // what lets overlap-add rebuild a signal at unity gain. The overlap is 96 samples in mode 0
    // and 192 in mode 1.
    for (size_t i = 0; i < overlap; ++i) {
      const float a = core->window[i];
      const float b = core->window[i + core->block_length];
      EXPECT_NEAR(a * a + b * b, 1.0f, 1e-6f) << i;
    }
  }
}

TEST(NsCoreTest, PoliciesSetTheirValues) {
  Core core = MakeCore(16000, 1);
  struct Case {
    int mode;
    float over_drive, floor;
    int music;
  } cases[] = {{1, 1.0f, 0.25f, 0}, {2, 1.1f, 0.125f, 1}, {3, 1.5f, 0.045f, 0}, {0, 1.5f, 0.045f, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(NsCore_set_policy(core.get(), c.mode), 0);
    EXPECT_EQ(NsCore_get_policy(core.get()), c.mode);
    EXPECT_FLOAT_EQ(core->over_drive, c.over_drive);
    EXPECT_FLOAT_EQ(core->gain_floor, c.floor);
    EXPECT_EQ(core->music_mode, c.music);
    EXPECT_EQ(core->gain_map, 1);
  }
  NsCore_set_policy(core.get(), 2);
  for (int bad : {-1, 4, 100}) {
    EXPECT_EQ(NsCore_set_policy(core.get(), bad), -1);
    EXPECT_EQ(NsCore_get_policy(core.get()), 2);
    EXPECT_EQ(core->music_mode, 1);
  }
}

// An all-zero band 0 must leave the counters and estimators of the analysis untouched, while the
// process step still moves its buffers along, so that the upper bands keep their fixed delay.
TEST(NsCoreTest, DigitalSilenceCountsNoBlockAndDelaysUpperBands) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Core core = MakeCore(48000, mode);
    const size_t b = core->block_length;
    const size_t delay = core->analysis_length - b;
    std::vector<float> zero(b, 0.0f);
    std::vector<float> o0(b), o1(b), o2(b);
    float* out[3] = {o0.data(), o1.data(), o2.data()};
    std::vector<float> upper_in, upper_out;
    for (int blk = 0; blk < 8; ++blk) {
      std::vector<float> ramp(b);
      // The ramp runs on across blocks with no zero and no repeated value, so a shift by one
      // sample or a lost block is visible. Values reach at most 2560, which float holds exactly,
      // hence the exact comparison further down.
      for (size_t i = 0; i < b; ++i) ramp[i] = static_cast<float>(blk * b + i) + 1.0f;
      NsCore_Analyze(core.get(), zero.data(), 0, 0, 0);
      const float* in[3] = {zero.data(), ramp.data(), ramp.data()};
      NsCore_Process(core.get(), in, 3, out);
      for (float v : o0) ASSERT_EQ(v, 0.0f);
      upper_in.insert(upper_in.end(), ramp.begin(), ramp.end());
      upper_out.insert(upper_out.end(), o1.begin(), o1.end());
      EXPECT_EQ(o1, o2);
    }
    EXPECT_EQ(core->block_index, -1);
    EXPECT_EQ(core->updates, 0);
    EXPECT_EQ(core->counters[2], 50);
    for (size_t k = 0; k < core->bins; ++k) ASSERT_EQ(core->log_quantile[k], 0.0f);
    for (size_t i = 0; i < upper_out.size(); ++i) {
      EXPECT_EQ(upper_out[i], i < delay ? 0.0f : upper_in[i - delay]) << i;
    }

    // After a block of signal, silence gives the synthesis tail.
    const auto x = Noise(b, 3, 1000.0f);
    const float* in[3] = {x.data(), x.data(), x.data()};
    NsCore_Analyze(core.get(), x.data(), 0, 0, 0);
    NsCore_Process(core.get(), in, 3, out);
    EXPECT_EQ(core->block_index, 0);
    // Once the block has left the data buffer, the output is the tail of
    // the synthesis buffer.
    int silent_calls = 0;
    bool tail_seen = false;
    // Only the process step runs here. The first silent block leaves the end of the noise in the
    // data buffer (192 of 512 samples in mode 1), so that call is skipped below and the comparison
    // begins with the second.
    for (int call = 0; call < 5; ++call) {
      // Copied before the call, since processing shifts the synthesis buffer and its first block
      // is what must come out.
      const std::vector<float> tail(core->synthesis_buffer, core->synthesis_buffer + b);
      const float* zin[3] = {zero.data(), zero.data(), zero.data()};
      NsCore_Process(core.get(), zin, 3, out);
      bool data_silent = true;
      for (size_t i = 0; i < core->analysis_length; ++i) data_silent &= core->data_buffer[i] == 0.0f;
      if (!data_silent) continue;
      ++silent_calls;
      EXPECT_EQ(o0, tail) << call;
      for (float v : tail) tail_seen |= v != 0.0f;
    }
    EXPECT_GE(silent_calls, 2);
    EXPECT_TRUE(tail_seen);
  }
}

// Rebuilds the gain from the core's state after analysis and before processing. The order matters,
// because the process step replaces the gain that the formula reads.
TEST(NsCoreTest, StartUpModelBlendsIntoTheFirst25Blocks) {
  Core core = MakeCore(16000, 1);
  const size_t b = core->block_length;
  const auto x = Noise(b * 40, 11, 800.0f);
  std::vector<float> o(b);
  float* out[1] = {o.data()};
  std::vector<float> parametric_at_24;
  for (int blk = 0; blk < 40; ++blk) {
    const float* block = x.data() + blk * b;
    NsCore_Analyze(core.get(), block, 0, 0, 0);
    ASSERT_EQ(core->block_index, blk);
    // The gain the process step must reach, from the state it starts in.
    const auto data = Shifted(core->data_buffer, core.get(), block);
    const auto m = Magnitudes(core.get(), data.data());
    std::vector<float> expected(core->bins);
    for (size_t k = 0; k < core->bins; ++k) {
      // Decision-directed estimate: the signal-to-noise ratio left by the last block's gain makes
      // up 98 per cent of s, and the present block's excess over the noise the other 2 per cent.
      // The small constant prevents division by zero.
      const float previous = core->previous_processed_magnitude[k] /
                             (core->previous_noise[k] + 0.0001f) * core->gain[k];
      const float post = m[k] > core->noise[k] ? m[k] / (core->noise[k] + 0.0001f) - 1.0f : 0.0f;
      const float s = 0.98f * previous + 0.01999998f * post;
      // With policy 0, s = 1.5 gives 1.5 / 3 = 0.5, while s = 0 gives 0 and is raised to the floor
      // of 0.045.
      float g = std::clamp(s / (1.5f + s), 0.045f, 1.0f);
      if (blk < 25) {
        const float initial = core->initial_magnitude[k] + m[k];
        const float start = std::clamp(
            (initial - 1.5f * core->parametric_noise[k]) / (initial + 0.0001f), 0.045f, 1.0f);
        // Linear hand-over: block 0 uses the start-up gain alone, block 10 mixes 0.4 of the Wiener
        // gain with 0.6 of the start-up gain, and block 24 leaves the latter a share of 1/25.
        g = (g * static_cast<float>(blk) + start * static_cast<float>(25 - blk)) / 25.0f;
      }
      expected[k] = g;
    }
    NsCore_Process(core.get(), &block, 1, out);
    for (size_t k = 0; k < core->bins; ++k) {
      ASSERT_NEAR(core->gain[k], expected[k], 1e-4f * expected[k]) << "block " << blk << " bin " << k;
    }
    if (blk == 24) {
      parametric_at_24.assign(core->parametric_noise, core->parametric_noise + core->bins);
      EXPECT_GT(core->pink_exponent, 0.0f);
      EXPECT_LE(core->pink_exponent, 25.0f);
    }
    if (blk >= 25) {
      // The start-up model is frozen from block 25 on.
      EXPECT_EQ(std::vector<float>(core->parametric_noise, core->parametric_noise + core->bins),
                parametric_at_24);
    }
  }
}

TEST(NsCoreTest, QuantileEstimatorsPublishAfter50Blocks) {
  Core core = MakeCore(16000, 0);
  const size_t b = core->block_length;
  const auto x = Noise(b * 120, 5, 500.0f);
  for (int blk = 0; blk < 120; ++blk) {
    NsCore_Analyze(core.get(), x.data() + blk * b, 0, 0, 0);
    // The estimators lie one after another at a stride of kNsMaxBins, not of the bins in use, so
    // with 129 bins the third still starts at index 514.
    const float* q2 = core->log_quantile + 2 * kNsMaxBins;
    if (blk < 49) {
      // The noise follows the third estimator block by block.
      for (size_t k = 0; k < core->bins; ++k) {
        ASSERT_FLOAT_EQ(core->quantile_noise[k], std::exp(q2[k])) << blk;
      }
    }
  }
  EXPECT_EQ(core->updates, 50);
  // Estimates near the noise spectrum's median magnitude, not the start at 0.
  double mean_log = 0.0;
  // Estimator 0 over bins 10 to 99. Noise of rms 500 under this window gives magnitudes of roughly
  // 500 x sqrt(160), about 6300 with a logarithm near 8.7, so the bound of 5 leaves wide room yet
  // excludes estimates still close to their start.
  for (size_t k = 10; k < 100; ++k) mean_log += core->log_quantile[k];
  EXPECT_GT(mean_log / 90.0, 5.0);
}

TEST(NsCoreTest, LogMagnitudeOnTheQuantileMovesItDown) {
  Core core = MakeCore(16000, 0);
  const size_t b = core->block_length;
  const auto x = Noise(b, 9, 300.0f);
  const auto data = Shifted(core->analysis_buffer, core.get(), x.data());
  const auto m = Magnitudes(core.get(), data.data());
  const size_t k = 40;
  // Exact equality is needed to test the tie, which is why Magnitudes has to match the core to the
  // bit.
  for (int s = 0; s < 3; ++s) core->log_quantile[s * kNsMaxBins + k] = std::log(m[k]);
  core->log_quantile[k + 1] = std::log(m[k + 1]) - 0.5f;  // below: moves up
  NsCore_Analyze(core.get(), x.data(), 0, 0, 0);
  for (int s = 0; s < 3; ++s) {
    const int c = s == 2 ? 50 : (s == 0 ? 16 : 33);
    // The downward step is 0.75 x 40 / (counter + 1): 30/17, 30/34 and 30/51 for the three
    // estimators. Upward steps weigh 0.25 instead, so an estimate settles where about a quarter of
    // the magnitudes lie below it.
    EXPECT_FLOAT_EQ(core->log_quantile[s * kNsMaxBins + k], std::log(m[k]) - 0.75f * 40.0f / (c + 1));
  }
  EXPECT_FLOAT_EQ(core->log_quantile[k + 1], std::log(m[k + 1]) - 0.5f + 0.25f * 40.0f / 17.0f);
}

TEST(NsCoreTest, MusicModeFreezesQuantilesDuringMusicOrVoice) {
  Core core = MakeCore(16000, 1);
  const size_t b = core->block_length;
  const auto x = Noise(b * 200, 21, 700.0f);
  for (int blk = 0; blk < 60; ++blk) NsCore_Analyze(core.get(), x.data() + blk * b, 0, 0, 0);
  ASSERT_EQ(NsCore_set_policy(core.get(), 2), 0);
  struct Case {
    int voice, held;
    bool moves;
  } cases[] = {{1, 0, false}, {0, 1, false}, {1, 1, false}, {0, 0, true}};
  // The frozen cases come before the moving one, so the last case also shows that updates resume
  // once music and voice are gone.
  int blk = 60;
  for (const Case& c : cases) {
    for (int rep = 0; rep < 3; ++rep, ++blk) {
      std::vector<float> q(core->log_quantile, core->log_quantile + 3 * kNsMaxBins);
      std::vector<float> d(core->density, core->density + 3 * kNsMaxBins);
      const int counters[3] = {core->counters[0], core->counters[1], core->counters[2]};
      NsCore_Analyze(core.get(), x.data() + blk * b, c.voice, c.held, 0);
      const bool same = q == std::vector<float>(core->log_quantile, core->log_quantile + 3 * kNsMaxBins) &&
                        d == std::vector<float>(core->density, core->density + 3 * kNsMaxBins) &&
                        counters[0] == core->counters[0] && counters[1] == core->counters[1] &&
                        counters[2] == core->counters[2];
      EXPECT_EQ(same, !c.moves) << "voice " << c.voice << " held " << c.held;
    }
  }
  // The noise estimate comes from the music copy, smoothed over three bins.
  for (size_t k = 0; k < core->bins; ++k) EXPECT_TRUE(std::isfinite(core->noise[k]));
}

// Each case lets 499 blocks pass, swaps in designed histograms and uses the 500th block to trigger
// the estimate. A flatness or difference peak needs a count of at least 150 to have a say, and the
// features in use share the weight equally.
TEST(NsCoreTest, ThresholdsAndWeightsAreReestimatedEvery500Blocks) {
  struct Case {
    const char* name;
    // Bin centres give the thresholds. Flatness bins are 0.05 wide: bin 16 is 16.5 x 0.05 = 0.825,
    // and bins 16 and 17 merge to their midpoint 0.85 with a count of 160. Bin 5 gives 0.275,
    // below the 0.6 limit, and so is ignored despite 400 entries.
    int flat_bin, flat_count, flat_bin2, flat_count2;
    int diff_bin, diff_count;
    float w_lrt, w_flat, w_diff;
    float t1;  // expected flatness threshold (0.5 when unused)
  } cases[] = {
      {"peaks below 150", 16, 149, 40, 10, 3, 149, 1.0f, 0.0f, 0.0f, 0.5f},
      {"both peaks used", 16, 150, 40, 10, 3, 150, 1.0f / 3, 1.0f / 3, 1.0f / 3, 0.9f * 0.825f},
      {"two close flatness bins merge", 16, 100, 17, 60, 3, 10, 0.5f, 0.5f, 0.0f, 0.9f * 0.85f},
      {"flatness peak under 0.6 is not used", 5, 400, 40, 10, 3, 10, 1.0f, 0.0f, 0.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core = MakeCore(16000, 0);
    const size_t b = core->block_length;
    const auto x = Noise(b * 500, 31, 600.0f);
    for (int blk = 0; blk < 499; ++blk) NsCore_Analyze(core.get(), x.data() + blk * b, 0, 0, 0);
    EXPECT_EQ(core->model_update[3], 1);
    EXPECT_FLOAT_EQ(core->prior_model.weight_lrt, 1.0f);
    EXPECT_FLOAT_EQ(core->prior_model.lrt, 0.5f);
    // Designed histograms; the LRT one fluctuates widely.
    std::memset(core->histogram_lrt, 0, sizeof(core->histogram_lrt));
    std::memset(core->histogram_flatness, 0, sizeof(core->histogram_flatness));
    std::memset(core->histogram_difference, 0, sizeof(core->histogram_difference));
    // 499 entries in all, as many as the blocks analysed. Bins are 0.1 wide: bin 2 stands for 0.25
    // and sets the mean, while bin 30 at 3.05 stays out of the mean but supplies the fluctuation.
    core->histogram_lrt[2] = 250;
    core->histogram_lrt[30] = 249;
    core->histogram_flatness[c.flat_bin] = c.flat_count;
    core->histogram_flatness[c.flat_bin2] = c.flat_count2;
    core->histogram_difference[c.diff_bin] = c.diff_count;
    NsCore_Analyze(core.get(), x.data() + 499 * b, 0, 0, 0);
    EXPECT_EQ(core->model_update[3], 500);
    EXPECT_EQ(core->model_update[0], 2);
    const NsPriorModel& p = core->prior_model;
    EXPECT_NEAR(p.weight_lrt, c.w_lrt, 1e-6);
    EXPECT_NEAR(p.weight_flatness, c.w_flat, 1e-6);
    EXPECT_NEAR(p.weight_difference, c.w_diff, 1e-6);
    EXPECT_NEAR(p.flatness, c.t1, 1e-5);
    EXPECT_NEAR(p.lrt, 0.3f, 1e-5);  // 1.2 x 0.25, the mean LRT at or below 1.0
    // The difference threshold follows its peak even when the weight is 0: bin 3 gives 1.2 x 0.35
    // = 0.42 in all four cases. An unused flatness peak, by contrast, leaves its threshold at 0.5.
    EXPECT_NEAR(p.difference, std::clamp(1.2f * (c.diff_bin + 0.5f) * 0.1f, 0.16f, 1.0f), 1e-5);
    for (int i = 0; i < kNsHistogramBins; ++i) ASSERT_EQ(core->histogram_flatness[i], 0);
    EXPECT_EQ(core->features[kNsFeatureEnergyAccumulator], 0.0f);
  }
  // A steady LRT (no fluctuation): threshold 1.0 and the difference unused.
  Core core = MakeCore(16000, 0);
  const size_t b = core->block_length;
  const auto x = Noise(b * 500, 32, 600.0f);
  for (int blk = 0; blk < 499; ++blk) NsCore_Analyze(core.get(), x.data() + blk * b, 0, 0, 0);
  std::memset(core->histogram_lrt, 0, sizeof(core->histogram_lrt));
  core->histogram_lrt[1] = 499;
  std::memset(core->histogram_difference, 0, sizeof(core->histogram_difference));
  // The count is far above 150, so the zero weight checked below comes from the steady LRT and not
  // from a weak peak.
  core->histogram_difference[3] = 499;
  NsCore_Analyze(core.get(), x.data() + 499 * b, 0, 0, 0);
  EXPECT_FLOAT_EQ(core->prior_model.lrt, 1.0f);
  EXPECT_FLOAT_EQ(core->prior_model.weight_difference, 0.0f);
}

TEST(NsCoreTest, PolicyOneBypassesContinuousMusic) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Core core = MakeCore(32000, mode);
    ASSERT_EQ(NsCore_set_policy(core.get(), 1), 0);
    const size_t b = core->block_length;
    const size_t delay = core->analysis_length - b;
    const auto x = Noise(b * 400, 41, 2000.0f);
    std::vector<float> o0(b), o1(b);
    float* out[2] = {o0.data(), o1.data()};
    std::vector<float> y;
    for (int blk = 0; blk < 400; ++blk) {
      const float* in = x.data() + blk * b;
      NsCore_Analyze(core.get(), in, 1, 1, 1);
      ASSERT_EQ(core->music_hold, std::min(blk + 1, 125));
      if (blk >= 124) {
        // Checked over the full array, beyond the 129 bins in use in mode 0, so no old noise is
        // left once the hold reaches 125.
        for (size_t k = 0; k < kNsMaxBins; ++k) ASSERT_EQ(core->noise[k], 0.0f);
      }
      const float* bands[2] = {in, in};
      NsCore_Process(core.get(), bands, 2, out);
      y.insert(y.end(), o0.begin(), o0.end());
    }
    // From block 200 on the output is the input, delayed.
    double err = 0.0;
    double ref = 0.0;
    // Output was collected from block 0, so i is an absolute position and the delay (96 or 192
    // samples) alone aligns it with the input. Starting at block 200 leaves 76 blocks with zero
    // noise for the gain to settle.
    for (size_t i = 200 * b; i < y.size(); ++i) {
      const double d = y[i] - x[i - delay];
      err += d * d;
      ref += static_cast<double>(x[i - delay]) * x[i - delay];
    }
    EXPECT_LT(10 * std::log10(err / ref), -30.0);
    // Blocks without music count down, not below 0.
    for (int blk = 0; blk < 130; ++blk) NsCore_Analyze(core.get(), x.data() + blk * b, 0, 0, 0);
    EXPECT_EQ(core->music_hold, 0);
  }
  // Other policies never count.
  Core core = MakeCore(16000, 0);
  const auto x = Noise(160 * 10, 42, 2000.0f);
  for (int blk = 0; blk < 10; ++blk) NsCore_Analyze(core.get(), x.data() + blk * 160, 1, 1, 1);
  EXPECT_EQ(core->music_hold, 0);
}

TEST(NsCoreTest, SuppressesStationaryNoise) {
  Core core = MakeCore(16000, 1);
  const size_t b = core->block_length;
  const auto x = Noise(b * 300, 51, 1000.0f);
  std::vector<float> o(b);
  float* out[1] = {o.data()};
  double in_e = 0.0;
  double out_e = 0.0;
  for (int blk = 0; blk < 300; ++blk) {
    Block(core.get(), x.data() + blk * b, 1, out);
    if (blk < 100) continue;
    // Input and output are summed without aligning the delay: 192 samples hardly matter against
    // 200 blocks of stationary noise.
    for (size_t i = 0; i < b; ++i) {
      in_e += static_cast<double>(x[blk * b + i]) * x[blk * b + i];
      out_e += static_cast<double>(o[i]) * o[i];
    }
  }
  EXPECT_LT(10 * std::log10(out_e / in_e), -15.0);
}

}  // namespace
