// SSE2 forms of the adaptive echo filter's block loops: 16 floats (8 complex
// bins) per iteration, the plain loop for the rest. The complex products are
// formed in the same order as the plain loops.
#include "apm/aec/mdf_kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cmath>

namespace {

// Splits 8 interleaved complex values into their real and imaginary parts.
inline void Deinterleave(const float* p, __m128* re_a, __m128* im_a, __m128* re_b,
                         __m128* im_b) {
  // Unaligned loads are needed because callers start at element 1, just past the lone bin 0 value.
  // The shuffles then take the even lanes as real parts and the odd lanes as imaginary parts,
  // keeping the bins in order.
  const __m128 v0 = _mm_loadu_ps(p);
  const __m128 v1 = _mm_loadu_ps(p + 4);
  const __m128 v2 = _mm_loadu_ps(p + 8);
  const __m128 v3 = _mm_loadu_ps(p + 12);
  *re_a = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
  *im_a = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
  *re_b = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(2, 0, 2, 0));
  *im_b = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 1, 3, 1));
}

// Undoes Deinterleave: the low unpack yields r0 i0 r1 i1 and the high one r2 i2 r3 i3, so bins
// return to their packed places.
inline void Interleave(float* p, __m128 re_a, __m128 im_a, __m128 re_b, __m128 im_b) {
  _mm_storeu_ps(p, _mm_unpacklo_ps(re_a, im_a));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re_a, im_a));
  _mm_storeu_ps(p + 8, _mm_unpacklo_ps(re_b, im_b));
  _mm_storeu_ps(p + 12, _mm_unpackhi_ps(re_b, im_b));
}

// Elements of the packed spectrum the vector loop covers: [1, end).
inline int VectorEnd(int N) { return 1 + ((N - 2) / 16) * 16; }

// Swaps the plain loop order: for a group of 8 bins it sums over the blocks in registers and
// stores once. With N = 256, VectorEnd gives 241, so the vector loop covers bins 1 to 120 and the
// scalar loop handles bins 121 to 127 plus the two real bins. Below N = 18 there is no full group
// of 16 between the real bins, so the plain form does the work.
void SpectralMulAccumSse2(const float* X, const float* W, float* acc, int N, int blocks) {
  if (N < 18) {
    kMdfKernelsPlain.spectral_mul_accum(X, W, acc, N, blocks);
    return;
  }
  const int end = VectorEnd(N);
  for (int j = 1; j < end; j += 16) {
    __m128 are_a = _mm_setzero_ps();
    __m128 aim_a = _mm_setzero_ps();
    __m128 are_b = _mm_setzero_ps();
    __m128 aim_b = _mm_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
      __m128 xr_a, xi_a, xr_b, xi_b, wr_a, wi_a, wr_b, wi_b;
      Deinterleave(X + b * N + j, &xr_a, &xi_a, &xr_b, &xi_b);
      Deinterleave(W + b * N + j, &wr_a, &wi_a, &wr_b, &wi_b);
      are_a = _mm_add_ps(are_a, _mm_sub_ps(_mm_mul_ps(xr_a, wr_a), _mm_mul_ps(xi_a, wi_a)));
      aim_a = _mm_add_ps(aim_a, _mm_add_ps(_mm_mul_ps(xr_a, wi_a), _mm_mul_ps(xi_a, wr_a)));
      are_b = _mm_add_ps(are_b, _mm_sub_ps(_mm_mul_ps(xr_b, wr_b), _mm_mul_ps(xi_b, wi_b)));
      aim_b = _mm_add_ps(aim_b, _mm_add_ps(_mm_mul_ps(xr_b, wi_b), _mm_mul_ps(xi_b, wr_b)));
    }
    Interleave(acc + j, are_a, aim_a, are_b, aim_b);
  }
  acc[0] = 0.0f;
  // Clearing starts at end because the elements from 1 up to end already hold finished sums from
  // the vector loop; wiping them here would lose those bins.
  for (int j = end; j < N; ++j) acc[j] = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const float* x = X + b * N;
    const float* w = W + b * N;
    acc[0] += x[0] * w[0];
    for (int j = end; j < N - 1; j += 2) {
      acc[j] += x[j] * w[j] - x[j + 1] * w[j + 1];
      acc[j + 1] += x[j] * w[j + 1] + x[j + 1] * w[j];
    }
    acc[N - 1] += x[N - 1] * w[N - 1];
  }
}

// Four independent accumulators are added pairwise at the end, so the additions run in another
// order than in the plain loop and the last bits may differ. Lengths that are not a multiple of 16
// finish in the scalar loop; n = 8 uses that loop alone.
float SumSquares(const float* w, int n) {
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  __m128 s3 = _mm_setzero_ps();
  int j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m128 a = _mm_loadu_ps(w + j);
    const __m128 b = _mm_loadu_ps(w + j + 4);
    const __m128 c = _mm_loadu_ps(w + j + 8);
    const __m128 d = _mm_loadu_ps(w + j + 12);
    s0 = _mm_add_ps(s0, _mm_mul_ps(a, a));
    s1 = _mm_add_ps(s1, _mm_mul_ps(b, b));
    s2 = _mm_add_ps(s2, _mm_mul_ps(c, c));
    s3 = _mm_add_ps(s3, _mm_mul_ps(d, d));
  }
  const __m128 s = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
  float lanes[4];
  _mm_storeu_ps(lanes, s);
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; j < n; ++j) sum += w[j] * w[j];
  return sum;
}

int32_t PropStepSse2(const float* W, int N, int M, int P, int pair_stride, float* prop) {
  float max_sum = 1.0f;
  int32_t index = 0;
  for (int i = 0; i < M; ++i) {
    float sum = 0.0f;
    for (int p = 0; p < P; ++p) {
      sum += SumSquares(W + (static_cast<long>(p) * pair_stride + i) * N, N);
    }
    // The 1 is added after the energies are summed, whereas the plain form starts its sum at 1.
    // The value is the same apart from rounding, and an all-zero block still gives exactly 1,
    // which is not above the initial max_sum.
    prop[i] = std::sqrt(1.0f + sum);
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

void WeightedConjMulSse2(const float* power_1, float p, const float* X, const float* Y, float* out,
                         int N) {
  if (N < 18) {
    kMdfKernelsPlain.weighted_conj_mul(power_1, p, X, Y, out, N);
    return;
  }
  const int end = VectorEnd(N);
  const __m128 pv = _mm_set1_ps(p);
  for (int j = 1; j < end; j += 16) {
    // Maps an odd element index to its bin: j = 1 gives bin 1 and j = 17 gives bin 9. One pass
    // therefore uses eight consecutive entries of power_1, four for each half.
    const int k = (j + 1) / 2;
    const __m128 f_a = _mm_mul_ps(pv, _mm_loadu_ps(power_1 + k));
    const __m128 f_b = _mm_mul_ps(pv, _mm_loadu_ps(power_1 + k + 4));
    __m128 xr_a, xi_a, xr_b, xi_b, yr_a, yi_a, yr_b, yi_b;
    Deinterleave(X + j, &xr_a, &xi_a, &xr_b, &xi_b);
    Deinterleave(Y + j, &yr_a, &yi_a, &yr_b, &yi_b);
    const __m128 re_a = _mm_mul_ps(f_a, _mm_add_ps(_mm_mul_ps(xr_a, yr_a), _mm_mul_ps(xi_a, yi_a)));
    const __m128 im_a = _mm_mul_ps(f_a, _mm_sub_ps(_mm_mul_ps(xr_a, yi_a), _mm_mul_ps(xi_a, yr_a)));
    const __m128 re_b = _mm_mul_ps(f_b, _mm_add_ps(_mm_mul_ps(xr_b, yr_b), _mm_mul_ps(xi_b, yi_b)));
    const __m128 im_b = _mm_mul_ps(f_b, _mm_sub_ps(_mm_mul_ps(xr_b, yi_b), _mm_mul_ps(xi_b, yr_b)));
    Interleave(out + j, re_a, im_a, re_b, im_b);
  }
  out[0] = p * power_1[0] * X[0] * Y[0];
  // The scalar rest resumes at the bin after the last vector group; for N = 256, end is 241 and k
  // starts at 121.
  for (int j = end, k = (end + 1) / 2; j < N - 1; j += 2, ++k) {
    const float f = p * power_1[k];
    out[j] = f * (X[j] * Y[j] + X[j + 1] * Y[j + 1]);
    out[j + 1] = f * (X[j] * Y[j + 1] - X[j + 1] * Y[j]);
  }
  out[N - 1] = p * power_1[N / 2] * X[N - 1] * Y[N - 1];
}

// The entries are positional and must follow the member order of MdfKernels.
const MdfKernels kSse2 = {SpectralMulAccumSse2, PropStepSse2, WeightedConjMulSse2};

}  // namespace

bool mdf_sse2_built() { return true; }
const MdfKernels& mdf_kernels_sse2() { return kSse2; }

#else

bool mdf_sse2_built() { return false; }
// The null entries must not be called, so users check mdf_sse2_built() before taking this table,
// as the installer and the test hook do.
const MdfKernels& mdf_kernels_sse2() {
  static const MdfKernels kNone = {nullptr, nullptr, nullptr};
  return kNone;
}

#endif
