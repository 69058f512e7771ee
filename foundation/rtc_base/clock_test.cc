#include "foundation/rtc_base/clock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "foundation/rtc_base/sleep.h"
#include "foundation/rtc_base/time_utils.h"
#include "testing/process_threads.h"

namespace webrtc {
namespace {

// How long this thread has waited on a run queue, in microseconds; 0 where
// the kernel's figures cannot be read, so nothing is excused then.
int64_t OwnRunQueueWaitMicros() {
  const int64_t wait_ns = test_support::ThreadSchedStat(static_cast<pid_t>(gettid())).wait_ns;
  return wait_ns > 0 ? wait_ns / 1000 : 0;
}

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
  // 250 ms after one reading, less whatever passed before the next: the
  // test's own readings around the two bound that.
  const int64_t before = rtc::TimeMillis();
  const int64_t after_250 = rtc::TimeAfter(250);
  const int64_t now = rtc::TimeMillis();
  const int64_t diff = rtc::TimeDiff(after_250, now);
  EXPECT_LE(diff, 250);
  EXPECT_GE(diff, 250 - (now - before));
}

TEST(TimeTest, WallClockAndSleep) {
  const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_NEAR(static_cast<double>(rtc::TimeUTCMicros()), static_cast<double>(wall),
              1e6);
  // A sleep never ends early, and ends soon after its time once the thread
  // may run: the time it then waited for a CPU is the machine's, not the
  // sleep's.
  const int64_t waited_before = OwnRunQueueWaitMicros();
  const int64_t start = rtc::TimeMicros();
  SleepMs(1020);
  const int64_t slept = rtc::TimeMicros() - start;
  const int64_t kept_waiting = OwnRunQueueWaitMicros() - waited_before;
  EXPECT_GE(slept, 1020000);
  EXPECT_LT(slept - kept_waiting, 1300000) << "kept waiting " << kept_waiting << " us";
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

  // The real clock read between two readings of the test's own lies
  // between them (the NTP milliseconds are rounded to the nearest).
  Clock* real = Clock::GetRealTimeClock();
  const int64_t wall_before_us = rtc::TimeUTCMicros();
  const int64_t ntp_ms = real->CurrentNtpInMilliseconds();
  const int64_t wall_after_us = rtc::TimeUTCMicros();
  EXPECT_GE(ntp_ms, wall_before_us / 1000 + 2208988800000);
  EXPECT_LE(ntp_ms, (wall_after_us + 500) / 1000 + 2208988800000);
  const int64_t mono_before_ms = rtc::TimeMillis();
  const int64_t mono_ms = real->TimeInMilliseconds();
  const int64_t mono_after_ms = rtc::TimeMillis();
  EXPECT_GE(mono_ms, mono_before_ms);
  EXPECT_LE(mono_ms, mono_after_ms);
}

}  // namespace
}  // namespace webrtc

namespace webrtc {
namespace {

TEST(SimulatedClockTest, IsTheProcessTimeWhileInstalled) {
  Clock* real = Clock::GetRealTimeClock();
  {
    SimulatedClock clock(1000000);  // 1 s after the epoch
    EXPECT_EQ(SimulatedClock::Installed(), &clock);
    EXPECT_EQ(rtc::TimeMillis(), 1000);
    EXPECT_EQ(rtc::TimeMicros(), 1000000);
    EXPECT_EQ(real->TimeInMilliseconds(), 1000);
    EXPECT_EQ(real->CurrentNtpInMilliseconds(), 1000 + int64_t{kNtpJan1970} * 1000);
    EXPECT_EQ(real->CurrentNtpTime(), uint64_t{kNtpJan1970 + 1} << 32);
    clock.AdvanceTimeMicroseconds(500250);
    EXPECT_EQ(rtc::TimeMicros(), 1500250);
    EXPECT_EQ(rtc::TimeMillis(), 1500);
    EXPECT_EQ(real->TimeInMicroseconds(), 1500250);
    EXPECT_EQ(clock.TimeInMilliseconds(), 1500);
    // Half a second and 250 us in units of 2^-32 s.
    EXPECT_EQ(real->CurrentNtpTime(),
              (uint64_t{kNtpJan1970 + 1} << 32) | ((uint64_t{500250} << 32) / 1000000));
    clock.AdvanceTimeMilliseconds(10);
    EXPECT_EQ(real->TimeInMilliseconds(), 1510);
    EXPECT_EQ(clock.CurrentTimeVal().tv_sec, 1);
    EXPECT_EQ(clock.CurrentTimeVal().tv_usec, 510250);
  }
  EXPECT_EQ(SimulatedClock::Installed(), nullptr);
  // The system clocks again: far from the simulated second.
  EXPECT_GT(rtc::TimeMillis(), 0);
  timeval now;
  gettimeofday(&now, nullptr);
  const int64_t ntp_ms = real->CurrentNtpInMilliseconds();
  const int64_t expected_ms = (int64_t{now.tv_sec} + kNtpJan1970) * 1000;
  EXPECT_NEAR(static_cast<double>(ntp_ms), static_cast<double>(expected_ms), 60000.0);
}

class FixedWallClock : public RealTimeClock {
 public:
  explicit FixedWallClock(timeval tv) : tv_(tv) {}
  timeval CurrentTimeVal() override { return tv_; }

 private:
  timeval tv_;
};

TEST(SimulatedClockTest, NtpMillisecondsDoNotWrapIn2036) {
  // 2040-01-01 00:00:00.250 UTC.
  FixedWallClock clock(timeval{2208988800 + 0, 250000});
  EXPECT_EQ(clock.CurrentNtpInMilliseconds(),
            (int64_t{2208988800} + kNtpJan1970) * 1000 + 250);
}

}  // namespace
}  // namespace webrtc
