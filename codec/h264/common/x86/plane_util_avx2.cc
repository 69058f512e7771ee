// Plane utilities on 32-byte integer vectors.
#include <immintrin.h>

#include "codec/h264/common/x86/plane_util_kernels.h"

namespace {

inline void Prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA); }
inline __m256i LoadU(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m128i LoadU128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i LoadA128(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// Byte shuffles work within each 16-byte lane, so a shuffle mask has to stand in both lanes.
inline __m256i Both(__m128i v) { return _mm256_broadcastsi128_si256(v); }
inline __m256i Pair(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

}  // namespace

void CopyPlaneSwapBytes_avx2(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride,
                             int32_t iWidth, int32_t iHeight) {
  const __m256i kSwap = Both(_mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
  // Widening before doubling keeps a large sample count from overflowing 32 bits.
  const intptr_t iBytes = 2 * static_cast<intptr_t>(iWidth);
  do {
    intptr_t iOff = 0;
    // The test comes before the first block, unlike in the plain copy, so width 0 stores nothing
    // and narrow rows go straight to the tail. Width 33 is 66 bytes and takes three 32-byte steps,
    // 96 bytes.
    for (; iOff + 128 <= iBytes; iOff += 128) {
      Prefetch(pSrc + iOff + 128 + 512);
      Prefetch(pSrc + iOff + 128 + 576);
      for (int k = 0; k < 128; k += 32)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(pDst + iOff + k),
                            _mm256_shuffle_epi8(LoadU(pSrc + iOff + k), kSwap));
    }
    Prefetch(pSrc + iOff + 512);
    Prefetch(pSrc + iOff + 576);
    if (iBytes % 128 != 0) {
      for (; iOff < iBytes; iOff += 32)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(pDst + iOff), _mm256_shuffle_epi8(LoadU(pSrc + iOff), kSwap));
    }
    pDst += iDstStride;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
  _mm_sfence();
  _mm256_zeroupper();
}

void DeinterleavePlaneUV_avx2(uint8_t* pU, intptr_t iUStride, uint8_t* pV, intptr_t iVStride, const uint8_t* pSrc,
                              intptr_t iSrcStride, uint32_t uiWidth, int32_t iHeight) {
  const __m256i kSplit = Both(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  do {
    uint32_t p = 0;
    do {
      for (int h = 0; h < 2; ++h) {
        // The shuffle leaves the quadwords as U, V, U, V, one pair per lane. The permute swaps the
        // middle two, so the low half holds 16 U samples and the high half 16 V samples.
        const __m256i kV = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(LoadU(pSrc + 2 * p + 32 * h), kSplit),
                                                    _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pU + p + 16 * h), _mm256_castsi256_si128(kV));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pV + p + 16 * h), _mm256_extracti128_si256(kV, 1));
      }
      p += 32;
    } while (p < uiWidth);
    pU += iUStride;
    pV += iVStride;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
  _mm256_zeroupper();
}

void DeinterleaveBlockUV8Stride16_avx2(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight) {
  const __m256i kSplit = Both(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  do {
    // Each lane holds one row, so the in-lane shuffle alone gives the 16-byte buffer rows and no
    // permute is needed. Rows 0 and 2 of a step are loaded with the aligned form, rows 1 and 3
    // with the unaligned one.
    const __m256i kA = Pair(LoadA128(pSrc), LoadU128(pSrc + iSrcStride));
    const __m256i kB = Pair(LoadA128(pSrc + 2 * iSrcStride), LoadU128(pSrc + 3 * iSrcStride));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pBuf), _mm256_shuffle_epi8(kA, kSplit));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pBuf + 32), _mm256_shuffle_epi8(kB, kSplit));
    pSrc += 4 * iSrcStride;
    pBuf += 64;
    iHeight -= 4;
  } while (iHeight > 0);
  _mm256_zeroupper();
}

void DeinterleavePlanePacked_avx2(uint8_t* p0, intptr_t iStride0, uint8_t* p1, intptr_t iStride1, uint8_t* p2,
                                  intptr_t iStride2, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iPixelSize,
                                  uint32_t uiWidth, int32_t iHeight) {
  const bool bFour = iPixelSize == 4;
  // Each lane gathers four pixels into four dwords: component 0 twice, then component 1, then
  // component 2. The second copy of component 0 is there for the blend below, which needs it in
  // dword 1.
  const __m256i kGather = Both(bFour ? _mm_setr_epi8(0, 4, 8, 12, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14)
                                     : _mm_setr_epi8(0, 3, 6, 9, 0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11));
  const __m256i kOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  do {
    uint32_t p = 0;
    do {
      __m256i kA, kB;
      if (bFour) {
        kA = LoadU(pSrc + 4 * p);
        kB = LoadU(pSrc + 4 * p + 32);
      } else {
        // Four 3-byte pixels take 12 bytes, so the loads advance by 12 and overlap. The last one
        // starts at 36 and ends at 52, which is 4 bytes past the 48 that this step consumes.
        const uint8_t* pStep = pSrc + 3 * p;
        kA = Pair(LoadU128(pStep), LoadU128(pStep + 12));
        kB = Pair(LoadU128(pStep + 24), LoadU128(pStep + 36));
      }
      kA = _mm256_shuffle_epi8(kA, kGather);
      kB = _mm256_shuffle_epi8(kB, kGather);
      // Mask 0x22 takes dwords 1 and 5 from kB, leaving component 0 of pixels 0-3, 8-11, 4-7 and
      // 12-15 in dwords 0, 1, 4 and 5. kOrder then picks 0, 4, 1, 5 to put the pixels in sequence;
      // the upper half of the result is not used.
      const __m256i kC0 = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(kA, kB, 0x22), kOrder);
      // The high unpack pairs dwords 2 and 3 of kA and kB in each lane. After the same reorder,
      // component 1 fills the low half and component 2 the high half.
      const __m256i kC12 = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi32(kA, kB), kOrder);
      _mm_store_si128(reinterpret_cast<__m128i*>(p0 + p), _mm256_castsi256_si128(kC0));
      _mm_store_si128(reinterpret_cast<__m128i*>(p1 + p), _mm256_castsi256_si128(kC12));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + p), _mm256_extracti128_si256(kC12, 1));
      p += 16;
    } while (p < uiWidth);
    p0 += iStride0;
    p1 += iStride1;
    p2 += iStride2;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
  _mm256_zeroupper();
}
