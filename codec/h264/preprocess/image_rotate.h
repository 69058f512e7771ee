#pragma once
// Method 11: quarter and half turns of packed planes. The angle is the
// type argument of Process, which the frame work always passes as 0, so the
// turns are reached by calling the strategy directly.
#include <cstdint>

#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

// (source, bytes per pixel, width, height, destination); both planes packed.
typedef void (*PImageRotateFunc)(const uint8_t* pSrc, int32_t iBytesPerPixel, int32_t iWidth, int32_t iHeight,
                                 uint8_t* pDst);
void ImageRotate90D_c(const uint8_t* pSrc, int32_t iBytesPerPixel, int32_t iWidth, int32_t iHeight, uint8_t* pDst);
void ImageRotate180D_c(const uint8_t* pSrc, int32_t iBytesPerPixel, int32_t iWidth, int32_t iHeight, uint8_t* pDst);
void ImageRotate270D_c(const uint8_t* pSrc, int32_t iBytesPerPixel, int32_t iWidth, int32_t iHeight, uint8_t* pDst);

class CImageRotating : public IStrategy {
 public:
  explicit CImageRotating(uint32_t uiCpuFlag);
  ~CImageRotating() override {}

  // iType is the angle: 90 clockwise, 180, 270 counter-clockwise. Format 23
  // turns three planes, 2, 6, 7 and 8 the first only; -4 for any other
  // format or angle. The destination planes must hold the turned planes.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;

 private:
  uint32_t m_uiCpuFlag;
  PImageRotateFunc m_pfRotate90;
  PImageRotateFunc m_pfRotate180;
  PImageRotateFunc m_pfRotate270;
};

}  // namespace VaroVP
