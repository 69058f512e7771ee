#pragma once
// The encoder context and the per-layer coding record. The context owns every
// buffer of an encoder instance; all of them come from its allocator.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/varo_thread.h"
#include "codec/h264/common/trace.h"
#include "codec/h264/common/transform.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/ltr.h"
#include "codec/h264/nal_encap.h"
#include "codec/h264/param_svc.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/picture.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/ref_list.h"
#include "codec/h264/vaa_record.h"

namespace VaroCommon {
class CMemoryAlign;
}

namespace VaroEnc {

class CVaroPreProcess;
class CVaroTaskManageBase;
struct SFeatureSearchPreparation;
struct SSliceThreading;

#define MAX_PARTITIONS_NUM 4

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
  uint8_t* pEncData[3];  // source planes
  int32_t iEncStride[3];
  uint8_t* pCsData[3];   // reconstruction planes
  int32_t iCsStride[3];
  SMB* pMbList;
  SPicture* pDecPic;
  SPicture* pRefPic;                     // pDecPic for an intra-block-copy I slice
  SPicture* pRefOri[MAX_REF_PIC_COUNT];  // compared by the static and scroll checks
  SDqLayer* pRefLayer;
  uint8_t bUseRefLayer;
  uint8_t iLoopFilterDisableIdc;    // deblocking mode 0..6
  int8_t iLoopFilterAlphaC0Offset;  // stored doubled
  int8_t iLoopFilterBetaOffset;     // stored doubled
  bool bDeblockingParallel;         // deblocks in the slice threads
  uint8_t bEnableIBC;
  uint8_t bSCCOpt;
  SFeatureSearchPreparation* pFeatureSearchPreparation;
  SSliceSeg sSliceSeg;
  SSliceThreadInfo sSliceThreadInfo[MAX_THREADS_NUM];
  SSlice** ppSliceInLayer;       // iMaxSliceNum entries, slice order
  int32_t* pFirstMbIdxOfSlice;   // per slice
  int32_t* pCountMbNumInSlice;   // per slice
  uint8_t bSliceBsBufferFlag;    // slices own bitstream buffers
  uint8_t bThreadSlcBufferFlag;  // each worker has its own slice list
  int32_t iMaxSliceNum;          // records over all lists
  bool bSliceMapChanged;
  int32_t FirstMbIdxOfPartition[MAX_PARTITIONS_NUM];
  int32_t EndMbIdxOfPartition[MAX_PARTITIONS_NUM];
  int32_t LastCodedMbIdxOfPartition[MAX_PARTITIONS_NUM];
  int32_t NumSliceCodedOfPartition[MAX_PARTITIONS_NUM];
};

// Layer-to-parameter-set map entry.
struct SDqIdc {
  uint16_t iPpsId;
  uint8_t uiSpsId;
  uint8_t uiSpatialId;
};

// Spatial picture to code: its source and layer, in coding order.
struct SSpatialPicIndex {
  SPicture* pSrc;
  int32_t iDid;
};

// 4x4-block offset tables by picture stride and the macroblock position
// tables of every layer, all inside pBase.
struct SStrideTables {
  int32_t* pStrideDecBlockOffset[MAX_SPATIAL_LAYER_NUM][2];
  int32_t* pStrideEncBlockOffset[MAX_SPATIAL_LAYER_NUM];
  int16_t* pMbIndexX[MAX_SPATIAL_LAYER_NUM];
  int16_t* pMbIndexY[MAX_SPATIAL_LAYER_NUM];
  uint8_t* pBase;
};

struct sVaroEncCtx {
  SVaroLogContext sLogCtx;
  SVaroSvcCodingParam* pSvcParam;
  SVaroFuncPtrList* pFuncList;  // also owns the parameter-set strategy
  VaroCommon::CMemoryAlign* pMemAlign;
  int16_t iActiveThreadsNum;
  int32_t iMaxSliceCount;

  // Output of the picture being coded.
  SVaroEncoderOutput* pOut;
  uint8_t* pFrameBs;
  int32_t iFrameBsSize;
  int32_t iFrameBsPos;
  uint8_t* pDynamicSliceBs[MAX_THREADS_NUM];
  int32_t iDynamicSliceBsSize;
  uint8_t* pScratchBuf;  // half-sample rows
  int32_t iSliceBufferSize[MAX_SPATIAL_LAYER_NUM];

  // Per-macroblock arrays of the largest layer; vectors and reference
  // indexes in two sets chosen by the parity of the layer.
  int8_t* pIntra4x4PredModeBlocks;
  uint8_t* pNonZeroCountBlocks;
  SMVUnitXY* pMvUnitBlock4x4;
  int8_t* pRefIndexBlock4x4;
  int32_t* pSadCostMb;
  SMB** ppMbListD;  // per layer; ppMbListD[0] holds every layer's records

  int32_t iGlobalQp;
  SLTRState* pLtr;  // per layer
  SStrideTables* pStrideTab;
  SBlockOffsets sBlockOffsets[MAX_SPATIAL_LAYER_NUM];
  SVaroSvcRc* pVaroSvcRc;  // per layer
  SVaroRcFuncs sRcFuncs;   // callbacks of the rate-control mode
  SVAAFrameInfo* pVaa;
  SRefList** ppRefPicListExt;  // per layer
  SDqLayer** ppDqLayerList;    // per layer
  SDqLayer* pCurDqLayer;

  // Parameter sets.
  SVaroSeqParamSet* pSpsArray;
  SVaroSubsetSeqParamSet* pSubsetArray;
  SVaroPicParamSet* pPPSArray;
  SDqIdc* pDqIdcMap;
  int32_t iSpsNum;
  int32_t iSubsetSpsNum;
  int32_t iPpsNum;
  int32_t iCurPpsId;  // PPS id sent last with the size-carrying flag
  SVaroSeqParamSet* pSps;
  SVaroPicParamSet* pPps;

  // Vector cost table: 52 rows of iMvdCostTableSize entries, each centred.
  uint16_t* pMvdCostTable;
  int32_t iMvdCostTableSize;
  int32_t iMvdCostTableStride;
  int32_t iMvRange;   // whole luma samples
  int32_t iMvdRange;

  IVaroReferenceStrategy* pReferenceStrategy;
  CVaroPreProcess* pVpp;
  SSliceThreading* pSmt;
  CVaroTaskManageBase* pTaskManager;

  // Statistics.
  SEncoderStatistics sEncoderStatistics[MAX_SPATIAL_LAYER_NUM];
  int64_t iStatisticsLogInterval;
  int64_t iLastStatisticsLogTs;
  int64_t iStatisticsStartTs;
  int64_t iLastFrameTs;  // output time stamp of the last picture, -1 before the first
  bool bDeliveryFlag;

  // State of the picture being coded.
  uint8_t uiDependencyId;
  uint8_t uiTemporalId;
  int32_t eSliceType;  // 0 P, 2 I
  int32_t eNalType;
  int32_t eNalRefIdc;
  bool bNeedPrefixNal;
  int32_t iPOC;
  int16_t iPartitionNum;
  SPicture* pEncPic;
  SPicture* pDecPic;
  SPicture* pRefPic;
  SPicture* pRefList0[MAX_REF_PIC_COUNT];
  uint8_t iNumRef0;
  uint8_t uiRefCountRequest;  // requested list-0 references, copied into new slice headers
  SSpatialPicIndex sSpatialIndexMap[MAX_SPATIAL_LAYER_NUM];
  bool bCurFrameMarkedAsSceneLtr;
  bool bCurPicIsLtr;
  int32_t iEncoderError;
  VARO_MUTEX mutexEncoderError;  // guards iEncoderError while slice tasks run
  int32_t iInsertPPS;  // 0 none, 1 requested, 2 keep ids, 3 written for this frame
  bool bInsertParaSet;
  int32_t iRefTargetBits;
  int32_t iRefActBits;
  int32_t eLastNalPriority[MAX_SPATIAL_LAYER_NUM];
  bool bRefOfCurTidIsLtr[MAX_SPATIAL_LAYER_NUM][MAX_TEMPORAL_LAYER_NUM];
  bool bRecFlag[MAX_SPATIAL_LAYER_NUM];  // the layer's dump file was written
  int64_t iTemporalLayerBits[MAX_SPATIAL_LAYER_NUM][MAX_TEMPORAL_LAYER_NUM];  // coded bits so far

  // Maximum-bitrate window of the rate control.
  bool bNeedsNewContext;  // a failed in-place size change: only a re-creation helps
  bool bCheckWindowStatusRefreshFlag;
  bool bCheckWindowShiftResetFlag;
  int64_t iCheckWindowStartTs;
  int64_t iCheckWindowCurrentTs;
  int32_t iCheckWindowInterval;
  int32_t iCheckWindowIntervalShift;

  // Initial CABAC states by model (0 I slices, 1..3 cabac_init_idc 0..2),
  // QP and context; filled once when the encoder is created.
  SCabacContextTable sVaroCabacContexts;
  // cabac_init_idc of every P slice: 0; only tests choose 1 or 2.
  int32_t iCabacInitIdc;
};

}  // namespace VaroEnc
