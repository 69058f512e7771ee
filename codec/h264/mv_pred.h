#pragma once
// Inter helpers of mode decision: the inter neighbour cache, motion-vector
// prediction, SAD prediction from the neighbours, the partition hint of the
// four 8x8 SADs and the family that stores a partition's motion.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/macroblock.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SMbCache;

// Reference cache values.
constexpr int8_t kRefIntraNeighbour = -1;
constexpr int8_t kRefNotAvailable = -2;

// Block b (8x8-quadrant order) -> raster index of SMB::sMv, and -> position
// in the 6-wide motion cache.
extern const uint8_t g_kuiMbScan4ToRaster[16];
extern const uint8_t g_kuiCache30ScanIdx[16];

// Vectors, references, SAD costs and skip facts of the left, top, top-left
// and top-right neighbours. The background form does not count a neighbour
// flagged background (pVaaBgMbFlag at the current macroblock) as skipped.
void FillNeighborCacheInterWithoutBgd(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth, int8_t* pVaaBgMbFlag);
void FillNeighborCacheInterWithBgd(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth, int8_t* pVaaBgMbFlag);
void InitFillNeighborCacheInterFunc(SVaroFuncPtrList* pFuncList, bool bEnableBackgroundDetection);

// Partition hint from the SADs of the four 8x8 blocks: 15 when they are
// alike, else one bit per block above the mean (8 top-left .. 1 bottom-right).
uint8_t MdInterAnalysisVaaInfo_c(int32_t* pSad8x8);
// One vector into the 16 vectors of a macroblock.
void UpdateMbMv_c(uint32_t* pMvBuffer, const uint32_t kuiMv);

// Median prediction of block b of a partition iPartW blocks wide. With a
// cache given, intra block copy substitutes (-64, -64) for neighbours of
// another reference, and the neighbours are collected when it asks.
void PredMv(const SMbCache* pMvComp, int8_t iPartIdx, int8_t iPartW, int32_t iRef, SMVUnitXY* sMvp,
            SMbCache* pMbCache = nullptr);
void PredInter16x8Mv(const SMbCache* pMvComp, int32_t iPartIdx, int8_t iRef, SMVUnitXY* sMvp,
                     SMbCache* pMbCache = nullptr);
void PredInter8x16Mv(const SMbCache* pMvComp, int32_t iPartIdx, int8_t iRef, SMVUnitXY* sMvp,
                     SMbCache* pMbCache = nullptr);
void PredSkipMv(const SMbCache* pMbCache, SMVUnitXY* sMvp);

// Expected SAD of the macroblock from its neighbours' costs, x 58/64.
void PredictSad(const int8_t* pRefIndexCache, const int32_t* pSadCostCache, int32_t iRef, int32_t* pSadPred);
// Expected skip SAD from the skipped neighbours; the maximum of three with
// bMaxOfThree, else the median.
void PredictSadSkip(const int8_t* pRefIndexCache, const uint8_t* pSkipFlags, const uint32_t* pSkipSadCache,
                    int32_t iRef, bool bMaxOfThree, int32_t* iSadPredSkip);
void PredictSadSkip(sVaroEncCtx* pCtx, const int8_t* pRefIndexCache, const uint8_t* pSkipFlags,
                    const uint32_t* pSkipSadCache, int32_t iRef, int32_t* iSadPredSkip);

// Motion of a chosen partition into the macroblock record and the cache.
void UpdateP16x16MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int8_t kiRef, SMVUnitXY* pMv);
void UpdateP16x8MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                           SMVUnitXY* pMv);
void UpdateP8x16MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                           SMVUnitXY* pMv);
void UpdateP8x8MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv);
void UpdateP4x4MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv);
void UpdateP8x4MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv);
void UpdateP4x8MotionInfo(SMbCache* pMbCache, SMB* pCurMb, const int32_t kiPartIdx, const int8_t kiRef,
                          SMVUnitXY* pMv);
// The same, into the cache only.
void UpdateP16x8Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv);
void UpdateP8x16Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv);
void UpdateP8x8Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv);
void UpdateP4x4Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv);
void UpdateP8x4Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv);
void UpdateP4x8Motion2Cache(SMbCache* pMbCache, int32_t iPartIdx, int8_t iRef, SMVUnitXY* pMv);

}  // namespace VaroEnc
