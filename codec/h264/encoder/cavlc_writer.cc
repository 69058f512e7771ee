#include "codec/h264/encoder/cavlc_writer.h"

#include <cstring>

#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

inline void WriteVlc(SBitWriter* pBs, const SVlcCode16& k) { BsWriteBits(pBs, k.uiLen, k.uiCode); }
inline void WriteVlc(SBitWriter* pBs, const SVlcCode& k) { BsWriteBits(pBs, k.uiLen, k.uiCode); }

inline int32_t BlockNc(const uint8_t* pNzc, int32_t iPos) {
  const uint8_t kuiLeft = pNzc[iPos - 1];
  const uint8_t kuiTop = pNzc[iPos - 8];
  const bool kbLeft = kuiLeft != 0xFF;
  const bool kbTop = kuiTop != 0xFF;
  if (kbLeft && kbTop) return (kuiLeft + kuiTop + 1) >> 1;
  if (kbLeft) return kuiLeft;
  if (kbTop) return kuiTop;
  return 0;
}

inline void WriteRefIdx(SBitWriter* pBs, uint32_t uiActiveRefs, int8_t iRef) {
  if (uiActiveRefs == 2) {
    BsWriteOneBit(pBs, iRef == 0 ? 1 : 0);
  } else {
    BsWriteUE(pBs, static_cast<uint32_t>(iRef));
  }
}

inline void WriteMvd(SBitWriter* pBs, const SMVUnitXY& kMv, const SMVUnitXY& kMvp) {
  BsWriteSE(pBs, kMv.iMvX - kMvp.iMvX);
  BsWriteSE(pBs, kMv.iMvY - kMvp.iMvY);
}

inline uint8_t ChromaQp(int32_t iLumaQp, int32_t iOffset) {
  int32_t q = iLumaQp + iOffset;
  if (q < 0) q = 0;
  if (q > 51) q = 51;
  return g_kuiChromaQpTable[q];
}

inline int32_t ReserveResult(const SBitWriter* pBs) {
  if (pBs->bOverflow || pBs->pBufEnd - pBs->pBufCur - 1 < kMbWriterReserveBytes) {
    return ENC_RETURN_SLICE_BUFFER_OVERFLOW;
  }
  return ENC_RETURN_SUCCESS;
}

// mb_qp_delta in [-26, 25]: QP_Y is decoded modulo 52.
inline int32_t WrapQpDelta(int32_t iDelta) { return ((iDelta + 26 + 52 * 2) % 52) - 26; }

}  // namespace

int32_t CavlcParamCal_c(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                        int32_t iEndIdx) {
  // Bit i: level i is non-zero, four levels per 64-bit word (the block is
  // read in whole groups of four, which every level buffer holds).
  uint32_t uiMask = 0;
  for (int32_t g = 0; g <= iEndIdx; g += 4) {
    uint64_t v;
    std::memcpy(&v, pCoffLevel + g, 8);
    const uint64_t kuiHigh = ((v & 0x7FFF7FFF7FFF7FFFull) + 0x7FFF7FFF7FFF7FFFull) | v;
    const uint32_t kuiBits = static_cast<uint32_t>(((kuiHigh >> 15) & 1) | ((kuiHigh >> 30) & 2) |
                                                   ((kuiHigh >> 45) & 4) | ((kuiHigh >> 60) & 8));
    uiMask |= kuiBits << g;
  }
  uiMask &= (2u << iEndIdx) - 1;
  int32_t iTotalZeros = 0;
  int32_t iTotalCoeff = 0;
  while (uiMask != 0) {
    const int32_t j = 31 - __builtin_clz(uiMask);
    uiMask ^= 1u << j;
    const int32_t kiNext = uiMask != 0 ? 31 - __builtin_clz(uiMask) : -1;
    const int32_t kiRun = j - kiNext - 1;
    pLevel[iTotalCoeff] = pCoffLevel[j];
    pRun[iTotalCoeff] = static_cast<uint8_t>(kiRun);
    iTotalZeros += kiRun;
    ++iTotalCoeff;
  }
  *pTotalCoeff = iTotalCoeff;
  return iTotalZeros;
}

namespace {

// The block writer on a local copy of the writer, which the compiler keeps in
// registers: stores into the byte buffer cannot alias it.
inline int32_t WriteResidualBlock(PCavlcParamCalFunc pfCavlcParamCal, const int16_t* pCoffLevel, int32_t iEndIdx,
                                  bool bCoded, int32_t iBlockKind, int32_t iNc, SBitWriter* pBs) {
  int16_t iLevel[16];
  uint8_t uiRun[16];
  int32_t iTotalCoeff = 0;
  int32_t iTotalZeros = 0;
  if (bCoded) iTotalZeros = pfCavlcParamCal(pCoffLevel, uiRun, iLevel, &iTotalCoeff, iEndIdx);

  int32_t iTrailingOnes = 0;
  uint32_t uiSignBits = 0;
  while (iTrailingOnes < iTotalCoeff && iTrailingOnes < 3 && (iLevel[iTrailingOnes] == 1 || iLevel[iTrailingOnes] == -1)) {
    uiSignBits = (uiSignBits << 1) | (iLevel[iTrailingOnes] < 0 ? 1u : 0u);
    ++iTrailingOnes;
  }

  const SVlcCode16& kToken = g_kCoeffToken[g_kuiNcMapTable[iNc]][iTotalCoeff][iTrailingOnes];
  BsWriteBits(pBs, kToken.uiLen + iTrailingOnes, (static_cast<uint32_t>(kToken.uiCode) << iTrailingOnes) | uiSignBits);
  if (iTotalCoeff == 0) return ENC_RETURN_SUCCESS;

  int32_t iSuffixLength = (iTotalCoeff > 10 && iTrailingOnes < 3) ? 1 : 0;
  for (int32_t i = iTrailingOnes; i < iTotalCoeff; ++i) {
    const int32_t L = iLevel[i];
    int32_t iLevelCode = L > 0 ? 2 * L - 2 : -2 * L - 1;
    if (i == iTrailingOnes && iTrailingOnes < 3) iLevelCode -= 2;

    // level_prefix zeros, a one and the suffix, in one write.
    if (iSuffixLength == 0 && iLevelCode >= 14 && iLevelCode <= 29) {
      BsWriteBits(pBs, 15 + 4, 0x10 | static_cast<uint32_t>(iLevelCode - 14));
    } else {
      const int32_t kiPrefix = iLevelCode >> iSuffixLength;
      if (kiPrefix < 15) {
        BsWriteBits(pBs, kiPrefix + 1 + iSuffixLength,
                    (1u << iSuffixLength) | static_cast<uint32_t>(iLevelCode - (kiPrefix << iSuffixLength)));
      } else {
        int32_t e = iLevelCode - (15 << iSuffixLength);
        if (e > 2047) return ENC_RETURN_VLCOVERFLOWFOUND;
        if (iSuffixLength == 0) e -= 15;
        BsWriteBits(pBs, 16 + 12, (1u << 12) | static_cast<uint32_t>(e));
      }
    }
    if (iSuffixLength == 0) iSuffixLength = 1;
    const int32_t kiAbs = L < 0 ? -L : L;
    if (iSuffixLength < 6 && kiAbs > (3 << (iSuffixLength - 1))) ++iSuffixLength;
  }

  if (iTotalCoeff <= iEndIdx) {
    if (iBlockKind == CHROMA_DC) {
      WriteVlc(pBs, g_kChromaDcTotalZeros[iTotalCoeff][iTotalZeros]);
    } else {
      WriteVlc(pBs, g_kTotalZeros[iTotalCoeff][iTotalZeros]);
    }
  }

  int32_t iZerosLeft = iTotalZeros;
  for (int32_t i = 0; i < iTotalCoeff - 1 && iZerosLeft > 0; ++i) {
    const int32_t kiRun = uiRun[i];
    WriteVlc(pBs, g_kRunBefore[iZerosLeft > 7 ? 7 : iZerosLeft][kiRun]);
    iZerosLeft -= kiRun;
  }
  return ENC_RETURN_SUCCESS;
}

}  // namespace

int32_t VaroCavlcWriteResidualBlock(PCavlcParamCalFunc pfCavlcParamCal, const int16_t* pCoffLevel, int32_t iEndIdx,
                                    bool bCoded, int32_t iBlockKind, int32_t iNc, SBitWriter* pBs) {
  SBitWriter sLocal = *pBs;
  const int32_t kiRet = WriteResidualBlock(pfCavlcParamCal, pCoffLevel, iEndIdx, bCoded, iBlockKind, iNc, &sLocal);
  *pBs = sLocal;
  return kiRet;
}

void VaroCavlcMbHeader(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  SMbCache* pCache = &pSlice->sMbCache;
  const int32_t kiSliceType = pSlice->sSliceHeader.eSliceType;
  if (kiSliceType != I_SLICE && kiSliceType != P_SLICE) return;
  const uint32_t kuiOffset = kiSliceType == P_SLICE ? 5 : 0;
  const uint32_t kuiActiveRefs = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  const uint32_t kuiType = pCurMb->uiMbType;

  switch (kuiType) {
    case MB_TYPE_INTRA4x4: {
      BsWriteUE(pBs, kuiOffset);
      if (pCtx->pSvcParam->bEnableTransform8x8) BsWriteOneBit(pBs, pCurMb->bTransformSize8x8);
      for (int32_t i = 0; i < 16; ++i) {
        const int8_t kiFlag = pCache->pPrevIntra4x4PredModeFlag[i];
        BsWriteOneBit(pBs, kiFlag ? 1 : 0);
        if (!kiFlag) BsWriteBits(pBs, 3, static_cast<uint32_t>(pCache->pRemIntra4x4PredModeFlag[i]) & 7);
      }
      BsWriteUE(pBs, g_kuiChromaModeToSyntax[pCache->uiChmaI8x8Mode]);
      break;
    }
    case MB_TYPE_INTRA16x16: {
      const uint32_t kuiCbp = pCurMb->uiCbp;
      BsWriteUE(pBs, kuiOffset + 1 + g_kuiI16ModeToSyntax[pCache->uiLumaI16x16Mode] + 4 * (kuiCbp >> 4) +
                         ((kuiCbp & 15) != 0 ? 12 : 0));
      BsWriteUE(pBs, g_kuiChromaModeToSyntax[pCache->uiChmaI8x8Mode]);
      break;
    }
    case MB_TYPE_16x16:
      BsWriteUE(pBs, 0);
      if (kuiActiveRefs > 1) WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[0]);
      WriteMvd(pBs, pCurMb->sMv[0], pCache->sMbMvp[0]);
      break;
    case MB_TYPE_16x8:
      BsWriteUE(pBs, 1);
      if (kuiActiveRefs > 1) {
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[0]);
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[2]);
      }
      WriteMvd(pBs, pCurMb->sMv[0], pCache->sMbMvp[0]);
      WriteMvd(pBs, pCurMb->sMv[8], pCache->sMbMvp[1]);
      break;
    case MB_TYPE_8x16:
      BsWriteUE(pBs, 2);
      if (kuiActiveRefs > 1) {
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[0]);
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[1]);
      }
      WriteMvd(pBs, pCurMb->sMv[0], pCache->sMbMvp[0]);
      WriteMvd(pBs, pCurMb->sMv[2], pCache->sMbMvp[1]);
      break;
    default:
      break;
  }
}

void VaroCavlcMbHeaderP8x8(SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  const SMbCache* pCache = &pSlice->sMbCache;
  const uint32_t kuiActiveRefs = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  const int8_t* pRef = pCurMb->pRefIndex;
  const bool kbAllRef0 = pRef[0] == 0 && pRef[1] == 0 && pRef[2] == 0 && pRef[3] == 0;
  BsWriteUE(pBs, kbAllRef0 ? 4 : 3);

  for (int32_t i = 0; i < 4; ++i) {
    switch (pCurMb->uiSubMbType[i]) {
      case SUB_MB_TYPE_8x8:
        BsWriteUE(pBs, 0);
        break;
      case SUB_MB_TYPE_8x4:
        BsWriteUE(pBs, 1);
        break;
      case SUB_MB_TYPE_4x8:
        BsWriteUE(pBs, 2);
        break;
      case SUB_MB_TYPE_4x4:
        BsWriteUE(pBs, 3);
        break;
      default:
        break;
    }
  }
  if (!kbAllRef0 && kuiActiveRefs >= 2) {
    for (int32_t i = 0; i < 4; ++i) WriteRefIdx(pBs, kuiActiveRefs, pRef[i]);
  }
  for (int32_t i = 0; i < 4; ++i) {
    const uint8_t* pRaster = &g_kuiBlockToRaster[4 * i];
    switch (pCurMb->uiSubMbType[i]) {
      case SUB_MB_TYPE_8x8:
        WriteMvd(pBs, pCurMb->sMv[pRaster[0]], pCache->sMbMvp[pRaster[0]]);
        break;
      case SUB_MB_TYPE_8x4:
        WriteMvd(pBs, pCurMb->sMv[pRaster[0]], pCache->sMbMvp[pRaster[0]]);
        WriteMvd(pBs, pCurMb->sMv[pRaster[2]], pCache->sMbMvp[pRaster[2]]);
        break;
      case SUB_MB_TYPE_4x8:
        WriteMvd(pBs, pCurMb->sMv[pRaster[0]], pCache->sMbMvp[pRaster[0]]);
        WriteMvd(pBs, pCurMb->sMv[pRaster[1]], pCache->sMbMvp[pRaster[1]]);
        break;
      case SUB_MB_TYPE_4x4:
        for (int32_t k = 0; k < 4; ++k) WriteMvd(pBs, pCurMb->sMv[pRaster[k]], pCache->sMbMvp[pRaster[k]]);
        break;
      default:
        break;
    }
  }
}

int32_t VaroCavlcMbResidual(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  const SMbCache* pCache = &pSlice->sMbCache;
  const uint8_t* pNzc = pCache->iNonZeroCoeffCount;
  const int16_t* pDct = pCache->pDct;
  const PCavlcParamCalFunc pfCal = pCtx->pfCavlcParamCal ? pCtx->pfCavlcParamCal : CavlcParamCal_c;
  const uint32_t kuiCbp = pCurMb->uiCbp;

  if (pCurMb->uiMbType == MB_TYPE_INTRA16x16) {
    if (VaroCavlcWriteResidualBlock(pfCal, pDct + 256, 15, true, LUMA_4x4, BlockNc(pNzc, g_kuiLumaBlockCachePos[0]),
                                    pBs)) {
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
    if (kuiCbp & 15) {
      for (int32_t n = 0; n < 16; ++n) {
        const int32_t kiPos = g_kuiLumaBlockCachePos[n];
        if (VaroCavlcWriteResidualBlock(pfCal, pDct + 16 * n, 14, pNzc[kiPos] > 0, I16_LUMA_AC, BlockNc(pNzc, kiPos),
                                        pBs)) {
          return ENC_RETURN_VLCOVERFLOWFOUND;
        }
      }
    }
  } else {
    for (int32_t b8 = 0; b8 < 4; ++b8) {
      if (!(kuiCbp & (1u << b8))) continue;
      for (int32_t n = 4 * b8; n < 4 * b8 + 4; ++n) {
        const int32_t kiPos = g_kuiLumaBlockCachePos[n];
        if (VaroCavlcWriteResidualBlock(pfCal, pDct + 16 * n, 15, pNzc[kiPos] > 0, LUMA_4x4, BlockNc(pNzc, kiPos),
                                        pBs)) {
          return ENC_RETURN_VLCOVERFLOWFOUND;
        }
      }
    }
  }

  if (kuiCbp >= 16) {
    for (int32_t c = 0; c < 2; ++c) {
      if (VaroCavlcWriteResidualBlock(pfCal, pDct + 400 + 4 * c, 3, true, CHROMA_DC, kCavlcChromaDcNc, pBs)) {
        return ENC_RETURN_VLCOVERFLOWFOUND;
      }
    }
  }
  if (kuiCbp & 32) {
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t kiPos = g_kuiChromaAcCachePos[k];
      const int16_t* pLevels = pDct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4));
      if (VaroCavlcWriteResidualBlock(pfCal, pLevels, 14, pNzc[kiPos] > 0, CHROMA_AC, BlockNc(pNzc, kiPos), pBs)) {
        return ENC_RETURN_VLCOVERFLOWFOUND;
      }
    }
  }
  return ENC_RETURN_SUCCESS;
}

int32_t VaroWriteMbSyntaxCavlc(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  const uint32_t kuiType = pCurMb->uiMbType;
  const int32_t kiChromaOffset = pCtx->pCurDqLayer && pCtx->pCurDqLayer->pPps
                                     ? pCtx->pCurDqLayer->pPps->uiChromaQpIndexOffset
                                     : 0;

  if (kuiType == MB_TYPE_SKIP) {
    pCurMb->uiLumaQp = pSlice->uiLastMbQp;
    pCurMb->uiChromaQp = ChromaQp(pSlice->uiLastMbQp, kiChromaOffset);
    ++pSlice->iMbSkipRun;
    return ENC_RETURN_SUCCESS;
  }

  if (pCtx->eSliceType == P_SLICE) {
    BsWriteUE(pBs, static_cast<uint32_t>(pSlice->iMbSkipRun));
    pSlice->iMbSkipRun = 0;
  }

  if (kuiType == MB_TYPE_8x8) {
    VaroCavlcMbHeaderP8x8(pSlice, pCurMb);
  } else {
    VaroCavlcMbHeader(pCtx, pSlice, pCurMb);
  }

  const bool kbInter = IS_INTER(kuiType);
  if (kuiType != MB_TYPE_INTRA16x16) {
    BsWriteUE(pBs, kbInter ? g_kuiCbpInterToCodeNum[pCurMb->uiCbp] : g_kuiCbpIntraToCodeNum[pCurMb->uiCbp]);
  }

  if (pCtx->pSvcParam->bEnableTransform8x8 && kbInter && pCurMb->bTransform8x8Allowed) {
    if (pCurMb->uiCbp & 15) {
      BsWriteOneBit(pBs, pCurMb->bTransformSize8x8);
    } else {
      pCurMb->bTransformSize8x8 = 0;
    }
  }

  if (pCurMb->uiCbp == 0 && kuiType != MB_TYPE_INTRA16x16) {
    pCurMb->uiLumaQp = pSlice->uiLastMbQp;
    pCurMb->uiChromaQp = ChromaQp(pSlice->uiLastMbQp, kiChromaOffset);
    return ReserveResult(pBs);
  }

  const int32_t kiDelta = static_cast<int32_t>(pCurMb->uiLumaQp) - static_cast<int32_t>(pSlice->uiLastMbQp);
  pSlice->uiLastMbQp = pCurMb->uiLumaQp;
  BsWriteSE(pBs, WrapQpDelta(kiDelta));

  if (VaroCavlcMbResidual(pCtx, pSlice, pCurMb) != ENC_RETURN_SUCCESS) return ENC_RETURN_VLCOVERFLOWFOUND;
  return ReserveResult(pBs);
}

}  // namespace VaroEnc
