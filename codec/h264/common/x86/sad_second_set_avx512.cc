// AVX-512 single-block SADs selected by no dispatch.
// The compiler's 512-bit narrowing intrinsics start from an undefined vector,
// which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/sad_second_set_kernels.h"

namespace {

// Computes SADs with masked broadcasts for 4- and 8-wide blocks and with 256- or 512-bit vectors
// for 16-wide ones. Single-block kernels gather two or four rows per step, accumulate, and fold
// the lanes at the end. Multi-reference kernels take a source packed at stride 16: RefsNarrow
// pairs two references in one vector, while RefsWide gives each reference its own accumulator.
// Both finish with one aligned 16-byte store of four entries, so pOut must be 16-byte aligned with
// room for four values even when three references are given.
inline int32_t Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The copy through memcpy permits any address and avoids an aliasing problem; it reads exactly 8
// bytes, so an 8-wide row is never overread.
inline long long Load64(const uint8_t* p) {
  long long v;
  std::memcpy(&v, p, 8);
  return v;
}

// Every lane but the lowest: the all-ones mask added to itself.
inline __mmask8 UpperLanes() { return static_cast<__mmask8>(0xFF + 0xFF); }

// 4-wide: row r in the lowest dword, row r + 1 broadcast to the others; the
// low 8 bytes then hold both rows.
template <int32_t kHeight>
int32_t Sad4Wide(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; y += 2) {
    // UpperLanes is 0xFE after truncation to 8 bits, and a four-lane operation uses its low four
    // bits, 1110. The lanes therefore become row y, then row y + 1 three times.
    const __m128i kA = _mm_mask_set1_epi32(_mm_cvtsi32_si128(Load32(a + y * sa)), UpperLanes(), Load32(a + (y + 1) * sa));
    const __m128i kB = _mm_mask_set1_epi32(_mm_cvtsi32_si128(Load32(b + y * sb)), UpperLanes(), Load32(b + (y + 1) * sb));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(kA, kB));
  }
  // Only the low 64-bit sum is returned. The high half compared row y + 1 with itself twice over,
  // and folding it in would count that row three times.
  return _mm_cvtsi128_si32(acc);
}

// 8-wide: rows r and r + 1 in the two halves.
template <int32_t kHeight>
int32_t Sad8Wide(const uint8_t* a, std::ptrdiff_t sa, const uint8_t* b, std::ptrdiff_t sb) {
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; y += 2) {
    // With two 64-bit lanes only the low two mask bits, 10, matter, so lane 0 keeps row y and lane
    // 1 takes row y + 1.
    const __m128i kA = _mm_mask_set1_epi64(_mm_cvtsi64_si128(Load64(a + y * sa)), UpperLanes(), Load64(a + (y + 1) * sa));
    const __m128i kB = _mm_mask_set1_epi64(_mm_cvtsi64_si128(Load64(b + y * sb)), UpperLanes(), Load64(b + (y + 1) * sb));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(kA, kB));
  }
  // Here both halves hold distinct rows, so unlike in Sad4Wide they must be added together.
  return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
}

inline __m128i Row16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

LUMEN_SAD_COST(PixelSad4x4_avx512) { return Sad4Wide<4>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad4x8_avx512) { return Sad4Wide<8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad4x16_avx512) { return Sad4Wide<16>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x4_avx512) { return Sad8Wide<4>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x8_avx512) { return Sad8Wide<8>(pSrc, iSrcStride, pRef, iRefStride); }
LUMEN_SAD_COST(PixelSad8x16_avx512) { return Sad8Wide<16>(pSrc, iSrcStride, pRef, iRefStride); }

LUMEN_SAD_COST(PixelSad16x8_avx512) {
  // The loop loads two source rows as 32 consecutive bytes, which is only right when the rows are
  // 16 bytes apart. Other strides go to the SSE2 kernel, whose own alignment demands then apply.
  if (iSrcStride != 16) return PixelSad16x8_sse2(pSrc, iSrcStride, pRef, iRefStride);
  const std::ptrdiff_t s = iRefStride;
  __m256i acc = _mm256_setzero_si256();
  for (int32_t y = 0; y < 8; y += 2) {
    const __m256i kA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + 16 * y));
    // Reference rows may lie at any stride, so they are loaded singly and placed in the low and
    // high 128-bit lanes, matching the order of the packed source.
    const __m256i kB = _mm256_inserti32x4(_mm256_zextsi128_si256(Row16(pRef + y * s)), Row16(pRef + (y + 1) * s), 1);
    acc = _mm256_add_epi32(acc, _mm256_sad_epu8(kA, kB));
  }
  const __m128i kSum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti32x4_epi32(acc, 1));
  return _mm_cvtsi128_si32(_mm_add_epi32(kSum, _mm_unpackhi_epi64(kSum, kSum)));
}

LUMEN_SAD_COST(PixelSad16x16_avx512) {
  // One 64-byte load covers four source rows only at stride 16, hence the fallback for other
  // strides.
  if (iSrcStride != 16) return PixelSad16x16_sse2(pSrc, iSrcStride, pRef, iRefStride);
  const std::ptrdiff_t s = iRefStride;
  __m512i acc = _mm512_setzero_si512();
  for (int32_t y = 0; y < 16; y += 4) {
    const __m512i kA = _mm512_loadu_si512(pSrc + 16 * y);
    // Row y + n goes to 128-bit lane n, the place where source row y + n sits in kA; a different
    // order would compare unrelated rows.
    __m512i kB = _mm512_zextsi128_si512(Row16(pRef + y * s));
    kB = _mm512_inserti32x4(kB, Row16(pRef + (y + 1) * s), 1);
    kB = _mm512_inserti32x4(kB, Row16(pRef + (y + 2) * s), 2);
    kB = _mm512_inserti32x4(kB, Row16(pRef + (y + 3) * s), 3);
    acc = _mm512_add_epi32(acc, _mm512_sad_epu8(kA, kB));
  }
  // The mask 0xF keeps all four 64-bit lanes of the upper half, so nothing is dropped. The fold
  // then halves the vector from eight sums to four, two and one.
  const __m256i kHalf = _mm256_add_epi64(_mm512_castsi512_si256(acc), _mm512_maskz_extracti64x4_epi64(0xF, acc, 1));
  const __m128i kSum = _mm_add_epi64(_mm256_castsi256_si128(kHalf), _mm256_extracti128_si256(kHalf, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(kSum, _mm_unpackhi_epi64(kSum, kSum)));
}

namespace {

// Rows of two references side by side: 8-wide, row y of A and of B in the two
// halves; 4-wide, rows y and y + 1 of A, then of B.
template <int32_t kWidth>
inline __m128i TwoRefRows(const uint8_t* a, const uint8_t* b, std::ptrdiff_t s) {
  // Mask 0x2 replaces lane 1 alone, leaving A's row in lane 0; the sum of each 64-bit half thus
  // belongs to one reference.
  if constexpr (kWidth == 8) return _mm_mask_set1_epi64(_mm_cvtsi64_si128(Load64(a)), 0x2, Load64(b));
  __m128i v = _mm_mask_set1_epi32(_mm_cvtsi32_si128(Load32(a)), 0x2, Load32(a + s));
  // Masks 0x2, 0x4 and 0x8 fill lanes 1, 2 and 3 in turn, giving A row 0, A row 1, B row 0, B row
  // 1.
  v = _mm_mask_set1_epi32(v, 0x4, Load32(b));
  return _mm_mask_set1_epi32(v, 0x8, Load32(b + s));
}
// The packed source arranged to match (all 16 bytes of its rows read).
template <int32_t kWidth>
inline __m128i SourceRows(const uint8_t* src) {
  const __m128i kRow0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  // The source row is doubled so that each half meets a different reference in the same SAD.
  if constexpr (kWidth == 8) return _mm_unpacklo_epi64(kRow0, kRow0);
  const __m128i kRow1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i kPair = _mm_unpacklo_epi32(kRow0, kRow1);
  return _mm_unpacklo_epi64(kPair, kPair);
}

// Four entries from two accumulators of (A, B) and (C, D) 64-bit lanes.
inline void StoreEntries(__m128i kAb, __m128i kCd, int32_t* pOut) {
  // Selector 0x88 takes dwords 0 and 2 of each input, the low parts of the 64-bit sums, giving A,
  // B, C, D in order. The upper dwords are zero because the sums are small.
  _mm_store_si128(reinterpret_cast<__m128i*>(pOut),
                  _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(kAb), _mm_castsi128_ps(kCd), 0x88)));
}

// Always reads four references, so refs[3] must be a valid pointer even for a three-reference
// call.
template <int32_t kWidth, int32_t kHeight>
void RefsNarrow(const uint8_t* src, const uint8_t* const* refs, std::ptrdiff_t s, int32_t* pOut) {
  // An 8-wide vector holds one row of each of two references, a 4-wide one holds two rows of each,
  // so the row step follows the width.
  constexpr int32_t kStep = kWidth == 8 ? 1 : 2;
  __m128i acc01 = _mm_setzero_si128(), acc23 = _mm_setzero_si128();
  for (int32_t y = 0; y < kHeight; y += kStep) {
    const __m128i kSrc = SourceRows<kWidth>(src + 16 * y);
    acc01 = _mm_add_epi32(acc01, _mm_sad_epu8(kSrc, TwoRefRows<kWidth>(refs[0] + y * s, refs[1] + y * s, s)));
    acc23 = _mm_add_epi32(acc23, _mm_sad_epu8(kSrc, TwoRefRows<kWidth>(refs[2] + y * s, refs[3] + y * s, s)));
  }
  StoreEntries(acc01, acc23, pOut);
}

inline int32_t Reduce512(__m512i v) {
  const __m256i kHalf = _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
  const __m128i kSum = _mm_add_epi64(_mm256_castsi256_si128(kHalf), _mm256_extracti128_si256(kHalf, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(kSum, _mm_unpackhi_epi64(kSum, kSum)));
}

// Four packed rows per aligned 64-byte load; each reference's four rows fill
// the 128-bit lanes of one vector.
template <int32_t kHeight, int32_t kRefs>
void RefsWide(const uint8_t* src, const uint8_t* const* refs, std::ptrdiff_t s, int32_t* pOut) {
  // All four accumulators start at zero because the final store reads all of them; with kRefs
  // equal to 3, entry 3 is written as 0.
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  for (int32_t y = 0; y < kHeight; y += 4) {
    // This load requires src to be a multiple of 64; as y advances by 4 the address grows by 64,
    // so alignment of the first load carries over to the rest.
    const __m512i kSrc = _mm512_load_si512(src + 16 * y);
    for (int32_t k = 0; k < kRefs; ++k) {
      const uint8_t* r = refs[k] + y * s;
      __m512i v = _mm512_zextsi128_si512(Row16(r));
      v = _mm512_inserti32x4(v, Row16(r + s), 1);
      v = _mm512_inserti32x4(v, Row16(r + 2 * s), 2);
      v = _mm512_inserti32x4(v, Row16(r + 3 * s), 3);
      acc[k] = _mm512_add_epi64(acc[k], _mm512_sad_epu8(kSrc, v));
    }
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(pOut),
                  _mm_setr_epi32(Reduce512(acc[0]), Reduce512(acc[1]), Reduce512(acc[2]), Reduce512(acc[3])));
}

}  // namespace

// The fourth pointer repeats pRef2 in the three-reference form because RefsNarrow dereferences it.
// Entry 3 then equals entry 2 for narrow sizes, whereas RefsWide skips the duplicate.
#define LUMEN_SAD_REFS_AVX512(W, H, Body)                                               \
  LUMEN_SAD_THREE(SampleSadThreeRefs##W##x##H##_avx512) {                               \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef2};                        \
    Body<3>(pSrcPacked, refs, iRefStride, pOut);                                        \
  }                                                                                     \
  LUMEN_SAD_FOUR(SampleSadFourRefs##W##x##H##_avx512) {                                 \
    const uint8_t* const refs[4] = {pRef0, pRef1, pRef2, pRef3};                        \
    Body<4>(pSrcPacked, refs, iRefStride, pOut);                                        \
  }

namespace {
// This adapter gives the macro a body with kRefs as its sole template argument. The narrow
// adapters ignore kRefs, since RefsNarrow does the same work for three and four references.
template <int32_t kRefs>
void Refs4x4(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsNarrow<4, 4>(a, r, s, o); }
template <int32_t kRefs>
void Refs4x8(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsNarrow<4, 8>(a, r, s, o); }
template <int32_t kRefs>
void Refs8x4(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsNarrow<8, 4>(a, r, s, o); }
template <int32_t kRefs>
void Refs8x8(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsNarrow<8, 8>(a, r, s, o); }
template <int32_t kRefs>
void Refs8x16(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsNarrow<8, 16>(a, r, s, o); }
// The wide adapters pass kRefs on, which saves the row loads and SADs of a fourth reference.
template <int32_t kRefs>
void Refs16x8(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsWide<8, kRefs>(a, r, s, o); }
template <int32_t kRefs>
void Refs16x16(const uint8_t* a, const uint8_t* const* r, std::ptrdiff_t s, int32_t* o) { RefsWide<16, kRefs>(a, r, s, o); }
}  // namespace

LUMEN_SAD_REFS_AVX512(4, 4, Refs4x4)
LUMEN_SAD_REFS_AVX512(4, 8, Refs4x8)
LUMEN_SAD_REFS_AVX512(8, 4, Refs8x4)
LUMEN_SAD_REFS_AVX512(8, 8, Refs8x8)
LUMEN_SAD_REFS_AVX512(8, 16, Refs8x16)
LUMEN_SAD_REFS_AVX512(16, 8, Refs16x8)
LUMEN_SAD_REFS_AVX512(16, 16, Refs16x16)
#undef LUMEN_SAD_REFS_AVX512
