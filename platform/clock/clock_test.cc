#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plat {
namespace {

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
