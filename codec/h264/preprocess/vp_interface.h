#pragma once
// The video pre-processing library: one object behind IVaroVP that runs a
// method (a filter or an analysis) chosen by id on one or two pictures, the
// picture record, the parameter records of the methods, and the creation and
// destruction of the object in its object and function-table forms.
#include <cstdint>

namespace VaroVP {

// Method ids: the low 8 bits of a type word.
enum EVpMethod {
  VP_METHOD_RESERVED = 1,
  VP_METHOD_DENOISE = 2,
  VP_METHOD_SCENE_CHANGE_VIDEO = 3,
  VP_METHOD_SCENE_CHANGE_SCREEN = 4,
  VP_METHOD_DOWNSAMPLE = 5,
  VP_METHOD_VAA = 6,
  VP_METHOD_BACKGROUND = 7,
  VP_METHOD_ADAPTIVE_QUANT = 8,
  VP_METHOD_COMPLEXITY = 9,
  VP_METHOD_COMPLEXITY_SCREEN = 10,
  VP_METHOD_IMAGE_ROTATE = 11,
  VP_METHOD_SCROLL = 12,
  VP_METHOD_COUNT = 12,
};

enum EVpResult {
  VP_RESULT_SUCCESS = 0,
  VP_RESULT_INVALID_PARAM = -2,
  VP_RESULT_NOT_SUPPORTED = -4,
};

// Picture formats the checks admit: planar 4:2:0, and a second planar code
// that every method treats as 23.
enum EVpFormat {
  VP_FORMAT_I420 = 23,
  VP_FORMAT_PLANAR_ALT = 24,
};

// Creation version words: bit 15 asks for the object form, any of the low
// 15 bits alone for the function-table form. The encoder uses 0x8101.
constexpr int32_t kVpVersionObjectBit = 0x8000;
constexpr int32_t kVpEncoderVersion = 33025;

// One picture as the methods see it; absent when the first plane is null.
struct SPixelMap {
  uint8_t* pPlane[3];
  int32_t iBitsPerSample;
  int32_t iStride[3];
  int32_t iRectTop;
  int32_t iRectLeft;
  int32_t iRectWidth;
  int32_t iRectHeight;
  int32_t eFormat;
};

class IVaroVP {
 public:
  virtual ~IVaroVP() {}
  virtual EVpResult Init(int32_t iType, void* pCfg) = 0;
  virtual EVpResult Uninit(int32_t iType) = 0;
  virtual EVpResult Flush(int32_t iType) = 0;
  // The second picture is the reference of an analysis and the destination
  // of a filter.
  virtual EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) = 0;
  virtual EVpResult Get(int32_t iType, void* pParam) = 0;
  virtual EVpResult Set(int32_t iType, void* pParam) = 0;
  virtual EVpResult SpecialFeature(int32_t iType, void* pIn, void* pOut) = 0;
};

// The function-table form: the object as context and one entry per slot.
// Every entry answers -2 for a null context.
struct SVpFunctionTable {
  void* pCtx;
  EVpResult (*pfInit)(void* pCtx, int32_t iType, void* pCfg);
  EVpResult (*pfUninit)(void* pCtx, int32_t iType);
  EVpResult (*pfFlush)(void* pCtx, int32_t iType);
  EVpResult (*pfProcess)(void* pCtx, int32_t iType, SPixelMap* pSrc, SPixelMap* pDst);
  EVpResult (*pfGet)(void* pCtx, int32_t iType, void* pParam);
  EVpResult (*pfSet)(void* pCtx, int32_t iType, void* pParam);
  EVpResult (*pfSpecialFeature)(void* pCtx, int32_t iType, void* pIn, void* pOut);
};

// *ppCtx receives an IVaroVP (object form) or an SVpFunctionTable. 0, or -2
// for a version word without any of its low 16 bits (out pointer untouched).
EVpResult VaroCreateVpInterface(void** ppCtx, int32_t iVersion);
// Destroys what VaroCreateVpInterface made with the same version word; null
// does nothing. 0, or -2 as above.
EVpResult VaroDestroyVpInterface(void* pCtx, int32_t iVersion);

// ---- parameter records of the methods ----

// Statistics of method 6; the caller owns every array. Arrays with four
// entries per macroblock hold its 8x8 blocks top left, top right, bottom
// left, bottom right; macroblocks are numbered row by row.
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
  int32_t iIntraBlockSize;  // 16: macroblock estimates, else 8x8 estimates
  int32_t iIntraEstimate;   // non-zero asks for the intra-cost estimates
};

// Method 6.
struct SVaaCalcParam {
  int32_t iCalcVariance;
  int32_t iCalcBackground;
  int32_t iCalcSsd;
  SVaaCalcResult* pResult;
};

struct STextureUnit {
  uint32_t uiReserved;
  uint32_t uiTextureIndex;
};

// Method 8.
struct SVpAqParam {
  uint64_t uiReserved;
  SVaaCalcResult* pVaaInfo;
  STextureUnit* pMotionTextureUnit;     // 1 per macroblock
  float* pMotionTextureIndexToDeltaQp;  // 1 per macroblock
  float fAverageTextureRatio;
};

// Method 7.
struct SVpBackgroundParam {
  uint8_t* pBackgroundMap;  // 1 byte per macroblock
  SVaaCalcResult* pVaaInfo;
};

// Method 9.
struct SVpComplexityParam {
  int32_t iCostMode;  // 0, -1 or -2
  int32_t bSkipBackground;
  int32_t iGomSizeMbs;
  int64_t iPictureCost;  // out
  uint32_t* pGomCost;
  int32_t* pGomCountedMbs;
  uint8_t* pBackgroundMap;
  uint32_t* pRefTypeMap;
  SVaaCalcResult* pVaaInfo;
};

// Method 12.
struct SVpScrollParam {
  int32_t iRegionTop;
  int32_t iRegionLeft;
  int32_t iRegionWidth;
  int32_t iRegionHeight;
  bool bRegionGiven;
  int32_t iScrollX;
  int32_t iScrollY;
  bool bScrollFound;
};

// Method 10.
struct SVpComplexityScreenParam {
  int32_t iGomRows;
  int32_t* pGomCost;
  int32_t iGomCount;
  int64_t iPictureCost;
  int32_t bIntraPicture;
  SVpScrollParam sScroll;
};

// Methods 3 and 4.
struct SVpSceneChangeParam {
  int32_t iSceneChangeLevel;  // 0 none, 1 medium, 2 large
  int32_t iChangedBlockCount;
  int64_t iChangedSadSum;
  uint8_t* pBlockStaticMap;  // one byte per 8x8 block (screen)
  SVpScrollParam sScroll;
};

}  // namespace VaroVP
