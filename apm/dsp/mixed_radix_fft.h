#pragma once
// Forward complex FFT of lengths whose prime factors are 2, 3 and 5, scaled
// by 1/N: mixed-radix decimation in time after a digit-reversal copy.
#include <cstddef>
#include <cstdint>

struct CfftComplex {
  float r;
  float i;
};

constexpr int kCfftMaxStages = 8;

struct CfftState {
  int32_t nfft;
  float scale;    // 1/N, applied on input
  int32_t shift;  // -1: owns its twiddles; else N x 2^shift is the owner's length
  int16_t factors[2 * kCfftMaxStages];  // per stage: radix p, remaining length m
  int16_t* bitrev;                      // input index -> output index
  const CfftComplex* twiddles;          // e^(-2 pi i k / N_owner)
};

// With `lenmem`, the record goes into `mem` when *lenmem is large enough
// (the needed size is written back; null otherwise). With `base`, its
// twiddle table is shared (base length N x 2^k). Null, with nothing left
// allocated, when memory is short, a factor above 5 is needed or the base
// does not fit.
CfftState* cfft_alloc_twiddles(int nfft, void* mem, size_t* lenmem, const CfftState* base);
CfftState* cfft_alloc(int nfft);
void cfft_free(CfftState* st);
// out = (1/N) DFT(in), X[k] = sum x[n] e^(-2 pi i nk/N); in != out.
void cfft_forward(const CfftState* st, const CfftComplex* in, CfftComplex* out);
