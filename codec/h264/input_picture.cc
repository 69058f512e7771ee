/*
 * Copies part of a caller's I420 picture into an encoder picture and fills the remaining area.
 * CopyInputPicture checks the format, the origin, the sizes and the plane pointers first and
 * writes only once all of them pass, which is why a refusal leaves the destination unchanged. It
 * then copies the three planes row by row and pads from where each copy ended. The area to fill
 * comes from the width and height arguments, while the rectangle supplies only the origin.
 */
#include "codec/h264/input_picture.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/picture.h"

namespace VaroEnc {
namespace {

constexpr int64_t kMaxSamples = MAX_PICTURE_LUMA_SAMPLES;

// The 64-bit parameters keep the product from overflowing for 32-bit sizes. Zero and negative
// sizes are refused here too.
bool SizeFits(int64_t iWidth, int64_t iHeight, int64_t iStride) {
  return iWidth > 0 && iHeight > 0 && iWidth * iHeight <= kMaxSamples && iWidth <= iStride;
}

void CopyPlane(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iWidth,
               int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    std::memcpy(pDst + static_cast<int64_t>(y) * iDstStride, pSrc + static_cast<int64_t>(y) * iSrcStride,
                static_cast<size_t>(iWidth));
  }
}

// Fills columns [iFromX, iWidth) of rows [0, iFromY) and all of rows
// [iFromY, iHeight) with v.
void PadPlane(uint8_t* pPlane, int32_t iStride, int32_t iFromX, int32_t iFromY, int32_t iWidth, int32_t iHeight,
              uint8_t v) {
  for (int32_t y = 0; y < iHeight; ++y) {
    uint8_t* pRow = pPlane + static_cast<int64_t>(y) * iStride;
    // Rows that hold picture samples are padded from iFromX, rows below them from column 0. For
    // 40x20 in 48x32, rows 0 to 19 get columns 40 to 47 and rows 20 to 31 are filled whole.
    const int32_t kiX = y < iFromY ? iFromX : 0;
    if (kiX < iWidth) std::memset(pRow + kiX, v, static_cast<size_t>(iWidth - kiX));
  }
}

}  // namespace

bool CopyInputPicture(const SSourcePicture* kpSrc, const SInputRect& kRect, SPicture* pDst, int32_t iWidth,
                      int32_t iHeight) {
  if (kpSrc == nullptr || pDst == nullptr) return false;
  // The mask drops the top bit, which may be set on an otherwise valid I420 value.
  if ((kpSrc->iColorFormat & 0x7FFFFFFF) != VIDEO_FORMAT_I420) return false;
  // The rectangle's origin is even and inside the source; the copy never
  // reads past the source's width, height or strides.
  if (kRect.iLeft < 0 || kRect.iTop < 0 || (kRect.iLeft & 1) || (kRect.iTop & 1) || kRect.iLeft >= kpSrc->iPicWidth ||
      kRect.iTop >= kpSrc->iPicHeight) {
    return false;
  }
  // Clearing the lowest bit rounds down to even, so 41 becomes 40 and chroma gets exactly half.
  const int32_t kiCopyWidth = std::min(iWidth, kpSrc->iPicWidth - kRect.iLeft) & ~1;
  const int32_t kiCopyHeight = std::min(iHeight, kpSrc->iPicHeight - kRect.iTop) & ~1;
  // The origin is taken off each stride because a row starts that far in.
  if (!SizeFits(kiCopyWidth, kiCopyHeight, kpSrc->iStride[0] - static_cast<int64_t>(kRect.iLeft)) ||
      !SizeFits(kiCopyWidth / 2, kiCopyHeight / 2, kpSrc->iStride[1] - static_cast<int64_t>(kRect.iLeft / 2)) ||
      !SizeFits(kiCopyWidth / 2, kiCopyHeight / 2, kpSrc->iStride[2] - static_cast<int64_t>(kRect.iLeft / 2))) {
    return false;
  }
  if (!SizeFits(iWidth, iHeight, pDst->iLineSize[0])) return false;
  if (kpSrc->pData[0] == nullptr || kpSrc->pData[1] == nullptr || kpSrc->pData[2] == nullptr) return false;

  const uint8_t* kpY = kpSrc->pData[0] + static_cast<int64_t>(kRect.iTop) * kpSrc->iStride[0] + kRect.iLeft;
  const uint8_t* kpU = kpSrc->pData[1] + static_cast<int64_t>(kRect.iTop / 2) * kpSrc->iStride[1] + kRect.iLeft / 2;
  const uint8_t* kpV = kpSrc->pData[2] + static_cast<int64_t>(kRect.iTop / 2) * kpSrc->iStride[2] + kRect.iLeft / 2;
  CopyPlane(pDst->pData[0], pDst->iLineSize[0], kpY, kpSrc->iStride[0], kiCopyWidth, kiCopyHeight);
  CopyPlane(pDst->pData[1], pDst->iLineSize[1], kpU, kpSrc->iStride[1], kiCopyWidth / 2, kiCopyHeight / 2);
  CopyPlane(pDst->pData[2], pDst->iLineSize[2], kpV, kpSrc->iStride[2], kiCopyWidth / 2, kiCopyHeight / 2);

  PadPlane(pDst->pData[0], pDst->iLineSize[0], kiCopyWidth, kiCopyHeight, iWidth, iHeight, 0);
  PadPlane(pDst->pData[1], pDst->iLineSize[1], kiCopyWidth / 2, kiCopyHeight / 2, iWidth / 2, iHeight / 2, 128);
  PadPlane(pDst->pData[2], pDst->iLineSize[2], kiCopyWidth / 2, kiCopyHeight / 2, iWidth / 2, iHeight / 2, 128);
  return true;
}

}  // namespace VaroEnc
