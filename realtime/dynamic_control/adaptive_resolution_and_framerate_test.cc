/*
 * Pins the ladder's results to exact pixel and bit counts worked out from its tables. The cases
 * sit on row boundaries, beyond both ends and on either side of the 4001 ms hold, so a change to a
 * table row, a default frame rate or a comparison shows up here. Each test builds its own ladder
 * and passes its own `last` and `last_down`, so no state carries over between tests.
 */
#include "realtime/dynamic_control/adaptive_resolution_and_framerate.h"

#include <gtest/gtest.h>

#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace {

using Ladder = AdaptiveResolutionAndFramerate;

TEST(AdaptiveResolutionTest, DownStepInterpolatesBetweenRowsAndKeepsState) {
  Ladder ladder;
  int32_t last = 2764800;
  int64_t last_down = 0;
  // At the default 10 fps, 300000 bps falls between the rows worth 290000 and 360000.
  EXPECT_EQ(418377, ladder.DownResolution(300000, 5000, &last, &last_down));
  EXPECT_EQ(418377, last);
  EXPECT_EQ(5000, last_down);
  // Not below the last one: no change, state untouched.
  EXPECT_EQ(Ladder::kNoChange, ladder.DownResolution(300000, 6000, &last, &last_down));
  EXPECT_EQ(5000, last_down);
  // A last resolution of 0 blocks every down step.
  int32_t unset = 0;
  EXPECT_EQ(Ladder::kNoChange, ladder.DownResolution(100000, 7000, &unset, &last_down));
}

TEST(AdaptiveResolutionTest, DownStepBottomTopAndLowestResolution) {
  struct Case {
    uint32_t bitrate;
    int32_t lowest;
    int32_t expected;
  };
  // 20000 bps is exactly 2000 bits per frame at 10 fps and still gives the bottom size, unless the
  // lowest resolution lifts it. 2000000 is past the 1000000 of the last row.
  for (const Case& c : {Case{20000, 16384, 20480}, Case{20000, 100000, 100000},
                        Case{2000000, 16384, 2764800}, Case{10000, 16384, 20480}}) {
    Ladder ladder;
    ladder.SetLowestResolution(c.lowest);
    // Starts above the top size so that even the top size counts as a step down.
    int32_t last = 3000000;
    int64_t last_down = 0;
    EXPECT_EQ(c.expected, ladder.DownResolution(c.bitrate, 1, &last, &last_down)) << c.bitrate;
  }
}

TEST(AdaptiveResolutionTest, ResolutionToBitratePerFrameWithRatioSwitch) {
  struct Case {
    int32_t ratio_switch;
    int32_t pixels;
    uint32_t expected;
  };
  // Switch 3 halves the interpolated 22000 but leaves the fixed 2000 and 100000 at the ends
  // unscaled; 9 is not a known value and changes nothing.
  for (const Case& c : {Case{0, 307200, 22000}, Case{0, 30000, 2000}, Case{0, 3000000, 100000},
                        Case{0, 36864, 2000}, Case{0, 271360, 19250},
                        Case{3, 307200, 11000}, Case{3, 30000, 2000}, Case{3, 3000000, 100000},
                        Case{1, 307200, 17600}, Case{7, 307200, 35200}, Case{9, 307200, 22000}}) {
    ScopedSwitch<int32_t> sw(TestSwitches().enable_video_birate_perframe_ratio, c.ratio_switch);
    EXPECT_EQ(c.expected, Ladder::ResolutionToBitratePerFrame(c.pixels))
        << c.ratio_switch << " " << c.pixels;
  }
}

TEST(AdaptiveResolutionTest, UpFormsAt600kbps) {
  Ladder ladder;
  // 600000 bps at 15 fps is 40000 bits per frame, a sixth of the way from 38000 to 50000, hence
  // 522240 + 28160.
  EXPECT_EQ(550400, ladder.InterpolatedResolution(600000));
  int32_t last = 0;
  int64_t last_down = 0;
  // The coarse form gives a larger size for the same bitrate, because 40000 meets the coefficient
  // of the 1459200 row exactly.
  EXPECT_EQ(1459200, ladder.StepUpResolution(600000, 10000, &last, &last_down));
  EXPECT_EQ(1459200, last);
  // Only a higher resolution is a change.
  EXPECT_EQ(Ladder::kNoChange, ladder.StepUpResolution(600000, 20000, &last, &last_down));
}

TEST(AdaptiveResolutionTest, UpStepsWaitAfterADownStep) {
  Ladder ladder;
  int32_t last = 100000;
  int64_t last_down = 10000;
  // 14000 is 4000 ms after the down step, one short of the hold. Both refusals must leave `last`
  // at 100000 for the later step to be judged against it.
  EXPECT_EQ(Ladder::kNoChange, ladder.InterpolatedUpResolution(600000, 14000, &last, &last_down));
  EXPECT_EQ(Ladder::kNoChange, ladder.StepUpResolution(600000, 14000, &last, &last_down));
  EXPECT_EQ(100000, last);
  EXPECT_EQ(550400, ladder.InterpolatedUpResolution(600000, 14001, &last, &last_down));
  EXPECT_EQ(550400, last);
}

TEST(AdaptiveResolutionTest, InterpolationEdgesAndFrameRatio) {
  Ladder ladder;
  // 30000 is 2000 * 15, the inclusive edge of the bottom size.
  EXPECT_EQ(20480, ladder.InterpolatedResolution(30000));
  EXPECT_EQ(2764800, ladder.InterpolatedResolution(10000000));
  ladder.SetFrameRatio(0.5f);
  // 7.5 frames per second: rows 10 and 11 span 285000 to 375000.
  EXPECT_EQ(550400, ladder.InterpolatedResolution(300000));
  ladder.SetFrameRatio(0.0f);
  // With a budget of 0, a bitrate of 0 still fits the bottom size while 1 bps exceeds each row and
  // gives the top.
  EXPECT_EQ(20480, ladder.InterpolatedResolution(0));
  EXPECT_EQ(2764800, ladder.InterpolatedResolution(1));
  int32_t last = 0;
  int64_t last_down = 0;
  EXPECT_EQ(2764800, ladder.StepUpResolution(1, 5000, &last, &last_down));
}

TEST(AdaptiveResolutionTest, SetFrameRatioClamps) {
  struct Case {
    float given;
    float stored;
  };
  for (const Case& c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.6f, 0.6f}}) {
    Ladder ladder;
    ladder.SetFrameRatio(c.given);
    EXPECT_FLOAT_EQ(c.stored, ladder.frame_ratio());
  }
}

TEST(AdaptiveResolutionTest, StepBitratePerFrame) {
  struct Case {
    int32_t pixels;
    uint32_t expected;
  };
  // A step's size belongs to that step, so one pixel more moves to the next; sizes past the table
  // use the last step.
  for (const Case& c : {Case{0, 1000}, Case{20480, 1000}, Case{20481, 5000}, Case{307200, 11000},
                        Case{2337280, 47000}, Case{2337281, 50000}, Case{9000000, 50000}}) {
    EXPECT_EQ(c.expected, Ladder::StepBitratePerFrame(c.pixels)) << c.pixels;
  }
}

TEST(AdaptiveResolutionTest, BitrateToResolutionSafeOnDegenerateBounds) {
  EXPECT_EQ(0, Ladder::BitrateToResolution(5, 5, 5, 100, 200));
  EXPECT_EQ(150, Ladder::BitrateToResolution(15, 10, 20, 100, 200));
  // Below the lower bound the u32 difference wraps; the result stays in range.
  EXPECT_EQ(INT32_MAX, Ladder::BitrateToResolution(5, 10, 20, 100, 200));
}

}  // namespace
}  // namespace webrtc_qos
