/*
 * Checks thread names, ids and numbers on live threads. The name test holds a thread alive with
 * two promises while its kernel name and table entry are read from outside. The number test asks
 * on the main queue and on short-lived threads.
 */
#include "platform/thread/thread.h"

#include "platform/dispatch/dispatch.h"
#include "testing/process_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

namespace plat {
namespace {

TEST(ThreadNameTest, KernelGetsFifteenBytesTableKeepsFullName) {
  struct Case {
    std::string name;
    std::string kernel;
  } cases[] = {
      {"task_base_dispatcher", "task_base_dispa"},
      {"live_pusher_tid", "live_pusher_tid"},
      {"CameraCaptureOutputThread", "CameraCaptureOu"},
  };
  for (const auto& c : cases) {
    std::promise<pid_t> started;
    std::promise<void> release;
    std::thread t([&] {
      SetCurrentThreadName(c.name);
      EXPECT_EQ(CurrentThreadName(), c.name);
      started.set_value(CurrentThreadId());
      release.get_future().wait();
    });
    // The id arrives only after the name is set, so the lookups below see a finished
    // SetCurrentThreadName. The thread waits on release meanwhile, because a kernel name can be
    // read only from a live thread.
    pid_t tid = started.get_future().get();
    EXPECT_EQ(test_support::KernelThreadName(tid), c.kernel);
    EXPECT_EQ(ThreadNameOf(tid), c.name);
    release.set_value();
    t.join();
    EXPECT_EQ(ThreadNameOf(tid), "") << "entry of an exited thread must be gone";
  }
}

TEST(ThreadIdTest, IsGettidAndDiffersBetweenThreads) {
  EXPECT_EQ(CurrentThreadId(), gettid());
  pid_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0);
  EXPECT_NE(other, CurrentThreadId());
}

TEST(ThreadNumberTest, MainQueueThreadIsOneOthersCountUpInOrderOfFirstUse) {
  long on_main = 0;
  DispatchQueue::Main()->Sync([&] { on_main = ThreadNumber(); });
  EXPECT_EQ(on_main, 1);

  long first = 0, first_again = 0, second = 0;
  std::thread([&] {
    first = ThreadNumber();
    first_again = ThreadNumber();
  }).join();
  std::thread([&] { second = ThreadNumber(); }).join();
  // At least 2 and not exactly 2, since other threads of the process may have taken numbers
  // earlier.
  EXPECT_GE(first, 2);
  EXPECT_EQ(first_again, first);
  EXPECT_GT(second, first);
  EXPECT_NE(ThreadNumber(), 1) << "the test thread does not serve the main queue";
}

}  // namespace
}  // namespace plat
