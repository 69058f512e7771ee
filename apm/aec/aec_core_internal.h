#pragma once
// The echo canceller core's record, for the core, its non-linear step and
// the tests.
#include <cstdint>
#include <cstdio>

#include "apm/aec/aec_core.h"
#include "apm/aec/aec_core_kernels.h"
#include "apm/dsp/block_mean.h"
#include "apm/dsp/real_fft.h"

struct RingBuffer;
struct SpeexEchoFilter;
struct SpeexPostFilter;

struct AecPowerLevel {
  BlockMean frame;    // block means of 5 values: the frame level
  BlockMean average;  // block means of 51 frame levels: the average level
  float minimum;
};

struct AecDivergentFraction {
  int32_t count;
  int32_t occurrences;
  float fraction;
};

// The non-linear step: fills the output block of every band from the error
// buffer (whose second half holds the linear output e), the far extended
// block and the near blocks; moves the error buffer at its end.
using AecNlpFn = void (*)(AecCore* core, const float* far_ext, float* const* out_blocks);

struct AecCore {
  // Linear stage.
  float xf_re[kAecMaxPartitions][kAecBins];  // far spectrum history
  float xf_im[kAecMaxPartitions][kAecBins];
  float wf_re[kAecMaxPartitions][kAecBins];  // filter spectrum
  float wf_im[kAecMaxPartitions][kAecBins];
  int32_t xf_pos;
  float x_pow[kAecBins];
  float mu;
  float err_thresh;
  int32_t num_partitions;
  int32_t extended_filter;
  uint8_t refined_filter;
  int32_t extreme_divergence;

  float d_pow[kAecBins];
  float noise_min[kAecBins];
  float noise_initial[kAecBins];
  int32_t noise_counter;
  const float* noise_selected;

  // Non-linear step.
  float error_buffer[kAecPartLen2];
  int32_t nlp_delay_index;
  int16_t echo_state;
  int16_t near_state;
  int16_t divergence_state;
  AecCoherence coherence;
  float nlp_gain;
  AecNlpFn nlp;
  float nlp_far_re[kAecMaxPartitions][kAecBins];  // windowed far spectra, newest at nlp_far_pos
  float nlp_far_im[kAecMaxPartitions][kAecBins];
  int32_t nlp_far_pos;
  int32_t nlp_delay_counter;
  float hnl_fb_min;
  float hnl_fb_local_min;
  float hnl_xd_avg_min;
  int32_t new_min_flag;
  int32_t new_min_counter;
  float overdrive_target[3];
  float overdrive_smooth[3];
  float echo_mag[kAecBins];  // smoothed magnitudes
  float near_mag[kAecBins];
  float err_mag[kAecBins];
  float gain1[kAecBins];  // smoothed gains of the echo-estimate suppressor
  float gain2[kAecBins];
  float gain3[kAecBins];
  float ratio_gain[kAecBins];
  float residual_gain;
  uint32_t cn_seed;
  float overlap[kAecPartLen];
  const float* near_block0;  // the current near block of band 0, during the step

  // Framing.
  float out_buf[kAecMaxBands][kAecPartLen2];
  int32_t out_fill;
  float near_buf[kAecMaxBands][3 * (kAecFrameLen - kAecPartLen)];  // up to 96 samples
  int32_t near_fill;
  float prev_near[kAecMaxBands][kAecPartLen];
  int32_t num_bands;
  int32_t mult;
  int32_t sample_rate;
  int32_t system_delay;
  int32_t known_delay;
  RingBuffer* far_buf;
  int32_t far_free_before_insert;

  // Control.
  int32_t nlp_mode;
  int32_t metrics_mode;
  int32_t delay_logging;
  int32_t delay_agnostic;
  int32_t speex;
  int32_t reconverge_count;
  int32_t reconverge_hold;
  int32_t reconverge_done;
  float far_level_smoothed;
  float echo_level_smoothed;
  int16_t out_level_a;
  int16_t out_level_b;
  SpeexEchoFilter* mdf;
  SpeexPostFilter* post;

  // Metrics.
  AecPowerLevel far_level;
  AecPowerLevel near_level;
  AecPowerLevel linout_level;
  AecPowerLevel nlpout_level;
  AecStats erl;
  AecStats erle;
  AecStats a_nlp;
  int32_t echo_blocks;
  AecDivergentFraction divergent;

  // Inner dumps.
  int32_t dump_enabled;
  FILE* dump_near;
  FILE* dump_far;
  FILE* dump_out;

  // Transforms: blocks, and the filter update.
  RealFft fft;
  RealFft fft_update;
};

// The non-linear step by the core's mode: coherence suppressor (1, 2),
// echo-estimate suppressor (4) or post-filter (0, 3, 5, 6).
void AecCore_Nlp(AecCore* core, const float* far_ext, float* const* out_blocks);
// Start values of the non-linear step's state.
void aec_nlp_init(AecCore* core);
// The square-root Hanning window, the weight and overdrive curves.
const float* aec_nlp_sqrt_hanning();
const float* aec_nlp_weight_curve();
const float* aec_nlp_overdrive_curve();

// A non-linear step that leaves the echo in: band 0 is the linear output,
// the higher bands the previous near block; the echo state stays 0. For
// tests of the linear stage.
void AecCore_PassThroughNlp(AecCore* core, const float* far_ext, float* const* out_blocks);

// Metric building blocks.
void aec_stats_reset(AecStats* stats);
void aec_stats_update(AecStats* stats, float numerator, float denominator);
void aec_level_init(AecPowerLevel* level);
void aec_level_update(AecPowerLevel* level, float value);

// The process-wide inner dump index.
int aec_core_dump_index();
