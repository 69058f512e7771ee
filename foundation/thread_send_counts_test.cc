/*
 * Sends items over a link between two do-nothing plugins from two threads and checks that each
 * thread is credited with its own video items only. The helpers search a fresh copy of the
 * per-thread list by thread id. The second thread is held alive while its count is read, because
 * its entry is removed when it ends.
 */
#include "foundation/thread_send_counts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/plugin_interface.h"
#include "platform/thread/thread.h"

namespace avcore {
namespace {

// Gives 0 for an unlisted thread as well, so use Listed to tell whether an entry exists.
uint64_t SentBy(pid_t tid) {
  for (const ThreadVideoSends& t : VideoSendsByThread()) {
    if (t.tid == tid) return t.sent;
  }
  return 0;
}

bool Listed(pid_t tid) {
  for (const ThreadVideoSends& t : VideoSendsByThread()) {
    if (t.tid == tid) return true;
  }
  return false;
}

// Serves as both source and destination; each callback just reports success with 0.
class Sink : public PluginInterface {
 public:
  Sink() : PluginInterface(nullptr, 5, "sink", "s", nullptr, SerialTaskQueue::kNoThread) {}
  int DataProcess(std::shared_ptr<PluginData>, std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
};

// Each thread's video items handed along links count for that thread
// alone; audio and other items do not count, and a thread's count goes
// with the thread.
TEST(ThreadSendCountsTest, EachThreadCountsTheVideoItAsSentAlongLinks) {
  auto source = std::make_shared<Sink>();
  auto destination = std::make_shared<Sink>();
  auto link = std::make_shared<PluginLinkInfo>(source, destination, nullptr);
  const pid_t self = plat::CurrentThreadId();
  // Earlier tests on this thread may have sent video already, so the checks compare against this
  // starting value.
  const uint64_t before = SentBy(self);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawVideo)), 0);
  ASSERT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataEncodedVideo)), 0);
  ASSERT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataRawAudio)), 0);
  ASSERT_EQ(link->SendData(std::make_shared<PluginData>(kPluginDataEncodedAudio)), 0);
  // 3 raw + 1 encoded video = 4; the two audio items add nothing.
  EXPECT_EQ(SentBy(self) - before, 4u);

  std::mutex mu;
  std::condition_variable cv;
  bool counted = false, release = false;
  pid_t other = 0;
  std::thread sender([&] {
    other = plat::CurrentThreadId();
    for (int i = 0; i < 7; ++i) link->SendData(std::make_shared<PluginData>(kPluginDataRawVideo));
    std::unique_lock<std::mutex> lock(mu);
    // Set under the mutex, which also makes the write to `other` visible to the waiting test
    // thread.
    counted = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return counted; });
  }
  EXPECT_EQ(SentBy(other), 7u);
  EXPECT_EQ(SentBy(self) - before, 4u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  sender.join();
  // join returns after the thread's thread_local objects are destroyed, so its entry is already
  // gone.
  EXPECT_FALSE(Listed(other));
  EXPECT_TRUE(Listed(self));
}

}  // namespace
}  // namespace avcore
