// Picture statistics, two macroblocks per step on 256-bit registers (the
// low 128 bits hold the left macroblock, the high ones the right), then the
// last macroblock of an odd row on 128-bit registers.
#include <immintrin.h>

#include "codec/h264/preprocess/x86/vaa_inl.h"
#include "codec/h264/preprocess/x86/vaa_kernels.h"

namespace VaroVP {

namespace {

inline __m128i Lo(__m256i v) { return _mm256_castsi256_si128(v); }
inline __m128i Hi(__m256i v) { return _mm256_extracti128_si256(v, 1); }

// Macroblocks m and m + 1; returns their SAD.
template <bool kbVar, bool kbSsd, bool kbBgd>
inline int32_t VaaMbPair(const uint8_t* pCur, const uint8_t* pRef, intptr_t iStride, const SVaaOut& o, int32_t m) {
  const __m256i kZero = _mm256_setzero_si256();
  __m256i vSum = kZero, vSquare = kZero, vSsd = kZero;
  int32_t iSad = 0;
  for (int32_t h = 0; h < 2; ++h) {
    __m256i vSad = kZero, vSumCur = kZero, vSumRef = kZero, vMad = kZero;
    for (int32_t y = 0; y < 8; ++y, pCur += iStride, pRef += iStride) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pCur));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pRef));
      vSad = _mm256_add_epi64(vSad, _mm256_sad_epu8(c, r));
      if (kbVar || kbBgd) vSumCur = _mm256_add_epi64(vSumCur, _mm256_sad_epu8(c, kZero));
      if (kbVar || kbSsd) {
        const __m256i cl = _mm256_unpacklo_epi8(c, kZero), ch = _mm256_unpackhi_epi8(c, kZero);
        if (kbVar)
          vSquare = _mm256_add_epi32(vSquare, _mm256_add_epi32(_mm256_madd_epi16(cl, cl), _mm256_madd_epi16(ch, ch)));
        if (kbSsd) {
          const __m256i dl = _mm256_sub_epi16(cl, _mm256_unpacklo_epi8(r, kZero));
          const __m256i dh = _mm256_sub_epi16(ch, _mm256_unpackhi_epi8(r, kZero));
          vSsd = _mm256_add_epi32(vSsd, _mm256_add_epi32(_mm256_madd_epi16(dl, dl), _mm256_madd_epi16(dh, dh)));
        }
      }
      if (kbBgd) {
        vSumRef = _mm256_add_epi64(vSumRef, _mm256_sad_epu8(r, kZero));
        vMad = _mm256_max_epu8(vMad, _mm256_or_si256(_mm256_subs_epu8(c, r), _mm256_subs_epu8(r, c)));
      }
    }
    for (int32_t k = 0; k < 2; ++k) {
      const __m128i vBlockSad = k ? Hi(vSad) : Lo(vSad);
      const int32_t kiIdx = 4 * (m + k) + 2 * h;
      o.pSad8x8[kiIdx] = Low32(vBlockSad);
      o.pSad8x8[kiIdx + 1] = High64Low32(vBlockSad);
      iSad += o.pSad8x8[kiIdx] + o.pSad8x8[kiIdx + 1];
      if (kbBgd) {
        const __m128i vDiff = _mm_sub_epi64(k ? Hi(vSumCur) : Lo(vSumCur), k ? Hi(vSumRef) : Lo(vSumRef));
        o.pSumOfDiff8x8[kiIdx] = Low32(vDiff);
        o.pSumOfDiff8x8[kiIdx + 1] = High64Low32(vDiff);
        const __m128i vMax = HalfMax8(k ? Hi(vMad) : Lo(vMad));
        o.pMad8x8[kiIdx] = static_cast<uint8_t>(Low32(vMax));
        o.pMad8x8[kiIdx + 1] = static_cast<uint8_t>(High64Low32(vMax));
      }
    }
    if (kbVar) vSum = _mm256_add_epi64(vSum, vSumCur);
  }
  for (int32_t k = 0; k < 2; ++k) {
    if (kbVar) {
      const __m128i vMbSum = k ? Hi(vSum) : Lo(vSum);
      o.pSum16x16[m + k] = Low32(vMbSum) + High64Low32(vMbSum);
      o.pSumOfSquare16x16[m + k] = HorizontalSum32(k ? Hi(vSquare) : Lo(vSquare));
    }
    if (kbSsd) o.pSsd16x16[m + k] = HorizontalSum32(k ? Hi(vSsd) : Lo(vSsd));
  }
  return iSad;
}

// Widths are taken in whole macroblocks; below one macroblock either way
// the frame SAD is 0 and nothing else is written.
template <bool kbVar, bool kbSsd, bool kbBgd>
void VaaWalkAvx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, const SVaaOut& o) {
  *pFrameSad = 0;
  if (iWidth < 16 || iHeight < 16) return;
  const int32_t kiMbWidth = iWidth >> 4;
  const int32_t kiMbHeight = iHeight >> 4;
  int32_t iFrameSad = 0;
  int32_t m = 0;
  for (int32_t iMbY = 0; iMbY < kiMbHeight; ++iMbY) {
    const uint8_t* pCurRow = pCur + static_cast<intptr_t>(iMbY) * 16 * iStride;
    const uint8_t* pRefRow = pRef + static_cast<intptr_t>(iMbY) * 16 * iStride;
    int32_t iMbX = 0;
    for (; iMbX + 2 <= kiMbWidth; iMbX += 2, m += 2)
      iFrameSad += VaaMbPair<kbVar, kbSsd, kbBgd>(pCurRow + 16 * iMbX, pRefRow + 16 * iMbX, iStride, o, m);
    if (iMbX < kiMbWidth) {
      iFrameSad += VaaMb<kbVar, kbSsd, kbBgd>(pCurRow + 16 * iMbX, pRefRow + 16 * iMbX, iStride, o, m);
      ++m;
    }
  }
  *pFrameSad = iFrameSad;
}

}  // namespace

void VaaSad_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                 int32_t* pFrameSad, int32_t* pSad8x8) {
  VaaWalkAvx2<false, false, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                   SVaaOut{pSad8x8, nullptr, nullptr, nullptr, nullptr, nullptr});
}

void VaaSadVar_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16) {
  VaaWalkAvx2<true, false, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                  SVaaOut{pSad8x8, pSum16x16, pSumOfSquare16x16, nullptr, nullptr, nullptr});
}

void VaaSadSsd_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride,
                    int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16, int32_t* pSumOfSquare16x16,
                    int32_t* pSsd16x16) {
  VaaWalkAvx2<true, true, false>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                 SVaaOut{pSad8x8, pSum16x16, pSumOfSquare16x16, pSsd16x16, nullptr, nullptr});
}

void VaaSadBackground_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                           int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSumOfDiff8x8,
                           uint8_t* pMad8x8) {
  VaaWalkAvx2<false, false, true>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                  SVaaOut{pSad8x8, nullptr, nullptr, nullptr, pSumOfDiff8x8, pMad8x8});
}

void VaaSadSsdBackground_avx2(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight,
                              int32_t iStride, int32_t* pFrameSad, int32_t* pSad8x8, int32_t* pSum16x16,
                              int32_t* pSumOfSquare16x16, int32_t* pSsd16x16, int32_t* pSumOfDiff8x8,
                              uint8_t* pMad8x8) {
  VaaWalkAvx2<true, true, true>(pCur, pRef, iWidth, iHeight, iStride, pFrameSad,
                                SVaaOut{pSad8x8, pSum16x16, pSumOfSquare16x16, pSsd16x16, pSumOfDiff8x8, pMad8x8});
}

}  // namespace VaroVP
