/*
 * Wraps real_fft_transform with tables prepared once by opt_rfftcfg, so that later calls of that
 * size skip the build.
 */
#include "apm/dsp/opt_rfft.h"

#include <cstring>

#include "foundation/rtc_base/checks.h"

int opt_rfftcfg(OptRfftConfig* cfg, int n) {
  RTC_CHECK_LE(n, kRealFftMaxSize);
  cfg->n = n;
  cfg->scale = 1.0f / static_cast<float>(n / 2);
  // Zero table sizes make the transform of the cleared scratch build the tables.
  cfg->ip[0] = 0;
  cfg->ip[1] = 0;
  float scratch[kRealFftMaxSize] = {};
  real_fft_transform(n, 1, scratch, cfg->ip, cfg->w);
  return 0;
}

int opt_rfft(OptRfftConfig* cfg, float* data, int n) {
  if (n != cfg->n) return -1;
  real_fft_transform(n, 1, data, cfg->ip, cfg->w);
  return 0;
}

void opt_rfft_unpack(float* re, float* im, const float* packed, int n) {
  const int half = n / 2;
  re[0] = packed[0];
  im[0] = 0.0f;
  re[half] = packed[1];
  im[half] = 0.0f;
  for (int k = 1; k < half; ++k) {
    // The raw layout holds sums with +sin, hence the sign change on the imaginary part.
    re[k] = packed[2 * k];
    im[k] = -packed[2 * k + 1];
  }
  // Upper bins are conjugate mirrors: for n = 8, bin 5 comes from bin 3.
  for (int k = half + 1; k < n; ++k) {
    re[k] = re[n - k];
    im[k] = -im[n - k];
  }
}
