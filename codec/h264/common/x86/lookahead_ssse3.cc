// Look-ahead kernels that need the byte shuffle or the rounding multiply.
#define LUMEN_LOOKAHEAD_NS lookahead_ssse3
#include "codec/h264/common/x86/lookahead_inl.h"
#include "codec/h264/common/x86/lookahead_kernels.h"

using namespace lookahead_ssse3;

namespace {

// Supplies the byte split and shift steps that HalfRes16 takes as a template argument. Next yields
// bytes 1 to 15 of cur followed by byte 0 of kept, so kept has to be the 16 bytes directly to the
// right of cur.
struct AlignSplit {
  static __m128i Even(__m128i a, __m128i b) { return EvenBytes(a, b); }
  static __m128i Odd(__m128i a, __m128i b) { return OddBytes(a, b); }
  static __m128i Next(__m128i kept, __m128i cur) { return _mm_alignr_epi8(kept, cur, 1); }
};

}  // namespace

// Subtracts the row at pSum8 from the rows 4 and 8 below it, so 16-bit wraparound in running
// totals cancels: 100 - 65500 gives 136. The row at pSum8 is replaced in place by its result.
void IntegralBoxSum4And8_ssse3(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride) {
  const uint16_t* pRow4 = pSum8 + 4 * iStride;
  const uint16_t* pRow8 = pSum8 + 8 * iStride;
  for (intptr_t x = 0; x < iStride; x += 8) {
    const __m128i k0 = Load(pSum8 + x), k8 = Load(pRow8 + x);
    // Entries x + 4 to x + 11. The load at x + 8 must still see unmodified totals, so x has to
    // ascend; the last step reads eight entries beyond iStride.
    const __m128i k0p4 = _mm_alignr_epi8(Load(pSum8 + x + 8), k0, 8);
    const __m128i k8p4 = _mm_alignr_epi8(Load(pRow8 + x + 8), k8, 8);
    Store(pSum4 + x, _mm_sub_epi16(Load(pRow4 + x), k0));
    Store(pSum8 + x, _mm_sub_epi16(_mm_add_epi16(k8, k8p4), _mm_add_epi16(k0, k0p4)));
  }
}

void BuildHalfResPlanes_ssse3(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                              intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  HalfRes16<AlignSplit>(pSrc, pFull, pHor, pVer, pCen, iSrcStride, iDstStride, iWidth, iHeight);
}

void MbtreeDistributeAmount_ssse3(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter,
                                  int16_t* pOut, int32_t iWeight, int32_t iRow, int32_t iCount) {
  DistributeGroups<false>(pMvs, pAmount, pInter, pOut, iWeight, iRow, iCount);
}

void VaroMbtreeFix8Pack_ssse3(uint16_t* pDst, const float* pSrc, int32_t iCount) {
  const __m128 kScale = _mm_set1_ps(256.0f);
  const __m128i kSwap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  int32_t i = 0;
  for (; i + 8 <= iCount; i += 8) {
    // Truncates toward zero, then packs with signed saturation: 1.5 becomes 384, stored as bytes
    // 01 80, and 200.0 becomes 32767. The aligned loads need pSrc on a 16-byte boundary.
    const __m128i a = _mm_cvttps_epi32(_mm_mul_ps(_mm_load_ps(pSrc + i), kScale));
    const __m128i b = _mm_cvttps_epi32(_mm_mul_ps(_mm_load_ps(pSrc + i + 4), kScale));
    Store(pDst + i, _mm_shuffle_epi8(_mm_packs_epi32(a, b), kSwap));
  }
  for (; i < iCount; ++i) pDst[i] = PackFix8(pSrc[i]);
}

void VaroMbtreeFix8Unpack_ssse3(float* pDst, const uint16_t* pSrc, int32_t iCount) {
  const __m128 kScale = _mm_set1_ps(0.00390625f);
  // Places each big-endian pair in the upper half of a 32-bit lane, so the arithmetic shift by 16
  // also extends the sign: bytes FF 00 give -256, hence -1.0.
  const __m128i kLo = _mm_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6);
  const __m128i kHi = _mm_setr_epi8(-1, -1, 9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14);
  int32_t i = 0;
  for (; i + 8 <= iCount; i += 8) {
    const __m128i v = Load(pSrc + i);
    const __m128i a = _mm_srai_epi32(_mm_shuffle_epi8(v, kLo), 16);
    const __m128i b = _mm_srai_epi32(_mm_shuffle_epi8(v, kHi), 16);
    _mm_store_ps(pDst + i, _mm_mul_ps(_mm_cvtepi32_ps(a), kScale));
    _mm_store_ps(pDst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(b), kScale));
  }
  for (; i < iCount; ++i) pDst[i] = UnpackFix8(pSrc[i]);
}
