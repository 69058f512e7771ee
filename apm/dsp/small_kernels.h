#pragma once
// Small integer kernels of the engine.
#include <cstdint>

// Fixed-point square root: a fifth-order series of sqrt(1 + z) on the
// normalised value, exact at powers of four and within 0.1 % from 10^6 up.
// The most negative value is taken as 0x7FFFFFFF.
int32_t spl_sqrt(int32_t value);

// Largest magnitude, at most 32767; 0 for an empty block.
int16_t max_abs_w16(const int16_t* samples, int count);

// a < b: splits the interleaved block in1 of n samples into out1 (even
// samples) and out2 (odd samples). Otherwise interleaves n samples of in1
// and in2 into out1.
void stereo_split_join(int a, int b, int n, const int16_t* in1, const int16_t* in2,
                       int16_t* out1, int16_t* out2);

// 1 when the processor has the feature (0: SSE2, 1: SSE3), from the CPU
// identification leaf 1.
int cpu_has_feature(int feature);
// The process-wide entry through which the vector kernels are chosen.
using CpuFeatureFn = int (*)(int feature);
extern const CpuFeatureFn apm_cpu_info;
