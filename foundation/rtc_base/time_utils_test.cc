#include "foundation/rtc_base/time_utils.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(TimeUtilsTest, FakeClockReplacesAndRestoresTheSystemClock) {
  const int64_t before = TimeMillis();
  {
    ScopedFakeClock clock;
    clock.SetTimeMillis(1000);
    EXPECT_EQ(TimeMillis(), 1000);
    EXPECT_EQ(TimeMicros(), 1000000);
    clock.AdvanceTimeMillis(4999);
    EXPECT_EQ(TimeMillis(), 5999);
    EXPECT_EQ(TimeDiff(TimeMillis(), 1000), 4999);
  }
  EXPECT_GE(TimeMillis(), before);
}

}  // namespace
}  // namespace rtc
