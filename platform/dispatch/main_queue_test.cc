#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/thread/thread.h"

namespace plat {
namespace {

TEST(MainQueueTest, DedicatedThreadNamedMainServesAsyncAfterAndSync) {
  DispatchQueue* main = DispatchQueue::Main();
  ASSERT_EQ(main, DispatchQueue::Main());
  EXPECT_EQ(main->label(), "main");
  std::string name;
  bool current = false;
  main->Sync([&] {
    name = CurrentThreadName();
    current = DispatchQueue::Main()->IsCurrent();
  });
  EXPECT_EQ(name, "main");
  EXPECT_TRUE(current);
  std::atomic<int> order{0};
  std::atomic<int> after_seen{0};
  main->After(10, [&] { after_seen = ++order; });
  main->Async([&] { ++order; });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (after_seen == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(after_seen, 2);
  EXPECT_FALSE(DispatchQueue::RunFor(1));  // served by its thread already
}

// The main queue is made once a process, so the pumped mode runs in a child.
TEST(MainQueueDeathTest, PumpedByApplicationRunsBlocksOnTheCallingThread) {
  EXPECT_EXIT(
      {
        DispatchQueue::SetMainQueuePumpedByApplication(true);
        DispatchQueue* main = DispatchQueue::Main();
        int ran = 0;
        bool on_this_thread = false;
        const auto self = std::this_thread::get_id();
        main->Async([&] {
          ++ran;
          on_this_thread = std::this_thread::get_id() == self && main->IsCurrent();
        });
        main->After(20, [&] { ++ran; });
        main->After(5000, [&] { ran += 100; });
        if (ran != 0) std::exit(1);
        if (!DispatchQueue::RunFor(60)) std::exit(2);
        std::exit(ran == 2 && on_this_thread ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plat
