#pragma once
// Core of the noise suppressor on one block of band 0 (10 or 20 ms): the
// analysis step estimates the noise spectrum (quantile estimators and a
// start-up noise model) and the speech probability from three features;
// the process step applies a decision-directed Wiener gain with an overall
// gain map and gives the upper bands one gain derived from band 0.
#include <cstddef>
#include <cstdint>

#include "apm/dsp/real_fft.h"

constexpr int kNsMaxFft = 512;
constexpr int kNsMaxBins = 257;
constexpr int kNsMaxBlock = 320;
constexpr int kNsQuantiles = 3;
constexpr int kNsHistogramBins = 1000;
constexpr int kNsStartupBlocks = 25;   // start-up noise model and gain
constexpr int kNsLongStartup = 50;     // quantile publication, gain map
constexpr int kNsModelWindow = 500;    // blocks between threshold updates
constexpr int kNsMusicHoldBlocks = 125;

// Thresholds and weights of the speech-probability features.
struct NsPriorModel {
  float lrt;           // T0
  float flatness;      // T1
  float flatness_sign; // sigma
  float difference;    // T3
  float weight_lrt;
  float weight_flatness;
  float weight_difference;
};

struct NsFeatureConstants {
  float bin_size_lrt;
  float bin_size_flatness;
  float bin_size_difference;
  float range_avg_lrt;
  float factor_lrt_difference;
  float factor_flatness;
  float min_flatness_peak;
  float max_peak_spacing_flatness;
  float max_peak_spacing_difference;
  float min_peak_ratio_flatness;
  float min_peak_ratio_difference;
  float lrt_fluctuation_threshold;
  float min_lrt;
  float max_lrt;
  float min_flatness;
  float max_flatness;
  float min_difference;
  float max_difference;
  int32_t min_peak_weight_flatness;
  int32_t min_peak_weight_difference;
};

enum NsFeature {
  kNsFeatureFlatness = 0,
  kNsFeatureLrt = 3,
  kNsFeatureDifference = 4,
  kNsFeatureAvgEnergy = 5,
  kNsFeatureEnergyAccumulator = 6,
};

struct NsCore {
  uint32_t rate;
  size_t block_length;
  size_t window_shift;
  size_t analysis_length;
  size_t bins;
  int32_t policy;
  const float* window;
  float analysis_buffer[kNsMaxFft];
  float data_buffer[kNsMaxFft];
  float synthesis_buffer[kNsMaxFft];
  int32_t initialised;
  float density[kNsQuantiles * kNsMaxBins];
  float log_quantile[kNsQuantiles * kNsMaxBins];
  float quantile_noise[kNsMaxBins];
  float music_quantile_noise[kNsMaxBins];
  int32_t counters[kNsQuantiles];
  int32_t updates;
  float gain[kNsMaxBins];
  float over_drive;
  float gain_floor;
  int32_t gain_map;
  uint64_t ip[kRealFftIpWords];
  float w[kRealFftTableFloats];
  int32_t music_mode;
  int32_t block_index;
  int32_t model_update[4];  // mode, window length, unused, blocks left
  NsPriorModel prior_model;
  float noise[kNsMaxBins];
  float previous_noise[kNsMaxBins];
  float previous_analysed_magnitude[kNsMaxBins];
  float previous_processed_magnitude[kNsMaxBins];
  float log_lrt[kNsMaxBins];
  float prior_speech_prob;
  float features[7];
  float pause_magnitude[kNsMaxBins];
  float signal_energy;
  float magnitude_sum;
  float white_noise_level;
  float initial_magnitude[kNsMaxBins];
  float pink_numerator;
  float pink_exponent;
  float parametric_noise[kNsMaxBins];
  NsFeatureConstants constants;
  int32_t histogram_lrt[kNsHistogramBins];
  int32_t histogram_flatness[kNsHistogramBins];
  int32_t histogram_difference[kNsHistogramBins];
  float speech_prob[kNsMaxBins];
  float upper_data_buffer[2][kNsMaxFft];
  int32_t music_hold;
};

// Zero-filled core, or null when memory is short.
NsCore* NsCore_Create();
void NsCore_Free(NsCore* core);
// 0, or -1 for a null core or a rate other than 8000, 16000, 32000, 48000.
int NsCore_Init(NsCore* core, uint32_t rate);
// 0, or -1 for a mode outside 0..3.
int NsCore_set_policy(NsCore* core, int mode);
// Mode 1: 20 ms blocks (320 samples, 512-point FFT); mode 0: 10 ms blocks.
// Nothing changes at 8000 Hz.
void NsCore_set_block_mode(NsCore* core, int mode);
int NsCore_get_policy(const NsCore* core);
// One analysis block of band 0 (block-length samples; null reads zeros).
void NsCore_Analyze(NsCore* core, const float* block, int voice, int held_music,
                    int instant_music);
// One block per band (1..3 bands) in `in`, written to `out`.
void NsCore_Process(NsCore* core, const float* const* in, int bands, float* const* out);
