// SSE2 forms of the echo canceller core's block loops: four bins at a time
// over bins 0..127, the last bin (128) in plain code.
#include "apm/aec/aec_core_kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace {

inline float HorizontalSum(__m128 v) {
  float lanes[4];
  _mm_storeu_ps(lanes, v);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

void FilterFarSse2(int partitions, int x_pos, const AecPlane* x_re, const AecPlane* x_im,
                   const AecPlane* h_re, const AecPlane* h_im, float* y_re, float* y_im) {
  for (int p = 0; p < partitions; ++p) {
    const int xp = (x_pos + p) % partitions;
    for (int j = 0; j < 128; j += 4) {
      const __m128 xr = _mm_loadu_ps(&x_re[xp][j]);
      const __m128 xi = _mm_loadu_ps(&x_im[xp][j]);
      const __m128 hr = _mm_loadu_ps(&h_re[p][j]);
      const __m128 hi = _mm_loadu_ps(&h_im[p][j]);
      const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, hr), _mm_mul_ps(xi, hi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(xr, hi), _mm_mul_ps(xi, hr));
      _mm_storeu_ps(y_re + j, _mm_add_ps(_mm_loadu_ps(y_re + j), re));
      _mm_storeu_ps(y_im + j, _mm_add_ps(_mm_loadu_ps(y_im + j), im));
    }
    y_re[128] += x_re[xp][128] * h_re[p][128] - x_im[xp][128] * h_im[p][128];
    y_im[128] += x_re[xp][128] * h_im[p][128] + x_im[xp][128] * h_re[p][128];
  }
}

void ScaleErrorSse2(float mu, float threshold, const float* x_pow, float* e_re, float* e_im) {
  const __m128 k1e10 = _mm_set1_ps(1e-10f);
  const __m128 kmu = _mm_set1_ps(mu);
  const __m128 kth = _mm_set1_ps(threshold);
  for (int j = 0; j < 128; j += 4) {
    const __m128 d = _mm_add_ps(_mm_loadu_ps(x_pow + j), k1e10);
    __m128 re = _mm_div_ps(_mm_loadu_ps(e_re + j), d);
    __m128 im = _mm_div_ps(_mm_loadu_ps(e_im + j), d);
    const __m128 abs_e = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
    const __m128 over = _mm_cmpgt_ps(abs_e, kth);
    const __m128 scale = _mm_div_ps(kth, _mm_add_ps(abs_e, k1e10));
    const __m128 cut_re = _mm_mul_ps(re, scale);
    const __m128 cut_im = _mm_mul_ps(im, scale);
    re = _mm_or_ps(_mm_and_ps(over, cut_re), _mm_andnot_ps(over, re));
    im = _mm_or_ps(_mm_and_ps(over, cut_im), _mm_andnot_ps(over, im));
    _mm_storeu_ps(e_re + j, _mm_mul_ps(re, kmu));
    _mm_storeu_ps(e_im + j, _mm_mul_ps(im, kmu));
  }
  const int j = 128;
  e_re[j] /= x_pow[j] + 1e-10f;
  e_im[j] /= x_pow[j] + 1e-10f;
  const float abs_e = std::sqrt(e_re[j] * e_re[j] + e_im[j] * e_im[j]);
  if (abs_e > threshold) {
    const float cut = threshold / (abs_e + 1e-10f);
    e_re[j] *= cut;
    e_im[j] *= cut;
  }
  e_re[j] *= mu;
  e_im[j] *= mu;
}

void FilterAdaptationSse2(RealFft* fft, int partitions, int x_pos, const AecPlane* x_re,
                          const AecPlane* x_im, const float* e_re, const float* e_im,
                          AecPlane* h_re, AecPlane* h_im) {
  alignas(16) float a[256];
  const __m128 scale = _mm_set1_ps(2.0f / 256.0f);
  const __m128 zero = _mm_setzero_ps();
  for (int p = 0; p < partitions; ++p) {
    const int xp = (x_pos + p) % partitions;
    for (int j = 0; j < 128; j += 4) {
      const __m128 xr = _mm_loadu_ps(&x_re[xp][j]);
      const __m128 xi = _mm_loadu_ps(&x_im[xp][j]);
      const __m128 er = _mm_loadu_ps(e_re + j);
      const __m128 ei = _mm_loadu_ps(e_im + j);
      const __m128 re = _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei));
      const __m128 im = _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er));
      _mm_store_ps(a + 2 * j, _mm_unpacklo_ps(re, im));
      _mm_store_ps(a + 2 * j + 4, _mm_unpackhi_ps(re, im));
    }
    a[1] = x_re[xp][128] * e_re[128] + x_im[xp][128] * e_im[128];
    real_fft_transform(256, -1, a, fft->ip, fft->w);
    for (int j = 0; j < 128; j += 4) {
      _mm_store_ps(a + j, _mm_mul_ps(_mm_load_ps(a + j), scale));
      _mm_store_ps(a + 128 + j, zero);
    }
    real_fft_transform(256, 1, a, fft->ip, fft->w);
    const float last = a[1];
    a[1] = 0.0f;
    for (int j = 0; j < 128; j += 4) {
      const __m128 v0 = _mm_load_ps(a + 2 * j);
      const __m128 v1 = _mm_load_ps(a + 2 * j + 4);
      const __m128 re = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 im = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_storeu_ps(&h_re[p][j], _mm_add_ps(_mm_loadu_ps(&h_re[p][j]), re));
      _mm_storeu_ps(&h_im[p][j], _mm_add_ps(_mm_loadu_ps(&h_im[p][j]), im));
    }
    h_re[p][128] += last;
  }
}

void SuppressSse2(const float* gain, float* e_re, float* e_im) {
  for (int j = 0; j < 128; j += 4) {
    const __m128 g = _mm_loadu_ps(gain + j);
    _mm_storeu_ps(e_re + j, _mm_mul_ps(_mm_loadu_ps(e_re + j), g));
    _mm_storeu_ps(e_im + j, _mm_mul_ps(_mm_loadu_ps(e_im + j), g));
  }
  e_re[128] *= gain[128];
  e_im[128] *= gain[128];
}

// Loads bins j..j+3 of an interleaved complex array as real and imaginary
// vectors.
inline void LoadComplex(const float (*z)[2], int j, __m128* re, __m128* im) {
  const __m128 a = _mm_loadu_ps(&z[j][0]);
  const __m128 b = _mm_loadu_ps(&z[j + 2][0]);
  *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void StoreComplex(float (*z)[2], int j, __m128 re, __m128 im) {
  _mm_storeu_ps(&z[j][0], _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(&z[j + 2][0], _mm_unpackhi_ps(re, im));
}

void ComputeCoherenceSse2(const AecCoherence* c, float* cohde, float* cohxd) {
  const __m128 k1e10 = _mm_set1_ps(1e-10f);
  for (int j = 0; j < 128; j += 4) {
    __m128 de_re, de_im, xd_re, xd_im;
    LoadComplex(c->sde, j, &de_re, &de_im);
    LoadComplex(c->sxd, j, &xd_re, &xd_im);
    const __m128 sd = _mm_loadu_ps(c->sd + j);
    const __m128 se = _mm_loadu_ps(c->se + j);
    const __m128 sx = _mm_loadu_ps(c->sx + j);
    const __m128 de2 = _mm_add_ps(_mm_mul_ps(de_re, de_re), _mm_mul_ps(de_im, de_im));
    const __m128 xd2 = _mm_add_ps(_mm_mul_ps(xd_re, xd_re), _mm_mul_ps(xd_im, xd_im));
    _mm_storeu_ps(cohde + j, _mm_div_ps(de2, _mm_add_ps(_mm_mul_ps(sd, se), k1e10)));
    _mm_storeu_ps(cohxd + j, _mm_div_ps(xd2, _mm_add_ps(_mm_mul_ps(sx, sd), k1e10)));
  }
  const int j = 128;
  cohde[j] = (c->sde[j][0] * c->sde[j][0] + c->sde[j][1] * c->sde[j][1]) /
             (c->sd[j] * c->se[j] + 1e-10f);
  cohxd[j] = (c->sxd[j][0] * c->sxd[j][0] + c->sxd[j][1] * c->sxd[j][1]) /
             (c->sx[j] * c->sd[j] + 1e-10f);
}

void UpdateCoherenceSse2(int mult, int extended, const float* d_re, const float* d_im,
                         const float* e_re, const float* e_im, const float* x_re,
                         const float* x_im, AecCoherence* c, int16_t* divergence_state,
                         int32_t* extreme) {
  float w0;
  float w1;
  aec_coherence_weights(mult, extended, &w0, &w1);
  const __m128 g0 = _mm_set1_ps(w0);
  const __m128 g1 = _mm_set1_ps(w1);
  const __m128 k15 = _mm_set1_ps(15.0f);
  __m128 sum_d = _mm_setzero_ps();
  __m128 sum_e = _mm_setzero_ps();
  for (int j = 0; j < 128; j += 4) {
    const __m128 dr = _mm_loadu_ps(d_re + j);
    const __m128 di = _mm_loadu_ps(d_im + j);
    const __m128 er = _mm_loadu_ps(e_re + j);
    const __m128 ei = _mm_loadu_ps(e_im + j);
    const __m128 xr = _mm_loadu_ps(x_re + j);
    const __m128 xi = _mm_loadu_ps(x_im + j);
    const __m128 sd = _mm_add_ps(_mm_mul_ps(g0, _mm_loadu_ps(c->sd + j)),
                                 _mm_mul_ps(g1, _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di))));
    const __m128 se = _mm_add_ps(_mm_mul_ps(g0, _mm_loadu_ps(c->se + j)),
                                 _mm_mul_ps(g1, _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei))));
    const __m128 xx = _mm_max_ps(_mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)), k15);
    const __m128 sx = _mm_add_ps(_mm_mul_ps(g0, _mm_loadu_ps(c->sx + j)), _mm_mul_ps(g1, xx));
    _mm_storeu_ps(c->sd + j, sd);
    _mm_storeu_ps(c->se + j, se);
    _mm_storeu_ps(c->sx + j, sx);
    __m128 de_re, de_im, xd_re, xd_im;
    LoadComplex(c->sde, j, &de_re, &de_im);
    LoadComplex(c->sxd, j, &xd_re, &xd_im);
    de_re = _mm_add_ps(_mm_mul_ps(g0, de_re),
                       _mm_mul_ps(g1, _mm_add_ps(_mm_mul_ps(dr, er), _mm_mul_ps(di, ei))));
    de_im = _mm_add_ps(_mm_mul_ps(g0, de_im),
                       _mm_mul_ps(g1, _mm_sub_ps(_mm_mul_ps(di, er), _mm_mul_ps(dr, ei))));
    xd_re = _mm_add_ps(_mm_mul_ps(g0, xd_re),
                       _mm_mul_ps(g1, _mm_add_ps(_mm_mul_ps(dr, xr), _mm_mul_ps(di, xi))));
    xd_im = _mm_add_ps(_mm_mul_ps(g0, xd_im),
                       _mm_mul_ps(g1, _mm_sub_ps(_mm_mul_ps(di, xr), _mm_mul_ps(dr, xi))));
    StoreComplex(c->sde, j, de_re, de_im);
    StoreComplex(c->sxd, j, xd_re, xd_im);
    sum_d = _mm_add_ps(sum_d, sd);
    sum_e = _mm_add_ps(sum_e, se);
  }
  const int j = 128;
  c->sd[j] = w0 * c->sd[j] + w1 * (d_re[j] * d_re[j] + d_im[j] * d_im[j]);
  c->se[j] = w0 * c->se[j] + w1 * (e_re[j] * e_re[j] + e_im[j] * e_im[j]);
  c->sx[j] = w0 * c->sx[j] + w1 * std::max(x_re[j] * x_re[j] + x_im[j] * x_im[j], 15.0f);
  c->sde[j][0] = w0 * c->sde[j][0] + w1 * (d_re[j] * e_re[j] + d_im[j] * e_im[j]);
  c->sde[j][1] = w0 * c->sde[j][1] + w1 * (d_im[j] * e_re[j] - d_re[j] * e_im[j]);
  c->sxd[j][0] = w0 * c->sxd[j][0] + w1 * (d_re[j] * x_re[j] + d_im[j] * x_im[j]);
  c->sxd[j][1] = w0 * c->sxd[j][1] + w1 * (d_im[j] * x_re[j] - d_re[j] * x_im[j]);
  const float total_d = HorizontalSum(sum_d) + c->sd[j];
  const float total_e = HorizontalSum(sum_e) + c->se[j];
  const float factor = *divergence_state ? 1.05f : 1.0f;
  *divergence_state = factor * total_e > total_d ? 1 : 0;
  *extreme = total_e > 19.95f * total_d ? 1 : 0;
}

int PartitionDelaySse2(int partitions, const AecPlane* h_re, const AecPlane* h_im) {
  float best = 0.0f;
  int index = 0;
  for (int p = 0; p < partitions; ++p) {
    __m128 s = _mm_setzero_ps();
    for (int j = 0; j < 128; j += 4) {
      const __m128 r = _mm_loadu_ps(&h_re[p][j]);
      const __m128 i = _mm_loadu_ps(&h_im[p][j]);
      s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
    }
    const float sum =
        HorizontalSum(s) + h_re[p][128] * h_re[p][128] + h_im[p][128] * h_im[p][128];
    if (sum > best) {
      best = sum;
      index = p;
    }
  }
  return index;
}

const AecCoreKernels kSse2 = {FilterFarSse2,        ScaleErrorSse2,      FilterAdaptationSse2,
                              SuppressSse2,         ComputeCoherenceSse2, UpdateCoherenceSse2,
                              PartitionDelaySse2};

}  // namespace

bool aec_core_sse2_built() { return true; }
const AecCoreKernels& aec_core_kernels_sse2() { return kSse2; }

#else

bool aec_core_sse2_built() { return false; }
const AecCoreKernels& aec_core_kernels_sse2() {
  static const AecCoreKernels kNone = {};
  return kNone;
}

#endif
