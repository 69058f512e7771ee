// AVX2 (VEX-encoded) bilinear downsampling, both forms. The fast form
// gathers each output's sample pair with one 32-bit read per row, from a
// column table made once per chunk of columns.
#include <immintrin.h>

#include "codec/h264/preprocess/x86/downsample_kernels.h"
#include "codec/h264/preprocess/x86/general_downsample_inl.h"

namespace VaroVP {
namespace {

constexpr int32_t kChunk = 64;

// Eight outputs of the fast form from gathered pairs: idx the first sample
// of each pair, uu the fractions as (65535 - u, u).
inline __m128i FastEightGathered(const uint8_t* kpRow, const uint8_t* kpNext, __m256i idx, __m256i uu, __m256i nv,
                                 __m256i vv) {
  const __m256i kPairs = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                                          -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i p0 =
      _mm256_shuffle_epi8(_mm256_i32gather_epi32(reinterpret_cast<const int*>(kpRow), idx, 1), kPairs);
  const __m256i p1 =
      _mm256_shuffle_epi8(_mm256_i32gather_epi32(reinterpret_cast<const int*>(kpNext), idx, 1), kPairs);
  // Weights stay below 32768, so the signed pair products are exact.
  __m256i s = _mm256_add_epi32(_mm256_madd_epi16(_mm256_mulhi_epu16(uu, nv), p0),
                               _mm256_madd_epi16(_mm256_mulhi_epu16(uu, vv), p1));
  s = _mm256_srli_epi32(_mm256_add_epi32(_mm256_srli_epi32(s, 14), _mm256_set1_epi32(1)), 1);
  __m256i w = _mm256_packs_epi32(s, s);
  w = _mm256_packus_epi16(w, w);  // min(255, .): bytes 0..3 of each half
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4)));
}

void FastKernelAvx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight, const uint8_t* pSrc,
                    int32_t iSrcStride, uint32_t uiScaleX, uint32_t uiScaleY, int32_t iSrcWidth, int32_t iSrcHeight) {
  const uint32_t kuiLastX = static_cast<uint32_t>(iSrcWidth - 1);
  const uint32_t kuiLastY = static_cast<uint32_t>(iSrcHeight - 1);
  const int32_t kiInterior = iDstWidth - 1;
  alignas(32) int32_t idx[kChunk];
  alignas(32) uint32_t uu[kChunk];
  SGathered g;
  for (int32_t i0 = 0; i0 < kiInterior; i0 += kChunk) {
    const int32_t n = std::min(kChunk, kiInterior - i0);
    const uint32_t kuiX0 = 32768u + static_cast<uint32_t>(i0) * uiScaleX;
    // A group takes the gathered path when every pair and the two bytes
    // read after it lie within the row.
    bool bGather[kChunk / 8];
    for (int32_t k = 0; k < n; ++k) {
      const uint32_t x = kuiX0 + static_cast<uint32_t>(k) * uiScaleX;
      const uint32_t c = std::min(x >> 16, kuiLastX);
      idx[k] = static_cast<int32_t>(c);
      uu[k] = (65535u - (x & 65535u)) | ((x & 65535u) << 16);
      if (k % 8 == 0) bGather[k / 8] = true;
      if (c + 3 > kuiLastX) bGather[k / 8] = false;
    }
    uint32_t y = 16384;
    for (int32_t j = 0; j < iDstHeight - 1; ++j, y += uiScaleY) {
      const uint32_t r = std::min(y >> 15, kuiLastY);
      const uint32_t v = y & 32767;
      const uint8_t* kpRow = pSrc + static_cast<std::ptrdiff_t>(r) * iSrcStride;
      const uint8_t* kpNext = pSrc + static_cast<std::ptrdiff_t>(std::min(r + 1, kuiLastY)) * iSrcStride;
      uint8_t* pOut = pDst + static_cast<std::ptrdiff_t>(j) * iDstStride + i0;
      const __m256i nv = _mm256_set1_epi16(static_cast<int16_t>(32767 - v));
      const __m256i vv = _mm256_set1_epi16(static_cast<int16_t>(v));
      for (int32_t k = 0; k < n; k += 8) {
        if (k + 8 <= n && bGather[k / 8]) {
          const __m256i kIdx = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx + k));
          const __m256i kUu = _mm256_load_si256(reinterpret_cast<const __m256i*>(uu + k));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + k), FastEightGathered(kpRow, kpNext, kIdx, kUu, nv, vv));
          continue;
        }
        Gather(kpRow, kpNext, kuiX0 + static_cast<uint32_t>(k) * uiScaleX, uiScaleX, 16, 65535u, kuiLastX, &g);
        alignas(16) uint8_t tail[16];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(tail), FastGroup(g, v));
        for (int32_t t = 0; t < 8 && k + t < n; ++t) pOut[k + t] = tail[t];
      }
    }
  }
  // The last column takes the nearest sample of each row, the last row the
  // nearest samples, as in the other forms.
  uint32_t y = 16384;
  const uint32_t kuiXLast = 32768u + static_cast<uint32_t>(kiInterior) * uiScaleX;
  for (int32_t j = 0; j < iDstHeight - 1; ++j, y += uiScaleY) {
    const uint8_t* kpRow = pSrc + static_cast<std::ptrdiff_t>(std::min(y >> 15, kuiLastY)) * iSrcStride;
    pDst[static_cast<std::ptrdiff_t>(j) * iDstStride + kiInterior] = kpRow[std::min(kuiXLast >> 16, kuiLastX)];
  }
  const uint8_t* kpRow = pSrc + static_cast<std::ptrdiff_t>(std::min(y >> 15, kuiLastY)) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<std::ptrdiff_t>(iDstHeight - 1) * iDstStride;
  uint32_t x = 32768u;
  for (int32_t i = 0; i < iDstWidth; ++i, x += uiScaleX) pOut[i] = kpRow[std::min(x >> 16, kuiLastX)];
}

}  // namespace

void GeneralDownsampleFastWrap_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                    const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth, int32_t iSrcHeight) {
  if (!GeneralSizesValid(iDstWidth, iDstHeight, iSrcWidth, iSrcHeight)) return;
  FastKernelAvx2(pDst, iDstStride, iDstWidth, iDstHeight, pSrc, iSrcStride,
                 static_cast<uint32_t>(DownsampleScaleFactor(iSrcWidth, iDstWidth, 16)),
                 static_cast<uint32_t>(DownsampleScaleFactor(iSrcHeight, iDstHeight, 15)), iSrcWidth, iSrcHeight);
}

LUMEN_GENERAL_DOWNSAMPLE_ACCURATE(_avx2)
}  // namespace VaroVP
