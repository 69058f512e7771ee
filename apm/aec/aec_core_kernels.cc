/*
 * Holds the portable bin-by-bin loops of the adaptive filter and the coherence measure, and
 * decides which table of loops callers get. aec_core_kernels() returns a test's selection if one
 * is set, otherwise the table that the first call installs after checking the build and the CPU.
 * The loops keep no state of their own: spectra, filter and flags belong to the caller.
 * ComputeCoherence reads the spectra that UpdateCoherence smooths, and FilterAdaptation expects
 * the error in the form ScaleError leaves it.
 */
#include "apm/aec/aec_core_kernels.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "apm/dsp/small_kernels.h"

namespace {

void FilterFar(int partitions, int x_pos, const AecPlane* x_re, const AecPlane* x_im,
               const AecPlane* h_re, const AecPlane* h_im, float* y_re, float* y_im) {
  for (int p = 0; p < partitions; ++p) {
    // The history is circular while the filter is not: with 12 partitions and x_pos 10, partitions
    // 0, 1, 2 read slots 10, 11, 0.
    const int xp = (x_pos + p) % partitions;
    for (int j = 0; j < kAecBins; ++j) {
      // Adds to y, so the caller must clear it before the first partition.
      y_re[j] += x_re[xp][j] * h_re[p][j] - x_im[xp][j] * h_im[p][j];
      y_im[j] += x_re[xp][j] * h_im[p][j] + x_im[xp][j] * h_re[p][j];
    }
  }
}

void ScaleError(float mu, float threshold, const float* x_pow, float* e_re, float* e_im) {
  for (int j = 0; j < kAecBins; ++j) {
    e_re[j] /= x_pow[j] + 1e-10f;
    e_im[j] /= x_pow[j] + 1e-10f;
    const float abs_e = std::sqrt(e_re[j] * e_re[j] + e_im[j] * e_im[j]);
    // The cut comes before mu, so no bin's step exceeds about mu * threshold. With x_pow 1 and
    // threshold 1, an error of (3, 4) has magnitude 5 and becomes (0.6, 0.8).
    if (abs_e > threshold) {
      const float scale = threshold / (abs_e + 1e-10f);
      e_re[j] *= scale;
      e_im[j] *= scale;
    }
    e_re[j] *= mu;
    e_im[j] *= mu;
  }
}

void FilterAdaptation(RealFft* fft, int partitions, int x_pos, const AecPlane* x_re,
                      const AecPlane* x_im, const float* e_re, const float* e_im, AecPlane* h_re,
                      AecPlane* h_im) {
  float a[256];
  for (int p = 0; p < partitions; ++p) {
    const int xp = (x_pos + p) % partitions;
    for (int j = 0; j < 128; ++j) {
      a[2 * j] = x_re[xp][j] * e_re[j] + x_im[xp][j] * e_im[j];
      a[2 * j + 1] = x_re[xp][j] * e_im[j] - x_im[xp][j] * e_re[j];
    }
    // The packed transform keeps the real bin 128 in a[1], replacing the imaginary part of bin 0
    // that the loop wrote there.
    a[1] = x_re[xp][128] * e_re[128] + x_im[xp][128] * e_im[128];
    real_fft_transform(256, -1, a, fft->ip, fft->w);
    const float scale = 2.0f / 256.0f;
    for (int j = 0; j < 128; ++j) a[j] *= scale;
    // Clearing the second half keeps each partition at 128 taps; without it the circular
    // wrap-around of the product would leak into the filter.
    for (int j = 128; j < 256; ++j) a[j] = 0.0f;
    real_fft_transform(256, 1, a, fft->ip, fft->w);
    h_re[p][0] += a[0];
    h_re[p][128] += a[1];
    for (int j = 1; j < 128; ++j) {
      h_re[p][j] += a[2 * j];
      h_im[p][j] += a[2 * j + 1];
    }
  }
}

void Suppress(const float* gain, float* e_re, float* e_im) {
  for (int j = 0; j < kAecBins; ++j) {
    e_re[j] *= gain[j];
    e_im[j] *= gain[j];
  }
}

void ComputeCoherence(const AecCoherence* c, float* cohde, float* cohxd) {
  for (int j = 0; j < kAecBins; ++j) {
    cohde[j] = (c->sde[j][0] * c->sde[j][0] + c->sde[j][1] * c->sde[j][1]) /
               (c->sd[j] * c->se[j] + 1e-10f);
    cohxd[j] = (c->sxd[j][0] * c->sxd[j][0] + c->sxd[j][1] * c->sxd[j][1]) /
               (c->sx[j] * c->sd[j] + 1e-10f);
  }
}

void UpdateCoherence(int mult, int extended, const float* d_re, const float* d_im,
                     const float* e_re, const float* e_im, const float* x_re, const float* x_im,
                     AecCoherence* c, int16_t* divergence_state, int32_t* extreme) {
  float g0;
  float g1;
  aec_coherence_weights(mult, extended, &g0, &g1);
  float sum_d = 0.0f;
  float sum_e = 0.0f;
  for (int j = 0; j < kAecBins; ++j) {
    c->sd[j] = g0 * c->sd[j] + g1 * (d_re[j] * d_re[j] + d_im[j] * d_im[j]);
    c->se[j] = g0 * c->se[j] + g1 * (e_re[j] * e_re[j] + e_im[j] * e_im[j]);
    // The floor of 15 keeps the far power, a divisor in ComputeCoherence, from fading to zero
    // while the far end is silent.
    c->sx[j] = g0 * c->sx[j] + g1 * std::max(x_re[j] * x_re[j] + x_im[j] * x_im[j], 15.0f);
    c->sde[j][0] = g0 * c->sde[j][0] + g1 * (d_re[j] * e_re[j] + d_im[j] * e_im[j]);
    c->sde[j][1] = g0 * c->sde[j][1] + g1 * (d_im[j] * e_re[j] - d_re[j] * e_im[j]);
    c->sxd[j][0] = g0 * c->sxd[j][0] + g1 * (d_re[j] * x_re[j] + d_im[j] * x_im[j]);
    c->sxd[j][1] = g0 * c->sxd[j][1] + g1 * (d_im[j] * x_re[j] - d_re[j] * x_im[j]);
    sum_d += c->sd[j];
    sum_e += c->se[j];
  }
  // Hysteresis: with sum_d 100 the state sets above 100 but clears only once sum_e is down to
  // about 95.2, so 97 keeps whichever state was there. The extreme flag has no memory.
  const float factor = *divergence_state ? 1.05f : 1.0f;
  *divergence_state = factor * sum_e > sum_d ? 1 : 0;
  *extreme = sum_e > 19.95f * sum_d ? 1 : 0;
}

int PartitionDelay(int partitions, const AecPlane* h_re, const AecPlane* h_im) {
  float best = 0.0f;
  int index = 0;
  for (int p = 0; p < partitions; ++p) {
    float sum = 0.0f;
    for (int j = 0; j < kAecBins; ++j) sum += h_re[p][j] * h_re[p][j] + h_im[p][j] * h_im[p][j];
    // A NaN sum fails this comparison, so such a partition is not chosen.
    if (sum > best) {
      best = sum;
      index = p;
    }
  }
  return index;
}

AecCoreKernels g_installed;
std::once_flag g_once;
int g_installed_sse2 = 0;
// Null means no test selection, and the installed table applies.
std::atomic<const AecCoreKernels*> g_active{nullptr};

}  // namespace

const AecCoreKernels kAecCoreKernelsPlain = {FilterFar,        ScaleError,      FilterAdaptation,
                                             Suppress,         ComputeCoherence, UpdateCoherence,
                                             PartitionDelay};

// Each pair sums to 1, so steady input settles at its own power. After ten further blocks a
// block's share has shrunk to about 0.35 with 0.9, and 0.48 with 0.93.
void aec_coherence_weights(int mult, int extended, float* old_weight, float* new_weight) {
  if (mult == 2 && !extended) {
    *old_weight = 0.93f;
    *new_weight = 0.07f;
  } else {
    *old_weight = 0.9f;
    *new_weight = 0.1f;
  }
}

int aec_core_install_kernels() {
  std::call_once(g_once, [] {
    g_installed = kAecCoreKernelsPlain;
    // Without the build check, the copied table could hold only null pointers.
    if (aec_core_sse2_built() && apm_cpu_info(0) == 1) {
      g_installed = aec_core_kernels_sse2();
      g_installed_sse2 = 1;
    }
  });
  return g_installed_sse2;
}

const AecCoreKernels& aec_core_kernels() {
  const AecCoreKernels* active = g_active.load(std::memory_order_acquire);
  if (active != nullptr) return *active;
  aec_core_install_kernels();
  return g_installed;
}

bool aec_core_select_kernels_for_test(int which) {
  aec_core_install_kernels();
  switch (which) {
    case 0:
      g_active.store(&kAecCoreKernelsPlain, std::memory_order_release);
      return true;
    case 1:
      // A refusal leaves the earlier selection in force.
      if (!aec_core_sse2_built()) return false;
      g_active.store(&aec_core_kernels_sse2(), std::memory_order_release);
      return true;
    default:
      g_active.store(nullptr, std::memory_order_release);
      return true;
  }
}
