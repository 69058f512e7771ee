/*
 * Copies the edge samples of a plane outwards into the border memory around it, and does so for
 * all three planes of a reference picture with a chosen kernel for each.
 */
#include "codec/h264/common/expand_picture.h"

#include <cstring>

namespace {

// The buffer must own kBorder rows above and below and kBorder samples on both sides of each row;
// width and height must be at least 1, as the corners are read unconditionally.
template <int32_t kBorder>
void ExpandPlane(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  uint8_t* pTop = pDst;
  // Widened to 64 bits before multiplying, so a large plane cannot overflow the offset.
  uint8_t* pBottom = pDst + static_cast<int64_t>(iHeight - 1) * iStride;
  const uint8_t kTopLeft = pTop[0], kTopRight = pTop[iWidth - 1];
  const uint8_t kBottomLeft = pBottom[0], kBottomRight = pBottom[iWidth - 1];
  // Top and bottom borders with their corners.
  for (int32_t k = 1; k <= kBorder; ++k) {
    uint8_t* pAbove = pTop - static_cast<int64_t>(k) * iStride;
    uint8_t* pBelow = pBottom + static_cast<int64_t>(k) * iStride;
    memcpy(pAbove, pTop, iWidth);
    memset(pAbove - kBorder, kTopLeft, kBorder);
    memset(pAbove + iWidth, kTopRight, kBorder);
    memcpy(pBelow, pBottom, iWidth);
    memset(pBelow - kBorder, kBottomLeft, kBorder);
    memset(pBelow + iWidth, kBottomRight, kBorder);
  }
  // Left and right of every picture row.
  uint8_t* pRow = pDst;
  for (int32_t y = 0; y < iHeight; ++y) {
    memset(pRow - kBorder, pRow[0], kBorder);
    memset(pRow + iWidth, pRow[iWidth - 1], kBorder);
    pRow += iStride;
  }
}

}  // namespace

void ExpandPictureLuma_c(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane<32>(pDst, iStride, iWidth, iHeight);
}

void ExpandPictureChroma_c(uint8_t* pDst, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane<16>(pDst, iStride, iWidth, iHeight);
}

void ExpandReferencingPicture(uint8_t* pData[3], int32_t iWidth, int32_t iHeight, const int32_t iStride[3],
                              PExpandPictureFunc pfExpandLuma, const PExpandPictureFunc pfExpandChroma[2]) {
  pfExpandLuma(pData[0], iStride[0], iWidth, iHeight);
  const int32_t kiChromaWidth = iWidth >> 1;
  const int32_t kiChromaHeight = iHeight >> 1;
  PExpandPictureFunc pfChroma = ExpandPictureChroma_c;
  // Luma width 48 gives chroma 24, and 24 & 15 = 8 picks entry 0; width 64 gives 32 and picks
  // entry 1. Below 32 the chroma width is under the 16 samples the vector forms need.
  if (iWidth >= 32) pfChroma = pfExpandChroma[(kiChromaWidth & 15) == 0 ? 1 : 0];
  pfChroma(pData[1], iStride[1], kiChromaWidth, kiChromaHeight);
  pfChroma(pData[2], iStride[2], kiChromaWidth, kiChromaHeight);
}
