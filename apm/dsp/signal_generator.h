#pragma once
// Signal generator: a sine, uniform white noise or Gaussian-like noise at a
// level in dB relative to full scale (32768), alone or applied to a 16-bit
// block.
#include <cstdint>

constexpr int32_t kGrTypeGaussian = 0;
constexpr int32_t kGrTypeUniform = 1;
constexpr int32_t kGrTypeSine = 8;

struct SignalGenerator {
  uint32_t seed;  // below 2^20; 13579 after gr_init
  float phase;    // radians
  int32_t phase_set;
  float amplitude;        // set by gr_cfg
  float phase_increment;  // set by gr_cfg
  // Written by the user before gr_cfg.
  int32_t type;
  float level;  // dB
  float frequency;
  float initial_phase;
  int32_t rate;
  int32_t full_rate;  // 1: one value per sample; else one per pair of samples
  int32_t mult;       // sine with an input: 1 multiplies, 0 adds
};

void gr_init(SignalGenerator* g);
void gr_cfg(SignalGenerator* g);
// Writes n samples; `in` may be null. An unknown type or n <= 0 writes
// nothing.
void gr_proc(SignalGenerator* g, const int16_t* in, int n, int16_t* out);
