#pragma once
// The encoder's table of CPU-dispatched routines, one per encoder. Each group
// is filled by its dispatch initialiser from the CPU feature word and only
// read afterwards. Groups of later kernels are added in their place.
#include <cstdint>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/common/deblocking_kernels.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/common/mc.h"
#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/common/transform.h"

// Records of the coding layer that some slots take.
struct SMB;
namespace VaroEnc {
struct sVaroEncCtx;
struct SDqLayer;
struct SSlice;
struct SMbCache;
struct SVaroMD;
struct SBlockMe;
struct SMbStash;
struct SVAAFrameInfoExt;
}  // namespace VaroEnc

struct SVaroFuncPtrList;

// Memory clearing: (destination, byte count).
typedef void (*PSetMemoryZero)(void* pDst, int32_t iSize);

// Motion-search helpers and the screen-content feature kernels.
typedef void (*PMeFrameEndHookFunc)(VaroEnc::SDqLayer* pCurLayer);
// Vectors packed as x in the low half, y in the high half.
typedef bool (*PCheckCandidateMvFunc)(PSampleSadSatdCostFunc pfSad, VaroEnc::SBlockMe* pMe, uint32_t uiMvMin,
                                      uint32_t uiMvMax, int32_t iEncStride, int32_t iRefStride, int32_t* pBestCost);
typedef void (*PLineSearchFunc)(SVaroFuncPtrList* pFuncList, VaroEnc::SBlockMe* pMe, uint16_t* pMvdTable,
                                int32_t iEncStride, int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos,
                                bool bVerticalSearch);
// Motion search: the entry points (full, zero vector, candidate), the
// integer search per block size and the cost hook, installed per frame.
typedef void (*PMeSearchFunc)(VaroEnc::sVaroEncCtx* pCtx, SVaroFuncPtrList* pFuncList, VaroEnc::SDqLayer* pCurLayer,
                              VaroEnc::SBlockMe* pMe, VaroEnc::SSlice* pSlice);
typedef void (*PIntegerSearchFunc)(SVaroFuncPtrList* pFuncList, VaroEnc::SBlockMe* pMe, VaroEnc::SSlice* pSlice,
                                   int32_t iEncStride, int32_t iRefStride);
typedef void (*PMeSatdCostFunc)(PSampleSadSatdCostFunc pfSatd, VaroEnc::SBlockMe* pMe, int32_t iEncStride,
                                int32_t iRefStride);
// Partition choice of an inter macroblock after the 16x16 search.
// The scroll vector as search candidate of a screen macroblock, per frame.
typedef void (*PScrollMvHookFunc)(const VaroEnc::SVAAFrameInfoExt* kpVaa, VaroEnc::SVaroMD* pMd);
typedef void (*PInterPartitionMdFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, VaroEnc::SSlice* pSlice,
                                      SMB* pCurMb, int32_t iBestCost);
typedef int32_t (*PLineSadOf8PositionsFunc)(uint8_t* pEnc, int32_t iEncStride, uint8_t* pRef, int32_t iRefStride,
                                           uint16_t* pCost, int32_t* pIndexMin);
typedef void (*PSumOfBlockOfFrameFunc)(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                                       uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);
typedef int32_t (*PSumOfSingleBlockFunc)(uint8_t* pRef, int32_t iRefStride);
typedef void (*PInitializeHashforFeatureFunc)(uint32_t* pTimesOfFeatureValue, uint16_t* pBuf, uint32_t uiListSize,
                                              uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList);
typedef void (*PFillQpelLocationByFeatureValueFunc)(uint16_t* pFeatureOfBlock, int32_t iWidth, int32_t iHeight,
                                                    uint16_t** pFeatureValuePointerList);

// Background, skip and analysis hooks of mode decision.
typedef bool (*PMdBackgroundDecisionFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, VaroEnc::SSlice* pSlice,
                                          SMB* pCurMb, VaroEnc::SMbCache* pMbCache, bool* pKeepPskip);
typedef uint8_t (*PUpdateRefMbQpFunc)(VaroEnc::SDqLayer* pCurLayer, SMB* pCurMb, bool bCollocatedPredFlag,
                                      int32_t iMode);
typedef bool (*PStaticSkipDecisionFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, VaroEnc::SSlice* pSlice,
                                        SMB* pCurMb, VaroEnc::SMbCache* pMbCache);
typedef int32_t (*PGetVarianceFromIntraVaaFunc)(uint8_t* pSampleY, const int32_t kiStride);
typedef uint8_t (*PMdInterAnalysisVaaInfoFunc)(int32_t* pSad8x8);
typedef void (*PUpdateMbMvFunc)(uint32_t* pMvBuffer, const uint32_t kuiMv);
typedef void (*PFillNeighborCacheInterFunc)(VaroEnc::SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth,
                                            int8_t* pVaaBgMbFlag);

// Entropy coding of a macroblock and the writer state around it.
// Levels of a block in reverse scan order with the zero run below each;
// returns total_zeros and sets TotalCoeff.
typedef int32_t (*PCavlcParamCalFunc)(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel,
                                      int32_t* pTotalCoeff, int32_t iEndIdx);
typedef int32_t (*PWriteMbSyntaxFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SSlice* pSlice, SMB* pCurMb);
typedef int32_t (*PGetWriterBitPosFunc)(VaroEnc::SSlice* pSlice);
typedef void (*PSaveMbWriterStateFunc)(VaroEnc::SMbStash* pStash, VaroEnc::SSlice* pSlice, int32_t iMbSkipRun);
// Returns the skip run saved with the state.
typedef int32_t (*PRestoreMbWriterStateFunc)(VaroEnc::SMbStash* pStash, VaroEnc::SSlice* pSlice);

// Mode decision chosen per picture.
typedef int32_t (*PIntraFineMdFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, SMB* pCurMb,
                                    VaroEnc::SMbCache* pMbCache);
typedef bool (*PInterMdIntraCheckFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, SMB* pCurMb,
                                       VaroEnc::SMbCache* pMbCache, VaroEnc::SSlice* pSlice, int32_t iUnused);
typedef void (*PInterMdFunc)(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, VaroEnc::SSlice* pSlice, SMB* pCurMb,
                             VaroEnc::SMbCache* pMbCache);

// The rate control's macroblock hooks: before a macroblock (its QP and the
// writer position at its start) and after it.
typedef void (*PRcMbStartFunc)(VaroEnc::sVaroEncCtx* pCtx, SMB* pCurMb, VaroEnc::SSlice* pSlice);
typedef void (*PRcMbUpdateFunc)(VaroEnc::sVaroEncCtx* pCtx, SMB* pCurMb, int32_t iCostLuma, VaroEnc::SSlice* pSlice);

namespace VaroEnc {
class IVaroParametersetStrategy;
}

struct SVaroFuncPtrList {
  // Memory clearing: counts a multiple of 8, of 64 on 16-aligned memory, of 64.
  PSetMemoryZero pfSetMemZeroSize8;
  PSetMemoryZero pfSetMemZeroSize64Aligned16;
  PSetMemoryZero pfSetMemZeroSize64;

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
  PIntraFineMdFunc pfIntraFineMd;
  PInterMdIntraCheckFunc pfInterMdIntraCheck;
  PInterMdFunc pfInterMd;

  // Block copies (copy part of VaroInitEncodingFuncs).
  PCopyFunc pfCopy16x16Aligned;
  PCopyFunc pfCopy16x16NotAligned;
  PCopyFunc pfCopy8x8;
  PCopyFunc pfCopy16x8NotAligned;
  PCopyFunc pfCopy8x16;
  PCopyFunc pfCopy4x4;
  PCopyFunc pfCopy8x4;
  PCopyFunc pfCopy4x8;

  // Intra predictors (VaroInitIntraPredFuncs), indexed by the encoder's modes.
  PfIntraPredictor pfLumaI16x16Pred[I16x16_PRED_MODES];
  PfIntraPredictor pfLumaI4x4Pred[I4x4_PRED_MODES];
  PfIntraPredictor pfChromaPred[CHROMA_PRED_MODES];

  // Transform, quantisation and scan part of VaroInitEncodingFuncs.
  PDctFunc pfTransformSkip4x4;
  PDctFunc pfDctT4;
  PDctFunc pfDctFourT4;
  PDctFixedStrideFunc pfDctFour8x8;
  PCoeffStatFunc pfCalculateSingleCtr4x4;
  PCoeffStatFunc pfDecimateScore64;
  PScanFunc pfScan4x4;
  PScanFunc pfScan4x4Portable;
  PScanFunc pfScan4x4TransformSkip;
  PScanFunc pfScan4x4Ac;
  PScanFunc pfScan8x8;
  PCoeffStatFunc pfCoeffLast[COEFF_LAST_CATEGORIES];
  // Trellis kernels; the psychovisual, DC and chroma 4:2:2 DC entries hold
  // the vector forms but nothing in the encoder calls them.
  PTrellisCabacFunc pfTrellisCabac4x4;
  PTrellisCabacFunc pfTrellisCabac8x8;
  PTrellisCabacPsyFunc pfTrellisCabac4x4Psy;
  PTrellisCabacPsyFunc pfTrellisCabac8x8Psy;
  PTrellisCabacFunc pfTrellisCabacDc;
  PTrellisCabacChroma422DcFunc pfTrellisCabacChroma422Dc;
  PQuantizationFunc pfQuantization4x4Flat;
  PQuantizationFunc pfQuantization4x4;
  PQuantizationFunc pfQuantizationFour4x4;
  PQuantizationDcFunc pfQuantizationDc4x4;
  PQuantizationMaxFunc pfQuantizationFour4x4Max;
  PQuantizationHadamardFunc pfQuantizationHadamard2x2;
  PQuantizationSkipFunc pfQuantizationHadamard2x2Skip;
  PQuantization8x8Func pfQuantization8x8;
  PTransformHadamard4x4Func pfTransformHadamard4x4Dc;
  PCoeffStatFunc pfGetNoneZeroCount;

  // Reconstruction (VaroInitReconstructionFuncs).
  PDequantizationFunc pfDequantization4x4Flat;
  PDequantizationFunc pfDequantization4x4;
  PDequantizationFunc pfDequantizationFour4x4;
  PDequantization8x8Func pfDequantization8x8;
  PDequantizationIHadamardFunc pfDequantizationIHadamard4x4;
  PIDctFunc pfIDctFourT4;
  PIDctFunc pfIDctT4;
  PIDctFunc pfTransformSkipRec4x4;
  PIDctFunc pfIDctI16x16Dc;
  PIDct8x8AddFunc pfIDct8x8Add;
  PIDct8x8AddFunc pfIDctFour8x8Add;

  // Deblocking (DeblockingInit; the slice hook per picture) and the
  // non-zero-count flag conversion (VaroBlockFuncInit).
  SDeblockingFunc sDeblockingFunc;
  PNonZeroCountToFlagFunc pfNonZeroCountToFlag;

  // Motion-search helpers (VaroInitMeFunc); the line-search and feature
  // kernels serve screen content only.
  PMeFrameEndHookFunc pfMeFrameEndHook;
  PCheckCandidateMvFunc pfCheckCandidateMv;
  PLineSearchFunc pfLineSearch[2];                    // vertical, horizontal
  PLineSadOf8PositionsFunc pfLineSadOf8Positions[2];  // 8x8, 16x16
  PSumOfBlockOfFrameFunc pfSumOfBlockOfFrame[2];      // 8x8, 16x16
  PSumOfSingleBlockFunc pfSumOfSingleBlock[2];        // 8x8, 16x16
  PInitializeHashforFeatureFunc pfInitializeHashforFeature;
  PFillQpelLocationByFeatureValueFunc pfFillQpelLocationByFeatureValue;
  PMeSearchFunc pfMeSearch[3];
  PIntegerSearchFunc pfIntegerSearch[7];
  PMeSatdCostFunc pfMeSatdCost;
  PInterPartitionMdFunc pfInterPartitionMd;
  PScrollMvHookFunc pfScrollMvHook;

  // Background-aware skip decision and the reference QP update after mode
  // decision (InitFunctionPointers), the screen static skip
  // (VaroInitSCDPskipFunc), the analysis hints (InitIntraAnalysisVaaInfo) and
  // the inter neighbour cache (InitFillNeighborCacheInterFunc).
  PMdBackgroundDecisionFunc pfMdBackgroundDecision;
  PUpdateRefMbQpFunc pfUpdateRefMbQp;
  PStaticSkipDecisionFunc pfStaticSkipDecision;
  PGetVarianceFromIntraVaaFunc pfGetVarianceFromIntraVaa;
  PMdInterAnalysisVaaInfoFunc pfMdInterAnalysisVaaInfo;
  PUpdateMbMvFunc pfUpdateMbMv;
  PFillNeighborCacheInterFunc pfFillNeighborCacheInter;

  // Entropy coding (InitCoeffFunc): CAVLC or CABAC by the entropy mode.
  PCavlcParamCalFunc pfCavlcParamCal;
  PWriteMbSyntaxFunc pfWriteMbSyntax;
  PGetWriterBitPosFunc pfGetWriterBitPos;
  PSaveMbWriterStateFunc pfSaveMbWriterState;
  PRestoreMbWriterStateFunc pfRestoreMbWriterState;

  // Macroblock hooks of the rate control, installed with its mode.
  PRcMbStartFunc pfRcMbStart;
  PRcMbUpdateFunc pfRcMbUpdate;

  // The parameter-set id strategy of the encoder, owned by the table.
  VaroEnc::IVaroParametersetStrategy* pParametersetStrategy;
};

// Portable memory clearing for all three slots.
void VaroSetMemZero_c(void* pDst, int32_t iSize);
void VaroInitSetMemZeroFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);

void InitExpandPictureFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
void VaroInitSampleSadFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
// Copies, forward transforms, quantisers, scans and coefficient statistics.
void VaroInitEncodingFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
// Dequantisers, inverse transforms and reconstruction.
void VaroInitReconstructionFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
void VaroInitIntraPredFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
