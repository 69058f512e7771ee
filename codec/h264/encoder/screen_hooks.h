#pragma once
// Screen-content hooks of inter mode decision: the checks that a macroblock
// is unchanged in place or after the detected scroll, the scroll vector as
// search candidate, and the merging of equal 8x8 vectors.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/md.h"

struct SPicture;

namespace VaroEnc {

struct SVAAFrameInfoExt;

// The static indices of a macroblock's four 8x8 blocks (raster order) from
// a map of 2 x iMbWidth entries per row.
void VaroMdCopyStaticIndices(const uint8_t* kpMap, int32_t iMbWidth, int32_t iMbX, int32_t iMbY, int32_t* pOut);

// The chroma of the macroblock (iMbX, iMbY) equals the comparison picture's
// at the whole-sample luma displacement (iDx, iDy): both 8x8 blocks SAD 0.
bool VaroMdChromaUnchanged(PSampleSadSatdCostFunc pfSad8x8, const uint8_t* kpSrcCb, const uint8_t* kpSrcCr,
                           int32_t iSrcStride, const SPicture* kpCmp, int32_t iMbX, int32_t iMbY, int32_t iDx,
                           int32_t iDy);

// All four indices 1 and the chroma unchanged in place; false without a
// comparison picture.
bool VaroMdIsStaticMb(const int32_t* kpIdc, PSampleSadSatdCostFunc pfSad8x8, const uint8_t* kpSrcCb,
                      const uint8_t* kpSrcCr, int32_t iSrcStride, const SPicture* kpCmp, int32_t iMbX, int32_t iMbY);
// A scroll found, all four indices 2, the displaced macroblock inside the
// picture of iMbWidth x iMbHeight macroblocks, and (with a comparison
// picture) the displaced chroma unchanged.
bool VaroMdIsScrolledMb(const int32_t* kpIdc, bool bScrollFound, int32_t iScrollX, int32_t iScrollY,
                        PSampleSadSatdCostFunc pfSad8x8, const uint8_t* kpSrcCb, const uint8_t* kpSrcCr,
                        int32_t iSrcStride, const SPicture* kpCmp, int32_t iMbX, int32_t iMbY, int32_t iMbWidth,
                        int32_t iMbHeight);

// The fixed vector may be coded as a skip only when this holds: the
// reference's QP r is less than 6 above the current q, or below 27.
inline bool VaroMdFixedMvQualityFlag(int32_t r, int32_t q) { return r - q < 6 || r < 27; }

// A P macroblock whose four 8x8 blocks are unchanged in place (or after the
// scroll), chroma included, is coded with the zero (scroll) vector at once:
// as P-skip when the skip prediction agrees and the reference's QP allows,
// else as P 16x16 without search. True when the macroblock was decided.
bool VaroMdStaticOrScrollSkip(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache);

// Never decides a macroblock.
bool VaroMdStaticSkipOff(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, SMbCache* pMbCache);

// The scroll vector as whole-sample candidate of the 16x16 and 8x8 searches.
void VaroMdSetScrollMvCandidate(const SVAAFrameInfoExt* kpVaa, SVaroMD* pMd);
void VaroMdScrollHookNone(const SVAAFrameInfoExt* kpVaa, SVaroMD* pMd);

// A P 8x8 macroblock whose columns (or rows, not both) carry equal vectors
// becomes 8x16 (16x8); true when the type changed.
bool VaroMdMergeEqual8x8Mvs(SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb, bool bEnableIbc);

// The sub-8x8 refinement's acceptance of 4x4 over 8x8: more than 10 % cheaper.
inline bool VaroMdTakeFourByFour(int32_t iCost8x8, int32_t iCost4x4) {
  return static_cast<double>(iCost8x8) > 1.1 * static_cast<double>(iCost4x4);
}

// The 8x8 partition decision of screen content at low complexity: the 8x8
// partition when it beats iBestCost, the sub-8x8 refinement when enabled,
// and equal 8x8 vectors merged. Reads and leaves the cost in iCostLuma.
int32_t VaroMdScreenPartitionDecision(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb,
                                      int32_t iBestCost);
// The same in the shape of the pfInterPartitionMd slot.
void VaroMdScreenPartitionHook(sVaroEncCtx* pCtx, SVaroMD* pMd, SSlice* pSlice, SMB* pCurMb, int32_t iBestCost);
// Per frame: the scroll hook (candidate only with a non-zero scroll) and,
// at low complexity, the screen partition decision.
void VaroSetupScreenMdHooks(sVaroEncCtx* pCtx);

// Fills pfStaticSkipDecision.
void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool bScreenContentSceneChange);

}  // namespace VaroEnc
