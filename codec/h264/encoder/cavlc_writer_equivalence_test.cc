// The CAVLC block and residual writers against a plain reference writer kept
// here: identical bits, writer state and results over random input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// Reversed levels and runs, one level at a time.
int32_t ReferenceParamCal(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                          int32_t iEndIdx) {
  int32_t j = iEndIdx;
  while (j >= 0 && pCoffLevel[j] == 0) --j;
  int32_t iTotalCoeff = 0;
  int32_t iTotalZeros = 0;
  while (j >= 0) {
    pLevel[iTotalCoeff] = pCoffLevel[j];
    int32_t iRun = 0;
    --j;
    while (j >= 0 && pCoffLevel[j] == 0) {
      ++iRun;
      --j;
    }
    pRun[iTotalCoeff++] = static_cast<uint8_t>(iRun);
    iTotalZeros += iRun;
  }
  *pTotalCoeff = iTotalCoeff;
  return iTotalZeros;
}

// residual_block_cavlc() written element by element through BsWriteBits.
int32_t ReferenceBlock(const int16_t* pCoffLevel, int32_t iEndIdx, bool bCoded, int32_t iBlockKind, int32_t iNc,
                       SBitWriter* pBs) {
  int16_t iLevel[16];
  uint8_t uiRun[16];
  int32_t iTotalCoeff = 0;
  int32_t iTotalZeros = 0;
  if (bCoded) iTotalZeros = ReferenceParamCal(pCoffLevel, uiRun, iLevel, &iTotalCoeff, iEndIdx);
  int32_t iTrailingOnes = 0;
  while (iTrailingOnes < iTotalCoeff && iTrailingOnes < 3 &&
         (iLevel[iTrailingOnes] == 1 || iLevel[iTrailingOnes] == -1)) {
    ++iTrailingOnes;
  }
  const SVlcCode16& kToken = g_kCoeffToken[g_kuiNcMapTable[iNc]][iTotalCoeff][iTrailingOnes];
  BsWriteBits(pBs, kToken.uiLen, kToken.uiCode);
  if (iTotalCoeff == 0) return ENC_RETURN_SUCCESS;
  for (int32_t i = 0; i < iTrailingOnes; ++i) BsWriteOneBit(pBs, iLevel[i] < 0 ? 1 : 0);

  int32_t iSuffixLength = (iTotalCoeff > 10 && iTrailingOnes < 3) ? 1 : 0;
  for (int32_t i = iTrailingOnes; i < iTotalCoeff; ++i) {
    const int32_t L = iLevel[i];
    int32_t iLevelCode = L > 0 ? 2 * L - 2 : -2 * L - 1;
    if (i == iTrailingOnes && iTrailingOnes < 3) iLevelCode -= 2;
    int32_t iPrefix;
    int32_t iSuffixBits;
    uint32_t uiSuffix;
    if (iSuffixLength == 0 && iLevelCode < 14) {
      iPrefix = iLevelCode;
      iSuffixBits = 0;
      uiSuffix = 0;
    } else if (iSuffixLength == 0 && iLevelCode < 30) {
      iPrefix = 14;
      iSuffixBits = 4;
      uiSuffix = static_cast<uint32_t>(iLevelCode - 14);
    } else if ((iLevelCode >> iSuffixLength) < 15) {
      iPrefix = iLevelCode >> iSuffixLength;
      iSuffixBits = iSuffixLength;
      uiSuffix = static_cast<uint32_t>(iLevelCode - (iPrefix << iSuffixLength));
    } else {
      int32_t e = iLevelCode - (15 << iSuffixLength);
      if (e > 2047) return ENC_RETURN_VLCOVERFLOWFOUND;
      if (iSuffixLength == 0) e -= 15;
      iPrefix = 15;
      iSuffixBits = 12;
      uiSuffix = static_cast<uint32_t>(e);
    }
    for (int32_t z = 0; z < iPrefix; ++z) BsWriteOneBit(pBs, 0);
    BsWriteOneBit(pBs, 1);
    if (iSuffixBits > 0) BsWriteBits(pBs, iSuffixBits, uiSuffix);
    if (iSuffixLength == 0) iSuffixLength = 1;
    if (iSuffixLength < 6 && (L < 0 ? -L : L) > (3 << (iSuffixLength - 1))) ++iSuffixLength;
  }
  if (iTotalCoeff <= iEndIdx) {
    const SVlcCode& k = iBlockKind == CHROMA_DC ? g_kChromaDcTotalZeros[iTotalCoeff][iTotalZeros]
                                                : g_kTotalZeros[iTotalCoeff][iTotalZeros];
    BsWriteBits(pBs, k.uiLen, k.uiCode);
  }
  int32_t iZerosLeft = iTotalZeros;
  for (int32_t i = 0; i < iTotalCoeff - 1 && iZerosLeft > 0; ++i) {
    const SVlcCode16& k = g_kRunBefore[iZerosLeft > 7 ? 7 : iZerosLeft][uiRun[i]];
    BsWriteBits(pBs, k.uiLen, k.uiCode);
    iZerosLeft -= uiRun[i];
  }
  return ENC_RETURN_SUCCESS;
}

// The portable routine behind another pointer: the writer's called path.
int32_t CalledParamCal(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                       int32_t iEndIdx) {
  return CavlcParamCal_c(pCoffLevel, pRun, pLevel, pTotalCoeff, iEndIdx);
}

// Levels of one block: sparse or dense, small, medium or up to escapes and beyond.
void RandomLevels(std::mt19937& rng, int16_t* p, int n) {
  const int density = static_cast<int>(rng() % 101);
  const int pick = static_cast<int>(rng() % 8);
  const int range = pick < 4 ? 2 : pick < 6 ? 20 : pick < 7 ? 400 : 3100;
  for (int i = 0; i < n; ++i) {
    p[i] = 0;
    if (static_cast<int>(rng() % 100) < density) {
      p[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
    }
  }
}

struct WriterPair {
  std::vector<uint8_t> bufA, bufB;
  SBitWriter a{}, b{};

  // Both writers at the same random bit position, with room for `room` bytes.
  WriterPair(std::mt19937& rng, size_t room) : bufA(room + 64, 0xA5), bufB(room + 64, 0xA5) {
    const int lead = static_cast<int>(rng() % 64);
    InitBits(&a, bufA.data(), static_cast<int32_t>(room));
    InitBits(&b, bufB.data(), static_cast<int32_t>(room));
    for (int i = 0; i < lead; ++i) {
      const uint32_t bit = rng() & 1;
      BsWriteOneBit(&a, bit);
      BsWriteOneBit(&b, bit);
    }
  }

  void ExpectSame(const char* what, int iter) const {
    ASSERT_EQ(a.pBufCur - a.pBufStart, b.pBufCur - b.pBufStart) << what << " " << iter;
    ASSERT_EQ(a.iFreeBits, b.iFreeBits) << what << " " << iter;
    ASSERT_EQ(a.uiBitCache, b.uiBitCache) << what << " " << iter;
    ASSERT_EQ(a.bOverflow, b.bOverflow) << what << " " << iter;
    ASSERT_EQ(0, std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(a.pBufCur - a.pBufStart)))
        << what << " " << iter;
  }
};

TEST(CavlcWriterEquivalenceTest, BlocksMatchTheReferenceWriter) {
  std::mt19937 rng(2929);
  int refused = 0, overflowed = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    const int kind = 1 + static_cast<int>(rng() % 4);
    const int endIdx = kind == CHROMA_DC ? 3 : (kind == LUMA_4x4 ? 15 : 14);
    const int nC = kind == CHROMA_DC ? kCavlcChromaDcNc : static_cast<int>(rng() % 17);
    const bool coded = rng() % 8 != 0;
    alignas(16) int16_t levels[16] = {};
    RandomLevels(rng, levels, endIdx + 1);
    // Mostly ample room; sometimes a buffer that runs out inside the block.
    const size_t room = rng() % 4 == 0 ? rng() % 40 : 4096;
    WriterPair w(rng, room);
    const PCavlcParamCalFunc pf = iter % 2 ? CavlcParamCal_c : CalledParamCal;
    int16_t lv1[16], lv2[16];
    uint8_t run1[16], run2[16];
    int32_t tc1 = -1, tc2 = -2;
    ASSERT_EQ(CavlcParamCal_c(levels, run1, lv1, &tc1, endIdx), ReferenceParamCal(levels, run2, lv2, &tc2, endIdx));
    ASSERT_EQ(tc1, tc2);
    for (int i = 0; i < tc1; ++i) ASSERT_TRUE(lv1[i] == lv2[i] && run1[i] == run2[i]) << iter << " at " << i;
    const int32_t r1 = VaroCavlcWriteResidualBlock(pf, levels, endIdx, coded, kind, nC, &w.a);
    const int32_t r2 = ReferenceBlock(levels, endIdx, coded, kind, nC, &w.b);
    ASSERT_EQ(r1, r2) << iter;
    w.ExpectSame("block", iter);
    refused += r1 != 0;
    overflowed += w.a.bOverflow;
  }
  // Both failure paths were exercised.
  EXPECT_GT(refused, 100);
  EXPECT_GT(overflowed, 100);
}

// Every set of non-zero positions of a luma block, so every run_before
// combination (the writer gathers them in one 32-bit word).
TEST(CavlcWriterEquivalenceTest, EveryPositionSetMatchesTheReferenceWriter) {
  std::mt19937 rng(16);
  for (uint32_t mask = 0; mask < (1u << 16); ++mask) {
    alignas(16) int16_t levels[16] = {};
    for (int i = 0; i < 16; ++i) {
      const int v = static_cast<int>(rng() % 8) - 4;  // -4..4 without 0
      if (mask & (1u << i)) levels[i] = static_cast<int16_t>(v < 0 ? v : v + 1);
    }
    const int nC = static_cast<int>(mask % 17);
    WriterPair w(rng, 4096);
    const int32_t r1 = VaroCavlcWriteResidualBlock(CavlcParamCal_c, levels, 15, true, LUMA_4x4, nC, &w.a);
    const int32_t r2 = ReferenceBlock(levels, 15, true, LUMA_4x4, nC, &w.b);
    ASSERT_EQ(r1, r2) << mask;
    w.ExpectSame("positions", static_cast<int>(mask));
  }
}

TEST(CavlcWriterEquivalenceTest, MacroblockResidualsMatchTheReferenceWriter) {
  std::mt19937 rng(4747);
  static const uint32_t kTypes[4] = {MB_TYPE_INTRA4x4, MB_TYPE_INTRA16x16, MB_TYPE_16x16, MB_TYPE_8x8};
  for (int iter = 0; iter < 20000; ++iter) {
    alignas(16) int16_t dct[408] = {};
    for (int b = 0; b < 25; ++b) RandomLevels(rng, dct + 16 * b, 16);
    RandomLevels(rng, dct + 400, 8);
    SMbCache cache{};
    cache.pDct = dct;
    for (uint8_t& c : cache.iNonZeroCoeffCount) {
      c = rng() % 5 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 17);
    }
    SMB mb{};
    mb.uiMbType = kTypes[rng() % 4];
    mb.uiCbp = static_cast<uint8_t>(rng() % 48);

    SVaroFuncPtrList funcs{};
    funcs.pfCavlcParamCal = iter % 3 == 0 ? CalledParamCal : CavlcParamCal_c;
    sVaroEncCtx ctx{};
    ctx.pFuncList = &funcs;
    SSlice slice{};
    slice.sMbCache = cache;
    const size_t room = rng() % 4 == 0 ? rng() % 400 : 8192;
    WriterPair w(rng, room);
    slice.pBsWriter = &w.a;
    const int32_t r1 = VaroCavlcMbResidual(&ctx, &slice, &mb);

    // The same blocks in the same order through the reference writer.
    const uint8_t* nzc = cache.iNonZeroCoeffCount;
    const auto nc = [&](int pos) {
      const bool l = nzc[pos - 1] != 0xFF, t = nzc[pos - 8] != 0xFF;
      if (l && t) return (nzc[pos - 1] + nzc[pos - 8] + 1) >> 1;
      return l ? static_cast<int>(nzc[pos - 1]) : t ? static_cast<int>(nzc[pos - 8]) : 0;
    };
    struct B {
      const int16_t* p;
      int endIdx, kind, nC;
      bool coded;
    };
    std::vector<B> blocks;
    const uint32_t cbp = mb.uiCbp;
    if (mb.uiMbType == MB_TYPE_INTRA16x16) {
      blocks.push_back({dct + 256, 15, LUMA_4x4, nc(g_kuiLumaBlockCachePos[0]), true});
      for (int n = 0; n < 16 && (cbp & 15); ++n) {
        const int pos = g_kuiLumaBlockCachePos[n];
        blocks.push_back({dct + 16 * n, 14, I16_LUMA_AC, nc(pos), nzc[pos] > 0});
      }
    } else {
      for (int n = 0; n < 16; ++n) {
        const int pos = g_kuiLumaBlockCachePos[n];
        if (cbp & (1u << (n / 4))) blocks.push_back({dct + 16 * n, 15, LUMA_4x4, nc(pos), nzc[pos] > 0});
      }
    }
    if (cbp >= 16) {
      for (int c = 0; c < 2; ++c) blocks.push_back({dct + 400 + 4 * c, 3, CHROMA_DC, kCavlcChromaDcNc, true});
    }
    for (int k = 0; k < 8 && (cbp & 32); ++k) {
      const int pos = g_kuiChromaAcCachePos[k];
      blocks.push_back({dct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4)), 14, CHROMA_AC, nc(pos), nzc[pos] > 0});
    }
    int32_t r2 = ENC_RETURN_SUCCESS;
    for (const B& b : blocks) {
      if (ReferenceBlock(b.p, b.endIdx, b.coded, b.kind, b.nC, &w.b) != ENC_RETURN_SUCCESS) {
        r2 = ENC_RETURN_VLCOVERFLOWFOUND;
        break;
      }
    }
    ASSERT_EQ(r1, r2) << iter;
    w.ExpectSame("macroblock", iter);
  }
}

}  // namespace
}  // namespace VaroEnc
