/*
 * Works out the expected value of an interpolated sample or the expected cost of a block straight
 * from its formula, without sharing intermediate results between calls. RefPlane builds quarter
 * samples out of full, half and centre samples around p. RefBlocks takes differences between two
 * planes and either sums them or passes them through HadamardAbsSum. Neither owns its pixels or
 * checks bounds, so the caller provides the margin: luma reads from 2 samples before to 3 after
 * the position in both directions.
 */
#pragma once
// Naive references for the inter kernels, separate from the portable forms:
// the 2-D six-tap and the chroma formula in 64-bit integers, and Hadamard
// costs as matrix products.
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace h264test {

inline uint8_t ClipSample(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Samples of a plane at (x, y) relative to p.
struct RefPlane {
  const uint8_t* p;
  int64_t stride;

  // The taps add up to 32, hence the rounding by 16 and shift by 5 in the half samples; applied in
  // both directions they add up to 1024, hence 512 and 10 in Centre.
  static constexpr int64_t kTap[6] = {1, -5, 20, 20, -5, 1};

  int64_t S(int x, int y) const { return p[y * stride + x]; }
  int64_t SumH(int x, int y) const {
    int64_t s = 0;
    for (int i = 0; i < 6; ++i) s += kTap[i] * S(x - 2 + i, y);
    return s;
  }
  int64_t SumV(int x, int y) const {
    int64_t s = 0;
    for (int i = 0; i < 6; ++i) s += kTap[i] * S(x, y - 2 + i);
    return s;
  }
  uint8_t HalfH(int x, int y) const { return ClipSample((SumH(x, y) + 16) >> 5); }
  uint8_t HalfV(int x, int y) const { return ClipSample((SumV(x, y) + 16) >> 5); }
  // Sums the 36 products at full precision and rounds once. Filtering already rounded half samples
  // a second time would give different results.
  uint8_t Centre(int x, int y) const {
    int64_t s = 0;
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 6; ++k) s += kTap[i] * kTap[k] * S(x - 2 + i, y - 2 + k);
    return ClipSample((s + 512) >> 10);
  }
  // Luma sample at quarter position (X, Y) of full sample (x, y).
  uint8_t Luma(int x, int y, int X, int Y) const {
    // Halves round up: 3 and 4 give 4.
    auto avg = [](int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); };
    const int G = static_cast<int>(S(x, y)), G1 = static_cast<int>(S(x + 1, y)), M = static_cast<int>(S(x, y + 1));
    // These are computed for every position, so even a full-sample position needs the whole filter
    // margin.
    const int b = HalfH(x, y), s = HalfH(x, y + 1), h = HalfV(x, y), m = HalfV(x + 1, y), j = Centre(x, y);
    // X and Y must be 0 to 3. X = 1, Y = 2 gives case 6, the mean of h and j; the default is left
    // with 15, where both are 3.
    switch (4 * X + Y) {
      case 0: return static_cast<uint8_t>(G);
      case 1: return avg(G, h);
      case 2: return static_cast<uint8_t>(h);
      case 3: return avg(M, h);
      case 4: return avg(G, b);
      case 5: return avg(b, h);
      case 6: return avg(h, j);
      case 7: return avg(s, h);
      case 8: return static_cast<uint8_t>(b);
      case 9: return avg(b, j);
      case 10: return static_cast<uint8_t>(j);
      case 11: return avg(s, j);
      case 12: return avg(G1, b);
      case 13: return avg(b, m);
      case 14: return avg(m, j);
      default: return avg(s, m);
    }
  }
  uint8_t Chroma(int x, int y, int fx, int fy) const {
    // The four weights add up to 64. With fx = 2 and fy = 4 they are 24, 8, 24 and 8. For
    // fractions 0 to 7 the result is a weighted mean of bytes, so no clipping is needed.
    const int64_t v = (8 - fx) * (8 - fy) * S(x, y) + fx * (8 - fy) * S(x + 1, y) + (8 - fx) * fy * S(x, y + 1) +
                      fx * fy * S(x + 1, y + 1);
    return static_cast<uint8_t>((v + 32) >> 6);
  }
};

// Sum of |H D H'| for an n x n difference block (n = 4 or 8), H the
// Sylvester-Hadamard matrix.
inline int64_t HadamardAbsSum(const std::vector<int64_t>& d, int n) {
  std::vector<int64_t> H(n * n), t(n * n, 0), r(n * n, 0);
  // The sign is the parity of the bits i and j share: 3 and 1 share one bit, giving -1, while 3
  // and 3 share two, giving 1. Another row order would only permute the coefficients and leave the
  // absolute sum unchanged.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i * n + j] = (__builtin_popcount(i & j) & 1) ? -1 : 1;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) t[i * n + j] += H[i * n + k] * d[k * n + j];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) r[i * n + j] += t[i * n + k] * H[j * n + k];
  int64_t s = 0;
  for (int64_t v : r) s += std::llabs(v);
  return s;
}

// Distortion references between two blocks.
struct RefBlocks {
  const uint8_t* src;
  int64_t srcStride;
  const uint8_t* ref;
  int64_t refStride;

  int64_t D(int x, int y) const { return int64_t{src[y * srcStride + x]} - ref[y * refStride + x]; }
  // dx and dy move the reference block alone, which is why this does not go through D.
  int64_t Sad(int w, int h, int dx = 0, int dy = 0) const {
    int64_t sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) sum += std::llabs(int64_t{src[y * srcStride + x]} - ref[(y + dy) * refStride + x + dx]);
    return sum;
  }
  int64_t Hadamard(int x0, int y0, int n) const {
    std::vector<int64_t> d(n * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) d[y * n + x] = D(x0 + x, y0 + y);
    return HadamardAbsSum(d, n);
  }
  // w and h must be multiples of 4. Each 4x4 sum is halved before adding: a single difference of 1
  // spreads to 16 coefficients of size 1 and costs 8.
  int64_t Satd(int w, int h) const {
    int64_t sum = 0;
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < w; x += 4) sum += (Hadamard(x, y, 4) + 1) >> 1;
    return sum;
  }
  // The four 8x8 sums are added first and rounded once, so rounding is not repeated per block. A
  // single difference of 1 gives 64 coefficients and costs 16.
  int64_t Sa8d16x16() const {
    return (Hadamard(0, 0, 8) + Hadamard(8, 0, 8) + Hadamard(0, 8, 8) + Hadamard(8, 8, 8) + 2) >> 2;
  }
  int64_t Ssd4x4(int x0, int y0) const {
    int64_t sum = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) sum += D(x0 + x, y0 + y) * D(x0 + x, y0 + y);
    return sum;
  }
};

}  // namespace h264test
