/*
 * Holds the plain loops behind the filter's three block operations and decides which table of
 * loops callers get. The first use runs a once-only install that starts from the plain table and
 * swaps in the SSE2 one if build, processor and FFT switch all agree. Lookups return that
 * installed table unless an atomic override pointer is set, and null there means no override.
 */
#include "apm/aec/mdf_kernels.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "apm/dsp/real_fft.h"
#include "apm/dsp/small_kernels.h"

namespace {

void SpectralMulAccum(const float* X, const float* W, float* acc, int N, int blocks) {
  for (int i = 0; i < N; ++i) acc[i] = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const float* x = X + b * N;
    const float* w = W + b * N;
    acc[0] += x[0] * w[0];
    for (int j = 1; j < N - 1; j += 2) {
      acc[j] += x[j] * w[j] - x[j + 1] * w[j + 1];
      acc[j + 1] += x[j] * w[j + 1] + x[j + 1] * w[j];
    }
    acc[N - 1] += x[N - 1] * w[N - 1];
  }
}

// Starting max_sum at 1 with a strict comparison leaves ties to the lower block. Block energies 0
// and 3 give roots 1 and 2; adding a tenth of the maximum makes 1.2 and 2.2, prop_sum is 4.4, and
// the shares become 0.27 and 0.495.
int32_t PropStep(const float* W, int N, int M, int P, int pair_stride, float* prop) {
  float max_sum = 1.0f;
  int32_t index = 0;
  for (int i = 0; i < M; ++i) {
    float sum = 1.0f;
    for (int p = 0; p < P; ++p) {
      const float* w = W + (static_cast<long>(p) * pair_stride + i) * N;
      for (int j = 0; j < N; ++j) sum += w[j] * w[j];
    }
    prop[i] = std::sqrt(sum);
    if (prop[i] > max_sum) {
      max_sum = prop[i];
      index = i;
    }
  }
  float prop_sum = 1.0f;
  for (int i = 0; i < M; ++i) {
    prop[i] += 0.1f * max_sum;
    prop_sum += prop[i];
  }
  for (int i = 0; i < M; ++i) prop[i] = 0.99f * prop[i] / prop_sum;
  return index;
}

void WeightedConjMul(const float* power_1, float p, const float* X, const float* Y, float* out,
                     int N) {
  out[0] = p * power_1[0] * X[0] * Y[0];
  for (int j = 1, k = 1; j < N - 1; j += 2, ++k) {
    const float f = p * power_1[k];
    out[j] = f * (X[j] * Y[j] + X[j + 1] * Y[j + 1]);
    out[j + 1] = f * (X[j] * Y[j + 1] - X[j + 1] * Y[j]);
  }
  out[N - 1] = p * power_1[N / 2] * X[N - 1] * Y[N - 1];
}

MdfKernels g_installed;
std::once_flag g_install_once;
int g_installed_sse2 = 0;
std::atomic<const MdfKernels*> g_active{nullptr};

}  // namespace

const MdfKernels kMdfKernelsPlain = {SpectralMulAccum, PropStep, WeightedConjMul};

int mdf_install_kernels() {
  std::call_once(g_install_once, [] {
    g_installed = kMdfKernelsPlain;
    if (mdf_sse2_built() && apm_cpu_info(0) == 1 && real_fft_sse2_enabled() == 1) {
      g_installed = mdf_kernels_sse2();
      g_installed_sse2 = 1;
    }
  });
  return g_installed_sse2;
}

const MdfKernels& mdf_kernels() {
  const MdfKernels* active = g_active.load(std::memory_order_acquire);
  if (active != nullptr) return *active;
  mdf_install_kernels();
  return g_installed;
}

// Asking for SSE2 where it is not built returns false and leaves the earlier choice in place.
// Values other than 0 and 1 clear the override.
bool mdf_select_kernels_for_test(int which) {
  mdf_install_kernels();
  switch (which) {
    case 0:
      g_active.store(&kMdfKernelsPlain, std::memory_order_release);
      return true;
    case 1:
      if (!mdf_sse2_built()) return false;
      g_active.store(&mdf_kernels_sse2(), std::memory_order_release);
      return true;
    default:
      g_active.store(nullptr, std::memory_order_release);
      return true;
  }
}
