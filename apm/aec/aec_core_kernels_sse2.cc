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

// The constrained update works on a 128-point complex transform of the
// 256 real samples (even samples in the real part, odd in the imaginary
// part), in split real/imaginary arrays. The inverse runs decimation in
// frequency and leaves the time samples in bit-reversed order; the forward
// runs decimation in time from that order, so no reordering is needed. The
// second half of the time block (complex samples 64..127) sits in the odd
// positions, which the constraint zeroes.
constexpr int kCm = 128;  // complex points

struct AdaptTables {
  // Butterfly twiddles of the stage with distance s at [s + j], j < s:
  // cos and sin of pi j / s.
  alignas(16) float tw_cos[kCm];
  alignas(16) float tw_sin[kCm];
  // cos and sin of 2 pi k / 256 for the real split and merge.
  alignas(16) float split_cos[kCm];
  alignas(16) float split_sin[kCm];
  AdaptTables() {
    for (int s = 1; s < kCm; s *= 2) {
      for (int j = 0; j < s; ++j) {
        tw_cos[s + j] = static_cast<float>(std::cos(M_PI * j / s));
        tw_sin[s + j] = static_cast<float>(std::sin(M_PI * j / s));
      }
    }
    tw_cos[0] = 1.0f;
    tw_sin[0] = 0.0f;
    for (int k = 0; k < kCm; ++k) {
      split_cos[k] = static_cast<float>(std::cos(2.0 * M_PI * k / 256.0));
      split_sin[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 256.0));
    }
  }
};

const AdaptTables& Tables() {
  static const AdaptTables tables;
  return tables;
}

// Lanes in reverse order.
inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// Stages of distance 64 .. 4 of the inverse (twiddles e^(+i pi j/s)).
void InverseStages(float* re, float* im, const AdaptTables& t) {
  for (int s = kCm / 2; s >= 4; s /= 2) {
    for (int b = 0; b < kCm; b += 2 * s) {
      for (int j = 0; j < s; j += 4) {
        float* ur = re + b + j;
        float* ui = im + b + j;
        float* vr = ur + s;
        float* vi = ui + s;
        const __m128 ar = _mm_load_ps(ur);
        const __m128 ai = _mm_load_ps(ui);
        const __m128 br = _mm_load_ps(vr);
        const __m128 bi = _mm_load_ps(vi);
        const __m128 dr = _mm_sub_ps(ar, br);
        const __m128 di = _mm_sub_ps(ai, bi);
        const __m128 c = _mm_load_ps(t.tw_cos + s + j);
        const __m128 sn = _mm_load_ps(t.tw_sin + s + j);
        _mm_store_ps(ur, _mm_add_ps(ar, br));
        _mm_store_ps(ui, _mm_add_ps(ai, bi));
        _mm_store_ps(vr, _mm_sub_ps(_mm_mul_ps(dr, c), _mm_mul_ps(di, sn)));
        _mm_store_ps(vi, _mm_add_ps(_mm_mul_ps(dr, sn), _mm_mul_ps(di, c)));
      }
    }
  }
}

// Stages of distance 4 .. 64 of the forward (twiddles e^(-i pi j/s)).
void ForwardStages(float* re, float* im, const AdaptTables& t) {
  for (int s = 4; s < kCm; s *= 2) {
    for (int b = 0; b < kCm; b += 2 * s) {
      for (int j = 0; j < s; j += 4) {
        float* ur = re + b + j;
        float* ui = im + b + j;
        float* vr = ur + s;
        float* vi = ui + s;
        const __m128 ar = _mm_load_ps(ur);
        const __m128 ai = _mm_load_ps(ui);
        const __m128 br = _mm_load_ps(vr);
        const __m128 bi = _mm_load_ps(vi);
        const __m128 c = _mm_load_ps(t.tw_cos + s + j);
        const __m128 sn = _mm_load_ps(t.tw_sin + s + j);
        const __m128 tr = _mm_add_ps(_mm_mul_ps(br, c), _mm_mul_ps(bi, sn));
        const __m128 ti = _mm_sub_ps(_mm_mul_ps(bi, c), _mm_mul_ps(br, sn));
        _mm_store_ps(ur, _mm_add_ps(ar, tr));
        _mm_store_ps(ui, _mm_add_ps(ai, ti));
        _mm_store_ps(vr, _mm_sub_ps(ar, tr));
        _mm_store_ps(vi, _mm_sub_ps(ai, ti));
      }
    }
  }
}

// The inner stages of both transforms and the constraint, four points at a
// time: inverse distances 2 and 1 (only the even outputs, the first half of
// the time block), zeroing of the odd outputs, forward distances 1 and 2.
void InnerStagesAndConstraint(float* re, float* im) {
  const __m128 sign = _mm_castsi128_ps(_mm_set_epi32(static_cast<int>(0x80000000u),
                                                     static_cast<int>(0x80000000u), 0, 0));
  const __m128 lane3 = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (int b = 0; b < kCm; b += 4) {
    __m128 r = _mm_load_ps(re + b);
    __m128 i = _mm_load_ps(im + b);
    // Inverse, distance 2: [a0 + a2, a1 + a3, a0 - a2, (a1 - a3) i].
    __m128 tr = _mm_add_ps(_mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 0, 1, 0)),
                           _mm_xor_ps(_mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 2, 3, 2)), sign));
    __m128 ti = _mm_add_ps(_mm_shuffle_ps(i, i, _MM_SHUFFLE(1, 0, 1, 0)),
                           _mm_xor_ps(_mm_shuffle_ps(i, i, _MM_SHUFFLE(3, 2, 3, 2)), sign));
    r = _mm_or_ps(_mm_andnot_ps(lane3, tr), _mm_and_ps(lane3, _mm_xor_ps(ti, sign)));
    i = _mm_or_ps(_mm_andnot_ps(lane3, ti), _mm_and_ps(lane3, tr));
    // Inverse distance 1 keeps the sums; the differences are the zeroed
    // half, so the forward distance 1 copies each sum to both lanes.
    r = _mm_add_ps(r, _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 3, 0, 1)));
    i = _mm_add_ps(i, _mm_shuffle_ps(i, i, _MM_SHUFFLE(2, 3, 0, 1)));
    // Forward, distance 2: lane 3 times -i, then [a0 + a2, a1 + t3, a0 - a2, a1 - t3].
    const __m128 r3 = _mm_or_ps(_mm_andnot_ps(lane3, r), _mm_and_ps(lane3, i));
    const __m128 i3 = _mm_or_ps(_mm_andnot_ps(lane3, i), _mm_and_ps(lane3, _mm_xor_ps(r, sign)));
    r = _mm_add_ps(_mm_shuffle_ps(r3, r3, _MM_SHUFFLE(1, 0, 1, 0)),
                   _mm_xor_ps(_mm_shuffle_ps(r3, r3, _MM_SHUFFLE(3, 2, 3, 2)), sign));
    i = _mm_add_ps(_mm_shuffle_ps(i3, i3, _MM_SHUFFLE(1, 0, 1, 0)),
                   _mm_xor_ps(_mm_shuffle_ps(i3, i3, _MM_SHUFFLE(3, 2, 3, 2)), sign));
    _mm_store_ps(re + b, r);
    _mm_store_ps(im + b, i);
  }
}

void FilterAdaptationSse2(RealFft* fft, int partitions, int x_pos, const AecPlane* x_re,
                          const AecPlane* x_im, const float* e_re, const float* e_im,
                          AecPlane* h_re, AecPlane* h_im) {
  (void)fft;  // the update has its own transform
  const AdaptTables& t = Tables();
  // Gradient bins (132 so that the mirrored loads stay inside), the
  // complex block, and the merged spectrum.
  alignas(16) float gr[kCm + 4];
  alignas(16) float gi[kCm + 4];
  alignas(16) float zr[kCm + 4];
  alignas(16) float zi[kCm + 4];
  const __m128 scale = _mm_set1_ps(1.0f / 256.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  for (int p = 0; p < partitions; ++p) {
    const int xp = (x_pos + p) % partitions;
    // Gradient conj(X) E in the planes' convention.
    for (int j = 0; j < kCm; j += 4) {
      const __m128 xr = _mm_loadu_ps(&x_re[xp][j]);
      const __m128 xi = _mm_loadu_ps(&x_im[xp][j]);
      const __m128 er = _mm_loadu_ps(e_re + j);
      const __m128 ei = _mm_loadu_ps(e_im + j);
      _mm_store_ps(gr + j, _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei)));
      _mm_store_ps(gi + j, _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er)));
    }
    gr[kCm] = x_re[xp][kCm] * e_re[kCm] + x_im[xp][kCm] * e_im[kCm];
    gi[0] = 0.0f;  // bins 0 and 128 are real
    gi[kCm] = 0.0f;
    // Split into the complex spectrum of (even, odd) samples, scaled for
    // the exact inverse. The planes hold conjugated bins: X_k = (gr, -gi).
    for (int k = 0; k < kCm; k += 4) {
      const __m128 ar = _mm_load_ps(gr + k);
      const __m128 ai = _mm_load_ps(gi + k);
      const __m128 br = Reverse(_mm_loadu_ps(gr + kCm - k - 3));  // bins 128 - k ..
      const __m128 bi = Reverse(_mm_loadu_ps(gi + kCm - k - 3));
      // Even part (X_k + conj X_(128-k)) / 2 and the odd part's numerator.
      const __m128 xer = _mm_mul_ps(_mm_add_ps(ar, br), scale);
      const __m128 xei = _mm_mul_ps(_mm_sub_ps(bi, ai), scale);
      const __m128 dr = _mm_mul_ps(_mm_sub_ps(ar, br), scale);
      const __m128 di = _mm_mul_ps(_mm_sub_ps(_mm_setzero_ps(), _mm_add_ps(ai, bi)), scale);
      const __m128 c = _mm_load_ps(t.split_cos + k);
      const __m128 s = _mm_load_ps(t.split_sin + k);
      // Odd part: D e^(+2 pi i k / 256); Z = even + i odd.
      const __m128 xor_ = _mm_sub_ps(_mm_mul_ps(dr, c), _mm_mul_ps(di, s));
      const __m128 xoi = _mm_add_ps(_mm_mul_ps(dr, s), _mm_mul_ps(di, c));
      _mm_store_ps(zr + k, _mm_sub_ps(xer, xoi));
      _mm_store_ps(zi + k, _mm_add_ps(xei, xor_));
    }
    InverseStages(zr, zi, t);
    InnerStagesAndConstraint(zr, zi);
    ForwardStages(zr, zi, t);
    zr[kCm] = zr[0];
    zi[kCm] = zi[0];
    // Merge back into the 129 bins of the real block and add them to the
    // partition, in the planes' convention.
    for (int k = 0; k < kCm; k += 4) {
      const __m128 ar = _mm_load_ps(zr + k);
      const __m128 ai = _mm_load_ps(zi + k);
      const __m128 br = Reverse(_mm_loadu_ps(zr + kCm - k - 3));
      const __m128 bi = Reverse(_mm_loadu_ps(zi + kCm - k - 3));
      const __m128 xer = _mm_mul_ps(_mm_add_ps(ar, br), half);
      const __m128 xei = _mm_mul_ps(_mm_sub_ps(ai, bi), half);
      // Odd part (Z_k - conj Z_(128-k)) / 2i.
      const __m128 xor_ = _mm_mul_ps(_mm_add_ps(ai, bi), half);
      const __m128 xoi = _mm_mul_ps(_mm_sub_ps(br, ar), half);
      const __m128 c = _mm_load_ps(t.split_cos + k);
      const __m128 s = _mm_load_ps(t.split_sin + k);
      const __m128 yr = _mm_add_ps(xer, _mm_add_ps(_mm_mul_ps(c, xor_), _mm_mul_ps(s, xoi)));
      const __m128 yi = _mm_add_ps(xei, _mm_sub_ps(_mm_mul_ps(c, xoi), _mm_mul_ps(s, xor_)));
      _mm_storeu_ps(&h_re[p][k], _mm_add_ps(_mm_loadu_ps(&h_re[p][k]), yr));
      _mm_storeu_ps(&h_im[p][k], _mm_sub_ps(_mm_loadu_ps(&h_im[p][k]), yi));
    }
    h_re[p][kCm] += zr[0] - zi[0];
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
