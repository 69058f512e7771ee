#include "codec/h264/encoder_loop.h"

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/function_table.h"
#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {
namespace {

// Closes the open NAL unit and packs it at the write position of pFrameBs.
int32_t PackOutputNal(sVaroEncCtx* pCtx, int32_t* pNalSize) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  VaroUnloadOutputNal(pOut);
  if (pOut->sBsWrite.bOverflow) return kParasetBufferOverflow;
  int32_t iSize = 0;
  const int32_t kiRet = VaroEncodeNal(&pOut->sNalList[pOut->iNalIndex - 1], nullptr,
                                      pCtx->iFrameBsSize - pCtx->iFrameBsPos, pCtx->pFrameBs + pCtx->iFrameBsPos, &iSize);
  if (kiRet != kNalOk) return kiRet;
  pCtx->iFrameBsPos += iSize;
  *pNalSize = iSize;
  return 0;
}

// Room for one more NAL record.
bool OpenOutputNal(sVaroEncCtx* pCtx, int32_t iNalType) {
  SVaroEncoderOutput* pOut = pCtx->pOut;
  if (pOut->iNalIndex >= pOut->iCountNals) return false;
  VaroLoadOutputNal(pOut, iNalType, NRI_PRI_HIGHEST);
  return true;
}

}  // namespace

int32_t WriteSpsNal(sVaroEncCtx* pCtx, int32_t iSpsIdx, int32_t* pNalSize) {
  *pNalSize = 0;
  if (!OpenOutputNal(pCtx, NAL_UNIT_SPS)) return kParasetBufferOverflow;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  VaroWriteSpsRbsp(&pCtx->pSpsArray[iSpsIdx], &pCtx->pOut->sBsWrite,
                   pStrategy->OffsetRecordOfKind(PARA_SET_TYPE_AVCSPS)->iIdDelta);
  return PackOutputNal(pCtx, pNalSize);
}

int32_t WriteSubsetSpsNal(sVaroEncCtx* pCtx, int32_t iSubsetSpsIdx, int32_t* pNalSize) {
  *pNalSize = 0;
  if (!OpenOutputNal(pCtx, NAL_UNIT_SUBSET_SPS)) return kParasetBufferOverflow;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  VaroWriteSubsetSpsRbsp(&pCtx->pSubsetArray[iSubsetSpsIdx], &pCtx->pOut->sBsWrite,
                         pStrategy->OffsetRecordOfKind(PARA_SET_TYPE_SUBSETSPS)->iIdDelta);
  return PackOutputNal(pCtx, pNalSize);
}

int32_t WritePpsNal(sVaroEncCtx* pCtx, int32_t iPpsIdx, int32_t* pNalSize) {
  *pNalSize = 0;
  if (!OpenOutputNal(pCtx, NAL_UNIT_PPS)) return kParasetBufferOverflow;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  SVaroPicParamSet* pPps = &pCtx->pPPSArray[iPpsIdx];
  pPps->bResolutionChangeSize = pCtx->pSvcParam->bEnableRCC;
  if (pPps->bResolutionChangeSize) {
    const SDqLayer* kpBase = pCtx->ppDqLayerList[0];
    pPps->uiMbWidth = static_cast<uint16_t>(kpBase->iMbWidth);
    pPps->uiMbHeight = static_cast<uint16_t>(kpBase->iMbHeight);
    pCtx->iCurPpsId = static_cast<int32_t>(pPps->iPpsId + pStrategy->PpsIdOffset(static_cast<int32_t>(pPps->iPpsId)));
  } else {
    pCtx->iCurPpsId = 0;
  }
  VaroWritePpsRbsp(pPps, &pCtx->pOut->sBsWrite, pStrategy);
  return PackOutputNal(pCtx, pNalSize);
}

int32_t WriteFrameParasets(sVaroEncCtx* pCtx, int32_t* pNalLen, int32_t* pNumNal, int32_t* pTotalLength) {
  if (pCtx == nullptr || pNalLen == nullptr || pNumNal == nullptr || pTotalLength == nullptr ||
      pCtx->pFuncList == nullptr || pCtx->pFuncList->pParametersetStrategy == nullptr) {
    return kParasetMissingArgument;
  }
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  int32_t iCount = 0;
  int32_t iTotal = 0;
  int32_t iSize = 0;
  int32_t iRet = 0;
  if (pCtx->iInsertPPS == 0) {
    for (int32_t i = 0; i < pCtx->iSpsNum; ++i) {
      pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_AVCSPS);
      iRet = WriteSpsNal(pCtx, i, &iSize);
      if (iRet != 0) return iRet;
      pNalLen[iCount++] = iSize;
      iTotal += iSize;
    }
    for (int32_t i = 0; i < pCtx->iSubsetSpsNum; ++i) {
      pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_SUBSETSPS);
      iRet = WriteSubsetSpsNal(pCtx, i, &iSize);
      if (iRet != 0) return iRet;
      pNalLen[iCount++] = iSize;
      iTotal += iSize;
    }
    pStrategy->PublishSetCounts(pCtx);
  }
  for (int32_t i = 0; i < pCtx->iPpsNum; ++i) {
    if (pCtx->iInsertPPS != 2) pStrategy->NoteWrittenId(static_cast<uint32_t>(i), PARA_SET_TYPE_PPS);
    iRet = WritePpsNal(pCtx, i, &iSize);
    if (iRet != 0) return iRet;
    pNalLen[iCount++] = iSize;
    iTotal += iSize;
  }
  *pNumNal = iCount;
  *pTotalLength = iTotal;
  return 0;
}

int32_t VaroEncoderEncodeParameterSets(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) {
  if (pCtx == nullptr || pFbi == nullptr) return kParasetMissingArgument;
  SLayerBSInfo* pLayer = &pFbi->sLayerInfo[0];
  pLayer->pBsBuf = pCtx->pFrameBs;
  pLayer->pNalLengthInByte = pCtx->pOut->pNalLen;
  VaroResetOutputBitstream(pCtx);
  int32_t iCountNal = 0;
  int32_t iTotalLength = 0;
  const int32_t kiRet = WriteFrameParasets(pCtx, pLayer->pNalLengthInByte, &iCountNal, &iTotalLength);
  pLayer->uiSpatialId = 0;
  pLayer->uiTemporalId = 0;
  pLayer->uiQualityId = 0;
  pLayer->uiLayerType = NON_VIDEO_CODING_LAYER;
  pLayer->iNalCount = iCountNal;
  pLayer->eFrameType = VIDEO_FRAME_TYPE_INVALID;
  pLayer->iSubSeqId = 0;
  pFbi->iLayerNum = 1;
  pFbi->eFrameType = VIDEO_FRAME_TYPE_INVALID;
  pFbi->iFrameSizeInBytes = iTotalLength;
  VaroEmms();
  return kiRet;
}

int32_t ForceCodingIDR(sVaroEncCtx* pCtx, int32_t iLayerId) {
  if (pCtx == nullptr) return 1;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  auto reset = [pParam](int32_t d) {
    SSpatialLayerInternal& layer = pParam->sDependencyLayers[d];
    layer.iCodingIndex = 0;
    layer.iFrameIndex = 0;
    layer.iFrameNum = 0;
    layer.iPoc = 0;
    layer.bEncCurFrmAsIdrFlag = true;
  };
  // Only a layer of the stream is reset alone; anything else means all layers.
  if (pParam->bSimulcastAVC && iLayerId >= 0 && iLayerId < pParam->iSpatialLayerNum &&
      iLayerId < MAX_SPATIAL_LAYER_NUM) {
    reset(iLayerId);
    SEncoderStatistics& stats = pCtx->sEncoderStatistics[iLayerId];
    ++stats.uIDRReqNum;
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "ForceCodingIDR(iDid %d)at InputFrameCount=%d\n", iLayerId,
            stats.uiInputFrameCount);
  } else {
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) reset(d);
    pCtx->sEncoderStatistics[0].uIDRReqNum += static_cast<uint32_t>(pParam->iSpatialLayerNum);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "ForceCodingIDR(iDid 0-%d)at InputFrameCount=%d\n",
            pParam->iSpatialLayerNum - 1, pCtx->sEncoderStatistics[0].uiInputFrameCount);
  }
  pCtx->bCheckWindowStatusRefreshFlag = false;
  return 0;
}

}  // namespace VaroEnc
