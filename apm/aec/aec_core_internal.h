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

// The stand-in non-linear step: band 0 is the linear output, the higher
// bands the previous near block; the echo state stays 0.
void AecCore_PassThroughNlp(AecCore* core, const float* far_ext, float* const* out_blocks);

// Metric building blocks.
void aec_stats_reset(AecStats* stats);
void aec_stats_update(AecStats* stats, float numerator, float denominator);
void aec_level_init(AecPowerLevel* level);
void aec_level_update(AecPowerLevel* level, float value);

// The process-wide inner dump index.
int aec_core_dump_index();
