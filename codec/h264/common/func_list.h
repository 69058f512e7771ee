#pragma once
// The encoder's table of CPU-dispatched routines, one per encoder. Each group
// is filled by its dispatch initialiser from the CPU feature word and only
// read afterwards. Groups of later kernels are added in their place.
#include <cstdint>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/mc.h"
#include "codec/h264/common/sample_distortion.h"

struct SVaroFuncPtrList {
  // Picture border expansion (InitExpandPictureFunc). pfExpandChroma[1] serves
  // chroma widths that are multiples of 16, [0] multiples of 8.
  PExpandPictureFunc pfExpandLuma;
  PExpandPictureFunc pfExpandChroma[2];

  // Motion compensation (InitMcFunc).
  SVaroMcFuncList sMcFuncList;

  // Distortion measures (VaroInitSampleSadFunc), indexed by BLOCK_*.
  PSampleSadSatdCostFunc pfSampleSsd4x4;
  PSampleSsdGroupFunc pfSampleSsd4x4Blocks16x16;
  PSampleSsdGroupFunc pfSampleSsd4x4Blocks8x8;
  PSampleSsdGroupFunc pfSampleSsd4x4Blocks8x4;
  PSampleSsdGroupFunc pfSampleSsd4x4Blocks4x8;
  PSampleSadSatdCostFunc pfSampleSad[BLOCK_SIZE_ALL];
  PSampleSadSatdCostFunc pfSampleSatd[BLOCK_SIZE_ALL];
  PSampleSadSatdCostFunc pfSampleSa8d16x16;
  PSampleSadCrossFunc pfSampleSadCross[BLOCK_SIZE_ALL];
  PSampleSadThreeRefsFunc pfSampleSadThreeRefs[BLOCK_SIZE_ALL];
  PSampleSadFourRefsFunc pfSampleSadFourRefs[BLOCK_SIZE_ALL];
  PIntraBestOfThree4x4Func pfIntraBestOfThreeSatd4x4;
  PIntraBestOfThree16x16Func pfIntraBestOfThreeSatd16x16;
  PIntraBestOfThree16x16Func pfIntraBestOfThreeSad16x16;
  PIntraChromaBestOfThreeFunc pfIntraChromaBestOfThreeSatd8x8;
  PIntraChromaBestOfThreeFunc pfIntraChromaBestOfThreeSad8x8;
  PSampleSad8x8BlocksFunc pfSampleSad8x8Blocks16x16;
  // Mode-decision selections, set per picture from the slots above.
  PSampleSadSatdCostFunc* pfMdCost;
  PIntraBestOfThree16x16Func pfIntraBestOfThree16x16;
  PIntraChromaBestOfThreeFunc pfIntraChromaBestOfThree8x8;
  PIntraBestOfThree4x4Func pfIntraBestOfThree4x4;

  // Block copies (copy part of VaroInitEncodingFuncs).
  PCopyFunc pfCopy16x16Aligned;
  PCopyFunc pfCopy16x16NotAligned;
  PCopyFunc pfCopy8x8;
  PCopyFunc pfCopy16x8NotAligned;
  PCopyFunc pfCopy8x16;
  PCopyFunc pfCopy4x4;
  PCopyFunc pfCopy8x4;
  PCopyFunc pfCopy4x8;
};

void InitExpandPictureFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
void VaroInitSampleSadFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
// Copy slots of the encoding group.
void VaroInitEncodingFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
