#pragma once
// Block loops of the adaptive echo filter, reached through a process-wide
// table: plain loops, and SSE2 forms that handle 16 floats (8 complex bins)
// per iteration. Spectra are in the packed real layout (element 0 bin 0,
// elements 2k-1 and 2k bin k, element N-1 bin N/2).
#include <cstdint>

struct MdfKernels {
  // acc = sum over `blocks` blocks (stride N) of X_b W_b, complex products;
  // bins 0 and N/2 are real products.
  void (*spectral_mul_accum)(const float* X, const float* W, float* acc, int N, int blocks);
  // prop[i] = sqrt(1 + sum over P channel pairs (stride pair_stride blocks)
  // of block i's W^2); returns the lowest block whose value is the largest
  // and above 1 (0 if none); then normalises prop.
  int32_t (*prop_step)(const float* W, int N, int M, int P, int pair_stride, float* prop);
  // out bin k = p power_1[k] conj(X_k) Y_k.
  void (*weighted_conj_mul)(const float* power_1, float p, const float* X, const float* Y,
                            float* out, int N);
};

extern const MdfKernels kMdfKernelsPlain;
// True where the SSE2 forms are built into this binary.
bool mdf_sse2_built();
// The SSE2 forms; null entries where they are not built.
const MdfKernels& mdf_kernels_sse2();

// Fills the process-wide table once (plain, then SSE2 when the processor has
// it and the engine's SSE2 switch is on); returns 1 when it holds SSE2.
int mdf_install_kernels();
// The table in use: the installed one unless a test selected another.
const MdfKernels& mdf_kernels();

// Test hook: 0 the plain forms, 1 the SSE2 forms, -1 back to the installed
// table. False when the choice is not built.
bool mdf_select_kernels_for_test(int which);
