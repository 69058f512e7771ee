#pragma once
// Macroblock encoding and reconstruction: the quantisation tables, luma and
// chroma residual coding with their decimation rules, the skip tests, and
// the residual driver of inter and intra chroma macroblocks.
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder/slice.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SVaroMD;

// 4x4 tables, one row per QP, entry i mod 8 serving coefficient i (the
// pattern a, b, a, b, b, c, b, c). The rounding table has rows 0..57: row q
// is the inter rounding of QP q, row q + 6 the intra rounding.
// Rows are 16-byte aligned.
extern const uint16_t (&g_kiQuantMultiplier)[52][8];
extern const uint16_t (&g_kiQuantRoundOffset)[58][8];
// 8x8 tables by QP, one entry per coefficient position; rows 32-byte aligned.
extern const uint16_t (&g_kiQuantMultiplier8x8)[52][64];
extern const uint16_t (&g_kiQuantRoundOffset8x8)[52][64];
// The flat 8x8 dequantisation table: 16 x the normalisation values by QP mod 6.
extern const int32_t (&g_kiDequantCoeff8x8)[6][64];
// Block index in coding order to raster index of the 24 non-zero counts.
extern const uint8_t g_kuiMbCountScan4Idx[24];
// Block index in coding order to its place in the 8-wide cache grids.
extern const uint8_t g_kuiCache48CountScan4Idx[16];

// DC forms of a rounding and a multiplier row.
inline uint16_t VaroDcRounding(const uint16_t* pRoundRow) { return static_cast<uint16_t>(pRoundRow[0] * 2); }
inline uint16_t VaroDcMultiplier(const uint16_t* pMulRow) { return static_cast<uint16_t>(pMulRow[0] >> 1); }

// Luma of an Intra16x16 macroblock from pMemPredLuma: levels, counts, CBP,
// reconstruction into pCsMb.
void VaroEncRecI16x16Y(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache);
// One Intra4x4 block (coding order) from pBestPredI4x4Blk4.
void VaroEncRecI4x4Y(sVaroEncCtx* pCtx, SVaroMD* pMd, SMB* pCurMb, SMbCache* pMbCache, int32_t iBlock);
// One pass of an Intra4x4 block: 0 transform, 1 transform skip. Returns the
// block's non-zero count.
int32_t VaroEncRecI4x4Pass(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache, int32_t iBlock, int32_t iPass);
// Luma levels of an inter macroblock from the coefficients in pCoeffLevel.
void VaroEncInterY(sVaroEncCtx* pCtx, SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SSlice* pSlice, SVaroMD* pMd,
                   SMB* pCurMb);
// Chroma levels of component iComp (1 Cb, 2 Cr) from its 64 coefficients.
void VaroEncRecUV(SVaroFuncPtrList* pFunc, SDqLayer* pCurLayer, SMB* pCurMb, SMbCache* pMbCache, int16_t* pRes,
                  int32_t iComp);
// Whether the skip residual in pCoeffLevel quantises to almost nothing.
bool VaroTryPYskip(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache);
int32_t VaroTryPUVskip(sVaroEncCtx* pCtx, SMB* pCurMb, SMbCache* pMbCache, int32_t iComp);
void VaroRecPSkip(SDqLayer* pCurLayer, SVaroFuncPtrList* pFunc, SMB* pCurMb, SMbCache* pMbCache);
// 16 4x4 (four 8x8) forward transforms of source minus prediction.
void VaroDctMb(int16_t* pRes, uint8_t* pEncMb, int32_t iEncStride, uint8_t* pBestPred, int32_t iPredStride,
               PDctFunc pfDctFourT4);
void VaroDctMb8x8(int16_t* pRes, uint8_t* pEncMb, int32_t iEncStride, uint8_t* pBestPred,
                  PDctFixedStrideFunc pfDct8x8Mb, PCopyFunc pfCopy16x16);
// The 24 counts of the macroblock into the cache grid.
void VaroUpdateNzcCache(const SMB* pCurMb, SMbCache* pMbCache);

// ---- residual driver ----

void VaroEncInterMbResidual(sVaroEncCtx* pCtx, SDqLayer* pCurLayer, SSlice* pSlice, SVaroMD* pMd, SMB* pCurMb);
void VaroEncInterChroma(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb);
void VaroEncRecIntraChroma(sVaroEncCtx* pCtx, SMB* pCurMb, SSlice* pSlice);
void VaroReconInterMb(sVaroEncCtx* pCtx, SDqLayer* pCurLayer, SSlice* pSlice, SMB* pCurMb);

}  // namespace VaroEnc
