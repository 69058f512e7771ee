/*
 * Declares the state one echo canceller wrapper carries from call to call: stream format and
 * switches, the canceller instance, the echo-leak detector, the far-end aligner, dump files and
 * scratch frames. The settings asked for sit beside those in force.
 */
#pragma once
// The echo canceller wrapper's record, for the wrapper and its tests.
#include <cstdint>
#include <cstdio>

#include "apm/aec/aec_wrapper.h"
#include "apm/aec/afp.h"
#include "apm/aec/echo_canceller.h"

// Room for three bands of 160 samples, 480 in all.
constexpr int kAecWrapperMaxFrame = 480;

struct AecWrapperConfig {
  int16_t nlp_mode;
  int16_t skew_mode;
  int16_t metrics_mode;
  int32_t delay_logging;
};

struct AecWrapper {
  int32_t sample_rate;
  int32_t frame_len;
  int32_t band_len;
  int32_t bands;
  int32_t nlp_mode;  // configured
  int32_t enable_speex;
  int32_t extended_filter;
  int32_t refined_filter;
  int32_t delay_agnostic;
  int32_t reinit_request;
  int32_t dump_on;
  AecWrapperConfig config;  // in force
  EchoCanceller* instance;
  AecLeak leak;
  ECAlign align;
  float delay_estimate;
  float output_match;
  int32_t leak_ms;
  float leak_rate;
  // Kept by Aec_Init.
  int32_t hardware_aec;
  int32_t echo_leak;
  // ReinitRequestReplaysTheSavedFarFrame expects the latest buffered far frame here after a
  // re-initialisation, which empties the instance and feeds it this frame again.
  float saved_far[kAecWrapperMaxFrame];
  int32_t delay_found;
  int16_t dump_scratch[kAecWrapperMaxFrame];
  FILE* dump_near;
  FILE* dump_far;
  FILE* dump_out;
  FILE* dump_info;
  int32_t near_frames;
  int32_t far_frames;
  float far_level;
  int32_t loud_countdown;
  int32_t far_active;
  int32_t near_started;
  int16_t far16[kAecWrapperMaxFrame];
  int16_t near16[kAecWrapperMaxFrame];
  int16_t aligned16[kAecWrapperMaxFrame];
  float aligned[kAecWrapperMaxFrame];
};

// The process-wide outer dump index.
int aec_wrapper_dump_index();
