/*
 * Checks that block observers of a NotificationCenter run away from the posting thread, on a given
 * queue or on a worker each. Since Post returns before the block has run, the tests poll an atomic
 * call count and only then read what the block recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/notify/notify.h"
#include "platform/thread/thread.h"

namespace plat {
namespace {

// Polls about once per millisecond and gives up after five seconds. The steady clock keeps the
// limit right when the wall clock is set.
bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BlockObserverTest, RunsOnItsQueueWithACopyAndIsRemovedByToken) {
  NotificationCenter center;
  auto queue = std::make_shared<DispatchQueue>("block observer queue");
  const int sender = 0;
  std::atomic<int> calls{0};
  std::atomic<int64_t> code{0};
  std::string thread_name;
  auto token = center.AddObserverForName(kCaptureSessionRuntimeErrorNotification, &sender, queue,
                                         [&](const Notification& n) {
                                           thread_name = CurrentThreadName();
                                           // Get returns null for a missing key, so a post that
                                           // reaches this block has to carry the code as an
                                           // int64_t. The two posts without it are kept out, one
                                           // by the sender filter and one by the removal.
                                           code = *n.Get<int64_t>(kCaptureSessionErrorCodeKey);
                                           // Counted last, so a test thread that sees the new
                                           // count also sees the finished write to the plain
                                           // string thread_name.
                                           ++calls;
                                         });
  center.Post(kCaptureSessionRuntimeErrorNotification, &sender,
              {{kCaptureSessionErrorCodeKey, int64_t{-11819}}});
  center.Post(kCaptureSessionRuntimeErrorNotification, nullptr);  // other sender
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  queue->Sync([] {});
  EXPECT_EQ(thread_name, "block observer queue");
  EXPECT_EQ(code.load(), -11819);
  // &sender was passed as the object filter, not as a target, so no entry matches.
  center.RemoveObserver(&sender);  // removal by target leaves block observers alone
  EXPECT_EQ(center.ObserverCount(), 1u);
  center.RemoveObserver(token);
  center.Post(kCaptureSessionRuntimeErrorNotification, &sender);
  queue->Sync([] {});
  EXPECT_EQ(calls.load(), 1);
}

TEST(BlockObserverTest, WithoutAQueueEachObserverHasAWorkerOfItsOwn) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::thread::id first, second;
  auto a = center.AddObserverForName(kCaptureDeviceWasConnectedNotification, nullptr, nullptr,
                                     [&](const Notification&) {
                                       first = std::this_thread::get_id();
                                       ++calls;
                                     });
  auto b = center.AddObserverForName(kCaptureDeviceWasConnectedNotification, nullptr, nullptr,
                                     [&](const Notification&) {
                                       second = std::this_thread::get_id();
                                       ++calls;
                                     });
  center.Post(kCaptureDeviceWasConnectedNotification, nullptr);
  // Both ids are plain variables, each written before its increment; a count of 2 means both can
  // be read.
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
  center.RemoveObserver(a);
  center.RemoveObserver(b);
  EXPECT_EQ(center.ObserverCount(), 0u);
}

}  // namespace
}  // namespace plat
