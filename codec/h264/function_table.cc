/*
 * Sets up the encoder's function table and carries the per-picture state around coding.
 * InitFunctionPointers picks routines from the CPU flags and the parameters. For a picture,
 * VaroDecideFrameType chooses the type from scene analysis, pending requests and the skip flag,
 * and VaroInitFrameCoding turns a type into slice type, NAL type and the next frame number and
 * picture order count. These numbers live in the layer's parameters and depend on the priority of
 * the previous NAL unit, which VaroRollbackFrameNum also consults to undo a step. The rest empties
 * the output bitstream and writes reconstructed pictures to a file.
 */
#include "codec/h264/function_table.h"

#include <cstdio>

#include "codec/h264/common/func_list.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_hooks.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/md_helpers.h"
#include "codec/h264/mv_pred.h"
#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {

// Returns 0 on success and 1 when no parameter set strategy could be created. The context, its
// function list and the parameters must exist already, as none of them is checked.
int32_t InitFunctionPointers(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam, VaroCpuFlags uiCpuFlag) {
  SVaroFuncPtrList* pFuncList = pCtx->pFuncList;
  const bool kbScreenContent = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;

  VaroInitSetMemZeroFuncs(pFuncList, uiCpuFlag);

  InitExpandPictureFunc(pFuncList, uiCpuFlag);
  VaroInitIntraPredFuncs(pFuncList, uiCpuFlag);
  VaroInitMeFunc(pFuncList, uiCpuFlag, kbScreenContent);
  VaroInitSampleSadFunc(pFuncList, uiCpuFlag);

  InitBackgroundFuncs(pFuncList, pParam->bEnableBackgroundDetection);

  // Needs both screen content and scene change detection; either one alone passes false.
  VaroInitSCDPskipFunc(pFuncList, kbScreenContent && pParam->bEnableSceneChangeDetect);
  InitIntraAnalysisVaaInfo(pFuncList, uiCpuFlag);
  InitMcFunc(&pFuncList->sMcFuncList, uiCpuFlag);
  InitCoeffFunc(pFuncList, uiCpuFlag, pParam->iEntropyCodingModeFlag);

  VaroInitEncodingFuncs(pFuncList, uiCpuFlag);
  VaroInitReconstructionFuncs(pFuncList, uiCpuFlag);
  DeblockingInit(&pFuncList->sDeblockingFunc, uiCpuFlag);
  VaroBlockFuncInit(&pFuncList->pfNonZeroCountToFlag, uiCpuFlag);
  InitFillNeighborCacheInterFunc(pFuncList, pParam->bEnableBackgroundDetection);

  pFuncList->pParametersetStrategy = IVaroParametersetStrategy::CreateParametersetStrategy(
      pParam->eSpsPpsIdStrategy, pParam->bSimulcastAVC, pParam->iSpatialLayerNum);
  return pFuncList->pParametersetStrategy != nullptr ? 0 : 1;
}

namespace {

// Pictures a layer must have behind it since its last IDR before a scene change may force another.
// It applies to camera content, not to the screen path.
constexpr int32_t kSceneChangeMinFrameIndex = 16;

// Before a sequence parameter set is active, the default width is used, so the wrap points can be
// computed at any time. Log2MaxPocLsb does the same.
uint32_t Log2MaxFrameNum(const sVaroEncCtx* pCtx) {
  return pCtx->pSps != nullptr ? pCtx->pSps->uiLog2MaxFrameNum : LOG2_MAX_FRAME_NUM;
}

uint32_t Log2MaxPocLsb(const sVaroEncCtx* pCtx) {
  return pCtx->pSps != nullptr ? pCtx->pSps->iLog2MaxPocLsb : LOG2_MAX_POC_LSB;
}

int32_t IdrForScreen(sVaroEncCtx* pCtx, SSpatialLayerInternal* pLayer) {
  pLayer->iCodingIndex = 0;
  pCtx->bCurFrameMarkedAsSceneLtr = true;
  return VIDEO_FRAME_TYPE_IDR;
}

int32_t POrSkip(bool bSkipFrameFlag) { return bSkipFrameFlag ? VIDEO_FRAME_TYPE_SKIP : VIDEO_FRAME_TYPE_P; }

int32_t DecideFrameTypeScreen(sVaroEncCtx* pCtx, int8_t iSpatialNum, int32_t iDidx, bool bSkipFrameFlag) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SSpatialLayerInternal* pLayer = &pParam->sDependencyLayers[iDidx];
  const SVAAFrameInfo* kpVaa = pCtx->pVaa;
  // A scene change counts only if iSpatialNum reaches the configured number of layers.
  const bool kbSceneChange =
      pParam->bEnableSceneChangeDetect && pParam->iSpatialLayerNum <= iSpatialNum && kpVaa->bSceneChangeFlag;
  // A due period or an explicit request wins over the skip flag.
  if (kpVaa->bIdrPeriodFlag || pLayer->bEncCurFrmAsIdrFlag) return IdrForScreen(pCtx, pLayer);
  if (!pParam->bEnableLongTermReference || !pParam->bIsLosslessLink || pParam->bEncInitiativeLTR) {
    // Without scene long-term references a scene change needs an IDR, but a picture marked for
    // skipping is skipped instead.
    if (kbSceneChange && !bSkipFrameFlag) return IdrForScreen(pCtx, pLayer);
    return POrSkip(bSkipFrameFlag);
  }
  // A large change gets past this point even without the scene change flag. It can mark the
  // picture as a scene reference below but cannot cause an IDR.
  if (!kbSceneChange && kpVaa->eSceneChangeIdc != LARGE_CHANGED_SCENE) return POrSkip(bSkipFrameFlag);
  if (pParam->iLTRRefNum < 0) {
    pCtx->bCurFrameMarkedAsSceneLtr = true;
    return POrSkip(bSkipFrameFlag);
  }
  int32_t iSceneLtrCount = 0;
  const SRefList* kpList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[iDidx] : nullptr;
  for (int32_t i = 0; kpList != nullptr && i < pParam->iLTRRefNum && i <= MAX_LONG_REF_COUNT; ++i) {
    const SPicture* kpPic = kpList->pLongRefList[i];
    if (kpPic != nullptr && kpPic->bUsedAsRef && kpPic->bIsLongRef) iSceneLtrCount += kpPic->bIsSceneLTR ? 1 : 0;
  }
  // When every long-term slot holds a scene picture, a new scene gets an IDR, whatever the skip
  // flag says. With iLTRRefNum 2, two scene pictures lead to an IDR, while one leaves room and the
  // current picture is marked instead.
  if (iSceneLtrCount == pParam->iLTRRefNum && kbSceneChange) return IdrForScreen(pCtx, pLayer);
  pCtx->bCurFrameMarkedAsSceneLtr = true;
  return POrSkip(bSkipFrameFlag);
}

}  // namespace

int32_t VaroDecideFrameType(sVaroEncCtx* pCtx, int8_t iSpatialNum, int32_t iDidx, bool bSkipFrameFlag) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    return DecideFrameTypeScreen(pCtx, iSpatialNum, iDidx, bSkipFrameFlag);
  }
  SSpatialLayerInternal* pLayer = &pParam->sDependencyLayers[iDidx];
  const SVAAFrameInfo* kpVaa = pCtx->pVaa;
  // False while the IDR period flag is set, so the message below then shows 0 for the scene change
  // even if one was detected.
  const bool kbSceneChange = pParam->bEnableSceneChangeDetect && !kpVaa->bIdrPeriodFlag &&
                             pParam->iSpatialLayerNum <= iSpatialNum &&
                             pLayer->iFrameIndex >= kSceneChangeMinFrameIndex && kpVaa->bSceneChangeFlag;
  if (kpVaa->bIdrPeriodFlag || kbSceneChange || pLayer->bEncCurFrmAsIdrFlag) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag %d, bSceneChangeFlag %d, bEncCurFrmAsIdrFlag %d )",
            kpVaa->bIdrPeriodFlag, kbSceneChange, pLayer->bEncCurFrmAsIdrFlag);
    // The request flag and iFrameIndex are not reset here. They keep their values until
    // VaroInitFrameCoding handles the IDR.
    pLayer->iCodingIndex = 0;
    return VIDEO_FRAME_TYPE_IDR;
  }
  return POrSkip(bSkipFrameFlag);
}

namespace {

void StepFrameNum(sVaroEncCtx* pCtx, SSpatialLayerInternal* pLayer, int32_t iDidx) {
  // In H.264 the frame number advances after a reference picture, and the lowest priority marks a
  // picture not used as one. With 4 bits the number runs to 15 and then returns to 0.
  if (pCtx->eLastNalPriority[iDidx] != NRI_PRI_LOWEST) {
    const int32_t kiMax = (1 << Log2MaxFrameNum(pCtx)) - 1;
    pLayer->iFrameNum = pLayer->iFrameNum >= kiMax ? 0 : pLayer->iFrameNum + 1;
  }
  // Uses up the stored priority, so another step does not advance the number until a new priority
  // has been recorded.
  pCtx->eLastNalPriority[iDidx] = NRI_PRI_LOWEST;
}

void StepPoc(sVaroEncCtx* pCtx, SSpatialLayerInternal* pLayer) {
  // The count moves by 2 per frame, so the last value before the wrap is the highest even one: 14
  // with 4 bits.
  const int32_t kiWrap = (1 << Log2MaxPocLsb(pCtx)) - 2;
  pLayer->iPoc = pLayer->iPoc >= kiWrap ? 0 : pLayer->iPoc + 2;
}

}  // namespace

void VaroInitFrameCoding(sVaroEncCtx* pCtx, int32_t eFrameType, int32_t iDidx) {
  SSpatialLayerInternal* pLayer = &pCtx->pSvcParam->sDependencyLayers[iDidx];
  switch (eFrameType) {
    case VIDEO_FRAME_TYPE_IDR:
      pLayer->iFrameNum = 0;
      pLayer->iPoc = 0;
      // The request is fulfilled here; left set, it would turn each following picture into an IDR.
      pLayer->bEncCurFrmAsIdrFlag = false;
      pLayer->iFrameIndex = 0;
      pLayer->iCodingIndex = 0;
      pCtx->eSliceType = I_SLICE;
      pCtx->eNalType = NAL_UNIT_CODED_SLICE_IDR;
      pCtx->eNalRefIdc = NRI_PRI_HIGHEST;
      break;
    case VIDEO_FRAME_TYPE_I:
      StepPoc(pCtx, pLayer);
      StepFrameNum(pCtx, pLayer, iDidx);
      pCtx->eSliceType = I_SLICE;
      pCtx->eNalType = NAL_UNIT_CODED_SLICE;
      pCtx->eNalRefIdc = NRI_PRI_HIGHEST;
      break;
    case VIDEO_FRAME_TYPE_P:
      ++pLayer->iFrameIndex;
      StepPoc(pCtx, pLayer);
      StepFrameNum(pCtx, pLayer, iDidx);
      pCtx->eSliceType = P_SLICE;
      pCtx->eNalType = NAL_UNIT_CODED_SLICE;
      pCtx->eNalRefIdc = NRI_PRI_HIGH;
      break;
    // A skipped picture lands here and uses up no numbers, so the next coded picture continues
    // without a gap.
    default:
      break;
  }
}

void VaroRollbackFrameNum(sVaroEncCtx* pCtx, int32_t iDidx) {
  if (pCtx->eLastNalPriority[iDidx] == NRI_PRI_LOWEST) return;
  SSpatialLayerInternal* pLayer = &pCtx->pSvcParam->sDependencyLayers[iDidx];
  // The inverse of StepFrameNum, wrap included: with 4 bits, 0 goes back to 15.
  pLayer->iFrameNum = pLayer->iFrameNum == 0 ? (1 << Log2MaxFrameNum(pCtx)) - 1 : pLayer->iFrameNum - 1;
}

void VaroResetOutputBitstream(sVaroEncCtx* pCtx) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  // The positions and indices restart together with the bit writer. The buffer itself is kept and
  // written again from its beginning.
  pCtx->iFrameBsPos = 0;
  pOut->iNalIndex = 0;
  pOut->iLayerBsIndex = 0;
  InitBits(&pOut->sBsWrite, pOut->pBsBuffer, static_cast<int32_t>(pOut->uiSize));
}

void VaroDumpReconstruction(const SPicture* kpPic, const char* kpFileName, int32_t iDid, bool bAppend,
                            const SDqLayer* kpDqLayer, bool bSimulcastAVC) {
  if (kpPic == nullptr || kpFileName == nullptr || kpDqLayer == nullptr || iDid < 0 || iDid > 3) return;
  const SVaroSeqParamSet* kpSps = nullptr;
  // Layer 0 and simulcast layers carry a plain sequence parameter set; other layers take theirs
  // from the subset set. It is needed for the cropping values below.
  if (iDid == 0 || bSimulcastAVC) {
    kpSps = kpDqLayer->pSps;
  } else if (kpDqLayer->pSubsetSps != nullptr) {
    kpSps = &kpDqLayer->pSubsetSps->sSps;
  }
  if (kpSps == nullptr) return;
  // Large enough for the default name: iDid is at most 3, so "rec3.yuv" takes 8 characters and the
  // terminator.
  char sName[16];
  const char* kpName = kpFileName;
  if (kpFileName[0] == '\0') {
    VaroSnprintf(sName, sizeof(sName), "rec%d.yuv", iDid);
    kpName = sName;
  }
  // With the usual stdio meaning, "r+b" keeps the contents but needs an existing file, so the
  // first picture has to be written with bAppend false.
  VaroFile* pFp = VaroFopen(kpName, bAppend ? "r+b" : "wb");
  if (pFp == nullptr) return;
  if (bAppend && VaroFseek(pFp, 0, SEEK_END) != 0) {
    VaroFclose(pFp);
    return;
  }
  int32_t iLeft = 0, iTop = 0, iWidth = kpPic->iWidthInPixel, iHeight = kpPic->iHeightInPixel;
  // Cropping is stored in units of two luma samples for 4:2:0. A 1088-line picture with a bottom
  // crop of 4 is written with 1088 - 8 = 1080 lines, and its chroma planes with 540.
  if (kpSps->bFrameCroppingFlag) {
    iLeft = 2 * kpSps->iFrameCropLeft;
    iTop = 2 * kpSps->iFrameCropTop;
    iWidth -= 2 * (kpSps->iFrameCropLeft + kpSps->iFrameCropRight);
    iHeight -= 2 * (kpSps->iFrameCropTop + kpSps->iFrameCropBottom);
  }
  for (int32_t iPlane = 0; iPlane < 3 && iWidth > 0 && iHeight > 0; ++iPlane) {
    const int32_t kiShift = iPlane == 0 ? 0 : 1;
    const int32_t kiStride = kpPic->iLineSize[iPlane];
    // Starts at the first visible sample and then advances by the stride, so the padding beside
    // each row stays out of the file.
    const uint8_t* pRow = kpPic->pData[iPlane] + static_cast<int64_t>(iTop >> kiShift) * kiStride + (iLeft >> kiShift);
    for (int32_t y = 0; y < (iHeight >> kiShift); ++y, pRow += kiStride) {
      // A short write ends the dump without an error to the caller, and the file keeps what was
      // written so far.
      if (VaroFwrite(pRow, 1, iWidth >> kiShift, pFp) < (iWidth >> kiShift)) {
        VaroFclose(pFp);
        return;
      }
    }
  }
  VaroFclose(pFp);
}

}  // namespace VaroEnc
