/*
 * Turns packed pictures by a quarter, a half or three quarters, one plane at a time. Process
 * settles the format, the angle and the plane pointers first, then runs the kernel stored for that
 * angle on each plane. The kernels read the source in raster order and write each pixel straight
 * to its final place, so source and destination must not overlap.
 */
#include "codec/h264/preprocess/image_rotate.h"

#include <cstring>

namespace VaroVP {

void ImageRotate90D_c(const uint8_t* pSrc, int32_t iBpp, int32_t iWidth, int32_t iHeight, uint8_t* pDst) {
  if (iWidth <= 0 || iHeight <= 0) return;
  for (int32_t j = 0; j < iHeight; ++j) {
    for (int32_t i = 0; i < iWidth; ++i) {
      const int64_t kiFrom = (static_cast<int64_t>(j) * iWidth + i) * iBpp;
      // A turned row holds iHeight pixels. In a 4x2 plane the pixel at i 0, j 1 goes to 0 * 2 + (2
      // - 1 - 1) = 0, the top left corner.
      const int64_t kiTo = (static_cast<int64_t>(i) * iHeight + (iHeight - 1 - j)) * iBpp;
      std::memcpy(pDst + kiTo, pSrc + kiFrom, static_cast<size_t>(iBpp));
    }
  }
}

void ImageRotate180D_c(const uint8_t* pSrc, int32_t iBpp, int32_t iWidth, int32_t iHeight, uint8_t* pDst) {
  if (iWidth <= 0 || iHeight <= 0) return;
  for (int32_t j = 0; j < iHeight; ++j) {
    for (int32_t i = 0; i < iWidth; ++i) {
      const int64_t kiFrom = (static_cast<int64_t>(j) * iWidth + i) * iBpp;
      const int64_t kiTo = (static_cast<int64_t>(iHeight - 1 - j) * iWidth + (iWidth - 1 - i)) * iBpp;
      std::memcpy(pDst + kiTo, pSrc + kiFrom, static_cast<size_t>(iBpp));
    }
  }
}

void ImageRotate270D_c(const uint8_t* pSrc, int32_t iBpp, int32_t iWidth, int32_t iHeight, uint8_t* pDst) {
  if (iWidth <= 0 || iHeight <= 0) return;
  for (int32_t j = 0; j < iHeight; ++j) {
    for (int32_t i = 0; i < iWidth; ++i) {
      const int64_t kiFrom = (static_cast<int64_t>(j) * iWidth + i) * iBpp;
      // The last column becomes the first row: in a 4x2 plane i 3, j 0 goes to (4 - 1 - 3) * 2 + 0
      // = 0.
      const int64_t kiTo = (static_cast<int64_t>(iWidth - 1 - i) * iHeight + j) * iBpp;
      std::memcpy(pDst + kiTo, pSrc + kiFrom, static_cast<size_t>(iBpp));
    }
  }
}

CImageRotating::CImageRotating(uint32_t uiCpuFlag)
    : IStrategy(VP_METHOD_IMAGE_ROTATE),
      m_uiCpuFlag(uiCpuFlag),
      m_pfRotate90(ImageRotate90D_c),
      m_pfRotate180(ImageRotate180D_c),
      m_pfRotate270(ImageRotate270D_c) {}

EVpResult CImageRotating::Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) {
  if (pSrc == nullptr || pDst == nullptr) return VP_RESULT_INVALID_PARAM;
  int32_t iPlanes;
  switch (pSrc->eFormat) {
    case VP_FORMAT_I420:
      iPlanes = 3;
      break;
    case 2:
    case 6:
    case 7:
    case 8:
      iPlanes = 1;
      break;
    default:
      return VP_RESULT_NOT_SUPPORTED;
  }
  const int32_t kiBpp = pSrc->iBitsPerSample / 8;
  PImageRotateFunc pfRotate;
  switch (iType) {
    case 90:
      pfRotate = m_pfRotate90;
      break;
    case 180:
      pfRotate = m_pfRotate180;
      break;
    case 270:
      pfRotate = m_pfRotate270;
      break;
    default:
      return VP_RESULT_NOT_SUPPORTED;
  }
  // All pointers are checked before the first turn, so a refused call leaves the destination
  // untouched.
  for (int32_t k = 0; k < iPlanes; ++k) {
    if (pSrc->pPlane[k] == nullptr || pDst->pPlane[k] == nullptr) return VP_RESULT_INVALID_PARAM;
  }
  for (int32_t k = 0; k < iPlanes; ++k) {
    // Chroma planes are half size both ways: 6x4 luma goes with 3x2 chroma.
    const int32_t kiShift = k == 0 ? 0 : 1;
    pfRotate(pSrc->pPlane[k], kiBpp, pSrc->iRectWidth >> kiShift, pSrc->iRectHeight >> kiShift, pDst->pPlane[k]);
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
