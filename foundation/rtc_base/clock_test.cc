#include "foundation/rtc_base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/rtc_base/sleep.h"
#include "foundation/rtc_base/time_utils.h"

namespace webrtc {
namespace {

TEST(TimeTest, MonotonicTimesNeverDecrease) {
  int64_t last_ms = rtc::TimeMillis();
  int64_t last_us = rtc::TimeMicros();
  for (int i = 0; i < 200000; ++i) {
    const int64_t ms = rtc::TimeMillis();
    const int64_t us = rtc::TimeMicros();
    ASSERT_GE(ms, last_ms);
    ASSERT_GE(us, last_us);
    last_ms = ms;
    last_us = us;
  }
  EXPECT_NEAR(static_cast<double>(rtc::TimeDiff(rtc::TimeAfter(250), rtc::TimeMillis())),
              250.0, 2.0);
}

TEST(TimeTest, WallClockAndSleep) {
  const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_NEAR(static_cast<double>(rtc::TimeUTCMicros()), static_cast<double>(wall),
              1e6);
  const int64_t start = rtc::TimeMicros();
  SleepMs(1020);
  const int64_t slept = rtc::TimeMicros() - start;
  EXPECT_GE(slept, 1020000);
  EXPECT_LT(slept, 1300000);
  EXPECT_EQ(Clock::GetRealTimeClock(), Clock::GetRealTimeClock());
}

class HalfSecondAfterEpoch : public UnixRealTimeClock {
 public:
  timeval CurrentTimeVal() override { return timeval{0, 500000}; }
};

TEST(ClockTest, NtpTimeFromTheWallClock) {
  HalfSecondAfterEpoch clock;
  const uint64_t ntp = clock.CurrentNtpTime();
  EXPECT_EQ(ntp >> 32, 0x83AA7E80u);
  EXPECT_EQ(ntp & 0xFFFFFFFFu, 0x80000000u);
  EXPECT_EQ(clock.CurrentNtpInMilliseconds(), 2208988800500);

  Clock* real = Clock::GetRealTimeClock();
  const int64_t expected_ms = rtc::TimeUTCMicros() / 1000 + 2208988800000;
  EXPECT_NEAR(static_cast<double>(real->CurrentNtpInMilliseconds()),
              static_cast<double>(expected_ms), 1000.0);
  EXPECT_NEAR(static_cast<double>(real->TimeInMilliseconds()),
              static_cast<double>(rtc::TimeMillis()), 5.0);
}

}  // namespace
}  // namespace webrtc
