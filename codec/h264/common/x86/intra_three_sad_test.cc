// Intra three-mode SADs against the vertical, horizontal and DC predictions
// built from their neighbours in the test, with the named edge cases.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/intra_three_sad_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/testing/kernel_harness.h"

namespace {

// Selects the block size, where the neighbours are read from, the DC rule and the order of the
// three results.
enum class Kind { kLuma4, kLuma8Edge, kChroma, kLuma16 };

// One kernel under test. level is turned into flags by LevelFlags, and the tests skip the kernel
// when HostCanRun rejects them.
struct Kernel {
  const char* name;
  PIntraSadThreeModesFunc fn;
  Kind kind;
  const char* level;
};

const std::vector<Kernel>& Kernels() {
  static const std::vector<Kernel> k = {
      {"IntraSadThreeModes4x4_mmxext", IntraSadThreeModes4x4_mmxext, Kind::kLuma4, "mmxext"},
      {"IntraSadThreeModes8x8_mmxext", IntraSadThreeModes8x8_mmxext, Kind::kLuma8Edge, "mmxext"},
      {"IntraChromaSadThreeModes8x8_mmxext", IntraChromaSadThreeModes8x8_mmxext, Kind::kChroma, "mmxext"},
      {"IntraChromaSadThreeModes8x8_ssse3", IntraChromaSadThreeModes8x8_ssse3, Kind::kChroma, "ssse3"},
      {"IntraChromaSadThreeModes8x8_avx2", IntraChromaSadThreeModes8x8_avx2, Kind::kChroma, "avx2"},
      {"IntraSadThreeModes16x16_mmxext", IntraSadThreeModes16x16_mmxext, Kind::kLuma16, "mmxext"},
      {"IntraSadThreeModes16x16_sse2", IntraSadThreeModes16x16_sse2, Kind::kLuma16, "sse2"},
      {"IntraSadThreeModes16x16_ssse3", IntraSadThreeModes16x16_ssse3, Kind::kLuma16, "ssse3"},
      {"IntraSadThreeModes16x16_avx2", IntraSadThreeModes16x16_avx2, Kind::kLuma16, "avx2"},
  };
  return k;
}

// The edge-array luma form and chroma both fall through to 8.
int Size(Kind k) { return k == Kind::kLuma4 ? 4 : k == Kind::kLuma16 ? 16 : 8; }

// A source block (stride 16), a reconstruction area (stride 32, block at
// row 1, column 16, both 16-byte aligned) and an edge array.
struct Block {
  alignas(64) uint8_t src[16 * 16];
  // Row 0 holds the top neighbours and the block starts at byte 48, so its left neighbours sit in
  // column 15. A 16x16 block fills columns 16 to 31 of rows 1 to 16.
  alignas(64) uint8_t rec[32 * 18];
  uint8_t edge[32];
  uint8_t* Rec() { return rec + 32 + 16; }
  // Top and Left hide the two neighbour layouts, so Predict works the same way for the edge array
  // and the reconstruction area.
  uint8_t Top(Kind k, int x) { return k == Kind::kLuma8Edge ? edge[16 + x] : Rec()[-32 + x]; }
  uint8_t Left(Kind k, int y) { return k == Kind::kLuma8Edge ? edge[14 - y] : Rec()[32 * y - 1]; }
  // Samples are drawn from 0 to range - 1; range must be at least 1, as it is a divisor.
  void Fill(std::mt19937& rng, int range) {
    for (auto& v : src) v = static_cast<uint8_t>(rng() % range);
    for (auto& v : rec) v = static_cast<uint8_t>(rng() % range);
    for (auto& v : edge) v = static_cast<uint8_t>(rng() % range);
  }
};

// Prediction at (x, y) for mode 0 V, 1 H, 2 DC.
int Predict(Block& b, Kind k, int mode, int x, int y) {
  const int n = Size(k);
  if (mode == 0) return b.Top(k, x);
  if (mode == 1) return b.Left(k, y);
  // The start index lets chroma sum either half of the row above; sumL does the same for the left
  // column.
  auto sumT = [&](int from, int count) {
    int s = 0;
    for (int i = from; i < from + count; ++i) s += b.Top(k, i);
    return s;
  };
  auto sumL = [&](int from, int count) {
    int s = 0;
    for (int i = from; i < from + count; ++i) s += b.Left(k, i);
    return s;
  };
  if (k != Kind::kChroma) {
    // The shift is log2(2n), the number of neighbours, and half of that count is added for
    // rounding: n = 8 gives (sum + 8) >> 4.
    const int shift = n == 4 ? 3 : n == 8 ? 4 : 5;
    return (sumT(0, n) + sumL(0, n) + (1 << (shift - 1))) >> shift;
  }
  // A chroma quadrant touching only one block edge uses that edge alone, four samples, while the
  // two on the main diagonal average eight.
  const bool right = x >= 4, bottom = y >= 4;
  if (!right && !bottom) return (sumT(0, 4) + sumL(0, 4) + 4) >> 3;
  if (right && !bottom) return (sumT(4, 4) + 2) >> 2;
  if (!right && bottom) return (sumL(4, 4) + 2) >> 2;
  return (sumT(4, 4) + sumL(4, 4) + 4) >> 3;
}

// {V, H, DC} in the luma order or {DC, H, V} for chroma.
std::vector<int32_t> Expected(Block& b, Kind k) {
  const int n = Size(k);
  // Sums plain absolute differences sample by sample, independent of the vector code, then puts
  // them in the order the kernel reports.
  int sad[3] = {0, 0, 0};
  for (int mode = 0; mode < 3; ++mode)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) sad[mode] += std::abs(b.src[16 * y + x] - Predict(b, k, mode, x, y));
  if (k == Kind::kChroma) return {sad[2], sad[1], sad[0]};
  return {sad[0], sad[1], sad[2]};
}

std::vector<int32_t> RunKernel(const Kernel& kn, Block& b) {
  // A SAD cannot be negative, so a result left at -1 fails the comparison. The fourth entry
  // catches a write past the three results.
  int32_t out[4] = {-1, -1, -1, 0x5A5A5A5A};
  kn.fn(b.src, kn.kind == Kind::kLuma8Edge ? b.edge : b.Rec(), out);
  EXPECT_EQ(out[3], 0x5A5A5A5A) << kn.name << " wrote past its three results";
  return {out[0], out[1], out[2]};
}

TEST(IntraThreeModeSadTest, MatchesPredictionsOnRandomBlocks) {
  // The generator is shared by all kernels, so each sees different blocks, and skipping one
  // changes the data of those after it.
  std::mt19937 rng(3);
  for (const Kernel& k : Kernels()) {
    if (!h264test::HostCanRun(h264test::LevelFlags(k.level))) continue;
    for (int trial = 0; trial < 40; ++trial) {
      Block b;
      // Odd trials use the full byte range. Even trials use ranges from 8 to 46, which keep source
      // and prediction close and the SADs small.
      b.Fill(rng, trial % 2 ? 256 : 8 + trial);
      ASSERT_EQ(RunKernel(k, b), Expected(b, k.kind)) << k.name << " trial " << trial;
    }
  }
}

TEST(IntraThreeModeSadTest, NamedCases) {
  for (const Kernel& k : Kernels()) {
    if (!h264test::HostCanRun(h264test::LevelFlags(k.level))) continue;
    const int n = Size(k.kind);
    // A source equal to its vertical prediction.
    {
      // Seeding inside the loop gives each kernel the same block.
      std::mt19937 rng(11);
      Block b;
      b.Fill(rng, 256);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) b.src[16 * y + x] = b.Top(k.kind, x);
      const std::vector<int32_t> got = RunKernel(k, b);
      // The vertical SAD is entry 0 for luma and entry 2 for chroma. The full comparison that
      // follows also checks the other two modes.
      EXPECT_EQ(got[k.kind == Kind::kChroma ? 2 : 0], 0) << k.name;
      EXPECT_EQ(got, Expected(b, k.kind)) << k.name;
    }
    // 255 everywhere against zero neighbours: n*n*255 in each entry.
    {
      // With zero neighbours all three predictions are 0, the DC rounding term being too small to
      // lift it.
      Block b;
      std::memset(b.src, 255, sizeof(b.src));
      std::memset(b.rec, 0, sizeof(b.rec));
      std::memset(b.edge, 0, sizeof(b.edge));
      const int32_t all = n * n * 255;
      EXPECT_EQ(RunKernel(k, b), (std::vector<int32_t>{all, all, all})) << k.name;
      if (n == 16) {
        // The largest possible 16x16 SAD, too big for a signed 16-bit total.
        EXPECT_EQ(all, 65280);
      }
    }
  }
}

// Top neighbours 200 and left 10: quadrant DCs 105, 200, 10, 105 against a
// flat source of 100.
TEST(IntraThreeModeSadTest, ChromaQuadrantDc) {
  for (const Kernel& k : Kernels()) {
    if (k.kind != Kind::kChroma || !h264test::HostCanRun(h264test::LevelFlags(k.level))) continue;
    // edge stays unset here, which is fine because chroma reads its neighbours from rec alone.
    Block b;
    std::memset(b.src, 100, sizeof(b.src));
    std::memset(b.rec, 0, sizeof(b.rec));
    for (int x = 0; x < 8; ++x) b.Rec()[-32 + x] = 200;
    for (int y = 0; y < 8; ++y) b.Rec()[32 * y - 1] = 10;
    // Each quadrant has 16 samples, and their distances from 100 are 5, 100, 90 and 5, so the DC
    // total is 3200. The horizontal and vertical entries are 64 samples at distance 90 and 100.
    // The expected values are written out rather than taken from Predict, so they check the
    // quadrant rule independently.
    const int32_t dc = 16 * (5 + 100 + 90 + 5);
    EXPECT_EQ(RunKernel(k, b), (std::vector<int32_t>{dc, 64 * 90, 64 * 100})) << k.name;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
