#pragma once
// DC removal: a running mean per interleaved channel, subtracted per block.
#include <cstdint>

struct RmdcState {
  float mean[2];
  int32_t length_20ms;  // rate x 0.02, set by rmdc_cfg
  int32_t channels;     // 1 or 2
  int32_t rate;
};

void rmdc_reset(RmdcState* state);
void rmdc_cfg(RmdcState* state);
// m = 0.9 m + 0.1 mean(block) per channel; out = in - m, saturated to int16.
void rmdc_proc(RmdcState* state, const int16_t* in, int count, int16_t* out);
// Float form; `in` and `out` may be the same.
void rmdc_procf(RmdcState* state, const float* in, int count, float* out);
