#pragma once
// Method 5: scales a 4:2:0 picture down by block averages at exact halves,
// thirds and quarters and by bilinear interpolation at any other ratio;
// large reductions halve through two scratch picture sets first.
#include <cstdint>

#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

// (dst, dst stride, src, src stride, source width, source or destination
// height as each kernel states).
typedef void (*PHalveDownsampleFunc)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                     int32_t iSrcWidth, int32_t iSrcHeight);
typedef PHalveDownsampleFunc PSpecificDownsampleFunc;
// (dst, dst stride, dst width, dst height, src, src stride, src width, src height).
typedef void (*PGeneralDownsampleFunc)(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                       const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                                       int32_t iSrcHeight);

// Each output averages a 2x2 cell as ((a + b + 1) >> 1 + (c + d + 1) >> 1
// + 1) >> 1; the third and quarter read the cell's top-left 2x2 samples.
void HalveDownsample_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                       int32_t iSrcHeight);
void QuarterDownsample_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                         int32_t iSrcWidth, int32_t iSrcHeight);
// The height is the destination's.
void OneThirdDownsample_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                          int32_t iSrcWidth, int32_t iDstHeight);
// Bilinear, horizontal positions in Q16 and vertical in Q15 (luma).
void GeneralDownsampleFast_c(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                             const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth, int32_t iSrcHeight);
// Bilinear in Q15 both ways (chroma).
void GeneralDownsampleAccurate_c(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                 const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth, int32_t iSrcHeight);

// Scale factors of the bilinear kernels: the single-precision ratio times
// 2^iShift, rounded half up.
int32_t DownsampleScaleFactor(int32_t iSrc, int32_t iDst, int32_t iShift);

struct SDownsampleFuncs {
  PHalveDownsampleFunc pfHalveWidth32;
  PHalveDownsampleFunc pfHalveWidth16;
  PSpecificDownsampleFunc pfOneThird;
  PSpecificDownsampleFunc pfQuarter;
  PGeneralDownsampleFunc pfGeneralLuma;
  PGeneralDownsampleFunc pfGeneralChroma;
};

class CDownsampling : public IStrategy {
 public:
  static constexpr int32_t kMaxBufferWidth = 1920;
  static constexpr int32_t kMaxBufferHeight = 1088;

  explicit CDownsampling(uint32_t uiCpuFlag);
  ~CDownsampling() override;

  // Scales the source into the destination; always 0.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;

  // Kernels and scratch planes, for tests (which may replace kernels to see
  // which run).
  SDownsampleFuncs& FuncsForTesting() { return m_sDownsampleFuncs; }
  // The scratch planes exist from the first Process call that needs them.
  uint8_t* SampleBufferForTesting(int32_t iSet, int32_t iPlane) const { return m_pSampleBuffer[iSet][iPlane]; }
  bool BuffersMissing() const { return m_bNoSampleBuffer; }

 private:
  CDownsampling(const CDownsampling&) = delete;
  CDownsampling& operator=(const CDownsampling&) = delete;

  void Halve(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iWidth,
             int32_t iHeight) const;
  void DirectPath(const SPixelMap& kSrc, const SPixelMap& kDst) const;
  void BufferedPath(const SPixelMap& kSrc, const SPixelMap& kDst);
  void FreeBuffers();
  // The two sets of scratch planes, made on first use; false when they
  // cannot be had.
  bool EnsureSampleBuffers();

  SDownsampleFuncs m_sDownsampleFuncs;
  uint32_t m_uiCpuFlag;
  uint8_t* m_pSampleBuffer[2][3] = {};
  bool m_bNoSampleBuffer = false;
};

}  // namespace VaroVP
