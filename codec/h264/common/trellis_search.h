#pragma once
// The trellis search shared by every form of the kernels. Each form includes
// this header in its own unit and supplies its arithmetic through `Isa`:
//   static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n): |x|
//     of n values (n a multiple of 8; |-32768| = 32768);
//   static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w,
//     uint32_t uiL0, uint32_t uiL1, uint32_t uiRoundSign, bool bRound,
//     uint64_t* pOut): w * d^2 for both levels, d = R(L) - |o| with
//     R(L) = (L * m + 128) >> 8 in 32 bits, or with R rounded to a multiple of
//     16 first ((R + 8 - uiRoundSign) & ~15) when bRound; only the low 32 bits
//     of d^2 are used.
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

template <class Isa, int kSize>
int32_t TrellisSearch(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                      const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel, const uint8_t* pSigState,
                      const uint8_t* pLastState, uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iArg12) {
  constexpr bool kb8x8 = kSize == 64;
  const int32_t kiFirst = kb8x8 ? 0 : iArg12;
  const uint8_t* kpSigInc = kb8x8 ? SignificantCoeffCtxInc8x8[iArg12 & 1] : nullptr;
  const uint32_t* kpWeight = kb8x8 ? TrellisWeight8x8 : TrellisWeight4x4;
  const uint32_t kuiLambda2 = static_cast<uint32_t>(iLambda2);

  uint8_t x[10];
  for (int k = 0; k < 8; ++k) x[k] = static_cast<uint8_t>(uiLevelState0 >> (8 * k));
  x[8] = static_cast<uint8_t>(uiLevelState1);
  x[9] = static_cast<uint8_t>(uiLevelState1 >> 8);

  alignas(16) uint16_t uiAbsOrig[kSize];
  alignas(16) uint16_t uiAbsQuant[kSize];
  Isa::Magnitudes(pOrigCoef, uiAbsOrig, kSize);
  Isa::Magnitudes(pQuantCoef, uiAbsQuant, kSize);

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
    const uint32_t kuiW = kpWeight[p];
    const uint32_t kuiAbsO = uiAbsOrig[p];
    uint32_t uiSig0 = 0, uiSig1Last0 = 0, uiSig1Last1 = 0;
    if (i != kSize - 1) {
      const uint32_t s = pSigState[kb8x8 ? kpSigInc[i] : i];
      const uint32_t t = pLastState[kb8x8 ? LastCoeffCtxInc8x8[i] : i];
      uiSig0 = CabacEntropyCost[s];
      uiSig1Last0 = CabacEntropyCost[s ^ 1] + CabacEntropyCost[t];
      uiSig1Last1 = CabacEntropyCost[s ^ 1] + CabacEntropyCost[t ^ 1];
    }
    const uint32_t a = uiAbsQuant[i];
    if (a == 0) {
      uint64_t uiD[2];
      Isa::Distortions(pDequantMf[p], kuiAbsO, kuiW, 0, 0, 0, false, uiD);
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
    Isa::Distortions(pDequantMf[p], kuiAbsO, kuiW, kuiL0, kuiL1, 0, false, uiD);
    if (i == 0) {
      Isa::Distortions(pDequantMf[p], kuiAbsO, kuiW, kuiL0, kuiL1, pOrigCoef[p] < 0 ? 1u : 0u, true, uiD0);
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
            const uint32_t kuiOther = n == 7 ? src.uiState[kC9] : x[n + 2];
            uiBits = CabacEntropyCost[src.uiState[kC0] ^ 1] + uiSig1Last0 + kuiEsc + kpUnary[kuiOther];
            uiSt[kC0] = CabacStateTransition[src.uiState[kC0]][1];
            if (n == 6) uiSt[kC8] = CabacUnaryStateTransition[r][x[8]];
            if (n == 7) uiSt[kC9] = CabacUnaryStateTransition[r][src.uiState[kC9]];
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
    if (!kb8x8) {
      for (int k = 0; k < 16; ++k) pLevel[k] = 0;
    }
    return 0;
  }
  uint32_t uiChain = pPre[iBest].uiChain;
  for (int32_t i = kiFirst; i <= iLast; ++i) {
    const uint32_t kuiLink = uiLink[uiChain];
    const int32_t L = static_cast<int32_t>(kuiLink >> 16);
    const uint32_t p = pScan[i];
    pLevel[p] = static_cast<int16_t>(pLevel[p] < 0 ? -L : L);
    uiChain = kuiLink & 0xFFFF;
  }
  return 1;
}

}  // namespace
