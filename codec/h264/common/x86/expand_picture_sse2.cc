// Border expansion with 16-byte stores; every border byte is a copy of the
// nearest plane sample.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/expand_picture.h"

namespace {

inline __m128i Splat(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
inline void StoreA(uint8_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
inline void StoreU(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// kBorder is 16 or 32; kRightAligned tells whether column `width` is 16-byte
// aligned (width a multiple of 16).
template <int kBorder, bool kRightAligned>
void ExpandPlane(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  const std::ptrdiff_t kStride = iStride;
  uint8_t* pTop = pDst;
  uint8_t* pBottom = pDst + (iHeight - 1) * kStride;
  // Rows above and below, row by row, 16 columns at a time and an 8-wide
  // remainder; the edge rows stay in the first-level cache.
  const int32_t kFull = iWidth & ~15;
  for (int k = 1; k <= kBorder; ++k) {
    uint8_t* pAbove = pTop - k * kStride;
    uint8_t* pBelow = pBottom + k * kStride;
    for (int32_t x = 0; x < kFull; x += 16) {
      StoreA(pAbove + x, _mm_load_si128(reinterpret_cast<const __m128i*>(pTop + x)));
      StoreA(pBelow + x, _mm_load_si128(reinterpret_cast<const __m128i*>(pBottom + x)));
    }
    if (kFull < iWidth) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pAbove + kFull),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pTop + kFull)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pBelow + kFull),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBottom + kFull)));
    }
  }
  // Left and right of every picture row.
  uint8_t* pRow = pDst;
  for (int32_t y = 0; y < iHeight; ++y, pRow += kStride) {
    const __m128i kLeft = Splat(pRow[0]);
    const __m128i kRight = Splat(pRow[iWidth - 1]);
    for (int k = 0; k < kBorder; k += 16) {
      StoreA(pRow - kBorder + k, kLeft);
      if (kRightAligned)
        StoreA(pRow + iWidth + k, kRight);
      else
        StoreU(pRow + iWidth + k, kRight);
    }
  }
  // The four corners.
  const __m128i kTopLeft = Splat(pTop[0]), kTopRight = Splat(pTop[iWidth - 1]);
  const __m128i kBottomLeft = Splat(pBottom[0]), kBottomRight = Splat(pBottom[iWidth - 1]);
  for (int r = 1; r <= kBorder; ++r) {
    uint8_t* pAbove = pTop - r * kStride;
    uint8_t* pBelow = pBottom + r * kStride;
    for (int k = 0; k < kBorder; k += 16) {
      StoreA(pAbove - kBorder + k, kTopLeft);
      StoreA(pBelow - kBorder + k, kBottomLeft);
      if (kRightAligned) {
        StoreA(pAbove + iWidth + k, kTopRight);
        StoreA(pBelow + iWidth + k, kBottomRight);
      } else {
        StoreU(pAbove + iWidth + k, kTopRight);
        StoreU(pBelow + iWidth + k, kBottomRight);
      }
    }
  }
}

}  // namespace

void ExpandPictureLuma_sse2(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane<32, true>(pDst, iStride, iWidth, iHeight);
}

void ExpandPictureChromaAlign_sse2(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane<16, true>(pDst, iStride, iWidth, iHeight);
}

void ExpandPictureChromaUnalign_sse2(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane<16, false>(pDst, iStride, iWidth, iHeight);
}
