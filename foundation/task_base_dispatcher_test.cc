#include "foundation/task_base_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/serial_task_queue.h"
#include "foundation/task_test_util.h"

namespace avcore {
namespace {

using lumen_test::Gate;
using lumen_test::LogCapture;
using lumen_test::PollUntil;
using lumen_test::ThreadsNamed;

// Times (ms) at which a looper's body ran, and, given a stopwatch of the
// threads that run it (the dispatcher's and the looper's queue's), how long
// they had waited on a run queue by then (ms, since the stopwatch's start).
class RunTimes {
 public:
  explicit RunTimes(const test_support::OwnTimeStopwatch* watch = nullptr) : watch_(watch) {}
  std::function<void()> Body() {
    return [this] {
      const int64_t waited = watch_ ? watch_->KeptWaitingMs() : 0;
      std::lock_guard<std::mutex> lock(lock_);
      times_.push_back(rtc::TimeMillis());
      waits_.push_back(waited);
      cv_.notify_all();
    };
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return times_.size() >= n; });
  }
  std::vector<int64_t> Get() {
    std::lock_guard<std::mutex> lock(lock_);
    return times_;
  }
  std::vector<int64_t> Waits() {
    std::lock_guard<std::mutex> lock(lock_);
    return waits_;
  }

 private:
  const test_support::OwnTimeStopwatch* const watch_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<int64_t> times_;
  std::vector<int64_t> waits_;
};

// The time from `from` to `to` less what the machine kept a looper's threads
// waiting meanwhile (`waited_*` as the stopwatch's KeptWaitingMs read then),
// never more than that time: the two threads wait in turn as a run passes
// from the dispatcher to the queue, and waits at the same moment held the
// run up once.
int64_t LateBeyondKeptWaiting(int64_t from, int64_t to, int64_t waited_from, int64_t waited_to) {
  const int64_t elapsed = to - from;
  return elapsed - std::clamp<int64_t>(waited_to - waited_from, 0, std::max<int64_t>(elapsed, 0));
}

class TaskBaseDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_->Start();
    queue_ = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread,
                                               "looper_q", nullptr, nullptr);
  }
  void TearDown() override {
    if (queue_->is_valid()) queue_->Stop();
    dispatcher_->Stop();
  }

  // Stops the queue, joining its thread, when it goes out of scope. Declared
  // after the locals a looper's body uses, it keeps every run of the body
  // inside their lifetime, also when an assertion returns early.
  struct QueueStopper {
    std::shared_ptr<SerialTaskQueue> queue;
    ~QueueStopper() {
      if (queue->is_valid()) queue->Stop();
    }
  };
  QueueStopper StopQueueAtExit() { return QueueStopper{queue_}; }

  // The threads a looper's runs pass through: the dispatcher's, which finds
  // a run due and posts it, and the queue's, which runs it.
  std::vector<pid_t> LooperThreads() {
    return test_support::AwaitThreadsNamed({TaskBaseDispatcher::kThreadName, "looper_q"}, 2);
  }

  TaskBaseDispatcher* dispatcher_ = TaskBaseDispatcher::Instance();
  std::shared_ptr<SerialTaskQueue> queue_;
};

TEST_F(TaskBaseDispatcherTest, LooperRunsAtItsPeriod) {
  const auto watch = test_support::OwnTimeStopwatch::OfThreads(LooperThreads());
  ASSERT_EQ(watch.Threads().size(), 2u);
  RunTimes runs(&watch);
  const auto stopper = StopQueueAtExit();
  auto id = queue_->StartLooperTask(100, runs.Body());
  ASSERT_TRUE(id);
  ASSERT_TRUE(runs.WaitForCount(6));
  const auto t = runs.Get();
  const auto w = runs.Waits();
  // Late runs are excused only by the time the machine kept the looper's
  // threads from running.
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_GE(t[i] - t[i - 1], 40) << i;
    EXPECT_LE(LateBeyondKeptWaiting(t[i - 1], t[i], w[i - 1], w[i]), 200) << i;
  }
  EXPECT_GT((t[5] - t[0]) / 5.0, 85);
  EXPECT_LT(LateBeyondKeptWaiting(t[0], t[5], w[0], w[5]) / 5.0, 140);
  EXPECT_EQ(0, queue_->StopLooperTask(id));
}

TEST_F(TaskBaseDispatcherTest, BlockedQueueRunsOnceThenResumesWithoutBurst) {
  const auto watch = test_support::OwnTimeStopwatch::OfThreads(LooperThreads());
  ASSERT_EQ(watch.Threads().size(), 2u);
  RunTimes runs(&watch);
  std::atomic<int64_t> block_start{0}, block_end{0}, waited_at_block_end{0};
  std::atomic<bool> posted{false};
  auto record = runs.Body();
  const auto stopper = StopQueueAtExit();
  // The first run queues the block behind itself, so the block starts right
  // after it however late the test thread would have been woken.
  auto id = queue_->StartLooperTask(100, [&, record] {
    record();
    if (posted.exchange(true)) return;
    queue_->PostTask(CoreTask::create(RTC_FROM_HERE, "block", kCoreTaskInvoke, [&] {
      block_start = rtc::TimeMillis();
      std::this_thread::sleep_for(std::chrono::milliseconds(310));
      waited_at_block_end = watch.KeptWaitingMs();
      block_end = rtc::TimeMillis();
    }));
  });
  ASSERT_TRUE(runs.WaitForCount(4));
  const auto t = runs.Get();
  const auto w = runs.Waits();
  // Nothing ran during the block; the run that fell due during it ran right
  // after it, not at the next period on the grid (about 90 ms later).
  EXPECT_LE(t[0], block_start.load());
  EXPECT_GE(t[1], block_end.load());
  EXPECT_LE(LateBeyondKeptWaiting(block_end.load(), t[1], waited_at_block_end.load(), w[1]), 60);
  // No burst of missed runs: the period resumes. The run after the resumed
  // one is due on the grid kept during the block, so it may follow at once;
  // a third can not.
  EXPECT_GE(t[3] - t[1], 40);
  EXPECT_GE(t[3] - t[2], 40);
  EXPECT_LE(LateBeyondKeptWaiting(t[2], t[3], w[2], w[3]), 200);
  EXPECT_EQ(0, queue_->StopLooperTask(id));
}

TEST_F(TaskBaseDispatcherTest, BadRegistrationGivesNullHandle) {
  LogCapture log;
  EXPECT_EQ(nullptr, queue_->StartLooperTask(0, [] {}));
  EXPECT_EQ(1, log.Count("register loop param err task_q="));
  EXPECT_EQ(nullptr, dispatcher_->RegisterLoop(nullptr, 10, [] {},
                                               RTC_FROM_HERE, false));
  EXPECT_EQ(2, log.Count("register loop param err task_q="));
  EXPECT_EQ(1, log.Count(", loop_ms=0"));
  EXPECT_EQ(kFrameworkNullArgument, dispatcher_->UnregisterLoop(queue_, nullptr));
  EXPECT_EQ(1, log.Count("unregister loop param err task_q "));
}

TEST_F(TaskBaseDispatcherTest, MinimumWaitIsNeverRaised) {
  const int32_t before = dispatcher_->looper_mini_wait_ms();
  EXPECT_LE(before, TaskBaseDispatcher::kInitialWaitMs);
  auto id = queue_->StartLooperTask(10, [] {});
  ASSERT_TRUE(id);
  EXPECT_EQ(std::min(before, 10), dispatcher_->looper_mini_wait_ms());
  EXPECT_EQ(0, queue_->StopLooperTask(id));
  EXPECT_EQ(std::min(before, 10), dispatcher_->looper_mini_wait_ms());
}

// Below 6 ms the dispatcher still sleeps 5 ms between passes.
TEST_F(TaskBaseDispatcherTest, ShortPeriodsRunAtMostEveryFiveMs) {
  RunTimes runs;
  const auto stopper = StopQueueAtExit();
  auto id = queue_->StartLooperTask(1, runs.Body());
  ASSERT_TRUE(id);
  EXPECT_EQ(1, dispatcher_->looper_mini_wait_ms());
  ASSERT_TRUE(runs.WaitForCount(21));
  const auto t = runs.Get();
  EXPECT_GE((t[20] - t[0]) / 20.0, 4.5);
  EXPECT_EQ(0, queue_->StopLooperTask(id));
}

TEST_F(TaskBaseDispatcherTest, UnregisterWithAnotherQueuesHandleIsNotFound) {
  auto other = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread,
                                                 "looper_other", nullptr, nullptr);
  auto id = other->StartLooperTask(1000, [] {});
  ASSERT_TRUE(id);
  LogCapture log;
  EXPECT_EQ(kFrameworkNotFound, queue_->StopLooperTask(id));
  EXPECT_EQ(1, log.Count(" not find"));
  EXPECT_EQ(0, other->StopLooperTask(id));
  EXPECT_EQ(kFrameworkNotFound, other->StopLooperTask(id));
  other->Stop();
}

TEST_F(TaskBaseDispatcherTest, RunPostedBeforeUnregisterDoesNothing) {
  Gate started, release;
  queue_->PostTask(CoreTask::create(RTC_FROM_HERE, "block", kCoreTaskInvoke, [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  std::atomic<int> runs{0};
  const auto stopper = StopQueueAtExit();
  auto id = queue_->StartLooperTask(20, [&] { ++runs; });
  // The dispatcher has posted one run behind the blocking task, and no more.
  ASSERT_TRUE(PollUntil([&] { return queue_->GetCommandSize() == 1; }));
  EXPECT_EQ(0, queue_->StopLooperTask(id));
  release.Open();
  queue_->Flush(true, true);
  EXPECT_EQ(0, runs);
}

TEST_F(TaskBaseDispatcherTest, StoppedQueueLosesItsLoopers) {
  const size_t before = dispatcher_->looper_count();
  ASSERT_TRUE(queue_->StartLooperTask(50, [] {}));
  ASSERT_TRUE(queue_->StartLooperTask(60, [] {}));
  EXPECT_EQ(before + 2, dispatcher_->looper_count());
  std::weak_ptr<SerialTaskQueue> weak = queue_;
  queue_->Stop();
  EXPECT_EQ(before, dispatcher_->looper_count());
}

// The thread lives while a plugin manager exists.
TEST(TaskBaseDispatcherLifetimeTest, LastManagerStopsTheThread) {
  const std::string name = TaskBaseDispatcher::kThreadName;
  ASSERT_EQ("task_base_dispatcher", name);
  ASSERT_TRUE(ThreadsNamed(name).empty());
  auto first = std::make_unique<MicroCoreHandler>();
  auto second = std::make_unique<MicroCoreHandler>();
  // The new thread names itself as it begins.
  ASSERT_TRUE(PollUntil([&] { return ThreadsNamed(name).size() == 1; }));
  first.reset();
  EXPECT_EQ(1u, ThreadsNamed(name).size());
  EXPECT_TRUE(TaskBaseDispatcher::Instance()->running());
  second.reset();
  EXPECT_TRUE(ThreadsNamed(name).empty());
  EXPECT_FALSE(TaskBaseDispatcher::Instance()->running());

  // Registration needs a running dispatcher.
  auto queue = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread,
                                                 "looper_idle", nullptr, nullptr);
  {
    LogCapture log;
    EXPECT_EQ(nullptr, queue->StartLooperTask(10, [] {}));
    EXPECT_EQ(kFrameworkStopped,
              queue->StopLooperTask(std::make_shared<DispatcherLooperId>(1)));
    EXPECT_EQ(2, log.Count("TaskBaseDispatcher state error, running is false"));
  }

  auto third = std::make_unique<MicroCoreHandler>();
  EXPECT_TRUE(PollUntil([&] { return ThreadsNamed(name).size() == 1; }));
  RunTimes runs;
  ASSERT_TRUE(queue->StartLooperTask(10, runs.Body()));
  EXPECT_TRUE(runs.WaitForCount(2));
  third.reset();  // forgets the looper
  EXPECT_TRUE(ThreadsNamed(name).empty());
  EXPECT_EQ(0u, TaskBaseDispatcher::Instance()->looper_count());
  queue->Stop();
}

}  // namespace
}  // namespace avcore
