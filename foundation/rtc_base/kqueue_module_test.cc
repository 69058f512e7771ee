/*
 * Drives the descriptor table against a live event queue, with socket pairs as event sources and a
 * sink that records its callbacks. A typical test registers one end, makes it ready, and passes
 * the count from Wait to ProcessEvents. The platform layer's change counter shows how many filter
 * changes a call submitted, and captured log lines confirm warnings and statistics.
 */
#include "foundation/rtc_base/kqueue_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"

namespace rtc {
namespace {

// Copies fd and user out of the handle, because a removed handle goes back to the pool and is
// reset on reuse.
struct RecordingSink : kQueueModuleEvent {
  struct Call {
    char kind;
    int fd;
    void* user;
  };
  void OnReadEvent(kQueueHandle* h) override { calls.push_back({'r', h->fd, h->user}); }
  void OnWriteEvent(kQueueHandle* h) override { calls.push_back({'w', h->fd, h->user}); }
  void OnErrorEvent(kQueueHandle* h) override { calls.push_back({'e', h->fd, h->user}); }
  std::vector<Call> calls;
};

class KQueueModuleTest : public ::testing::Test {
 protected:
  // A failed assertion here still leads to TearDown, which is why sv_ starts at -1: descriptors
  // that were not opened are skipped.
  void SetUp() override {
    ASSERT_EQ(module_.Init(&sink_, 128), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    for (int fd : sv_) {
      if (fd >= 0) close(fd);
    }
  }
  uint64_t Changes() { return plat::KqueueChangeCount(module_.kq()); }

  RecordingSink sink_;
  // Declared after sink_, so destroyed before it. By then TearDown has closed the sockets, and
  // removal accepts filters that are already gone.
  kQueueModule module_;
  int sv_[2] = {-1, -1};
};

TEST_F(KQueueModuleTest, InitTwiceFails) { EXPECT_EQ(module_.Init(&sink_, 128), -1); }

TEST_F(KQueueModuleTest, UpdateWithSameMaskOnlyReplacesUserAndSubmitsNothing) {
  int a = 0, b = 0;
  // This Update registers. The next swaps the user pointer inside the handle, and the one with
  // null keeps &b; the event carries the handle, so the new pointer reaches the sink without a
  // submission.
  ASSERT_EQ(module_.Update(sv_[0], kQueueModule::kRead, &a), 0);
  uint64_t before = Changes();
  EXPECT_EQ(module_.Update(sv_[0], kQueueModule::kRead, &b), 0);
  EXPECT_EQ(module_.Update(sv_[0], kQueueModule::kRead, nullptr), 0);
  EXPECT_EQ(Changes(), before);
  ASSERT_EQ(write(sv_[1], "x", 1), 1);
  int n = module_.Wait(1000);
  ASSERT_EQ(n, 1);
  module_.ProcessEvents(n);
  ASSERT_EQ(sink_.calls.size(), 1u);
  EXPECT_EQ(sink_.calls[0].kind, 'r');
  EXPECT_EQ(sink_.calls[0].user, &b);
}

// Mask 3 to 1 disables write, 1 to 3 enables it, 3 to 2 disables read: three changes. Removal then
// deletes both filters, the disabled read filter included, for five in all.
TEST_F(KQueueModuleTest, WriteInterestOffAndOnThenRemoveDeletesBoth) {
  const uint32_t rw = kQueueModule::kRead | kQueueModule::kWrite;
  ASSERT_EQ(module_.Add(sv_[0], rw, this), 0);
  uint64_t base = Changes();
  ASSERT_EQ(module_.Update(sv_[0], kQueueModule::kRead, nullptr), 0);
  EXPECT_EQ(Changes(), base + 1);  // write filter disabled
  EXPECT_EQ(module_.Wait(20), 0);  // not readable, write silenced
  ASSERT_EQ(module_.Update(sv_[0], rw, nullptr), 0);
  EXPECT_EQ(Changes(), base + 2);  // write filter enabled again
  // An idle socket has free send space, so the write filter fires at once, while no data has
  // arrived for the read filter.
  int n = module_.Wait(1000);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(module_.events()[0].filter, plat::kEvFiltWrite);
  ASSERT_EQ(module_.Update(sv_[0], kQueueModule::kWrite, nullptr), 0);
  ASSERT_EQ(module_.Remove(sv_[0]), 0);
  EXPECT_EQ(Changes(), base + 5);  // read disabled, then both deleted
  EXPECT_EQ(module_.Remove(sv_[0]), -1);
}

TEST_F(KQueueModuleTest, RemoveOfDescriptorClosedBeforeReturnsZero) {
  ASSERT_EQ(module_.Add(sv_[0], kQueueModule::kRead | kQueueModule::kWrite, this), 0);
  close(sv_[0]);
  int fd = sv_[0];
  // Keeps TearDown from closing the same number twice.
  sv_[0] = -1;
  EXPECT_EQ(module_.Remove(fd), 0);
  EXPECT_EQ(module_.registered_count(), 0u);
}

TEST_F(KQueueModuleTest, AddOfBadDescriptorFails) {
  LogCapture log;
  EXPECT_EQ(module_.Add(0, kQueueModule::kRead, this), -1);
  EXPECT_EQ(module_.Add(-5, kQueueModule::kRead, this), -1);
  EXPECT_EQ(log.Count("Failed to add kqueue handle:-5 type:1"), 1u);
  // A positive number that is not open passes the range check and is refused by the queue, hence
  // -3 rather than -1.
  int closed = dup(sv_[0]);
  close(closed);
  EXPECT_EQ(module_.Add(closed, kQueueModule::kRead, this), -3);
}

TEST_F(KQueueModuleTest, PoolGrowsByHalfTheCapacityOnThe129thRegistration) {
  std::vector<int> fds;
  EXPECT_EQ(module_.pool_size(), 128u);
  for (int i = 0; i < 128; ++i) {
    fds.push_back(dup(sv_[0]));
    ASSERT_EQ(module_.Add(fds.back(), kQueueModule::kRead, nullptr), 0);
  }
  EXPECT_EQ(module_.pool_size(), 0u);
  fds.push_back(dup(sv_[0]));
  ASSERT_EQ(module_.Add(fds.back(), kQueueModule::kRead, nullptr), 0);
  // The 129th call found the pool empty, added 64 and took one. After the removals it holds 128 +
  // 64 = 192, as it does not shrink.
  EXPECT_EQ(module_.pool_size(), 63u);
  EXPECT_EQ(module_.registered_count(), 129u);
  for (int fd : fds) {
    EXPECT_EQ(module_.Remove(fd), 0);
    close(fd);
  }
  EXPECT_EQ(module_.pool_size(), 192u);
}

TEST_F(KQueueModuleTest, DescriptorAbove1024IsReportedButRegistered) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1100) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
    if (raised.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "descriptor limit too low for descriptor 1025";
    }
  }
  LogCapture log;
  // Fixed numbers hit both sides of the limit. The count in the warning is taken before 1025
  // enters the table, so it covers just 1024.
  ASSERT_EQ(dup2(sv_[0], 1024), 1024);
  ASSERT_EQ(dup2(sv_[0], 1025), 1025);
  EXPECT_EQ(module_.Add(1024, kQueueModule::kRead, nullptr), 0);
  EXPECT_EQ(log.Count("kqueue alloc handle over 1024:"), 0u);
  EXPECT_EQ(module_.Add(1025, kQueueModule::kRead, nullptr), 0);
  EXPECT_EQ(log.Count("kqueue alloc handle over 1024:1025  event_count:1"), 1u);
  module_.Remove(1024);
  module_.Remove(1025);
  close(1024);
  close(1025);
}

TEST_F(KQueueModuleTest, The8193rdRegistrationIsRefused) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 8192 + 64;
  rlimit saved = lim;
  if (lim.rlim_cur < need) {
    rlimit raised = lim;
    raised.rlim_cur = need;
    if (lim.rlim_max < need || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max << " is below " << need;
    }
  }
  std::vector<int> fds;
  // Growth ends exactly at the limit: 128 + 126 * 64 = 8192. The pool is then empty and the table
  // full, the state that gives -2; Update takes the same path for an unregistered descriptor.
  for (int i = 0; i < 8192; ++i) {
    int fd = dup(sv_[0]);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(module_.Add(fd, kQueueModule::kRead, nullptr), 0) << i;
  }
  int extra = dup(sv_[0]);
  EXPECT_EQ(module_.Add(extra, kQueueModule::kRead, nullptr), -2);
  EXPECT_EQ(module_.Update(extra, kQueueModule::kRead, nullptr), -2);
  close(extra);
  for (int fd : fds) {
    module_.Remove(fd);
    close(fd);
  }
  // Restored so that later tests in the process see the old limit.
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Removes another descriptor from inside the sink.
struct RemovingSink : RecordingSink {
  // Recording comes first, so the call is kept even if the removal hits the descriptor being
  // reported.
  void OnReadEvent(kQueueHandle* h) override {
    RecordingSink::OnReadEvent(h);
    if (module && victim >= 0) module->Remove(victim);
  }
  kQueueModule* module = nullptr;
  int victim = -1;
};

TEST(KQueueModuleBatchTest, EventOfDescriptorRemovedEarlierInTheBatchIsSkipped) {
  RemovingSink sink;
  kQueueModule module;
  ASSERT_EQ(module.Init(&sink, 128), 0);
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ASSERT_EQ(module.Add(a[0], kQueueModule::kRead, nullptr), 0);
  ASSERT_EQ(module.Add(b[0], kQueueModule::kRead, nullptr), 0);
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_EQ(write(b[1], "y", 1), 1);
  int n = module.Wait(1000);
  ASSERT_EQ(n, 2);
  // The first event's handler removes the other descriptor.
  int first = static_cast<int>(module.events()[0].ident);
  sink.module = &module;
  // The order of ready events is not assumed: the victim is whichever descriptor did not come
  // first.
  sink.victim = first == a[0] ? b[0] : a[0];
  module.ProcessEvents(n);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].fd, first);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST_F(KQueueModuleTest, ErrorEventTellsSinkAndRemovesDescriptor) {
  ASSERT_EQ(module_.Add(sv_[0], kQueueModule::kRead, nullptr), 0);
  ASSERT_EQ(write(sv_[1], "x", 1), 1);
  int n = module_.Wait(1000);
  ASSERT_EQ(n, 1);
  // The event keeps its read filter, so this also shows that the error flag is tested before the
  // filter: the kind is e, not r.
  module_.events()[0].flags |= plat::kEvError;
  module_.ProcessEvents(n);
  ASSERT_EQ(sink_.calls.size(), 1u);
  EXPECT_EQ(sink_.calls[0].kind, 'e');
  EXPECT_EQ(module_.registered_count(), 0u);
}

TEST_F(KQueueModuleTest, WaitHonoursTimeOut) {
  ASSERT_EQ(module_.Add(sv_[0], kQueueModule::kRead, nullptr), 0);
  auto start = std::chrono::steady_clock::now();
  // 1500 ms needs both timespec fields; dropping one would end the wait after 1000 or 500 ms.
  EXPECT_EQ(module_.Wait(1500), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1490));
  EXPECT_LT(took, std::chrono::milliseconds(1800));
}

TEST_F(KQueueModuleTest, StatisticsLineOnFirstAnd4097thWait) {
  ASSERT_EQ(module_.Add(sv_[0], kQueueModule::kWrite, nullptr), 0);
  LogCapture log(LS_INFO);
  module_.Wait(0);
  EXPECT_EQ(log.Count("kqueue handle obj:"), 1u);
  EXPECT_EQ(log.Count(" count:1 rc:1 flag:0 filter:-2 handle:"), 1u);
  // Calls 2 to 4096 see counter values 1 to 4095, none with the low 12 bits zero; the next call
  // sees 4096.
  for (int i = 1; i < 4096; ++i) module_.Wait(0);
  EXPECT_EQ(log.Count("kqueue handle obj:"), 1u);
  module_.Wait(0);  // 4097th
  EXPECT_EQ(log.Count("kqueue handle obj:"), 2u);
}

TEST_F(KQueueModuleTest, BothFiltersDisabledWithPeerClosedWaitsOutTheTimeOut) {
  const uint32_t rw = kQueueModule::kRead | kQueueModule::kWrite;
  ASSERT_EQ(module_.Add(sv_[0], rw, nullptr), 0);
  // With both filters disabled even the peer's hang-up must stay silent; epoll, by contrast,
  // reports a hang-up for an empty interest set.
  ASSERT_EQ(module_.Update(sv_[0], 0, nullptr), 0);
  close(sv_[1]);
  sv_[1] = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(module_.Wait(50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(KQueueModuleCloseTest, CloseWarnsAboutRegisteredDescriptorsAndFreesThem) {
  LogCapture log;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    RecordingSink sink;
    kQueueModule module;
    ASSERT_EQ(module.Init(&sink, 4), 0);
    ASSERT_EQ(module.Add(sv[0], kQueueModule::kRead, nullptr), 0);
    ASSERT_EQ(module.Add(sv[1], kQueueModule::kRead, nullptr), 0);
    // The destructor calls Close again at the end of the scope; stopped_ makes that a no-op, so
    // the warning appears once.
    module.Close();
    EXPECT_EQ(module.kq(), -1);
    EXPECT_EQ(module.registered_count(), 0u);
  }
  EXPECT_EQ(log.Count("kqueue free event count:2"), 1u);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace rtc
