// 16-wide block copies: eight rows loaded, then eight stored.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/block_copy.h"

namespace {

// Copies 16-byte rows in groups of eight, the 16x16 forms making two calls and the 16x8 form one.
// The flag relaxes only the loads: stores are aligned in every form, so pDst and iDstStride must
// be multiples of 16 even in the NotAligned ones.
template <bool kAlignedSource>
inline void CopyEightRows(uint8_t* pDst, std::ptrdiff_t iDstStride, const uint8_t* pSrc, std::ptrdiff_t iSrcStride) {
  __m128i r[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m128i* p = reinterpret_cast<const __m128i*>(pSrc + i * iSrcStride);
    r[i] = kAlignedSource ? _mm_load_si128(p) : _mm_loadu_si128(p);
  }
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(pDst + i * iDstStride), r[i]);
}

}  // namespace

void VaroCopy16x16Aligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyEightRows<true>(pDst, iDstStride, pSrc, iSrcStride);
  // Widening the stride before multiplying by 8 keeps the offset out of 32-bit overflow and lets a
  // negative stride step backwards. These rows are loaded only after the first eight are stored.
  CopyEightRows<true>(pDst + 8 * static_cast<std::ptrdiff_t>(iDstStride), iDstStride,
                      pSrc + 8 * static_cast<std::ptrdiff_t>(iSrcStride), iSrcStride);
}

void VaroCopy16x16NotAligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyEightRows<false>(pDst, iDstStride, pSrc, iSrcStride);
  CopyEightRows<false>(pDst + 8 * static_cast<std::ptrdiff_t>(iDstStride), iDstStride,
                       pSrc + 8 * static_cast<std::ptrdiff_t>(iSrcStride), iSrcStride);
}

void VaroCopy16x8NotAligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyEightRows<false>(pDst, iDstStride, pSrc, iSrcStride);
}
