/*
 * Checks the clocks against real time and the formatter against fixed instants in several zones.
 * The zone tests run through tables of cases; each case sets TZ for its own scope with
 * ScopedTimeZone, so the process-wide setting is put back before the next one starts. The TZ
 * strings are POSIX rules, whose sign counts hours west of UTC: XST-8 is eight hours east.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <utility>
#include <thread>

namespace plat {
namespace {

// The sleep lasts at least 5 ms, so the difference has a lower bound but no upper one. The wall
// clock may differ from system_clock by up to one second.
TEST(ClockTest, MonotonicAdvancesAndWallClockIsNearSystemClock) {
  int64_t a = MonotonicNanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int64_t b = MonotonicNanos();
  EXPECT_GE(b - a, 5'000'000);
  auto sys = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(static_cast<double>(WallClockMicros()), static_cast<double>(sys), 1e6);
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// Sets TZ for one test and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    // An unset TZ and an empty one are different states, so had_ records which to bring back. The
    // value is copied because setenv may invalidate the getenv pointer.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2024-03-05 13:05:09.042 UTC.
constexpr int64_t kAfternoonUtc = 1709643909042000;

TEST(FormatLocalTimeTest, PatternLettersInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t micros;
    const char* pattern;
    const char* expected;
  };
  // The edges covered include midnight and noon in hh, an offset with minutes, 1 ms before the
  // epoch, and letters that are no field.
  const Case cases[] = {
      {"UTC0", kAfternoonUtc, "yyyy-MM-dd HH:mm:ss.SSS", "2024-03-05 13:05:09.042"},
      {"UTC0", kAfternoonUtc, "yyyy-MM-dd hh:mm:ss SSS", "2024-03-05 01:05:09 042"},
      {"UTC0", kAfternoonUtc - 13 * 3600000000LL, "hh HH", "12 00"},
      {"UTC0", kAfternoonUtc - 1 * 3600000000LL, "hh HH", "12 12"},
      {"XST-8", kAfternoonUtc, "yyyy-MM-dd HH:mm Z", "2024-03-05 21:05 +0800"},
      {"EST+5", kAfternoonUtc, "dd HH Z", "05 08 -0500"},
      {"IST-5:30", kAfternoonUtc, "HH:mm Z", "18:35 +0530"},
      {"XST-8", kAfternoonUtc + 12 * 3600000000LL, "yyyy/MM/dd", "2024/03/06"},
      {"UTC0", 0, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z' 'it''s'", "1970-01-01T00:00:00.000Z it's"},
      {"UTC0", -1000, "yyyy-MM-dd HH:mm:ss.SSS", "1969-12-31 23:59:59.999"},
      {"UTC0", kAfternoonUtc, "EEE, yy", "EEE, yy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.pattern);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatLocalTime(c.pattern, c.micros), c.expected);
  }
}

TEST(FormatLocalTimeTest, UtcOffsetFollowsTheZone) {
  const std::pair<const char*, long> cases[] = {
      {"UTC0", 0}, {"XST-8", 8 * 3600}, {"EST+5", -5 * 3600}, {"IST-5:30", 5 * 3600 + 1800}};
  for (const auto& [tz, offset] : cases) {
    ScopedTimeZone zone(tz);
    EXPECT_EQ(LocalUtcOffsetSeconds(kAfternoonUtc), offset) << tz;
  }
}

}  // namespace
}  // namespace plat
