#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace plat {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

template <typename Pred>
bool WaitUntil(Pred pred, milliseconds limit = milliseconds(5000)) {
  const auto until = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(GlobalQueueTest, RunsBlocksAtTheSameTimeOnNamedWorkers) {
  GlobalQueue* global = DispatchQueue::Global();
  ASSERT_EQ(global, DispatchQueue::Global());
  // Each block waits for the other: only a concurrent queue finishes both.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::string> names;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    global->Async([&] {
      std::unique_lock<std::mutex> l(mu);
      names.push_back(CurrentThreadName());
      ++arrived;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived == 2; });
      if (arrived == 2) ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(names, (std::vector<std::string>{"global_queue", "global_queue"}));
}

TEST(GlobalQueueTest, AfterRunsWhenDue) {
  std::atomic<int64_t> at{-1};
  const auto start = steady_clock::now();
  DispatchQueue::Global()->After(30, [&] {
    at = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  });
  ASSERT_TRUE(WaitUntil([&] { return at >= 0; }));
  EXPECT_GE(at, 30);
}

// The global queue's four workers: the threads that fire a timer on it,
// whose waits alone excuse a late firing.
std::vector<pid_t> GlobalWorkers() { return test_support::AwaitThreadsNamed({"global_queue"}, 4); }

struct Firing {
  int64_t ms;
  std::string thread;
  int64_t unexcused_ms;  // ms less what the machine kept the workers waiting
};

TEST(TimerSourceTest, FiresAtOnceThenOnTheGridAndCancelsFromItsOwnHandler) {
  auto timer = TimerSource::Create(DispatchQueue::Global());
  std::mutex mu;
  std::vector<Firing> firings;
  // A firing is late beyond the grid only by what the machine kept the
  // workers that fire it waiting since the start; the test's own thread
  // only waits for them.
  const auto watch = test_support::OwnTimeStopwatch::OfThreads(GlobalWorkers());
  ASSERT_EQ(watch.Threads().size(), 4u);
  const auto start = steady_clock::now();
  std::atomic<bool> cancel_returned{false};
  TimerSource* raw = timer.get();
  timer->SetTimer(0, 100'000'000, 0);
  timer->SetEventHandler([&, raw] {
    size_t count;
    {
      const int64_t unexcused = watch.UnexcusedMs();
      std::lock_guard<std::mutex> l(mu);
      firings.push_back(
          {std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count(),
           CurrentThreadName(), unexcused});
      count = firings.size();
    }
    if (count == 5) {
      raw->Cancel();  // must not wait for this very handler
      cancel_returned = true;
    }
  });
  timer->Resume();
  timer->Resume();  // once only
  ASSERT_TRUE(WaitUntil([&] { return cancel_returned.load(); }));
  std::this_thread::sleep_for(milliseconds(250));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(firings.size(), 5u);
  EXPECT_TRUE(timer->IsCancelled());
  EXPECT_EQ(timer->leeway_ns(), 0);
  EXPECT_LT(firings[0].unexcused_ms, 150) << firings[0].ms << " ms after the start; " << watch.Text();
  for (size_t i = 1; i < firings.size(); ++i) {
    EXPECT_GE(firings[i].ms, static_cast<int64_t>(i) * 100) << i;
    EXPECT_LT(firings[i].unexcused_ms, static_cast<int64_t>(i) * 100 + 150)
        << i << ": " << firings[i].ms << " ms after the start; " << watch.Text();
    EXPECT_EQ(firings[i].thread, "global_queue");
  }
}

TEST(TimerSourceTest, CancelFromAnotherThreadStopsFiringsAndReleasesTheHandler) {
  auto timer = TimerSource::Create(DispatchQueue::Global());
  auto token = std::make_shared<int>(0);
  std::atomic<int> fired{0};
  timer->SetTimer(0, 20'000'000, 0);
  timer->SetEventHandler([&fired, token] { ++fired; });
  std::weak_ptr<int> watch = token;
  token.reset();
  timer->Resume();
  ASSERT_TRUE(WaitUntil([&] { return fired >= 2; }));
  const auto cancelled = test_support::OwnTimeStopwatch::OfThreads(GlobalWorkers());
  timer->Cancel();
  // A firing that had started may still end, within 30 ms of the workers'
  // own running (what the machine kept them waiting excused); nothing starts
  // afterwards. Their waits never excuse more than the time that passed, so
  // the 30 ms come; should they not within 20 s, the test says so well
  // before the watchdog would.
  while (cancelled.UnexcusedMs() < 30) {
    ASSERT_LT(cancelled.ElapsedMs(), 20'000)
        << "30 ms of the workers' own running never passed after the cancel: " << cancelled.Text();
    std::this_thread::sleep_for(milliseconds(5));
  }
  const int after_cancel = fired;
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(fired, after_cancel);
  EXPECT_TRUE(watch.expired());

  // Never resumed or cancelled before the start: no firing at all.
  auto idle = TimerSource::Create(DispatchQueue::Global());
  std::atomic<int> idle_fired{0};
  idle->SetTimer(0, 10'000'000, 0);
  idle->SetEventHandler([&] { ++idle_fired; });
  idle->Cancel();
  idle->Resume();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(idle_fired, 0);
}

// Fire dates measured from `start`, in milliseconds.
struct FireLog {
  std::mutex mu;
  std::vector<int64_t> ms;
  steady_clock::time_point start = steady_clock::now();
  size_t Add() {
    std::lock_guard<std::mutex> l(mu);
    ms.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
    return ms.size();
  }
  std::vector<int64_t> Get() {
    std::lock_guard<std::mutex> l(mu);
    return ms;
  }
};

TEST(TimerSourceTest, NextFireDateMovesTheFiringAndTheGridGoesOnFromThere) {
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial queue" : "global queue");
    DispatchQueue queue("timer_move");
    auto timer = serial ? TimerSource::Create(&queue) : TimerSource::Create(DispatchQueue::Global());
    FireLog log;
    timer->SetTimer(10'000'000'000, 100'000'000, 0);  // first firing 10 s away
    timer->SetEventHandler([&] { log.Add(); });
    timer->Resume();
    timer->SetNextFireDate(30'000'000);  // now 30 ms away, then every 100 ms
    ASSERT_TRUE(WaitUntil([&] { return log.Get().size() >= 3; }));
    timer->Cancel();
    const auto ms = log.Get();
    // Moved from 10 s to 30 ms; the grid runs from the new date, not from a
    // late firing (the log's start is before the move).
    EXPECT_GE(ms[0], 30);
    EXPECT_LT(ms[0], 5000);
    EXPECT_GE(ms[1], 130);
    EXPECT_GE(ms[2], 230);
  }
}

TEST(TimerSourceTest, OneShotRearmedFromItsHandlerSnoozedAndWokenAgain) {
  auto timer = TimerSource::Create(DispatchQueue::Main());
  FireLog log;
  TimerSource* raw = timer.get();
  timer->SetTimer(0, 0, 0);  // no repetition: only the fire dates set here
  timer->SetNextFireDate(20'000'000);
  timer->SetEventHandler([&, raw] {
    if (log.Add() < 3) raw->SetNextFireDate(40'000'000);
  });
  timer->Resume();
  ASSERT_TRUE(WaitUntil([&] { return log.Get().size() >= 3; }));
  auto ms = log.Get();
  EXPECT_GE(ms[0], 20);
  EXPECT_GE(ms[1] - ms[0], 40);
  EXPECT_GE(ms[2] - ms[1], 40);
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_EQ(log.Get().size(), 3u);  // no grid after the last fire date

  // Snoozed: a pending fire date is dropped until a new one is set (where
  // the test thread was kept from running past the date before it snoozed,
  // the timer may have fired first).
  const auto armed = steady_clock::now();
  timer->SetNextFireDate(200'000'000);
  timer->Snooze();
  const bool snoozed_before_due = steady_clock::now() - armed < milliseconds(200);
  std::this_thread::sleep_for(milliseconds(350));
  const size_t snoozed = log.Get().size();
  if (snoozed_before_due) {
    EXPECT_EQ(snoozed, 3u);
  }
  ASSERT_LE(snoozed, 4u);
  const auto woken = steady_clock::now();
  timer->SetNextFireDate(0);
  ASSERT_TRUE(WaitUntil([&] { return log.Get().size() >= snoozed + 1; }));
  EXPECT_LT(steady_clock::now() - woken, milliseconds(2000));

  // Snoozed before it ever started: Resume starts nothing.
  auto idle = TimerSource::Create(DispatchQueue::Main());
  std::atomic<int> idle_fired{0};
  idle->SetTimer(0, 10'000'000, 0);
  idle->SetEventHandler([&] { ++idle_fired; });
  idle->Snooze();
  idle->Resume();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(idle_fired, 0);
  idle->SetNextFireDate(0);
  ASSERT_TRUE(WaitUntil([&] { return idle_fired >= 1; }));
  idle->Cancel();
  timer->Cancel();
  timer->SetNextFireDate(0);  // ignored once cancelled
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(log.Get().size(), snoozed + 1);
}

TEST(TimerSourceTest, HandlerNeverOverlapsWhenMovedWhileRunning) {
  auto timer = TimerSource::Create(DispatchQueue::Global());
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> fired{0};
  TimerSource* raw = timer.get();
  timer->SetTimer(0, 0, 0);
  timer->SetEventHandler([&, raw] {
    if (running.fetch_add(1) != 0) ++overlaps;
    if (fired.fetch_add(1) < 20) raw->SetNextFireDate(0);  // due while this one runs
    std::this_thread::sleep_for(milliseconds(2));
    running.fetch_sub(1);
  });
  timer->Resume();
  // The last firing sets no new date; wait until it has returned.
  ASSERT_TRUE(WaitUntil([&] { return fired >= 21 && running == 0; }));
  timer->Cancel();
  EXPECT_EQ(fired, 21);
  EXPECT_EQ(overlaps, 0);
}

TEST(TimerSourceTest, SerialQueueTargetAndMainThreadIdentity) {
  DispatchQueue queue("timer_target");
  auto timer = TimerSource::Create(&queue);
  std::atomic<int> fired{0};
  std::atomic<bool> on_queue{true};
  timer->SetTimer(10'000'000, 10'000'000, 0);
  timer->SetEventHandler([&] {
    on_queue = on_queue && queue.IsCurrent();
    ++fired;
  });
  timer->Resume();
  ASSERT_TRUE(WaitUntil([&] { return fired >= 3; }));
  timer->Cancel();
  EXPECT_TRUE(on_queue);

  DispatchQueue* main = DispatchQueue::Main();
  EXPECT_FALSE(DispatchQueue::IsMainThread());
  bool inside = false;
  main->Sync([&] { inside = DispatchQueue::IsMainThread(); });
  EXPECT_TRUE(inside);
  bool on_other_queue = true;
  queue.Sync([&] { on_other_queue = DispatchQueue::IsMainThread(); });
  EXPECT_FALSE(on_other_queue);
}

}  // namespace
}  // namespace plat
