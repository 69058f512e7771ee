// Intra predictors with SSE2: whole rows per store, plane prediction in
// 16-bit lanes (every intermediate value fits, so the result is exact).
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/intra_kernels.h"

namespace {

inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Writes the low 8 bytes only, so the last row of an 8x8 block stays within its 64 bytes.
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

inline int32_t Left(const uint8_t* pRef, int32_t iStride, int32_t y) {
  return pRef[static_cast<std::ptrdiff_t>(y) * iStride - 1];
}

// Rows of a plane prediction of size n from a, b, c (a including the +16).
template <int n>
inline void PlaneRows(uint8_t* pPred, int32_t a, int32_t b, int32_t c) {
  // The plane is centred on sample 7 of 16 or 3 of 8: each output is (a + b * (x - kCentre) + c *
  // (y - kCentre)) >> 5, clamped to a byte.
  constexpr int kCentre = n / 2 - 1;
  const __m128i bv = _mm_set1_epi16(static_cast<int16_t>(b));
  const __m128i x0 = _mm_mullo_epi16(bv, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  // Columns 8 to 15 are the first eight offsets plus 8 * b.
  const __m128i x1 = _mm_add_epi16(x0, _mm_slli_epi16(bv, 3));
  // Holds the value at column 0 of the current row; the loop adds c per row rather than
  // multiplying by y. For n = 16 the gradient sums reach at most 36 * 255 = 9180, so b and c stay
  // within 717 either way and the 16-bit lanes do not wrap.
  __m128i row = _mm_set1_epi16(static_cast<int16_t>(a - kCentre * b - kCentre * c));
  const __m128i cv = _mm_set1_epi16(static_cast<int16_t>(c));
  for (int y = 0; y < n; ++y, row = _mm_add_epi16(row, cv)) {
    // The shift must be arithmetic: values below zero have to stay negative so that packus clamps
    // them to 0, as it clamps large ones to 255.
    const __m128i lo = _mm_srai_epi16(_mm_add_epi16(row, x0), 5);
    if (n == 16) {
      const __m128i hi = _mm_srai_epi16(_mm_add_epi16(row, x1), 5);
      Store16(pPred + 16 * y, _mm_packus_epi16(lo, hi));
    } else {
      Store8(pPred + 8 * y, _mm_packus_epi16(lo, lo));
    }
  }
}

// H and V sums of the plane predictor of size n.
template <int n>
inline void PlaneGradients(const uint8_t* pRef, int32_t iStride, int32_t* pH, int32_t* pV) {
  constexpr int kHalf = n / 2;
  const uint8_t* t = pRef - iStride;
  int32_t h = 0, v = 0;
  for (int k = 0; k < kHalf; ++k) {
    // Weighted differences mirrored about the centre. For n = 8 they are t4 - t2, t5 - t1, t6 - t0
    // and t7 - t[-1] with weights 1 to 4. At the last k both index expressions reach -1, which is
    // the same top-left corner sample for h and v, so that sample must be readable.
    h += (k + 1) * (t[kHalf + k] - t[kHalf - 2 - k]);
    v += (k + 1) * (Left(pRef, iStride, kHalf + k) - Left(pRef, iStride, kHalf - 2 - k));
  }
  *pH = h;
  *pV = v;
}

inline uint32_t SumOfBytes(__m128i v) {
  // SAD against zero leaves one byte sum in each 64-bit half; the two are then added. The total is
  // at most 16 * 255 = 4080.
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
}

}  // namespace

void IntraPred16x16Ver_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef - iStride));
  for (int y = 0; y < 16; ++y) Store16(pPred + 16 * y, t);
}

void IntraPred16x16Hor_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < 16; ++y) Store16(pPred + 16 * y, _mm_set1_epi8(static_cast<char>(Left(pRef, iStride, y))));
}

void IntraPred16x16Plane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t h, v;
  PlaneGradients<16>(pRef, iStride, &h, &v);
  // The 16 is the rounding term for the final shift by 5. With all neighbours 100, the gradients
  // are 0 and a = 3216, so each sample is 3216 >> 5 = 100.
  const int32_t a = 16 * (Left(pRef, iStride, 15) + pRef[15 - iStride]) + 16;
  // Scales the sums to 1/32 sample per step. Neighbours rising by 1 per sample give h = 408, and
  // (2040 + 32) >> 6 = 32, exactly one level per column.
  PlaneRows<16>(pPred, a, (5 * h + 32) >> 6, (5 * v + 32) >> 6);
}

void IntraPred8x8Ver_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRef - iStride));
  const __m128i two = _mm_unpacklo_epi64(t, t);
  // Each store covers two packed 8-byte rows, hence the step of 2.
  for (int y = 0; y < 8; y += 2) Store16(pPred + 8 * y, two);
}

void IntraPred8x8Plane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t h, v;
  PlaneGradients<8>(pRef, iStride, &h, &v);
  const int32_t a = 16 * (Left(pRef, iStride, 7) + pRef[7 - iStride]) + 16;
  // The factor 34 plays the part that 5 has for size 16: a rise of 1 per sample gives h = 60, and
  // (2040 + 32) >> 6 is again 32.
  PlaneRows<8>(pPred, a, (34 * h + 32) >> 6, (34 * v + 32) >> 6);
}

void VaroI16x16LumaPredDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  uint32_t s = SumOfBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef - iStride)));
  for (int y = 0; y < 16; ++y) s += static_cast<uint32_t>(Left(pRef, iStride, y));
  // Mean of 32 neighbours, rounded. The largest sum, 8160, gives 255, so the narrowing cast loses
  // nothing.
  const __m128i v = _mm_set1_epi8(static_cast<char>((s + 16) >> 5));
  for (int y = 0; y < 16; ++y) Store16(pPred + 16 * y, v);
}

void VaroIChromaPredDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  uint8_t top[8];
  std::memcpy(top, pRef - iStride, 8);
  const int32_t t0 = top[0] + top[1] + top[2] + top[3], t1 = top[4] + top[5] + top[6] + top[7];
  int32_t l0 = 0, l1 = 0;
  for (int y = 0; y < 4; ++y) l0 += Left(pRef, iStride, y), l1 += Left(pRef, iStride, 4 + y);
  // Each 4x4 quadrant has its own DC. The top-left and bottom-right average eight neighbours, the
  // top-right uses only the row above and the bottom-left only the left column. The 32-bit unpack
  // puts four bytes of the left quadrant beside four of the right, forming one 8-sample row.
  const __m128i upper = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>((t0 + l0 + 4) >> 3)),
                                           _mm_set1_epi8(static_cast<char>((t1 + 2) >> 2)));
  const __m128i lower = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>((l1 + 2) >> 2)),
                                           _mm_set1_epi8(static_cast<char>((t1 + l1 + 4) >> 3)));
  // Each register holds two 8-sample rows.
  Store16(pPred, _mm_unpacklo_epi64(upper, upper));
  Store16(pPred + 16, _mm_unpacklo_epi64(upper, upper));
  Store16(pPred + 32, _mm_unpacklo_epi64(lower, lower));
  Store16(pPred + 48, _mm_unpacklo_epi64(lower, lower));
}

void VaroI4x4LumaPredV_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t t;
  // Exactly four bytes are read, through memcpy because the address may be unaligned.
  std::memcpy(&t, pRef - iStride, 4);
  Store16(pPred, _mm_set1_epi32(t));
}

void VaroI4x4LumaPredH_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Samples are 0 to 255, so the saturating pack to 16 bits leaves them unchanged. Multiplying by
  // 0x0101 copies a byte into both halves of its word, 0x12 becoming 0x1212.
  const __m128i l = _mm_setr_epi32(Left(pRef, iStride, 0), Left(pRef, iStride, 1), Left(pRef, iStride, 2),
                                   Left(pRef, iStride, 3));
  // Each sample doubled within its word, then each word within its lane.
  const __m128i w = _mm_mullo_epi16(_mm_packs_epi32(l, l), _mm_set1_epi16(0x0101));
  Store16(pPred, _mm_unpacklo_epi16(w, w));
}

void VaroI4x4LumaPredDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t t;
  std::memcpy(&t, pRef - iStride, 4);
  // The upper 12 bytes of the register are zero, so the byte sum covers just the four top samples.
  const int32_t s = static_cast<int32_t>(SumOfBytes(_mm_cvtsi32_si128(t))) + Left(pRef, iStride, 0) +
                    Left(pRef, iStride, 1) + Left(pRef, iStride, 2) + Left(pRef, iStride, 3);
  Store16(pPred, _mm_set1_epi8(static_cast<char>((s + 4) >> 3)));
}
