#include "codec/h264/encoder/slice_segment.h"

#include <gtest/gtest.h>

#include <vector>

namespace VaroEnc {
namespace {

SSliceArgument Arg(uint32_t slices, std::vector<uint32_t> counts = {}) {
  SSliceArgument arg{};
  arg.uiSliceNum = slices;
  for (size_t i = 0; i < counts.size(); ++i) arg.uiSliceMbNum[i] = counts[i];
  return arg;
}

TEST(SliceCountTest, FixedCountWithoutRateControl) {
  SSliceArgument arg = Arg(3);
  EXPECT_TRUE(CheckFixedSliceNumMultiSliceSetting(100, &arg));
  EXPECT_EQ(arg.uiSliceMbNum[0], 33u);
  EXPECT_EQ(arg.uiSliceMbNum[1], 33u);
  EXPECT_EQ(arg.uiSliceMbNum[2], 34u);
  arg = Arg(5);
  EXPECT_FALSE(CheckFixedSliceNumMultiSliceSetting(4, &arg));
}

TEST(SliceCountTest, RateControlRowGroups) {
  uint32_t slices = 7;
  EXPECT_FALSE(GomValidCheckSliceNum(20, 2, &slices));
  EXPECT_EQ(slices, 1u);
  slices = 3;
  EXPECT_TRUE(GomValidCheckSliceNum(20, 15, &slices));
  EXPECT_EQ(slices, 3u);
  slices = 9;
  EXPECT_FALSE(GomValidCheckSliceNum(20, 15, &slices));  // 9 -> 8 -> 6
  EXPECT_EQ(slices, 6u);

  SSliceArgument arg = Arg(3);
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
  EXPECT_TRUE(CheckRasterMultiSliceSetting(120, &arg));
  EXPECT_EQ(arg.uiSliceNum, 3u);
  EXPECT_EQ(arg.uiSliceMbNum[2], 20u);

  arg = Arg(0, {50, 0});
  EXPECT_TRUE(CheckRasterMultiSliceSetting(120, &arg));
  EXPECT_EQ(arg.uiSliceNum, 2u);
  EXPECT_EQ(arg.uiSliceMbNum[1], 70u);

  arg = Arg(0, std::vector<uint32_t>(35, 1));
  EXPECT_FALSE(CheckRasterMultiSliceSetting(120, &arg));

  arg = Arg(0, {0x80000000u, 10});  // negative when read as signed: no counts taken
  EXPECT_TRUE(CheckRasterMultiSliceSetting(120, &arg));
  EXPECT_EQ(arg.uiSliceNum, 1u);
  EXPECT_EQ(arg.uiSliceMbNum[0], 120u);
}

}  // namespace
}  // namespace VaroEnc
