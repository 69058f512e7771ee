#include "foundation/rtc_base/time_utils.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

class CountingListener : public ClockAdvanceListener {
 public:
  void OnClockAdvanced() override { ++calls; }
  int calls = 0;
};

TEST(TimeUtilsTest, ListenersHearEveryMoveOfTheTestClockUntilRemoved) {
  CountingListener listener;
  AddClockAdvanceListener(&listener);
  {
    ScopedFakeClock clock;  // installing it is one move
    clock.SetTimeMillis(10);
    clock.AdvanceTimeMillis(5);
    EXPECT_EQ(listener.calls, 3);
  }  // and restoring the system clock another
  EXPECT_EQ(listener.calls, 4);
  RemoveClockAdvanceListener(&listener);
  FakeClock().AdvanceTimeMillis(1);
  EXPECT_EQ(listener.calls, 4);
}

// A thread waits on the steady clock for a deadline read from the fake clock;
// moving the fake clock wakes it at once, however far away the real deadline is.
class Waiter : public ClockAdvanceListener {
 public:
  void OnClockAdvanced() override {
    std::lock_guard<std::mutex> lock(mu);
    moved = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool moved = false;
};

TEST(TimeUtilsTest, ListenerWakesAWaitOnTheSteadyClock) {
  ScopedFakeClock clock;
  clock.SetTimeMillis(1000);
  Waiter waiter;
  AddClockAdvanceListener(&waiter);
  int64_t woke_at = 0;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(waiter.mu);
    while (TimeMillis() < 1500) {
      waiter.moved = false;
      waiter.cv.wait_for(lock, std::chrono::hours(1), [&] { return waiter.moved; });
    }
    woke_at = TimeMillis();
  });
  clock.AdvanceTimeMillis(200);
  clock.AdvanceTimeMillis(300);
  t.join();
  RemoveClockAdvanceListener(&waiter);
  EXPECT_EQ(woke_at, 1500);
}

}  // namespace
}  // namespace rtc
