/*
 * Reduces steady background noise in blocks of float samples on the 16-bit scale, working on
 * magnitudes per frequency bin. NsCore_Init must run first, since it selects the block layout and
 * resets the history. For a given block, NsCore_Analyze comes before NsCore_Process: it updates
 * the noise estimate and speech probability, which Process turns into gains, applies to the
 * spectrum and adds back into the output by overlap. Process in turn leaves its gains and the
 * noise it used in the core, and the next Analyze reads both, so the two calls form a loop. Bands
 * above the first are not transformed; they are delayed and scaled by an average of the upper
 * gains.
 */
#include "apm/denoise/ns_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/apm_alloc.h"

namespace {

// Analysis and synthesis windows: a sine rise, a flat top and a cosine fall,
// whose squares over the overlapping parts sum to 1.
struct Windows {
  Windows() {
    // The rise of 96 samples equals the overlap of 256 - 160, so sample i of one window meets
    // sample 160 + i of the window before it. At i = 48 both are about 0.707 and their squares
    // give 0.5 + 0.5 = 1. The long window does the same with 512 - 320 = 192 samples.
    for (int i = 0; i <= 96; ++i) w256[i] = static_cast<float>(std::sin(M_PI * i / 192.0));
    for (int i = 97; i < 160; ++i) w256[i] = 1.0f;
    for (int k = 0; k < 96; ++k) w256[160 + k] = static_cast<float>(std::cos(M_PI * k / 192.0));
    for (int i = 0; i <= 192; ++i) w512[i] = static_cast<float>(std::sin(M_PI * i / 384.0));
    for (int i = 193; i < 320; ++i) w512[i] = 1.0f;
    for (int k = 0; k < 192; ++k) w512[320 + k] = static_cast<float>(std::cos(M_PI * k / 384.0));
  }
  float w256[256];
  float w512[512];
};

// Builds the tables on first use. They live until the program ends, so the pointer that SetLayout
// stores in a core stays valid.
const Windows& GetWindows() {
  static const Windows windows;
  return windows;
}

struct PolicyValues {
  // Added to the denominator of the gain s / (over_drive + s), so a larger value suppresses more:
  // s = 3 gives 0.75 with 1.0 and 0.67 with 1.5.
  float over_drive;
  // Lowest gain a bin can get. 0.25 limits the reduction to about 12 dB, 0.045 to about 27 dB.
  float gain_floor;
  // Nonzero makes Analyze use the noise quantiles gathered in blocks without voice and skip the
  // parametric startup model.
  int32_t music_mode;
};
// Indexed directly by the policy number, so the order of the rows matters and NsCore_set_policy
// must keep the index within 0 to 3.
constexpr PolicyValues kPolicies[4] = {
    {1.5f, 0.045f, 0}, {1.0f, 0.25f, 0}, {1.1f, 0.125f, 1}, {1.5f, 0.045f, 0}};

// The lengths and the window must change together: bins is analysis_length / 2 + 1, and
// analysis_length - block_length must equal the length of the window's rise, or the overlapped
// blocks no longer sum to the input.
void SetLayout(NsCore* core, bool long_blocks) {
  const Windows& w = GetWindows();
  if (long_blocks) {
    core->block_length = 320;
    core->analysis_length = 512;
    core->bins = 257;
    core->window = w.w512;
  } else {
    core->block_length = 160;
    core->analysis_length = 256;
    core->bins = 129;
    core->window = w.w256;
  }
}

float Clamp16(float v) { return std::min(32767.0f, std::max(-32768.0f, v)); }

// Shifts `buffer` (n floats) left by `block` and appends `in` (zeros when
// null).
void ShiftIn(float* buffer, size_t n, size_t block, const float* in) {
  std::memmove(buffer, buffer + block, sizeof(float) * (n - block));
  if (in != nullptr) {
    std::memcpy(buffer + n - block, in, sizeof(float) * block);
  } else {
    std::memset(buffer + n - block, 0, sizeof(float) * block);
  }
}

// Windowed copy of `buffer`; returns its energy.
float Windowed(const NsCore* core, const float* buffer, float* out) {
  float energy = 0.0f;
  for (size_t i = 0; i < core->analysis_length; ++i) {
    out[i] = core->window[i] * buffer[i];
    energy += out[i] * out[i];
  }
  return energy;
}

// Forward transform of the windowed block in `x`, then the bins: real and
// imaginary parts and magnitudes (plus 1).
void Spectrum(NsCore* core, float* x, float* re, float* im, float* magnitude) {
  const size_t n = core->analysis_length;
  const size_t k_last = core->bins - 1;
  real_fft_transform(static_cast<int>(n), 1, x, core->ip, core->w);
  // The transform packs the two purely real bins into the first two slots: x[0] is the lowest bin
  // and x[1] the highest. Process packs them the same way before the inverse transform.
  re[0] = x[0];
  im[0] = 0.0f;
  re[k_last] = x[1];
  im[k_last] = 0.0f;
  // The added 1 keeps magnitudes at 1 or more, so their logarithms are never negative and a silent
  // bin cannot give log(0).
  magnitude[0] = std::fabs(re[0]) + 1.0f;
  magnitude[k_last] = std::fabs(re[k_last]) + 1.0f;
  for (size_t k = 1; k < k_last; ++k) {
    re[k] = x[2 * k];
    im[k] = x[2 * k + 1];
    magnitude[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]) + 1.0f;
  }
}

// A bin width times kNsHistogramBins is the range that Count accepts. The min and max pairs bound
// the thresholds ExtractParameters writes to the prior model, and the peak weights are block
// counts.
void InitFeatureConstants(NsFeatureConstants* c) {
  c->bin_size_lrt = 0.1f;
  c->bin_size_flatness = 0.05f;
  c->bin_size_difference = 0.1f;
  c->range_avg_lrt = 1.0f;
  c->factor_lrt_difference = 1.2f;
  c->factor_flatness = 0.9f;
  c->min_flatness_peak = 0.6f;
  c->max_peak_spacing_flatness = 0.1f;
  c->max_peak_spacing_difference = 0.2f;
  c->min_peak_ratio_flatness = 0.5f;
  c->min_peak_ratio_difference = 0.5f;
  c->lrt_fluctuation_threshold = 0.05f;
  c->min_lrt = 0.2f;
  c->max_lrt = 1.0f;
  c->min_flatness = 0.1f;
  c->max_flatness = 0.95f;
  c->min_difference = 0.16f;
  c->max_difference = 1.0f;
  c->min_peak_weight_flatness = 150;
  c->min_peak_weight_difference = 150;
}

// Adds `value` to the histogram bin of width `bin` when it lies in range.
void Count(int32_t* histogram, float value, float bin) {
  // Written as a negated comparison so that NaN is rejected too, before the cast to int.
  if (value < 0.0f || !(value < bin * kNsHistogramBins)) return;
  const int index = static_cast<int>(value / bin);
  // The division can round up to kNsHistogramBins for a value just under the limit, hence the min.
  // With a width of 0.05, a value of 0.52 lands in bin 10.
  histogram[std::min(index, kNsHistogramBins - 1)] += 1;
}

struct Peak {
  float position;
  int32_t weight;
};

// Highest and second-highest bins of a histogram, merged when close and
// comparable.
Peak MergedPeak(const int32_t* histogram, float bin, float max_spacing, float min_ratio) {
  int32_t max1 = 0;
  int32_t max2 = 0;
  float pos1 = 0.0f;
  float pos2 = 0.0f;
  for (int i = 0; i < kNsHistogramBins; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * bin;
    if (histogram[i] > max1) {
      max2 = max1;
      pos2 = pos1;
      max1 = histogram[i];
      pos1 = centre;
    } else if (histogram[i] > max2) {
      max2 = histogram[i];
      pos2 = centre;
    }
  }
  if (std::fabs(pos2 - pos1) < max_spacing &&
      static_cast<float>(max2) > min_ratio * static_cast<float>(max1)) {
    max1 += max2;
    pos1 = 0.5f * (pos1 + pos2);
  }
  return {pos1, max1};
}

// Turns the histograms of the past window into the thresholds and weights that the speech
// probability step reads. The likelihood feature always takes part; the other two join only when
// their histograms show a clear enough peak.
void ExtractParameters(NsCore* core) {
  const NsFeatureConstants& c = core->constants;
  NsPriorModel& model = core->prior_model;

  float avg = 0.0f;
  float avg_square = 0.0f;
  float avg_compl = 0.0f;
  int32_t count = 0;
  for (int i = 0; i < kNsHistogramBins; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * c.bin_size_lrt;
    const float h = static_cast<float>(core->histogram_lrt[i]);
    // Only the low bins enter avg, which becomes the threshold; the two sums below cover the whole
    // histogram and serve to measure the spread.
    if (centre <= c.range_avg_lrt) {
      avg += h * centre;
      count += core->histogram_lrt[i];
    }
    avg_square += h * centre * centre;
    avg_compl += h * centre;
  }
  if (count > 0) avg /= static_cast<float>(count);
  avg_compl /= static_cast<float>(kNsModelWindow);
  avg_square /= static_cast<float>(kNsModelWindow);
  const float fluctuation = avg_square - avg * avg_compl;
  // A likelihood feature that hardly moved over the window says little about speech, so its
  // threshold goes to the maximum. Otherwise the threshold sits a little above the low-range mean:
  // avg = 0.5 gives 0.6.
  if (fluctuation < c.lrt_fluctuation_threshold) {
    model.lrt = c.max_lrt;
  } else {
    model.lrt = std::clamp(c.factor_lrt_difference * avg, c.min_lrt, c.max_lrt);
  }

  const Peak flat = MergedPeak(core->histogram_flatness, c.bin_size_flatness,
                               c.max_peak_spacing_flatness, c.min_peak_ratio_flatness);
  int use_flatness = 0;
  // When the peak is too small or too low, model.flatness keeps its earlier value, which does no
  // harm because the feature's weight becomes 0 below.
  if (flat.weight >= c.min_peak_weight_flatness && flat.position >= c.min_flatness_peak) {
    use_flatness = 1;
    model.flatness =
        std::clamp(c.factor_flatness * flat.position, c.min_flatness, c.max_flatness);
  }
  const Peak diff = MergedPeak(core->histogram_difference, c.bin_size_difference,
                               c.max_peak_spacing_difference, c.min_peak_ratio_difference);
  model.difference =
      std::clamp(c.factor_lrt_difference * diff.position, c.min_difference, c.max_difference);
  // The spectral difference is trusted only if the likelihood feature also fluctuated enough. Its
  // threshold is written either way, but counts only with a nonzero weight.
  const int use_difference = (diff.weight >= c.min_peak_weight_difference &&
                              fluctuation >= c.lrt_fluctuation_threshold)
                                 ? 1
                                 : 0;
  // The weights always sum to 1: one feature gives 1, two give 1/2 each, three give 1/3 each. This
  // keeps the combined target between 0 and 1.
  const float n = static_cast<float>(1 + use_flatness + use_difference);
  model.weight_lrt = 1.0f / n;
  model.weight_flatness = static_cast<float>(use_flatness) / n;
  model.weight_difference = static_cast<float>(use_difference) / n;

  if (core->model_update[0] >= 1) {
    std::memset(core->histogram_lrt, 0, sizeof(core->histogram_lrt));
    std::memset(core->histogram_flatness, 0, sizeof(core->histogram_flatness));
    std::memset(core->histogram_difference, 0, sizeof(core->histogram_difference));
  }
}

// One pass of the three quantile estimators over the log magnitudes.
void UpdateQuantiles(NsCore* core, const float* log_magnitude, int voice, bool startup_copy) {
  const size_t bins = core->bins;
  for (int s = 0; s < kNsQuantiles; ++s) {
    const int32_t c = core->counters[s];
    const float inv = 1.0f / static_cast<float>(c + 1);
    float* q = core->log_quantile + s * kNsMaxBins;
    float* d = core->density + s * kNsMaxBins;
    for (size_t k = 0; k < bins; ++k) {
      // Steps shrink where values crowd around the estimate (high density) and as the counter
      // grows through inv, so an estimator moves fast early in its cycle and settles towards the
      // end.
      const float delta = d[k] > 1.0f ? 40.0f / d[k] : 40.0f;
      // Up steps are a third of down steps, so the estimate balances where about three quarters of
      // the values lie above it. This 25 % quantile follows the noise floor, since speech rarely
      // fills a bin all the time.
      if (log_magnitude[k] > q[k]) {
        q[k] += 0.25f * delta * inv;
      } else {
        q[k] -= 0.75f * delta * inv;
      }
      // A hit within 0.01 on either side adds 1 / (2 * 0.01) = 50 to a running mean, which makes d
      // a density. Misses leave it unchanged.
      if (std::fabs(log_magnitude[k] - q[k]) < 0.01f) {
        d[k] = (static_cast<float>(c) * d[k] + 50.0f) * inv;
      }
    }
    if (c >= kNsLongStartup) {
      // Only the counter restarts; q and d carry over, so the next cycle starts from the last
      // estimate but with large steps again.
      core->counters[s] = 0;
      if (core->updates >= kNsLongStartup) {
        for (size_t k = 0; k < bins; ++k) {
          const float e = std::exp(q[k]);
          core->quantile_noise[k] = e;
          // Outside music mode the music estimate is refreshed only when a cycle ends on a block
          // without voice, so it is already filled if policy 2 is selected later.
          if (core->music_mode || voice == 0) core->music_quantile_noise[k] = e;
        }
      }
    }
    core->counters[s] += 1;
  }
  if (startup_copy && core->updates < kNsLongStartup) {
    // Until a full cycle has run, the last estimator is published on every block. Its counter
    // starts at the limit and wraps on the first call, so it is the one that adapts with large
    // steps from the beginning.
    const float* q = core->log_quantile + (kNsQuantiles - 1) * kNsMaxBins;
    for (size_t k = 0; k < bins; ++k) core->quantile_noise[k] = std::exp(q[k]);
  }
}

}  // namespace

// Only allocates. NsCore_Init must succeed before any other use, as it sets the layout and the
// window pointer.
NsCore* NsCore_Create() { return corvan_apm::ApmNew<NsCore>(); }

void NsCore_Free(NsCore* core) { corvan_apm::ApmFree(core); }

// Returns 0, or -1 for a null core or another sample rate, in which case nothing in the core is
// changed. Only 8000 gets the short layout.
int NsCore_Init(NsCore* core, uint32_t rate) {
  if (core == nullptr) return -1;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  core->rate = rate;
  SetLayout(core, rate != 8000);
  core->window_shift = 0;

  float scratch[kNsMaxFft] = {};
  core->ip[0] = 0;
  // The result is discarded. The call is made for the tables it leaves in ip and w, which later
  // transforms reuse.
  real_fft_transform(static_cast<int>(core->analysis_length), 1, scratch, core->ip, core->w);

  std::memset(core->analysis_buffer, 0, sizeof(core->analysis_buffer));
  std::memset(core->data_buffer, 0, sizeof(core->data_buffer));
  std::memset(core->synthesis_buffer, 0, sizeof(core->synthesis_buffer));
  std::memset(core->upper_data_buffer, 0, sizeof(core->upper_data_buffer));
  std::memset(core->quantile_noise, 0, sizeof(core->quantile_noise));
  std::memset(core->music_quantile_noise, 0, sizeof(core->music_quantile_noise));
  std::memset(core->density, 0, sizeof(core->density));
  std::memset(core->log_quantile, 0, sizeof(core->log_quantile));
  // Staggers the estimators by a third of a cycle; the last one starts at kNsLongStartup itself.
  for (int s = 0; s < kNsQuantiles; ++s) core->counters[s] = kNsLongStartup * (s + 1) / 3;
  core->updates = 0;

  for (float& g : core->gain) g = 1.0f;
  core->policy = 0;
  core->prior_speech_prob = 0.5f;
  std::memset(core->noise, 0, sizeof(core->noise));
  std::memset(core->previous_noise, 0, sizeof(core->previous_noise));
  std::memset(core->previous_analysed_magnitude, 0, sizeof(core->previous_analysed_magnitude));
  std::memset(core->previous_processed_magnitude, 0,
              sizeof(core->previous_processed_magnitude));
  std::memset(core->pause_magnitude, 0, sizeof(core->pause_magnitude));
  std::memset(core->speech_prob, 0, sizeof(core->speech_prob));
  std::memset(core->initial_magnitude, 0, sizeof(core->initial_magnitude));
  std::memset(core->parametric_noise, 0, sizeof(core->parametric_noise));
  for (float& l : core->log_lrt) l = 0.5f;
  core->features[kNsFeatureFlatness] = 0.5f;
  core->features[1] = 0.0f;
  core->features[2] = 0.0f;
  core->features[kNsFeatureLrt] = 0.5f;
  core->features[kNsFeatureDifference] = 0.5f;
  core->features[kNsFeatureAvgEnergy] = 0.0f;
  core->features[kNsFeatureEnergyAccumulator] = 0.0f;
  std::memset(core->histogram_lrt, 0, sizeof(core->histogram_lrt));
  std::memset(core->histogram_flatness, 0, sizeof(core->histogram_flatness));
  std::memset(core->histogram_difference, 0, sizeof(core->histogram_difference));
  core->signal_energy = 0.0f;
  core->magnitude_sum = 0.0f;
  core->white_noise_level = 0.0f;
  core->pink_numerator = 0.0f;
  core->pink_exponent = 0.0f;
  core->prior_model = {0.5f, 0.5f, 1.0f, 0.5f, 1.0f, 0.0f, 0.0f};
  // A value of 2 re-estimates the prior model after every window, while 1 would do so once and
  // then stop. Entry 3 is the countdown of blocks left in the window.
  core->model_update[0] = 2;
  core->model_update[1] = kNsModelWindow;
  core->model_update[2] = 0;
  core->model_update[3] = kNsModelWindow;
  InitFeatureConstants(&core->constants);
  core->music_hold = 0;

  core->music_mode = 0;
  // Analyze increments before use, so the first block that is not silent has index 0.
  core->block_index = -1;
  core->over_drive = kPolicies[0].over_drive;
  core->gain_floor = kPolicies[0].gain_floor;
  core->gain_map = 1;
  core->initialised = 1;
  return 0;
}

int NsCore_set_policy(NsCore* core, int mode) {
  // The cast turns negative modes into large values, so one comparison rejects both ends.
  if (core == nullptr || static_cast<unsigned>(mode) > 3u) return -1;
  core->music_mode = 0;
  core->over_drive = kPolicies[mode].over_drive;
  core->gain_floor = kPolicies[mode].gain_floor;
  core->music_mode = kPolicies[mode].music_mode;
  core->gain_map = 1;
  core->policy = mode;
  return 0;
}

// Mode 1 selects long blocks and any other value short ones; a core at 8000 keeps its short
// layout. Only the lengths and window change, while buffers and estimates keep their contents.
// Callers must pass blocks of the new length from then on.
void NsCore_set_block_mode(NsCore* core, int mode) {
  if (core == nullptr || core->rate == 8000) return;
  SetLayout(core, mode == 1);
}

int NsCore_get_policy(const NsCore* core) { return core->policy; }

// `block` holds block_length samples, or is null to feed zeros. The result goes into the core:
// noise, speech_prob, prior_speech_prob and the block index, which Process reads for the same
// block.
void NsCore_Analyze(NsCore* core, const float* block, int voice, int held_music,
                    int instant_music) {
  const size_t n = core->analysis_length;
  const size_t bins = core->bins;
  ShiftIn(core->analysis_buffer, n, core->block_length, block);
  float x[kNsMaxFft];
  // A silent window leaves the estimates and the block index as they were, so leading silence does
  // not use up startup blocks.
  if (Windowed(core, core->analysis_buffer, x) == 0.0f) return;
  core->block_index += 1;
  const int b = core->block_index;

  float re[kNsMaxBins];
  float im[kNsMaxBins];
  float m[kNsMaxBins];
  Spectrum(core, x, re, im, m);

  float energy = 0.0f;
  float magnitude_sum = 0.0f;
  float sum_log_k = 0.0f;
  float sum_log_k2 = 0.0f;
  float sum_log_m = 0.0f;
  float sum_log_km = 0.0f;
  for (size_t k = 0; k < bins; ++k) {
    energy += re[k] * re[k] + im[k] * im[k];
    magnitude_sum += m[k];
  }
  if (b < kNsStartupBlocks) {
    // Sums for a straight-line fit of log magnitude against log bin number. The lowest five bins
    // are left out, which also avoids log(0) at k = 0.
    for (size_t k = 5; k < bins; ++k) {
      const float lk = std::log(static_cast<float>(k));
      const float lm = std::log(m[k]);
      sum_log_k += lk;
      sum_log_k2 += lk * lk;
      sum_log_m += lm;
      sum_log_km += lk * lm;
    }
  }
  core->signal_energy = energy / static_cast<float>(bins);
  core->magnitude_sum = magnitude_sum;
  core->updates = std::min(core->updates + 1, kNsLongStartup);

  float log_m[kNsMaxBins];
  for (size_t k = 0; k < bins; ++k) log_m[k] = std::log(m[k]);

  float noise[kNsMaxBins];
  if (!core->music_mode) {
    UpdateQuantiles(core, log_m, voice, true);
    std::memcpy(noise, core->quantile_noise, sizeof(float) * bins);
  } else {
    // In music mode the quantiles stand still during voice and held music, so neither is learned
    // as noise.
    if (held_music == 0 && voice == 0) UpdateQuantiles(core, log_m, voice, false);
    const float* q = core->music_quantile_noise;
    std::memcpy(noise, q, sizeof(float) * bins);
    for (size_t k = 3; k < 100 && k + 1 < bins; ++k) {
      // Taking the lowest of three neighbours keeps a narrow tone from raising the estimate. It
      // reads q rather than noise, so one bin's result does not feed into the next.
      noise[k] = std::min(q[k - 1], std::min(q[k], q[k + 1]));
    }
  }

  if (b < kNsStartupBlocks && !core->music_mode) {
    core->white_noise_level += magnitude_sum / static_cast<float>(bins) * core->over_drive;
    const float count = static_cast<float>(bins - 5);
    const float det = sum_log_k2 * count - sum_log_k * sum_log_k;
    // Least-squares solution of log m = numerator - exponent * log k. An exponent of 0 is a flat
    // spectrum and 1 falls as 1 / k; the clamp below keeps it in that range.
    const float numerator = (sum_log_k2 * sum_log_m - sum_log_k * sum_log_km) / det;
    core->pink_numerator += std::max(0.0f, numerator);
    const float exponent = (sum_log_k * sum_log_m - count * sum_log_km) / det;
    core->pink_exponent += std::clamp(exponent, 0.0f, 1.0f);
    const float blocks = static_cast<float>(b + 1);
    float a = 0.0f;
    float e = 0.0f;
    if (core->pink_exponent > 0.0f) {
      // The multiplication by blocks makes parametric_noise a sum over the startup blocks, like
      // white_noise_level. The blend below divides it out again, and Process compares it with
      // initial_magnitude, which is also a sum.
      a = std::exp(core->pink_numerator / blocks) * blocks;
      e = core->pink_exponent / blocks;
    }
    for (size_t k = 0; k < bins; ++k) {
      if (core->pink_exponent == 0.0f) {
        core->parametric_noise[k] = core->white_noise_level;
      } else {
        // Bins below 5 were not part of the fit and take the value of bin 5.
        const float kk = static_cast<float>(std::max<size_t>(k, 5));
        core->parametric_noise[k] = a / std::pow(kk, e);
      }
      // Fades from the fitted model to the quantile estimate: block 0 uses the model alone, and
      // halfway through startup each counts for half.
      noise[k] = (noise[k] * static_cast<float>(b) +
                  core->parametric_noise[k] * static_cast<float>(kNsStartupBlocks - b) / blocks) /
                 static_cast<float>(kNsStartupBlocks);
    }
  }

  float* f = core->features;
  if (b < kNsLongStartup) {
    f[kNsFeatureAvgEnergy] = (f[kNsFeatureAvgEnergy] * static_cast<float>(b) +
                              core->signal_energy) /
                             static_cast<float>(b + 1);
  }

  float post[kNsMaxBins];
  float prior[kNsMaxBins];
  for (size_t k = 0; k < bins; ++k) {
    // Estimated signal-to-noise ratio of the previous block after its gain. gain and
    // previous_noise were left there by the last Process call, so skipping Process would make this
    // value stale.
    const float previous = core->previous_analysed_magnitude[k] /
                           (core->previous_noise[k] + 0.0001f) * core->gain[k];
    // With m = 9 and noise = 3, post is about 2. If the previous estimate is 0, prior is then only
    // 0.04: the heavy smoothing stops short noise peaks from looking like speech at once.
    post[k] = m[k] > noise[k] ? m[k] / (noise[k] + 0.0001f) - 1.0f : 0.0f;
    prior[k] = 0.98f * previous + 0.01999998f * post[k];
  }

  // Spectral flatness.
  {
    float sum_log = 0.0f;
    bool positive = true;
    for (size_t k = 1; k < bins; ++k) {
      if (m[k] <= 0.0f) {
        positive = false;
        break;
      }
      sum_log += std::log(m[k]);
    }
    const float kf = static_cast<float>(bins);
    if (!positive) {
      f[kNsFeatureFlatness] -= 0.3f * f[kNsFeatureFlatness];
    } else {
      // The ratio of geometric to arithmetic mean is near 1 for a flat, noise-like spectrum and
      // near 0 for one with strong peaks.
      const float geometric = std::exp(sum_log / kf);
      const float arithmetic = (magnitude_sum - m[0]) / kf;
      f[kNsFeatureFlatness] += 0.3f * (geometric / arithmetic - f[kNsFeatureFlatness]);
    }
  }

  // Spectral difference against the pause spectrum.
  {
    const float kf = static_cast<float>(bins);
    float mean_m = 0.0f;
    float mean_p = 0.0f;
    for (size_t k = 0; k < bins; ++k) {
      mean_m += m[k];
      mean_p += core->pause_magnitude[k];
    }
    mean_m /= kf;
    mean_p /= kf;
    float cov = 0.0f;
    float var_p = 0.0f;
    float var_m = 0.0f;
    for (size_t k = 0; k < bins; ++k) {
      const float dm = m[k] - mean_m;
      const float dp = core->pause_magnitude[k] - mean_p;
      cov += dm * dp;
      var_p += dp * dp;
      var_m += dm * dm;
    }
    cov /= kf;
    var_p /= kf;
    var_m /= kf;
    f[kNsFeatureEnergyAccumulator] += core->signal_energy;
    // The variance of the block that a scaled copy of the pause spectrum cannot explain, relative
    // to the average energy. A block with the same shape as the pauses gives about 0, however loud
    // it is.
    const float diff =
        (var_m - cov * cov / (var_p + 0.0001f)) / (f[kNsFeatureAvgEnergy] + 0.0001f);
    f[kNsFeatureDifference] += 0.3f * (diff - f[kNsFeatureDifference]);
  }

  // Thresholds and weights of the features, re-estimated every window.
  if (core->model_update[0] >= 1) {
    core->model_update[3] -= 1;
    if (core->model_update[3] > 0) {
      // The likelihood feature is computed further down, so the value counted here is the one from
      // the previous analysed block.
      Count(core->histogram_lrt, f[kNsFeatureLrt], core->constants.bin_size_lrt);
      Count(core->histogram_flatness, f[kNsFeatureFlatness], core->constants.bin_size_flatness);
      Count(core->histogram_difference, f[kNsFeatureDifference],
            core->constants.bin_size_difference);
    } else {
      ExtractParameters(core);
      core->model_update[3] = kNsModelWindow;
      if (core->model_update[0] == 1) {
        core->model_update[0] = 0;
      } else {
        // Moves the reference energy halfway to the mean of the last window, so the difference
        // feature follows slow level changes after startup.
        f[kNsFeatureAvgEnergy] =
            0.5f * (f[kNsFeatureAvgEnergy] +
                    f[kNsFeatureEnergyAccumulator] / static_cast<float>(kNsModelWindow));
        f[kNsFeatureEnergyAccumulator] = 0.0f;
      }
    }
  }

  // Speech probability.
  {
    float lrt_sum = 0.0f;
    for (size_t k = 0; k < bins; ++k) {
      // Log likelihood ratio of speech against noise per bin, smoothed by half. With prior = 1 and
      // post = 2, t is 3 and the new term is 2 - ln 3, about 0.9.
      const float t = 1.0f + 2.0f * prior[k];
      const float ratio = (post[k] + 1.0f) * 2.0f * prior[k] / (t + 0.0001f);
      core->log_lrt[k] += 0.5f * (ratio - std::log(t) - core->log_lrt[k]);
      lrt_sum += core->log_lrt[k];
    }
    const float f0 = lrt_sum / static_cast<float>(bins);
    f[kNsFeatureLrt] = f0;
    const NsPriorModel& pm = core->prior_model;
    // The tanh maps the distance from the threshold to 0..1, with 0.5 at the threshold itself. The
    // slope is steeper on the noise side: 0.1 below gives about 0.17, 0.1 above about 0.69.
    const float w0 = f0 < pm.lrt ? 8.0f : 4.0f;
    const float i0 = 0.5f * (std::tanh(w0 * (f0 - pm.lrt)) + 1.0f);
    const float flat = f[kNsFeatureFlatness];
    const bool steep = (pm.flatness_sign == 1.0f && flat > pm.flatness) ||
                       (pm.flatness_sign == -1.0f && flat < pm.flatness);
    const float w1 = steep ? 8.0f : 4.0f;
    const float i1 = 0.5f * (std::tanh(pm.flatness_sign * w1 * (pm.flatness - flat)) + 1.0f);
    const float diff = f[kNsFeatureDifference];
    const float w2 = diff < pm.difference ? 8.0f : 4.0f;
    const float i2 = 0.5f * (std::tanh(w2 * (diff - pm.difference)) + 1.0f);
    const float target = pm.weight_lrt * i0 + pm.weight_flatness * i1 + pm.weight_difference * i2;
    core->prior_speech_prob += 0.1f * (target - core->prior_speech_prob);
    // The lower limit keeps the odds below 100, so a bin with strong evidence can still be taken
    // for speech after a long pause.
    core->prior_speech_prob = std::clamp(core->prior_speech_prob, 0.01f, 1.0f);
    const float odds = (1.0f - core->prior_speech_prob) / (core->prior_speech_prob + 0.0001f);
    for (size_t k = 0; k < bins; ++k) {
      // With a prior of 0.5 the odds are about 1: a log ratio of 0 gives 0.5 and one of 0.9 gives
      // about 0.71.
      core->speech_prob[k] = 1.0f / (1.0f + odds * std::exp(-core->log_lrt[k]));
    }
  }

  // Noise update weighted by the speech probability.
  {
    // Recomputes noise from previous_noise and the current magnitudes. The quantile or startup
    // estimate set above acts here only through post and prior, which shaped speech_prob. gamma is
    // carried from one bin to the next, so the order of the bins matters.
    float gamma = 0.9f;
    for (size_t k = 0; k < bins; ++k) {
      const float p = core->speech_prob[k];
      const float prev = core->previous_noise[k];
      // A likely speech bin mostly keeps its old noise value, while a likely noise bin moves
      // towards m[k].
      const float u = gamma * prev + (1.0f - gamma) * ((1.0f - p) * m[k] + p * prev);
      const float old_gamma = gamma;
      gamma = p > 0.2f ? 0.99f : 0.9f;
      // Only bins that are clearly noise shape the pause spectrum, the reference for the
      // difference feature.
      if (p < 0.2f) core->pause_magnitude[k] += 0.05f * (m[k] - core->pause_magnitude[k]);
      if (gamma == old_gamma) {
        noise[k] = u;
      } else {
        noise[k] = gamma * prev + (1.0f - gamma) * ((1.0f - p) * m[k] + p * prev);
        // When the smoothing changes between neighbouring bins, the lower of the two results wins,
        // which avoids overestimating noise at the edge of speech.
        noise[k] = std::min(noise[k], u);
      }
    }
  }

  // Music bypass of policy 1: continuous music clears the noise estimate.
  if (core->policy == 1) {
    // The counter must climb to kNsMusicHoldBlocks before the estimate is cleared, and a single
    // block without music drops it below the limit again. With zero noise the gains in Process go
    // to nearly 1. Process also copies the zeros to previous_noise, so the estimate then grows
    // again from 0.
    if (instant_music) {
      core->music_hold = std::min(core->music_hold + 1, kNsMusicHoldBlocks);
    } else if (core->music_hold > 0) {
      core->music_hold -= 1;
    }
    if (core->music_hold >= kNsMusicHoldBlocks) std::fill(noise, noise + kNsMaxBins, 0.0f);
  }

  std::memcpy(core->noise, noise, sizeof(float) * kNsMaxBins);
  std::memcpy(core->previous_analysed_magnitude, m, sizeof(float) * bins);
}

// Needs the Analyze call for the same block first. `in` and `out` hold one pointer per band, of
// which at most three are used. Input is copied into the buffers before any output is written, and
// output lags input by analysis_length - block_length samples, 320-sample blocks by 192.
void NsCore_Process(NsCore* core, const float* const* in, int bands, float* const* out) {
  const size_t n = core->analysis_length;
  const size_t bins = core->bins;
  const size_t block = core->block_length;
  const int upper = std::min(std::max(bands - 1, 0), 2);
  const size_t d = bins / 4;
  const int b = core->block_index;

  ShiftIn(core->data_buffer, n, block, in[0]);
  for (int u = 0; u < upper; ++u) ShiftIn(core->upper_data_buffer[u], n, block, in[u + 1]);

  float x[kNsMaxFft];
  const float e1 = Windowed(core, core->data_buffer, x);
  if (e1 == 0.0f) {
    // A silent window needs no transform, but the tail of earlier blocks must still be played out
    // and the buffer moved on. Upper bands pass through delayed and unscaled.
    for (size_t i = 0; i < block; ++i) out[0][i] = Clamp16(core->synthesis_buffer[i]);
    ShiftIn(core->synthesis_buffer, n, block, nullptr);
    for (int u = 0; u < upper; ++u) {
      for (size_t i = 0; i < block; ++i) out[u + 1][i] = Clamp16(core->upper_data_buffer[u][i]);
    }
    return;
  }

  float re[kNsMaxBins];
  float im[kNsMaxBins];
  float m[kNsMaxBins];
  Spectrum(core, x, re, im, m);
  if (b < kNsStartupBlocks) {
    for (size_t k = 0; k < bins; ++k) core->initial_magnitude[k] += m[k];
  }

  const float over_drive = core->over_drive;
  const float floor = core->gain_floor;
  for (size_t k = 0; k < bins; ++k) {
    // Reads the gain of the previous block, so it must come before the new gain is stored below.
    const float previous = core->previous_processed_magnitude[k] /
                           (core->previous_noise[k] + 0.0001f) * core->gain[k];
    const float post = m[k] > core->noise[k] ? m[k] / (core->noise[k] + 0.0001f) - 1.0f : 0.0f;
    const float s = 0.98f * previous + 0.01999998f * post;
    // Wiener-type gain: it approaches 1 when the signal dominates and falls to the floor when s is
    // 0.
    float g = std::clamp(s / (over_drive + s), floor, 1.0f);
    if (b < kNsStartupBlocks) {
      const float start =
          std::clamp((core->initial_magnitude[k] - over_drive * core->parametric_noise[k]) /
                         (core->initial_magnitude[k] + 0.0001f),
                     floor, 1.0f);
      // Same fade as in Analyze: block 0 takes its gain from the parametric model alone.
      g = (g * static_cast<float>(b) + start * static_cast<float>(kNsStartupBlocks - b)) /
          static_cast<float>(kNsStartupBlocks);
    }
    core->gain[k] = g;
    re[k] *= g;
    im[k] *= g;
  }
  std::memcpy(core->previous_processed_magnitude, m, sizeof(float) * bins);
  // Must follow the gain loop, which still needs the older noise. The next Analyze uses this copy
  // as its starting point.
  std::memcpy(core->previous_noise, core->noise, sizeof(float) * bins);

  x[0] = re[0];
  x[1] = re[bins - 1];
  for (size_t k = 1; k + 1 < bins; ++k) {
    x[2 * k] = re[k];
    x[2 * k + 1] = im[k];
  }
  real_fft_transform(static_cast<int>(n), -1, x, core->ip, core->w);
  // The inverse transform is not normalised; a forward and inverse pair scales by n / 2.
  const float scale = 2.0f / static_cast<float>(n);
  for (size_t i = 0; i < n; ++i) x[i] *= scale;

  float factor = 1.0f;
  if (core->gain_map == 1 && b > kNsLongStartup) {
    float e2 = 0.0f;
    for (size_t i = 0; i < n; ++i) e2 += x[i] * x[i];
    // Amplitude ratio after and before suppression, taken before the second windowing so that both
    // energies compare like with like.
    const float g = std::sqrt(e2 / (e1 + 1.0f));
    float f1 = 1.0f;
    if (g > 0.5f) {
      f1 = 1.0f + 1.3f * (g - 0.5f);
      // Caps the boost so that the level never exceeds the input. At g = 0.8 the formula gives
      // 1.39, and 0.8 * 1.39 > 1, so f1 becomes 1.25.
      if (g * f1 > 1.0f) f1 = 1.0f / g;
    }
    float f2 = 1.0f;
    // Blocks that lost most of their energy are turned down slightly more: g = 0.3 gives 0.94. The
    // speech probability then weighs this against the boost.
    if (g < 0.5f) f2 = 1.0f - 0.3f * (0.5f - std::max(g, floor));
    const float p = core->prior_speech_prob;
    factor = p * f1 + (1.0f - p) * f2;
  }

  // The window is applied a second time here, so overlapping blocks are weighted by its square,
  // which sums to 1. With unit gains the input comes back unchanged apart from the delay.
  for (size_t i = 0; i < n; ++i) core->synthesis_buffer[i] += factor * x[i] * core->window[i];
  for (size_t i = 0; i < block; ++i) out[0][i] = Clamp16(core->synthesis_buffer[i]);
  ShiftIn(core->synthesis_buffer, n, block, nullptr);

  if (upper > 0) {
    float sum = 0.0f;
    // Averages the top quarter of the gains without the last bin: 192 to 255 for 257 bins, 96 to
    // 127 for 129.
    for (size_t k = bins - d - 1; k < bins - 1; ++k) sum += core->gain[k];
    const float gain_high = sum / static_cast<float>(d);
    for (int u = 0; u < upper; ++u) {
      for (size_t i = 0; i < block; ++i) {
        // Takes the oldest samples of the buffer, which matches the delay of the first band.
        out[u + 1][i] = Clamp16(gain_high * core->upper_data_buffer[u][i]);
      }
    }
  }
}
