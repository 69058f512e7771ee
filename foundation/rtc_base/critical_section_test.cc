#include "foundation/rtc_base/critical_section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/rtc_base/thread_identity.h"
#include "testing/gtest_main.h"
#include "testing/process_threads.h"

namespace rtc {
namespace {

using std::chrono::milliseconds;

// Scheduler state letter of a thread of this process ('S' while it sleeps).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?'
                                                                 : stat[paren + 2];
}

TEST(CriticalSectionTest, OnlyTheLastLeaveOfTheOwnerWakesTheBlockedWaiter) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  cs.Enter();

  std::atomic<bool> acquired{false};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(CurrentThreadId());
    cs.Enter();
    acquired = true;
    cs.Leave();
  });

  // The waiter uses up its yields and then blocks. On a loaded machine each
  // yield may hand its CPU to another process for a whole slice, and the
  // rounds take tens of seconds, so the test waits for the sleep as long as
  // the waiter's own time on a CPU stays within what its rounds need (a few
  // milliseconds): one that runs on for seconds spins. Each round takes a
  // slice of every busy neighbour on the waiter's CPU (beside three busy
  // loops a CPU the rounds take about 30 s); a waiter that neither sleeps
  // nor runs that long within 75 s (20 s where the kernel's figures cannot
  // be read; times the sanitizers' factor) fails the test here, with what
  // it did and how long the machine kept it waiting, before the watchdog
  // would end the binary.
  while (waiter_tid == 0) std::this_thread::yield();
  constexpr int64_t kSpinningNanos = 2'000'000'000;
  char state = ThreadState(waiter_tid);
  int64_t ran = test_support::ThreadSchedStat(waiter_tid).run_ns;
  const double limit_s = (ran >= 0 ? 75 : 20) * test_support::TestTimeFactor();
  ASSERT_LT(limit_s, test_support::DefaultWatchdogSeconds());
  const auto guard = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(limit_s));
  bool guard_passed = false;
  while (state != 'S' && ran < kSpinningNanos) {
    if (std::chrono::steady_clock::now() >= guard) {
      guard_passed = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
    state = ThreadState(waiter_tid);
    ran = test_support::ThreadSchedStat(waiter_tid).run_ns;
  }
  EXPECT_FALSE(guard_passed) << "the waiter neither slept nor ran " << kSpinningNanos / 1000000
                             << " ms on a CPU within " << limit_s << " s: state " << state << ", ran "
                             << ran / 1000000 << " ms, waited "
                             << test_support::ThreadSchedStat(waiter_tid).wait_ns / 1000000
                             << " ms on a run queue";
  EXPECT_FALSE(acquired);
  EXPECT_EQ(state, 'S') << "the waiter should sleep, not spin; it ran " << ran / 1000000 << " ms";

  // While the owner keeps a level, the section is held: nobody else can
  // have entered it.
  auto held_elsewhere = [&cs] {
    bool entered = true;
    std::thread([&] {
      entered = cs.TryEnter();
      if (entered) cs.Leave();
    }).join();
    return !entered;
  };
  cs.Leave();
  EXPECT_TRUE(held_elsewhere());
  EXPECT_FALSE(acquired);
  cs.Leave();
  EXPECT_TRUE(held_elsewhere());
  EXPECT_FALSE(acquired);
  cs.Leave();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

TEST(CriticalSectionTest, TryEnter) {
  CriticalSection cs;
  cs.Enter();
  std::thread other([&] {
    const test_support::OwnTimeStopwatch watch;
    EXPECT_FALSE(cs.TryEnter());
    EXPECT_LT(watch.UnexcusedMs(), 50) << watch.Text();
  });
  other.join();

  // The owner's TryEnter succeeds and needs one more Leave.
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  std::thread still_held([&] { EXPECT_FALSE(cs.TryEnter()); });
  still_held.join();
  cs.Leave();
  std::thread freed([&] {
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
  });
  freed.join();
}

TEST(CriticalSectionTest, ExcludesContendingThreadsOnAConstLock) {
  const CriticalSection cs;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  int64_t counter = 0;
  std::thread threads[kThreads];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        CritScope lock(&cs);
        CritScope again(&cs);  // recursive
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace rtc
