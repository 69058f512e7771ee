// Look-ahead kernels on 16-byte vectors; the 8-byte forms use the low
// halves of the same registers, so no MMX state is left behind.
#define LUMEN_LOOKAHEAD_NS lookahead_sse2
#include "codec/h264/common/x86/lookahead_inl.h"
#include "codec/h264/common/x86/lookahead_kernels.h"

using namespace lookahead_sse2;

namespace {

// Reads exactly 8 bytes, at any alignment, and zeroes the upper half of the register.
inline __m128i Load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void Store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// Byte-splitting operations handed to the shared HalfRes16 template, so that the template can be
// built with SSE2 instructions alone.
struct Sse2Split {
  static __m128i Even(__m128i a, __m128i b) { return EvenBytes(a, b); }
  static __m128i Odd(__m128i a, __m128i b) { return OddBytes(a, b); }
  // Gives the bytes one column further right: bytes 1 .. 15 of cur followed by byte 0 of kept.
  // kept therefore has to be the vector directly to the right of cur.
  static __m128i Next(__m128i kept, __m128i cur) { return _mm_or_si128(_mm_srli_si128(cur, 1), _mm_slli_si128(kept, 15)); }
};

}  // namespace

// Subtracts row 0 from row 8 in place. The stride counts 16-bit elements and must be a multiple of
// 8, or the last step runs into the next row. Wrapped totals still subtract correctly, because an
// 8x8 sum is at most 64 * 255 = 16320.
void IntegralBoxSum8Rows_mmx(uint16_t* pRow, intptr_t iStride) {
  for (intptr_t x = 0; x < iStride; x += 8)
    for (intptr_t h = 0; h < 8; h += 4)
      Store8(pRow + x + h, _mm_sub_epi16(Load8(pRow + x + h + 8 * iStride), Load8(pRow + x + h)));
}

void IntegralBoxSum8Rows_sse2(uint16_t* pRow, intptr_t iStride) {
  for (intptr_t x = 0; x < iStride; x += 16)
    for (intptr_t h = 0; h < 16; h += 8)
      Store(pRow + x + h, _mm_sub_epi16(Load(pRow + x + h + 8 * iStride), Load(pRow + x + h)));
}

// Works from right to left because pSum8 is both input and output: column x also needs the
// original totals at x + 4, which by then have been overwritten. The two saved vectors carry them
// along, starting with the first four columns of the following row.
void IntegralBoxSum4And8_mmx(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride) {
  const uint16_t* pRow4 = pSum8 + 4 * iStride;
  const uint16_t* pRow8 = pSum8 + 8 * iStride;
  // Old values of the four columns to the right, from the previous step.
  __m128i kPrev0 = Load8(pSum8 + iStride), kPrev8 = Load8(pRow8 + iStride);
  for (intptr_t x = iStride - 4; x >= 0; x -= 4) {
    const __m128i k0 = Load8(pSum8 + x), k8 = Load8(pRow8 + x);
    Store8(pSum4 + x, _mm_sub_epi16(Load8(pRow4 + x), k0));
    Store8(pSum8 + x, _mm_sub_epi16(_mm_add_epi16(k8, kPrev8), _mm_add_epi16(k0, kPrev0)));
    // Keep the loaded values, not the stored sums, for the next step to the left.
    kPrev0 = k0;
    kPrev8 = k8;
  }
}

// Goes left to right without saved state: each step reads at most eight columns ahead, and those
// have not been written yet. In the last step the look-ahead falls on the start of the next row,
// which is not written at all.
void IntegralBoxSum4And8_sse2(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride) {
  const uint16_t* pRow4 = pSum8 + 4 * iStride;
  const uint16_t* pRow8 = pSum8 + 8 * iStride;
  for (intptr_t x = 0; x < iStride; x += 8) {
    const __m128i k0 = Load(pSum8 + x), k8 = Load(pRow8 + x);
    // Columns x + 4 .. x + 11, joined from the upper half of this vector and the lower half of the
    // next.
    const __m128i k0p4 = _mm_unpacklo_epi64(_mm_srli_si128(k0, 8), Load(pSum8 + x + 8));
    const __m128i k8p4 = _mm_unpacklo_epi64(_mm_srli_si128(k8, 8), Load(pRow8 + x + 8));
    Store(pSum4 + x, _mm_sub_epi16(Load(pRow4 + x), k0));
    Store(pSum8 + x, _mm_sub_epi16(_mm_add_epi16(k8, k8p4), _mm_add_epi16(k0, k0p4)));
  }
}

// Handles 8 output columns per step, so the width must be a multiple of 8; a remainder would be
// left out at the left edge. Output row y reads source rows 2y to 2y + 2, hence 2 * iHeight + 1
// rows, and the furthest column read is 2 * iWidth.
void BuildHalfResPlanes_mmx(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                            intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  for (intptr_t y = iHeight - 1; y >= 0; --y) {
    const uint8_t* r0 = pSrc + 2 * y * iSrcStride;
    const uint8_t* r1 = r0 + iSrcStride;
    const uint8_t* r2 = r1 + iSrcStride;
    const intptr_t kOut = y * iDstStride;
    for (intptr_t i = iWidth - 8; i >= 0; i -= 8) {
      // Source columns 2i .. 2i + 15 and, one byte further right, 2i + 1 .. 2i + 16.
      const __m128i b = LoadU(r1 + 2 * i), b1 = LoadU(r1 + 2 * i + 1);
      // Vertical averages come first and horizontal ones second. Each rounds up, so swapping the
      // order could change results.
      const __m128i kU = _mm_avg_epu8(LoadU(r0 + 2 * i), b), kU1 = _mm_avg_epu8(LoadU(r0 + 2 * i + 1), b1);
      const __m128i kL = _mm_avg_epu8(b, LoadU(r2 + 2 * i)), kL1 = _mm_avg_epu8(b1, LoadU(r2 + 2 * i + 1));
      const __m128i kEU = EvenBytes(kU, kU), kEU1 = EvenBytes(kU1, kU1), kOU1 = OddBytes(kU1, kU1);
      const __m128i kEL = EvenBytes(kL, kL), kEL1 = EvenBytes(kL1, kL1), kOL1 = OddBytes(kL1, kL1);
      Store8(pFull + kOut + i, _mm_avg_epu8(kEU, kEU1));
      Store8(pHor + kOut + i, _mm_avg_epu8(kEU1, kOU1));
      Store8(pVer + kOut + i, _mm_avg_epu8(kEL, kEL1));
      Store8(pCen + kOut + i, _mm_avg_epu8(kEL1, kOL1));
    }
  }
}

void BuildHalfResPlanes_sse2(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                             intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  HalfRes16<Sse2Split>(pSrc, pFull, pHor, pVer, pCen, iSrcStride, iDstStride, iWidth, iHeight);
}

void MbtreePropagateAmount_sse2(int16_t* pDst, const uint16_t* pPropIn, const uint16_t* pIntra,
                                const uint16_t* pInter, const uint16_t* pInvQscale, const float* pFpsFactor,
                                int32_t iCount) {
  const __m128 kF = _mm_set1_ps(*pFpsFactor);
  const __m128i kZero = _mm_setzero_si128(), kCostMask = _mm_set1_epi16(0x3fff);
  for (int32_t i = 0; i < iCount; i += 4) {
    const __m128i kI16 = Load8(pIntra + i);
    const __m128i kC16 = _mm_and_si128(Load8(pInter + i), kCostMask);
    const __m128i kQ16 = Load8(pInvQscale + i);
    // The signed minimum keeps the difference from going below zero, so widening with zeros is
    // valid. It relies on intra being below 32768.
    const __m128i kD = _mm_unpacklo_epi16(_mm_sub_epi16(kI16, _mm_min_epi16(kI16, kC16)), kZero);
    // Interleaving low and high halves forms full 32-bit products. The high half is signed, so
    // both factors must stay below 32768.
    const __m128i kIQ = _mm_unpacklo_epi16(_mm_mullo_epi16(kI16, kQ16), _mm_mulhi_epi16(kI16, kQ16));
    const __m128 kI = _mm_cvtepi32_ps(_mm_unpacklo_epi16(kI16, kZero));
    const __m128 kP = _mm_cvtepi32_ps(_mm_unpacklo_epi16(Load8(pPropIn + i), kZero));
    const __m128 kA = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(kIQ), kF), kP);
    const __m128 r = _mm_rcp_ps(kI);
    // One Newton step, 2r - I * r * r, sharpens the rough reciprocal without a division. For I =
    // 0, r is infinite and the result NaN, which converts to the lowest integer and packs to
    // -32768.
    const __m128 kN = _mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(_mm_mul_ps(kI, r), r));
    const __m128i kOut = _mm_cvtps_epi32(_mm_mul_ps(_mm_mul_ps(kA, _mm_cvtepi32_ps(kD)), kN));
    // Packing saturates to 16 bits. Four results are stored even when fewer remain, so a count of
    // 5 reads and writes 8 elements.
    Store8(pDst + i, _mm_packs_epi32(kOut, kOut));
  }
}
