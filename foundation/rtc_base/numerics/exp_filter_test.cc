/*
 * Checks with hand-computed numbers how the filter starts, decays, caps and resets, and how -1
 * acts as the empty state.
 */
#include "foundation/rtc_base/numerics/exp_filter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rtc {
namespace {

TEST(ExpFilterTest, FirstSampleIsTakenAsItIsAndCapped) {
  ExpFilter f(0.9f);
  EXPECT_EQ(f.filtered(), ExpFilter::kValueUndefined);
  EXPECT_EQ(f.Apply(1.0f, 100.0f), 100.0f);
  EXPECT_FLOAT_EQ(f.Apply(1.0f, 0.0f), 90.0f);
  // Exponent 2 applies the base twice: 0.9 * 0.9 = 0.81.
  EXPECT_FLOAT_EQ(f.Apply(2.0f, 0.0f), 90.0f * 0.81f);

  ExpFilter capped(0.5f, 10.0f);
  EXPECT_EQ(capped.Apply(1.0f, 50.0f), 10.0f);
  // The stored value is 10, not 50, so this is 0.5 * 10 + 0.5 * 4.
  EXPECT_EQ(capped.Apply(1.0f, 4.0f), 7.0f);
  EXPECT_EQ(capped.Apply(1.0f, 50.0f), 10.0f);
}

TEST(ExpFilterTest, MinusOneSampleLeavesNoValue) {
  ExpFilter f(0.5f);
  EXPECT_EQ(f.Apply(1.0f, -1.0f), -1.0f);
  EXPECT_EQ(f.Apply(1.0f, 8.0f), 8.0f);  // taken as a first sample again
}

TEST(ExpFilterTest, ResetDropsValueAndUpdateBaseKeepsIt) {
  ExpFilter f(0.5f);
  f.Apply(1.0f, 4.0f);
  f.UpdateBase(0.25f);
  EXPECT_EQ(f.filtered(), 4.0f);
  EXPECT_FLOAT_EQ(f.Apply(1.0f, 8.0f), 0.25f * 4.0f + 0.75f * 8.0f);
  f.Reset(0.5f);
  EXPECT_EQ(f.filtered(), ExpFilter::kValueUndefined);
  // The exponent has no effect on a first sample.
  EXPECT_EQ(f.Apply(3.0f, 2.0f), 2.0f);
}

}  // namespace
}  // namespace rtc
