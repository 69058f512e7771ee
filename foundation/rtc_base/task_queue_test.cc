/*
 * Checks the task queue on real threads: the order of immediate and delayed tasks, the lookup of
 * the current queue, who deletes a task, and what destruction does with tasks still waiting.
 * Events let a test wait for a task. Several tests keep the queue in an inner scope, so that its
 * destructor has finished before the results are checked.
 */
#include "foundation/rtc_base/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/rtc_base/event.h"

namespace rtc {
namespace {

// Reports its run and its deletion through flags owned by the test, which can still be read once
// the task is gone. `result` is what Run returns, so false tells the queue not to delete the task.
struct FlagTask : QueuedTask {
  FlagTask(std::atomic<bool>* ran, std::atomic<bool>* deleted, bool result)
      : ran(ran), deleted(deleted), result(result) {}
  ~FlagTask() override { *deleted = true; }
  bool Run() override {
    *ran = true;
    return result;
  }
  std::atomic<bool>* ran;
  std::atomic<bool>* deleted;
  bool result;
};

TEST(TaskQueueTest, RunsTasksInSubmissionOrderAndDelayedOnesByDueTime) {
  std::mutex mu;
  std::vector<int> order;
  Event done(false, false);
  {
    TaskQueue q("task_queue_order");
    auto add = [&](int v) {
      return [&, v] {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(v);
        // 30 has the latest due time, so its task signals that the others have run.
        if (v == 30) done.Set();
      };
    };
    // The longer delay is posted first. Running in posting order would put 30 ahead of 10 and fail
    // the test.
    q.PostDelayedTask(add(30), 30);
    q.PostDelayedTask(add(10), 10);
    for (int i = 1; i <= 5; ++i) q.PostTask(add(i));
    ASSERT_TRUE(done.Wait(5000));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 10, 30}));
}

TEST(TaskQueueTest, CurrentIsTheQueueInsideItsTasksOnly) {
  EXPECT_EQ(TaskQueue::Current(), nullptr);
  TaskQueue b("task_queue_b");
  TaskQueue a("task_queue_a");  // destroyed first: its task posts to b
  Event done(false, false);
  TaskQueue* in_a = nullptr;
  TaskQueue* in_b = nullptr;
  bool a_is_current = false;
  a.PostTask([&] {
    in_a = TaskQueue::Current();
    a_is_current = a.IsCurrent();
    // Posted from inside a task of a, so in_b also shows that the lookup names the queue that runs
    // the task and not the one that posted it.
    b.PostTask([&] {
      in_b = TaskQueue::Current();
      done.Set();
    });
  });
  ASSERT_TRUE(done.Wait(5000));
  EXPECT_EQ(in_a, &a);
  EXPECT_TRUE(a_is_current);
  EXPECT_EQ(in_b, &b);
  EXPECT_EQ(TaskQueue::Current(), nullptr);
  EXPECT_FALSE(a.IsCurrent());
}

TEST(TaskQueueTest, TaskReturningFalseIsNotDeleted) {
  std::atomic<bool> ran{false}, deleted{false};
  auto task = std::make_unique<FlagTask>(&ran, &deleted, false);
  // Keeps the address, because the unique_ptr is moved into the queue and the test has to delete
  // the task itself.
  FlagTask* raw = task.get();
  {
    TaskQueue q("task_queue_keep");
    q.PostTask(std::move(task));
  }
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(deleted.load());
  delete raw;
  EXPECT_TRUE(deleted.load());
}

// Delayed tasks not yet due when the queue is destroyed are deleted then,
// without running, instead of at their due time.
TEST(TaskQueueTest, DestructionDeletesPendingDelayedTaskWithoutRunningIt) {
  std::atomic<bool> ran{false}, deleted{false};
  std::atomic<bool> earlier_ran{false}, earlier_deleted{false};
  auto start = std::chrono::steady_clock::now();
  {
    TaskQueue q("task_queue_teardown");
    // Due in 60 s, far beyond the 5 s limit checked below, so a destructor that waited for the due
    // time would fail the test.
    q.PostDelayedTask(std::make_unique<FlagTask>(&ran, &deleted, true), 60000);
    q.PostTask(std::make_unique<FlagTask>(&earlier_ran, &earlier_deleted, true));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(earlier_ran.load());
  EXPECT_TRUE(earlier_deleted.load());
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(deleted.load());
}

// A queue destroyed by one of its own tasks runs none of the tasks queued
// behind it; they are deleted.
TEST(TaskQueueTest, DestroyedByItsOwnTaskRunsNoLaterTask) {
  // Static, so the flags still exist if the task is deleted only after the polling below has given
  // up. They are reset by hand because static values carry over when the test is repeated.
  static std::atomic<bool> ran, deleted;
  ran = false;
  deleted = false;
  auto* q = new TaskQueue("task_queue_self_destroy");
  Event opened(false, false);
  q->PostTask([q, &opened] {
    // Holds the first task until the second has been posted, so the second is sure to be waiting
    // when the queue is deleted.
    opened.Wait(Event::kForever);
    delete q;
  });
  q->PostTask(std::make_unique<FlagTask>(&ran, &deleted, true));
  opened.Set();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deletion happens on another thread, so the test polls for it, for at most 10 s.
  while (!deleted.load() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(deleted.load());
  EXPECT_FALSE(ran.load());
}

TEST(TaskQueueTest, PostFromManyThreads) {
  std::atomic<int> count{0};
  {
    TaskQueue q("task_queue_many");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i) q.PostTask([&] { ++count; });
      });
    }
    // The threads have to finish before q leaves the scope, since they post to it. The destructor
    // then lets the posted tasks run, 4 times 250 in all.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(count.load(), 1000);
}

}  // namespace
}  // namespace rtc
