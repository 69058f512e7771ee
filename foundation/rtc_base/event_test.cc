/*
 * Checks the event's polling, unlimited, auto-reset, manual-reset and timed waits, using real
 * threads and short sleeps to put waiters in place before the signal.
 */
#include "foundation/rtc_base/event.h"
#include "testing/process_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(EventTest, PollAndUnlimitedWait) {
  Event event(false, false);
  const test_support::OwnTimeStopwatch watch;
  EXPECT_FALSE(event.Wait(0));
  EXPECT_LT(watch.UnexcusedMs(), 50) << watch.Text();

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_TRUE(event.Wait(Event::kForever));
    returned = true;
  });
  // Gives the waiter time to block, so that a wait returning without a signal would show up in
  // `returned`.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(returned);
  event.Set();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(event.Wait(0)) << "auto reset consumed by the waiter";
}

TEST(EventTest, AutoResetSignalReleasesExactlyOneOfTwoWaiters) {
  Event event(false, false);
  std::atomic<int> woken{0};
  std::atomic<int> timed_out{0};
  // The conditional picks which counter to increment, so each thread adds to exactly one.
  auto wait = [&] { (event.Wait(500) ? woken : timed_out)++; };
  std::thread a(wait), b(wait);
  // Set comes well inside the 500 ms limit, leaving the thread that misses the signal to run into
  // its timeout.
  std::this_thread::sleep_for(milliseconds(100));
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timed_out, 1);
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  Event event(true, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  std::thread other([&] { EXPECT_TRUE(event.Wait(100)); });
  other.join();
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(10));
}

TEST(EventTest, MillisecondRemainderCarriesIntoTheNextSecond) {
  Event event(false, false);
  const auto start = Clock::now();
  // The 999 ms remainder overflows the nanosecond field unless the clock is within the first
  // millisecond of a second, so nearly every run exercises the carry.
  EXPECT_FALSE(event.Wait(1999));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(1999));
  EXPECT_LT(elapsed, milliseconds(2300));
}

}  // namespace
}  // namespace rtc
