#pragma once
// The encoder context and the per-layer coding record: the fields the
// parameter sets, their id strategies, the NAL bookkeeping and the syntax
// writers use. The context set-up and the picture loop add the rest.
#include <cstdint>

#include "codec/h264/common/trace.h"
#include "codec/h264/nal_encap.h"
#include "codec/h264/param_svc.h"
#include "codec/h264/parameter_sets.h"

namespace VaroEnc {

// Per-layer coding record.
struct SDqLayer {
  SNalUnitHeaderExt sLayerInfo;  // idr, dependency, temporal, discardable
  int32_t eNalType;              // 20 selects the scalable-extension slice header
  uint8_t uiNalRefIdc;
  SVaroSeqParamSet* pSps;
  SVaroPicParamSet* pPps;
  SVaroSubsetSeqParamSet* pSubsetSps;
  int16_t iMbWidth;
  int16_t iMbHeight;
  uint8_t iLoopFilterDisableIdc;   // deblocking mode 0..6
  int8_t iLoopFilterAlphaC0Offset;  // stored doubled
  int8_t iLoopFilterBetaOffset;     // stored doubled
};

// Layer-to-parameter-set map entry.
struct SSpatialPicIndex {
  uint16_t iPpsId;
  uint8_t uiSpsId;
  uint8_t uiSpatialId;
};

struct sVaroEncCtx {
  SVaroLogContext sLogCtx;
  SVaroSvcCodingParam* pSvcParam;
  SVaroEncoderOutput* pOut;
  SDqLayer* pCurDqLayer;
  SDqLayer** ppDqLayerList;

  SVaroSeqParamSet* pSpsArray;
  SVaroSubsetSeqParamSet* pSubsetArray;
  SVaroPicParamSet* pPPSArray;
  SSpatialPicIndex* pDqIdcMap;
  int32_t iSpsNum;
  int32_t iSubsetSpsNum;
  int32_t iPpsNum;
  int32_t iCurPpsId;  // PPS id sent last with the size-carrying flag

  int32_t iGlobalQp;
  int32_t eSliceType;  // of the picture being coded: 0 P, 2 I

  // Run and level extraction of the CAVLC writer; null uses the portable one.
  // Moves into the function table with the coefficient dispatch.
  int32_t (*pfCavlcParamCal)(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                             int32_t iEndIdx);
};

}  // namespace VaroEnc
