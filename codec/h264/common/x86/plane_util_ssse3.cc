// Plane utilities that need the byte shuffle.
#include <tmmintrin.h>
#include <xmmintrin.h>

#include "codec/h264/common/x86/plane_util_kernels.h"

namespace {

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i LoadA(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA); }

// Each output byte takes its pair neighbour, so bytes 10 80 become 80 10.
inline __m128i SwapControl() { return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }
// Gathers even bytes in the low half and odd bytes in the high half, which turns UVUV data into 8
// U followed by 8 V with a single shuffle.
inline __m128i EvenOddControl() { return _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15); }

}  // namespace

// iWidth counts 2-byte pairs, and pDst and iDstStride must be multiples of 16 for the streaming
// stores. Width 35 is 70 bytes: one 64-byte block, then a 16-byte tail store that ends at 80, so
// rows need room up to the next multiple of 16.
void CopyPlaneSwapBytes_ssse3(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride,
                              int32_t iWidth, int32_t iHeight) {
  const __m128i kSwap = SwapControl();
  const intptr_t iBytes = 2 * static_cast<intptr_t>(iWidth);
  do {
    intptr_t iOff = 0;
    for (; iOff + 64 <= iBytes; iOff += 64) {
      Prefetch(pSrc + iOff + 64 + 256);
      for (int k = 0; k < 64; k += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff + k), _mm_shuffle_epi8(LoadU(pSrc + iOff + k), kSwap));
    }
    Prefetch(pSrc + iOff + 256);
    if (iBytes % 64 != 0) {
      for (; iOff < iBytes; iOff += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff), _mm_shuffle_epi8(LoadU(pSrc + iOff), kSwap));
    }
    pDst += iDstStride;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
  // Orders the streaming stores ahead of whatever the caller stores next.
  _mm_sfence();
}

// Each step takes 32 source bytes and writes 16 samples per plane, with width rounding up to 16,
// so both source and destination rows need that slack. No pointer has to be aligned.
void DeinterleavePlaneUV_ssse3(uint8_t* pU, intptr_t iUStride, uint8_t* pV, intptr_t iVStride, const uint8_t* pSrc,
                               intptr_t iSrcStride, uint32_t uiWidth, int32_t iHeight) {
  const __m128i kSplit = EvenOddControl();
  do {
    uint32_t p = 0;
    do {
      const __m128i kA = _mm_shuffle_epi8(LoadU(pSrc + 2 * p), kSplit);
      const __m128i kB = _mm_shuffle_epi8(LoadU(pSrc + 2 * p + 16), kSplit);
      Store8(pU + p, kA);
      Store8(pV + p, _mm_srli_si128(kA, 8));
      Store8(pU + p + 8, kB);
      Store8(pV + p + 8, _mm_srli_si128(kB, 8));
      p += 16;
    } while (p < uiWidth);
    pU += iUStride;
    pV += iVStride;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
}

// Two rows are done per pass, so an odd height rounds up to even. The aligned loads and stores
// need pBuf, pSrc and iSrcStride to be multiples of 16.
void DeinterleaveBlockUV8Stride16_ssse3(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight) {
  const __m128i kSplit = EvenOddControl();
  do {
    _mm_store_si128(reinterpret_cast<__m128i*>(pBuf), _mm_shuffle_epi8(LoadA(pSrc), kSplit));
    _mm_store_si128(reinterpret_cast<__m128i*>(pBuf + 16), _mm_shuffle_epi8(LoadA(pSrc + iSrcStride), kSplit));
    pSrc += 2 * iSrcStride;
    pBuf += 32;
    iHeight -= 2;
  } while (iHeight > 0);
}

// Only the source has to be aligned, since each row goes out as two 8-byte stores, U at offset 0
// and V at offset 16 of a 32-byte row.
void DeinterleaveBlockUV8Stride32_ssse3(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight) {
  const __m128i kSplit = EvenOddControl();
  do {
    for (int r = 0; r < 2; ++r) {
      const __m128i kRow = _mm_shuffle_epi8(LoadA(pSrc + r * iSrcStride), kSplit);
      Store8(pBuf + 32 * r, kRow);
      Store8(pBuf + 32 * r + 16, _mm_srli_si128(kRow, 8));
    }
    pSrc += 2 * iSrcStride;
    pBuf += 64;
    iHeight -= 2;
  } while (iHeight > 0);
}

void DeinterleavePlanePacked_ssse3(uint8_t* p0, intptr_t iStride0, uint8_t* p1, intptr_t iStride1, uint8_t* p2,
                                   intptr_t iStride2, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iPixelSize,
                                   uint32_t uiWidth, int32_t iHeight) {
  const bool bFour = iPixelSize == 4;
  // Component 0 of four pixels fills lanes 0 and 1, component 1 lane 2 and component 2 lane 3. The
  // duplicate in lane 1 is filler that lets the unpacks below put each component in its own 8-byte
  // half.
  const __m128i kGather = bFour ? _mm_setr_epi8(0, 4, 8, 12, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14)
                                : _mm_setr_epi8(0, 3, 6, 9, 0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11);
  // Four pixels span 16 or 12 bytes, which is where the second load begins. With 3-byte pixels
  // that load ends at byte 28 of a 24-byte step, so the source must be readable 4 bytes further.
  const intptr_t iSecond = bFour ? 16 : 12;
  const intptr_t iPixel = bFour ? 4 : 3;
  do {
    uint32_t p = 0;
    do {
      const uint8_t* pStep = pSrc + iPixel * p;
      const __m128i kA = _mm_shuffle_epi8(LoadU(pStep), kGather);
      const __m128i kB = _mm_shuffle_epi8(LoadU(pStep + iSecond), kGather);
      // The low unpack joins lane 0 of kA and kB into eight samples of component 0; the high
      // unpack yields component 1 in its low half and component 2 in its high half.
      const __m128i kLo = _mm_unpacklo_epi32(kA, kB);
      const __m128i kHi = _mm_unpackhi_epi32(kA, kB);
      Store8(p0 + p, kLo);
      Store8(p1 + p, kHi);
      Store8(p2 + p, _mm_srli_si128(kHi, 8));
      p += 8;
    } while (p < uiWidth);
    p0 += iStride0;
    p1 += iStride1;
    p2 += iStride2;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
}
