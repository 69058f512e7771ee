#pragma once
// CAVLC macroblock layer: mb_skip_run, mb_type and prediction, CBP,
// mb_qp_delta and residual_block_cavlc().
#include <cstdint>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/slice.h"

struct SMB;

namespace VaroEnc {

struct sVaroEncCtx;

// Results of the macroblock writer.
enum : int32_t {
  ENC_RETURN_SUCCESS = 0,
  // Fewer than 801 bytes left in the slice buffer after the macroblock. A
  // higher QP cannot cure it; the slice loop must not retry the macroblock.
  ENC_RETURN_SLICE_BUFFER_OVERFLOW = 32,
  // A level needs an escape beyond 2047: retry the macroblock at a higher QP.
  ENC_RETURN_VLCOVERFLOWFOUND = 64,
};

// mb_qp_delta in [-26, 25]: QP_Y is decoded modulo 52.
inline int32_t VaroWrapQpDelta(int32_t iDelta) { return ((iDelta + 26 + 52 * 2) % 52) - 26; }

// Bytes that must stay free after a non-skipped macroblock.
constexpr int32_t kMbWriterReserveBytes = 800;

// Residual block kinds.
enum ECavlcBlockKind {
  I16_LUMA_AC = 1,
  LUMA_4x4 = 2,  // also the Intra16x16 DC block
  CHROMA_DC = 3,
  CHROMA_AC = 4,
};

// nC argument that stands for chroma DC (nC = -1).
constexpr int32_t kCavlcChromaDcNc = 17;

// The portable run and level extraction (PCavlcParamCalFunc).
int32_t CavlcParamCal_c(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                        int32_t iEndIdx);

// (code, length) pairs.
struct SVlcCode {
  uint8_t uiCode;
  uint8_t uiLen;
};
struct SVlcCode16 {
  uint16_t uiCode;
  uint8_t uiLen;
};

extern const SVlcCode16 g_kCoeffToken[5][17][4];  // column, TotalCoeff, TrailingOnes
extern const uint8_t g_kuiNcMapTable[18];
extern const SVlcCode g_kTotalZeros[16][16];       // TotalCoeff, total_zeros
extern const SVlcCode g_kChromaDcTotalZeros[4][4];
extern const SVlcCode16 g_kRunBefore[8][15];       // min(zerosLeft, 7), run_before
// run_before by zerosLeft 0..15 and run: code << 4 | length, nothing for zerosLeft 0.
struct SRunBeforeByZeros {
  uint16_t uiCode[16][16];
};
extern const SRunBeforeByZeros g_kRunBeforeByZeros;
extern const uint32_t g_kuiCbpIntraToCodeNum[48];
extern const uint32_t g_kuiCbpInterToCodeNum[48];
extern const uint8_t g_kuiI16ModeToSyntax[7];
extern const uint8_t g_kuiChromaModeToSyntax[7];
extern const uint8_t g_kuiLumaBlockCachePos[16];
extern const uint8_t g_kuiChromaAcCachePos[8];
extern const uint8_t g_kuiBlockToRaster[16];
extern const uint8_t g_kuiChromaQpTable[52];

// One residual_block_cavlc(); 0, or 64 on a level beyond the escape range.
int32_t VaroCavlcWriteResidualBlock(PCavlcParamCalFunc pfCavlcParamCal, const int16_t* pCoffLevel, int32_t iEndIdx,
                                    bool bCoded, int32_t iBlockKind, int32_t iNc, SBitWriter* pBs);

void VaroCavlcMbHeader(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb);
void VaroCavlcMbHeaderP8x8(SSlice* pSlice, SMB* pCurMb);
int32_t VaroCavlcMbResidual(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb);
int32_t VaroWriteMbSyntaxCavlc(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb);

}  // namespace VaroEnc
