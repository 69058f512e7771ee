#pragma once
// Real DFT of power-of-two sizes 4..512 in single precision, in place, with
// prebuilt tables kept by the caller, and wrappers in the packed layout:
// element 0 = Re X0; elements 2k-1, 2k = Re Xk, Im Xk (1 <= k < n/2);
// element n-1 = Re X(n/2); Xk = sum x[j] e^(-2 pi i jk/n).
#include <cstdint>

constexpr int kRealFftMaxSize = 512;
constexpr int kRealFftIpWords = 256;
constexpr int kRealFftTableFloats = 256;

struct RealFft {
  float scratch[kRealFftMaxSize];
  // ip[0], ip[1]: sizes of the tables built (a quarter of the transform
  // size they serve); the bit-reversal table follows. ip[0] = 0 forces the
  // next transform to rebuild the tables.
  uint64_t ip[kRealFftIpWords];
  float w[kRealFftTableFloats];  // twiddles for the size in ip[0]
  int32_t n;
};

// Sets n, clears the scratch and builds the tables.
void real_fft_init(RealFft* fft, int n);

// In place on n floats (n a power of two, 4 <= n <= 512). sign >= 0,
// forward: a[0] = sum x, a[1] = sum x (-1)^j, a[2k] = sum x[j] cos(2 pi jk/n),
// a[2k+1] = sum x[j] sin(2 pi jk/n). sign < 0: the inverse, unscaled (a round
// trip multiplies by n/2). Tables are built when ip[0] or ip[1] is too small
// for n; tables built for a larger size serve smaller ones.
void real_fft_transform(int n, int sign, float* a, uint64_t* ip, float* w);

// Packed spectrum scaled by 1/n; `in` and `out` may be the same.
void real_fft_forward(RealFft* fft, const float* in, float* out);
// Inverse of real_fft_forward: the unscaled sum of the packed bins.
void real_fft_inverse(RealFft* fft, const float* in, float* out);

// 1: the vector butterflies are in use.
int32_t real_fft_sse2_enabled();

// The four inner kernels, one process-wide set fixed at compile time. The
// butterflies use 4-wide single-precision vector operations.
//   m: complex size (n / 2); w: twiddle table built for a larger or equal
//   size, read with `stride`.
struct RealFftKernels {
  void (*first_stage)(int m, float* a);
  void (*middle_stage)(int m, int span, float* a, const float* w, int stride);
  void (*forward_post)(int m, float* a, const float* w, int stride);
  void (*backward_pre)(int m, float* a, const float* w, int stride);
};
extern const RealFftKernels kRealFftKernels;
