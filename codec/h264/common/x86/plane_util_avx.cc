// Plane utilities on 32-byte float vectors.
#include <immintrin.h>

#include "codec/h264/common/x86/plane_util_kernels.h"

namespace {

inline void Prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA); }
inline __m256 LoadU(const uint8_t* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
inline void Stream(uint8_t* p, __m256 v) { _mm256_stream_ps(reinterpret_cast<float*>(p), v); }

}  // namespace

void CopyPlaneNt_avx(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iWidth,
                     int32_t iHeight) {
  do {
    intptr_t iOff = 0;
    do {
      Prefetch(pSrc + iOff + 128 + 512);
      Prefetch(pSrc + iOff + 128 + 576);
      const __m256 k0 = LoadU(pSrc + iOff), k1 = LoadU(pSrc + iOff + 32);
      const __m256 k2 = LoadU(pSrc + iOff + 64), k3 = LoadU(pSrc + iOff + 96);
      Stream(pDst + iOff, k0);
      Stream(pDst + iOff + 32, k1);
      Stream(pDst + iOff + 64, k2);
      Stream(pDst + iOff + 96, k3);
      iOff += 128;
    } while (iOff + 128 <= iWidth);
    Prefetch(pSrc + iOff + 512);
    Prefetch(pSrc + iOff + 576);
    if (iWidth % 128 != 0) {
      // A tail overruns the width to a whole step: width 300 leaves iOff at 256 after two blocks,
      // then stores at 256 and 288, so 320 bytes are read and written.
      for (; iOff < iWidth; iOff += 32) Stream(pDst + iOff, LoadU(pSrc + iOff));
    }
    pDst += iDstStride;
    pSrc += iSrcStride;
  } while (--iHeight > 0);
  // Streaming stores are weakly ordered, so without the fence a later store could become visible
  // to another thread before the copied rows.
  _mm_sfence();
  _mm256_zeroupper();
}

void AlignedCopy_avx(void* pDst, const void* pSrc, int32_t iBytes) {
  float* pD = static_cast<float*>(pDst);
  const float* pS = static_cast<const float*>(pSrc);
  int32_t n = iBytes / 4;  // in floats
  // Peeling 16 and then 32 bytes off the top leaves a multiple of 64 for the loop. For 112 bytes n
  // is 28: 16 bytes go at float 24, 32 bytes at float 16, and the loop copies floats 0-15.
  if (n & 4) {
    _mm_store_ps(pD + n - 4, _mm_load_ps(pS + n - 4));
    n -= 4;
    if (n == 0) return;
  }
  if (n & 8) {
    _mm256_store_ps(pD + n - 8, _mm256_load_ps(pS + n - 8));
    n -= 8;
    if (n == 0) {
      _mm256_zeroupper();
      return;
    }
  }
  do {
    // Both loads come before both stores, which decides the result when the buffers overlap.
    const __m256 k0 = _mm256_load_ps(pS + n - 8);
    const __m256 k1 = _mm256_load_ps(pS + n - 16);
    _mm256_store_ps(pD + n - 8, k0);
    _mm256_store_ps(pD + n - 16, k1);
    n -= 16;
  } while (n > 0);
  _mm256_zeroupper();
}

void AlignedClear_avx(void* pDst, int32_t iBytes) {
  float* pD = static_cast<float*>(pDst);
  const __m256 kZero = _mm256_setzero_ps();
  int32_t n = iBytes / 4;
  do {
    // k counts floats, so the four stores cover the top 128 bytes, highest vector first.
    for (int k = 8; k <= 32; k += 8) _mm256_store_ps(pD + n - k, kZero);
    __asm__ volatile("" ::: "memory");  // keeps the steps, top first (no memset)
    n -= 32;
  } while (n > 0);
  _mm256_zeroupper();
}
