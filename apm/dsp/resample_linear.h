#pragma once
// Fixed-ratio resampler by linear interpolation, for one channel or two
// interleaved channels of 16-bit samples.
#include <cstdint>

constexpr int kResampleMaxUp = 4800;
constexpr int kResampleMaxDown = 6400;
constexpr int kResampleMaxOrder = 80;
constexpr int kResampleMethodLinear = 5;

struct ResampleHistory {
  int32_t phase;
  int32_t position;  // input position carried into the next call
  int16_t last;      // last input sample of the previous call
};

struct Resampler;
using ResampleMethod = int (*)(Resampler* r, ResampleHistory* h, const int16_t* in, int n,
                               int in_stride, int16_t* out, int out_stride);

struct Resampler {
  ResampleHistory history[2];
  int32_t up;    // L = out rate / gcd
  int32_t down;  // M = in rate / gcd
  int32_t step[kResampleMaxUp];
  float weight_new[kResampleMaxUp];
  float weight_old[kResampleMaxUp];
  ResampleMethod method;
  // Set by the caller before resample_init.
  int32_t in_rate;
  int32_t channels;  // 1 or 2
  int32_t out_rate;
  int32_t order;     // at most 80; unused by linear interpolation
  int32_t method_id; // 5: linear interpolation
};

// resample_cfg, then clears both channel histories.
void resample_init(Resampler* r);
// Derives L and M, checks the limits (fatal), selects the method and builds
// its tables, resets the histories.
void resample_cfg(Resampler* r);
// Resamples `n` samples (interleaved when two channels); `out` needs room for
// (L / M + 1) x n samples. Returns 0.
int resample_proc(Resampler* r, const int16_t* in, int n, int16_t* out, int* out_count);
