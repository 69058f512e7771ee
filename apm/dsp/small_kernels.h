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

// Halves the rate of `in` (length / 2 outputs; an odd last sample is
// ignored) with two fixed-point all-pass chains; `state` holds 8 words kept
// by the caller between calls (zero them to start).
void DownsampleBy2(const int16_t* in, int length, int16_t* out, int32_t* state);

// Clamps to [-32768, 32767] and truncates toward zero.
void float_to_s16(const float* in, int count, int16_t* out);

// `count` values in 0..32767 from the caller's seed; returns count (0 and
// nothing written for count < 1).
int16_t RandUArray(int16_t* out, int16_t count, uint32_t* seed);
