#pragma once
// The trellis search shared by every form of the kernels. Each form includes
// this header in its own unit and supplies its arithmetic through `Isa`:
//   static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n): |x|
//     of n values (n a multiple of 8; |-32768| = 32768);
//   static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w,
//     uint32_t uiL0, uint32_t uiL1, uint32_t uiRoundSign, bool bRound,
//     bool bWideSquare, uint64_t* pOut): w * d^2 for both levels,
//     d = R(L) - |o| with R(L) = (L * m + 128) >> 8 in 32 bits, or with R
//     rounded to a multiple of 16 first ((R + 8 - uiRoundSign) & ~15) when
//     bRound; only the low 32 bits of d^2 are used, unless a form takes the
//     whole square when bWideSquare (equal while |d| < 65536);
//   static void PsyTerms(uint32_t m, uint32_t uiL0, uint32_t uiL1,
//     int32_t iPred, int32_t iOrig, uint32_t uiWeight, uint64_t* pOut):
//     |iPred + e * R(L)| * uiWeight for both levels, e the sign of iOrig
//     (+1 for 0 in the SSE2 sequence, 0 in the SSSE3 one);
//   static int16_t ApplySign(int16_t iEntry, uint32_t uiLevel): the level with
//     the sign of the entry (negated when negative, or times its sign).
// Everything lives in an unnamed namespace: each unit gets its own copy,
// compiled for its own instruction set.
#include <bit>
#include <cstdint>

#include "codec/h264/common/trellis.h"

namespace {

struct STrellisNode {
  uint64_t uiScore;  // ~0 marks an invalid node; bit 63 set counts as invalid
  uint32_t uiChain;  // link of the most recently decided index
  uint8_t uiState[4];  // contexts 0, 4, 8 and 9 (kernel encoding)
};

enum { kC0 = 0, kC4 = 1, kC8 = 2, kC9 = 3 };
constexpr uint64_t kInvalidScore = ~0ull;
constexpr int kLinkCount = 1024;

inline bool NodeValid(const STrellisNode& n) { return (n.uiScore >> 63) == 0; }

inline uint64_t LambdaCost(uint32_t uiBits, uint32_t uiLambda2) {
  return (static_cast<uint64_t>(uiBits) * uiLambda2) >> 4;
}

// Bypass bins of the Exp-Golomb suffix of a level of 15 or more.
inline uint32_t EscapeCost(uint32_t uiLevel) {
  if (uiLevel <= 14) return 0;
  const uint32_t kuiLog = static_cast<uint32_t>(std::bit_width(uiLevel - 14)) - 1;
  return 256 * (2 * kuiLog + 1);
}

inline uint32_t AbsOf16(int16_t v) { return static_cast<uint32_t>(v < 0 ? -static_cast<int32_t>(v) : v); }

// The block kinds: luma 4x4 (argument 12 the first index), luma 8x8 (the
// field row), DC of 1 to 16 coefficients (the count minus one) and chroma
// 4:2:2 DC of 8 coefficients.
enum class ETrellisKind { k4x4, k8x8, kDc, kChroma422Dc };

template <class Isa, ETrellisKind kKind, bool kbPsy = false>
int32_t TrellisSearch(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                      const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel, const uint8_t* pSigState,
                      const uint8_t* pLastState, uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iArg12,
                      const int16_t* pSrcCoef = nullptr, uint32_t uiPsyStrength = 0) {
  constexpr bool kb8x8 = kKind == ETrellisKind::k8x8;
  constexpr bool kbDc = kKind == ETrellisKind::kDc || kKind == ETrellisKind::kChroma422Dc;
  constexpr bool kb422 = kKind == ETrellisKind::kChroma422Dc;
  constexpr int kSize = kb8x8 ? 64 : 16;
  // The final scan index codes neither flag.
  const int32_t kiFinal = kKind == ETrellisKind::kDc ? iArg12 : kb422 ? 7 : kSize - 1;
  const int32_t kiFirst = kKind == ETrellisKind::k4x4 ? iArg12 : 0;
  const uint8_t* kpSigInc = kb8x8 ? SignificantCoeffCtxInc8x8[iArg12 & 1] : nullptr;
  const uint32_t* kpWeight = kb8x8 ? TrellisWeight8x8 : TrellisWeight4x4;
  const uint32_t* kpPsyWeight = kb8x8 ? TrellisPsyWeight8x8 : TrellisPsyWeight4x4;
  const uint32_t kuiLambda2 = static_cast<uint32_t>(iLambda2);
  // DC blocks: one multiplier (doubled) and weight 256 at every index.
  const uint32_t kuiDcMf = kbDc ? 2u * pDequantMf[0] : 0u;

  uint8_t x[10];
  for (int k = 0; k < 8; ++k) x[k] = static_cast<uint8_t>(uiLevelState0 >> (8 * k));
  x[8] = static_cast<uint8_t>(uiLevelState1);
  x[9] = static_cast<uint8_t>(uiLevelState1 >> 8);

  // DC blocks may be shorter than 16 entries: their magnitudes are taken per
  // covered index instead.
  alignas(16) uint16_t uiAbsOrig[kbDc ? 8 : kSize];
  alignas(16) uint16_t uiAbsQuant[kbDc ? 8 : kSize];
  if constexpr (!kbDc) {
    Isa::Magnitudes(pOrigCoef, uiAbsOrig, kSize);
    Isa::Magnitudes(pQuantCoef, uiAbsQuant, kSize);
  }

  STrellisNode sSetA[8], sSetB[8];
  STrellisNode* pPre = sSetA;
  STrellisNode* pPost = sSetB;
  uint32_t uiLink[kLinkCount];
  uint32_t uiNextLink = 1;
  uiLink[0] = 0;
  pPre[0] = STrellisNode{1ull << 60, 0, {x[0], x[4], x[8], x[9]}};
  for (int n = 1; n < 8; ++n) pPre[n] = STrellisNode{kInvalidScore, 0, {0, 0, 0, 0}};

  for (int32_t i = iLast; i >= kiFirst; --i) {
    const uint32_t p = pScan[i];
    const uint32_t kuiW = kbDc ? 256u : kpWeight[p];
    const uint32_t kuiM = kbDc ? kuiDcMf : pDequantMf[p];
    const uint32_t kuiAbsO = kbDc ? AbsOf16(pOrigCoef[p]) : uiAbsOrig[p];
    uint32_t uiSig0 = 0, uiSig1Last0 = 0, uiSig1Last1 = 0;
    if (i != kiFinal) {
      uint32_t uiSigIdx = static_cast<uint32_t>(i), uiLastIdx = static_cast<uint32_t>(i);
      if constexpr (kb8x8) {
        uiSigIdx = kpSigInc[i];
        uiLastIdx = LastCoeffCtxInc8x8[i];
      } else if constexpr (kb422) {
        uiSigIdx = uiLastIdx = CoeffFlagCtxIncChroma422Dc[i];
      }
      const uint32_t s = pSigState[uiSigIdx];
      const uint32_t t = pLastState[uiLastIdx];
      uiSig0 = CabacEntropyCost[s];
      uiSig1Last0 = CabacEntropyCost[s ^ 1] + CabacEntropyCost[t];
      uiSig1Last1 = CabacEntropyCost[s ^ 1] + CabacEntropyCost[t ^ 1];
    }
    const uint32_t a = kbDc ? AbsOf16(pQuantCoef[i]) : uiAbsQuant[i];
    if (a == 0) {
      uint64_t uiD[2];
      Isa::Distortions(kuiM, kuiAbsO, kuiW, 0, 0, 0, false, kbDc, uiD);
      const uint64_t kuiCost = uiD[0] + LambdaCost(uiSig0, kuiLambda2);
      for (int n = 0; n < 8; ++n) {
        if (!NodeValid(pPre[n])) continue;
        pPre[n].uiScore += n == 0 ? uiD[0] : kuiCost;
        uiLink[uiNextLink] = pPre[n].uiChain;
        pPre[n].uiChain = uiNextLink++;
      }
      continue;
    }
    const uint32_t kuiL0 = a == 1 ? 0 : a - 1;
    const uint32_t kuiL1 = a == 1 ? 1 : a;
    uint64_t uiD[2], uiD0[2];
    Isa::Distortions(kuiM, kuiAbsO, kuiW, kuiL0, kuiL1, 0, false, kbDc, uiD);
    if constexpr (kbPsy) {
      if (i != 0) {
        // The reconstructed coefficient's magnitude lowers the distortion.
        uint64_t uiP[2];
        const int32_t kiO = pOrigCoef[p];
        Isa::PsyTerms(kuiM, kuiL0, kuiL1, static_cast<int32_t>(pSrcCoef[p]) - kiO, kiO,
                      kpPsyWeight[p] * uiPsyStrength, uiP);
        uiD[0] -= uiP[0];
        uiD[1] -= uiP[1];
      }
    }
    if (!kbDc && i == 0) {
      Isa::Distortions(kuiM, kuiAbsO, kuiW, kuiL0, kuiL1, pOrigCoef[p] < 0 ? 1u : 0u, true, false, uiD0);
    } else {
      uiD0[0] = uiD[0];
      uiD0[1] = uiD[1];
    }
    uint32_t uiWinLevel[8], uiWinNext[8];
    for (int n = 0; n < 8; ++n) pPost[n].uiScore = kInvalidScore;

    auto tryMove = [&](int iDest, uint64_t uiScore, uint32_t uiLevel, const STrellisNode& src, const uint8_t* kpStates) {
      if (pPost[iDest].uiScore != kInvalidScore && !(uiScore < pPost[iDest].uiScore)) return;
      pPost[iDest].uiScore = uiScore;
      for (int k = 0; k < 4; ++k) pPost[iDest].uiState[k] = kpStates[k];
      uiWinLevel[iDest] = uiLevel;
      uiWinNext[iDest] = src.uiChain;
    };
    const uint8_t kuiPassed[4] = {x[0], x[4], x[8], x[9]};

    for (int c = 0; c < 2; ++c) {
      const uint32_t L = c == 0 ? kuiL0 : kuiL1;
      if (L == 0) {
        for (int n = 0; n < 8; ++n) {
          const STrellisNode& src = pPre[n];
          if (!NodeValid(src)) continue;
          const uint64_t d = n == 0 ? uiD0[c] : uiD[c];
          tryMove(n, src.uiScore + d + LambdaCost(n == 0 ? 0 : uiSig0, kuiLambda2), 0, src, src.uiState);
        }
      } else if (L == 1) {
        for (int n = 0; n < 8; ++n) {
          const STrellisNode& src = pPre[n];
          if (!NodeValid(src)) continue;
          const uint64_t d = n == 0 ? uiD0[c] : uiD[c];
          uint8_t uiSt[4] = {src.uiState[0], src.uiState[1], src.uiState[2], src.uiState[3]};
          uint32_t uiBits;
          int iDest;
          if (n == 0) {
            iDest = 1;
            uiBits = CabacEntropyCost[x[1]] + uiSig1Last1 + 256;
          } else if (n <= 2) {
            iDest = n + 1;
            uiBits = CabacEntropyCost[x[n + 1]] + uiSig1Last0 + 256;
            if (n == 2) {
              for (int k = 0; k < 4; ++k) uiSt[k] = kuiPassed[k];
            }
          } else if (n == 3) {
            iDest = 3;
            uiBits = CabacEntropyCost[src.uiState[kC4]] + uiSig1Last0 + 256;
            uiSt[kC4] = CabacStateTransition[src.uiState[kC4]][0];
          } else {
            iDest = n;
            uiBits = CabacEntropyCost[src.uiState[kC0]] + uiSig1Last0 + 256;
            uiSt[kC0] = CabacStateTransition[src.uiState[kC0]][0];
          }
          tryMove(iDest, src.uiScore + d + LambdaCost(uiBits, kuiLambda2), 1, src, uiSt);
        }
      } else {
        const uint32_t r = L - 1 < 14 ? L - 1 : 14;
        const uint32_t kuiEsc = EscapeCost(L);
        const uint16_t* kpUnary = CabacUnarySizeCost[r];
        for (int n = 0; n < 8; ++n) {
          const STrellisNode& src = pPre[n];
          if (!NodeValid(src)) continue;
          const uint64_t d = n == 0 ? uiD0[c] : uiD[c];
          uint8_t uiSt[4] = {src.uiState[0], src.uiState[1], src.uiState[2], src.uiState[3]};
          uint32_t uiBits;
          int iDest;
          if (n <= 3) {
            iDest = 4;
            const uint32_t kuiFirstBin = n == 3 ? src.uiState[kC4] : x[n + 1];
            uiBits = CabacEntropyCost[kuiFirstBin ^ 1] + (n == 0 ? uiSig1Last1 : uiSig1Last0) + kuiEsc + kpUnary[x[5]];
            for (int k = 0; k < 4; ++k) uiSt[k] = kuiPassed[k];
          } else {
            iDest = n < 7 ? n + 1 : 7;
            // Node 7's other bins: context 9, or 8 in chroma 4:2:2 DC blocks.
            constexpr int kiTop = kb422 ? kC8 : kC9;
            const uint32_t kuiOther = n == 7 ? src.uiState[kiTop] : x[n + 2];
            uiBits = CabacEntropyCost[src.uiState[kC0] ^ 1] + uiSig1Last0 + kuiEsc + kpUnary[kuiOther];
            uiSt[kC0] = CabacStateTransition[src.uiState[kC0]][1];
            if (n == 6) uiSt[kC8] = CabacUnaryStateTransition[r][x[8]];
            if (n == 7) uiSt[kiTop] = CabacUnaryStateTransition[r][src.uiState[kiTop]];
          }
          tryMove(iDest, src.uiScore + d + LambdaCost(uiBits, kuiLambda2), L, src, uiSt);
        }
      }
    }
    for (int n = 0; n < 8; ++n) {
      if (pPost[n].uiScore == kInvalidScore) continue;
      uiLink[uiNextLink] = (uiWinLevel[n] << 16) | uiWinNext[n];
      pPost[n].uiChain = uiNextLink++;
    }
    STrellisNode* pSwap = pPre;
    pPre = pPost;
    pPost = pSwap;
  }

  // Smallest score; of equal scores the lower node.
  int iBest = -1;
  uint64_t uiBestKey = 0;
  for (int n = 0; n < 8; ++n) {
    if (!NodeValid(pPre[n])) continue;
    const uint64_t kuiKey = pPre[n].uiScore * 8 + static_cast<uint64_t>(n);
    if (iBest < 0 || kuiKey < uiBestKey) {
      iBest = n;
      uiBestKey = kuiKey;
    }
  }
  if (iBest <= 0) {
    if constexpr (kKind == ETrellisKind::k4x4) {
      for (int k = 0; k < 16; ++k) pLevel[k] = 0;
    }
    return 0;
  }
  uint32_t uiChain = pPre[iBest].uiChain;
  for (int32_t i = kiFirst; i <= iLast; ++i) {
    const uint32_t kuiLink = uiLink[uiChain];
    const int32_t L = static_cast<int32_t>(kuiLink >> 16);
    const uint32_t p = pScan[i];
    pLevel[p] = Isa::ApplySign(pLevel[p], static_cast<uint32_t>(L));
    uiChain = kuiLink & 0xFFFF;
  }
  return 1;
}

}  // namespace

// The six entry points of one form over its arithmetic `Isa`.
#define VARO_TRELLIS_FORMS(Isa, Suffix)                                                                              \
  int32_t TrellisCabac4x4##Suffix(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast, \
                                  const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,              \
                                  const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,       \
                                  uint16_t uiLevelState1, int32_t iFirst) {                                          \
    return TrellisSearch<Isa, ETrellisKind::k4x4>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, \
                                                  pSigState, pLastState, uiLevelState0, uiLevelState1, iFirst);      \
  }                                                                                                                  \
  int32_t TrellisCabac8x8##Suffix(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast, \
                                  const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,              \
                                  const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,       \
                                  uint16_t uiLevelState1, int32_t iFieldMap) {                                       \
    return TrellisSearch<Isa, ETrellisKind::k8x8>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, \
                                                  pSigState, pLastState, uiLevelState0, uiLevelState1, iFieldMap);   \
  }                                                                                                                  \
  int32_t TrellisCabac4x4Psy##Suffix(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2,            \
                                     int32_t iLast, const int16_t* pOrigCoef, const int16_t* pQuantCoef,             \
                                     int16_t* pLevel, const uint8_t* pSigState, const uint8_t* pLastState,           \
                                     uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iFirst,                 \
                                     const int16_t* pSrcCoef, uint32_t uiPsyStrength) {                              \
    return TrellisSearch<Isa, ETrellisKind::k4x4, true>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef,  \
                                                        pLevel, pSigState, pLastState, uiLevelState0, uiLevelState1, \
                                                        iFirst, pSrcCoef, uiPsyStrength);                            \
  }                                                                                                                  \
  int32_t TrellisCabac8x8Psy##Suffix(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2,            \
                                     int32_t iLast, const int16_t* pOrigCoef, const int16_t* pQuantCoef,             \
                                     int16_t* pLevel, const uint8_t* pSigState, const uint8_t* pLastState,           \
                                     uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iFieldMap,              \
                                     const int16_t* pSrcCoef, uint32_t uiPsyStrength) {                              \
    return TrellisSearch<Isa, ETrellisKind::k8x8, true>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef,  \
                                                        pLevel, pSigState, pLastState, uiLevelState0, uiLevelState1, \
                                                        iFieldMap, pSrcCoef, uiPsyStrength);                         \
  }                                                                                                                  \
  int32_t TrellisCabacDc##Suffix(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,  \
                                 const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,               \
                                 const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,        \
                                 uint16_t uiLevelState1, int32_t iMaxIdx) {                                          \
    return TrellisSearch<Isa, ETrellisKind::kDc>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel,  \
                                                 pSigState, pLastState, uiLevelState0, uiLevelState1, iMaxIdx);      \
  }                                                                                                                  \
  int32_t TrellisCabacChroma422Dc##Suffix(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2,       \
                                          int32_t iLast, const int16_t* pOrigCoef, const int16_t* pQuantCoef,        \
                                          int16_t* pLevel, const uint8_t* pSigState, const uint8_t* pLastState,      \
                                          uint64_t uiLevelState0, uint16_t uiLevelState1) {                          \
    return TrellisSearch<Isa, ETrellisKind::kChroma422Dc>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, \
                                                          pLevel, pSigState, pLastState, uiLevelState0,              \
                                                          uiLevelState1, 7);                                         \
  }
