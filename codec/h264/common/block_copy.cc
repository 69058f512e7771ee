/*
 * Copies fixed-size pixel blocks from 4x4 to 16x16 between two planes, each with its own stride.
 * One template does the work with the shape as constants; the exported functions only fix that
 * shape, so they all fit PCopyFunc.
 */
#include "codec/h264/common/block_copy.h"

#include <cstring>

namespace {

// Copies kWidth bytes of kHeight rows in 4-byte units.
template <int32_t kWidth, int32_t kHeight>
inline void CopyBlock(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  // A width of 6 would copy bytes 0 to 7 and overrun the block, so such shapes fail to build.
  static_assert(kWidth % 4 == 0);
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; x += 4) {
      uint32_t v;
      // Going through memcpy puts no alignment demand on either pointer and avoids aliasing
      // through a uint32_t cast.
      memcpy(&v, pSrc + x, 4);
      memcpy(pDst + x, &v, 4);
    }
    pDst += iDstStride;
    pSrc += iSrcStride;
  }
}

}  // namespace

void VaroCopy4x4_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<4, 4>(pDst, iDstStride, pSrc, iSrcStride);
}
void VaroCopy8x4_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<8, 4>(pDst, iDstStride, pSrc, iSrcStride);
}
void VaroCopy4x8_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<4, 8>(pDst, iDstStride, pSrc, iSrcStride);
}
void VaroCopy8x8_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<8, 8>(pDst, iDstStride, pSrc, iSrcStride);
}
void VaroCopy8x16_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<8, 16>(pDst, iDstStride, pSrc, iSrcStride);
}
void VaroCopy16x8_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<16, 8>(pDst, iDstStride, pSrc, iSrcStride);
}
void VaroCopy16x16_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyBlock<16, 16>(pDst, iDstStride, pSrc, iSrcStride);
}
