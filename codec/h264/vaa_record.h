#pragma once
// The encoder's picture-analysis record: the statistics of the analysis, the
// adaptive-quantisation parameters, the background map and the frame-type
// hints. The encoder allocates every array for the top layer's macroblocks.
#include <cstdint>

#include "codec/h264/preprocess/vp_interface.h"

struct SPicture;

namespace VaroEnc {

using VaroVP::STextureUnit;
using VaroVP::SVaaCalcResult;
using VaroVP::SVpAqParam;

// Scene-change levels of the analysis.
enum ESceneChangeIdc {
  SIMILAR_SCENE = 0,
  MEDIUM_CHANGED_SCENE = 1,
  LARGE_CHANGED_SCENE = 2,
};

// The analysis record of camera video.
struct SVAAFrameInfo {
  SVaaCalcResult sVaaCalcInfo;  // first member: the statistics point here
  SVpAqParam sAdaptiveQuantParam;
  uint8_t* pVaaBackgroundMbFlag;  // 1 per macroblock
  bool bIdrPeriodFlag;
  bool bSceneChangeFlag;
  int32_t eSceneChangeIdc;
  // Source-window offsets, past the temporal window, of the long-term
  // picture to recover from and of the picture being marked long-term.
  uint8_t uiLtrSrcIdx;
  uint8_t uiMarkLtrSrcIdx;
  // The pictures of the last background detection: size, line sizes of the
  // luma and chroma planes, planes of the current and the reference picture.
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iPicStride;
  int32_t iPicStrideUV;
  uint8_t* pCurPlanes[3];
  uint8_t* pRefPlanes[3];
  // Complexity of the last picture analysed for the rate control.
  int64_t iFrameComplexity;
};

// A candidate reference of a screen picture: the picture, its slot in the
// source window and the static-block map against it.
struct SScreenRefCandidate {
  SPicture* pRefPicture;
  int32_t iSrcIdx;
  uint8_t* pStaticIdcMap;
};

// The larger record of screen content: one map of static 8x8 blocks per
// reference candidate, all in one block starting at pVaaBlockStaticIdc[0],
// and the reference the selection chose.
struct SVAAFrameInfoExt : SVAAFrameInfo {
  uint8_t* pVaaBlockStaticIdc[16];
  SScreenRefCandidate sBestRef[16];
  SScreenRefCandidate sBestSceneLtrRef[16];
  int32_t iAvailableRefCount;
  int32_t iBestRefFrameNum;          // frame number of sBestRef[0]'s picture
  uint8_t* pVaaCurBlockStaticIdc;    // static map against sBestRef[0]
  // Lossless link with long-term references: the place the last reference
  // took, and the place known valid since the last I picture.
  uint32_t uiMarkLongTermPicIdx;
  uint32_t uiValidLongTermPicIdx;
  VaroVP::SVpScrollParam sScrollDetectInfo;  // scroll against the first candidate
};

}  // namespace VaroEnc
