// Parallel loops: coverage, chunking, nesting and concurrency, worker set
// changes, failed thread starts.
#include "video/capture/mpf_pal.h"
#include "testing/process_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mpf {
namespace {

// Chunks may call the one stored function from several threads at once, so state captured by
// reference must be atomic or locked unless the loop stays on one thread.
class FnLoop : public PalLoop {
 public:
  explicit FnLoop(std::function<void(const PalRange&)> fn) : fn_(std::move(fn)) {}
  void operator()(const PalRange& r) const override { fn_(r); }

 private:
  std::function<void(const PalRange&)> fn_;
};

// Counts how often each index ran.
struct Coverage {
  explicit Coverage(int n) : hits(static_cast<size_t>(std::max(n, 0))) {}
  std::vector<std::atomic<int>> hits;
  // The body points back to this Coverage, which must outlive it. Subtracting `start` maps a range
  // to slot 0: with start 7, index 9 counts in hits[2].
  FnLoop Body(int start) {
    return FnLoop([this, start](const PalRange& r) {
      for (int i = r.start; i < r.end; ++i) hits[static_cast<size_t>(i - start)]++;
    });
  }
  // A count of 0 is a skipped index, 2 or more a repeated one. An empty vector passes, as a loop
  // of length 0 needs.
  bool Once() const {
    for (const auto& h : hits)
      if (h.load() != 1) return false;
    return true;
  }
};

class PalTest : public testing::Test {
 protected:
  // The pool outlives each test. A fixed 8 keeps the worker counts expected below independent of
  // the machine's CPU count.
  void SetUp() override { PalThreadPool::Instance().SetMaxThreadCountForTesting(8); }
  // The hook is static and would otherwise make thread starts fail in later tests.
  void TearDown() override { PalThreadPool::SetThreadStartHookForTesting(nullptr); }
};

TEST_F(PalTest, EveryIndexRunsOnce) {
  for (uint32_t threads : {1u, 2u, 4u, 8u}) {
    for (int length : {0, 1, 2, 100, 1080}) {
      Coverage c(length);
      FnLoop body = c.Body(7);
      PalParallelFor(PalRange{7, 7 + length}, body, threads, -1);
      EXPECT_TRUE(c.Once()) << threads << " threads, " << length;
    }
  }
}

TEST_F(PalTest, ChunksShrinkWithTheRemainingWork) {
  std::vector<std::pair<int, int>> chunks;
  std::mutex mu;
  FnLoop body([&](const PalRange& r) {
    std::lock_guard<std::mutex> l(mu);
    chunks.emplace_back(r.start, r.end - r.start);
  });
  // The caller alone: 100 rows, 4 threads, divisor 16.
  PalJob job(nullptr, body, PalRange{0, 100}, 100, 4);
  // With no pool, one thread claims every chunk, so their order and sizes are fixed.
  EXPECT_EQ(job.Execute(), 100);
  std::vector<int> sizes;
  int next = 0;
  for (auto [start, size] : chunks) {
    EXPECT_EQ(start, next);
    next += size;
    sizes.push_back(size);
  }
  EXPECT_EQ(next, 100);
  ASSERT_GE(sizes.size(), 5u);
  // Each size is the remaining rows divided by 16, rounded down: 100 gives 6, 94, 89 and 84 give
  // 5, and 79 gives 4.
  EXPECT_EQ(std::vector<int>(sizes.begin(), sizes.begin() + 5), (std::vector<int>{6, 5, 5, 5, 4}));
  EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
  // Below 16 remaining rows the division yields 0, so finishing takes a minimum chunk of one row.
  EXPECT_EQ(sizes.back(), 1);

  // With workers: every row once, the chunk at 0 has 6 rows.
  chunks.clear();
  Coverage c(100);
  FnLoop counted([&](const PalRange& r) {
    {
      std::lock_guard<std::mutex> l(mu);
      chunks.emplace_back(r.start, r.end - r.start);
    }
    for (int i = r.start; i < r.end; ++i) c.hits[static_cast<size_t>(i)]++;
  });
  PalParallelFor(PalRange{0, 100}, counted, 4, -1);
  EXPECT_TRUE(c.Once());
  // Threads may append in any order, so the first claim is found by its start; with all 100 rows
  // left it has 100 / 16 = 6.
  for (auto [start, size] : chunks) {
    if (start == 0) {
      EXPECT_EQ(size, 6);
    }
  }
}

TEST_F(PalTest, NestedAndConcurrentLoopsRunOnTheirCaller) {
  // Nested: the inner loop runs on the thread of the outer chunk.
  std::atomic<int> inner_elsewhere{0};
  // One slot per pair of outer and inner index: i = 3, j = 4 counts in slot 34.
  Coverage inner_cover(64 * 10);
  FnLoop outer([&](const PalRange& r) {
    for (int i = r.start; i < r.end; ++i) {
      const auto me = std::this_thread::get_id();
      // `me` is copied on the thread running the outer chunk, so an inner chunk that moved to
      // another thread is counted as a mismatch.
      FnLoop inner([&, i, me](const PalRange& ir) {
        if (std::this_thread::get_id() != me) inner_elsewhere++;
        for (int j = ir.start; j < ir.end; ++j) inner_cover.hits[static_cast<size_t>(i * 10 + j)]++;
      });
      PalParallelFor(PalRange{0, 10}, inner, 4, -1);
    }
  });
  PalParallelFor(PalRange{0, 64}, outer, 4, -1);
  EXPECT_EQ(inner_elsewhere.load(), 0);
  EXPECT_TRUE(inner_cover.Once());

  // Concurrent: a second thread's loop while the first holds the pool.
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  std::atomic<bool> held{false};
  // The chunk with index 0 blocks until the second loop is done, which keeps the first loop, and
  // with it the pool, busy.
  FnLoop holder([&](const PalRange& r) {
    if (r.start == 0) {
      held = true;
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return second_done; });
    }
  });
  std::thread first([&] { PalParallelFor(PalRange{0, 8}, holder, 4, -1); });
  while (!held.load()) std::this_thread::yield();
  std::thread::id second_id;
  std::atomic<int> second_elsewhere{0};
  Coverage second_cover(500);
  std::thread second([&] {
    second_id = std::this_thread::get_id();
    const auto me = second_id;
    FnLoop body([&, me](const PalRange& r) {
      if (std::this_thread::get_id() != me) second_elsewhere++;
      for (int i = r.start; i < r.end; ++i) second_cover.hits[static_cast<size_t>(i)]++;
    });
    // This must return while the first loop is still blocked. If it waited for the pool,
    // second_done would never be set and neither thread could end.
    PalParallelFor(PalRange{0, 500}, body, 4, -1);
    std::lock_guard<std::mutex> l(mu);
    second_done = true;
    cv.notify_all();
  });
  second.join();
  first.join();
  EXPECT_EQ(second_elsewhere.load(), 0);
  EXPECT_TRUE(second_cover.Once());
}

TEST_F(PalTest, OneStripeRunsTheWholeRangeOnTheCaller) {
  std::vector<std::pair<int, int>> calls;
  std::thread::id where;
  FnLoop body([&](const PalRange& r) {
    calls.emplace_back(r.start, r.end);
    where = std::this_thread::get_id();
  });
  PalParallelFor(PalRange{3, 1083}, body, 8, 1);
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 1083}}));
  EXPECT_EQ(where, std::this_thread::get_id());
}

// Names of this process's pool threads.
std::set<std::string> PoolThreadNames() {
  std::set<std::string> names;
  for (std::string& name : test_support::KernelThreadNames()) {
    if (name.rfind("mpf_pal", 0) == 0) names.insert(std::move(name));
  }
  return names;
}

// An exited thread may linger in /proc for a moment after it was joined.
std::set<std::string> PoolThreadNamesOnceSettled(size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::set<std::string> names = PoolThreadNames();
  // Waits on the number of names alone and returns the last set even at the deadline, so a
  // leftover thread shows up in the caller's comparison.
  while (names.size() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    names = PoolThreadNames();
  }
  return names;
}

TEST_F(PalTest, WorkerSetFollowsTheThreadCount) {
  PalThreadPool& pool = PalThreadPool::Instance();
  Coverage c(1000);
  FnLoop body = c.Body(0);
  auto run = [&](uint32_t threads) {
    for (auto& h : c.hits) h = 0;
    PalParallelFor(PalRange{0, 1000}, body, threads, -1);
    EXPECT_TRUE(c.Once());
  };
  run(8);
  // The caller is one of the 8 threads, which leaves 7 workers; likewise 3 threads need 2 and 5
  // need 4.
  EXPECT_EQ(pool.WorkerCountForTesting(), 7u);
  EXPECT_EQ(PalThreadPool::LiveWorkersForTesting(), 7);
  EXPECT_EQ(PoolThreadNamesOnceSettled(7).size(), 7u);
  run(3);
  EXPECT_EQ(pool.WorkerCountForTesting(), 2u);
  EXPECT_EQ(PalThreadPool::LiveWorkersForTesting(), 2);
  EXPECT_EQ(PoolThreadNamesOnceSettled(2), (std::set<std::string>{"mpf_pal1", "mpf_pal2"}));
  run(5);
  EXPECT_EQ(PalThreadPool::LiveWorkersForTesting(), 4);
  EXPECT_EQ(PoolThreadNamesOnceSettled(4),
            (std::set<std::string>{"mpf_pal1", "mpf_pal2", "mpf_pal3", "mpf_pal4"}));
}

int FailWorkerTwo(uint32_t id) { return id == 2 ? 11 : 0; }

TEST_F(PalTest, AWorkerWithoutThreadLeavesTheLoopToTheOthers) {
  PalThreadPool& pool = PalThreadPool::Instance();
  Coverage warm(10);
  FnLoop warm_body = warm.Body(0);
  // Workers persist between tests. Shrinking to one first means worker 2 must be started anew, and
  // that start then meets the hook.
  PalParallelFor(PalRange{0, 10}, warm_body, 2, -1);  // one worker
  PalThreadPool::SetThreadStartHookForTesting(FailWorkerTwo);
  testing::internal::CaptureStdout();
  Coverage c(1080);
  FnLoop body = c.Body(0);
  PalParallelFor(PalRange{0, 1080}, body, 4, -1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(c.Once());
  EXPECT_NE(log.find("[MPF-PalWorkerThread:"), std::string::npos) << log;
  EXPECT_NE(log.find("id 2 can not create thread, ret: 11"), std::string::npos) << log;
  // The failed worker keeps its place in the set, so 3 are counted while only 2 have a running
  // thread.
  EXPECT_EQ(pool.WorkerCountForTesting(), 3u);
  EXPECT_EQ(PalThreadPool::LiveWorkersForTesting(), 2);
  // Later loops still complete.
  for (auto& h : c.hits) h = 0;
  // The hook is still in place, so worker 2 has no thread here either and the loop must not wait
  // for it.
  PalParallelFor(PalRange{0, 1080}, body, 4, -1);
  EXPECT_TRUE(c.Once());
}

TEST_F(PalTest, ManyRandomRunsEnd) {
  // The fixed seed replays the same mix of 1 to 8 threads and lengths 0 to 299; a lost wakeup
  // would show as a test that never ends.
  std::mt19937 rng(42);
  std::atomic<int64_t> total{0};
  int64_t want = 0;
  FnLoop body([&](const PalRange& r) { total += r.end - r.start; });
  for (int i = 0; i < 10000; ++i) {
    const uint32_t threads = 1 + rng() % 8;
    const int length = static_cast<int>(rng() % 300);
    want += length;
    PalParallelFor(PalRange{0, length}, body, threads, (rng() % 4 == 0) ? 3.0 : -1.0);
  }
  EXPECT_EQ(total.load(), want);
}

}  // namespace
}  // namespace mpf
