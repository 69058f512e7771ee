#pragma once
// Vector forms of the denoising and downsampling kernels. Each has its
// slot's arguments and gives its reference form's samples, except:
// - the SSSE3 halving kernels average each 2x2 cell vertically first,
//   ((a + c + 1) >> 1 + (b + d + 1) >> 1 + 1) >> 1, which differs by one
//   from the reference's horizontal-first order for some cells;
// - the one-third and quarter kernels write whole groups (16 or 8 outputs)
//   while source samples remain, so up to 15 or 7 samples past the
//   destination width in every row, reading whole source groups; the 16 or 8
//   bytes at the start of the row after the last output row are kept.
// The halving kernels write exactly (width / 2) outputs per row. The chroma
// filter reads 16 bytes of each of its five rows from two columns left.
#include <cstdint>

namespace VaroVP {

void BilateralLumaFilter8_sse2(uint8_t* pSample, int32_t iStride);
void WaverageChromaFilter8_sse2(uint8_t* pSample, int32_t iStride);
// iGroups groups of eight from pSample, in order, as that many calls of the
// one-group forms; they read what those calls read.
void BilateralLumaFilterRow_sse2(uint8_t* pSample, int32_t iStride, int32_t iGroups);
void WaverageChromaFilterRow_sse2(uint8_t* pSample, int32_t iStride, int32_t iGroups);

#define LUMEN_DOWNSAMPLE(name) \
  void name(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth, int32_t iHeight)
LUMEN_DOWNSAMPLE(HalveDownsampleW32_sse);
LUMEN_DOWNSAMPLE(HalveDownsampleW16_sse);
LUMEN_DOWNSAMPLE(HalveDownsampleW32_ssse3);
LUMEN_DOWNSAMPLE(HalveDownsampleW16_ssse3);
LUMEN_DOWNSAMPLE(QuarterDownsample_sse);
LUMEN_DOWNSAMPLE(QuarterDownsample_ssse3);
LUMEN_DOWNSAMPLE(QuarterDownsample_sse41);
// iHeight is the destination height.
LUMEN_DOWNSAMPLE(OneThirdDownsample_ssse3);
LUMEN_DOWNSAMPLE(OneThirdDownsample_sse41);
#undef LUMEN_DOWNSAMPLE

// Bilinear forms with the slot's arguments: the reference's scale factors
// and samples; eight outputs per step, only the destination written.
#define LUMEN_GENERAL_DOWNSAMPLE(name)                                                                  \
  void name(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight, const uint8_t* pSrc, \
            int32_t iSrcStride, int32_t iSrcWidth, int32_t iSrcHeight)
LUMEN_GENERAL_DOWNSAMPLE(GeneralDownsampleFastWrap_sse2);
LUMEN_GENERAL_DOWNSAMPLE(GeneralDownsampleFastWrap_ssse3);
LUMEN_GENERAL_DOWNSAMPLE(GeneralDownsampleFastWrap_avx2);
LUMEN_GENERAL_DOWNSAMPLE(GeneralDownsampleAccurateWrap_sse2);
LUMEN_GENERAL_DOWNSAMPLE(GeneralDownsampleAccurateWrap_sse41);
LUMEN_GENERAL_DOWNSAMPLE(GeneralDownsampleAccurateWrap_avx2);
#undef LUMEN_GENERAL_DOWNSAMPLE

}  // namespace VaroVP
