// Averages and copies over the sample planes, the vector entries that route
// to them, and the half-sample plane builders: results against the naive
// references and the portable forms, written extents on guarded buffers.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/plane_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/mc.h"
#include "codec/h264/testing/inter_reference.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::GuardedPlane;
using h264test::HostCanRun;
using h264test::LevelFlags;
using h264test::RefPlane;

// A 64-byte aligned buffer with 128 readable bytes on each side of every
// row, as a reference plane's border gives.
class PaddedArea {
 public:
  // A multiple of 64, so an offset chosen for row 0 keeps the same position in its 64-byte line on
  // the rows below.
  static constexpr int kStride = 256;
  // The extra 64 bytes leave room to round the base up to a 64-byte boundary; of the eight spare
  // rows, four lie before row 0 and four after the last.
  explicit PaddedArea(int rows, uint32_t seed) : buf_(static_cast<size_t>(kStride) * (rows + 8) + 64) {
    std::mt19937 rng(seed);
    for (auto& v : buf_) v = static_cast<uint8_t>(rng());
    base_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buf_.data()) + 63) & ~uintptr_t{63}) +
            4 * kStride;
  }
  // Row 0 starts 64-byte aligned; `offset` moves within and past it.
  uint8_t* At(int offset) { return base_ + offset; }

 private:
  std::vector<uint8_t> buf_;
  uint8_t* base_;
};

// Rows written by `run` into a 64-byte aligned destination of stride 64
// (poisoned), and whether every written row equals the rounded average.
struct AvgResult {
  int rows = 0;     // rows holding anything but poison
  int columns = 0;  // widest row written
  // Stays true when nothing was written, so callers also check rows and columns.
  bool exact = true;
};

// Finds the written box by looking for bytes that differ from the poison, then checks each byte of
// the box. A result that happens to equal the poison looks unwritten, so the run repeats with a
// second value: an average of 0xA5 is missed in the first pass and found in the second. A gap
// inside the box holds poison in both passes and cannot match the average in both.
AvgResult RunAverage(const std::function<void(uint8_t*, intptr_t)>& run, const uint8_t* s1, const uint8_t* s2,
                     intptr_t srcStride) {
  // Aligned for the widest aligned store in use, 32 bytes; 24 rows leave room to see an overrun
  // past the 18 rows a height of 17 may write.
  alignas(64) uint8_t dst[24 * 64];
  AvgResult r;
  for (uint8_t poison : {0xA5, 0x5A}) {
    memset(dst, poison, sizeof(dst));
    run(dst, 64);
    int rows = 0, columns = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 64; ++x)
        if (dst[y * 64 + x] != poison) {
          rows = std::max(rows, y + 1);
          columns = std::max(columns, x + 1);
        }
    r.rows = std::max(r.rows, rows);
    r.columns = std::max(r.columns, columns);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        if (dst[y * 64 + x] != ((s1[y * srcStride + x] + s2[y * srcStride + x] + 1) >> 1)) r.exact = false;
  }
  return r;
}

struct AvgKernel {
  const char* name;
  PPixelAvg2Func fn;
  const char* level;
  int width;      // columns written
  bool twoRows;   // rows in pairs
};

const std::vector<AvgKernel>& AvgKernels() {
  static const std::vector<AvgKernel> k = {
      {"PixelAvg2Width4_mmxext", PixelAvg2Width4_mmxext, "mmxext", 4, true},
      {"PixelAvg2Width8_mmxext", PixelAvg2Width8_mmxext, "mmxext", 8, true},
      {"PixelAvg2Width12_mmxext", PixelAvg2Width12_mmxext, "mmxext", 12, true},
      {"PixelAvg2Width16_mmxext", PixelAvg2Width16_mmxext, "mmxext", 16, true},
      {"PixelAvg2Width20_mmxext", PixelAvg2Width20_mmxext, "mmxext", 20, true},
      {"PixelAvg2Width16_sse2", PixelAvg2Width16_sse2, "sse2", 16, true},
      {"PixelAvg2Width20_sse2", PixelAvg2Width20_sse2, "sse2", 20, true},
      {"PixelAvg2Width20_avx2", PixelAvg2Width20_avx2, "avx2", 32, true},
  };
  return k;
}

// Every plain average at every source offset of a 64-byte line: the rounded
// average over exactly its width, rows in pairs (16x17 writes 18 rows).
TEST(PlaneAverageTest, PlainFormsAverageTheirWidthInRowPairs) {
  PaddedArea area(40, 1);
  for (const AvgKernel& k : AvgKernels()) {
    if (!HostCanRun(LevelFlags(k.level))) continue;
    // Steps of 3 visit 22 offsets from 0 to 63 and pass through every remainder modulo 16. The
    // second source follows by 0, 1 or 7 bytes, or lies one row down and 33 bytes right.
    for (int offset = 0; offset < 64; offset += 3)
      for (int delta : {0, 1, 7, 33 + PaddedArea::kStride}) {
        const uint8_t* s1 = area.At(offset);
        const uint8_t* s2 = area.At(offset + delta);
        for (int h : {4, 5, 17}) {
          const AvgResult r = RunAverage([&](uint8_t* d, intptr_t ds) { k.fn(d, ds, s1, PaddedArea::kStride, s2, h); },
                                         s1, s2, PaddedArea::kStride);
          ASSERT_TRUE(r.exact) << k.name << " offset " << offset << " h " << h;
          ASSERT_EQ(r.columns, k.width) << k.name;
          ASSERT_EQ(r.rows, h + (h & 1)) << k.name << " h " << h;
        }
      }
  }
}

// The split-line forms give the plain samples; an odd height tells the one
// row per step of the split path from the row pairs of the plain path.
TEST(PlaneAverageTest, SplitLineFormsChooseTheirPathByLineOffset) {
  if (!HostCanRun(LevelFlags("mmxext"))) GTEST_SKIP();
  PaddedArea area(40, 2);
  // Offsets are positions inside a 64-byte line; columns is the extent stored, which for the
  // 12-wide split path is 16 because its second 8-byte piece is stored whole.
  struct Case {
    const char* name;
    PPixelAvg2Func fn;
    int offset1, offset2;
    bool split;
    int columns;
  };
  // The pairs sit on both sides of each threshold. Width 8 splits from offset 56 on, even though
  // bytes 56..63 stay inside the line, unless both sources are multiples of 8; widths 12 and 20
  // still take the plain path at 48 and 40, while width 16 splits at 48.
  const Case cases[] = {
      {"w8 60/61", PixelAvg2Width8Cache64_mmxext, 60, 61, true, 8},
      {"w8 56/57", PixelAvg2Width8Cache64_mmxext, 56, 57, true, 8},
      {"w8 57/57", PixelAvg2Width8Cache64_mmxext, 57, 57, true, 8},
      {"w8 56/64", PixelAvg2Width8Cache64_mmxext, 56, 64, false, 8},  // both 8-byte aligned
      {"w8 40/41", PixelAvg2Width8Cache64_mmxext, 40, 41, false, 8},
      {"w8 55/56", PixelAvg2Width8Cache64_mmxext, 55, 56, false, 8},
      {"w20 41/42", PixelAvg2Width20Cache64_mmxext, 41, 42, true, 20},
      {"w20 63/64", PixelAvg2Width20Cache64_mmxext, 63, 64, true, 20},
      {"w20 40/41", PixelAvg2Width20Cache64_mmxext, 40, 41, false, 20},
      {"w16 48/49", PixelAvg2Width16Cache64_mmxext, 48, 49, true, 16},
      {"w16 47/48", PixelAvg2Width16Cache64_mmxext, 47, 48, false, 16},
      {"w12 49/50", PixelAvg2Width12Cache64_mmxext, 49, 50, true, 16},
      {"w12 48/49", PixelAvg2Width12Cache64_mmxext, 48, 49, false, 12},
  };
  for (const Case& c : cases)
    for (int line : {0, 64, 128}) {
      const uint8_t* s1 = area.At(line + c.offset1);
      const uint8_t* s2 = area.At(line + c.offset2);
      // The plain paths of widths 16 and 20 call the SSE2 kernels, while their split paths need no
      // more than the level checked above.
      if ((c.columns == 16 || c.columns == 20) && !c.split && !HostCanRun(LevelFlags("sse2"))) continue;
      const AvgResult r = RunAverage([&](uint8_t* d, intptr_t ds) { c.fn(d, ds, s1, PaddedArea::kStride, s2, 5); },
                                     s1, s2, PaddedArea::kStride);
      EXPECT_TRUE(r.exact) << c.name;
      EXPECT_EQ(r.columns, c.columns) << c.name;
      EXPECT_EQ(r.rows, c.split ? 5 : 6) << c.name << (c.split ? " takes the split path" : " takes the plain path");
    }
}

// The aligned-load form: one row per step (16x17 writes 17 rows), body
// k = (source 1 + source 2) mod 32; at offset 15 with the second source one
// byte on, body 31 (the second source read with one aligned load).
TEST(PlaneAverageTest, AlignedLoadFormPicksItsBodyAndWritesEveryRowOnce) {
  if (!HostCanRun(LevelFlags("ssse3"))) GTEST_SKIP();
  PaddedArea area(40, 3);
  // The body index is (2 * offset + delta) mod 32 since row 0 starts 64-byte aligned: offset 5
  // with delta 1 gives 11, whose shifts are 5 and 6. Offsets 0 to 15 with deltas 0 and 1 reach
  // each of the 32 bodies; the larger deltas move the second source further while keeping its
  // remainder 0 or 1.
  for (int offset = 0; offset < 32; ++offset)
    for (int delta : {0, 1, 32, 33, 32 * 9 + 1}) {
      const uint8_t* s1 = area.At(offset);
      const uint8_t* s2 = area.At(offset + delta);
      const AvgResult r = RunAverage(
          [&](uint8_t* d, intptr_t ds) { PixelAvg2Width16Cache64_ssse3(d, ds, s1, PaddedArea::kStride, s2, 17); },
          s1, s2, PaddedArea::kStride);
      ASSERT_TRUE(r.exact) << offset << " " << delta;
      ASSERT_EQ(r.columns, 16);
      ASSERT_EQ(r.rows, 17);
    }
  const uint8_t* s1 = area.At(15);
  const uint8_t* s2 = area.At(16);
  alignas(16) uint8_t viaEntry[8 * 16], viaBody[8 * 16];
  PixelAvg2Width16Cache64_ssse3(viaEntry, 16, s1, PaddedArea::kStride, s2, 8);
  // The body takes the rounded-down sources that the entry computes itself: 15 drops to 0 and 16
  // stays, with shifts of 15 and 0.
  g_kpfPixelAvg2AlignedRows16_ssse3[31](viaBody, 16, area.At(0), PaddedArea::kStride, area.At(16), 8);
  EXPECT_EQ(0, memcmp(viaEntry, viaBody, sizeof(viaBody)));
  EXPECT_EQ((reinterpret_cast<uintptr_t>(s1) + reinterpret_cast<uintptr_t>(s2)) & 31, 31u);
}

// Table widths 12 and 20 run wider kernels: 16 bytes per row at width 12
// in the SSE2 table, 32 at width 20 in the AVX2 table.
TEST(PlaneAverageTest, TablesRunTheWiderKernelsTheyList) {
  PaddedArea area(40, 4);
  const uint8_t* s1 = area.At(3);
  const uint8_t* s2 = area.At(4);
  struct Case {
    const PPixelAvg2Func* table;
    const char* level;
    int width, columns;
  };
  for (const Case& c : {Case{g_kpfPixelAvg2_mmxext, "mmxext", 12, 12}, Case{g_kpfPixelAvg2_sse2, "sse2", 12, 16},
                        Case{g_kpfPixelAvg2_sse2, "sse2", 4, 4}, Case{g_kpfPixelAvg2_avx2, "avx2", 20, 32},
                        Case{g_kpfPixelAvg2_sse2, "sse2", 20, 20}, Case{g_kpfPixelAvg2Cache64_ssse3, "ssse3", 12, 16}}) {
    if (!HostCanRun(LevelFlags(c.level))) continue;
    // Indices are width >> 2, so widths 4, 12 and 20 select entries 1, 3 and 5. The extra columns
    // of a wider kernel must hold correct averages too.
    const AvgResult r = RunAverage(
        [&](uint8_t* d, intptr_t ds) { c.table[c.width >> 2](d, ds, s1, PaddedArea::kStride, s2, 8); }, s1, s2,
        PaddedArea::kStride);
    EXPECT_TRUE(r.exact) << c.level << " " << c.width;
    EXPECT_EQ(r.columns, c.columns) << c.level << " " << c.width;
    EXPECT_EQ(r.rows, 8);
  }
}

TEST(PlaneCopyTest, CopiesTheirWidthInGroupsOfFourRows) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  PaddedArea area(40, 5);
  struct Case {
    const char* name;
    PPixelCopyFunc fn;
    int width, height, rows;
    int offset;
  };
  // Width 4 copies 8 rows at every height other than 4, hence 8 rows for height 16. Odd offsets
  // exercise unaligned loads, and the aligned form gets offset 0, which the 256-byte stride keeps
  // aligned on later rows.
  const Case cases[] = {
      {"w4 h4", PixelCopyWidth4_mmx, 4, 4, 4, 3},          {"w4 h8", PixelCopyWidth4_mmx, 4, 8, 8, 3},
      {"w4 h16", PixelCopyWidth4_mmx, 4, 16, 8, 3},        {"w8 h8", PixelCopyWidth8_mmx, 8, 8, 8, 5},
      {"w8 h16", PixelCopyWidth8_mmx, 8, 16, 16, 5},       {"w16 h16", PixelCopyWidth16_mmx, 16, 16, 16, 7},
      {"w16 sse2 h8", PixelCopyWidth16_sse2, 16, 8, 8, 9}, {"w16 aligned h16", PixelCopyAlignedWidth16_sse2, 16, 16, 16, 0},
  };
  for (const Case& c : cases) {
    const uint8_t* s = area.At(c.offset);
    alignas(64) uint8_t dst[24 * 64];
    memset(dst, 0xA5, sizeof(dst));
    c.fn(dst, 64, s, PaddedArea::kStride, c.height);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 64; ++x) {
        const bool inside = y < c.rows && x < c.width;
        ASSERT_EQ(dst[y * 64 + x], inside ? s[y * PaddedArea::kStride + x] : 0xA5) << c.name << " " << x << "," << y;
      }
  }
}

// ---- Vector entries ----------------------------------------------------------

TEST(McEntryTest, HalfSampleAndChromaEntriesWriteTheirExtents) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  GuardedPlane src(96, 96, 128);
  std::mt19937 rng(6);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) src.Row(y)[x] = static_cast<uint8_t>(rng());
  // Starts 24 rows and columns inside the plane, which leaves room for the filter taps around the
  // block.
  const uint8_t* block = src.Row(24) + 24;
  const RefPlane ref{block, src.stride()};
  // Each pair is the requested width and the columns expected; 12 is neither 9 nor 17 and is
  // expected to write 5.
  for (auto [width, written] : {std::pair{5, 5}, {9, 9}, {17, 17}, {12, 5}}) {
    GuardedPlane dst(32, 16, 32);
    ASSERT_TRUE(dst.WritesExactly(0, 0, written, 8, [&] {
      McHorHalfSample_sse2(block, src.stride(), dst.Data(), dst.stride(), width, 8);
    })) << width;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < written; ++x) ASSERT_EQ(dst.Row(y)[x], ref.HalfH(x, y)) << width;
  }
  // Fraction (0, 0) at width 8 copies; (1, 0) at width 2 interpolates.
  GuardedPlane copy(8, 8, 8), two(8, 8, 8);
  // The vector's whole-sample part plays no role: 16 and -8 are whole multiples of 8, and the
  // samples must come from block itself, not from two columns right and one row up.
  ASSERT_TRUE(copy.WritesExactly(0, 0, 8, 8, [&] { ChromaMc_sse2(block, src.stride(), copy.Data(), 8, 16, -8, 8, 8); }));
  ASSERT_TRUE(two.WritesExactly(0, 0, 2, 4, [&] { ChromaMc_sse2(block, src.stride(), two.Data(), 8, 1, 0, 2, 4); }));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(copy.Row(y)[x], block[y * src.stride() + x]);
      if (y < 4 && x < 2) {
        ASSERT_EQ(two.Row(y)[x], ref.Chroma(x, y, 1, 0));
      }
    }
}

// Four planes of stride 128 with 32-sample margins, each plane's samples
// distinct from the others.
struct PlaneSet {
  static constexpr int kStride = 128;
  std::vector<uint8_t> buf[4];
  uint8_t* at[4];
  explicit PlaneSet(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int k = 0; k < 4; ++k) {
      buf[k].resize(kStride * 96 + 64);
      for (auto& v : buf[k]) v = static_cast<uint8_t>(rng());
      uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buf[k].data()) + 63) & ~uintptr_t{63});
      // Places sample (0, 0) 40 rows down and 32 columns in, so the negative vectors used below
      // stay inside the buffer. Index 0 is the full-sample plane, 1 the horizontal and 3 the
      // centre half-sample plane.
      at[k] = base + 40 * kStride + 32;
    }
  }
};

TEST(McEntryTest, PredictionFromPlanesPicksItsOperands) {
  PlaneSet planes(7);
  using Ref = uint8_t* (*)(uint8_t*, int64_t*, uint8_t* const*, int64_t, int32_t, int32_t, int32_t, int32_t);
  struct Form {
    Ref fn;
    const char* level;
  };
  for (const Form& f : {Form{LumaRefFromPlanes_mmxext, "mmxext"}, Form{LumaRefFromPlanes_sse2, "sse2"},
                        Form{LumaRefFromPlanes_ssse3, "ssse3"}, Form{LumaRefFromPlanes_avx2, "avx2"}}) {
    if (!HostCanRun(LevelFlags(f.level))) continue;
    alignas(64) uint8_t dst[18 * 64];
    // (2, 2) returns the centre plane's pointer and stride, writing nothing.
    memset(dst, 0xA5, sizeof(dst));
    // Passed in as the stride of dst and overwritten when the result points into a plane instead.
    int64_t stride = 64;
    // Vectors are in quarter samples: 10 is 2 whole and 2 quarters, and -2 is -1 whole and 2
    // quarters, which gives the centre plane one row up and two columns right.
    EXPECT_EQ(f.fn(dst, &stride, planes.at, PlaneSet::kStride, 2 + 8, 2 - 4, 20, 16),
              planes.at[3] + 2 + -1 * PlaneSet::kStride)
        << f.level;
    EXPECT_EQ(stride, PlaneSet::kStride);
    EXPECT_EQ(dst[0], 0xA5);
    // (3, 0): the horizontal plane at o averaged with the full plane at o + 1.
    stride = 64;
    // From the vector (-5, 4): -5 splits into -2 whole samples and fraction 3, and 4 is one whole
    // row.
    const int o = 1 * PlaneSet::kStride - 2;
    EXPECT_EQ(f.fn(dst, &stride, planes.at, PlaneSet::kStride, 3 - 8, 4, 16, 8), dst) << f.level;
    EXPECT_EQ(stride, 64);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        const int i = o + y * PlaneSet::kStride + x;
        ASSERT_EQ(dst[y * 64 + x], (planes.at[1][i] + planes.at[0][i + 1] + 1) >> 1) << f.level;
      }
    // Width 20 with an odd fraction averages 20 columns (32 in the AVX2 table).
    memset(dst, 0xA5, sizeof(dst));
    f.fn(dst, &stride, planes.at, PlaneSet::kStride, 1, 0, 20, 9);
    const int columns = std::string(f.level) == "avx2" ? 32 : 20;
    // Height 9 runs as row pairs, so the tenth row must be averaged too.
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 64; ++x) {
        const int i = y * PlaneSet::kStride + x;
        if (x < columns)
          ASSERT_EQ(dst[y * 64 + x], (planes.at[0][i] + planes.at[1][i] + 1) >> 1) << f.level << " " << x;
        else
          ASSERT_EQ(dst[y * 64 + x], 0xA5) << f.level << " " << x;
      }
  }
}

// ---- Half-sample plane builders ---------------------------------------------

struct Builder {
  const char* name;
  PHalfSamplePlanesFunc fn;
  const char* level;
};

const std::vector<Builder>& Builders() {
  static const std::vector<Builder> b = {
      {"portable", HalfSamplePlanes_c, "portable"},  {"mmxext", HalfSamplePlanes_mmxext, "mmxext"},
      {"sse2", HalfSamplePlanes_sse2, "sse2"},       {"ssse3", HalfSamplePlanes_ssse3, "ssse3"},
      {"avx", HalfSamplePlanes_avx, "avx"},          {"avx2", HalfSamplePlanes_avx2, "avx2"},
  };
  return b;
}

// A picture's four luma planes as the encoder lays them out (stride a
// multiple of 32, planes 32 rows and columns into 64-byte aligned buffers),
// and the call the encoder makes for them.
class PictureArea {
 public:
  // Rounds the width up to 16, adds 16 rows and rounds up to 16, and makes the stride cover 64
  // border columns in multiples of 32. For 40 x 24 this gives 48, 48 and 128.
  PictureArea(int width, int height)
      : w16_((width + 15) & ~15), hc_((height + 16 + 15) & ~15), stride_((w16_ + 64 + 31) & ~31) {
    for (auto& p : planes_) {
      p.assign(static_cast<size_t>(stride_) * (hc_ + 64) + 64, 0);
    }
  }
  uint8_t* Plane(int k) {
    uint8_t* base =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(planes_[k].data()) + 63) & ~uintptr_t{63});
    // With the stride a multiple of 32, each row start is 32-byte aligned, and the four planes
    // share one position within their aligned blocks as the builders require.
    return base + 32 * static_cast<ptrdiff_t>(stride_) + 32;
  }
  // Source sample at picture coordinates, over the whole buffer.
  void FillSource(const std::function<uint8_t(int x, int y)>& f) {
    for (int y = -32; y < hc_ + 24; ++y)
      for (int x = -32; x < stride_ - 32; ++x) Plane(0)[y * stride_ + x] = f(x, y);
  }
  // Runs one builder over columns -8 .. w16_ + 7 and rows -8 .. hc_ - 9. The output planes are
  // first filled with 0x77 so that skipped samples do not pass for results of an earlier run.
  void Build(PHalfSamplePlanesFunc fn, uint8_t scratchFill = 0) {
    for (int k = 1; k < 4; ++k) memset(planes_[k].data(), 0x77, planes_[k].size());
    // Multiplying by 257 repeats the byte in both halves of the word: 0xC3 becomes 0xC3C3.
    std::vector<int16_t> scratch(2 * stride_ + 64, static_cast<int16_t>(scratchFill * 257));
    const int64_t start = -8 * static_cast<int64_t>(stride_) - 8;
    fn(Plane(1) + start, Plane(2) + start, Plane(3) + start, Plane(0) + start, stride_, w16_ + 16, hc_,
       scratch.data());
  }
  uint8_t At(int k, int x, int y) { return Plane(k)[y * stride_ + x]; }
  int w16() const { return w16_; }
  int hc() const { return hc_; }
  int stride() const { return stride_; }

 private:
  int w16_, hc_, stride_;
  std::vector<uint8_t> planes_[4];
};

// Compares planes 1..3 over columns x0..x1 and rows y0..y1.
::testing::AssertionResult SamePlanes(PictureArea& a, PictureArea& b, int x0, int x1, int y0, int y1) {
  for (int k = 1; k < 4; ++k)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (a.At(k, x, y) != b.At(k, x, y))
          return ::testing::AssertionFailure() << "plane " << k << " at (" << x << ", " << y << "): "
                                               << int(a.At(k, x, y)) << " vs " << int(b.At(k, x, y));
  return ::testing::AssertionSuccess();
}

// Every form equals the portable planes over the area the encoder keeps,
// on random and adversarial content, including period-3 stripes whose
// centre intermediate leaves 16 bits.
TEST(HalfSamplePlanesTest, EveryFormEqualsThePortablePlanesWhereTheEncoderKeepsThem) {
  std::vector<std::pair<std::string, std::function<uint8_t(int, int)>>> contents;
  std::mt19937 rng(8);
  std::vector<uint8_t> noise(1 << 16);
  for (auto& v : noise) v = static_cast<uint8_t>(rng());
  // The index places rows and columns on a 256 x 256 tile shifted by 64, so negative coordinates
  // give valid indices and neighbouring rows do not overlap.
  contents.push_back({"random", [&](int x, int y) { return noise[((y + 64) * 256 + x + 64) & 0xFFFF]; }});
  contents.push_back({"extremes", [&](int x, int y) { return noise[((y + 64) * 256 + x + 64) & 0xFFFF] & 1 ? 255 : 0; }});
  contents.push_back({"stripes3", [](int x, int y) {
                        // C++ remainders take the sign of the dividend, so 3 is added before the
                        // second remainder: x = -31 gives -23 % 3 = -2, then 1.
                        const int sx = ((x + 8) % 3 + 3) % 3, sy = ((y + 8) % 3 + 3) % 3;
                        return static_cast<uint8_t>((sx == 2) == (sy == 2) ? 255 : 0);
                      }});
  contents.push_back({"checker", [](int x, int y) { return static_cast<uint8_t>(((x ^ y) & 1) ? 255 : 0); }});
  for (auto [width, height] : {std::pair{64, 48}, {40, 24}, {96, 16}}) {
    PictureArea want(width, height);
    for (const auto& [name, fill] : contents) {
      want.FillSource(fill);
      want.Build(HalfSamplePlanes_c);
      for (const Builder& b : Builders()) {
        if (!HostCanRun(LevelFlags(b.level))) continue;
        PictureArea got(width, height);
        got.FillSource(fill);
        got.Build(b.fn);
        // The ranges stop four columns short of the requested area on each side, leaving out edge
        // columns where the vector builders may differ.
        EXPECT_TRUE(SamePlanes(got, want, -4, want.w16() + 3, -8, want.hc() - 9))
            << b.name << " " << name << " " << width << "x" << height;
      }
    }
  }
}

// The period-3 stripes give the exact 255 at every third centre sample.
TEST(HalfSamplePlanesTest, StripeCentreIsExact) {
  for (const Builder& b : Builders()) {
    if (!HostCanRun(LevelFlags(b.level))) continue;
    PictureArea a(32, 32);
    a.FillSource([](int x, int y) {
      const int sx = ((x + 8) % 3 + 3) % 3, sy = ((y + 8) % 3 + 3) % 3;
      return static_cast<uint8_t>((sx == 2) == (sy == 2) ? 255 : 0);
    });
    a.Build(b.fn);
    // At these positions both -5 weights of the taps 1, -5, 20, 20, -5, 1 fall on coordinates
    // divisible by 3. Rows sum to 42 * 255 = 10710 or -10 * 255 = -2550, and the centre sum 42 *
    // 10710 + 10 * 2550 = 475320 scales to 464 and clips to 255.
    for (int y = -8; y < 24; y += 3)
      for (int x = -2; x < 32; x += 3) ASSERT_EQ(a.At(3, x, y), 255) << b.name << " " << x << "," << y;
  }
}

TEST(HalfSamplePlanesTest, UniformSourceAndSingleSampleImpulse) {
  for (const Builder& b : Builders()) {
    if (!HostCanRun(LevelFlags(b.level))) continue;
    // The taps add up to 32, or 1024 in the centre, so a flat source must come back unchanged.
    // None of the values is the 0x77 fill, 119, so unwritten samples fail.
    for (int k : {0, 1, 77, 254, 255}) {
      PictureArea a(48, 32);
      a.FillSource([k](int, int) { return static_cast<uint8_t>(k); });
      a.Build(b.fn);
      for (int p = 1; p < 4; ++p)
        for (int y = -8; y <= a.hc() - 9; ++y)
          for (int x = -4; x <= a.w16() + 3; ++x) ASSERT_EQ(a.At(p, x, y), k) << b.name << " plane " << p;
    }
    PictureArea a(48, 32);
    a.FillSource([](int x, int y) { return static_cast<uint8_t>(x == 16 && y == 16 ? 255 : 0); });
    a.Build(b.fn);
    // A lone 255 shows each tap: (255 * 20 + 16) >> 5 = 159 and (255 + 16) >> 5 = 8, while the -5
    // taps go negative and clip to 0.
    const int kTaps[6] = {8, 0, 159, 159, 0, 8};
    for (int i = 0; i < 6; ++i) {
      // The half sample at x lies between x and x + 1 and takes samples x - 2 .. x + 3, so the
      // impulse at 16 reaches columns 13 to 18.
      EXPECT_EQ(a.At(1, 16 - 3 + i, 16), kTaps[i]) << b.name;
      EXPECT_EQ(a.At(2, 16, 16 - 3 + i), kTaps[i]) << b.name;
    }
    for (int y = -6; y <= 6; ++y)
      for (int x = -6; x <= 6; ++x) {
        // Centre weights are products of two taps, rounded as (255 * w + 512) >> 10: 400 gives
        // 100, 25 gives 6 and 20 gives 5. Weight 1 rounds to 0 and negative products clip to 0, so
        // the other positions expect 0.
        int want = 0;
        if ((x == -1 || x == 0) && (y == -1 || y == 0)) want = 100;
        if ((x == -2 || x == 1) && (y == -2 || y == 1)) want = 6;
        if (((x == -1 || x == 0) && (y == -3 || y == 2)) || ((y == -1 || y == 0) && (x == -3 || x == 2))) want = 5;
        ASSERT_EQ(a.At(3, 16 + x, 16 + y), want) << b.name << " centre " << x << "," << y;
      }
  }
}

// The MMX-extension form is exact over the whole computed area, whatever
// the scratch row held before.
TEST(HalfSamplePlanesTest, MmxExtFormIsExactOverTheWholeAreaWhateverTheScratch) {
  if (!HostCanRun(LevelFlags("mmxext"))) GTEST_SKIP();
  std::mt19937 rng(9);
  std::vector<uint8_t> noise(1 << 16);
  for (auto& v : noise) v = static_cast<uint8_t>(rng());
  auto fill = [&](int x, int y) { return noise[((y + 64) * 256 + x + 64) & 0xFFFF]; };
  for (int width : {16, 40, 64}) {
    PictureArea want(width, 16), one(width, 16), two(width, 16);
    for (PictureArea* a : {&want, &one, &two}) a->FillSource(fill);
    want.Build(HalfSamplePlanes_c);
    one.Build(HalfSamplePlanes_mmxext, 0x00);
    two.Build(HalfSamplePlanes_mmxext, 0xC3);
    // Comparing the two scratch fills first tells a dependence on old scratch contents from a
    // wrong filter result. The range is the full requested area, including the edge columns left
    // out for the other forms.
    EXPECT_TRUE(SamePlanes(one, two, -8, want.w16() + 7, -8, want.hc() - 9)) << width;
    EXPECT_TRUE(SamePlanes(one, want, -8, want.w16() + 7, -8, want.hc() - 9)) << width;
  }
  // Any source alignment: the area moves to the 8-byte boundary and stays exact.
  for (int shift = 0; shift < 8; ++shift) {
    PictureArea want(32, 16), got(32, 16);
    for (PictureArea* a : {&want, &got}) a->FillSource(fill);
    std::vector<int16_t> scratch(256, 0x5555);
    const int stride = want.stride();
    uint8_t* p[4];
    for (int k = 0; k < 4; ++k) p[k] = want.Plane(k) + shift;
    HalfSamplePlanes_c(p[1], p[2], p[3], p[0], stride, 20, 8, scratch.data());
    for (int k = 0; k < 4; ++k) p[k] = got.Plane(k) + shift;
    HalfSamplePlanes_mmxext(p[1], p[2], p[3], p[0], stride, 20, 8, scratch.data());
    EXPECT_TRUE(SamePlanes(got, want, shift, shift + 19, 0, 7)) << shift;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
