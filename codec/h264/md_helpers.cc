/*
 * Gathers what the intra mode decision needs from neighbouring macroblocks and tells textured
 * macroblocks from flat ones. The neighbour step copies coefficient counts and 4x4 prediction
 * modes from the left and top macroblocks into the border of a cache eight entries wide, with
 * marker values where a neighbour is missing. The texture test calls its variance kernel through
 * the function table, so the table must be filled first. The same setup also installs the inter
 * analysis and motion vector kernels.
 */
#include "codec/h264/md_helpers.h"

#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/x86/mc_kernels.h"
#include "codec/h264/common/x86/vaa_intra_kernels.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/mv_pred.h"

namespace VaroEnc {

namespace {

// Cannot be mistaken for a real count, since a 4x4 block has at most 16 coefficients.
constexpr uint8_t kNotAvailable = 0xFF;
constexpr int8_t kModeNotAvailable = -1;
constexpr int8_t kModeDc = 2;
constexpr int32_t kTexturedVariance = 149;

}  // namespace

// Writes only border entries. Neighbours are found by pointer arithmetic, so the macroblocks must
// lie in one array in raster order.
void FillNeighborCacheIntra(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth) {
  const uint8_t kuiAvail = pCurMb->uiNeighborAvail;
  uint8_t* pNzc = pMbCache->iNonZeroCoeffCount;
  int8_t* pMode = pMbCache->iIntraPredMode;
  const bool kbLeft = (kuiAvail & 1) != 0;
  const bool kbTop = (kuiAvail & 2) != 0;

  if (kbLeft) {
    const SMB* kpLeft = pCurMb - 1;
    const uint8_t* n = kpLeft->pNonZeroCount;
    // The right column of the left macroblock's luma blocks goes to column 0 of cache rows 1 to 4.
    pNzc[8] = n[3];
    pNzc[16] = n[7];
    pNzc[24] = n[11];
    pNzc[32] = n[15];
    // Chroma counts are stored with both planes side by side: 16, 17, 20, 21 for the first and 18,
    // 19, 22, 23 for the second. The right column is thus 17, 21 and 19, 23.
    pNzc[13] = n[17];
    pNzc[21] = n[21];
    pNzc[37] = n[19];
    pNzc[45] = n[23];
    if (kpLeft->uiMbType == MB_TYPE_INTRA4x4) {
      const int8_t* m = kpLeft->pIntra4x4PredMode;
      // Entries 0 to 3 are the bottom row and 4 to 6 the right column from the top; the corner
      // block, entry 3, belongs to both.
      pMode[8] = m[4];
      pMode[16] = m[5];
      pMode[24] = m[6];
      pMode[32] = m[3];
    } else {
      // H.264 mode prediction counts a neighbour that is available but not intra 4x4 as DC.
      pMode[8] = pMode[16] = pMode[24] = pMode[32] = kModeDc;
    }
  } else {
    pNzc[8] = pNzc[16] = pNzc[24] = pNzc[32] = kNotAvailable;
    pNzc[13] = pNzc[21] = pNzc[37] = pNzc[45] = kNotAvailable;
    pMode[8] = pMode[16] = pMode[24] = pMode[32] = kModeNotAvailable;
  }

  if (kbTop) {
    const SMB* kpTop = pCurMb - iMbWidth;
    const uint8_t* n = kpTop->pNonZeroCount;
    std::memcpy(pNzc + 1, n + 12, 4);
    pNzc[6] = n[20];
    pNzc[7] = n[21];
    pNzc[30] = n[22];
    pNzc[31] = n[23];
    if (kpTop->uiMbType == MB_TYPE_INTRA4x4) {
      std::memcpy(pMode + 1, kpTop->pIntra4x4PredMode, 4);
    } else {
      pMode[1] = pMode[2] = pMode[3] = pMode[4] = kModeDc;
    }
  } else {
    std::memset(pNzc + 1, kNotAvailable, 4);
    pNzc[6] = pNzc[7] = pNzc[30] = pNzc[31] = kNotAvailable;
    pMode[1] = pMode[2] = pMode[3] = pMode[4] = kModeNotAvailable;
  }

  // Bits 4 and 8 change places: 7 (1 + 2 + 4) becomes 11 (1 + 2 + 8).
  pMbCache->uiNeighborAvailIntra =
      static_cast<uint8_t>((kbLeft ? 1 : 0) | (kbTop ? 2 : 0) | ((kuiAvail & 8) ? 4 : 0) | ((kuiAvail & 4) ? 8 : 0));
}

// Sums the squared deviations of the sixteen 4x4 block means, without dividing by 16. Eight means
// of 100 and eight of 110 give 176800 - 1680 * 1680 / 16 = 400, which counts as textured. Detail
// inside a block averages out.
int32_t AnalysisVaaInfoIntra_c(uint8_t* pSampleY, const int32_t kiLineSize) {
  int32_t iSum = 0, iSquares = 0;
  for (int32_t by = 0; by < 4; ++by) {
    for (int32_t bx = 0; bx < 4; ++bx) {
      const uint8_t* p = pSampleY + 4 * by * kiLineSize + 4 * bx;
      int32_t s = 0;
      for (int32_t y = 0; y < 4; ++y, p += kiLineSize) s += p[0] + p[1] + p[2] + p[3];
      const int32_t m = s >> 4;
      iSum += m;
      iSquares += m * m;
    }
  }
  return iSquares - ((iSum * iSum) >> 4);
}

bool MdIntraAnalysisVaaInfo(sVaroEncCtx* pCtx, uint8_t* pEncMb) {
  return pCtx->pFuncList->pfGetVarianceFromIntraVaa(pEncMb, pCtx->pCurDqLayer->iEncStride[0]) > kTexturedVariance;
}

void InitIntraAnalysisVaaInfo(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  VARO_INSTALL(pFuncList->pfGetVarianceFromIntraVaa, "pfGetVarianceFromIntraVaa", AnalysisVaaInfoIntra_c);
  VARO_INSTALL(pFuncList->pfMdInterAnalysisVaaInfo, "pfMdInterAnalysisVaaInfo", MdInterAnalysisVaaInfo_c);
  VARO_INSTALL(pFuncList->pfUpdateMbMv, "pfUpdateMbMv", UpdateMbMv_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfGetVarianceFromIntraVaa, "pfGetVarianceFromIntraVaa", AnalysisVaaInfoIntra_sse2);
    VARO_INSTALL(pFuncList->pfUpdateMbMv, "pfUpdateMbMv", UpdateMbMv_sse2);
  }
  // Comes after SSE2 so that the faster variance kernel wins; the SSE2 motion vector kernel stays.
  if (uiCpuFlag & CPU_FLAG_SSSE3)
    VARO_INSTALL(pFuncList->pfGetVarianceFromIntraVaa, "pfGetVarianceFromIntraVaa", AnalysisVaaInfoIntra_ssse3);
#else
  (void)uiCpuFlag;
#endif
}

}  // namespace VaroEnc
