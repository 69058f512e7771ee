#pragma once
// Shared bodies of the intra three-mode SADs, compiled once per instruction
// set. `Splat` repeats a byte across a vector in the set's own way.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace intra_three_sad {

inline __m128i LoadN(const uint8_t* p, int n) {
  if (n == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (n == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Keeps the low n bytes of v.
inline __m128i KeepLow(__m128i v, int n) {
  if (n == 16) return v;
  if (n == 8) return _mm_move_epi64(v);
  return _mm_cvtsi32_si128(_mm_cvtsi128_si32(v));
}

inline int SadTotal(__m128i acc) { return _mm_cvtsi128_si32(_mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc))); }

// One pass over N rows of N samples; the prediction rows of each mode are
// formed per row. dc[y] is the DC prediction of row y (quadrants per row).
template <int N, typename Splat>
void ThreeSads(const uint8_t* src, const uint8_t* top, const uint8_t* left, const __m128i* dc, int sad[3],
               Splat splat) {
  const __m128i t = KeepLow(LoadN(top, N), N);
  __m128i accV = _mm_setzero_si128(), accH = accV, accDc = accV;
  for (int y = N - 1; y >= 0; --y) {
    const __m128i s = KeepLow(LoadN(src + 16 * y, N), N);
    accV = _mm_add_epi64(accV, _mm_sad_epu8(s, t));
    accH = _mm_add_epi64(accH, _mm_sad_epu8(s, KeepLow(splat(left[y]), N)));
    accDc = _mm_add_epi64(accDc, _mm_sad_epu8(s, KeepLow(dc[y], N)));
  }
  sad[0] = SadTotal(accV);
  sad[1] = SadTotal(accH);
  sad[2] = SadTotal(accDc);
}

inline int Sum(const uint8_t* p, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return s;
}

// Left neighbours of a block with stride 32.
template <int N>
void Lefts(const uint8_t* rec, uint8_t* left) {
  for (int y = 0; y < N; ++y) left[y] = rec[32 * y - 1];
}

template <int N, typename Splat>
void Luma(const uint8_t* src, const uint8_t* rec, int32_t* out, Splat splat) {
  uint8_t left[16];
  Lefts<N>(rec, left);
  const uint8_t* top = rec - 32;
  const int shift = N == 16 ? 5 : 3;
  const int s = Sum(top, N) + Sum(left, N);
  // (s + 4) >> 3 as ((s >> 2) + 1) >> 1; (s + 16) >> 5 directly.
  const int dcv = N == 16 ? (s + 16) >> shift : ((s >> 2) + 1) >> 1;
  __m128i dc[16];
  for (int y = 0; y < N; ++y) dc[y] = splat(static_cast<uint8_t>(dcv));
  int sad[3];
  ThreeSads<N>(src, top, left, dc, sad, splat);
  out[0] = sad[0];
  out[1] = sad[1];
  out[2] = sad[2];
}

template <typename Splat>
void Edge8x8(const uint8_t* src, const uint8_t* edge, int32_t* out, Splat splat) {
  uint8_t left[8];
  for (int y = 0; y < 8; ++y) left[y] = edge[14 - y];
  const int dcv = (Sum(edge + 7, 8) + Sum(edge + 16, 8) + 8) >> 4;
  __m128i dc[8];
  for (int y = 0; y < 8; ++y) dc[y] = splat(static_cast<uint8_t>(dcv));
  int sad[3];
  ThreeSads<8>(src, edge + 16, left, dc, sad, splat);
  out[0] = sad[0];
  out[1] = sad[1];
  out[2] = sad[2];
}

template <typename Splat>
void Chroma(const uint8_t* src, const uint8_t* rec, int32_t* out, Splat splat) {
  uint8_t left[8];
  Lefts<8>(rec, left);
  const uint8_t* top = rec - 32;
  const int t0 = Sum(top, 4), t1 = Sum(top + 4, 4), l0 = Sum(left, 4), l1 = Sum(left + 4, 4);
  const uint8_t q[4] = {static_cast<uint8_t>((((t0 + l0) >> 2) + 1) >> 1), static_cast<uint8_t>((t1 + 2) >> 2),
                        static_cast<uint8_t>((l1 + 2) >> 2), static_cast<uint8_t>((((t1 + l1) >> 2) + 1) >> 1)};
  __m128i dc[8];
  for (int y = 0; y < 8; ++y) {
    const __m128i a = splat(q[y < 4 ? 0 : 2]), b = splat(q[y < 4 ? 1 : 3]);
    dc[y] = _mm_unpacklo_epi32(a, b);
  }
  int sad[3];
  ThreeSads<8>(src, top, left, dc, sad, splat);
  out[0] = sad[2];
  out[1] = sad[1];
  out[2] = sad[0];
}

}  // namespace intra_three_sad
