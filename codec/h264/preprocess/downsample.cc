/*
 * Scales the three planes of a 4:2:0 picture with kernels that average 2x2 samples or interpolate
 * bilinearly. When half the source fits the scratch planes and these can be allocated, Process
 * halves the picture back and forth between two scratch sets until an exact halving or a bilinear
 * step lands in the destination. Otherwise a single kernel per plane goes straight from source to
 * destination. Both routes call through a table that the constructor fills from the CPU flags. The
 * scratch planes are reused from call to call, so Process calls on one object must not overlap.
 */
#include "codec/h264/preprocess/downsample.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/h264/common/cpu.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/preprocess/x86/downsample_kernels.h"
#endif

namespace VaroVP {

namespace {

// Each of the three averages rounds up on a tie, so results lean upward: 10, 11 over 10, 10 gives
// t = 11, u = 10 and an output of 11, though the mean is 10.25. A single sum of four with one
// rounding would give different pictures.
inline uint8_t Average2x2(const uint8_t* kpTop, const uint8_t* kpBottom) {
  const uint32_t t = (kpTop[0] + kpTop[1] + 1u) >> 1;
  const uint32_t u = (kpBottom[0] + kpBottom[1] + 1u) >> 1;
  return static_cast<uint8_t>((t + u + 1) >> 1);
}

// Averages the top-left 2x2 samples of iStep x iStep cells.
void CellDownsample(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iOutWidth,
                    int32_t iOutHeight, int32_t iStep) {
  for (int32_t j = 0; j < iOutHeight; ++j) {
    // Widened to 64 bits before the stride is multiplied in, so the row offset cannot overflow
    // int32_t. With iStep 3, output row 1 reads source rows 3 and 4 and skips row 5.
    const uint8_t* kpTop = pSrc + static_cast<int64_t>(iStep) * j * iSrcStride;
    const uint8_t* kpBottom = kpTop + iSrcStride;
    uint8_t* pOut = pDst + static_cast<int64_t>(j) * iDstStride;
    for (int32_t i = 0; i < iOutWidth; ++i) pOut[i] = Average2x2(kpTop + iStep * i, kpBottom + iStep * i);
  }
}

// Bytes in one scratch plane: 1920 x 1088 = 2088960 for luma (plane 0) and a quarter of that,
// 522240, for either chroma plane.
size_t BufferSize(int32_t iPlane) {
  const size_t kuiLuma = static_cast<size_t>(CDownsampling::kMaxBufferWidth) * CDownsampling::kMaxBufferHeight;
  return iPlane == 0 ? kuiLuma : kuiLuma / 4;
}

// Expects v >= 0. Multiples stay as they are; 36 becomes 48 for 16 and 64 for 32.
inline int32_t RoundUp(int32_t v, int32_t iMultiple) { return (v + iMultiple - 1) / iMultiple * iMultiple; }

}  // namespace

void HalveDownsample_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                       int32_t iSrcHeight) {
  // Sizes that would give no output leave the destination untouched. An odd last column or row is
  // dropped: 5 samples give 2 outputs.
  if (iSrcWidth < 2 || iSrcHeight < 2) return;
  CellDownsample(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth >> 1, iSrcHeight >> 1, 2);
}

void QuarterDownsample_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                         int32_t iSrcWidth, int32_t iSrcHeight) {
  if (iSrcWidth < 4 || iSrcHeight < 4) return;
  CellDownsample(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth >> 2, iSrcHeight >> 2, 4);
}

// The two sizes are in different units: the source width is divided by 3 here, while the height is
// already the output row count. Source rows up to 3 * iDstHeight - 2 are read.
void OneThirdDownsample_c(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                          int32_t iSrcWidth, int32_t iDstHeight) {
  if (iDstHeight <= 0 || iSrcWidth < 3) return;
  CellDownsample(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth / 3, iDstHeight, 3);
}

// iDst must not be 0; the bilinear kernels return on sizes below 1 before calling this. Equal
// sizes give exactly 1 << iShift, a step of one source sample per output.
int32_t DownsampleScaleFactor(int32_t iSrc, int32_t iDst, int32_t iShift) {
  const float kfRatio = static_cast<float>(iSrc) / static_cast<float>(iDst);
  const float kfScaled = kfRatio * static_cast<float>(1 << iShift);
  return static_cast<int32_t>(static_cast<double>(kfScaled) + 0.5);
}

void GeneralDownsampleFast_c(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                             const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth, int32_t iSrcHeight) {
  if (iDstWidth < 1 || iDstHeight < 1 || iSrcWidth < 1 || iSrcHeight < 1) return;
  const uint32_t kuiScaleX = static_cast<uint32_t>(DownsampleScaleFactor(iSrcWidth, iDstWidth, 16));
  const uint32_t kuiScaleY = static_cast<uint32_t>(DownsampleScaleFactor(iSrcHeight, iDstHeight, 15));
  // Positions past the source (only when enlarging) read its last sample.
  const uint32_t kuiLastX = static_cast<uint32_t>(iSrcWidth - 1);
  const uint32_t kuiLastY = static_cast<uint32_t>(iSrcHeight - 1);
  // Both positions start half a sample in: 16384 is 0.5 in Q15, and 32768 below is 0.5 in Q16. The
  // high bits select the source sample and the low bits are the blend fraction.
  uint32_t y = 16384;
  for (int32_t j = 0; j < iDstHeight - 1; ++j) {
    const uint32_t r = std::min(y >> 15, kuiLastY);
    const uint32_t v = y & 32767;
    const uint8_t* kpRow = pSrc + static_cast<int64_t>(r) * iSrcStride;
    const uint8_t* kpNext = pSrc + static_cast<int64_t>(std::min(r + 1, kuiLastY)) * iSrcStride;
    uint8_t* pOut = pDst + static_cast<int64_t>(j) * iDstStride;
    uint32_t x = 32768;
    for (int32_t i = 0; i < iDstWidth - 1; ++i) {
      const uint32_t c = std::min(x >> 16, kuiLastX);
      const uint32_t c1 = std::min(c + 1, kuiLastX);
      const uint32_t u = x & 65535;
      // The products stay below 2^31, so 32 bits suffice. Dropping 16 bits turns each Q16 x Q15
      // product into a Q15 weight. The weights sum to at most 32766 rather than 32768, since 65535
      // and 32767 stand in for one.
      const uint32_t s = (((65535 - u) * (32767 - v)) >> 16) * kpRow[c] + ((u * (32767 - v)) >> 16) * kpRow[c1] +
                         (((65535 - u) * v) >> 16) * kpNext[c] + ((u * v) >> 16) * kpNext[c1];
      // Removes the 15 weight bits with rounding. A flat 200 at fraction 0 gives 32766 x 200 =
      // 6553200, then 399 after the first shift, and (399 + 1) >> 1 = 200.
      pOut[i] = static_cast<uint8_t>(std::min<uint32_t>(255, ((s >> 14) + 1) >> 1));
      x += kuiScaleX;
    }
    // The last column takes the sample at its whole position with no blending in either direction;
    // the last row below does the same for all its columns.
    pOut[iDstWidth - 1] = kpRow[std::min(x >> 16, kuiLastX)];
    y += kuiScaleY;
  }
  const uint8_t* kpRow = pSrc + static_cast<int64_t>(std::min(y >> 15, kuiLastY)) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<int64_t>(iDstHeight - 1) * iDstStride;
  uint32_t x = 32768;
  for (int32_t i = 0; i < iDstWidth; ++i) {
    pOut[i] = kpRow[std::min(x >> 16, kuiLastX)];
    x += kuiScaleX;
  }
}

void GeneralDownsampleAccurate_c(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                 const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth, int32_t iSrcHeight) {
  if (iDstWidth < 1 || iDstHeight < 1 || iSrcWidth < 1 || iSrcHeight < 1) return;
  // Both axes use Q15 here, so x starts at 16384 and shifts by 15. Mixing in the Q16 step of the
  // fast kernel would double the horizontal stride.
  const uint32_t kuiScaleX = static_cast<uint32_t>(DownsampleScaleFactor(iSrcWidth, iDstWidth, 15));
  const uint32_t kuiScaleY = static_cast<uint32_t>(DownsampleScaleFactor(iSrcHeight, iDstHeight, 15));
  const uint32_t kuiLastX = static_cast<uint32_t>(iSrcWidth - 1);
  const uint32_t kuiLastY = static_cast<uint32_t>(iSrcHeight - 1);
  uint32_t y = 16384;
  for (int32_t j = 0; j < iDstHeight - 1; ++j) {
    const uint32_t r = std::min(y >> 15, kuiLastY);
    const uint64_t v = y & 32767;
    const uint8_t* kpRow = pSrc + static_cast<int64_t>(r) * iSrcStride;
    const uint8_t* kpNext = pSrc + static_cast<int64_t>(std::min(r + 1, kuiLastY)) * iSrcStride;
    uint8_t* pOut = pDst + static_cast<int64_t>(j) * iDstStride;
    uint32_t x = 16384;
    for (int32_t i = 0; i < iDstWidth - 1; ++i) {
      const uint32_t c = std::min(x >> 15, kuiLastX);
      const uint32_t c1 = std::min(c + 1, kuiLastX);
      const uint64_t u = x & 32767;
      // Weights are kept at full precision until the end. One sample times two 15-bit weights can
      // reach about 2.7 x 10^11, so the sum needs 64 bits; 2^29 is half of the final 2^30 divisor.
      const uint64_t s = ((32767 - u) * kpRow[c] + u * kpRow[c1]) * (32767 - v) +
                         ((32767 - u) * kpNext[c] + u * kpNext[c1]) * v;
      pOut[i] = static_cast<uint8_t>(std::min<uint64_t>(255, (s + (uint64_t{1} << 29)) >> 30));
      x += kuiScaleX;
    }
    pOut[iDstWidth - 1] = kpRow[std::min(x >> 15, kuiLastX)];
    y += kuiScaleY;
  }
  const uint8_t* kpRow = pSrc + static_cast<int64_t>(std::min(y >> 15, kuiLastY)) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<int64_t>(iDstHeight - 1) * iDstStride;
  uint32_t x = 16384;
  for (int32_t i = 0; i < iDstWidth; ++i) {
    pOut[i] = kpRow[std::min(x >> 15, kuiLastX)];
    x += kuiScaleX;
  }
}

// Starts from portable kernels, then lets each instruction set overwrite the entries it has. The
// tests must run from oldest to newest, as the last match wins. Entries a set lacks keep their
// earlier kernel: with all flags set, halving stays on SSSE3 and the third and quarter on SSE4.1,
// while both bilinear entries come from AVX2.
CDownsampling::CDownsampling(uint32_t uiCpuFlag) : IStrategy(VP_METHOD_DOWNSAMPLE), m_uiCpuFlag(uiCpuFlag) {
  m_sDownsampleFuncs.pfHalveWidth32 = HalveDownsample_c;
  m_sDownsampleFuncs.pfHalveWidth16 = HalveDownsample_c;
  m_sDownsampleFuncs.pfOneThird = OneThirdDownsample_c;
  m_sDownsampleFuncs.pfQuarter = QuarterDownsample_c;
  m_sDownsampleFuncs.pfGeneralLuma = GeneralDownsampleFast_c;
  m_sDownsampleFuncs.pfGeneralChroma = GeneralDownsampleAccurate_c;
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE) {
    m_sDownsampleFuncs.pfHalveWidth32 = HalveDownsampleW32_sse;
    m_sDownsampleFuncs.pfHalveWidth16 = HalveDownsampleW16_sse;
    m_sDownsampleFuncs.pfQuarter = QuarterDownsample_sse;
  }
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    m_sDownsampleFuncs.pfGeneralLuma = GeneralDownsampleFastWrap_sse2;
    m_sDownsampleFuncs.pfGeneralChroma = GeneralDownsampleAccurateWrap_sse2;
  }
  if (uiCpuFlag & CPU_FLAG_SSSE3) {
    m_sDownsampleFuncs.pfHalveWidth32 = HalveDownsampleW32_ssse3;
    m_sDownsampleFuncs.pfHalveWidth16 = HalveDownsampleW16_ssse3;
    m_sDownsampleFuncs.pfOneThird = OneThirdDownsample_ssse3;
    m_sDownsampleFuncs.pfQuarter = QuarterDownsample_ssse3;
    m_sDownsampleFuncs.pfGeneralLuma = GeneralDownsampleFastWrap_ssse3;
  }
  if (uiCpuFlag & CPU_FLAG_SSE41) {
    m_sDownsampleFuncs.pfOneThird = OneThirdDownsample_sse41;
    m_sDownsampleFuncs.pfQuarter = QuarterDownsample_sse41;
    m_sDownsampleFuncs.pfGeneralChroma = GeneralDownsampleAccurateWrap_sse41;
  }
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    m_sDownsampleFuncs.pfGeneralLuma = GeneralDownsampleFastWrap_avx2;
    m_sDownsampleFuncs.pfGeneralChroma = GeneralDownsampleAccurateWrap_avx2;
  }
#endif
}

bool CDownsampling::EnsureSampleBuffers() {
  // One pointer stands for all six, because a failed attempt frees whatever it had obtained.
  if (m_pSampleBuffer[0][0] != nullptr) return true;
  if (m_bNoSampleBuffer) return false;
  // Made at the first scaling that needs them: clearing them touches every
  // page, which an encoder that never scales should not pay for.
  for (int32_t k = 0; k < 2; ++k) {
    for (int32_t i = 0; i < 3; ++i) {
      const size_t kuiSize = BufferSize(i);
      m_pSampleBuffer[k][i] = static_cast<uint8_t*>(::operator new[](kuiSize, std::align_val_t(16), std::nothrow));
      if (m_pSampleBuffer[k][i] == nullptr) {
        FreeBuffers();
        // Makes the failure permanent for this object: later calls go to DirectPath without trying
        // to allocate again.
        m_bNoSampleBuffer = true;
        return false;
      }
      std::memset(m_pSampleBuffer[k][i], 0, kuiSize);
    }
  }
  return true;
}

CDownsampling::~CDownsampling() { FreeBuffers(); }

// Planes that were not allocated are null, which delete[] ignores. The alignment must match the
// one given to operator new[]. Resetting the pointers lets EnsureSampleBuffers and the destructor
// see that nothing is held.
void CDownsampling::FreeBuffers() {
  for (auto& set : m_pSampleBuffer) {
    for (uint8_t*& p : set) {
      ::operator delete[](p, std::align_val_t(16));
      p = nullptr;
    }
  }
}

// Halves one plane, choosing the kernel by source stride and widening the run to whole kernel
// blocks. Outputs beyond the picture but inside the destination stride may be overwritten.
void CDownsampling::Halve(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iWidth,
                          int32_t iHeight) const {
  const bool kbWide = iSrcStride % 32 == 0;
  // Width 1250 with stride 1296 takes the 16-wide kernel and becomes 1264; with stride 1280 it
  // takes the 32-wide one and becomes 1280.
  int32_t iKernelWidth = RoundUp(iWidth & ~1, kbWide ? 32 : 16);
  // The kernels work on whole 16 or 32 sample runs; rows are never read or
  // written past their strides (outputs inside the picture are the same).
  iKernelWidth = std::min({iKernelWidth, iSrcStride & ~1, 2 * iDstStride});
  (kbWide ? m_sDownsampleFuncs.pfHalveWidth32 : m_sDownsampleFuncs.pfHalveWidth16)(pDst, iDstStride, pSrc, iSrcStride,
                                                                                    iKernelWidth, iHeight);
}

// Tests half, then quarter, then third, and both dimensions must match; any other pair is
// bilinear. The integer divisions let odd sources match, so 1251 still halves to 625.
void CDownsampling::DirectPath(const SPixelMap& kSrc, const SPixelMap& kDst) const {
  const int32_t kiWs = kSrc.iRectWidth, kiHs = kSrc.iRectHeight;
  const int32_t kiWd = kDst.iRectWidth, kiHd = kDst.iRectHeight;
  const SDownsampleFuncs& f = m_sDownsampleFuncs;
  if ((kiWs >> 1) == kiWd && (kiHs >> 1) == kiHd) {
    Halve(kDst.pPlane[0], kDst.iStride[0], kSrc.pPlane[0], kSrc.iStride[0], kiWs, kiHs);
    // The chroma source size is half the luma source, which in this branch equals the luma
    // destination size.
    for (int32_t k = 1; k <= 2; ++k) Halve(kDst.pPlane[k], kDst.iStride[k], kSrc.pPlane[k], kSrc.iStride[k], kiWd, kiHd);
  } else if ((kiWs >> 2) == kiWd && (kiHs >> 2) == kiHd) {
    f.pfQuarter(kDst.pPlane[0], kDst.iStride[0], kSrc.pPlane[0], kSrc.iStride[0], kiWs, kiHs);
    for (int32_t k = 1; k <= 2; ++k) {
      f.pfQuarter(kDst.pPlane[k], kDst.iStride[k], kSrc.pPlane[k], kSrc.iStride[k], kiWs >> 1, kiHs >> 1);
    }
  } else if (kiWs / 3 == kiWd && kiHs / 3 == kiHd) {
    f.pfOneThird(kDst.pPlane[0], kDst.iStride[0], kSrc.pPlane[0], kSrc.iStride[0], kiWs, kiHd);
    for (int32_t k = 1; k <= 2; ++k) {
      f.pfOneThird(kDst.pPlane[k], kDst.iStride[k], kSrc.pPlane[k], kSrc.iStride[k], kiWs >> 1, kiHd >> 1);
    }
  } else {
    f.pfGeneralLuma(kDst.pPlane[0], kDst.iStride[0], kiWd, kiHd, kSrc.pPlane[0], kSrc.iStride[0], kiWs, kiHs);
    for (int32_t k = 1; k <= 2; ++k) {
      f.pfGeneralChroma(kDst.pPlane[k], kDst.iStride[k], kiWd >> 1, kiHd >> 1, kSrc.pPlane[k], kSrc.iStride[k],
                        kiWs >> 1, kiHs >> 1);
    }
  }
}

// Halves while the result is still larger than the target in both dimensions, then finishes with
// an exact halving or a bilinear step. The third and quarter kernels are not used on this route:
// 1920x1080 to 480x270 goes through 960x540 in set 0.
void CDownsampling::BufferedPath(const SPixelMap& kSrc, const SPixelMap& kDst) {
  const int32_t kiWd = kDst.iRectWidth, kiHd = kDst.iRectHeight;
  const uint8_t* pPlane[3] = {kSrc.pPlane[0], kSrc.pPlane[1], kSrc.pPlane[2]};
  int32_t iStride[3] = {kSrc.iStride[0], kSrc.iStride[1], kSrc.iStride[2]};
  int32_t w = kSrc.iRectWidth, h = kSrc.iRectHeight;
  int32_t k = 0;
  // Captures by reference, so it halves whatever pPlane, iStride, w and h describe when called. It
  // is valid only once w >> 1 and h >> 1 equal the destination size, since that also serves as the
  // chroma source size.
  auto halveIntoDst = [&]() {
    Halve(kDst.pPlane[0], kDst.iStride[0], pPlane[0], iStride[0], w, h);
    for (int32_t p = 1; p <= 2; ++p) Halve(kDst.pPlane[p], kDst.iStride[p], pPlane[p], iStride[p], kiWd, kiHd);
  };
  if ((w >> 1) == kiWd && (h >> 1) == kiHd) {
    halveIntoDst();
    return;
  }
  while ((w >> 1) > kiWd && (h >> 1) > kiHd) {
    // Strides that are multiples of 32 make the next Halve pick the 32-wide kernel. A half width
    // of up to 1920 rounds to at most 1920, and its chroma to at most 960, so the planes fit their
    // buffers.
    const int32_t kiLumaStride = RoundUp(w >> 1, 32);
    const int32_t kiChromaStride = RoundUp((w >> 1) >> 1, 32);
    Halve(m_pSampleBuffer[k][0], kiLumaStride, pPlane[0], iStride[0], w, h);
    for (int32_t p = 1; p <= 2; ++p) {
      Halve(m_pSampleBuffer[k][p], kiChromaStride, pPlane[p], iStride[p], w >> 1, h >> 1);
    }
    for (int32_t p = 0; p < 3; ++p) pPlane[p] = m_pSampleBuffer[k][p];
    iStride[0] = kiLumaStride;
    iStride[1] = iStride[2] = kiChromaStride;
    w >>= 1;
    h >>= 1;
    // The set just written becomes the source, so the next pass writes the other one and does not
    // overwrite its own input.
    k ^= 1;
    if ((w >> 1) == kiWd && (h >> 1) == kiHd) {
      halveIntoDst();
      return;
    }
  }
  m_sDownsampleFuncs.pfGeneralLuma(kDst.pPlane[0], kDst.iStride[0], kiWd, kiHd, pPlane[0], iStride[0], w, h);
  for (int32_t p = 1; p <= 2; ++p) {
    m_sDownsampleFuncs.pfGeneralChroma(kDst.pPlane[p], kDst.iStride[p], kiWd >> 1, kiHd >> 1, pPlane[p], iStride[p],
                                       w >> 1, h >> 1);
  }
}

// A missing map or plane is reported as success with nothing written, so the result does not tell
// a caller whether scaling took place.
EVpResult CDownsampling::Process(int32_t, SPixelMap* pSrc, SPixelMap* pDst) {
  if (pSrc == nullptr || pDst == nullptr) return VP_RESULT_SUCCESS;
  for (int32_t k = 0; k < 3; ++k) {
    if (pSrc->pPlane[k] == nullptr || pDst->pPlane[k] == nullptr) return VP_RESULT_SUCCESS;
  }
  // The size test comes first, so sources too large for the scratch planes do not trigger the
  // allocation. If allocation fails, smaller sources take DirectPath too, where 1920x1080 to
  // 640x360 uses the third kernel instead of a halving and a bilinear step.
  if ((pSrc->iRectWidth >> 1) <= kMaxBufferWidth && (pSrc->iRectHeight >> 1) <= kMaxBufferHeight &&
      EnsureSampleBuffers()) {
    BufferedPath(*pSrc, *pDst);
  } else {
    DirectPath(*pSrc, *pDst);
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
