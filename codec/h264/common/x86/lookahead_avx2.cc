// Look-ahead kernels on 32-byte integer vectors.
#include <immintrin.h>

// Provides look-ahead kernels that handle 32 bytes per vector. The integral passes build running
// column totals and then turn them into box sums in place by subtracting rows, so rows must be
// finished from the top down while the lower ones still hold totals. The half-resolution and
// fixed-point kernels stand alone, and distribution reuses the shared template. Many AVX2 byte and
// pack operations work within 128-bit lanes, so several kernels end with a permute that restores
// element order.
#define LUMEN_LOOKAHEAD_NS lookahead_avx2
#include "codec/h264/common/x86/lookahead_inl.h"
#include "codec/h264/common/x86/lookahead_kernels.h"

using namespace lookahead_avx2;

namespace {

inline __m256i Load32(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
inline __m256i LoadU32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store32(void* p, __m256i v) { _mm256_store_si256(static_cast<__m256i*>(p), v); }

template <bool kEight>
void AccumulateRow32(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  const __m256i kZero = _mm256_setzero_si256();
  // The row above must already hold its totals, as the new row adds to it.
  const uint16_t* pAbove = pRow - iStride;
  for (intptr_t x = 0; x < iStride; x += 32) {
    // Lanes: bytes x .. x + 15 | x + 16 .. x + 31, and 8 bytes further on.
    const __m256i a = LoadU32(pPlane + x);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadU(pPlane + x + 8)), LoadU(pPlane + x + 24), 1);
    // Absolute differences against zero are plain sums, so one instruction yields eight sliding
    // 4-byte sums per lane.
    __m256i sa = _mm256_mpsadbw_epu8(a, kZero, 0), sb = _mm256_mpsadbw_epu8(b, kZero, 0);
    if (kEight) {
      // Selector 0x24 moves the start 4 bytes on in both lanes. Adding bytes x+4..x+7 to x..x+3
      // makes the 8-wide sum.
      sa = _mm256_add_epi16(sa, _mm256_mpsadbw_epu8(a, kZero, 0x24));
      sb = _mm256_add_epi16(sb, _mm256_mpsadbw_epu8(b, kZero, 0x24));
    }
    // sa holds columns 0-7 and 16-23, sb 8-15 and 24-31. Joining the low lanes, then the high
    // lanes, puts the columns back in order.
    Store32(pRow + x, _mm256_add_epi16(_mm256_permute2x128_si256(sa, sb, 0x20), LoadU32(pAbove + x)));
    Store32(pRow + x + 16, _mm256_add_epi16(_mm256_permute2x128_si256(sa, sb, 0x31), LoadU32(pAbove + x + 16)));
  }
  _mm256_zeroupper();
}

// Even and odd bytes of a:b in order: in-lane gather, 64-bit interleave,
// quarters reordered 0, 2, 1, 3.
inline void SplitEvenOdd(__m256i a, __m256i b, __m256i* pEven, __m256i* pOdd) {
  const __m256i kGather = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m256i ga = _mm256_shuffle_epi8(a, kGather), gb = _mm256_shuffle_epi8(b, kGather);
  *pEven = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(ga, gb), _MM_SHUFFLE(3, 1, 2, 0));
  *pOdd = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(ga, gb), _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace

void IntegralAccumulateRow4_avx2(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  AccumulateRow32<false>(pRow, pPlane, iStride);
}

void IntegralAccumulateRow8_avx2(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  AccumulateRow32<true>(pRow, pPlane, iStride);
}

// Reads row + 8 before that row is itself converted, so callers must go down the table. Totals
// that wrapped at 2^16 still subtract correctly: an 8x8 box holds at most 64 * 255 = 16320.
void IntegralBoxSum8Rows_avx2(uint16_t* pRow, intptr_t iStride) {
  for (intptr_t x = 0; x < iStride; x += 32)
    for (intptr_t h = 0; h < 32; h += 16)
      Store32(pRow + x + h, _mm256_sub_epi16(Load32(pRow + x + h + 8 * iStride), Load32(pRow + x + h)));
  _mm256_zeroupper();
}

void IntegralBoxSum4And8_avx2(uint16_t* pSum8, uint16_t* pSum4, intptr_t iStride) {
  const uint16_t* pRow4 = pSum8 + 4 * iStride;
  const uint16_t* pRow8 = pSum8 + 8 * iStride;
  for (intptr_t x = 0; x < iStride; x += 16) {
    const __m256i k0 = Load32(pSum8 + x), k8 = Load32(pRow8 + x);
    // These loads reach 4 elements into the next step, which still has its old values because x
    // ascends and the store comes after the loads.
    const __m256i k0p4 = LoadU32(pSum8 + x + 4), k8p4 = LoadU32(pRow8 + x + 4);
    Store32(pSum4 + x, _mm256_sub_epi16(Load32(pRow4 + x), k0));
    // On totals of 4-wide sums, adding the columns at x and x + 4 gives the 8-wide box over eight
    // rows.
    Store32(pSum8 + x, _mm256_sub_epi16(_mm256_add_epi16(k8, k8p4), _mm256_add_epi16(k0, k0p4)));
  }
  _mm256_zeroupper();
}

void BuildHalfResPlanes_avx2(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                             intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  // Rounding up means that outputs past iWidth are written too: a width of 40 writes 64 samples
  // per row.
  const intptr_t kW = (static_cast<intptr_t>(iWidth) + 31) & ~intptr_t{31};
  for (intptr_t y = iHeight - 1; y >= 0; --y) {
    const uint8_t* r0 = pSrc + 2 * y * iSrcStride;
    const uint8_t* r1 = r0 + iSrcStride;
    const uint8_t* r2 = r1 + iSrcStride;
    const intptr_t kOut = y * iDstStride;
    for (intptr_t i = kW - 32; i >= 0; i -= 32) {
      __m256i u[2], u1[2], l[2], l1[2];
      for (int h = 0; h < 2; ++h) {
        const intptr_t c = 2 * i + 32 * h;
        const __m256i b = Load32(r1 + c), b1 = LoadU32(r1 + c + 1);
        u[h] = _mm256_avg_epu8(Load32(r0 + c), b);
        // The same average one column to the right. Its even bytes are source columns 2i + 1 and
        // its odd bytes 2i + 2, the pairs for the horizontal and centre phases. The last step
        // reads source column 2 * kW.
        u1[h] = _mm256_avg_epu8(LoadU32(r0 + c + 1), b1);
        l[h] = _mm256_avg_epu8(b, Load32(r2 + c));
        l1[h] = _mm256_avg_epu8(b1, LoadU32(r2 + c + 1));
      }
      __m256i eu, ou, eu1, ou1, el, ol, el1, ol1;
      SplitEvenOdd(u[0], u[1], &eu, &ou);
      SplitEvenOdd(u1[0], u1[1], &eu1, &ou1);
      SplitEvenOdd(l[0], l[1], &el, &ol);
      SplitEvenOdd(l1[0], l1[1], &el1, &ol1);
      // Rounding up twice is part of the result: vertical pairs (0, 1) and (0, 0) average to 1 and
      // 0, then to 1, although the mean is 0.25. A single four-sample average would differ.
      Store32(pFull + kOut + i, _mm256_avg_epu8(eu, ou));
      Store32(pHor + kOut + i, _mm256_avg_epu8(eu1, ou1));
      Store32(pVer + kOut + i, _mm256_avg_epu8(el, ol));
      Store32(pCen + kOut + i, _mm256_avg_epu8(el1, ol1));
    }
  }
  _mm256_zeroupper();
}

void MbtreeDistributeAmount_avx2(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter,
                                 int16_t* pOut, int32_t iWeight, int32_t iRow, int32_t iCount) {
  DistributeGroups<true>(pMvs, pAmount, pInter, pOut, iWeight, iRow, iCount);
}

void VaroMbtreeFix8Pack_avx2(uint16_t* pDst, const float* pSrc, int32_t iCount) {
  const __m256 kScale = _mm256_set1_ps(256.0f);
  const __m256i kSwap = _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
  int32_t i = 0;
  for (; i + 16 <= iCount; i += 16) {
    const __m256i a = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(pSrc + i), kScale));
    const __m256i b = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(pSrc + i + 8), kScale));
    // The lane-wise pack leaves a0-3, b0-3, a4-7, b4-7, so the middle quarters are swapped. It
    // also saturates, matching the clamp in PackFix8.
    const __m256i kPacked = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    Store32(pDst + i, _mm256_shuffle_epi8(kPacked, kSwap));
  }
  // The scalar tail must give the same bits as the vector loop, so that a value's result does not
  // depend on its position.
  for (; i < iCount; ++i) pDst[i] = PackFix8(pSrc[i]);
  _mm256_zeroupper();
}

void VaroMbtreeFix8Unpack_avx2(float* pDst, const uint16_t* pSrc, int32_t iCount) {
  const __m256 kScale = _mm256_set1_ps(0.00390625f);
  // Puts each word, bytes swapped, in the upper half of a 32-bit lane, so the arithmetic shift by
  // 16 extends its sign. Stored bytes 01 80 become 0x01800000, then 384, then 1.5.
  const __m256i kPattern = _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6,  //
                                            -1, -1, 9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14);
  int32_t i = 0;
  for (; i + 16 <= iCount; i += 16) {
    for (int g = 0; g < 16; g += 8) {
      // The shuffle cannot cross lanes, so both lanes get the same eight words, and the pattern
      // takes 0-3 in one and 4-7 in the other.
      const __m256i v = _mm256_broadcastsi128_si256(LoadU(pSrc + i + g));
      const __m256i n = _mm256_srai_epi32(_mm256_shuffle_epi8(v, kPattern), 16);
      _mm256_store_ps(pDst + i + g, _mm256_mul_ps(_mm256_cvtepi32_ps(n), kScale));
    }
  }
  for (; i < iCount; ++i) pDst[i] = UnpackFix8(pSrc[i]);
  _mm256_zeroupper();
}
