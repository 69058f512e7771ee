#include "codec/h264/encoder/cavlc_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder/slice_header.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using namespace testing_syntax;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Reader tables, laid out as the standard prints them: one row per
// (TrailingOnes, TotalCoeff) with the codes of the five nC columns.
struct TokenRow {
  int t1, tc;
  const char* col[5];
};
const TokenRow kTokenRows[] = {
    {0, 0, {"1", "11", "1111", "000011", "01"}},
    {0, 1, {"000101", "001011", "001111", "000000", "000111"}},
    {1, 1, {"01", "10", "1110", "000001", "1"}},
    {0, 2, {"00000111", "000111", "001011", "000100", "000100"}},
    {1, 2, {"000100", "00111", "01111", "000101", "000110"}},
    {2, 2, {"001", "011", "1101", "000110", "001"}},
    {0, 3, {"000000111", "0000111", "001000", "001000", "000011"}},
    {1, 3, {"00000110", "001010", "01100", "001001", "0000011"}},
    {2, 3, {"0000101", "001001", "01110", "001010", "0000010"}},
    {3, 3, {"00011", "0101", "1100", "001011", "000101"}},
    {0, 4, {"0000000111", "00000111", "0001111", "001100", "000010"}},
    {1, 4, {"000000110", "000110", "01010", "001101", "00000011"}},
    {2, 4, {"00000101", "000101", "01011", "001110", "00000010"}},
    {3, 4, {"000011", "0100", "1011", "001111", "0000000"}},
    {0, 5, {"00000000111", "00000100", "0001011", "010000", ""}},
    {1, 5, {"0000000110", "0000110", "01000", "010001", ""}},
    {2, 5, {"000000101", "0000101", "01001", "010010", ""}},
    {3, 5, {"0000100", "00110", "1010", "010011", ""}},
    {0, 6, {"0000000001111", "000000111", "0001001", "010100", ""}},
    {1, 6, {"00000000110", "00000110", "001110", "010101", ""}},
    {2, 6, {"0000000101", "00000101", "001101", "010110", ""}},
    {3, 6, {"00000100", "001000", "1001", "010111", ""}},
    {0, 7, {"0000000001011", "00000001111", "0001000", "011000", ""}},
    {1, 7, {"0000000001110", "000000110", "001010", "011001", ""}},
    {2, 7, {"00000000101", "000000101", "001001", "011010", ""}},
    {3, 7, {"000000100", "000100", "1000", "011011", ""}},
    {0, 8, {"0000000001000", "00000001011", "00001111", "011100", ""}},
    {1, 8, {"0000000001010", "00000001110", "0001110", "011101", ""}},
    {2, 8, {"0000000001101", "00000001101", "0001101", "011110", ""}},
    {3, 8, {"0000000100", "0000100", "01101", "011111", ""}},
    {0, 9, {"00000000001111", "000000001111", "00001011", "100000", ""}},
    {1, 9, {"00000000001110", "00000001010", "00001110", "100001", ""}},
    {2, 9, {"0000000001001", "00000001001", "0001010", "100010", ""}},
    {3, 9, {"00000000100", "000000100", "001100", "100011", ""}},
    {0, 10, {"00000000001011", "000000001011", "000001111", "100100", ""}},
    {1, 10, {"00000000001010", "000000001110", "00001010", "100101", ""}},
    {2, 10, {"00000000001101", "000000001101", "00001101", "100110", ""}},
    {3, 10, {"0000000001100", "00000001100", "0001100", "100111", ""}},
    {0, 11, {"000000000001111", "000000001000", "000001011", "101000", ""}},
    {1, 11, {"000000000001110", "000000001010", "000001110", "101001", ""}},
    {2, 11, {"00000000001001", "000000001001", "00001001", "101010", ""}},
    {3, 11, {"00000000001100", "00000001000", "00001100", "101011", ""}},
    {0, 12, {"000000000001011", "0000000001111", "000001000", "101100", ""}},
    {1, 12, {"000000000001010", "0000000001110", "000001010", "101101", ""}},
    {2, 12, {"000000000001101", "0000000001101", "000001101", "101110", ""}},
    {3, 12, {"00000000001000", "000000001100", "00001000", "101111", ""}},
    {0, 13, {"0000000000001111", "0000000001011", "0000001101", "110000", ""}},
    {1, 13, {"000000000000001", "0000000001010", "000000111", "110001", ""}},
    {2, 13, {"000000000001001", "0000000001001", "000001001", "110010", ""}},
    {3, 13, {"000000000001100", "0000000001100", "000001100", "110011", ""}},
    {0, 14, {"0000000000001011", "0000000000111", "0000001001", "110100", ""}},
    {1, 14, {"0000000000001110", "00000000001011", "0000001100", "110101", ""}},
    {2, 14, {"0000000000001101", "0000000000110", "0000001011", "110110", ""}},
    {3, 14, {"000000000001000", "0000000001000", "0000001010", "110111", ""}},
    {0, 15, {"0000000000000111", "00000000001001", "0000000101", "111000", ""}},
    {1, 15, {"0000000000001010", "00000000001000", "0000001000", "111001", ""}},
    {2, 15, {"0000000000001001", "00000000001010", "0000000111", "111010", ""}},
    {3, 15, {"0000000000001100", "0000000000001", "0000000110", "111011", ""}},
    {0, 16, {"0000000000000100", "00000000000111", "0000000001", "111100", ""}},
    {1, 16, {"0000000000000110", "00000000000110", "0000000100", "111101", ""}},
    {2, 16, {"0000000000000101", "00000000000101", "0000000011", "111110", ""}},
    {3, 16, {"0000000000001000", "00000000000100", "0000000010", "111111", ""}},
};

// total_zeros for 4x4 blocks: one column string list per TotalCoeff.
const std::vector<std::vector<std::string>> kTotalZeros = {
    {},
    {"1", "011", "010", "0011", "0010", "00011", "00010", "000011", "000010", "0000011", "0000010", "00000011",
     "00000010", "000000011", "000000010", "000000001"},
    {"111", "110", "101", "100", "011", "0101", "0100", "0011", "0010", "00011", "00010", "000011", "000010",
     "000001", "000000"},
    {"0101", "111", "110", "101", "0100", "0011", "100", "011", "0010", "00011", "00010", "000001", "00001",
     "000000"},
    {"00011", "111", "0101", "0100", "110", "101", "100", "0011", "011", "0010", "00010", "00001", "00000"},
    {"0101", "0100", "0011", "111", "110", "101", "100", "011", "0010", "00001", "0001", "00000"},
    {"000001", "00001", "111", "110", "101", "100", "011", "010", "0001", "001", "000000"},
    {"000001", "00001", "101", "100", "011", "11", "010", "0001", "001", "000000"},
    {"000001", "0001", "00001", "011", "11", "10", "010", "001", "000000"},
    {"000001", "000000", "0001", "11", "10", "001", "01", "00001"},
    {"00001", "00000", "001", "11", "10", "01", "0001"},
    {"0000", "0001", "001", "010", "1", "011"},
    {"0000", "0001", "01", "1", "001"},
    {"000", "001", "1", "01"},
    {"00", "01", "1"},
    {"0", "1"},
};
const std::vector<std::vector<std::string>> kChromaDcTotalZeros = {
    {}, {"1", "01", "001", "000"}, {"1", "01", "00"}, {"1", "0"}};
const std::vector<std::vector<std::string>> kRunBefore = {
    {},
    {"1", "0"},
    {"1", "01", "00"},
    {"11", "10", "01", "00"},
    {"11", "10", "01", "001", "000"},
    {"11", "10", "011", "010", "001", "000"},
    {"11", "000", "001", "011", "010", "101", "100"},
    {"111", "110", "101", "100", "011", "010", "001", "0001", "00001", "000001", "0000001", "00000001",
     "000000001", "0000000001", "00000000001"},
};

// Reads one prefix-free code: the index of the matching string.
int ReadCode(BitReader* r, const std::vector<std::string>& codes) {
  std::string bits;
  while (bits.size() < 17) {
    bits.push_back(r->Bit() ? '1' : '0');
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == bits) return static_cast<int>(i);
    }
  }
  return -1;
}

int NcColumn(int nC) {
  if (nC == -1) return 4;
  if (nC < 2) return 0;
  if (nC < 4) return 1;
  if (nC < 8) return 2;
  return 3;
}

// residual_block_cavlc() read back into coefficient positions 0..maxNumCoeff-1.
struct Block {
  std::vector<int> levels;  // by scan position
  int totalCoeff = 0;
  bool ok = true;
};

Block ReadResidualBlock(BitReader* r, int nC, int maxNumCoeff) {
  Block b;
  b.levels.assign(static_cast<size_t>(maxNumCoeff), 0);
  const int column = NcColumn(nC);
  std::string bits;
  int t1 = -1, tc = -1;
  while (bits.size() < 17 && tc < 0) {
    bits.push_back(r->Bit() ? '1' : '0');
    for (const TokenRow& row : kTokenRows) {
      if (row.col[column][0] != '\0' && bits == row.col[column]) {
        t1 = row.t1;
        tc = row.tc;
      }
    }
  }
  if (tc < 0) {
    b.ok = false;
    return b;
  }
  b.totalCoeff = tc;
  if (tc == 0) return b;
  std::vector<int> level(static_cast<size_t>(tc));
  int suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
  for (int i = 0; i < tc; ++i) {
    if (i < t1) {
      level[i] = r->Bit() ? -1 : 1;
      continue;
    }
    int prefix = 0;
    while (r->Bit() == 0 && prefix < 32) ++prefix;
    int levelCode = (std::min(15, prefix) << suffixLength);
    int suffixSize = suffixLength;
    if (prefix == 14 && suffixLength == 0) suffixSize = 4;
    if (prefix >= 15) suffixSize = prefix - 3;
    if (suffixSize > 0) levelCode += static_cast<int>(r->U(suffixSize));
    if (prefix >= 15 && suffixLength == 0) levelCode += 15;
    if (prefix >= 16) levelCode += (1 << (prefix - 3)) - 4096;
    if (i == t1 && t1 < 3) levelCode += 2;
    level[i] = (levelCode % 2 == 0) ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
    if (suffixLength == 0) suffixLength = 1;
    if (std::abs(level[i]) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
  }
  int totalZeros = 0;
  if (tc < maxNumCoeff) {
    totalZeros = ReadCode(r, maxNumCoeff == 4 ? kChromaDcTotalZeros[tc] : kTotalZeros[tc]);
  }
  std::vector<int> run(static_cast<size_t>(tc), 0);
  int zerosLeft = totalZeros;
  for (int i = 0; i < tc - 1; ++i) {
    run[i] = zerosLeft > 0 ? ReadCode(r, kRunBefore[std::min(zerosLeft, 7)]) : 0;
    zerosLeft -= run[i];
  }
  run[tc - 1] = zerosLeft;
  int coeffNum = -1;
  for (int i = tc - 1; i >= 0; --i) {
    coeffNum += run[i] + 1;
    if (coeffNum >= maxNumCoeff) {
      b.ok = false;
      return b;
    }
    b.levels[coeffNum] = level[i];
  }
  return b;
}

Bytes WriteBlock(const std::vector<int16_t>& levels, int endIdx, int kind, int nC, int32_t* pResult) {
  OwnedWriter w;
  int16_t buf[16] = {};
  for (size_t i = 0; i < levels.size(); ++i) buf[i] = levels[i];
  *pResult = VaroCavlcWriteResidualBlock(CavlcParamCal_c, buf, endIdx, true, kind, nC, &w.bs);
  return w.Flushed();
}

TEST(CavlcWriterTest, ParamCalReturnsReversedLevelsAndRuns) {
  const int16_t levels[16] = {0, 3, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t run[16];
  int16_t out[16];
  int32_t tc = -1;
  EXPECT_EQ(CavlcParamCal_c(levels, run, out, &tc, 15), 4);
  ASSERT_EQ(tc, 3);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(run[0], 1);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(run[1], 2);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(run[2], 1);
  const int16_t zeros[16] = {};
  EXPECT_EQ(CavlcParamCal_c(zeros, run, out, &tc, 15), 0);
  EXPECT_EQ(tc, 0);
}

TEST(CavlcWriterTest, TablesArePrefixFreeAndCbpMapsArePermutations) {
  for (int column = 0; column < 5; ++column) {
    std::vector<std::string> codes;
    for (int tc = 0; tc <= 16; ++tc) {
      for (int t1 = 0; t1 < 4; ++t1) {
        const SVlcCode16& k = g_kCoeffToken[column][tc][t1];
        if (k.uiLen == 0) continue;
        std::string s;
        for (int b = k.uiLen - 1; b >= 0; --b) s.push_back((k.uiCode >> b) & 1 ? '1' : '0');
        codes.push_back(s);
      }
    }
    for (size_t i = 0; i < codes.size(); ++i) {
      for (size_t j = 0; j < codes.size(); ++j) {
        if (i != j) {
          EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << column << " " << codes[i] << " " << codes[j];
        }
      }
    }
  }
  std::vector<bool> seenIntra(48), seenInter(48);
  for (int cbp = 0; cbp < 48; ++cbp) {
    seenIntra[g_kuiCbpIntraToCodeNum[cbp]] = true;
    seenInter[g_kuiCbpInterToCodeNum[cbp]] = true;
  }
  for (int i = 0; i < 48; ++i) EXPECT_TRUE(seenIntra[i] && seenInter[i]) << i;
  EXPECT_EQ(g_kuiCbpIntraToCodeNum[47], 0u);
  EXPECT_EQ(g_kuiCbpInterToCodeNum[0], 0u);
  EXPECT_EQ(g_kuiCbpInterToCodeNum[47], 12u);
}

// Random blocks of every kind and nC read back exactly.
TEST(CavlcWriterTest, RandomBlocksRoundTrip) {
  std::mt19937 rng(29);
  for (int iter = 0; iter < 20000; ++iter) {
    const int kind = 1 + static_cast<int>(rng() % 4);
    const int endIdx = kind == CHROMA_DC ? 3 : (kind == LUMA_4x4 ? 15 : 14);
    const int nC = kind == CHROMA_DC ? kCavlcChromaDcNc : static_cast<int>(rng() % 17);
    const int density = static_cast<int>(rng() % 100);
    const int range = (rng() % 4 == 0) ? 1000 : ((rng() % 2) ? 3 : 40);
    std::vector<int16_t> levels(static_cast<size_t>(endIdx + 1));
    for (int16_t& l : levels) {
      if (static_cast<int>(rng() % 100) < density) {
        l = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      }
    }
    int32_t result = -1;
    const Bytes bytes = WriteBlock(levels, endIdx, kind, nC, &result);
    ASSERT_EQ(result, 0);
    BitReader r(bytes);
    const Block b = ReadResidualBlock(&r, nC == kCavlcChromaDcNc ? -1 : nC, endIdx + 1);
    ASSERT_TRUE(b.ok) << iter << " kind " << kind << " nC " << nC << " levels " << ::testing::PrintToString(levels);
    for (int i = 0; i <= endIdx; ++i) ASSERT_EQ(b.levels[i], levels[i]) << iter << " at " << i;
    EXPECT_LT(r.BitsLeft(), 8u);  // everything written was read
  }
}

TEST(CavlcWriterTest, FullBlocksCarryNoTotalZeros) {
  struct Case {
    int kind, endIdx;
  };
  for (const Case& c : {Case{LUMA_4x4, 15}, Case{CHROMA_DC, 3}, Case{I16_LUMA_AC, 14}}) {
    std::vector<int16_t> levels(static_cast<size_t>(c.endIdx + 1), 2);
    const int nC = c.kind == CHROMA_DC ? kCavlcChromaDcNc : 0;
    int32_t result = -1;
    OwnedWriter w;
    int16_t buf[16] = {};
    std::copy(levels.begin(), levels.end(), buf);
    result = VaroCavlcWriteResidualBlock(CavlcParamCal_c, buf, c.endIdx, true, c.kind, nC, &w.bs);
    ASSERT_EQ(result, 0);
    const int bitsWithout = BsGetBitsPos(&w.bs);
    // One fewer coefficient needs total_zeros: the block grows.
    buf[0] = 0;
    OwnedWriter w2;
    VaroCavlcWriteResidualBlock(CavlcParamCal_c, buf, c.endIdx, true, c.kind, nC, &w2.bs);
    BitReader r(w.Flushed());
    const Block b = ReadResidualBlock(&r, c.kind == CHROMA_DC ? -1 : 0, c.endIdx + 1);
    EXPECT_EQ(b.totalCoeff, c.endIdx + 1);
    EXPECT_EQ(static_cast<int>(r.Pos()), bitsWithout);
  }
}

TEST(CavlcWriterTest, LevelEscapeLimits) {
  // A single level: suffixLength 0, no trailing ones.
  for (int level = -1040; level <= 1040; ++level) {
    if (level >= -1 && level <= 1) continue;
    std::vector<int16_t> levels(16, 0);
    levels[0] = static_cast<int16_t>(level);
    int32_t result = -1;
    const Bytes bytes = WriteBlock(levels, 15, LUMA_4x4, 0, &result);
    if (level < -1032 || level > 1033) {
      EXPECT_EQ(result, ENC_RETURN_VLCOVERFLOWFOUND) << level;
      continue;
    }
    ASSERT_EQ(result, 0) << level;
    BitReader r(bytes);
    const Block b = ReadResidualBlock(&r, 0, 16);
    ASSERT_EQ(b.levels[0], level);
  }
  // Five levels of 100 raise suffixLength to 6; then levelCode 3007 is the last that fits.
  for (int last : {-1504, 1504, 1505, -1505}) {
    std::vector<int16_t> levels = {static_cast<int16_t>(last), 100, 100, 100, 100, 100};
    levels.resize(16);
    int32_t result = -1;
    const Bytes bytes = WriteBlock(levels, 15, LUMA_4x4, 0, &result);
    const bool fits = last == -1504 || last == 1504;
    EXPECT_EQ(result, fits ? 0 : ENC_RETURN_VLCOVERFLOWFOUND) << last;
    if (fits) {
      BitReader r(bytes);
      EXPECT_EQ(ReadResidualBlock(&r, 0, 16).levels[0], last);
    }
  }
}

// ---------------------------------------------------------------------------
// Macroblock level.

// One macroblock as the test describes it.
struct MbDesc {
  uint32_t type = MB_TYPE_SKIP;
  uint8_t subType[4] = {SUB_MB_TYPE_8x8, SUB_MB_TYPE_8x8, SUB_MB_TYPE_8x8, SUB_MB_TYPE_8x8};
  int8_t ref[4] = {};
  SMVUnitXY mv[16] = {};
  SMVUnitXY mvp[16] = {};
  uint8_t i16Mode = 2;
  uint8_t chromaMode = 0;
  int8_t prevFlag[16] = {};
  int8_t remMode[16] = {};
  uint8_t cbp = 0;
  uint8_t qp = 26;
  uint8_t transform8x8 = 0;
  uint8_t transform8x8Allowed = 1;
  int16_t dct[408] = {};
};

// Non-zero counts of one macroblock after writing.
struct MbCounts {
  uint8_t luma[16] = {};  // raster
  uint8_t cb[4] = {}, cr[4] = {};
};

int CountNonZero(const int16_t* p, int n) {
  int c = 0;
  for (int i = 0; i < n; ++i) c += p[i] != 0;
  return c;
}

MbCounts CountsOf(const MbDesc& d) {
  MbCounts c;
  if (d.type == MB_TYPE_SKIP) return c;
  for (int n = 0; n < 16; ++n) {
    const int raster = g_kuiBlockToRaster[n];
    const int pos = g_kuiLumaBlockCachePos[n];
    (void)pos;
    if (d.type == MB_TYPE_INTRA16x16) {
      c.luma[raster] = (d.cbp & 15) ? static_cast<uint8_t>(CountNonZero(d.dct + 16 * n, 15)) : 0;
    } else {
      c.luma[raster] = (d.cbp & (1 << (n / 4))) ? static_cast<uint8_t>(CountNonZero(d.dct + 16 * n, 16)) : 0;
    }
  }
  for (int k = 0; k < 4; ++k) {
    c.cb[k] = (d.cbp & 32) ? static_cast<uint8_t>(CountNonZero(d.dct + 272 + 16 * k, 15)) : 0;
    c.cr[k] = (d.cbp & 32) ? static_cast<uint8_t>(CountNonZero(d.dct + 336 + 16 * k, 15)) : 0;
  }
  return c;
}

// Cache of counts of a macroblock and its left and top neighbours.
void FillNzcCache(uint8_t* nzc, const MbCounts& self, const MbCounts* left, const MbCounts* top) {
  std::memset(nzc, 0, 48);
  for (int by = 0; by < 4; ++by) {
    for (int bx = 0; bx < 4; ++bx) nzc[9 + 8 * by + bx] = self.luma[4 * by + bx];
    nzc[8 + 8 * by] = left ? left->luma[4 * by + 3] : 0xFF;
  }
  for (int bx = 0; bx < 4; ++bx) nzc[1 + bx] = top ? top->luma[12 + bx] : 0xFF;
  for (int cy = 0; cy < 2; ++cy) {
    for (int cx = 0; cx < 2; ++cx) {
      nzc[14 + 8 * cy + cx] = self.cb[2 * cy + cx];
      nzc[38 + 8 * cy + cx] = self.cr[2 * cy + cx];
    }
    nzc[13 + 8 * cy] = left ? left->cb[2 * cy + 1] : 0xFF;
    nzc[37 + 8 * cy] = left ? left->cr[2 * cy + 1] : 0xFF;
  }
  for (int cx = 0; cx < 2; ++cx) {
    nzc[6 + cx] = top ? top->cb[2 + cx] : 0xFF;
    nzc[30 + cx] = top ? top->cr[2 + cx] : 0xFF;
  }
}

// The records the writer reads, set up for one slice.
class MbWriterFixture {
 public:
  explicit MbWriterFixture(int32_t sliceType, size_t bufferSize = 1 << 20, int refs = 1, bool t8x8 = false,
                           int chromaOffset = 0)
      : buffer_(bufferSize) {
    param_.FillDefault();
    param_.bEnableTransform8x8 = t8x8;
    pps_.uiChromaQpIndexOffset = static_cast<int8_t>(chromaOffset);
    pps_.iPicInitQp = 26;
    layer_.pPps = &pps_;
    ctx_.pSvcParam = &param_;
    ctx_.pCurDqLayer = &layer_;
    ctx_.eSliceType = sliceType;
    InitBits(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
    slice_.pBsWriter = &bs_;
    slice_.sSliceHeader.eSliceType = sliceType;
    slice_.sSliceHeader.uiNumRefIdxL0Active = static_cast<uint8_t>(refs);
    slice_.sMbCache.pPrevIntra4x4PredModeFlag = prev_;
    slice_.sMbCache.pRemIntra4x4PredModeFlag = rem_;
    slice_.sMbCache.pDct = dct_;
    slice_.uiLastMbQp = 26;
  }

  int32_t Write(MbDesc& d, const MbCounts* left = nullptr, const MbCounts* top = nullptr) {
    SMB& mb = mb_;
    mb = SMB{};
    mb.uiMbType = d.type;
    std::memcpy(mb.uiSubMbType, d.subType, 4);
    std::memcpy(refs_, d.ref, 4);
    std::memcpy(mvs_, d.mv, sizeof(mvs_));
    mb.pRefIndex = refs_;
    mb.sMv = mvs_;
    mb.uiCbp = d.cbp;
    mb.uiLumaQp = d.qp;
    mb.bTransformSize8x8 = d.transform8x8;
    mb.bTransform8x8Allowed = d.transform8x8Allowed;
    SMbCache& cache = slice_.sMbCache;
    std::memcpy(cache.sMbMvp, d.mvp, sizeof(d.mvp));
    cache.uiLumaI16x16Mode = d.i16Mode;
    cache.uiChmaI8x8Mode = d.chromaMode;
    std::memcpy(prev_, d.prevFlag, 16);
    std::memcpy(rem_, d.remMode, 16);
    std::memcpy(dct_, d.dct, sizeof(dct_));
    FillNzcCache(cache.iNonZeroCoeffCount, CountsOf(d), left, top);
    const int32_t r = VaroWriteMbSyntaxCavlc(&ctx_, &slice_, &mb);
    d.transform8x8 = mb.bTransformSize8x8;
    return r;
  }

  Bytes Flushed() {
    SBitWriter copy = bs_;
    BsFlush(&copy);
    return Bytes(buffer_.begin(), buffer_.begin() + (copy.pBufCur - copy.pBufStart));
  }
  int Bits() const { return BsGetBitsPos(&bs_); }

  SMB mb_{};
  SSlice slice_{};
  SBitWriter bs_{};
  SVaroPicParamSet pps_{};
  SDqLayer layer_{};
  SVaroSvcCodingParam param_{};
  sVaroEncCtx ctx_{};

 private:
  Bytes buffer_;
  int8_t prev_[16] = {};
  int8_t rem_[16] = {};
  int8_t refs_[4] = {};
  SMVUnitXY mvs_[16] = {};
  alignas(16) int16_t dct_[408] = {};
};

// What a macroblock reads back as.
struct ParsedMb {
  uint32_t skipRun = 0;
  uint32_t mbType = 0;
  int transform8x8 = -1;
  uint32_t subType[4] = {};
  int ref[4] = {-1, -1, -1, -1};
  std::vector<std::pair<int, int>> mvd;
  uint32_t chromaMode = 0;
  int prevFlag[16] = {};
  int remMode[16] = {};
  uint32_t cbp = 0;
  int qpDelta = 0;
  bool hasQpDelta = false;
  int16_t dct[408] = {};
  MbCounts counts;
  bool ok = true;
};

constexpr uint8_t kCodeNumToCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                            16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                            8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCodeNumToCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                            14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                            17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

int NcFrom(const uint8_t* nzc, int pos) {
  const bool a = nzc[pos - 1] != 0xFF, b = nzc[pos - 8] != 0xFF;
  if (a && b) return (nzc[pos - 1] + nzc[pos - 8] + 1) >> 1;
  if (a) return nzc[pos - 1];
  if (b) return nzc[pos - 8];
  return 0;
}

// Parses one non-skipped macroblock (after mb_skip_run) from the standard's syntax.
ParsedMb ReadMb(BitReader* r, bool pSlice, int activeRefs, bool t8x8Mode, const MbCounts* left, const MbCounts* top) {
  ParsedMb m;
  const uint32_t t = r->Ue();
  m.mbType = t;
  bool intra4x4 = false, intra16 = false, p8x8 = false, p8x8ref0 = false;
  int parts = 0;
  uint32_t i16Type = 0;
  uint32_t it = t;
  if (pSlice) {
    if (t < 5) {
      parts = t == 0 ? 1 : (t < 3 ? 2 : 4);
      p8x8 = t >= 3;
      p8x8ref0 = t == 4;
    } else {
      it = t - 5;
    }
  }
  if (parts == 0) {
    if (it == 0) {
      intra4x4 = true;
    } else {
      intra16 = true;
      i16Type = it;
    }
  }
  if (intra4x4) {
    if (t8x8Mode) m.transform8x8 = static_cast<int>(r->Bit());
    for (int i = 0; i < 16; ++i) {
      m.prevFlag[i] = static_cast<int>(r->Bit());
      if (!m.prevFlag[i]) m.remMode[i] = static_cast<int>(r->U(3));
    }
    m.chromaMode = r->Ue();
  } else if (intra16) {
    m.chromaMode = r->Ue();
  } else if (p8x8) {
    for (int i = 0; i < 4; ++i) m.subType[i] = r->Ue();
    if (!p8x8ref0 && activeRefs > 1) {
      for (int i = 0; i < 4; ++i) m.ref[i] = activeRefs == 2 ? static_cast<int>(!r->Bit()) : static_cast<int>(r->Ue());
    }
    static const int kSubParts[4] = {1, 2, 2, 4};
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < kSubParts[m.subType[i] & 3]; ++k) {
        const int x = r->Se();
        m.mvd.emplace_back(x, r->Se());
      }
    }
  } else {
    if (activeRefs > 1) {
      for (int i = 0; i < parts; ++i) m.ref[i] = activeRefs == 2 ? static_cast<int>(!r->Bit()) : static_cast<int>(r->Ue());
    }
    for (int i = 0; i < parts; ++i) {
      const int x = r->Se();
      m.mvd.emplace_back(x, r->Se());
    }
  }
  if (intra16) {
    m.cbp = ((i16Type - 1) / 4 % 3) << 4 | ((i16Type - 1) >= 12 ? 15 : 0);
  } else {
    const uint32_t code = r->Ue();
    if (code >= 48) {
      m.ok = false;
      return m;
    }
    m.cbp = (intra4x4 ? kCodeNumToCbpIntra : kCodeNumToCbpInter)[code];
    if (!intra4x4 && (m.cbp & 15) && t8x8Mode) {
      bool small = false;
      if (p8x8) {
        for (int i = 0; i < 4; ++i) small |= m.subType[i] != 0;
      }
      if (!small) m.transform8x8 = static_cast<int>(r->Bit());
    }
  }
  if (m.cbp == 0 && !intra16) return m;
  m.hasQpDelta = true;
  m.qpDelta = r->Se();

  // Residual, with nC from the counts read so far.
  uint8_t nzc[48];
  MbCounts& c = m.counts;
  const auto refill = [&] { FillNzcCache(nzc, c, left, top); };
  refill();
  const auto store = [&](int16_t* dst, const Block& b, int n) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(b.levels[i]);
    if (!b.ok) m.ok = false;
  };
  if (intra16) {
    store(m.dct + 256, ReadResidualBlock(r, NcFrom(nzc, 9), 16), 16);
    if (m.cbp & 15) {
      for (int n = 0; n < 16; ++n) {
        const Block b = ReadResidualBlock(r, NcFrom(nzc, g_kuiLumaBlockCachePos[n]), 15);
        store(m.dct + 16 * n, b, 15);
        c.luma[g_kuiBlockToRaster[n]] = static_cast<uint8_t>(b.totalCoeff);
        refill();
      }
    }
  } else {
    for (int n = 0; n < 16; ++n) {
      if (!(m.cbp & (1 << (n / 4)))) continue;
      const Block b = ReadResidualBlock(r, NcFrom(nzc, g_kuiLumaBlockCachePos[n]), 16);
      store(m.dct + 16 * n, b, 16);
      c.luma[g_kuiBlockToRaster[n]] = static_cast<uint8_t>(b.totalCoeff);
      refill();
    }
  }
  if (m.cbp >= 16) {
    store(m.dct + 400, ReadResidualBlock(r, -1, 4), 4);
    store(m.dct + 404, ReadResidualBlock(r, -1, 4), 4);
  }
  if (m.cbp & 32) {
    for (int k = 0; k < 8; ++k) {
      const int pos = g_kuiChromaAcCachePos[k];
      const Block b = ReadResidualBlock(r, NcFrom(nzc, pos), 15);
      store(m.dct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4)), b, 15);
      (k < 4 ? c.cb[k] : c.cr[k - 4]) = static_cast<uint8_t>(b.totalCoeff);
      refill();
    }
  }
  return m;
}

TEST(CavlcWriterTest, SkippedMacroblocksLeaveTheirRunPending) {
  MbWriterFixture f(P_SLICE, 1 << 16, 1, false, 2);
  f.slice_.uiLastMbQp = 40;
  for (int i = 0; i < 5; ++i) {
    MbDesc skip;
    skip.qp = 3;
    EXPECT_EQ(f.Write(skip), 0);
    EXPECT_EQ(f.mb_.uiLumaQp, 40);
    EXPECT_EQ(f.mb_.uiChromaQp, g_kuiChromaQpTable[42]);
  }
  EXPECT_EQ(f.Bits(), 0);
  EXPECT_EQ(f.slice_.iMbSkipRun, 5);

  MbDesc p;
  p.type = MB_TYPE_16x16;
  p.mv[0] = {4, -2};
  EXPECT_EQ(f.Write(p), 0);
  EXPECT_EQ(f.slice_.iMbSkipRun, 0);
  MbDesc p2 = p;
  EXPECT_EQ(f.Write(p2), 0);
  BitReader r(f.Flushed());
  EXPECT_EQ(r.Ue(), 5u);  // the run before the first coded macroblock
  ParsedMb a = ReadMb(&r, true, 1, false, nullptr, nullptr);
  EXPECT_EQ(a.mbType, 0u);
  EXPECT_EQ(a.mvd, (std::vector<std::pair<int, int>>{{4, -2}}));
  EXPECT_EQ(r.Ue(), 0u);  // mb_skip_run 0 is still written: the single bit 1
  ReadMb(&r, true, 1, false, nullptr, nullptr);
}

TEST(CavlcWriterTest, MacroblockTypesInPSlices) {
  struct Case {
    const char* name;
    MbDesc mb;
    int refs;
    uint32_t mbType;
    std::vector<int> refsRead;
  };
  std::vector<Case> cases;
  {
    Case c{"I4x4 in P", {}, 1, 5, {-1, -1, -1, -1}};
    c.mb.type = MB_TYPE_INTRA4x4;
    for (int i = 0; i < 16; ++i) {
      c.mb.prevFlag[i] = i & 1;
      c.mb.remMode[i] = static_cast<int8_t>(i % 8);
    }
    cases.push_back(c);
  }
  {
    Case c{"I16x16 in P", {}, 1, 5 + 1 + 3 + 4 * 2 + 12, {-1, -1, -1, -1}};
    c.mb.type = MB_TYPE_INTRA16x16;
    c.mb.i16Mode = 3;
    c.mb.cbp = 47;
    c.mb.dct[0] = 1;
    c.mb.dct[272] = 1;
    cases.push_back(c);
  }
  {
    Case c{"P8x8 all ref 0", {}, 3, 4, {-1, -1, -1, -1}};
    c.mb.type = MB_TYPE_8x8;
    c.mb.subType[1] = SUB_MB_TYPE_8x4;
    c.mb.subType[2] = SUB_MB_TYPE_4x8;
    c.mb.subType[3] = SUB_MB_TYPE_4x4;
    for (int i = 0; i < 16; ++i) c.mb.mv[i] = {static_cast<int16_t>(i), static_cast<int16_t>(-i)};
    cases.push_back(c);
  }
  {
    Case c{"P8x8 refs", {}, 3, 3, {0, 2, 1, 0}};
    c.mb.type = MB_TYPE_8x8;
    c.mb.ref[1] = 2;
    c.mb.ref[2] = 1;
    cases.push_back(c);
  }
  {
    Case c{"P16x16 two refs", {}, 2, 0, {1, -1, -1, -1}};
    c.mb.type = MB_TYPE_16x16;
    c.mb.ref[0] = 1;
    cases.push_back(c);
  }
  {
    Case c{"P16x8 two refs", {}, 2, 1, {0, 1, -1, -1}};
    c.mb.type = MB_TYPE_16x8;
    c.mb.ref[2] = 1;
    c.mb.mv[8] = {7, 9};
    c.mb.mvp[1] = {1, 1};
    cases.push_back(c);
  }
  {
    Case c{"P8x16 four refs", {}, 4, 2, {3, 0, -1, -1}};
    c.mb.type = MB_TYPE_8x16;
    c.mb.ref[0] = 3;
    c.mb.mv[2] = {-7, 9};
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MbWriterFixture f(P_SLICE, 1 << 16, c.refs);
    ASSERT_EQ(f.Write(c.mb), 0);
    BitReader r(f.Flushed());
    EXPECT_EQ(r.Ue(), 0u);
    const ParsedMb m = ReadMb(&r, true, c.refs, false, nullptr, nullptr);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.mbType, c.mbType);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.ref[i], c.refsRead[i]) << i;
    EXPECT_LT(r.BitsLeft(), 8u);
    if (c.mb.type == MB_TYPE_INTRA4x4) {
      for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(m.prevFlag[i], c.mb.prevFlag[i]);
        if (!m.prevFlag[i]) {
          EXPECT_EQ(m.remMode[i], c.mb.remMode[i]);
        }
      }
    }
    if (c.mb.type == MB_TYPE_16x8) {
      EXPECT_EQ(m.mvd[1], (std::pair<int, int>{6, 8}));
    }
    if (c.mb.type == MB_TYPE_8x8 && c.mbType == 4) {
      // 1 + 2 + 2 + 4 vectors, first 4x4 of each sub-partition in order.
      const std::vector<std::pair<int, int>> expect = {{0, 0},   {2, -2},   {6, -6},   {8, -8},  {9, -9},
                                                       {10, -10}, {11, -11}, {14, -14}, {15, -15}};
      EXPECT_EQ(m.mvd, expect);
    }
  }
}

TEST(CavlcWriterTest, Intra16x16WithoutCbpWritesQpDeltaAndDcOnly) {
  MbWriterFixture f(I_SLICE);
  MbDesc d;
  d.type = MB_TYPE_INTRA16x16;
  d.cbp = 0;
  d.qp = 30;
  d.dct[256] = 5;
  d.dct[259] = -2;
  d.dct[3] = 9;  // an AC level that must not be written
  ASSERT_EQ(f.Write(d), 0);
  BitReader r(f.Flushed());
  const ParsedMb m = ReadMb(&r, false, 1, false, nullptr, nullptr);
  EXPECT_EQ(m.mbType, 1u + 2u);
  EXPECT_TRUE(m.hasQpDelta);
  EXPECT_EQ(m.qpDelta, 4);
  EXPECT_EQ(m.dct[256], 5);
  EXPECT_EQ(m.dct[259], -2);
  EXPECT_EQ(m.dct[3], 0);
  EXPECT_LT(r.BitsLeft(), 8u);
  EXPECT_EQ(f.slice_.uiLastMbQp, 30);
}

TEST(CavlcWriterTest, Transform8x8FlagOnlyWithLumaResidual) {
  MbWriterFixture f(P_SLICE, 1 << 16, 1, true);
  MbDesc d;
  d.type = MB_TYPE_16x16;
  d.cbp = 16;  // chroma DC only
  d.transform8x8 = 1;
  d.dct[400] = 3;
  ASSERT_EQ(f.Write(d), 0);
  EXPECT_EQ(d.transform8x8, 0);
  MbDesc e = d;
  e.cbp = 1;
  e.transform8x8 = 1;
  e.dct[0] = 1;
  ASSERT_EQ(f.Write(e), 0);
  EXPECT_EQ(e.transform8x8, 1);
  BitReader r(f.Flushed());
  r.Ue();
  ParsedMb a = ReadMb(&r, true, 1, true, nullptr, nullptr);
  EXPECT_EQ(a.transform8x8, -1);
  EXPECT_EQ(a.cbp, 16u);
  r.Ue();
  ParsedMb b = ReadMb(&r, true, 1, true, nullptr, nullptr);
  EXPECT_EQ(b.transform8x8, 1);
  EXPECT_EQ(b.dct[0], 1);
}

TEST(CavlcWriterTest, QpDeltaWrapsModulo52) {
  MbWriterFixture f(I_SLICE);
  f.slice_.uiLastMbQp = 10;
  MbDesc up;
  up.type = MB_TYPE_INTRA16x16;
  up.qp = 37;  // +27
  MbDesc down = up;
  down.qp = 10;  // -27
  ASSERT_EQ(f.Write(up), 0);
  ASSERT_EQ(f.Write(down), 0);
  BitReader r(f.Flushed());
  EXPECT_EQ(ReadMb(&r, false, 1, false, nullptr, nullptr).qpDelta, -25);
  EXPECT_EQ(ReadMb(&r, false, 1, false, nullptr, nullptr).qpDelta, 25);
}

TEST(CavlcWriterTest, ReserveRefusalIsASliceBufferOverflow) {
  for (uint8_t cbp : {0, 47}) {
    SCOPED_TRACE(static_cast<int>(cbp));
    // 800 bytes left after the macroblock are refused, 801 accepted.
    MbWriterFixture small(P_SLICE, 800);
    MbDesc d;
    d.type = MB_TYPE_16x16;
    d.cbp = cbp;
    d.dct[0] = 1;
    EXPECT_EQ(small.Write(d), ENC_RETURN_SLICE_BUFFER_OVERFLOW);
    MbWriterFixture enough(P_SLICE, 900);
    EXPECT_EQ(enough.Write(d), 0);
  }
  MbWriterFixture edge(P_SLICE, 801);
  MbDesc noResidual;
  noResidual.type = MB_TYPE_16x16;
  EXPECT_EQ(edge.Write(noResidual), 0);
  MbWriterFixture f(P_SLICE, 1 << 16);
  MbDesc big;
  big.type = MB_TYPE_16x16;
  big.cbp = 1;
  big.dct[0] = 2000;
  EXPECT_EQ(f.Write(big), ENC_RETURN_VLCOVERFLOWFOUND);
  // Skipped macroblocks are exempt from the reserve.
  MbWriterFixture tiny(P_SLICE, 8);
  MbDesc skip;
  EXPECT_EQ(tiny.Write(skip), 0);
}

// ---------------------------------------------------------------------------
// Whole pictures decoded by ffmpeg and by the test reader.

MbDesc RandomMb(std::mt19937& rng, bool pSlice, bool interior) {
  MbDesc d;
  const int pick = static_cast<int>(rng() % (pSlice ? 8 : 2));
  static const uint32_t kTypes[8] = {MB_TYPE_INTRA4x4, MB_TYPE_INTRA16x16, MB_TYPE_16x16, MB_TYPE_16x8,
                                     MB_TYPE_8x16,     MB_TYPE_8x8,        MB_TYPE_SKIP,  MB_TYPE_16x16};
  d.type = kTypes[pick];
  d.qp = static_cast<uint8_t>(20 + rng() % 16);
  if (d.type == MB_TYPE_SKIP) return d;
  // Modes that need neighbours only where the neighbours exist.
  d.chromaMode = interior ? static_cast<uint8_t>(rng() % 7) : 0;
  d.i16Mode = interior ? static_cast<uint8_t>(rng() % 7) : 2;
  for (int i = 0; i < 16; ++i) {
    d.prevFlag[i] = interior ? static_cast<int8_t>(rng() % 2) : 1;
    d.remMode[i] = static_cast<int8_t>(rng() % 8);
  }
  for (int i = 0; i < 4; ++i) d.subType[i] = static_cast<uint8_t>(1 << (rng() % 4));
  for (int i = 0; i < 16; ++i) {
    d.mv[i] = {static_cast<int16_t>(static_cast<int>(rng() % 64) - 32),
               static_cast<int16_t>(static_cast<int>(rng() % 64) - 32)};
  }
  d.cbp = static_cast<uint8_t>(rng() % 48);
  if (d.type == MB_TYPE_INTRA16x16) d.cbp = static_cast<uint8_t>((d.cbp & 0x30) | ((rng() % 2) ? 15 : 0));
  const auto fill = [&](int16_t* p, int n, int range) {
    const int density = static_cast<int>(rng() % 100);
    for (int i = 0; i < n; ++i) {
      if (static_cast<int>(rng() % 100) < density) p[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
    }
  };
  for (int n = 0; n < 16; ++n) {
    const bool coded = d.type == MB_TYPE_INTRA16x16 ? (d.cbp & 15) != 0 : (d.cbp & (1 << (n / 4))) != 0;
    if (coded) fill(d.dct + 16 * n, d.type == MB_TYPE_INTRA16x16 ? 15 : 16, 6);
  }
  if (d.type == MB_TYPE_INTRA16x16) fill(d.dct + 256, 16, 20);
  if (d.cbp >= 16) fill(d.dct + 400, 8, 10);
  if (d.cbp & 32) {
    for (int k = 0; k < 8; ++k) fill(d.dct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4)), 15, 4);
  }
  return d;
}

// A stream of an IDR I picture and a P picture of random macroblocks.
TEST(CavlcWriterTest, RandomPicturesDecodeInFfmpegAndReadBack) {
  const int W = 6, H = 4;
  SSpatialLayerConfig layer{};
  layer.iVideoWidth = 16 * W;
  layer.iVideoHeight = 16 * H;
  layer.uiProfileIdc = 66;
  SSpatialLayerInternal internal{};
  internal.iActualWidth = 16 * W;
  internal.iActualHeight = 16 * H;
  internal.fOutputFrameRate = 30.f;
  SVaroSeqParamSet sps;
  VaroInitSps(&sps, &layer, &internal, 1, 0, true, 1, false);
  SVaroPicParamSet pps{};
  VaroInitPps(&pps, &sps, nullptr, 0, true, false, false, false, 0);

  Bytes stream;
  {
    OwnedWriter w;
    VaroWriteSpsRbsp(&sps, &w.bs, nullptr);
    Append(&stream, PackNal(NAL_UNIT_SPS, 3, w.Bytes()));
    OwnedWriter p;
    VaroWritePpsRbsp(&pps, &p.bs, nullptr);
    Append(&stream, PackNal(NAL_UNIT_PPS, 3, p.Bytes()));
  }
  std::mt19937 rng(2029);
  std::vector<std::vector<MbDesc>> pictures;
  std::vector<int> headerBits;
  for (int pic = 0; pic < 2; ++pic) {
    const bool pSlice = pic == 1;
    MbWriterFixture f(pSlice ? P_SLICE : I_SLICE);
    f.pps_ = pps;
    SDqLayer& dq = f.layer_;
    dq.pSps = &sps;
    dq.pPps = &f.pps_;
    dq.sLayerInfo.bIdrFlag = pSlice ? 0 : 1;
    dq.uiNalRefIdc = 3;
    dq.iLoopFilterDisableIdc = 0;
    f.param_.sDependencyLayers[0].iFrameNum = pic;
    f.param_.sDependencyLayers[0].iPoc = 2 * pic;
    f.ctx_.iGlobalQp = 28;
    SSlice& slice = f.slice_;
    slice.sSliceHeader.pSps = &sps;
    slice.sSliceHeader.pPps = &f.pps_;
    slice.sSliceHeader.sRefReordering[0].uiReorderingOfPicNumsIdc = 3;
    VaroPrepareSliceHeader(&f.ctx_, &dq, &slice);
    VaroWriteAvcSliceHeader(&f.ctx_, &f.bs_, &dq, &slice, nullptr);
    headerBits.push_back(f.Bits());
    slice.uiLastMbQp = 28;

    std::vector<MbDesc> mbs(static_cast<size_t>(W * H));
    std::vector<MbCounts> counts(mbs.size());
    for (int i = 0; i < W * H; ++i) {
      const int x = i % W, y = i / W;
      mbs[i] = RandomMb(rng, pSlice, x > 0 && y > 0);
      ASSERT_EQ(f.Write(mbs[i], x > 0 ? &counts[i - 1] : nullptr, y > 0 ? &counts[i - W] : nullptr), 0);
      counts[i] = CountsOf(mbs[i]);
    }
    if (pSlice && f.slice_.iMbSkipRun > 0) BsWriteUE(&f.bs_, static_cast<uint32_t>(f.slice_.iMbSkipRun));
    BsRbspTrailingBits(&f.bs_);
    ASSERT_FALSE(f.bs_.bOverflow);
    const Bytes rbsp = f.Flushed();
    Append(&stream, PackNal(pSlice ? NAL_UNIT_CODED_SLICE : NAL_UNIT_CODED_SLICE_IDR, 3, rbsp));

    // The test reader parses the slice data back.
    BitReader r(rbsp);
    r.U(headerBits.back());
    std::vector<MbCounts> readCounts(mbs.size());
    uint32_t pendingSkip = 0;
    for (int i = 0; i < W * H; ++i) {
      const int x = i % W, y = i / W;
      if (mbs[i].type == MB_TYPE_SKIP) continue;
      if (pSlice) {
        pendingSkip = r.Ue();
        int expectRun = 0;
        for (int j = i - 1; j >= 0 && mbs[j].type == MB_TYPE_SKIP; --j) ++expectRun;
        ASSERT_EQ(pendingSkip, static_cast<uint32_t>(expectRun)) << i;
      }
      const ParsedMb m = ReadMb(&r, pSlice, 1, false, x > 0 ? &readCounts[i - 1] : nullptr,
                                y > 0 ? &readCounts[i - W] : nullptr);
      ASSERT_TRUE(m.ok) << i;
      readCounts[i] = m.counts;
      EXPECT_EQ(m.cbp, mbs[i].cbp) << i;
      for (int k = 0; k < 408; ++k) ASSERT_EQ(m.dct[k], mbs[i].dct[k]) << i << " " << k;
    }
    pictures.push_back(mbs);
  }

  LUMEN_REQUIRE_TOOL("ffmpeg");
  TempFile file(stream);
  const auto [status, out] =
      RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -err_detect +explode -f h264 -i " + file.Path() +
                 " -f rawvideo -pix_fmt yuv420p -y /dev/null");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.empty()) << out;
  const auto [st2, frames] = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames -of csv=p=0 " +
                                        file.Path());
  EXPECT_EQ(frames.substr(0, 1), "2") << frames;
}

// QP deltas of +27 and -27 are wrapped, and a decoder lands on the intended
// QPs: the DC levels below reconstruct to values that depend on the QP.
TEST(CavlcWriterTest, WrappedQpDeltasDecodeToTheIntendedQp) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  SSpatialLayerConfig layer{};
  layer.iVideoWidth = 48;
  layer.iVideoHeight = 16;
  layer.uiProfileIdc = 66;
  SSpatialLayerInternal internal{};
  internal.iActualWidth = 48;
  internal.iActualHeight = 16;
  internal.fOutputFrameRate = 30.f;
  SVaroSeqParamSet sps;
  VaroInitSps(&sps, &layer, &internal, 1, 0, true, 1, false);
  MbWriterFixture f(I_SLICE);
  VaroInitPps(&f.pps_, &sps, nullptr, 0, true, false, false, false, 0);
  f.layer_.pSps = &sps;
  f.layer_.sLayerInfo.bIdrFlag = 1;
  f.layer_.uiNalRefIdc = 3;
  f.layer_.iLoopFilterDisableIdc = 1;  // no deblocking: samples stay as reconstructed
  f.ctx_.iGlobalQp = 10;
  f.slice_.sSliceHeader.pSps = &sps;
  f.slice_.sSliceHeader.pPps = &f.pps_;
  VaroPrepareSliceHeader(&f.ctx_, &f.layer_, &f.slice_);
  VaroWriteAvcSliceHeader(&f.ctx_, &f.bs_, &f.layer_, &f.slice_, nullptr);
  f.slice_.uiLastMbQp = 10;

  MbDesc mbs[3];
  const uint8_t qps[3] = {10, 37, 10};
  const int16_t dc[3] = {0, 4, 40};
  MbCounts counts[3];
  for (int i = 0; i < 3; ++i) {
    mbs[i].type = MB_TYPE_INTRA16x16;
    mbs[i].i16Mode = 2;  // DC
    mbs[i].qp = qps[i];
    mbs[i].dct[256] = dc[i];
    ASSERT_EQ(f.Write(mbs[i], i > 0 ? &counts[i - 1] : nullptr, nullptr), 0);
    counts[i] = CountsOf(mbs[i]);
  }
  BsRbspTrailingBits(&f.bs_);
  Bytes stream;
  OwnedWriter sw, pw;
  VaroWriteSpsRbsp(&sps, &sw.bs, nullptr);
  VaroWritePpsRbsp(&f.pps_, &pw.bs, nullptr);
  Append(&stream, PackNal(NAL_UNIT_SPS, 3, sw.Bytes()));
  Append(&stream, PackNal(NAL_UNIT_PPS, 3, pw.Bytes()));
  Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3, f.Flushed()));

  TempFile in(stream);
  TempFile out(Bytes{}, ".gray");
  const auto [status, log] = RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -err_detect +explode -f h264 -i " +
                                        in.Path() + " -f rawvideo -pix_fmt yuv420p -y " + out.Path());
  ASSERT_EQ(status, 0) << log;
  FILE* fp = std::fopen(out.Path().c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  Bytes luma(48 * 16);
  ASSERT_EQ(std::fread(luma.data(), 1, luma.size(), fp), luma.size());
  std::fclose(fp);
  // Intra16x16 DC level L at QP q over a flat prediction p.
  const auto reconstruct = [](int p, int L, int q) {
    static const int kScale[6] = {160, 176, 208, 224, 256, 288};
    const int s = L * kScale[q % 6];
    const int dcY = q >= 36 ? s << (q / 6 - 6) : (s + (1 << (5 - q / 6))) >> (6 - q / 6);
    return p + ((dcY + 32) >> 6);
  };
  const int mb1 = reconstruct(128, 4, 37);
  const int mb2 = reconstruct(mb1, 40, 10);
  EXPECT_EQ(mb1, 139);
  EXPECT_EQ(mb2, 144);
  EXPECT_NE(reconstruct(128, 4, 36), mb1);
  EXPECT_NE(reconstruct(mb1, 40, 11), mb2);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 48; ++x) {
      const int expect = x < 16 ? 128 : (x < 32 ? mb1 : mb2);
      ASSERT_EQ(luma[y * 48 + x], expect) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace VaroEnc
