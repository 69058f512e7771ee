/*
 * Spells out the state behind the public header's two opaque handles, so tests can check it
 * between calls. The canceller reaches its resampler, ring buffers and core through pointers,
 * while the per-band frame arrays sit inside the record and bound a frame at 160 samples.
 */
#pragma once
// The echo canceller's records, for its tests.
#include <cstdint>

#include "apm/aec/aec_core.h"
#include "apm/aec/echo_canceller.h"

struct RingBuffer;

constexpr int kEcFrameLen = 160;
constexpr int kEcSkewValues = 400;
constexpr int kEcSkewHistory = 4 * kEcFrameLen;

struct SkewResampler {
  float buffer[kEcSkewHistory];
  int32_t filled;
  int32_t sound_card_rate;
  float position;
  int32_t skew_count;
  // Filled one value per call; the 401st call turns the 400 values into the estimate.
  int32_t skew_values[kEcSkewValues];
  int32_t estimate_status;  // 0 estimated, -1 failed
  float skew_estimate;
};

struct EchoCanceller {
  int32_t sample_rate;
  int32_t split_rate;
  int32_t sound_card_rate;
  float rate_ratio;
  int16_t skew_mode;
  int32_t start_buffer_size;
  int32_t known_delay;
  int32_t rate_factor;
  int16_t init_flag;
  int16_t stable_counter;
  int32_t delay_sum;
  int16_t first_value;
  int16_t check_counter;
  int16_t reported_delay;
  int16_t filtered_delay;
  int32_t delay_change_time;
  int32_t startup_phase;
  int32_t check_buffer_size;
  int16_t last_delay_diff;
  SkewResampler* resampler;
  int32_t skew_frame_counter;
  int32_t resample;
  float skew;
  RingBuffer* far_pre_buf;
  int32_t far_started;
  AecCore* core;
  int16_t peak_level;
  int16_t running_peak;  // this instance's peak since the last report
  int32_t frame_counter;
  int32_t far_frames;
  int32_t near_frames;
  int32_t last_difference;
  RingBuffer* narrow_in;
  RingBuffer* narrow_out;
  float block_in[kAecMaxBands][kEcFrameLen];
  float block_out[kAecMaxBands][kEcFrameLen];
  // Twice a frame, since a skew of -0.5 makes 160 samples into as many as 320.
  float resampled[2 * kEcFrameLen];
};
