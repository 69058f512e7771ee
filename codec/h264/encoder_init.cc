/*
 * Builds and tears down the whole state of an H.264 encoder instance. VaroInitEncoderExt settles
 * the parameters and thread count, creates the context with its allocator, then runs
 * RequestMemorySvc, which sizes and allocates the buffers, layers, parameter sets and macroblock
 * lists in an order where later steps read what earlier ones stored. Teardown goes through
 * VaroUninitEncoderExt and FreeMemorySvc, which also serve as the cleanup path for a half-built
 * context, so allocations are hooked into the context early and null pointers are skipped. A
 * resolution change uses a narrower pair that releases and rebuilds size-dependent memory while
 * keeping parameter sets, reference lists, long-term reference state and rate control.
 */
#include "codec/h264/encoder_init.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/trellis.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_threading.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/function_table.h"
#include "codec/h264/level_limits.h"
#include "codec/h264/mv_cost.h"
#include "codec/h264/paraset_strategy.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/ref_strategy.h"

namespace VaroEnc {
namespace {

// Upper bound on the thread count, whether requested or detected; InitSliceSettings may lower it
// further to the slice count.
constexpr int32_t kMaxThreads = 4;
constexpr int32_t kMaxNalUnitsInLayer = 128;
// A size-limited layer has no slice count known ahead, so AcquireLayersNals reserves this fixed
// number of NAL entries for layer 0.
constexpr int32_t kSizeLimitedBaseLayerNals = 70;
// Used in sizing when a size-limited layer leaves uiSliceSizeConstraint at zero, which also keeps
// the division by the constraint valid.
constexpr int32_t kDefaultSliceSizeConstraint = 1200;
// Caps applied in InitMvRanges after the level limits, in whole samples; the wider screen range
// makes the cost table larger as well.
constexpr int32_t kMaxMvRangeCamera = 64;
constexpr int32_t kMaxMvRangeScreen = 504;
constexpr int32_t kMaxMvdRangeOneCameraLayer = 162;
constexpr int32_t kMaxMvdRangeCameraLayers = 243;
constexpr int32_t kMaxMvdRangeScreen = 1010;
// Stands in for a level the limits table does not list. As it is also the starting value of the
// minimum, such a layer never pulls the common level down.
constexpr int32_t kUnknownLevel = 52;

// Every usage type other than SCREEN_CONTENT_REAL_TIME counts as camera, so a newly added type
// takes the camera paths until this test is changed.
bool IsCamera(const SVaroSvcCodingParam* kpParam) { return kpParam->iUsageType != SCREEN_CONTENT_REAL_TIME; }

// Rounds up to whole 16-sample macroblocks: a height of 1080 gives (1080 + 15) >> 4 = 68 rows, the
// last one only partly covered by picture.
int32_t MbWidthOf(const SSpatialLayerConfig& kLayer) { return (kLayer.iVideoWidth + 15) >> 4; }
int32_t MbHeightOf(const SSpatialLayerConfig& kLayer) { return (kLayer.iVideoHeight + 15) >> 4; }

// Takes the pointer by reference so the owner's own copy becomes null. That makes a repeated
// release harmless and lets the free functions run over a context that was only partly filled.
template <typename T>
void FreeAndClear(VaroCommon::CMemoryAlign* pMa, T*& p, const char* kpTag) {
  if (p != nullptr) {
    pMa->VaroFree(p, kpTag);
    p = nullptr;
  }
}

// Sizes come in as 64-bit so that a product of counts is checked before it is narrowed; anything
// above 0x7FFFFFFF yields null, just like a failed allocation. Callers rely on zero-filled memory,
// for instance FreeRefList, which walks every slot of a pool that may be only partly filled.
template <typename T>
T* Alloc(VaroCommon::CMemoryAlign* pMa, uint64_t uiSize, const char* kpTag) {
  if (uiSize > 0x7FFFFFFFu) return nullptr;
  return static_cast<T*>(pMa->VaroMallocz(static_cast<uint32_t>(uiSize), kpTag));
}

char FlagChar(uint32_t uiFlags, uint32_t uiBit) { return (uiFlags & uiBit) != 0 ? 'Y' : 'N'; }

// ---- pieces of the memory plan ----

int32_t AllocOutput(sVaroEncCtx* pCtx, int32_t iCountBsLen, int32_t iCountNals) {
  // Allocates the bitstream writer's buffer, the NAL list and length arrays, and the packed frame
  // buffer. The parameter set strategy must already exist, since its counts enter the size. On
  // failure it returns 1 and leaves the pieces made so far in the context, where FreeOutput and
  // FreeSizeDependentMemory find them.
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  // The writer's buffer holds twice the estimate: a picture of noise at QP 0
  // takes about 2.6 bytes per sample. The packed units go to pFrameBs, which
  // has room for the packer's worst case of everything the writer holds, so
  // a slice the writer accepted is never refused when it is packed.
  const int64_t kiTotal = 32 * static_cast<int64_t>(pStrategy->NeededSpsCount() + pStrategy->NeededSubsetSpsCount()) +
                          16 * static_cast<int64_t>(pStrategy->NeededPpsCount()) + 128 + 2 * static_cast<int64_t>(iCountBsLen);
  // H.264 emulation prevention inserts at most one byte per two payload bytes, hence the extra
  // half. A kiTotal of 1000 gives 1000 + 500 + 64 = 1564. This is the larger of the two sizes, so
  // checking it against the 32-bit limit covers kiTotal too.
  const int64_t kiFrameBsSize = kiTotal + (kiTotal >> 1) + 64;
  if (kiFrameBsSize > 0x7FFFFFFF) return 1;
  pCtx->pOut = Alloc<SVaroEncoderOutput>(pMa, sizeof(SVaroEncoderOutput), "SVaroEncoderOutput");
  if (pCtx->pOut == nullptr) return 1;
  SVaroEncoderOutput* pOut = pCtx->pOut;
  pOut->pBsBuffer = Alloc<uint8_t>(pMa, kiTotal, "pOut->pBsBuffer");
  if (pOut->pBsBuffer == nullptr) return 1;
  pOut->uiSize = static_cast<uint32_t>(kiTotal);
  pOut->sNalList = Alloc<SVaroNalRaw>(pMa, sizeof(SVaroNalRaw) * static_cast<uint64_t>(iCountNals), "pOut->sNalList");
  if (pOut->sNalList == nullptr) return 1;
  pOut->pNalLen = Alloc<int32_t>(pMa, sizeof(int32_t) * static_cast<uint64_t>(iCountNals), "pOut->pNalLen");
  if (pOut->pNalLen == nullptr) return 1;
  pOut->iCountNals = iCountNals;
  pOut->iNalIndex = 0;
  pOut->iLayerBsIndex = 0;
  InitBits(&pOut->sBsWrite, pOut->pBsBuffer, static_cast<int32_t>(kiTotal));
  pCtx->pFrameBs = Alloc<uint8_t>(pMa, kiFrameBsSize, "pFrameBs");
  if (pCtx->pFrameBs == nullptr) return 1;
  pCtx->iFrameBsSize = static_cast<int32_t>(kiFrameBsSize);
  pCtx->iFrameBsPos = 0;
  return 0;
}

// Leaves pFrameBs alone although AllocOutput creates it; FreeSizeDependentMemory releases that
// buffer separately. The members have to go before pOut, since they are reached through it.
void FreeOutput(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (pCtx->pOut == nullptr) return;
  FreeAndClear(pMa, pCtx->pOut->pBsBuffer, "pOut->pBsBuffer");
  FreeAndClear(pMa, pCtx->pOut->sNalList, "pOut->sNalList");
  FreeAndClear(pMa, pCtx->pOut->pNalLen, "pOut->pNalLen");
  FreeAndClear(pMa, pCtx->pOut, "SVaroEncoderOutput");
}

// Sizes the per-macroblock arrays for iMbNum, the top layer's count. Motion vectors and reference
// indices get two sets, which InitMbInfo assigns alternately by layer; the other arrays have a
// single set that the layers share. The strides of 8, 24, 16 and 4 entries per macroblock must
// match the pointer arithmetic in InitMbInfo.
int32_t AllocMbArrays(sVaroEncCtx* pCtx, int32_t iMbNum) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  const uint64_t n = static_cast<uint64_t>(iMbNum);
  pCtx->pIntra4x4PredModeBlocks = Alloc<int8_t>(pMa, 8 * n, "pIntra4x4PredModeBlocks");
  if (pCtx->pIntra4x4PredModeBlocks == nullptr) return 1;
  pCtx->pNonZeroCountBlocks = Alloc<uint8_t>(pMa, 24 * n, "pNonZeroCountBlocks");
  if (pCtx->pNonZeroCountBlocks == nullptr) return 1;
  pCtx->pMvUnitBlock4x4 = Alloc<SMVUnitXY>(pMa, 2 * 16 * n * sizeof(SMVUnitXY), "pMvUnitBlock4x4");
  if (pCtx->pMvUnitBlock4x4 == nullptr) return 1;
  pCtx->pRefIndexBlock4x4 = Alloc<int8_t>(pMa, 2 * 4 * n, "pRefIndexBlock4x4");
  if (pCtx->pRefIndexBlock4x4 == nullptr) return 1;
  pCtx->pSadCostMb = Alloc<int32_t>(pMa, n * sizeof(int32_t), "pSadCostMb");
  if (pCtx->pSadCostMb == nullptr) return 1;
  return 0;
}

// pSadCostMb is not released here; FreeSizeDependentMemory does it in a step of its own.
void FreeMbArrays(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  FreeAndClear(pMa, pCtx->pIntra4x4PredModeBlocks, "pIntra4x4PredModeBlocks");
  FreeAndClear(pMa, pCtx->pNonZeroCountBlocks, "pNonZeroCountBlocks");
  FreeAndClear(pMa, pCtx->pMvUnitBlock4x4, "pMvUnitBlock4x4");
  FreeAndClear(pMa, pCtx->pRefIndexBlock4x4, "pRefIndexBlock4x4");
}

// Only entry 0 owns memory. The entries for higher layers point into the same block, as
// InitMbListD sets them up, and must not be freed.
void FreeMbLists(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (pCtx->ppMbListD == nullptr) return;
  FreeAndClear(pMa, pCtx->ppMbListD[0], "ppMbListD[0]");
  FreeAndClear(pMa, pCtx->ppMbListD, "ppMbListD");
}

// Allocates the analysis results for iMbNum macroblocks. Sizes are in bytes, so 4 * n holds one
// 32-bit value per macroblock and 16 * n holds four, one per 8x8 block. The adaptive quantisation
// and background detection arrays exist only when their option is on, so their pointers stay null
// otherwise.
int32_t AllocVaa(sVaroEncCtx* pCtx, int32_t iMbNum) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const uint64_t n = static_cast<uint64_t>(iMbNum);
  if (!IsCamera(kpParam)) {
    SVAAFrameInfoExt* pExt = Alloc<SVAAFrameInfoExt>(pMa, sizeof(SVAAFrameInfoExt), "pVaa");
    if (pExt == nullptr) return 1;
    // Stored in the context before its members are allocated, so that FreeVaa can release a partly
    // built structure.
    pCtx->pVaa = pExt;
    // The clamp gives at least one map and at most 16, whatever iMaxNumRefFrame says.
    const int32_t kiRefs = std::min(std::max(kpParam->iMaxNumRefFrame, 1), 16);
    pExt->pVaaBlockStaticIdc[0] = Alloc<uint8_t>(pMa, 4 * n * kiRefs, "pVaa->pVaaBlockStaticIdc[0]");
    if (pExt->pVaaBlockStaticIdc[0] == nullptr) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "RequestMemorySvc(), RequestMemoryVaaScreen failed!");
      return 1;
    }
    // The maps for all references share one block, each 4 * n bytes after the previous. With 3600
    // macroblocks, map 2 starts at byte 28800. Only map 0 may be freed.
    for (int32_t i = 1; i < kiRefs; ++i) pExt->pVaaBlockStaticIdc[i] = pExt->pVaaBlockStaticIdc[i - 1] + 4 * n;
  } else {
    pCtx->pVaa = Alloc<SVAAFrameInfo>(pMa, sizeof(SVAAFrameInfo), "pVaa");
    if (pCtx->pVaa == nullptr) return 1;
  }
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  SVaaCalcResult& calc = pVaa->sVaaCalcInfo;
  SVpAqParam& aq = pVaa->sAdaptiveQuantParam;
  if (kpParam->bEnableAdaptiveQuant) {
    aq.pMotionTextureUnit = Alloc<STextureUnit>(pMa, 8 * n, "pVaa->sAdaptiveQuantParam.pMotionTextureUnit");
    if (aq.pMotionTextureUnit == nullptr) return 1;
    calc.pMbtreeQp = Alloc<float>(pMa, 4 * n, "pVaa->sAdaptiveQuantParam.pMbtreeQp");
    if (calc.pMbtreeQp == nullptr) return 1;
    calc.pLambdaFactor = Alloc<float>(pMa, 4 * n, "pVaa->sAdaptiveQuantParam.pLambdaFactor");
    if (calc.pLambdaFactor == nullptr) return 1;
    calc.pDeltaQp = Alloc<float>(pMa, 4 * n, "pVaa->sAdaptiveQuantParam.pDeltaQp");
    if (calc.pDeltaQp == nullptr) return 1;
    aq.pMotionTextureIndexToDeltaQp = Alloc<float>(pMa, 4 * n, "pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp");
    if (aq.pMotionTextureIndexToDeltaQp == nullptr) return 1;
  }
  pVaa->pVaaBackgroundMbFlag = Alloc<uint8_t>(pMa, n, "pVaa->pVaaBackgroundMbFlag");
  if (pVaa->pVaaBackgroundMbFlag == nullptr) return 1;
  calc.pSad8x8 = Alloc<int32_t>(pMa, 16 * n, "pVaa->sVaaCalcInfo.sad8x8");
  if (calc.pSad8x8 == nullptr) return 1;
  calc.pIntraSad8x8 = Alloc<int32_t>(pMa, 16 * n, "pVaa->sVaaCalcInfo.pIntraSad8x8");
  if (calc.pIntraSad8x8 == nullptr) return 1;
  calc.pIntraSad16x16 = Alloc<int32_t>(pMa, 4 * n, "pVaa->sVaaCalcInfo.intrasad8x8");
  if (calc.pIntraSad16x16 == nullptr) return 1;
  calc.pSsd16x16 = Alloc<int32_t>(pMa, 4 * n, "pVaa->sVaaCalcInfo.pSsd16x16");
  if (calc.pSsd16x16 == nullptr) return 1;
  calc.pSum16x16 = Alloc<int32_t>(pMa, 4 * n, "pVaa->sVaaCalcInfo.pSum16x16");
  if (calc.pSum16x16 == nullptr) return 1;
  calc.pSumOfSquare16x16 = Alloc<int32_t>(pMa, 4 * n, "pVaa->sVaaCalcInfo.pSumOfSquare16x16");
  if (calc.pSumOfSquare16x16 == nullptr) return 1;
  if (kpParam->bEnableBackgroundDetection) {
    calc.pSumOfDiff8x8 = Alloc<int32_t>(pMa, 16 * n, "pVaa->sVaaCalcInfo.pSumOfDiff8x8");
    if (calc.pSumOfDiff8x8 == nullptr) return 1;
    calc.pMad8x8 = Alloc<uint8_t>(pMa, 4 * n, "pVaa->sVaaCalcInfo.pMad8x8");
    if (calc.pMad8x8 == nullptr) return 1;
  }
  return 0;
}

// Releases whatever AllocVaa managed to create; arrays of disabled options are null and are
// skipped. It must run while pSvcParam still exists, because the usage type decides below whether
// the structure is the extended one.
void FreeVaa(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  if (pVaa == nullptr) return;
  SVaaCalcResult& calc = pVaa->sVaaCalcInfo;
  SVpAqParam& aq = pVaa->sAdaptiveQuantParam;
  FreeAndClear(pMa, aq.pMotionTextureUnit, "pVaa->sAdaptiveQuantParam.pMotionTextureUnit");
  FreeAndClear(pMa, calc.pMbtreeQp, "pVaa->sAdaptiveQuantParam.pMbtreeQp");
  FreeAndClear(pMa, calc.pLambdaFactor, "pVaa->sAdaptiveQuantParam.pLambdaFactor");
  FreeAndClear(pMa, calc.pDeltaQp, "pVaa->sAdaptiveQuantParam.pDeltaQp");
  FreeAndClear(pMa, aq.pMotionTextureIndexToDeltaQp, "pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp");
  FreeAndClear(pMa, pVaa->pVaaBackgroundMbFlag, "pVaa->pVaaBackgroundMbFlag");
  FreeAndClear(pMa, calc.pSad8x8, "pVaa->sVaaCalcInfo.sad8x8");
  FreeAndClear(pMa, calc.pIntraSad8x8, "pVaa->sVaaCalcInfo.pIntraSad8x8");
  FreeAndClear(pMa, calc.pIntraSad16x16, "pVaa->sVaaCalcInfo.intrasad8x8");
  FreeAndClear(pMa, calc.pSsd16x16, "pVaa->sVaaCalcInfo.pSsd16x16");
  FreeAndClear(pMa, calc.pSum16x16, "pVaa->sVaaCalcInfo.pSum16x16");
  FreeAndClear(pMa, calc.pSumOfSquare16x16, "pVaa->sVaaCalcInfo.pSumOfSquare16x16");
  FreeAndClear(pMa, calc.pSumOfDiff8x8, "pVaa->sVaaCalcInfo.pSumOfDiff8x8");
  FreeAndClear(pMa, calc.pMad8x8, "pVaa->sVaaCalcInfo.pMad8x8");
  // The downcast is valid only if the usage type is the same as when AllocVaa ran, so iUsageType
  // must not change while pVaa is allocated.
  if (!IsCamera(pCtx->pSvcParam)) {
    SVAAFrameInfoExt* pExt = static_cast<SVAAFrameInfoExt*>(pVaa);
    FreeAndClear(pMa, pExt->pVaaBlockStaticIdc[0], "pVaa->pVaaBlockStaticIdc[0]");
  }
  FreeAndClear(pMa, pCtx->pVaa, "pVaa");
}

// pBase is the one block behind all offset and index tables, so freeing it invalidates every table
// pointer in the structure at once.
void FreeStrideTables(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (pCtx->pStrideTab == nullptr) return;
  FreeAndClear(pMa, pCtx->pStrideTab->pBase, "pBase");
  FreeAndClear(pMa, pCtx->pStrideTab, "SStrideTables");
}

// Walks the whole pRef array rather than the pool size in use, which lets it clean up a pool whose
// allocation stopped halfway.
void FreeRefList(VaroCommon::CMemoryAlign* pMa, SRefList*& pRefList) {
  if (pRefList == nullptr) return;
  for (SPicture*& pPic : pRefList->pRef) FreePicture(pMa, &pPic);
  FreeAndClear(pMa, pRefList, "pRefList");
}

// Frees every possible layer slot, not just the configured ones, and clears pCurDqLayer because it
// would otherwise point into a freed layer.
void FreeLayers(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (pCtx->ppDqLayerList == nullptr) return;
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) FreeDqLayer(pCtx->ppDqLayerList[d], pMa);
  FreeAndClear(pMa, pCtx->ppDqLayerList, "ppDqLayerList");
  pCtx->pCurDqLayer = nullptr;
}

// Also clears pDecPic, which RequestMemory points at a picture inside these lists.
void FreeRefLists(sVaroEncCtx* pCtx) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (pCtx->ppRefPicListExt == nullptr) return;
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) FreeRefList(pMa, pCtx->ppRefPicListExt[d]);
  FreeAndClear(pMa, pCtx->ppRefPicListExt, "ppRefPicListExt");
  pCtx->pDecPic = nullptr;
}

// The loop variable is a reference so that the context's own array entries are cleared, not a
// copy.
void FreeDynamicSliceBuffers(sVaroEncCtx* pCtx) {
  for (uint8_t*& pBuf : pCtx->pDynamicSliceBs) FreeAndClear(pCtx->pMemAlign, pBuf, "DynamicSliceBs");
}

// The strategy is a C++ object, so it is released with delete and not through the context's
// allocator.
void DeleteReferenceStrategy(sVaroEncCtx* pCtx) {
  delete pCtx->pReferenceStrategy;
  pCtx->pReferenceStrategy = nullptr;
}

// Size-dependent memory, in the order it is released.
void FreeSizeDependentMemory(sVaroEncCtx** ppCtx, bool bKeepLayout) {
  // With bKeepLayout set, the parameter sets, the layer-to-set map, the long-term reference state,
  // the reference lists and the rate control survive. These are the parts RequestMemory skips when
  // bResolutionChange is set, so the two lists of conditions must stay in step: a part freed here
  // but not rebuilt there would be missing, and the reverse would leak.
  sVaroEncCtx* pCtx = *ppCtx;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  FreeStrideTables(pCtx);
  if (!bKeepLayout) FreeAndClear(pMa, pCtx->pDqIdcMap, "pDqIdcMap");
  FreeAndClear(pMa, pCtx->pScratchBuf, "pEncCtx->pScratchBuf");
  FreeOutput(pCtx);
  // Depends on the thread count being the one in force at allocation; lowering it to 1 beforehand
  // would skip the release. On a failed start this is reached even if RequestMtResource was never
  // called.
  if (pCtx->pSvcParam != nullptr && pCtx->pSvcParam->iMultipleThreadIdc > 1) ReleaseMtResource(ppCtx);
  DeleteReferenceStrategy(pCtx);
  FreeAndClear(pMa, pCtx->pFrameBs, "pFrameBs");
  FreeDynamicSliceBuffers(pCtx);
  if (!bKeepLayout) {
    FreeAndClear(pMa, pCtx->pSpsArray, "pSpsArray");
    FreeAndClear(pMa, pCtx->pSubsetArray, "pSubsetArray");
    FreeAndClear(pMa, pCtx->pPPSArray, "pPPSArray");
  }
  FreeMbArrays(pCtx);
  FreeMbLists(pCtx);
  FreeAndClear(pMa, pCtx->pSadCostMb, "pSadCostMb");
  if (!bKeepLayout) FreeAndClear(pMa, pCtx->pLtr, "SLTRState");
  // Layers hold pointers into the parameter set arrays, but FreeDqLayer releases only what the
  // layer itself owns, so the arrays may go first.
  FreeLayers(pCtx);
  if (!bKeepLayout) FreeRefLists(pCtx);
  FreeVaa(pCtx);
  if (!bKeepLayout) {
    if (pCtx->pSvcParam != nullptr) VaroRcFreeMemory(pCtx);
    FreeAndClear(pMa, pCtx->pVaroSvcRc, "pVaroSvcRc");
  }
  FreeAndClear(pMa, pCtx->pMvdCostTable, "pMvdCostTable");
}

// Steps of the memory plan shared with the resolution change.
int32_t RequestMemory(sVaroEncCtx** ppCtx, SStoredParasets* pExistingParasetList, bool bResolutionChange);

}  // namespace

// Estimates a layer's bitstream as 1.5 bytes per pixel, the size of a raw 4:2:0 picture, plus 800,
// rounded up to a multiple of 4. For 176x144 that is 38016 + 800 = 38816. The product is formed in
// 64 bits so that a large picture cannot overflow it.
int32_t LayerBsSizeEstimate(int32_t iWidth, int32_t iHeight) {
  const int64_t kiSamples = static_cast<int64_t>(iWidth) * iHeight * 3;
  const int64_t kiSize = (kiSamples + 1) / 2 + 800;
  return static_cast<int32_t>((kiSize + 3) & ~static_cast<int64_t>(3));
}

// Finds the largest slice count over the layers and limits the threads to it, since more threads
// than slices would have nothing to do. With 4 threads requested and at most 2 slices in a layer,
// iMultipleThreadIdc becomes 2. It changes pCodingParam in place and returns 2, leaving the count
// unwritten, when a fixed slice layout is rejected.
int32_t InitSliceSettings(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam, int32_t iMultipleThreadIdc,
                          int16_t* pMaxSliceCount) {
  int32_t iMaxSliceCount = 0;
  for (int32_t d = 0; d < pCodingParam->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    SSpatialLayerConfig& layer = pCodingParam->sSpatialLayers[d];
    SSliceArgument& arg = layer.sSliceArgument;
    switch (arg.uiSliceMode) {
      case SM_SINGLE_SLICE:
      case SM_RASTER_SLICE:
        iMaxSliceCount = std::max(iMaxSliceCount, static_cast<int32_t>(arg.uiSliceNum));
        break;
      case SM_FIXEDSLCNUM_SLICE:
        if (SliceArgumentValidationFixedSliceMode(pLogCtx, &arg, pCodingParam->iRCMode, layer.iVideoWidth,
                                                  layer.iVideoHeight) != 0) {
          return 2;
        }
        iMaxSliceCount = std::max(iMaxSliceCount, static_cast<int32_t>(arg.uiSliceNum));
        break;
      // The number of slices depends on the coded size and is unknown here, so the maximum is
      // assumed, which also leaves the thread count free of a slice limit below MAX_SLICES_NUM.
      case SM_SIZELIMITED_SLICE:
        iMaxSliceCount = std::max(iMaxSliceCount, MAX_SLICES_NUM);
        break;
      default:
        break;
    }
  }
  *pMaxSliceCount = static_cast<int16_t>(iMaxSliceCount);
  pCodingParam->iMultipleThreadIdc =
      static_cast<uint16_t>(std::max(1, std::min(iMultipleThreadIdc, std::max(iMaxSliceCount, 1))));
  // In H.264, value 0 filters across slice edges and 2 stops at them. Threads working on separate
  // slices would otherwise need each other's samples, so 0 becomes 2 here; InitLayerRecord turns
  // it back for layers with a single slice.
  if (pCodingParam->iMultipleThreadIdc > 1 && pCodingParam->iLoopFilterDisableIdc == 0) {
    pCodingParam->iLoopFilterDisableIdc = 2;
  }
  return 0;
}

// Detects the processor features and cache line size, settles the thread count and hands it to
// InitSliceSettings, which may reduce it again. All of it is written back to pCodingParam and the
// reference arguments. iCacheLineSize keeps the caller's value when no cache line flag is set.
int32_t GetMultipleThreadIdc(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pCodingParam, int16_t& iSliceNum,
                             int32_t& iCacheLineSize, uint32_t& uiCpuFeatureFlags) {
  int32_t iCpuCores = 0;
  uiCpuFeatureFlags = VaroCPUFeatureDetect(&iCpuCores);
  // Tested from the largest size down, so the largest line size wins if several flags are set.
  if (uiCpuFeatureFlags & CPU_FLAG_CACHELINE_128) {
    iCacheLineSize = 128;
  } else if (uiCpuFeatureFlags & CPU_FLAG_CACHELINE_64) {
    iCacheLineSize = 64;
  } else if (uiCpuFeatureFlags & CPU_FLAG_CACHELINE_32) {
    iCacheLineSize = 32;
  } else if (uiCpuFeatureFlags & CPU_FLAG_CACHELINE_16) {
    iCacheLineSize = 16;
  }
  const uint32_t f = uiCpuFeatureFlags;
  // The arguments follow the order of the labels in the format string. The two literal 'N' values
  // fill the 3DNOWEX and ALTIVEC columns and must stay in place, or every later column shifts.
  VaroLog(pLogCtx, VARO_LOG_INFO,
          "VARO CPU features/capacities (0x%x) detected: \tHTT:      %c, MMX:      %c, MMXEX:    %c, SSE:      %c, "
          "SSE2:     %c, SSE3:     %c, SSSE3:    %c, SSE4.1:   %c, SSE4.2:   %c, AVX:      %c, FMA:      %c, "
          "X87-FPU:  %c, 3DNOW:    %c, 3DNOWEX:  %c, ALTIVEC:  %c, CMOV:     %c, MOVBE:    %c, AES:      %c, "
          "LZCNT:    %c, BMI2:     %c, NUMBER OF LOGIC PROCESSORS ON CHIP: %d, CPU CACHE LINE SIZE (BYTES):        %d",
          f, FlagChar(f, CPU_FLAG_HTT), FlagChar(f, CPU_FLAG_MMX), FlagChar(f, CPU_FLAG_MMXEXT),
          FlagChar(f, CPU_FLAG_SSE), FlagChar(f, CPU_FLAG_SSE2), FlagChar(f, CPU_FLAG_SSE3), FlagChar(f, CPU_FLAG_SSSE3),
          FlagChar(f, CPU_FLAG_SSE41), FlagChar(f, CPU_FLAG_SSE42), FlagChar(f, CPU_FLAG_AVX), FlagChar(f, CPU_FLAG_FMA),
          FlagChar(f, CPU_FLAG_FPU), FlagChar(f, CPU_FLAG_3DNOW), 'N', 'N', FlagChar(f, CPU_FLAG_CMOV),
          FlagChar(f, CPU_FLAG_MOVBE), FlagChar(f, CPU_FLAG_AES), FlagChar(f, CPU_FLAG_LZCNT),
          FlagChar(f, CPU_FLAG_BMI2), iCpuCores, iCacheLineSize);
  // The allocator is later built with this value, so sizes of 16, 32 or an undetected line all
  // become 32; 64 and 128 pass unchanged. The log above shows the value before this adjustment.
  if (iCacheLineSize < 33) iCacheLineSize = 32;

  int32_t iThreads = pCodingParam->iMultipleThreadIdc;
  // Zero asks for automatic selection. With 8 cores of which 2 are usable the result is 2; with 8
  // usable it is 8, cut to 4 by kMaxThreads below.
  if (iThreads == 0) {
    // The processors this process may use bound the package's count: on a
    // machine with fewer usable processors than cores, asking for more
    // threads only makes them wait for each other.
    int32_t iUsable = 0;
    VaroQueryLogicalProcessInfo(&iUsable);
    // A core count of zero means detection gave nothing, so only the usable processors decide.
    iThreads = iCpuCores > 0 ? std::min(iCpuCores, iUsable) : iUsable;
    if (iThreads < 2) iThreads = 1;
  }
  iThreads = std::min(std::max(iThreads, 1), kMaxThreads);
  pCodingParam->iMultipleThreadIdc = static_cast<uint16_t>(iThreads);
  if (InitSliceSettings(pLogCtx, pCodingParam, iThreads, &iSliceNum) != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "GetMultipleThreadIdc(), InitSliceSettings failed.");
    return 1;
  }
  return 0;
}

// Counts the NAL entries one access unit may need, which fixes the length of the list made in
// AllocOutput. Two layers of 4 slices give 2 * 4 + 4 = 12, plus 4 * 2 + 1 = 9, plus the strategy's
// parameter set count. InitFunctionPointers has to run first, since the strategy is read through
// pFuncList.
int32_t AcquireLayersNals(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pParam, int32_t* pCountLayers,
                          int32_t* pCountNals) {
  sVaroEncCtx* pCtx = *ppCtx;
  if (pCtx->pFuncList == nullptr || pCtx->pFuncList->pParametersetStrategy == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "AcquireLayersNals(), pFuncList and pParametersetStrategy needed to be initialized first!");
    return 1;
  }
  const int32_t kiLayers = pParam->iSpatialLayerNum;
  int32_t iCountNals = 0;
  for (int32_t d = 0; d < kiLayers; ++d) {
    const SSliceArgument& kArg = pParam->sSpatialLayers[d].sSliceArgument;
    int32_t iNals;
    if (kArg.uiSliceMode != SM_SIZELIMITED_SLICE) {
      const int32_t kiSlices = std::max(GetInitialSliceNum(&kArg), 1);
      if (kiSlices > MAX_SLICES_NUM) {
        VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
                "AcquireLayersNals(), num_of_slice(%d) > MAX_SLICES_NUM(%d) per (iDid= %d, qid= %d) settings!",
                kiSlices, MAX_SLICES_NUM, d, 0);
        return 1;
      }
      // Layer 0 reserves two entries per slice, so it reaches the limit of 128 at 64 slices; 65
      // slices would need 130 and are refused.
      iNals = d == 0 ? 2 * kiSlices : kiSlices;
      if (iNals > kMaxNalUnitsInLayer) {
        VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
                "AcquireLayersNals(), num_of_nals(%d) > MAX_NAL_UNITS_IN_LAYER(%d) per (iDid= %d, qid= %d) settings!",
                iNals, kMaxNalUnitsInLayer, d, 0);
        return 1;
      }
    } else {
      iNals = d == 0 ? kSizeLimitedBaseLayerNals : MAX_SLICES_NUM;
    }
    iCountNals += iNals;
  }
  iCountNals += static_cast<int32_t>(pCtx->pFuncList->pParametersetStrategy->NeededParasetCount()) + 4 * kiLayers + 1;
  *pCountLayers = kiLayers;
  *pCountNals = iCountNals;
  return 0;
}

// Builds the block offset tables and the macroblock coordinate tables of all layers inside one
// block, pBase. Layers with equal strides share an offset table. A failure returns 1 and leaves
// what was built to FreeStrideTables.
int32_t AllocStrideTables(sVaroEncCtx** ppCtx, int32_t iNumSpatialLayers) {
  sVaroEncCtx* pCtx = *ppCtx;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  if (iNumSpatialLayers < 1 || iNumSpatialLayers > MAX_SPATIAL_LAYER_NUM) return 1;

  int32_t iLumaStride[MAX_SPATIAL_LAYER_NUM], iChromaStride[MAX_SPATIAL_LAYER_NUM];
  int32_t iStrideIdx[MAX_SPATIAL_LAYER_NUM];
  int32_t iDistinct = 0, iMaxMbWidth = 0;
  int64_t iMbTableEntries = 0;
  for (int32_t d = 0; d < iNumSpatialLayers; ++d) {
    const SSpatialLayerConfig& kLayer = kpParam->sSpatialLayers[d];
    // Adds at least 64 samples to the width, then aligns luma to 32 and chroma to 16. A width of
    // 176 gives 240, so luma 256 and chroma 128; a width of 1280 gives 1344 and 672.
    const int32_t kiRounded = (kLayer.iVideoWidth + 79) & ~15;
    iLumaStride[d] = (kiRounded + 31) & ~31;
    iChromaStride[d] = ((kiRounded >> 1) + 15) & ~15;
    iStrideIdx[d] = -1;
    // Layers with the same strides get the same index. An earlier layer's index is copied rather
    // than its position, so several equal layers still end up on one table and iDistinct counts
    // only different ones.
    for (int32_t e = 0; e < d; ++e) {
      if (iLumaStride[e] == iLumaStride[d] && iChromaStride[e] == iChromaStride[d]) iStrideIdx[d] = iStrideIdx[e];
    }
    if (iStrideIdx[d] < 0) iStrideIdx[d] = iDistinct++;
    iMaxMbWidth = std::max(iMaxMbWidth, MbWidthOf(kLayer));
    iMbTableEntries += static_cast<int64_t>(MbWidthOf(kLayer)) * MbHeightOf(kLayer);
  }
  // A group of more than one picture gets two sets of offsets per stride; otherwise one set serves
  // both positions.
  const int32_t kiSets = kpParam->uiGopSize > 1 ? 2 : 1;
  const int64_t kiOffsetBytes = static_cast<int64_t>(iDistinct) * kiSets * sizeof(SBlockOffsets);
  // The block starts with the offset tables, followed by an X and a Y table of 16-bit entries for
  // each layer. For 640x360 and 1280x720 there are 920 + 3600 = 4520 macroblocks, so the
  // coordinates take 2 * 4520 * 2 = 18080 bytes.
  const int64_t kiTotal = kiOffsetBytes + 2 * iMbTableEntries * static_cast<int64_t>(sizeof(int16_t));

  pCtx->pStrideTab = Alloc<SStrideTables>(pMa, sizeof(SStrideTables), "SStrideTables");
  if (pCtx->pStrideTab == nullptr) return 1;
  SStrideTables* pTab = pCtx->pStrideTab;
  pTab->pBase = Alloc<uint8_t>(pMa, kiTotal, "pBase");
  if (pTab->pBase == nullptr) return 1;
  // A scratch row wide enough for the widest layer. It belongs to no structure, so it has to be
  // freed before returning; there must be no early return between here and the end.
  int16_t* pTmpRow = Alloc<int16_t>(pMa, sizeof(int16_t) * static_cast<uint64_t>(iMaxMbWidth), "pTmpRow");
  if (pTmpRow == nullptr) return 1;

  SBlockOffsets* pOffsets = reinterpret_cast<SBlockOffsets*>(pTab->pBase);
  for (int32_t d = 0; d < iNumSpatialLayers; ++d) {
    for (int32_t s = 0; s < kiSets; ++s) {
      SBlockOffsets* pTable = &pOffsets[iStrideIdx[d] * kiSets + s];
      VaroInitBlockOffsets(pTable, iLumaStride[d], iChromaStride[d]);
      pTab->pStrideDecBlockOffset[d][s] = pTable->iBlockOffset;
    }
    // Both entries point at the same table, so code that picks one by index needs no special case
    // for a single set.
    if (kiSets == 1) pTab->pStrideDecBlockOffset[d][1] = pTab->pStrideDecBlockOffset[d][0];
    pTab->pStrideEncBlockOffset[d] = pTab->pStrideDecBlockOffset[d][0];
  }
  // Each layer takes its X table and then its Y table. With 920 macroblocks in layer 0, its Y
  // table starts at entry 920 and layer 1 begins at entry 1840.
  int16_t* pMbTable = reinterpret_cast<int16_t*>(pTab->pBase + kiOffsetBytes);
  for (int32_t d = 0; d < iNumSpatialLayers; ++d) {
    const int32_t kiW = MbWidthOf(kpParam->sSpatialLayers[d]);
    const int32_t kiH = MbHeightOf(kpParam->sSpatialLayers[d]);
    // Every row of the X table is identical, so it is prepared once and copied down, while the Y
    // table holds the row number throughout.
    for (int32_t x = 0; x < kiW; ++x) pTmpRow[x] = static_cast<int16_t>(x);
    pTab->pMbIndexX[d] = pMbTable;
    pTab->pMbIndexY[d] = pMbTable + kiW * kiH;
    for (int32_t y = 0; y < kiH; ++y) {
      std::memcpy(pTab->pMbIndexX[d] + y * kiW, pTmpRow, sizeof(int16_t) * static_cast<size_t>(kiW));
      for (int32_t x = 0; x < kiW; ++x) pTab->pMbIndexY[d][y * kiW + x] = static_cast<int16_t>(y);
    }
    pMbTable += 2 * kiW * kiH;
  }
  pMa->VaroFree(pTmpRow, "pTmpRow");
  return 0;
}

// Releases a layer and everything it owns, then clears the caller's pointer. Parameter sets, the
// macroblock list and reference pictures belong to the context and are left alone. It accepts a
// layer whose setup stopped partway.
void FreeDqLayer(SDqLayer*& pDq, VaroCommon::CMemoryAlign* pMa) {
  if (pDq == nullptr) return;
  for (SSliceThreadInfo& info : pDq->sSliceThreadInfo) {
    // The slice count is passed along to release the slices, so it may be reset only afterwards.
    FreeSliceBuffer(&info.pSliceBuffer, info.iMaxSliceNum, pMa, "pSliceBuffer");
    info.iMaxSliceNum = 0;
  }
  FreeAndClear(pMa, pDq->ppSliceInLayer, "ppSliceInLayer");
  FreeAndClear(pMa, pDq->pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
  FreeAndClear(pMa, pDq->pCountMbNumInSlice, "pCountMbNumInSlice");
  UninitSliceSegment(pDq, pMa);
  if (pDq->pFeatureSearchPreparation != nullptr) {
    // The inner buffer is reached through the preparation structure and therefore goes first.
    ReleaseFeatureSearchPreparation(pMa, &pDq->pFeatureSearchPreparation->pFeatureOfBlock);
    FreeAndClear(pMa, pDq->pFeatureSearchPreparation, "pFeatureSearchPreparation");
  }
  FreeAndClear(pMa, pDq, "pDqLayer");
}

namespace {

// Reference pools of every layer.
int32_t InitRefLists(sVaroEncCtx* pCtx, int32_t iLayers) {
  // Gives each layer one picture more than iMaxNumRefFrame, so a picture can be reconstructed
  // while all references are still held. Three references make a pool of 4. The bounds check thus
  // also refuses an iMaxNumRefFrame below 1.
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t kiPool = kpParam->iMaxNumRefFrame + 1;
  if (kiPool < 2 || kiPool > MAX_REF_PIC_POOL) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "InitDqLayers(), iMaxNumRefFrame(%d) out of range!",
            kpParam->iMaxNumRefFrame);
    return 1;
  }
  for (int32_t d = 0; d < iLayers; ++d) {
    const SSpatialLayerConfig& kLayer = kpParam->sSpatialLayers[d];
    SRefList* pRefList = Alloc<SRefList>(pMa, sizeof(SRefList), "pRefList");
    if (pRefList == nullptr) return 1;
    // Only the top layer of screen content gets feature storage in its pictures, the same layer
    // that gets a feature search buffer in InitLayerRecord.
    const bool kbFeatures = !IsCamera(kpParam) && d == iLayers - 1;
    for (int32_t i = 0; i < kiPool; ++i) {
      pRefList->pRef[i] = AllocPicture(pMa, kLayer.iVideoWidth, kLayer.iVideoHeight, true,
                                       kbFeatures ? kScreenFeatureStorageFlags : 0, kpParam->iSubPelRefine > 1);
      if (pRefList->pRef[i] == nullptr) {
        // The list is not yet in the context, so the general cleanup could not find it; it has to
        // be released here.
        FreeRefList(pMa, pRefList);
        return 1;
      }
    }
    pRefList->pNextBuffer = pRefList->pRef[0];
    pCtx->ppRefPicListExt[d] = pRefList;
    // All pictures of the pool are allocated with the same arguments, so the line sizes of the
    // first one serve for the layer's block offsets.
    const SPicture* kpPic = pRefList->pRef[0];
    VaroInitBlockOffsets(&pCtx->sBlockOffsets[d], kpPic->iLineSize[0], kpPic->iLineSize[1]);
  }
  return 0;
}

// Creates the record of layer d and fills it from the parameters. InitRefLists and
// BindLayerParasets handle the pictures and parameter sets separately. The record enters
// ppDqLayerList before any step that can fail, so FreeLayers releases it in every case.
int32_t InitLayerRecord(sVaroEncCtx* pCtx, int32_t d, bool bResolutionChange) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SSpatialLayerConfig& layer = pParam->sSpatialLayers[d];
  // A new encoder starts its counters at zero with an IDR picture. A resolution change leaves them
  // as they are, so numbering is not restarted here.
  if (!bResolutionChange) {
    SSpatialLayerInternal& internal = pParam->sDependencyLayers[d];
    internal.iCodingIndex = 0;
    internal.iFrameIndex = 0;
    internal.iFrameNum = 0;
    internal.iPoc = 0;
    internal.uiIdrPicId = 0;
    internal.bEncCurFrmAsIdrFlag = true;
  }
  SDqLayer* pDq = Alloc<SDqLayer>(pMa, sizeof(SDqLayer), "pDqLayer");
  if (pDq == nullptr) return 1;
  pCtx->ppDqLayerList[d] = pDq;
  pDq->iMbWidth = static_cast<int16_t>(MbWidthOf(layer));
  pDq->iMbHeight = static_cast<int16_t>(MbHeightOf(layer));
  pDq->sLayerInfo.uiDependencyId = static_cast<uint8_t>(d);
  // Set before InitSliceInLayer receives the record, and at least 1 even if the arguments give no
  // slice count.
  pDq->iMaxSliceNum = std::max(GetInitialSliceNum(&layer.sSliceArgument), 1);
  const int32_t kiRet = InitSliceInLayer(pCtx, pDq, d, pMa);
  if (kiRet != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "InitDqLayers(), InitSliceInLayer failed(%d)!", kiRet);
    return kiRet;
  }
  pDq->iLoopFilterDisableIdc = static_cast<uint8_t>(pParam->iLoopFilterDisableIdc);
  // The parameters use the halved units that H.264 writes in the slice header, while the layer
  // keeps the full offset: -3 becomes -6.
  pDq->iLoopFilterAlphaC0Offset = static_cast<int8_t>(pParam->iLoopFilterAlphaC0Offset * 2);
  pDq->iLoopFilterBetaOffset = static_cast<int8_t>(pParam->iLoopFilterBetaOffset * 2);
  pDq->bDeblockingParallel = pParam->bDeblockingParallel;
  // A picture of one slice has no inner slice edges to leave unfiltered, so the value 2 set for
  // threading is turned back into 0. There is also nothing to spread over threads.
  if (layer.sSliceArgument.uiSliceMode == SM_SINGLE_SLICE) {
    if (pDq->iLoopFilterDisableIdc == 2) pDq->iLoopFilterDisableIdc = 0;
    pDq->bDeblockingParallel = false;
  }
  // Filtering across slice edges makes slices depend on each other's samples, so it rules out
  // parallel deblocking even when the option asks for it.
  if (pDq->iLoopFilterDisableIdc == 0) pDq->bDeblockingParallel = false;
  pDq->bEnableIBC = pParam->bEnableIBC;
  pDq->bSCCOpt = pParam->bSCCOpt;
  // The screen-content layer keeps the feature buffer of its references' index.
  if (!IsCamera(pParam) && d == pParam->iSpatialLayerNum - 1) {
    // Attached to the layer before its inner buffers are requested, so that FreeDqLayer can
    // release them if the request fails.
    pDq->pFeatureSearchPreparation =
        Alloc<SFeatureSearchPreparation>(pMa, sizeof(SFeatureSearchPreparation), "pFeatureSearchPreparation");
    if (pDq->pFeatureSearchPreparation == nullptr ||
        RequestFeatureSearchPreparation(pMa, layer.iVideoWidth, layer.iVideoHeight, kScreenFeatureStorageFlags,
                                        pDq->pFeatureSearchPreparation) != kFeatureOk) {
      return 1;
    }
  }
  return 0;
}

// The layer's parameter sets and its slice map built for the SPS size.
int32_t BindLayerParasets(sVaroEncCtx* pCtx, int32_t d, int32_t iSpsIndex, int32_t iPpsIndex, bool bUseSubsetSps) {
  // Uses the set ids directly as array indices and stores pointers into the context's arrays,
  // which must therefore not be reallocated while the layer lives. For a subset SPS, pSps points
  // at the SPS embedded in it, so code that needs only the common fields can read pSps in both
  // cases.
  SDqLayer* pDq = pCtx->ppDqLayerList[d];
  if (bUseSubsetSps) {
    pDq->pSubsetSps = &pCtx->pSubsetArray[iSpsIndex];
    pDq->pSps = &pDq->pSubsetSps->sSps;
  } else {
    pDq->pSps = &pCtx->pSpsArray[iSpsIndex];
    pDq->pSubsetSps = nullptr;
  }
  pDq->pPps = &pCtx->pPPSArray[iPpsIndex];
  SSliceArgument* pArg = &pCtx->pSvcParam->sSpatialLayers[d].sSliceArgument;
  // The slice map follows the macroblock size in the SPS and not the layer record, so the set must
  // already describe the current resolution.
  const int32_t kiRet =
      InitSlicePEncCtx(pDq, pCtx->pMemAlign, false, pDq->pSps->iMbWidth, pDq->pSps->iMbHeight, pArg);
  if (kiRet != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "InitDqLayers(), InitSlicePEncCtx failed(%d)!", kiRet);
    return kiRet;
  }
  return 0;
}

// Allocates the parameter set arrays, lets the strategy choose or create an SPS and PPS for each
// layer, and binds them. The layer records must exist already, because BindLayerParasets writes
// into them. The chosen ids go to pDqIdcMap, from which a later resolution change binds the same
// sets again. It returns 2 when the strategy yields no valid id.
int32_t InitParasets(sVaroEncCtx* pCtx, int32_t iLayers, SStoredParasets* pExistingParasetList) {
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  IVaroParametersetStrategy* pStrategy = pCtx->pFuncList->pParametersetStrategy;
  const uint32_t kuiSps = pStrategy->NeededSpsCount();
  const uint32_t kuiSubset = pStrategy->NeededSubsetSpsCount();
  const uint32_t kuiPps = pStrategy->NeededPpsCount();
  pCtx->pSpsArray = Alloc<SVaroSeqParamSet>(pMa, sizeof(SVaroSeqParamSet) * static_cast<uint64_t>(kuiSps), "pSpsArray");
  if (pCtx->pSpsArray == nullptr) return 1;
  // Without a need for subset sets the pointer stays null, which is what RestoreListedSets then
  // receives.
  if (kuiSubset > 0) {
    pCtx->pSubsetArray = Alloc<SVaroSubsetSeqParamSet>(
        pMa, sizeof(SVaroSubsetSeqParamSet) * static_cast<uint64_t>(kuiSubset), "pSubsetArray");
    if (pCtx->pSubsetArray == nullptr) return 1;
  }
  pCtx->pPPSArray = Alloc<SVaroPicParamSet>(pMa, sizeof(SVaroPicParamSet) * static_cast<uint64_t>(kuiPps), "pPPSArray");
  if (pCtx->pPPSArray == nullptr) return 1;
  // Stored sets are put into the arrays before the loop asks for sets, so that ObtainSps finds
  // them already there.
  pStrategy->RestoreListedSets(pExistingParasetList, pCtx->pSpsArray, pCtx->pSubsetArray, pCtx->pPPSArray);
  pCtx->pDqIdcMap = Alloc<SDqIdc>(pMa, sizeof(SDqIdc) * static_cast<uint64_t>(iLayers), "pDqIdcMap");
  if (pCtx->pDqIdcMap == nullptr) return 1;

  for (int32_t d = 0; d < iLayers; ++d) {
    // With scalable coding, layer 0 uses plain SPS 0, layer 1 subset entry 0 and layer 2 subset
    // entry 1. With simulcast each layer is a stream of its own and layer d asks for plain SPS d.
    const bool kbUseSubsetSps = d > 0 && !pParam->bSimulcastAVC;
    const bool kbSvcBaseLayer = !pParam->bSimulcastAVC && iLayers > 1 && d == 0;
    const uint32_t kuiSpsIndex = kbUseSubsetSps ? d - 1 : (pParam->bSimulcastAVC ? d : 0);
    SVaroSeqParamSet* pSps = nullptr;
    SVaroSubsetSeqParamSet* pSubsetSps = nullptr;
    const uint32_t kuiSpsId =
        pStrategy->ObtainSps(pCtx, kbUseSubsetSps, d, iLayers, kuiSpsIndex, &pSps, &pSubsetSps, kbSvcBaseLayer);
    // The id is unsigned, and a failure shows up as a value that turns negative when read as
    // signed. It has to be tested before the id is used as an index.
    if (static_cast<int32_t>(kuiSpsId) < 0) return 2;
    const uint32_t kuiPpsId =
        pStrategy->ObtainPps(pCtx, kuiSpsId, pSps, pSubsetSps, d, true, kbUseSubsetSps,
                             pParam->iEntropyCodingModeFlag != 0, pParam->bEnableTransform8x8, pParam->iChromaQpOffset);
    if (static_cast<int32_t>(kuiPpsId) < 0) return 2;
    const int32_t kiRet = BindLayerParasets(pCtx, d, kuiSpsId, kuiPpsId, kbUseSubsetSps);
    if (kiRet != 0) return kiRet;
    pCtx->pDqIdcMap[d].iPpsId = static_cast<uint16_t>(kuiPpsId);
    pCtx->pDqIdcMap[d].uiSpsId = static_cast<uint8_t>(kuiSpsId);
    pCtx->pDqIdcMap[d].uiSpatialId = static_cast<uint8_t>(d);
    // The count is the highest id plus one, not the number of calls, so layers sharing an id are
    // not counted twice: ids 0, 0 and 1 give 2.
    if (kbUseSubsetSps) {
      pCtx->iSubsetSpsNum = std::max(pCtx->iSubsetSpsNum, static_cast<int32_t>(kuiSpsId) + 1);
    } else {
      pCtx->iSpsNum = std::max(pCtx->iSpsNum, static_cast<int32_t>(kuiSpsId) + 1);
    }
    pCtx->iPpsNum = std::max(pCtx->iPpsNum, static_cast<int32_t>(kuiPpsId) + 1);
  }
  // Both steps need the final sets of all layers and therefore run after the loop.
  pStrategy->PublishSetCounts(pCtx);
  pStrategy->SpreadPpsList(pCtx);
  return 0;
}

// Builds references, layer records and parameter sets in that order for a new encoder. On a
// resolution change it creates only the records and binds them again to the kept sets through
// pDqIdcMap.
int32_t InitDqLayersImpl(sVaroEncCtx* pCtx, SStoredParasets* pExistingParasetList, bool bResolutionChange) {
  const int32_t kiLayers = pCtx->pSvcParam->iSpatialLayerNum;
  if (!bResolutionChange) {
    const int32_t kiRet = InitRefLists(pCtx, kiLayers);
    if (kiRet != 0) return kiRet;
  }
  for (int32_t d = 0; d < kiLayers; ++d) {
    const int32_t kiRet = InitLayerRecord(pCtx, d, bResolutionChange);
    if (kiRet != 0) return kiRet;
  }
  if (!bResolutionChange) return InitParasets(pCtx, kiLayers, pExistingParasetList);
  // The kept parameter sets describe the new size already.
  for (int32_t d = 0; d < kiLayers; ++d) {
    const SDqIdc& kIdc = pCtx->pDqIdcMap[d];
    const bool kbUseSubsetSps = d > 0 && !pCtx->pSvcParam->bSimulcastAVC;
    const int32_t kiRet = BindLayerParasets(pCtx, d, kIdc.uiSpsId, kIdc.iPpsId, kbUseSubsetSps);
    if (kiRet != 0) return kiRet;
  }
  return 0;
}

// Derives one motion search range for all layers from the lowest level among them, so that no
// layer exceeds its limit, and builds the motion vector cost table for it. The limits table must
// have an entry for kUnknownLevel, because the result of the second lookup is used directly.
int32_t InitMvRanges(sVaroEncCtx* pCtx) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  int32_t iMinLevel = kUnknownLevel;
  for (int32_t d = 0; d < kpParam->iSpatialLayerNum; ++d) {
    int32_t iLevel = kpParam->sSpatialLayers[d].uiLevelIdc;
    if (VaroFindLevelLimits(iLevel) == nullptr) iLevel = kUnknownLevel;
    iMinLevel = std::min(iMinLevel, iLevel);
  }
  const SLevelLimits* kpLevel = VaroFindLevelLimits(iMinLevel);
  const bool kbCamera = IsCamera(kpParam);
  // Limits are in quarter samples and the range in whole ones. Limits of -512 and 511 give 128 and
  // 127, so 127, which a camera stream then cuts to 64.
  int32_t iMvRange = std::min(std::abs(static_cast<int32_t>(kpLevel->iMinVmv)) / 4, kpLevel->iMaxVmv / 4);
  iMvRange = std::min(iMvRange, kbCamera ? kMaxMvRangeCamera : kMaxMvRangeScreen);
  // Two vectors at opposite ends of the range differ by twice the range. A camera range of 64
  // gives 130, under both camera caps; a screen range of 504 gives 1010, exactly the screen cap.
  int32_t iMvdRange = 2 * iMvRange + 2;
  const int32_t kiMvdCap = !kbCamera                       ? kMaxMvdRangeScreen
                           : kpParam->iSpatialLayerNum == 1 ? kMaxMvdRangeOneCameraLayer
                                                            : kMaxMvdRangeCameraLayers;
  iMvdRange = std::min(iMvdRange, kiMvdCap);
  pCtx->iMvRange = iMvRange;
  pCtx->iMvdRange = iMvdRange;
  // Covers differences from -4 to +4 times the range in quarter samples, plus zero: 130 gives 8 *
  // 130 + 1 = 1041 entries. There is one such row for each of the 52 H.264 quantiser values.
  const int32_t kiEntries = 8 * iMvdRange + 1;
  pCtx->pMvdCostTable =
      Alloc<uint16_t>(pCtx->pMemAlign, sizeof(uint16_t) * 52 * static_cast<uint64_t>(kiEntries), "pMvdCostTable");
  if (pCtx->pMvdCostTable == nullptr) return 1;
  pCtx->iMvdCostTableSize = kiEntries;
  pCtx->iMvdCostTableStride = kiEntries;
  FillMvdCostTable(pCtx->pMvdCostTable, kiEntries);
  return 0;
}

// Carries out the memory plan for both a new encoder and a resolution change. On failure it
// returns a nonzero code without freeing anything; the caller releases the partial state with the
// matching free function. The order matters: the strategy counts come before the output buffers,
// the macroblock arrays and layers before InitMbListD, and the reference lists before pDecPic is
// set.
int32_t RequestMemory(sVaroEncCtx** ppCtx, SStoredParasets* pExistingParasetList, bool bResolutionChange) {
  sVaroEncCtx* pCtx = *ppCtx;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SVaroLogContext* pLog = &pCtx->sLogCtx;

  if (pParam->iSpatialLayerNum < 1 || pParam->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    VaroLog(pLog, VARO_LOG_WARNING, "RequestMemorySvc() failed due to invalid iNumDependencyLayers(%d)!",
            pParam->iSpatialLayerNum);
    return 1;
  }
  // The zero test comes first because it protects the modulo. An intra period of zero passes; with
  // a group of 4, a period of 32 is accepted and 30 is refused.
  if (pParam->uiGopSize == 0 || (pParam->uiIntraPeriod != 0 && pParam->uiIntraPeriod % pParam->uiGopSize != 0)) {
    VaroLog(pLog, VARO_LOG_WARNING,
            "RequestMemorySvc() failed due to invalid uiIntraPeriod(%d) (=multipler of uiGopSize(%d)!",
            pParam->uiIntraPeriod, pParam->uiGopSize);
    return 1;
  }
  int32_t iLayers = 0, iCountNals = 0;
  int32_t iRet = AcquireLayersNals(ppCtx, pParam, &iLayers, &iCountNals);
  if (iRet != 0) {
    VaroLog(pLog, VARO_LOG_WARNING, "RequestMemorySvc(), AcquireLayersNals failed(%d)!", iRet);
    return 1;
  }

  // Bitstream sizes.
  const SSpatialLayerConfig& kTop = pParam->sSpatialLayers[iLayers - 1];
  int64_t iCountBsLen = 0;
  int32_t iMaxSliceBufferSize = 0;
  // Starts from the count found by InitSliceSettings and can only grow in the loop.
  int32_t iMaxSliceCount = pCtx->iMaxSliceCount;
  bool bDynamicSlice = false;
  for (int32_t d = 0; d < iLayers; ++d) {
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[d];
    const SSliceArgument& kArg = kLayer.sSliceArgument;
    const int32_t kiEstimate = LayerBsSizeEstimate(kLayer.iVideoWidth, kLayer.iVideoHeight);
    int32_t iShare;
    // Works out how many bytes one slice may take. For 176x144 limited to 1200 bytes, 38816 / 1200
    // + 1 = 33 slices, if MAX_SLICES_NUM allows that many; the share is the larger of 1200 and
    // 38816 / 33 = 1176, so the buffer gets 2 * 1200 + 800 = 3200 bytes. When the slice cap
    // applies, the second term grows and keeps the shares large enough for the whole estimate.
    if (kArg.uiSliceMode == SM_SIZELIMITED_SLICE) {
      bDynamicSlice = true;
      const uint32_t kuiConstraint =
          kArg.uiSliceSizeConstraint != 0 ? kArg.uiSliceSizeConstraint : static_cast<uint32_t>(kDefaultSliceSizeConstraint);
      const int32_t kiSlices =
          static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(kiEstimate) / kuiConstraint + 1, MAX_SLICES_NUM));
      iMaxSliceCount = std::max(iMaxSliceCount, kiSlices);
      iShare = std::max(static_cast<int32_t>(std::min<uint32_t>(kuiConstraint, 0x7FFFFFFF)), kiEstimate / kiSlices);
    } else {
      // With a fixed number of slices the estimate is split evenly: two slices at 176x144 take
      // 19408 each, for a buffer of 39616 bytes. A count of zero is treated as one.
      const int32_t kiSlices = std::max(static_cast<int32_t>(kArg.uiSliceNum), 1);
      iMaxSliceCount = std::max(iMaxSliceCount, kiSlices);
      iShare = kiEstimate / kiSlices;
    }
    pCtx->iSliceBufferSize[d] = 2 * iShare + 800;
    iMaxSliceBufferSize = std::max(iMaxSliceBufferSize, pCtx->iSliceBufferSize[d]);
    iCountBsLen += kiEstimate;
  }
  // The sum is narrowed to 32 bits for AllocOutput, which doubles it in 64 bits and checks the
  // result again.
  if (iCountBsLen > 0x7FFF0000) return 1;
  pCtx->iMaxSliceCount = iMaxSliceCount;

  // Brings the reference count into the range from 1 to the limit for the usage type, changing the
  // context's own parameters. InitRefLists sizes its pools from iMaxNumRefFrame, a separate field.
  if (pParam->iNumRefFrame < 1) pParam->iNumRefFrame = 1;
  const int32_t kiMaxRefs = IsCamera(pParam) ? MAX_REFERENCE_NUM_CAMERA : MAX_REFERENCE_NUM_SCREEN;
  if (pParam->iNumRefFrame > kiMaxRefs) pParam->iNumRefFrame = kiMaxRefs;

  if (pParam->iSubPelRefine > 1) {
    // Four bytes per sample of the top layer's width plus a margin of at least 253 bytes, in
    // multiples of 64: a width of 1280 gives 5120 + 316 = 5436, cut down to 5376.
    const uint64_t kuiScratch = (static_cast<uint64_t>(kTop.iVideoWidth) * 4 + 316) & ~static_cast<uint64_t>(63);
    pCtx->pScratchBuf = Alloc<uint8_t>(pMa, kuiScratch, "pEncCtx->pScratchBuf");
    if (pCtx->pScratchBuf == nullptr) return 1;
  }

  if (AllocOutput(pCtx, static_cast<int32_t>(iCountBsLen), iCountNals) != 0) return 1;

  // Needed only when slices are closed by size and the arithmetic coder is on. The top layer's
  // estimate limits the size, because a large slice constraint could otherwise ask for more than a
  // whole picture.
  if (bDynamicSlice && pParam->iEntropyCodingModeFlag != 0) {
    pCtx->iDynamicSliceBsSize =
        std::min(iMaxSliceBufferSize, LayerBsSizeEstimate(kTop.iVideoWidth, kTop.iVideoHeight));
    for (uint8_t*& pBuf : pCtx->pDynamicSliceBs) {
      pBuf = Alloc<uint8_t>(pMa, static_cast<uint64_t>(pCtx->iDynamicSliceBsSize), "DynamicSliceBs");
      if (pBuf == nullptr) return 1;
    }
  }

  // Comes after AllocOutput, which sets the iFrameBsSize passed here.
  if (pParam->iMultipleThreadIdc > 1 &&
      RequestMtResource(ppCtx, pParam, pCtx->iFrameBsSize, iMaxSliceBufferSize, bDynamicSlice) != 0) {
    VaroLog(pLog, VARO_LOG_WARNING, "RequestMemorySvc(), RequestMtResource failed!");
    return 1;
  }

  // Created in both modes, because FreeSizeDependentMemory deletes the strategy even when it keeps
  // the layout.
  pCtx->pReferenceStrategy = CreateReferenceStrategy(pCtx, pParam->iUsageType,
                                                     pParam->bEnableLongTermReference && pParam->bIsLosslessLink);
  if (pCtx->pReferenceStrategy == nullptr) return 1;

  // Arrays shared by the layers are sized for the top layer alone, so no lower layer may have more
  // macroblocks than it.
  const int32_t kiTopMbs = MbWidthOf(kTop) * MbHeightOf(kTop);
  if (AllocMbArrays(pCtx, kiTopMbs) != 0) return 1;
  pCtx->iGlobalQp = 26;

  if (!bResolutionChange) {
    pCtx->pLtr = Alloc<SLTRState>(pMa, sizeof(SLTRState) * static_cast<uint64_t>(iLayers), "SLTRState");
    if (pCtx->pLtr == nullptr) return 1;
    for (int32_t d = 0; d < iLayers; ++d) ResetLtrState(&pCtx->pLtr[d]);
  }

  if (AllocStrideTables(ppCtx, iLayers) != 0) {
    VaroLog(pLog, VARO_LOG_WARNING, "RequestMemorySvc(), AllocStrideTables failed!");
    return 1;
  }

  if (!bResolutionChange) {
    pCtx->pVaroSvcRc = Alloc<SVaroSvcRc>(pMa, sizeof(SVaroSvcRc) * static_cast<uint64_t>(iLayers), "pVaroSvcRc");
    if (pCtx->pVaroSvcRc == nullptr) return 1;
  }

  if (AllocVaa(pCtx, kiTopMbs) != 0) return 1;

  if (!bResolutionChange) {
    // The lists always have room for the maximum number of layers, which is the range FreeLayers
    // and FreeRefLists walk.
    pCtx->ppRefPicListExt =
        Alloc<SRefList*>(pMa, sizeof(SRefList*) * MAX_SPATIAL_LAYER_NUM, "ppRefPicListExt");
    if (pCtx->ppRefPicListExt == nullptr) return 1;
  }
  pCtx->ppDqLayerList = Alloc<SDqLayer*>(pMa, sizeof(SDqLayer*) * MAX_SPATIAL_LAYER_NUM, "ppDqLayerList");
  if (pCtx->ppDqLayerList == nullptr) return 1;

  iRet = InitDqLayersImpl(pCtx, pExistingParasetList, bResolutionChange);
  if (iRet != 0) {
    VaroLog(pLog, VARO_LOG_WARNING, "RequestMemorySvc(), InitDqLayers failed(%d)!", iRet);
    return iRet;
  }

  // Must follow the layer setup: it reads the macroblock sizes from the layer records and the
  // slice map made by InitSlicePEncCtx.
  if (InitMbListD(ppCtx) != 0) {
    VaroLog(pLog, VARO_LOG_WARNING, "RequestMemorySvc(), InitMbListD failed!");
    return 1;
  }

  if (InitMvRanges(pCtx) != 0) return 1;

  // The current picture and sets start at the first entries. Setting them again after a resolution
  // change replaces anything left from the old size.
  pCtx->pDecPic = pCtx->ppRefPicListExt[0]->pRef[0];
  pCtx->pSps = &pCtx->pSpsArray[0];
  pCtx->pPps = &pCtx->pPPSArray[0];
  return 0;
}

}  // namespace

// Entry for a new encoder only; it always builds the reference lists and parameter sets as well.
int32_t InitDqLayers(sVaroEncCtx** ppCtx, SStoredParasets* pExistingParasetList) {
  return InitDqLayersImpl(*ppCtx, pExistingParasetList, false);
}

// Gives each macroblock of a layer its position, its neighbour availability and its slots in the
// context's shared arrays. The layer's slice map must be ready, because neighbours in another
// slice do not count as available. iEncMbNum is the top layer's count and serves as the distance
// between the two motion sets.
void InitMbInfo(sVaroEncCtx* pEnc, SMB* pList, SDqLayer* pLayer, int32_t iDlayerIndex, int32_t iEncMbNum) {
  const int32_t kiMbWidth = pLayer->iMbWidth;
  const int32_t kiMbNum = kiMbWidth * pLayer->iMbHeight;
  // Adjacent layers use different motion sets, so a layer does not overwrite the motion of the one
  // directly below it; layers 0 and 2 share set 0.
  const int32_t kiSet = iDlayerIndex & 1;
  for (int32_t i = 0; i < kiMbNum; ++i) {
    SMB* pMb = &pList[i];
    pMb->iMbXY = i;
    pMb->iMbX = static_cast<int16_t>(i % kiMbWidth);
    pMb->iMbY = static_cast<int16_t>(i / kiMbWidth);
    VaroUpdateMbNeighborAvail(pLayer, pMb, kiMbWidth, VaroMbToSliceIdc(pLayer, i));
    // With 3600 macroblocks in the top layer, macroblock 10 of layer 1 starts at vector (3600 +
    // 10) * 16 = 57760. The multiplication is done in 64 bits.
    pMb->sMv = pEnc->pMvUnitBlock4x4 + (static_cast<int64_t>(kiSet) * iEncMbNum + i) * 16;
    pMb->pRefIndex = pEnc->pRefIndexBlock4x4 + (static_cast<int64_t>(kiSet) * iEncMbNum + i) * 4;
    // These three arrays have one set that starts at 0 for every layer, so their contents are
    // valid only for the layer written last.
    pMb->pNonZeroCount = pEnc->pNonZeroCountBlocks + static_cast<int64_t>(i) * 24;
    pMb->pIntra4x4PredMode = pEnc->pIntra4x4PredModeBlocks + static_cast<int64_t>(i) * 8;
    pMb->pSadCost = pEnc->pSadCostMb + i;
  }
}

// Puts the macroblock records of all layers into one block and gives each layer its part. With 920
// macroblocks in layer 0, layer 1 begins at record 920.
int32_t InitMbListD(sVaroEncCtx** ppCtx) {
  sVaroEncCtx* pCtx = *ppCtx;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  const int32_t kiLayers = pCtx->pSvcParam->iSpatialLayerNum;
  int64_t iTotal = 0;
  for (int32_t d = 0; d < kiLayers; ++d) {
    iTotal += static_cast<int64_t>(pCtx->ppDqLayerList[d]->iMbWidth) * pCtx->ppDqLayerList[d]->iMbHeight;
  }
  const SDqLayer* kpTop = pCtx->ppDqLayerList[kiLayers - 1];
  const int32_t kiTopMbs = kpTop->iMbWidth * kpTop->iMbHeight;
  pCtx->ppMbListD = Alloc<SMB*>(pMa, sizeof(SMB*) * MAX_SPATIAL_LAYER_NUM, "ppMbListD");
  if (pCtx->ppMbListD == nullptr) return 1;
  pCtx->ppMbListD[0] = Alloc<SMB>(pMa, sizeof(SMB) * static_cast<uint64_t>(iTotal), "ppMbListD[0]");
  if (pCtx->ppMbListD[0] == nullptr) return 1;
  for (int32_t d = 0; d < kiLayers; ++d) {
    SDqLayer* pLayer = pCtx->ppDqLayerList[d];
    if (d > 0) {
      const SDqLayer* kpLower = pCtx->ppDqLayerList[d - 1];
      pCtx->ppMbListD[d] = pCtx->ppMbListD[d - 1] + kpLower->iMbWidth * kpLower->iMbHeight;
    }
    pLayer->pMbList = pCtx->ppMbListD[d];
    InitMbInfo(pCtx, pLayer->pMbList, pLayer, d, kiTopMbs);
  }
  return 0;
}

// Builds everything for a new encoder. The context must already hold its allocator, parameters and
// function list.
int32_t RequestMemorySvc(sVaroEncCtx** ppCtx, SStoredParasets* pExistingParasetList) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return 1;
  return RequestMemory(ppCtx, pExistingParasetList, false);
}

// Call it after FreeMemorySvcForResolutionChange and with pSvcParam set to the new size; without
// that release the old buffers would be overwritten and lost. The kept SPS entries must carry the
// new macroblock size as well, since the slice maps are built from them.
int32_t RequestMemorySvcForResolutionChange(sVaroEncCtx** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return 1;
  return RequestMemory(ppCtx, nullptr, true);
}

// Leaves the context alive and the layout parts in place, so RequestMemorySvcForResolutionChange
// can fill in the rest.
void FreeMemorySvcForResolutionChange(sVaroEncCtx** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr || (*ppCtx)->pMemAlign == nullptr) return;
  FreeSizeDependentMemory(ppCtx, true);
}

// Releases the context completely and clears the caller's pointer. It accepts a context at any
// stage of construction, even without an allocator, when only the context block itself is freed.
void FreeMemorySvc(sVaroEncCtx** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return;
  sVaroEncCtx* pCtx = *ppCtx;
  VaroCommon::CMemoryAlign* pMa = pCtx->pMemAlign;
  if (pMa != nullptr) {
    // Runs before the parameters are freed, because it reads the usage type and thread count from
    // them.
    FreeSizeDependentMemory(ppCtx, false);
    FreeAndClear(pMa, pCtx->pSvcParam, "SVaroSvcCodingParam");
    // The strategy was not taken from the allocator, so it is deleted on its own, and before the
    // list that holds the only pointer to it.
    if (pCtx->pFuncList != nullptr) {
      delete pCtx->pFuncList->pParametersetStrategy;
      pCtx->pFuncList->pParametersetStrategy = nullptr;
    }
    FreeAndClear(pMa, pCtx->pFuncList, "SVaroFuncPtrList");
    // Reported after the buffers are returned and before the allocator disappears, so the figure
    // shows what is still outstanding.
    VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "FreeMemorySvc(), verify memory usage (%d bytes) after free..",
            static_cast<int32_t>(pMa->VaroGetMemoryUsage()));
    delete pMa;
    pCtx->pMemAlign = nullptr;
  }
  // The context comes from std::calloc and not from the allocator, which is already gone at this
  // point.
  std::free(pCtx);
  *ppCtx = nullptr;
}

// Full shutdown, also used by VaroInitEncoderExt to clean up after a failure, so members may still
// be null.
void VaroUninitEncoderExt(sVaroEncCtx** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return;
  sVaroEncCtx* pCtx = *ppCtx;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "VaroUninitEncoderExt(), pCtx= %p, iMultipleThreadIdc= %d.",
          static_cast<void*>(pCtx), pCtx->pSvcParam != nullptr ? pCtx->pSvcParam->iMultipleThreadIdc : 0);
  // The preprocessor releases its pictures through the context, so it has to go while the context
  // and its allocator still exist.
  if (pCtx->pVpp != nullptr) {
    pCtx->pVpp->FreeSpatialPictures(pCtx);
    delete pCtx->pVpp;
    pCtx->pVpp = nullptr;
  }
  FreeMemorySvc(ppCtx);
  *ppCtx = nullptr;
}

// Creates a ready encoder and hands it over through ppCtx only when every step has succeeded.
// Failures after the context exists release it completely. pCodingParam is modified along the way,
// so the caller sees the settled thread count and loop filter mode. If an early parameter check
// fails, *ppCtx keeps its old value; later failures leave it null.
int32_t VaroInitEncoderExt(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pCodingParam, SVaroLogContext* pLogCtx,
                           SStoredParasets* pExistingParasetList) {
  if (ppCtx == nullptr || pCodingParam == nullptr) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), NULL == ppCtx(0x%p) or NULL == pCodingParam(0x%p).",
            static_cast<void*>(ppCtx), static_cast<void*>(pCodingParam));
    return 1;
  }
  int32_t iRet = ParamValidationExt(pLogCtx, pCodingParam);
  if (iRet != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), ParamValidationExt failed return %d.", iRet);
    return iRet;
  }
  iRet = DetermineTemporalSettings(pCodingParam);
  if (iRet != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR,
            "VaroInitEncoderExt(), DetermineTemporalSettings failed return %d (check in/out frame rate and temporal "
            "layer setting! -- in/out = 2^x, x <= temppral_layer_num)",
            iRet);
    return iRet;
  }
  int16_t iSliceNum = 1;
  int32_t iCacheLineSize = 16;
  uint32_t uiCpuFeatureFlags = 0;
  iRet = GetMultipleThreadIdc(pLogCtx, pCodingParam, iSliceNum, iCacheLineSize, uiCpuFeatureFlags);
  if (iRet != 0) {
    VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), GetMultipleThreadIdc failed return %d.", iRet);
    return iRet;
  }

  *ppCtx = nullptr;
  // The test hook makes this allocation look failed so that the error path can be exercised. The
  // zeroed context matters: teardown treats null members as never created, and the set counts
  // start from 0.
  sVaroEncCtx* pCtx = VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("sVaroEncCtx")
                          ? nullptr
                          : static_cast<sVaroEncCtx*>(std::calloc(1, sizeof(sVaroEncCtx)));
  if (pCtx == nullptr) return 1;
  // Copied by value, so the context does not depend on the caller's log structure staying alive.
  if (pLogCtx != nullptr) pCtx->sLogCtx = *pLogCtx;

  // Tears down the local context and passes the code through. Messages must be logged before
  // calling it, because the log context lies inside the memory it frees.
  auto fail = [&pCtx](int32_t iCode) {
    VaroUninitEncoderExt(&pCtx);
    return iCode;
  };
  auto outOfMemory = [&pCtx, &fail](const char* kpWhat) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), %s allocation failed.", kpWhat);
    return fail(1);
  };
  pCtx->pMemAlign = VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("CMemoryAlign")
                        ? nullptr
                        : new (std::nothrow) VaroCommon::CMemoryAlign(static_cast<uint32_t>(iCacheLineSize));
  if (pCtx->pMemAlign == nullptr) return outOfMemory("memory allocator");
  pCtx->pSvcParam = Alloc<SVaroSvcCodingParam>(pCtx->pMemAlign, sizeof(SVaroSvcCodingParam), "SVaroSvcCodingParam");
  // Copied only after validation and thread selection have changed pCodingParam, so the context
  // works with the final values.
  if (pCtx->pSvcParam == nullptr) return outOfMemory("pSvcParam");
  *pCtx->pSvcParam = *pCodingParam;
  pCtx->pFuncList = Alloc<SVaroFuncPtrList>(pCtx->pMemAlign, sizeof(SVaroFuncPtrList), "SVaroFuncPtrList");
  if (pCtx->pFuncList == nullptr) return outOfMemory("pFuncList");

  // Has to precede RequestMemorySvc, which refuses to run without the function list and its
  // parameter set strategy.
  iRet = InitFunctionPointers(pCtx, pCtx->pSvcParam, uiCpuFeatureFlags);
  if (iRet != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), InitFunctionPointers failed return %d.", iRet);
    return fail(iRet);
  }
  pCtx->iActiveThreadsNum = static_cast<int16_t>(pCtx->pSvcParam->iMultipleThreadIdc);
  // Gives RequestMemory its starting slice count, which it may raise for size-limited layers.
  pCtx->iMaxSliceCount = iSliceNum;

  iRet = RequestMemorySvc(&pCtx, pExistingParasetList);
  if (iRet != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), RequestMemorySvc failed return %d.", iRet);
    return fail(iRet);
  }

  // The arithmetic coder's tables are needed only when it is selected, and the trellis tables only
  // on top of it.
  if (pCtx->pSvcParam->iEntropyCodingModeFlag != 0) {
    VaroCabacInit(pCtx);
    if (pCtx->pSvcParam->bTrellis) VaroRdoInit();
  }

  // Follows RequestMemorySvc, which allocates pVaroSvcRc.
  if (VaroRcInitModule(pCtx, pCtx->pSvcParam->iRCMode) != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), out of memory for the rate control.");
    return fail(1);
  }

  pCtx->pVpp = CVaroPreProcess::CreatePreProcess(pCtx);
  if (pCtx->pVpp == nullptr) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), pOut of memory in case new CVaroPreProcess().");
    return fail(1);
  }
  iRet = pCtx->pVpp->AllocSpatialPictures(pCtx, pCtx->pSvcParam);
  if (iRet != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), pVPP alloc spatial pictures failed");
    return fail(iRet);
  }

  // The context's own size is added because it was allocated outside the counting allocator.
  VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "VaroInitEncoderExt() exit, overall memory usage: %llu bytes",
          static_cast<unsigned long long>(pCtx->pMemAlign->VaroGetMemoryUsage() + sizeof(sVaroEncCtx)));
  // These fields need values other than the zeros left by calloc; -1 marks that there is no
  // earlier frame timestamp.
  pCtx->iStatisticsLogInterval = 5000;
  pCtx->iLastFrameTs = -1;
  pCtx->bDeliveryFlag = true;
  *ppCtx = pCtx;
  VaroLog(&pCtx->sLogCtx, VARO_LOG_INFO, "VaroInitEncoderExt(), pCtx= 0x%p.", static_cast<void*>(pCtx));
  return 0;
}

}  // namespace VaroEnc
