// Butterflies and real-spectrum kernels of the real FFT. The complex stages
// compute sum z[j] e^(+2 pi i jk/m) on bit-reversed input; twiddle table
// entry j (complex) is e^(2 pi i j / N) for j < N/4, N the size the table was
// built for.
#include <cstring>

#include "apm/dsp/real_fft.h"

namespace {

typedef float v4sf __attribute__((vector_size(16)));

inline v4sf Load(const float* p) {
  v4sf v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void Store(float* p, v4sf v) { std::memcpy(p, &v, sizeof(v)); }

// Two complex products at once: (a0, a1) x (w0, w1).
inline v4sf ComplexMul(v4sf a, v4sf w) {
  const v4sf re = __builtin_shufflevector(a, a, 0, 0, 2, 2);
  const v4sf im = __builtin_shufflevector(a, a, 1, 1, 3, 3);
  const v4sf w_swapped = __builtin_shufflevector(w, w, 1, 0, 3, 2);
  return re * w + im * w_swapped * v4sf{-1.0f, 1.0f, -1.0f, 1.0f};
}

// i x (a0, a1).
inline v4sf TimesI(v4sf a) {
  return __builtin_shufflevector(a, a, 1, 0, 3, 2) * v4sf{-1.0f, 1.0f, -1.0f, 1.0f};
}

// e^(2 pi i t / m) for 0 <= t < m / 4 (`rotated`: for m / 4 <= t < m / 2,
// given t - m / 4), from the table of the quarter circle.
template <bool rotated>
inline void Twiddle(int t, const float* w, int stride, float* re, float* im) {
  const float c = w[4 * t * stride];
  const float s = w[4 * t * stride + 1];
  *re = rotated ? -s : c;
  *im = rotated ? c : s;
}

// Radix-4 butterflies of span 1: each group of 4 complex values becomes its
// 4-point transform.
void FirstStage(int m, float* a) {
  for (int g = 0; g < m; g += 4) {
    float* p = a + 2 * g;
    const v4sf v0 = Load(p);
    const v4sf v1 = Load(p + 4);
    const v4sf x02 = __builtin_shufflevector(v0, v1, 0, 1, 4, 5);
    const v4sf x13 = __builtin_shufflevector(v0, v1, 2, 3, 6, 7);
    const v4sf sum = x02 + x13;   // (x0 + x1, x2 + x3)
    const v4sf diff = x02 - x13;  // (x0 - x1, x2 - x3)
    const v4sf head = __builtin_shufflevector(sum, diff, 0, 1, 4, 5);
    const v4sf tail =
        __builtin_shufflevector(sum, diff, 2, 3, 7, 6) * v4sf{1.0f, 1.0f, -1.0f, 1.0f};
    Store(p, head + tail);
    Store(p + 4, head - tail);
  }
}

// Butterflies for k in [k_begin, k_end); `rotated`: W^2k lies in the second
// quarter of the circle there.
template <bool rotated>
void MiddleStageRange(int m, int span, int k_begin, int k_end, float* a, const float* w,
                      int stride) {
  const int s = m / (4 * span);
  const int quarter = m / 4;
  for (int k = k_begin; k < k_end; k += 2) {
    float t[8];
    // W^k and W^2k for k and k + 1, W = e^(2 pi i / (4 span)).
    Twiddle<false>(k * s, w, stride, &t[0], &t[1]);
    Twiddle<false>((k + 1) * s, w, stride, &t[2], &t[3]);
    Twiddle<rotated>(2 * k * s - (rotated ? quarter : 0), w, stride, &t[4], &t[5]);
    Twiddle<rotated>(2 * (k + 1) * s - (rotated ? quarter : 0), w, stride, &t[6], &t[7]);
    const v4sf w1 = Load(t);
    const v4sf w2 = Load(t + 4);
    const v4sf w3 = ComplexMul(w1, w2);
    for (int base = 0; base < m; base += 4 * span) {
      float* p0 = a + 2 * (base + k);
      float* p1 = p0 + 2 * span;
      float* p2 = p1 + 2 * span;
      float* p3 = p2 + 2 * span;
      const v4sf x0 = Load(p0);
      const v4sf t1 = ComplexMul(Load(p1), w2);
      const v4sf t2 = ComplexMul(Load(p2), w1);
      const v4sf t3 = ComplexMul(Load(p3), w3);
      const v4sf a0 = x0 + t1;
      const v4sf a1 = x0 - t1;
      const v4sf sum = t2 + t3;
      const v4sf diff = TimesI(t2 - t3);
      Store(p0, a0 + sum);
      Store(p1, a1 + diff);
      Store(p2, a0 - sum);
      Store(p3, a1 - diff);
    }
  }
}

// Radix-4 butterflies of span `span` (>= 4): combines four transforms of
// `span` points into one of 4 x span, two butterflies per vector.
void MiddleStage(int m, int span, float* a, const float* w, int stride) {
  MiddleStageRange<false>(m, span, 0, span / 2, a, w, stride);
  MiddleStageRange<true>(m, span, span / 2, span, a, w, stride);
}

// Splits the transform of z[j] = x[2j] + i x[2j+1] into the spectrum of x
// (bins 1 .. m-1, conjugated: sum x e^(+2 pi i jk/n)). Bin m/2 stays as it is.
void ForwardPost(int m, float* a, const float* w, int stride) {
  for (int k = 1; k < m / 2; ++k) {
    const float c = w[2 * k * stride];
    const float s = w[2 * k * stride + 1];
    float* zk = a + 2 * k;
    float* zr = a + 2 * (m - k);
    const float er = 0.5f * (zk[0] + zr[0]);
    const float ei = 0.5f * (zk[1] - zr[1]);
    const float or_ = 0.5f * (zk[1] + zr[1]);
    const float oi = -0.5f * (zk[0] - zr[0]);
    const float tr = c * or_ - s * oi;
    const float ti = c * oi + s * or_;
    zk[0] = er + tr;
    zk[1] = ei + ti;
    zr[0] = er - tr;
    zr[1] = ti - ei;
  }
}

// Undoes ForwardPost and conjugates every bin, so that the forward complex
// stages then compute the inverse (conjugated) transform.
void BackwardPre(int m, float* a, const float* w, int stride) {
  for (int k = 1; k < m / 2; ++k) {
    const float c = w[2 * k * stride];
    const float s = w[2 * k * stride + 1];
    float* yk = a + 2 * k;
    float* yr = a + 2 * (m - k);
    const float er = 0.5f * (yk[0] + yr[0]);
    const float ei = 0.5f * (yk[1] - yr[1]);
    const float dr = 0.5f * (yk[0] - yr[0]);
    const float di = 0.5f * (yk[1] + yr[1]);
    const float or_ = dr * c + di * s;
    const float oi = di * c - dr * s;
    yk[0] = er - oi;
    yk[1] = -(ei + or_);
    yr[0] = er + oi;
    yr[1] = ei - or_;
  }
  a[1] = -a[1];
  a[m + 1] = -a[m + 1];
}

}  // namespace

const RealFftKernels kRealFftKernels = {FirstStage, MiddleStage, ForwardPost, BackwardPre};
