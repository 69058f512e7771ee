#pragma once
// Block loops of the echo canceller core, reached through a process-wide
// table: plain loops, and SSE2 forms that handle four bins at a time.
// Spectra have 129 bins in separate real and imaginary planes; the far
// history and the filter hold one such spectrum per partition.
#include <cstdint>

#include "apm/dsp/real_fft.h"

constexpr int kAecBins = 129;
constexpr int kAecMaxPartitions = 42;

using AecPlane = float[kAecBins];

// Smoothed spectra of the coherence suppressor.
struct AecCoherence {
  float sd[kAecBins];  // near power
  float se[kAecBins];  // error power
  float sx[kAecBins];  // far power
  float sde[kAecBins][2];  // near x conj(error)
  float sxd[kAecBins][2];  // near x conj(far)
};

struct AecCoreKernels {
  // y += sum over partitions p of X[(x_pos + p) mod partitions] H[p].
  void (*filter_far)(int partitions, int x_pos, const AecPlane* x_re, const AecPlane* x_im,
                     const AecPlane* h_re, const AecPlane* h_im, float* y_re, float* y_im);
  // e /= x_pow + 1e-10; magnitudes above threshold are cut to it; e *= mu.
  void (*scale_error)(float mu, float threshold, const float* x_pow, float* e_re, float* e_im);
  // H[p] += the causal part (first half, scaled 2/256) of conj(X) e, per
  // partition, through `fft`.
  void (*filter_adaptation)(RealFft* fft, int partitions, int x_pos, const AecPlane* x_re,
                            const AecPlane* x_im, const float* e_re, const float* e_im,
                            AecPlane* h_re, AecPlane* h_im);
  // e *= gain per bin.
  void (*suppress)(const float* gain, float* e_re, float* e_im);
  // cohde = |sde|^2 / (sd se + 1e-10), cohxd = |sxd|^2 / (sx sd + 1e-10).
  void (*compute_coherence)(const AecCoherence* coh, float* cohde, float* cohxd);
  // Smooths the coherence spectra with the (old, new) weights of `mult`
  // (1 or 2) and the filter length; sets the divergence state from the
  // error and near sums, and the extreme-divergence flag.
  void (*update_coherence)(int mult, int extended, const float* d_re, const float* d_im,
                           const float* e_re, const float* e_im, const float* x_re,
                           const float* x_im, AecCoherence* coh, int16_t* divergence_state,
                           int32_t* extreme_divergence);
  // Partition with the largest sum of |H|^2; the first on ties, 0 when all
  // are 0.
  int (*partition_delay)(int partitions, const AecPlane* h_re, const AecPlane* h_im);
};

extern const AecCoreKernels kAecCoreKernelsPlain;
bool aec_core_sse2_built();
const AecCoreKernels& aec_core_kernels_sse2();

// Fills the process-wide table once; 1 when it holds the SSE2 forms.
int aec_core_install_kernels();
// The table in use: the installed one unless a test selected another.
const AecCoreKernels& aec_core_kernels();
// Test hook: 0 the plain forms, 1 the SSE2 forms, -1 the installed table.
bool aec_core_select_kernels_for_test(int which);

// Coherence smoothing weights (old, new).
void aec_coherence_weights(int mult, int extended, float* old_weight, float* new_weight);
