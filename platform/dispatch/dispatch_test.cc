/*
 * Exercises the serial queue from the outside: submission and due order, synchronous calls, worker
 * naming, teardown and delays on the steady clock. The blocks write to variables owned by the
 * test, which reads the results only after a Sync, a flag, a condition variable or the queue's
 * destruction shows that the blocks are done. Checks that depend on the test thread keeping pace
 * have wide limits or are skipped when it fell behind.
 */
#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"

namespace plat {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(DispatchQueueTest, RunsAsyncInOrderAndDelayedByDueTimeWithTiesInSubmissionOrder) {
  std::mutex mu;
  std::vector<int> order;
  // `v` is captured by value because the parameter is gone by the time the block runs.
  auto add = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(v);
    };
  };
  bool posted_before_due = false;
  {
    // The inner scope ends the queue and its worker before `order` is read without the lock.
    DispatchQueue q("order");
    const auto start = steady_clock::now();
    q.After(400, add(5));
    q.After(200, add(3));
    q.After(200, add(4));  // same delay: after 3
    q.Async(add(1));
    q.Async(add(2));
    // The order holds for blocks posted before the first delayed one fell
    // due; a test thread kept from running that long leaves nothing to judge.
    posted_before_due = steady_clock::now() - start < milliseconds(200);
    // Destroying the queue drops delayed blocks that are not due, so the test first waits for the
    // 400 ms one, for 5 s at most.
    const auto until = steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (order.size() >= 5) break;
      }
      if (steady_clock::now() > until) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    q.Sync([] {});
  }
  ASSERT_EQ(order.size(), 5u);
  if (posted_before_due) {
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  }
}

TEST(DispatchQueueTest, SyncReturnsAfterEarlierBlocksRan) {
  DispatchQueue q("sync");
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) q.Async([&] { ran++; });
  // Checking the count inside the block as well proves that the earlier blocks ran first, not
  // merely before Sync returned.
  q.Sync([&] { EXPECT_EQ(ran.load(), 100); });
  EXPECT_EQ(ran.load(), 100);
}

TEST(DispatchQueueTest, SyncOnOwnThreadRunsInlineWithoutDeadlock) {
  DispatchQueue q("self_sync");
  bool inner = false;
  // The inner Sync is called on the only thread that could serve it, so waiting there would never
  // end.
  q.Sync([&] { q.Sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(DispatchQueueTest, WorkerIsNamedAfterLabelAndCurrentIsRestored) {
  // Linux keeps only 15 characters of a thread name; this label has 30 and must come back whole.
  DispatchQueue a("queue_label_longer_than_kernel");
  DispatchQueue b("other");
  std::string name;
  DispatchQueue* in_a = nullptr;
  DispatchQueue* in_b = nullptr;
  DispatchQueue* after_b = nullptr;
  a.Sync([&] {
    name = CurrentThreadName();
    in_a = DispatchQueue::Current();
    // The worker of `a` waits here while `b` runs its block, so each thread must keep its own
    // current queue.
    b.Sync([&] { in_b = DispatchQueue::Current(); });
    after_b = DispatchQueue::Current();
  });
  EXPECT_EQ(name, "queue_label_longer_than_kernel");
  EXPECT_EQ(in_a, &a);
  EXPECT_EQ(in_b, &b);
  EXPECT_EQ(after_b, &a);
  EXPECT_EQ(DispatchQueue::Current(), nullptr);
  EXPECT_FALSE(a.IsCurrent());
}

// Counts the end of one captured value, however often its block is moved: a move empties the
// source, and only the last holder adds one. The declared move constructor also rules out copies.
struct Counted {
  explicit Counted(std::atomic<int>* d) : destroyed(d) {}
  Counted(Counted&& o) noexcept : destroyed(o.destroyed) { o.destroyed = nullptr; }
  ~Counted() {
    if (destroyed) (*destroyed)++;
  }
  std::atomic<int>* destroyed;
};

TEST(DispatchQueueTest, DestructionRunsReadyBlocksDropsPendingDelayedAndFinalises) {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  // Static because the finaliser is a plain function pointer, so its lambda cannot capture.
  static std::atomic<int> finalised{0};
  finalised = 0;  // a repeated run starts again
  int ctx = 7;
  auto start = steady_clock::now();
  {
    DispatchQueue q("teardown");
    q.SetContext(&ctx, [](void* c) { finalised += *static_cast<int*>(c); });
    EXPECT_EQ(q.Context(), &ctx);
    // The sleep keeps the worker busy, so that the second block is probably still queued when
    // destruction begins.
    q.Async([&] {
      std::this_thread::sleep_for(milliseconds(20));
      ran++;
    });
    q.Async([&] { ran++; });
    // Had this block run, `ran` would be 102 instead of 2; had the destructor waited for it, the 5
    // s limit would be passed.
    q.After(10000, [&, c = Counted(&destroyed)] { ran += 100; });
  }
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(finalised.load(), 7);
}

// A queue destroyed by one of its own blocks still runs the blocks queued
// behind it, and only then calls the finaliser: the context stays valid for
// every block.
TEST(DispatchQueueTest, DestroyedByItsOwnBlockFinalisesAfterTheLastBlock) {
  // Steps count from 1, so zero means "not yet". The later block should take step 1 and the
  // finaliser step 2.
  struct Record {
    std::mutex mu;
    std::condition_variable changed;
    int step = 0;
    int later_ran_at = 0;
    int finalised_at = 0;
  };
  static Record record;
  record.step = record.later_ran_at = record.finalised_at = 0;
  auto* q = new DispatchQueue("self_destroy");
  q->SetContext(&record, [](void* context) {
    auto* r = static_cast<Record*>(context);
    std::lock_guard<std::mutex> lock(r->mu);
    r->finalised_at = ++r->step;
    r->changed.notify_all();
  });
  // The gate holds the first block until the second is queued; otherwise the queue could be
  // deleted before the second Async call.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  q->Async([q, opened] {
    opened.wait();
    delete q;
  });
  q->Async([] {
    std::lock_guard<std::mutex> lock(record.mu);
    record.later_ran_at = ++record.step;
    record.changed.notify_all();
  });
  gate.set_value();
  std::unique_lock<std::mutex> lock(record.mu);
  ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(10), [] {
    return record.later_ran_at != 0 && record.finalised_at != 0;
  }));
  EXPECT_LT(record.later_ran_at, record.finalised_at);
}

TEST(DispatchQueueTest, AfterWaitsOnSteadyClock) {
  DispatchQueue q("after");
  std::atomic<bool> done{false};
  auto start = steady_clock::now();
  steady_clock::time_point at;
  // `at` needs no lock: it is written before the atomic `done`, and read only after `done` was
  // seen true.
  q.After(30, [&] {
    at = steady_clock::now();
    done = true;
  });
  while (!done) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_GE(at - start, milliseconds(30));
}

}  // namespace
}  // namespace plat
