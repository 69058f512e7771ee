#pragma once
// The encoder's picture-analysis record: the statistics of the analysis, the
// adaptive-quantisation parameters, the background map and the frame-type
// hints. The encoder allocates every array for the top layer's macroblocks.
#include <cstdint>

namespace VaroEnc {

// Results of the variance and SAD analysis; arrays with four entries per
// macroblock hold its 8x8 blocks top left, top right, bottom left, bottom right.
struct SVaaCalcResult {
  uint8_t* pCurY;
  uint8_t* pRefY;
  int32_t* pSad8x8;            // 4 per macroblock
  int32_t* pSsd16x16;          // 1 per macroblock
  int32_t* pSum16x16;          // 1 per macroblock
  int32_t* pSumOfSquare16x16;  // 1 per macroblock
  int32_t* pSumOfDiff8x8;      // 4 per macroblock
  uint8_t* pMad8x8;            // 4 per macroblock
  int32_t iFrameSad;
  float* pLambdaFactor;        // 1 per macroblock
  float* pDeltaQp;             // 1 per macroblock
  int32_t* pIntraSad8x8;       // 4 per macroblock
  int32_t* pIntraSad16x16;     // 1 per macroblock
  float* pMbtreeQp;            // 1 per macroblock
  float fMbtreeQpAverage;
  float fMbtreeStrength;
  int32_t iIntraBlockSize;
  int32_t iIntraEstimate;
};

struct STextureUnit {
  uint32_t uiReserved;
  uint32_t uiTextureIndex;
};

// Parameters of the adaptive quantisation.
struct SVpAqParam {
  uint64_t uiReserved;
  SVaaCalcResult* pVaaInfo;
  STextureUnit* pMotionTextureUnit;             // 1 per macroblock
  float* pMotionTextureIndexToDeltaQp;          // 1 per macroblock
  float fAverageTextureRatio;
};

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
};

// The larger record of screen content: one map of static 8x8 blocks per
// reference candidate, all in one block starting at pVaaBlockStaticIdc[0].
struct SVAAFrameInfoExt : SVAAFrameInfo {
  uint8_t* pVaaBlockStaticIdc[16];
};

}  // namespace VaroEnc
