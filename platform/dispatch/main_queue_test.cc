#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/thread/thread.h"

namespace plat {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(MainQueueTest, ServedByDedicatedThreadNamedMain) {
  DispatchQueue* main = DispatchQueue::Main();
  ASSERT_EQ(main, DispatchQueue::Main());
  EXPECT_EQ(main->label(), "main");
  EXPECT_FALSE(DispatchQueue::SetMainQueuePumpedByApplication(true));  // too late
  std::string name;
  bool current = false;
  main->Sync([&] {
    name = CurrentThreadName();
    current = main->IsCurrent() && DispatchQueue::Current() == main;
  });
  EXPECT_EQ(name, "main");
  EXPECT_TRUE(current);
  EXPECT_FALSE(main->IsCurrent());

  std::atomic<int> seq{0};
  std::atomic<int> async_at{0}, after_at{0};
  const auto start = steady_clock::now();
  std::atomic<int64_t> after_ms{-1};
  main->After(200, [&] {
    after_at = ++seq;
    after_ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  });
  main->Async([&] { async_at = ++seq; });
  // A block posted before the delayed one fell due runs first; a test thread
  // kept from running longer than the delay between the two posts leaves
  // either order right.
  const bool posted_before_due = steady_clock::now() - start < milliseconds(200);
  const auto until = steady_clock::now() + std::chrono::seconds(5);
  while (after_at == 0 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
  if (posted_before_due) {
    EXPECT_EQ(async_at, 1);
    EXPECT_EQ(after_at, 2);
  } else {
    EXPECT_EQ(async_at + after_at, 3);
  }
  EXPECT_GE(after_ms, 200);
  EXPECT_FALSE(DispatchQueue::RunFor(1));  // its thread serves it
}

// Exit code 0 when the pumped main queue behaves.
int PumpedMainQueue() {
  if (!DispatchQueue::SetMainQueuePumpedByApplication(true)) return 1;
  DispatchQueue* main = DispatchQueue::Main();
  const auto self = std::this_thread::get_id();
  std::vector<int> ran;
  bool on_caller = true;
  main->Async([&] {
    ran.push_back(1);
    on_caller = on_caller && std::this_thread::get_id() == self && main->IsCurrent();
  });
  main->After(20, [&] { ran.push_back(2); });
  main->After(5000, [&] { ran.push_back(3); });
  std::this_thread::sleep_for(milliseconds(30));
  if (!ran.empty()) return 2;  // nothing runs without the pump
  std::thread other([&] { main->After(5, [&] { ran.push_back(4); }); });
  other.join();
  const auto t0 = steady_clock::now();
  if (!DispatchQueue::RunFor(60)) return 3;
  const auto took = steady_clock::now() - t0;
  if (took < milliseconds(60) || took > milliseconds(2000)) return 4;
  const std::vector<int> want = {1, 2, 4};
  if (ran != want || !on_caller || main->IsCurrent()) return 5;
  // The pumping thread is the main thread, in a block or not; others are not.
  bool other_is_main = true;
  std::thread probe([&] { other_is_main = DispatchQueue::IsMainThread(); });
  probe.join();
  return DispatchQueue::IsMainThread() && !other_is_main ? 0 : 6;
}

// The main queue is made once per process: the pumped mode runs in a fresh child.
TEST(MainQueueDeathTest, PumpedByApplicationRunsDueBlocksOnCallingThreadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(PumpedMainQueue()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plat
