// Plane utilities on 16-byte vectors; the 8-byte forms use the low halves
// of the same registers, so no MMX state is left behind.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>

#include "codec/h264/common/x86/plane_util_kernels.h"

namespace {

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// The streaming store takes a 64-bit integer, hence the trip through a general register; unlike
// _mm_stream_si128 it accepts an address that is not 16-byte aligned.
inline void Stream8(uint8_t* p, __m128i v) {
  _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(v));
}
inline void Prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA); }

// 16 interleaved bytes into 8 U (low half) and 8 V (high half) samples.
inline __m128i SplitUV(__m128i v) {
  // U is the low byte of each 16-bit word and V the high byte. Both end up at most 255, so the
  // unsigned pack cannot saturate: bytes 10 80 11 81 give U 10 11 and V 80 81.
  const __m128i kLow = _mm_set1_epi16(0x00FF);
  return _mm_packus_epi16(_mm_and_si128(v, kLow), _mm_srli_epi16(v, 8));
}

// Four pixels of three bytes at p, one per 32-bit lane (the top byte of
// each lane is the next pixel's first byte).
inline __m128i Spread3(__m128i v) {
  // Shifting by 3, 6 and 9 bytes brings pixels 1, 2 and 3 down to lane 0, so the lanes hold source
  // bytes 0-3, 3-6, 6-9 and 9-12.
  const __m128i kAB = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
  const __m128i kCD = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
  return _mm_unpacklo_epi64(kAB, kCD);
}

// Component c of the eight pixels in two vectors of 32-bit lanes.
inline __m128i Component(__m128i a, __m128i b, int shift) {
  // The mask drops neighbouring components, including the stray top byte left by Spread3, and
  // keeps lanes small enough that neither pack saturates. The eight samples land in both halves;
  // callers store the low one.
  const __m128i kMask = _mm_set1_epi32(0xFF);
  const __m128i kA = _mm_and_si128(_mm_srli_epi32(a, shift), kMask);
  const __m128i kB = _mm_and_si128(_mm_srli_epi32(b, shift), kMask);
  const __m128i kWords = _mm_packs_epi32(kA, kB);
  return _mm_packus_epi16(kWords, kWords);
}

// Weaves U and V rows into UVUV order, 16 samples of each per step, then pads towards the stride.
// Width rounds up to 16: uiWidth 40 reads 48 bytes from each plane. A row and a step run before
// any test, so width and height must be positive. With bWide, pDst and iDstStride must be
// multiples of 16.
void InterleavePlane(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, intptr_t iUStride, const uint8_t* pV,
                     intptr_t iVStride, uint32_t uiWidth, int32_t iHeight, bool bWide) {
  do {
    uint32_t uiOff = 0;
    do {
      Prefetch(pU + uiOff);
      Prefetch(pV + uiOff);
      uiOff += 64;
    } while (uiOff < uiWidth);
    uint32_t i = 0;
    __m128i kHigh;
    do {
      const __m128i kU = LoadU(pU + i);
      const __m128i kV = LoadU(pV + i);
      const __m128i kLo = _mm_unpacklo_epi8(kU, kV);
      kHigh = _mm_unpackhi_epi8(kU, kV);
      uint8_t* pOut = pDst + 2 * static_cast<intptr_t>(i);
      if (bWide) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(pOut), kLo);
        _mm_stream_si128(reinterpret_cast<__m128i*>(pOut + 16), kHigh);
      } else {
        Stream8(pOut, kLo);
        Stream8(pOut + 8, _mm_srli_si128(kLo, 8));
        Stream8(pOut + 16, kHigh);
        Stream8(pOut + 24, _mm_srli_si128(kHigh, 8));
      }
      i += 16;
    } while (i < uiWidth);
    // Padding reuses the last kHigh, which is why that variable outlives the loop above. The body
    // runs before the test, so at least 32 bytes follow the samples: with width 40 and stride 128,
    // iFill starts at 96 and one pass reaches 128.
    intptr_t iFill = 2 * static_cast<intptr_t>(i);
    do {
      if (bWide) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iFill), kHigh);
        _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iFill + 16), kHigh);
      } else {
        for (int k = 0; k < 32; k += 8) Stream8(pDst + iFill + k, kHigh);
      }
      iFill += 32;
    } while (iFill < iDstStride);
    pDst += iDstStride;
    pU += iUStride;
    pV += iVStride;
  } while (--iHeight > 0);
  // Streaming stores are weakly ordered; the fence makes them visible before any later store, such
  // as a flag telling another thread that the plane is ready.
  _mm_sfence();
}

}  // namespace

// Needs pDst and iDstStride to be multiples of 16; pSrc may have any alignment. The first 64 bytes
// of a row are copied before the width is tested, and the rest rounds up to 16: width 100 writes
// 64 bytes, then 16 each at 64, 80 and 96, ending at 112.
void CopyPlaneNt_sse(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iWidth,
                     int32_t iHeight) {
  do {
    intptr_t iOff = 0;
    do {
      Prefetch(pSrc + iOff + 64 + 256);
      const __m128i k0 = LoadU(pSrc + iOff), k1 = LoadU(pSrc + iOff + 16);
      const __m128i k2 = LoadU(pSrc + iOff + 32), k3 = LoadU(pSrc + iOff + 48);
      _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff), k0);
      _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff + 16), k1);
      _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff + 32), k2);
      _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff + 48), k3);
      iOff += 64;
    } while (iOff + 64 <= iWidth);
    Prefetch(pSrc + iOff + 256);
    if (iWidth % 64 != 0) {
      for (; iOff < iWidth; iOff += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + iOff), LoadU(pSrc + iOff));
    }
    pDst += iDstStride;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
  _mm_sfence();
}

// Picks the 8-byte stores, which put no alignment demand on pDst. The samples match the sse2 form,
// but the padding repeats only the low 8 bytes of the last vector.
void InterleavePlaneUV_mmx(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, intptr_t iUStride,
                           const uint8_t* pV, intptr_t iVStride, uint32_t uiWidth, int32_t iHeight) {
  InterleavePlane(pDst, iDstStride, pU, iUStride, pV, iVStride, uiWidth, iHeight, false);
}

void InterleavePlaneUV_sse2(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, intptr_t iUStride,
                            const uint8_t* pV, intptr_t iVStride, uint32_t uiWidth, int32_t iHeight) {
  InterleavePlane(pDst, iDstStride, pU, iUStride, pV, iVStride, uiWidth, iHeight, true);
}

// Source rows lie 32 bytes apart and each pass takes two, so an odd height rounds up: height 3
// writes 4 rows.
void InterleaveBlockUV8_mmx(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, const uint8_t* pV,
                            int32_t iHeight) {
  do {
    for (int r = 0; r < 2; ++r) {
      const __m128i kRow = _mm_unpacklo_epi8(Load8(pU + 32 * r), Load8(pV + 32 * r));
      Store8(pDst + r * iDstStride, kRow);
      Store8(pDst + r * iDstStride + 8, _mm_srli_si128(kRow, 8));
    }
    pU += 64;
    pV += 64;
    pDst += 2 * iDstStride;
    iHeight -= 2;
  } while (iHeight > 0);
}

// Here pV, pDst and iDstStride must be multiples of 16. The load from pV spans 16 bytes although
// the unpack uses only the low 8.
void InterleaveBlockUV8_sse2(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, const uint8_t* pV,
                             int32_t iHeight) {
  do {
    for (int r = 0; r < 2; ++r) {
      const __m128i kV = _mm_load_si128(reinterpret_cast<const __m128i*>(pV + 32 * r));
      _mm_store_si128(reinterpret_cast<__m128i*>(pDst + r * iDstStride), _mm_unpacklo_epi8(Load8(pU + 32 * r), kV));
    }
    pU += 64;
    pV += 64;
    pDst += 2 * iDstStride;
    iHeight -= 2;
  } while (iHeight > 0);
}

// uiWidth counts UV pairs and rounds up to 16: width 20 reads 64 source bytes and writes 32
// samples to each plane per row.
void DeinterleavePlaneUV_sse2(uint8_t* pU, intptr_t iUStride, uint8_t* pV, intptr_t iVStride, const uint8_t* pSrc,
                              intptr_t iSrcStride, uint32_t uiWidth, int32_t iHeight) {
  do {
    uint32_t p = 0;
    do {
      const __m128i kA = SplitUV(LoadU(pSrc + 2 * p));
      const __m128i kB = SplitUV(LoadU(pSrc + 2 * p + 16));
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

// Each 16-byte output row holds 8 U then 8 V, exactly what SplitUV returns, so one aligned store
// is enough; pBuf, pSrc and iSrcStride must be multiples of 16.
void DeinterleaveBlockUV8Stride16_sse2(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight) {
  do {
    for (int r = 0; r < 2; ++r) {
      const __m128i kRow = _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + r * iSrcStride));
      _mm_store_si128(reinterpret_cast<__m128i*>(pBuf + 16 * r), SplitUV(kRow));
    }
    pSrc += 2 * iSrcStride;
    pBuf += 32;
    iHeight -= 2;
  } while (iHeight > 0);
}

// Output rows are 32 bytes apart, with U at offset 0 and V at offset 16; the 8 bytes after each
// group keep their old contents.
void DeinterleaveBlockUV8Stride32_sse2(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight) {
  do {
    for (int r = 0; r < 2; ++r) {
      const __m128i kSplit = SplitUV(_mm_load_si128(reinterpret_cast<const __m128i*>(pSrc + r * iSrcStride)));
      Store8(pBuf + 32 * r, kSplit);
      Store8(pBuf + 32 * r + 16, _mm_srli_si128(kSplit, 8));
    }
    pSrc += 2 * iSrcStride;
    pBuf += 64;
    iHeight -= 2;
  } while (iHeight > 0);
}

// Splits 8 pixels per step; any iPixelSize other than 4 is handled as 3, and the fourth byte of
// 4-byte pixels is dropped. In the 3-byte case the second load starts at byte 12 and ends at 28,
// so a step reads 4 bytes beyond the 24 it uses.
void DeinterleavePlanePacked_sse2(uint8_t* p0, intptr_t iStride0, uint8_t* p1, intptr_t iStride1, uint8_t* p2,
                                  intptr_t iStride2, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iPixelSize,
                                  uint32_t uiWidth, int32_t iHeight) {
  const bool bFour = iPixelSize == 4;
  do {
    uint32_t p = 0;
    do {
      __m128i kA, kB;
      if (bFour) {
        kA = LoadU(pSrc + 4 * p);
        kB = LoadU(pSrc + 4 * p + 16);
      } else {
        kA = Spread3(LoadU(pSrc + 3 * p));
        kB = Spread3(LoadU(pSrc + 3 * p + 12));
      }
      Store8(p0 + p, Component(kA, kB, 0));
      Store8(p1 + p, Component(kA, kB, 8));
      Store8(p2 + p, Component(kA, kB, 16));
      p += 8;
    } while (p < uiWidth);
    p0 += iStride0;
    p1 += iStride1;
    p2 += iStride2;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
}

// Copies from the top down; iBytes must be a positive multiple of 16 and both pointers 16-byte
// aligned. For 48 bytes, the odd block at 32 goes first, then one 32-byte step covers 0-31.
void AlignedCopy_sse(void* pDst, const void* pSrc, int32_t iBytes) {
  uint8_t* pD = static_cast<uint8_t*>(pDst);
  const uint8_t* pS = static_cast<const uint8_t*>(pSrc);
  int32_t n = iBytes;
  if (n & 16) {
    _mm_store_ps(reinterpret_cast<float*>(pD + n - 16), _mm_load_ps(reinterpret_cast<const float*>(pS + n - 16)));
    n -= 16;
    // Without this return a 16-byte copy would enter the loop with n at 0 and touch the 32 bytes
    // below both buffers.
    if (n == 0) return;
  }
  do {
    const __m128 k0 = _mm_load_ps(reinterpret_cast<const float*>(pS + n - 16));
    const __m128 k1 = _mm_load_ps(reinterpret_cast<const float*>(pS + n - 32));
    _mm_store_ps(reinterpret_cast<float*>(pD + n - 16), k0);
    _mm_store_ps(reinterpret_cast<float*>(pD + n - 32), k1);
    n -= 32;
  } while (n > 0);
}

// Clears 128 bytes per step before testing n, so iBytes must be a positive multiple of 128 and
// pDst 16-byte aligned.
void AlignedClear_sse(void* pDst, int32_t iBytes) {
  uint8_t* pD = static_cast<uint8_t*>(pDst);
  const __m128 kZero = _mm_setzero_ps();
  int32_t n = iBytes;
  do {
    for (int k = 16; k <= 128; k += 16) _mm_store_ps(reinterpret_cast<float*>(pD + n - k), kZero);
    __asm__ volatile("" ::: "memory");  // keeps the steps, top first (no memset)
    n -= 128;
  } while (n > 0);
}
