#pragma once
// Helpers of macroblock mode decision: the intra neighbour cache and the
// texture hint of the source macroblock.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/macroblock.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SMbCache;

// Non-zero counts and Intra4x4 modes of the left and top neighbours, and
// the intra availability bits (1 left, 2 top, 4 top-left, 8 top-right).
void FillNeighborCacheIntra(SMbCache* pMbCache, SMB* pCurMb, int32_t iMbWidth);

// Variance measure of the 16 4x4 means of a source macroblock.
int32_t AnalysisVaaInfoIntra_c(uint8_t* pSampleY, const int32_t kiLineSize);
// Above 149: the macroblock is textured enough to try Intra4x4.
bool MdIntraAnalysisVaaInfo(sVaroEncCtx* pCtx, uint8_t* pEncMb);

// The analysis slots of the function table.
void InitIntraAnalysisVaaInfo(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);

}  // namespace VaroEnc
