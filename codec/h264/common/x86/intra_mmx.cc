// 4x4 diagonal intra predictors and the chroma horizontal predictor on the
// 64-bit halves of the vector registers. The three-tap filter
// (a + 2b + c + 2) >> 2 is avg(avg(a, c) - ((a ^ c) & 1), b) on bytes.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/intra_kernels.h"

namespace {

// _mm_avg_epu8 rounds up, so the low bit of a ^ c is taken off to get floor((a + c) / 2) before
// the second average adds its own rounding. With a = 1, b = 2, c = 4: avg is 3, minus 1 gives 2,
// and avg(2, 2) = 2, matching (1 + 4 + 4 + 2) >> 2. Without the subtraction the result would be 3.
inline __m128i Avg3(__m128i a, __m128i b, __m128i c) {
  const __m128i odd = _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1));
  return _mm_avg_epu8(_mm_subs_epu8(_mm_avg_epu8(a, c), odd), b);
}

// Sample just left of row y. The row offset is multiplied in pointer width, so it is not limited
// to 32 bits.
inline int32_t Left(const uint8_t* pRef, int32_t iStride, int32_t y) {
  return pRef[static_cast<std::ptrdiff_t>(y) * iStride - 1];
}

// Four rows given as the low 32 bits of each register.
inline void StoreRows(uint8_t* pPred, __m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  // Two levels of unpacking line the four rows up in one register, so a single store writes the
  // whole packed block. Bytes above the low 32 bits of each input are dropped, which lets callers
  // pass registers that are merely shifted.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pPred),
                   _mm_unpacklo_epi64(_mm_unpacklo_epi32(r0, r1), _mm_unpacklo_epi32(r2, r3)));
}

// The 8 samples above and above-right, the last one repeated beyond.
inline __m128i TopEight(const uint8_t* pRef, int32_t iStride) {
  // The repeated t7 supplies the tap that would fall past the end: the last DDL sample becomes (t6
  // + 3 * t7 + 2) >> 2. The load takes exactly 8 bytes.
  const uint8_t* t = pRef - iStride;
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t)), _mm_set1_epi8(static_cast<char>(t[7])));
}

// l3 l2 l1 l0 corner t0 t1 t2 t3.
inline __m128i Edge(const uint8_t* pRef, int32_t iStride) {
  // Index map used by DDR, VR and HD: l3 is byte 0, l0 byte 3, the corner byte 4, t0 byte 5 and t3
  // byte 8. The zero padding never reaches an output, since the highest values used are f[6] and
  // a[7], and both end at byte 8.
  const uint8_t* t = pRef - iStride;
  return _mm_setr_epi8(static_cast<char>(Left(pRef, iStride, 3)), static_cast<char>(Left(pRef, iStride, 2)),
                       static_cast<char>(Left(pRef, iStride, 1)), static_cast<char>(Left(pRef, iStride, 0)),
                       static_cast<char>(t[-1]), static_cast<char>(t[0]), static_cast<char>(t[1]),
                       static_cast<char>(t[2]), static_cast<char>(t[3]), 0, 0, 0, 0, 0, 0, 0);
}

// a lands in the lowest byte, which little-endian x86 stores first, so it is the leftmost sample
// of the row.
inline uint32_t Pack4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

}  // namespace

void VaroIChromaPredH_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < 8; ++y) {
    // Only 8 bytes are stored per row; a 16-byte store on row 7 would run past the 64-byte block.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pPred + 8 * y), _mm_set1_epi8(static_cast<char>(Left(pRef, iStride, y))));
  }
}

void VaroI4x4LumaPredDDL_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i t = TopEight(pRef, iStride);
  const __m128i f = Avg3(t, _mm_srli_si128(t, 1), _mm_srli_si128(t, 2));
  // Sample (x, y) is f[x + y], so each row is the one above moved one sample left.
  StoreRows(pPred, f, _mm_srli_si128(f, 1), _mm_srli_si128(f, 2), _mm_srli_si128(f, 3));
}

void VaroI4x4LumaPredVL_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i t = TopEight(pRef, iStride);
  const __m128i t1 = _mm_srli_si128(t, 1);
  const __m128i a = _mm_avg_epu8(t, t1);
  const __m128i g = Avg3(t, t1, _mm_srli_si128(t, 2));
  // Even rows use the two-tap average and odd rows the three-tap filter, and rows 2 and 3 repeat
  // rows 0 and 1 one sample further along. The last sample used is t6, in g[4].
  StoreRows(pPred, a, g, _mm_srli_si128(a, 1), _mm_srli_si128(g, 1));
}

void VaroI4x4LumaPredDDR_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i e = Edge(pRef, iStride);
  // f[k] is the filter centred on edge sample k + 1.
  const __m128i f = Avg3(e, _mm_srli_si128(e, 1), _mm_srli_si128(e, 2));
  // Sample (x, y) is f[3 + x - y], so the main diagonal holds f[3], which is (l0 + 2 * corner + t0
  // + 2) >> 2.
  StoreRows(pPred, _mm_srli_si128(f, 3), _mm_srli_si128(f, 2), _mm_srli_si128(f, 1), f);
}

void VaroI4x4LumaPredVR_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i e = Edge(pRef, iStride);
  const __m128i e1 = _mm_srli_si128(e, 1);
  // The aligned stores below fault on an unaligned address, hence alignas(16).
  alignas(16) uint8_t f[16], a[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(f), Avg3(e, e1, _mm_srli_si128(e, 2)));
  _mm_store_si128(reinterpret_cast<__m128i*>(a), _mm_avg_epu8(e, e1));
  // Rows 2 and 3 are rows 0 and 1 moved right by one, with a left-edge value filling the gap: f[2]
  // is centred on l0 and f[1] on l1. Row 0 starts at a[4], the average of the corner and t0.
  const uint32_t rows[4] = {Pack4(a[4], a[5], a[6], a[7]), Pack4(f[3], f[4], f[5], f[6]),
                            Pack4(f[2], a[4], a[5], a[6]), Pack4(f[1], f[3], f[4], f[5])};
  std::memcpy(pPred, rows, 16);
}

void VaroI4x4LumaPredHD_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i e = Edge(pRef, iStride);
  const __m128i e1 = _mm_srli_si128(e, 1);
  alignas(16) uint8_t f[16], a[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(f), Avg3(e, e1, _mm_srli_si128(e, 2)));
  _mm_store_si128(reinterpret_cast<__m128i*>(a), _mm_avg_epu8(e, e1));
  // Each row is the previous one moved right by two, led by a new pair a[3 - y], f[3 - y]. Row 3
  // therefore starts with the average of l3 and l2.
  const uint32_t rows[4] = {Pack4(a[3], f[3], f[4], f[5]), Pack4(a[2], f[2], a[3], f[3]),
                            Pack4(a[1], f[1], a[2], f[2]), Pack4(a[0], f[0], a[1], f[1])};
  std::memcpy(pPred, rows, 16);
}

void VaroI4x4LumaPredHU_mmx(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint8_t l3 = static_cast<uint8_t>(Left(pRef, iStride, 3));
  // Padding with l3 makes every value past the end of the column settle at l3. With l2 = 10 and l3
  // = 20, u4 is 15, u5 is (10 + 60 + 2) >> 2 = 18, and u6 to u9 are 20.
  const __m128i l = _mm_setr_epi8(static_cast<char>(Left(pRef, iStride, 0)), static_cast<char>(Left(pRef, iStride, 1)),
                                  static_cast<char>(Left(pRef, iStride, 2)), static_cast<char>(l3),
                                  static_cast<char>(l3), static_cast<char>(l3), static_cast<char>(l3),
                                  static_cast<char>(l3), static_cast<char>(l3), static_cast<char>(l3),
                                  static_cast<char>(l3), static_cast<char>(l3), static_cast<char>(l3),
                                  static_cast<char>(l3), static_cast<char>(l3), static_cast<char>(l3));
  const __m128i l1 = _mm_srli_si128(l, 1), l2 = _mm_srli_si128(l, 2);
  // Two-tap and three-tap values interleaved: u0 .. u9 of the mode.
  const __m128i u = _mm_unpacklo_epi8(_mm_avg_epu8(l, l1), Avg3(l, l1, l2));
  // One step down the left column moves the pattern by one interleaved pair, so row y starts at
  // u[2 * y].
  StoreRows(pPred, u, _mm_srli_si128(u, 2), _mm_srli_si128(u, 4), _mm_srli_si128(u, 6));
}
