#pragma once
// Forward real DFT with tables built for one configured size: the same
// transform as real_fft_transform, unscaled, in its raw layout.
#include <cstdint>

#include "apm/dsp/real_fft.h"

struct OptRfftConfig {
  int32_t n;
  uint64_t ip[kRealFftIpWords];
  float w[kRealFftTableFloats];
  float scale;  // 1 / (n / 2), for callers that normalise
};

// Stores n and the scale and builds the tables; n of 513 or more is a fatal
// check. Returns 0.
int opt_rfftcfg(OptRfftConfig* cfg, int n);
// Forward transform of n floats in place; -1 (data untouched) when n is not
// the configured size.
int opt_rfft(OptRfftConfig* cfg, float* data, int n);
// Expands the raw layout into n real and n imaginary values (usual sign).
void opt_rfft_unpack(float* re, float* im, const float* packed, int n);
