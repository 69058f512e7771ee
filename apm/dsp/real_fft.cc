/*
 * Computes a real transform of n points through a complex one of m = n/2 points, taking even
 * samples as real parts and odd samples as imaginary parts. Forward, the complex stages run first
 * and forward_post then separates the real spectrum; the inverse prepares the bins with
 * backward_pre and runs the same stages. The tables live in the caller's ip and w, which belong
 * together and are rebuilt only when they are too small. The RealFft wrappers add scaling and the
 * packed layout, and need real_fft_init first.
 */
#include "apm/dsp/real_fft.h"

#include <cmath>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace {

int Log2(int v) {
  int l = 0;
  while ((1 << l) < v) ++l;
  return l;
}

// Builds, for size n: the twiddles e^(2 pi i j/n), j < n/4, and the
// bit-reversal table of the n/2-point complex stage for its first half.
void BuildTables(int n, uint64_t* ip, float* w) {
  const int entries = n / 4;
  for (int j = 0; j < entries; ++j) {
    const double angle = 2.0 * M_PI * j / n;
    w[2 * j] = static_cast<float>(std::cos(angle));
    w[2 * j + 1] = static_cast<float>(std::sin(angle));
  }
  const int bits = Log2(n / 2);
  // Half the table is enough: the top bit of an index becomes the lowest bit when reversed, so
  // entry i + half is entry i plus 1. For n = 16 the stored 0, 4, 2, 6 imply 1, 5, 3, 7.
  for (int i = 0; i < n / 4; ++i) {
    uint64_t r = 0;
    for (int b = 0; b < bits; ++b) r |= static_cast<uint64_t>((i >> b) & 1) << (bits - 1 - b);
    ip[2 + i] = r;
  }
  ip[0] = static_cast<uint64_t>(entries);
  ip[1] = static_cast<uint64_t>(entries);
}

void BitReverse(int m, float* a, const uint64_t* table, int shift) {
  const int half = m / 2;
  for (int i = 0; i < m; ++i) {
    const int j = i < half ? static_cast<int>(table[i] >> shift)
                           : static_cast<int>(table[i - half] >> shift) + 1;
    // Swapping only when i < j exchanges each pair once; a second swap would undo the first.
    if (i < j) {
      float t[2] = {a[2 * i], a[2 * i + 1]};
      a[2 * i] = a[2 * j];
      a[2 * i + 1] = a[2 * j + 1];
      a[2 * j] = t[0];
      a[2 * j + 1] = t[1];
    }
  }
}

// Last stage when log2(m) is odd: radix 2 of span m/2.
void Radix2Stage(int m, float* a, const float* w, int stride) {
  const int half = m / 2;
  const int quarter = m / 4;
  for (int j = 0; j < half; ++j) {
    float wr;
    float wi;
    // The twiddles cover a quarter circle. The second quarter is the first one times i, which
    // turns (c, s) into (-s, c). With m = 2 there is only j = 0, and its quarter is 0.
    if (j < quarter || quarter == 0) {
      wr = w[4 * j * stride];
      wi = w[4 * j * stride + 1];
    } else {
      const int u = j - quarter;
      wr = -w[4 * u * stride + 1];
      wi = w[4 * u * stride];
    }
    float* x0 = a + 2 * j;
    float* x1 = a + 2 * (j + half);
    const float tr = wr * x1[0] - wi * x1[1];
    const float ti = wr * x1[1] + wi * x1[0];
    x1[0] = x0[0] - tr;
    x1[1] = x0[1] - ti;
    x0[0] += tr;
    x0[1] += ti;
  }
}

void ComplexStages(int m, float* a, const uint64_t* ip, const float* w, int stride, int shift) {
  BitReverse(m, a, ip + 2, shift);
  int span = 1;
  // For m = 8 the first stage reaches span 4 and the radix-2 stage finishes; m = 16 ends after one
  // middle stage; m = 2 uses radix 2 alone.
  if (m >= 4) {
    kRealFftKernels.first_stage(m, a);
    span = 4;
    while (4 * span <= m) {
      kRealFftKernels.middle_stage(m, span, a, w, stride);
      span *= 4;
    }
  }
  if (span < m) Radix2Stage(m, a, w, stride);
}

}  // namespace

void real_fft_transform(int n, int sign, float* a, uint64_t* ip, float* w) {
  RTC_CHECK(n >= 4 && n <= kRealFftMaxSize && (n & (n - 1)) == 0);
  if (static_cast<uint64_t>(n) > 4 * ip[0] || static_cast<uint64_t>(n) > 4 * ip[1]) {
    BuildTables(n, ip, w);
  }
  const int built = static_cast<int>(4 * ip[0]);
  // With tables for 512 and n = 64, every 8th twiddle is read and reversed indices lose 3 bits:
  // index 1 is stored as 128 and becomes 16, its 5-bit reversal.
  const int stride = built / n;
  const int shift = Log2(stride);
  const int m = n / 2;
  if (sign >= 0) {
    ComplexStages(m, a, ip, w, stride, shift);
    kRealFftKernels.forward_post(m, a, w, stride);
    // Bin 0 of the complex transform holds the even sum and the odd sum. Their sum and difference
    // are the two purely real bins, which share the first pair.
    const float x = a[0] - a[1];
    a[0] += a[1];
    a[1] = x;
  } else {
    // Recovers the odd sum first, because the next line needs it: bins 10 and 2 give 4, then 6.
    a[1] = 0.5f * (a[0] - a[1]);
    a[0] -= a[1];
    kRealFftKernels.backward_pre(m, a, w, stride);
    ComplexStages(m, a, ip, w, stride, shift);
    // Undoes the conjugation that lets the inverse share the forward stages.
    for (int i = 1; i < n; i += 2) a[i] = -a[i];
  }
}

void real_fft_init(RealFft* fft, int n) {
  RTC_CHECK(n >= 4 && n <= kRealFftMaxSize && (n & (n - 1)) == 0);
  // The kernel table is a constant: nothing to install.
  std::memset(fft->scratch, 0, sizeof(float) * static_cast<size_t>(n));
  // Clearing this word alone is enough: the size test then succeeds before ip[1], not yet set, is
  // read.
  fft->ip[0] = 0;
  real_fft_transform(n, 1, fft->scratch, fft->ip, fft->w);
  fft->n = n;
}

void real_fft_forward(RealFft* fft, const float* in, float* out) {
  const int n = fft->n;
  float a[kRealFftMaxSize];
  std::memcpy(a, in, sizeof(float) * static_cast<size_t>(n));
  real_fft_transform(n, 1, a, fft->ip, fft->w);
  const float scale = 1.0f / static_cast<float>(n);
  out[0] = a[0] * scale;
  out[n - 1] = a[1] * scale;
  // Odd raw elements are imaginary parts with the opposite sign. Working on a copy lets the output
  // overwrite the input.
  for (int k = 2; k < n; ++k) out[k - 1] = (k & 1) ? -a[k] * scale : a[k] * scale;
}

void real_fft_inverse(RealFft* fft, const float* in, float* out) {
  const int n = fft->n;
  const float fn = static_cast<float>(n);
  float a[kRealFftMaxSize];
  a[0] = fn * in[0];
  a[1] = fn * in[n - 1];
  for (int k = 2; k < n; ++k) a[k] = (k & 1) ? -fn * in[k - 1] : fn * in[k - 1];
  real_fft_transform(n, -1, a, fft->ip, fft->w);
  // The raw round trip multiplies by n/2, so 2/n restores the amplitude once the factor n above
  // has cancelled the forward scaling.
  const float scale = 2.0f / fn;
  for (int i = 0; i < n; ++i) out[i] = a[i] * scale;
}

int32_t real_fft_sse2_enabled() { return 1; }
