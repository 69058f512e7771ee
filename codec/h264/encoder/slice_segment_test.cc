/*
 * Checks the slice-count rules, the macroblock-to-slice map and the per-slice tables on pictures
 * small enough to work out by hand, mostly 4 x 3 macroblocks. Arg and ModeArg make the slice
 * arguments, and Layer owns an allocator and a layer record whose map is built through Build and
 * released in its destructor. The map tests build first and then query, since the queries read the
 * stored map. The boundary test needs no map and lends the layer two vectors as its tables
 * instead.
 */
#include "codec/h264/encoder/slice_segment.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// Counts that are not passed stay 0, which the mode 2 rules treat as not given. The list must not
// be longer than uiSliceMbNum, as the copy has no bound of its own.
SSliceArgument Arg(uint32_t slices, std::vector<uint32_t> counts = {}) {
  SSliceArgument arg{};
  arg.uiSliceNum = slices;
  for (size_t i = 0; i < counts.size(); ++i) arg.uiSliceMbNum[i] = counts[i];
  return arg;
}

TEST(SliceCountTest, FixedCountWithoutRateControl) {
  SSliceArgument arg = Arg(3);
  // 100 / 3 gives 33 for the first two slices, and the last takes the remaining 34.
  EXPECT_TRUE(CheckFixedSliceNumMultiSliceSetting(100, &arg));
  EXPECT_EQ(arg.uiSliceMbNum[0], 33u);
  EXPECT_EQ(arg.uiSliceMbNum[1], 33u);
  EXPECT_EQ(arg.uiSliceMbNum[2], 34u);
  arg = Arg(5);
  // Four macroblocks cannot give five slices one each, so the setting is refused.
  EXPECT_FALSE(CheckFixedSliceNumMultiSliceSetting(4, &arg));
}

TEST(SliceCountTest, RateControlRowGroups) {
  uint32_t slices = 7;
  // 20 x 2 is 40 macroblocks, a single row group, so seven slices drop to one.
  EXPECT_FALSE(GomValidCheckSliceNum(20, 2, &slices));
  EXPECT_EQ(slices, 1u);
  // From 7 the candidates are 7, 6, 4, 2, 0: the first that fits is taken
  // (the row group of a 20-wide picture is 2 rows, 40 macroblocks).
  struct Case {
    int32_t rows;
    uint32_t want;
    // Expected return value: true when the requested count could stay as it was.
    bool unchanged;
  };
  // The height divided by 2 is the number of row groups. 14 rows give 7 groups and 7 slices fit
  // exactly; 10 rows give 5, so 7 and 6 fail and 4 is taken; 2 rows give 1, so the candidates run
  // down to 0 and the result is raised to 1.
  for (const Case& c : {Case{14, 7, true}, Case{12, 6, false}, Case{10, 4, false}, Case{8, 4, false},
                        Case{6, 2, false}, Case{4, 2, false}, Case{2, 1, false}}) {
    uint32_t n = 7;
    EXPECT_EQ(GomValidCheckSliceNum(20, c.rows, &n), c.unchanged) << c.rows;
    EXPECT_EQ(n, c.want) << c.rows;
  }
  slices = 3;
  EXPECT_TRUE(GomValidCheckSliceNum(20, 15, &slices));
  EXPECT_EQ(slices, 3u);
  slices = 9;
  // 300 macroblocks hold 7 whole groups of 40: 8 slices would need 320, while 6 need 240.
  EXPECT_FALSE(GomValidCheckSliceNum(20, 15, &slices));  // 9 -> 8 -> 6
  EXPECT_EQ(slices, 6u);

  SSliceArgument arg = Arg(3);
  // An even share would be 100 macroblocks, but sizes come in groups of 40, so the first two
  // slices get 120. The last takes the 60 that remain, which need not be a whole number of groups.
  EXPECT_TRUE(GomValidCheckSliceMbNum(20, 15, &arg));
  EXPECT_EQ(arg.uiSliceMbNum[0], 120u);
  EXPECT_EQ(arg.uiSliceMbNum[1], 120u);
  EXPECT_EQ(arg.uiSliceMbNum[2], 60u);

  arg = Arg(1);
  EXPECT_TRUE(GomValidCheckSliceMbNum(40, 30, &arg));
  EXPECT_EQ(arg.uiSliceMbNum[0], 1200u);
}

TEST(SliceCountTest, RowsAndRasterCounts) {
  SSliceArgument arg = Arg(30);
  EXPECT_TRUE(CheckRowMbMultiSliceSetting(40, &arg));
  EXPECT_EQ(arg.uiSliceMbNum[29], 40u);
  EXPECT_EQ(arg.uiSliceMbNum[30], 0u);

  arg = Arg(0, {50, 50, 50});
  // The third count is cut from 50 to 20, because 100 of the 120 macroblocks are already taken.
  EXPECT_TRUE(CheckRasterMultiSliceSetting(120, &arg));
  EXPECT_EQ(arg.uiSliceNum, 3u);
  EXPECT_EQ(arg.uiSliceMbNum[2], 20u);

  arg = Arg(0, {50, 0});
  // The 0 ends the given counts, and the 70 macroblocks still uncovered become a second slice.
  EXPECT_TRUE(CheckRasterMultiSliceSetting(120, &arg));
  EXPECT_EQ(arg.uiSliceNum, 2u);
  EXPECT_EQ(arg.uiSliceMbNum[1], 70u);

  arg = Arg(0, std::vector<uint32_t>(35, 1));
  // The 35 counts of 1 cover just 35 of 120 macroblocks, and here the rest is not completed but
  // refused.
  EXPECT_FALSE(CheckRasterMultiSliceSetting(120, &arg));

  arg = Arg(0, {0x80000000u, 10});  // negative when read as signed: no counts taken
  EXPECT_TRUE(CheckRasterMultiSliceSetting(120, &arg));
  EXPECT_EQ(arg.uiSliceNum, 1u);
  EXPECT_EQ(arg.uiSliceMbNum[0], 120u);
}

// A layer record of a picture size with its own allocator.
struct Layer {
  Layer(int32_t w, int32_t h) : ma(16) {
    dq.iMbWidth = static_cast<int16_t>(w);
    dq.iMbHeight = static_cast<int16_t>(h);
  }
  // Releases the map before reading the usage, so each test that uses a Layer also fails if its
  // map leaks or is freed with the wrong allocator.
  ~Layer() {
    UninitSliceSegment(&dq, &ma);
    EXPECT_EQ(ma.VaroGetMemoryUsage(), 0u);
  }
  // Takes the argument by value, so a count changed during the build does not reach the caller's
  // copy.
  int32_t Build(SSliceArgument arg) { return InitSliceSegment(&dq, &ma, &arg, dq.iMbWidth, dq.iMbHeight); }
  // Needs a built map: the pointer is read without a check.
  std::vector<int> Map() const {
    return std::vector<int>(dq.sSliceSeg.pOverallMbMap, dq.sSliceSeg.pOverallMbMap + dq.sSliceSeg.iMbNumInFrame);
  }
  VaroCommon::CMemoryAlign ma;
  SDqLayer dq{};
};

SSliceArgument ModeArg(uint32_t mode, uint32_t slices, std::vector<uint32_t> counts = {}, uint32_t constraint = 0) {
  SSliceArgument arg = Arg(slices, counts);
  arg.uiSliceMode = mode;
  arg.uiSliceSizeConstraint = constraint;
  return arg;
}

TEST(SliceMapTest, MapsOfTheFourModes) {
  struct Case {
    const char* name;
    SSliceArgument arg;
    int32_t slices;
    uint32_t constraint;
    std::vector<int> map;
  };
  const std::vector<Case> cases = {
      {"single", ModeArg(SM_SINGLE_SLICE, 1), 1, 0, std::vector<int>(12, 0)},
      {"fixed", ModeArg(SM_FIXEDSLCNUM_SLICE, 3, {4, 4, 4}), 3, 1200, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"rows", ModeArg(SM_RASTER_SLICE, 3, {0}), 3, 1200, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"raster", ModeArg(SM_RASTER_SLICE, 2, {5, 7}), 2, 1200, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      // Counts of 0 write one entry and do not advance; the partition set-up
      // replaces this map before the first picture.
      {"size-limited", ModeArg(SM_SIZELIMITED_SLICE, 0, {}, 900), 35, 900, [] {
         // All 35 slices have a count of 0 and write entry 0 in turn, so the index of the last
         // one, 34, remains there.
         std::vector<int> m(12, 0);
         m[0] = 34;
         return m;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l(4, 3);
    ASSERT_EQ(l.Build(c.arg), 0);
    EXPECT_EQ(l.dq.sSliceSeg.uiSliceMode, c.arg.uiSliceMode);
    EXPECT_EQ(l.dq.sSliceSeg.iSliceNumInFrame, c.slices);
    EXPECT_EQ(l.dq.sSliceSeg.iMbNumInFrame, 12);
    // ModeArg leaves the constraint at 0 for the fixed, rows and raster cases, so their 1200 is
    // set by the build. The size-limited case keeps its own 900.
    EXPECT_EQ(l.dq.sSliceSeg.uiSliceSizeConstraint, c.constraint);
    EXPECT_EQ(l.Map(), c.map);
    EXPECT_EQ(GetCurrentSliceNum(&l.dq), c.slices);
  }
}

TEST(SliceMapTest, CountsNeverWriteOutsideTheMap) {
  Layer l(4, 3);
  // A count that is negative when read as signed writes one entry and does
  // not advance, as a count of 0 does.
  ASSERT_EQ(l.Build(ModeArg(SM_SIZELIMITED_SLICE, 0, {0x80000000u, 3, 0x80000000u}, 900)), 0);
  // Slice 0 writes entry 0 and stays there, slice 1 covers entries 0 to 2, and slice 2 writes
  // entry 3 without advancing. Slices 3 to 34 have counts of 0 and overwrite entry 3, which ends
  // as 34.
  EXPECT_EQ(l.Map(), (std::vector<int>{1, 1, 1, 34, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A huge count stops at the end of the map.
  Layer big(4, 3);
  // Slice 0 takes all 12 entries, so slice 1 finds none left and its index does not appear.
  ASSERT_EQ(big.Build(ModeArg(SM_FIXEDSLCNUM_SLICE, 2, {0x7FFFFFFFu, 5})), 0);
  EXPECT_EQ(big.Map(), std::vector<int>(12, 0));
}

TEST(SliceMapTest, RefusalsKeepAndRebuild) {
  Layer l(4, 3);
  SSliceArgument arg = ModeArg(SM_SINGLE_SLICE, 1);
  EXPECT_EQ(InitSliceSegment(&l.dq, &l.ma, nullptr, 4, 3), 1);
  EXPECT_EQ(InitSliceSegment(&l.dq, &l.ma, &arg, 0, 3), 1);
  EXPECT_EQ(l.Build(ModeArg(4, 1)), 1);
  EXPECT_EQ(l.Build(ModeArg(SM_FIXEDSLCNUM_SLICE, 0xFFFFFFFFu)), 1);
  EXPECT_EQ(l.Build(ModeArg(SM_SIZELIMITED_SLICE, 0, {}, 0)), 1);
  // None of the refused builds may leave a map or an allocation behind.
  EXPECT_EQ(l.dq.sSliceSeg.pOverallMbMap, nullptr);
  EXPECT_EQ(l.ma.VaroGetMemoryUsage(), 0u);
  EXPECT_EQ(InitSlicePEncCtx(nullptr, &l.ma, false, 4, 3, &arg), 1);
  EXPECT_EQ(InitSlicePEncCtx(&l.dq, &l.ma, false, 4, 3, nullptr), 1);

  ASSERT_EQ(InitSlicePEncCtx(&l.dq, &l.ma, false, 4, 3, &arg), 0);
  const uint16_t* pMap = l.dq.sSliceSeg.pOverallMbMap;
  // Five slices are requested, but the stored count stays 1 because the mode is unchanged.
  ASSERT_EQ(l.Build(ModeArg(SM_SINGLE_SLICE, 5)), 0);  // a changed count alone keeps the map
  EXPECT_EQ(l.dq.sSliceSeg.pOverallMbMap, pMap);
  EXPECT_EQ(l.dq.sSliceSeg.iSliceNumInFrame, 1);
  // A changed mode does rebuild: entries 0 to 5 belong to slice 0, and entry 6 is the first of
  // slice 1.
  ASSERT_EQ(l.Build(ModeArg(SM_FIXEDSLCNUM_SLICE, 2, {6, 6})), 0);
  EXPECT_EQ(l.dq.sSliceSeg.iSliceNumInFrame, 2);
  EXPECT_EQ(l.Map()[6], 1);

  // The map of a failed build is reported, not left for the queries.
  VaroCommon::CMemoryAlign::FailAllocationForTesting(1);
  Layer fresh(4, 3);
  SSliceArgument fixed = ModeArg(SM_FIXEDSLCNUM_SLICE, 2, {6, 6});
  // EXPECT rather than ASSERT, so that a failing check still reaches the reset below and the
  // forced failure does not leak into later tests.
  EXPECT_EQ(InitSlicePEncCtx(&fresh.dq, &fresh.ma, false, 4, 3, &fixed), 1);
  VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
  EXPECT_EQ(fresh.dq.sSliceSeg.pOverallMbMap, nullptr);
  EXPECT_EQ(VaroGetNextMbOfSlice(&fresh.dq, 0), -1);
}

TEST(SliceMapTest, NextMacroblockOfASlice) {
  Layer l(4, 3);
  ASSERT_EQ(l.Build(ModeArg(SM_RASTER_SLICE, 2, {5, 7})), 0);
  EXPECT_EQ(VaroGetNextMbOfSlice(&l.dq, 0), 1);
  EXPECT_EQ(VaroGetNextMbOfSlice(&l.dq, 4), -1);  // last of slice 0, more macroblocks follow
  EXPECT_EQ(VaroGetNextMbOfSlice(&l.dq, 5), 6);
  EXPECT_EQ(VaroGetNextMbOfSlice(&l.dq, 11), -1);
  EXPECT_EQ(VaroGetNextMbOfSlice(&l.dq, -1), -1);
  EXPECT_EQ(VaroGetNextMbOfSlice(&l.dq, 12), -1);
  EXPECT_EQ(VaroGetNextMbOfSlice(nullptr, 0), -1);
  EXPECT_EQ(VaroMbToSliceIdc(&l.dq, 5), 1);
  EXPECT_EQ(VaroMbToSliceIdc(&l.dq, 12), 0xFFFF);
  EXPECT_EQ(VaroMbToSliceIdc(nullptr, 0), 0xFFFF);
  Layer single(4, 3);
  ASSERT_EQ(single.Build(ModeArg(SM_SINGLE_SLICE, 1)), 0);
  EXPECT_EQ(VaroGetNextMbOfSlice(&single.dq, 10), 11);
  // With one slice, the search ends at the picture's last macroblock rather than at a change of
  // index.
  EXPECT_EQ(VaroGetNextMbOfSlice(&single.dq, 11), -1);
}

TEST(SliceMapTest, NeighbourFlagsFollowTheSlices) {
  Layer l(4, 3);
  ASSERT_EQ(l.Build(ModeArg(SM_RASTER_SLICE, 2, {5, 7})), 0);  // slice 1 starts at (1, 1)
  std::vector<SMB> mbs(12);
  for (int i = 0; i < 12; ++i) {
    mbs[i].iMbXY = i;
    mbs[i].iMbX = static_cast<int16_t>(i % 4);
    mbs[i].iMbY = static_cast<int16_t>(i / 4);
    VaroUpdateMbNeighborAvail(&l.dq, &mbs[i], 4, VaroMbToSliceIdc(&l.dq, i));
  }
  struct Case {
    int mb;
    int slice;
    int flags;  // 1 left, 2 top, 4 top-right, 8 top-left
  };
  // Slice 0 holds macroblocks 0 to 4 and slice 1 the rest. Macroblock 5 has neighbours 4, 0, 1 and
  // 2, all in slice 0, so no flag is set. Macroblock 8 has 4 above in slice 0 but 5 above right in
  // slice 1, which leaves flag 4. Macroblock 11 is in the last column and has no top-right
  // neighbour.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{3, 0, 1}, Case{4, 0, 2 | 4}, Case{5, 1, 0},
                        Case{7, 1, 1}, Case{8, 1, 4}, Case{9, 1, 1 | 2 | 4}, Case{10, 1, 1 | 2 | 4 | 8},
                        Case{11, 1, 1 | 2 | 8}}) {
    EXPECT_EQ(mbs[c.mb].uiSliceIdc, c.slice) << c.mb;
    EXPECT_EQ(mbs[c.mb].uiNeighborAvail, c.flags) << c.mb;
  }
}

TEST(SliceBoundaryTest, FirstMacroblocksAndCounts) {
  struct Case {
    const char* name;
    SSliceArgument arg;
    int32_t slices;
    int32_t result;
    std::vector<int32_t> first, count;
  };
  const std::vector<Case> cases = {
      {"single", ModeArg(SM_SINGLE_SLICE, 1), 1, 0, {0}, {12}},
      {"size-limited", ModeArg(SM_SIZELIMITED_SLICE, 0), 2, 0, {0, 0}, {12, 12}},
      {"rows", ModeArg(SM_RASTER_SLICE, 3, {0}), 3, 0, {0, 4, 8}, {4, 4, 4}},
      {"counts", ModeArg(SM_FIXEDSLCNUM_SLICE, 3, {5, 4, 3}), 3, 0, {0, 5, 9}, {5, 4, 3}},
      {"start beyond the picture", ModeArg(SM_RASTER_SLICE, 2, {12, 5}), 2, 4, {0}, {12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SDqLayer dq{};
    dq.iMbWidth = 4;
    dq.iMbHeight = 3;
    // -7 is neither a valid start nor a valid count, so an entry that was not written cannot pass
    // for an expected 0.
    std::vector<int32_t> first(4, -7), count(4, -7);
    dq.pFirstMbIdxOfSlice = first.data();
    dq.pCountMbNumInSlice = count.data();
    dq.iMaxSliceNum = 4;
    EXPECT_EQ(InitSliceBoundaryInfo(&dq, &c.arg, c.slices), c.result);
    // Runs over the expected entries, not the slice count: when slice 1 would start at 12, the
    // call returns 4, but slice 0 has already been stored.
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(first[i], c.first[i]) << i;
      EXPECT_EQ(count[i], c.count[i]) << i;
    }
    if (c.result == 0) {
      SSlice slice{};
      ASSERT_EQ(SetSliceBoundaryInfo(&dq, &slice, c.slices - 1), 0);
      EXPECT_EQ(slice.sSliceHeader.iFirstMbInSlice, c.first.back());
      EXPECT_EQ(slice.iCountMbNumInSlice, c.count.back());
      // The tables have 4 entries, so index 4 is the first one outside them.
      EXPECT_EQ(SetSliceBoundaryInfo(&dq, &slice, 4), 4);
      EXPECT_EQ(SetSliceBoundaryInfo(&dq, nullptr, 0), 4);
    }
  }
  EXPECT_EQ(GetInitialSliceNum(nullptr), -1);
  SSliceArgument arg = ModeArg(SM_FIXEDSLCNUM_SLICE, 6);
  EXPECT_EQ(GetInitialSliceNum(&arg), 6);
  arg.uiSliceMode = SM_SIZELIMITED_SLICE;
  // The 6 still stored in uiSliceNum is ignored in this mode.
  EXPECT_EQ(GetInitialSliceNum(&arg), 35);
  arg.uiSliceMode = 7;
  EXPECT_EQ(GetInitialSliceNum(&arg), -1);
}

}  // namespace
}  // namespace VaroEnc
