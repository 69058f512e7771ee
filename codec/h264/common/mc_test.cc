/*
 * Checks the portable motion-compensation kernels sample by sample against slow reference
 * formulas, and the faster plane-based entries against the plain one. A test fills a source, runs
 * one kernel inside a guarded destination that reports bytes written outside the expected
 * rectangle, then compares the block with RefPlane. The later tests build four planes once with
 * HalfSamplePlanes_c and demand the same samples from the entries that read them as from LumaMc_c.
 * The last test goes through the table filled by InitMcFunc, so it also proves that the slots used
 * there are bound.
 */
#include "codec/h264/common/mc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/h264/testing/inter_reference.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::GuardedPlane;
using h264test::RefPlane;

// A 64x64 source with the block origin at (24, 24), filled whole.
struct Source {
  // With the origin at 24 a 17-sample block ends at column 40, which leaves 23 samples after it.
  // The six-tap filter reads 2 samples before and 3 after a position, so it stays inside the
  // buffer even when a block is moved by a few samples.
  static constexpr int kSize = 64;
  static constexpr int kStride = 64;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kSize * kStride);
  explicit Source(const h264test::PlaneFill& fill) { fill(buf.data(), kStride, kSize, kSize); }
  // Negative coordinates are valid down to -24, because the offset is added before the pointer is
  // formed.
  uint8_t* At(int x, int y) { return buf.data() + (24 + y) * kStride + 24 + x; }
  // The reference reads this same buffer and owns nothing, so the Source must outlive it.
  RefPlane Ref() { return RefPlane{At(0, 0), kStride}; }
};

std::vector<h264test::NamedFill> Fills() { return h264test::AdversarialFills(20261212); }

const int kSizes[] = {4, 8, 16};

TEST(McLumaTest, EveryPositionMatchesReferenceAndWritesOnlyTheBlock) {
  for (const auto& fill : Fills()) {
    Source src(fill.fill);
    const RefPlane ref = src.Ref();
    for (int w : kSizes)
      for (int h : kSizes)
        for (int X = 0; X < 4; ++X)
          for (int Y = 0; Y < 4; ++Y) {
            SCOPED_TRACE(fill.name + " " + std::to_string(w) + "x" + std::to_string(h) + " pos " +
                         std::to_string(X) + "," + std::to_string(Y));
            // The destination stride of 24 differs from the source stride of 64, so a kernel that
            // mixes up the two fails. It also leaves at least 8 bytes between rows, where an
            // overlong write shows.
            GuardedPlane dst(w, h, 24);
            ASSERT_TRUE(dst.WritesExactly(0, 0, w, h, [&] { LumaMc_c(src.At(0, 0), Source::kStride, dst.Data(), 24, X, Y, w, h); }));
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) ASSERT_EQ(dst.Row(y)[x], ref.Luma(x, y, X, Y)) << x << "," << y;
          }
  }
}

TEST(McLumaTest, HalfSampleBlocksAtTheirAdmittedSizes) {
  struct Case {
    PHalfSampleFunc fn;
    // Selects the reference formula below, and must agree with the function stored beside it.
    int kind;  // 0 horizontal, 1 vertical, 2 centre
    int w, h;
  };
  std::vector<Case> cases;
  for (int w : kSizes)
    for (int h : kSizes) {
      // Each filter is run one sample larger along the axis it interpolates, and the centre filter
      // along both. For w = 16 and h = 8 this gives 17x8, 16x9 and 17x9.
      cases.push_back({McHorHalfSample_c, 0, w + 1, h});
      cases.push_back({McVerHalfSample_c, 1, w, h + 1});
      cases.push_back({McCentreHalfSample_c, 2, w + 1, h + 1});
    }
  cases.push_back({McCentreHalfSample_c, 2, 17, 17});
  // A single column proves that the width is taken literally and not rounded up to 5, 9 or 17.
  cases.push_back({McHorHalfSample_c, 0, 1, 3});
  for (const auto& fill : Fills()) {
    Source src(fill.fill);
    const RefPlane ref = src.Ref();
    for (const Case& c : cases) {
      SCOPED_TRACE(fill.name + " kind " + std::to_string(c.kind) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
      GuardedPlane dst(c.w, c.h, 32);
      ASSERT_TRUE(dst.WritesExactly(0, 0, c.w, c.h, [&] { c.fn(src.At(0, 0), Source::kStride, dst.Data(), 32, c.w, c.h); }));
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const uint8_t want = c.kind == 0 ? ref.HalfH(x, y) : c.kind == 1 ? ref.HalfV(x, y) : ref.Centre(x, y);
          ASSERT_EQ(dst.Row(y)[x], want) << x << "," << y;
        }
    }
  }
}

// Drives the filters to their extremes, where clipping decides the result. With taps 1, -5, 20,
// 20, -5, 1 the high row gives 42 * 255 = 10710, and (10710 + 16) >> 5 = 335 clips to 255. The low
// row gives -10 * 255 = -2550, which rounds to a negative value and clips to 0.
TEST(McLumaTest, ClippedRowAndCentreSums) {
  // Row 255 0 255 255 0 255: sum 10710, half sample 255; the opposite: -2550, 0.
  const uint8_t hi[6] = {255, 0, 255, 255, 0, 255};
  const uint8_t lo[6] = {0, 255, 0, 0, 255, 0};
  // The pointer goes to the third entry because the taps cover offsets -2 to 3. Only one row is
  // read, so a stride of 0 is enough.
  EXPECT_EQ((RefPlane{hi + 2, 0}.SumH(0, 0)), 10710);
  EXPECT_EQ((RefPlane{lo + 2, 0}.SumH(0, 0)), -2550);
  // Starts at a value that neither call may produce, so a call that writes nothing is noticed.
  uint8_t out = 7;
  McHorHalfSample_c(hi + 2, 0, &out, 0, 1, 1);
  EXPECT_EQ(out, 255);
  McHorHalfSample_c(lo + 2, 0, &out, 0, 1, 1);
  EXPECT_EQ(out, 0);
  // Columns whose vertical sums are 10710, -2550, 10710, 10710, -2550, 10710
  // give the centre 255; the opposite pattern 0.
  for (bool opposite : {false, true}) {
    uint8_t block[6][6];
    for (int c = 0; c < 6; ++c) {
      // A column takes the high pattern where its own sum has to be high. The centre filter then
      // sees the same pattern again horizontally: 42 * 10710 + 10 * 2550 = 475320, which needs
      // more than 16 bits, and (475320 + 512) >> 10 = 464 clips to 255.
      const bool colHigh = (hi[c] == 255) != opposite;
      for (int r = 0; r < 6; ++r) block[r][c] = colHigh ? hi[r] : lo[r];
    }
    const RefPlane p{&block[2][2], 6};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(p.SumV(c - 2, 0), ((hi[c] == 255) != opposite) ? 10710 : -2550);
    McCentreHalfSample_c(&block[2][2], 6, &out, 1, 1, 1);
    EXPECT_EQ(out, opposite ? 0 : 255);
    // The plane builder writes vertical samples for columns -2 to w + 2, which is six entries for
    // w = 1. That is why the pointer passed below is ver + 2 and not ver.
    uint8_t ver[6] = {}, hor = 0, ctr = 0;  // vertical columns -2 .. 3
    int16_t scratch[8];
    HalfSamplePlanes_c(&hor, ver + 2, &ctr, &block[2][2], 6, 1, 1, scratch);
    EXPECT_EQ(ctr, opposite ? 0 : 255);
  }
}

// A vector of -1 splits into whole part -1 >> 2 = -1 and fraction -1 & 3 = 3, so the block starts
// one sample up and left and moves three quarters forward. At that position the result is the
// rounded average of the horizontal half sample one row down and the vertical half sample one
// column right.
TEST(McLumaTest, MinusOneVectorAveragesSAndMOfTheBlockUpAndLeft) {
  Source src(h264test::RandomFill(7));
  const RefPlane ref = src.Ref();
  const int mvx = -1, mvy = -1;
  uint8_t dst[16 * 16];
  // The caller applies the whole part to the pointer, while the kernel gets the full vector and
  // uses just its fraction.
  LumaMc_c(src.At(mvx >> 2, mvy >> 2), Source::kStride, dst, 16, mvx, mvy, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Relative to the moved origin (-1, -1), one row down is row y and one column right is
      // column x, which leaves the -1 on the other coordinate of each term.
      const int s = ref.HalfH(x - 1, y), m = ref.HalfV(x, y - 1);
      ASSERT_EQ(dst[y * 16 + x], (s + m + 1) >> 1);
    }
}

TEST(McLumaTest, PositionZeroCopiesWholeOrTwoColumns) {
  Source src(h264test::RandomFill(3));
  for (int w : {2, 4, 6, 8, 12, 16}) {
    // Only widths 4, 8 and 16 are copied whole. Other widths fall back to two columns, so a call
    // with w = 12 leaves columns 2 to 11 untouched.
    const int copied = (w == 4 || w == 8 || w == 16) ? w : 2;
    GuardedPlane dst(w, 4, 16);
    EXPECT_TRUE(dst.WritesExactly(0, 0, copied, 4, [&] { McLumaPos00_c(src.At(0, 0), Source::kStride, dst.Data(), 16, w, 4); }))
        << w;
  }
}

TEST(McChromaTest, EveryFractionMatchesFormula) {
  const int sizes[] = {2, 4, 8};
  for (const auto& fill : Fills()) {
    Source src(fill.fill);
    const RefPlane ref = src.Ref();
    for (int w : sizes)
      for (int h : sizes)
        for (int fy = 0; fy < 8; ++fy)
          for (int fx = 0; fx < 8; ++fx) {
            if (w == 2 && fx == 0 && fy == 0) continue;  // zero fraction copies 2 columns, covered below
            SCOPED_TRACE(fill.name + " " + std::to_string(w) + "x" + std::to_string(h) + " frac " +
                         std::to_string(fx) + "," + std::to_string(fy));
            // The whole parts 16 and -8 are not applied to the source pointer, so the result must
            // equal the one for the bare fraction. For fy = 5 the vector is -3, whose low three
            // bits are again 5.
            GuardedPlane dst(w, h, 8);
            // Vectors with integer parts: only the low three bits matter.
            ASSERT_TRUE(dst.WritesExactly(0, 0, w, h, [&] { ChromaMc_c(src.At(0, 0), Source::kStride, dst.Data(), 8, 16 + fx, -8 + fy, w, h); }));
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) ASSERT_EQ(dst.Row(y)[x], ref.Chroma(x, y, fx, fy));
          }
  }
}

TEST(McChromaTest, ZeroFractionCopiesAndWeightTable) {
  Source src(h264test::RandomFill(5));
  const RefPlane ref = src.Ref();
  // (8, 16): zero fraction; width 16 and 8 copy whole, width 6 copies 2 samples per row.
  for (int w : {4, 8, 16, 6, 2}) {
    // The two-column fallback belongs to the zero fraction alone. Width 6 with a real fraction is
    // written in full, as the (1, 0) case below shows.
    const int copied = (w == 6 || w == 2) ? 2 : w;
    GuardedPlane dst(w, 4, 16);
    ASSERT_TRUE(dst.WritesExactly(0, 0, copied, 4, [&] { ChromaMc_c(src.At(0, 0), Source::kStride, dst.Data(), 16, 8, 16, w, 4); }));
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0, memcmp(dst.Row(y), src.At(0, y), copied));
  }
  // (1, 0) with width 6 interpolates all six.
  GuardedPlane dst6(6, 2, 8);
  EXPECT_TRUE(dst6.WritesExactly(0, 0, 6, 2, [&] { ChromaMc_c(src.At(0, 0), Source::kStride, dst6.Data(), 8, 1, 0, 6, 2); }));
  for (int x = 0; x < 6; ++x) EXPECT_EQ(dst6.Row(1)[x], ref.Chroma(x, 1, 1, 0));
  // (3, 5): weights (15, 9, 25, 15).
  EXPECT_EQ(g_kuiChromaWeights[5][3][0], 15);
  EXPECT_EQ(g_kuiChromaWeights[5][3][1], 9);
  EXPECT_EQ(g_kuiChromaWeights[5][3][2], 25);
  EXPECT_EQ(g_kuiChromaWeights[5][3][3], 15);
  // Stored as two rows of two, so the weights apply in storage order: 150 + 1800 + 1500 + 0 + 32 =
  // 3482, and 3482 >> 6 = 54.
  uint8_t quad[2 * 2] = {10, 200, 60, 0};
  uint8_t out = 0;
  ChromaMc_c(quad, 2, &out, 1, 3, 5, 1, 1);
  EXPECT_EQ(out, (15 * 10 + 9 * 200 + 25 * 60 + 15 * 0 + 32) >> 6);
}

// Uses three different strides, one of them negative, so the second source is walked upwards from
// its origin while the first is walked downwards.
TEST(McPixelAvgTest, RoundedAverageWithOwnStrides) {
  Source a(h264test::RandomFill(11)), b(h264test::RandomFill(12));
  GuardedPlane dst(7, 5, 9);
  ASSERT_TRUE(dst.WritesExactly(0, 0, 7, 5, [&] { PixelAvg_c(dst.Data(), 9, a.At(0, 0), Source::kStride, b.At(0, 0), -Source::kStride, 7, 5); }));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(dst.Row(y)[x], (a.At(x, y)[0] + b.At(x, -y)[0] + 1) >> 1);
}

// Four sample planes over a 64x64 area with a 24-sample margin, built with
// the plane builder from a full-sample plane.
struct Planes {
  static constexpr int kArea = 64, kMargin = 24, kStride = kArea + 2 * kMargin;
  std::vector<uint8_t> buf[4];
  // These point into buf, so a copied Planes would still refer to the samples of the object it was
  // copied from.
  uint8_t* origin[4];
  explicit Planes(const h264test::PlaneFill& fill) {
    for (int k = 0; k < 4; ++k) {
      buf[k].assign(kStride * kStride, 0);
      origin[k] = buf[k].data() + kMargin * kStride + kMargin;
    }
    // The full-sample plane is filled including its margin, because the builder and moved blocks
    // read outside the 64x64 area.
    fill(buf[0].data(), kStride, kStride, kStride);
    std::vector<int16_t> scratch(kArea + 2 * 16 + 5);
    // Planes over the area less 16 on each side, reading 3 samples beyond.
    const int64_t start = -16 * kStride - 16;
    // Building starts at (-16, -16) and spans 64 samples, so planes 1 to 3 (horizontal, vertical,
    // centre) can be used from -16 to 47 in both directions. Blocks taken through At must stay in
    // that range after the vector is applied, because samples further out may still be the initial
    // zeros.
    HalfSamplePlanes_c(origin[1] + start, origin[2] + start, origin[3] + start, origin[0] + start, kStride, kArea,
                       kArea, scratch.data());
  }
  // Gives the same position in all four planes, in the order full, horizontal, vertical, centre
  // that the plane-based entries index by.
  std::vector<uint8_t*> At(int x, int y) const {
    std::vector<uint8_t*> p(4);
    for (int k = 0; k < 4; ++k) p[k] = origin[k] + y * kStride + x;
    return p;
  }
};

TEST(McPlanesTest, EntriesSevenAndEightEqualEntryFourForEveryVector) {
  const int widths8[] = {4, 8, 12, 16, 20};
  const int heights8[] = {4, 5, 8, 9, 16, 17};
  for (const auto& fill : {h264test::RandomFill(21), h264test::StripeFill(2, true), h264test::StripeFill(3, false),
                           h264test::CheckerboardFill(1)}) {
    Planes planes(fill);
    const std::vector<uint8_t*> at = planes.At(8, 8);
    // The range covers all 16 fraction pairs combined with whole moves of -3 to 3 samples,
    // negative ones included.
    for (int mvy = -12; mvy <= 12; ++mvy)
      for (int mvx = -12; mvx <= 12; ++mvx) {
        SCOPED_TRACE("mv " + std::to_string(mvx) + "," + std::to_string(mvy));
        // The shift rounds towards minus infinity, which keeps the fraction positive: -5 gives
        // whole part -2 and fraction 3.
        const uint8_t* moved = at[0] + (mvy >> 2) * Planes::kStride + (mvx >> 2);
        for (int w : widths8)
          for (int h : heights8) {
            // Entry 4 admits up to 16x16; larger blocks are formed in 4x1 pieces.
            uint8_t want[17 * 20];
            // Splitting does not change the result, since each predicted sample depends only on
            // source samples around it and not on the block size.
            for (int y0 = 0; y0 < h; ++y0)
              for (int x0 = 0; x0 < w; x0 += 4)
                LumaMc_c(moved + y0 * Planes::kStride + x0, Planes::kStride, want + y0 * 20 + x0, 20, mvx, mvy, 4, 1);
            uint8_t dst[17 * 64];
            // Goes in as the stride of dst and comes out as the stride of the returned pointer, so
            // it is set again before every call.
            int64_t stride = 64;
            const uint8_t* got = LumaRefFromPlanes_c(dst, &stride, at.data(), Planes::kStride, mvx, mvy, w, h);
            for (int y = 0; y < h; ++y)
              ASSERT_EQ(0, memcmp(got + y * stride, want + y * 20, w)) << "entry 8 " << w << "x" << h << " row " << y;
            // Entry 7 is compared only at widths and heights of 4, 8 and 16, while entry 8 takes
            // all the sizes above.
            if ((w == 4 || w == 8 || w == 16) && (h == 4 || h == 8 || h == 16)) {
              GuardedPlane d7(w, h, 16);
              ASSERT_TRUE(d7.WritesExactly(0, 0, w, h, [&] { LumaMcFromPlanes_c(d7.Data(), 16, at.data(), Planes::kStride, mvx, mvy, w, h); }));
              for (int y = 0; y < h; ++y) ASSERT_EQ(0, memcmp(d7.Row(y), want + y * 20, w)) << "entry 7 row " << y;
            }
          }
      }
  }
}

TEST(McPlanesTest, EntryEightReturnsPlanePointersAtEvenFractions) {
  Planes planes(h264test::RandomFill(31));
  const std::vector<uint8_t*> at = planes.At(8, 8);
  GuardedPlane dst(16, 16, 64);
  // (8, -6): even fractions (0, 2): the vertical plane, two rows up, two right.
  int64_t stride = 64;
  uint8_t* got = nullptr;
  // The empty rectangle asserts that dst is not touched at all when a plane pointer is returned.
  // The stride is set inside the lambda, so each run of it starts from the destination's value.
  EXPECT_TRUE(dst.WritesExactly(0, 0, 0, 0, [&] {
    stride = 64;
    got = LumaRefFromPlanes_c(dst.Data(), &stride, at.data(), Planes::kStride, 8, -6, 16, 16);
  }));
  EXPECT_EQ(got, at[2] - 2 * Planes::kStride + 2);
  EXPECT_EQ(stride, Planes::kStride);
  // (1, 0): written into the destination, stride unchanged.
  EXPECT_TRUE(dst.WritesExactly(0, 0, 16, 16, [&] {
    stride = 64;
    got = LumaRefFromPlanes_c(dst.Data(), &stride, at.data(), Planes::kStride, 1, 0, 16, 16);
  }));
  EXPECT_EQ(got, dst.Data());
  EXPECT_EQ(stride, 64);
  // (0, 0): the full-sample plane pointer itself.
  stride = 64;
  EXPECT_EQ(LumaRefFromPlanes_c(dst.Data(), &stride, at.data(), Planes::kStride, 0, 0, 16, 16), at[0]);
  // Even fractions return the plane whatever the size; odd ones with no rows write nothing.
  EXPECT_EQ(LumaRefFromPlanes_c(dst.Data(), &stride, at.data(), Planes::kStride, 2, 2, 0, 0), at[3]);
  // An odd fraction needs blending and so returns the destination, even when there are no rows to
  // blend.
  EXPECT_TRUE(dst.WritesExactly(0, 0, 0, 0, [&] {
    stride = 64;
    got = LumaRefFromPlanes_c(dst.Data(), &stride, at.data(), Planes::kStride, 1, 1, 16, 0);
  }));
  EXPECT_EQ(got, dst.Data());
}

TEST(McPlanesTest, PlaneBuilderWrittenExtentsAndScratch) {
  // Source and planes share one stride; plane column 0 lies 4 bytes into each row.
  constexpr int kStride = 40;
  const int w = 16, h = 3;
  std::vector<uint8_t> src(64 * kStride);
  h264test::RandomFill(41)(src.data(), kStride, kStride, 64);
  const uint8_t* s0 = src.data() + 24 * kStride + 12;
  const RefPlane ref{s0, kStride};
  // Each guarded plane starts 4 bytes before column 0 and is w + 8 wide, so the vertical columns
  // from -2 to w + 2 fit with guarded bytes on both sides.
  GuardedPlane hor(w + 8, h, kStride), ver(w + 8, h, kStride), ctr(w + 8, h, kStride);
  int16_t scratch[64];
  // 0x5A5A is 23130, outside the range -2550 to 10710 of a six-tap sum of bytes, so such a sum
  // cannot be mistaken for an untouched entry. The checks below expect exactly w + 5 = 21 entries
  // to be used.
  for (int16_t& s : scratch) s = 0x5A5A;
  const auto run = [&] { HalfSamplePlanes_c(hor.Data() + 4, ver.Data() + 4, ctr.Data() + 4, s0, kStride, w, h, scratch); };
  EXPECT_TRUE(ver.WritesExactly(2, 0, w + 5, h, run));  // columns -2 .. w + 2
  EXPECT_TRUE(hor.WritesExactly(4, 0, w, h, run));
  EXPECT_TRUE(ctr.WritesExactly(4, 0, w, h, run));
  for (int i = 0; i < 21; ++i) EXPECT_NE(scratch[i], 0x5A5A) << i;
  for (int i = 21; i < 64; ++i) EXPECT_EQ(scratch[i], 0x5A5A) << i;
  // Runs once more without a guard, so that all three planes hold the builder's output when they
  // are compared.
  run();
  for (int y = 0; y < h; ++y) {
    for (int x = -2; x <= w + 2; ++x) EXPECT_EQ(ver.Row(y)[4 + x], ref.HalfV(x, y));
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(hor.Row(y)[4 + x], ref.HalfH(x, y));
      EXPECT_EQ(ctr.Row(y)[4 + x], ref.Centre(x, y));
    }
  }
  EXPECT_TRUE(ver.WritesExactly(0, 0, 0, 0, [&] {
    HalfSamplePlanes_c(hor.Data() + 4, ver.Data() + 4, ctr.Data() + 4, s0, kStride, w, 0, scratch);
  }));
}

// On a flat picture every filter must return the input value, because the luma taps add up to 32
// and the chroma weights to 64. A wrong rounding or a misbound slot shows without any reference.
TEST(McTableTest, FlatPicturePredictsItsValueEverywhere) {
  SVaroMcFuncList mc{};
  InitMcFunc(&mc, 0);
  for (int v : {0, 77, 255}) {
    Source src(h264test::FlatFill(static_cast<uint8_t>(v)));
    Planes planes(h264test::FlatFill(static_cast<uint8_t>(v)));
    const std::vector<uint8_t*> at = planes.At(8, 8);
    uint8_t dst[32 * 17];
    for (int mv = 0; mv < 64; ++mv) {
      // Splits one counter into two three-bit fractions, so 43 becomes (3, 5). Luma uses only the
      // low two bits of each.
      const int mvx = mv & 7, mvy = mv >> 3;
      // Flipping the lowest bit always gives a value other than v, so samples that a kernel fails
      // to write are detected.
      memset(dst, v ^ 1, sizeof(dst));
      mc.pfChromaMc(src.At(0, 0), Source::kStride, dst, 8, mvx, mvy, 8, 8);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i], v);
      memset(dst, v ^ 1, sizeof(dst));
      mc.pfLumaMc(src.At(0, 0), Source::kStride, dst, 16, mvx & 3, mvy & 3, 16, 16);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(dst[i], v);
      memset(dst, v ^ 1, sizeof(dst));
      mc.pfLumaMcFromPlanes(dst, 16, at.data(), Planes::kStride, mvx - 3, mvy - 3, 16, 16);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(dst[i], v);
      int64_t stride = 32;
      const uint8_t* got = mc.pfLumaRefFromPlanes(dst, &stride, at.data(), Planes::kStride, mvx, mvy, 20, 17);
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(got[y * stride + x], v);
    }
    for (PHalfSampleFunc f : {mc.pfHalfSampleHor, mc.pfHalfSampleVer, mc.pfHalfSampleCentre}) {
      memset(dst, v ^ 1, sizeof(dst));
      f(src.At(0, 0), Source::kStride, dst, 32, 17, 17);
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x) ASSERT_EQ(dst[y * 32 + x], v);
    }
  }
}

}  // namespace
