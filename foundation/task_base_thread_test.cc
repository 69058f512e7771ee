#include "foundation/task_base_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/task_test_util.h"
#include "platform/thread/thread.h"

namespace avbase {
namespace {

using lumen_test::Gate;
using lumen_test::LogCapture;
using lumen_test::ThreadsNamed;

// A runnable that calls a function each time the runner runs it.
class FakeQueue : public ThreadTaskInterface {
 public:
  explicit FakeQueue(std::function<void()> body) : body_(std::move(body)) {}
  void Run() override {
    ++runs;
    body_();
  }
  std::atomic<int> runs{0};

 private:
  std::function<void()> body_;
};

TEST(TaskBaseFixedThreadTest, NamedThreadServesPostWithoutWaitingOutItsIdleStep) {
  TaskBaseFixedThread runner("runner_named_thread_tid");
  std::string name;
  Gate first;
  FakeQueue warm([&] {
    name = plat::CurrentThreadName();
    first.Open();
  });
  ASSERT_EQ(0, runner.Post(&warm));
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ("runner_named_thread_tid", name);
  EXPECT_EQ(1u, ThreadsNamed("runner_named_thread_tid").size());

  // The runner is idle now, waiting in 1 s steps; a post wakes it at once.
  Gate served;
  FakeQueue queue([&] { served.Open(); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, runner.Post(&queue));
  ASSERT_TRUE(served.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  runner.Stop();
  EXPECT_TRUE(ThreadsNamed("runner_named_thread_tid").empty());
  EXPECT_EQ(-1, runner.Post(&queue));
}

TEST(TaskBaseFixedThreadTest, RemovedQueueIsNotRun) {
  TaskBaseFixedThread runner("runner_remove");
  Gate started, release, last;
  FakeQueue blocker([&] {
    started.Open();
    release.Wait();
  });
  FakeQueue removed([] {});
  FakeQueue tail([&] { last.Open(); });
  runner.Post(&blocker);
  ASSERT_TRUE(started.Wait());
  runner.Post(&removed);
  runner.Post(&removed);  // a queue may stand in the list more than once
  runner.Post(&tail);
  EXPECT_EQ(0, runner.Remove(&removed));
  release.Open();
  ASSERT_TRUE(last.Wait());
  EXPECT_EQ(0, removed.runs);
  runner.Stop();
}

TEST(TaskBaseFixedThreadTest, StopFromAnotherThreadWaitsForTheRunningTask) {
  LogCapture log;
  TaskBaseFixedThread runner("runner_stop");
  Gate started, release;
  std::atomic<bool> task_done{false};
  FakeQueue longer([&] {
    started.Open();
    release.Wait();
    task_done = true;
  });
  runner.Post(&longer);
  ASSERT_TRUE(started.Wait());
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    runner.Stop();
    stop_returned = true;
  });
  // Stop logs before it joins.
  ASSERT_TRUE(log.WaitFor("TaskBaseFixedThread::Stop(). this="));
  EXPECT_FALSE(stop_returned);
  release.Open();
  stopper.join();
  EXPECT_TRUE(task_done);
  EXPECT_EQ(1, log.Count(", name=runner_stop is stop compleate."));

  // A second Stop finds no thread to join.
  runner.Stop();
  EXPECT_EQ(1, log.Count("TaskBasePoolThread::PoolThread::Stop() fail. this="));
}

TEST(TaskBaseFixedThreadTest, LoadPercentWithoutStatisticsIsUnknown) {
  TaskBaseFixedThread runner("runner_nostats");
  EXPECT_EQ(TaskBaseThreadInterface::kNoLoad, runner.LoadPercent());
  EXPECT_EQ(0xFFFFFFFFu, runner.LoadPercent());
}

// The runner reads its clock only on its own thread: once when it starts,
// then each time it wakes and each time it has served. A clock that replays a
// script gives exact busy and idle times whatever the real timing.
TEST(TaskBaseFixedThreadTest, LoadPercentFromInjectedTimes) {
  std::mutex lock;
  std::deque<int64_t> script;
  int64_t now = 0;
  Gate counted;
  bool sentinel = false;
  auto clock = [&] {
    std::lock_guard<std::mutex> guard(lock);
    if (!script.empty()) {
      now = script.front();
      script.pop_front();
      // The reading after the idle one: busy and idle are both counted.
      if (script.empty() && sentinel) counted.Open();
    }
    return now;
  };
  TaskBaseFixedThread runner("runner_load", clock);
  runner.EnableLoadStats(true);

  // Scripted from inside a run: this serve ends one second later (busy), the
  // next wake comes three seconds after that (idle), then time stands still.
  Gate first;
  FakeQueue busy([&] {
    std::lock_guard<std::mutex> guard(lock);
    script = {now + 1000000, now + 4000000, now + 4000000};
    sentinel = true;
    first.Open();
  });
  FakeQueue wake([] {});
  runner.Post(&busy);
  ASSERT_TRUE(first.Wait());
  runner.Post(&wake);  // ends the idle wait (else its 1 s step does)
  ASSERT_TRUE(counted.Wait());
  EXPECT_EQ(25u, runner.LoadPercent());
  EXPECT_EQ(TaskBaseThreadInterface::kNoLoad, runner.LoadPercent());
  runner.Stop();
}

TEST(TaskBaseNoThreadTest, PostRunsOnThePostingThread) {
  TaskBaseNoThread runner;
  std::thread::id ran_on;
  FakeQueue queue([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(0, runner.Post(&queue));
  EXPECT_EQ(1, queue.runs);
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
  EXPECT_EQ(0, runner.Post(nullptr));
  EXPECT_EQ(0, runner.Remove(&queue));
  EXPECT_EQ(TaskBaseThreadInterface::kNoLoad, runner.LoadPercent());
}

TEST(TaskBaseFixedThreadTest, DestroyedRunnerJoinsItsThread) {
  {
    TaskBaseFixedThread runner("runner_destroyed");
    Gate ran;
    FakeQueue queue([&] { ran.Open(); });
    runner.Post(&queue);
    ASSERT_TRUE(ran.Wait());
  }
  EXPECT_TRUE(ThreadsNamed("runner_destroyed").empty());
}

}  // namespace
}  // namespace avbase
