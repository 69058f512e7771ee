/*
 * Runs the epoll-based queue on a connected socket pair, and once on a pipe, to pin down the
 * order, number and flags of the records a wait returns. The fixture owns one queue and both
 * socket ends; Change submits a single record without waiting, and Wait collects records without
 * submitting any. Tests combine the two to cover disabled filters, hang-ups, closed descriptors
 * and a result array that is too small.
 */
#include "platform/kqueue/kqueue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace plat {
namespace {

class KqueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kq_ = Kqueue();
    ASSERT_GE(kq_, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    for (int fd : sv_) {
      // A test that closes an end itself sets it to -1, so the number is not closed a second time
      // after it may have been reused.
      if (fd >= 0) close(fd);
    }
    KqueueClose(kq_);
  }
  // With no room for events, a failed change comes back as -1 with errno set instead of an error
  // record.
  int Change(int fd, int16_t filter, uint16_t flags, void* udata = nullptr) {
    KEvent c = MakeKEvent(fd, filter, flags, udata);
    return Kevent(kq_, &c, 1, nullptr, 0, nullptr);
  }
  int Wait(KEvent* out, int n, long ms) {
    // Splits milliseconds into seconds and nanoseconds: 1000 gives {1, 0} and 20 gives {0,
    // 20000000}.
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    return Kevent(kq_, nullptr, 0, out, n, &ts);
  }
  int kq_ = -1;
  int sv_[2] = {-1, -1};
};

TEST_F(KqueueTest, ReportsWriteBeforeReadWithEachFiltersUserPointer) {
  int r = 1, w = 2;
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable, &r), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable, &w), 0);
  ASSERT_EQ(write(sv_[1], "abc", 3), 3);
  KEvent ev[4];
  // A fresh socket has room in its send buffer, so the write filter is ready at once; the three
  // unread bytes make the read filter the second record.
  ASSERT_EQ(Wait(ev, 4, 1000), 2);
  EXPECT_EQ(ev[0].filter, kEvFiltWrite);
  EXPECT_EQ(ev[0].udata, &w);
  EXPECT_EQ(ev[1].filter, kEvFiltRead);
  EXPECT_EQ(ev[1].udata, &r);
  EXPECT_EQ(ev[1].data, 3);
  EXPECT_EQ(static_cast<int>(ev[1].ident), sv_[0]);
  // Level-triggered: still readable on the next wait.
  ASSERT_EQ(Wait(ev, 4, 0), 2);
}

TEST_F(KqueueTest, RecordsThatDoNotFitComeOnTheNextCall) {
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable), 0);
  ASSERT_EQ(write(sv_[1], "x", 1), 1);
  KEvent ev[1];
  ASSERT_EQ(Wait(ev, 1, 1000), 1);
  EXPECT_EQ(ev[0].filter, kEvFiltWrite);
  // Both records came from one epoll entry, and the read had to be kept back. If the queue asked
  // epoll again first, the still writable socket would give the write record a second time.
  ASSERT_EQ(Wait(ev, 1, 1000), 1);
  EXPECT_EQ(ev[0].filter, kEvFiltRead);
}

TEST_F(KqueueTest, DisabledFilterIsSilentAndReenabledFilterReports) {
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvDisable), 0);
  KEvent ev[2];
  // The socket is writable all along, so the time-out shows that the disabled filter is out of
  // epoll.
  EXPECT_EQ(Wait(ev, 2, 20), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable), 0);
  EXPECT_EQ(Wait(ev, 2, 1000), 1);
}

TEST_F(KqueueTest, HangUpIsReadinessOfEnabledFiltersNotAnError) {
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable), 0);
  close(sv_[1]);
  sv_[1] = -1;
  KEvent ev[2];
  // The hang-up would satisfy a write filter too, but only the read filter is registered, hence
  // one record.
  ASSERT_EQ(Wait(ev, 2, 1000), 1);
  EXPECT_EQ(ev[0].filter, kEvFiltRead);
  EXPECT_TRUE(ev[0].flags & kEvEof);
  EXPECT_FALSE(ev[0].flags & kEvError);
}

TEST_F(KqueueTest, BothFiltersDisabledWithPeerClosedTimesOut) {
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvDisable), 0);
  ASSERT_EQ(Change(sv_[0], kEvFiltWrite, kEvDisable), 0);
  close(sv_[1]);
  sv_[1] = -1;
  KEvent ev[2];
  auto start = std::chrono::steady_clock::now();
  // Epoll reports a hang-up even for an empty mask, so this wait would return early if the
  // descriptor had stayed registered with the kernel. The 45 ms bound below leaves some slack for
  // the clocks.
  EXPECT_EQ(Wait(ev, 2, 50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // Enabling again puts it back and reports the hang-up.
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable), 0);
  EXPECT_EQ(Wait(ev, 2, 1000), 1);
}

TEST_F(KqueueTest, DeleteOfUnknownOrClosedDescriptorFailsWithEnoentOrEbadf) {
  EXPECT_EQ(Change(sv_[0], kEvFiltRead, kEvDelete), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable), 0);
  close(sv_[0]);
  // Keeps the number after the descriptor is closed, so that the deletes can still name it.
  int fd = sv_[0];
  sv_[0] = -1;
  // Closing already took the descriptor out of epoll, so the removal there fails, and that error
  // is passed on.
  EXPECT_EQ(Change(fd, kEvFiltRead, kEvDelete), -1);
  EXPECT_TRUE(errno == EBADF || errno == ENOENT) << errno;
  // The registration is gone either way.
  EXPECT_EQ(Change(fd, kEvFiltRead, kEvDelete), -1);
  // This ENOENT comes from the queue's own map, which no longer has an entry.
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(KqueueTest, FailedChangeGivesErrorRecordWhenThereIsRoom) {
  KEvent changes[2] = {MakeKEvent(sv_[0], kEvFiltRead, kEvDelete, nullptr),
                       MakeKEvent(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable, nullptr)};
  KEvent ev[2];
  timespec zero{0, 0};
  // The result is 1 although the socket is writable by now: an error record makes the call return
  // before it waits.
  ASSERT_EQ(Kevent(kq_, changes, 2, ev, 2, &zero), 1);
  EXPECT_EQ(ev[0].flags, kEvError);
  EXPECT_EQ(ev[0].data, ENOENT);
  // The second change was still applied.
  EXPECT_EQ(Wait(ev, 2, 1000), 1);
  EXPECT_EQ(ev[0].filter, kEvFiltWrite);
}

TEST_F(KqueueTest, AddOfBadDescriptorFails) {
  // The descriptor check in the add path fails before anything is registered.
  EXPECT_EQ(Change(-1, kEvFiltRead, kEvAdd | kEvEnable), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(KqueueTest, CountsSubmittedChanges) {
  EXPECT_EQ(KqueueChangeCount(kq_), 0u);
  KEvent changes[2] = {MakeKEvent(sv_[0], kEvFiltRead, kEvAdd | kEvEnable, nullptr),
                       MakeKEvent(sv_[0], kEvFiltWrite, kEvAdd | kEvEnable, nullptr)};
  ASSERT_EQ(Kevent(kq_, changes, 2, nullptr, 0, nullptr), 0);
  // The count is of records, not calls: one call with two changes gives 2, and the wait below adds
  // nothing.
  EXPECT_EQ(KqueueChangeCount(kq_), 2u);
  KEvent ev[2];
  Wait(ev, 2, 0);
  EXPECT_EQ(KqueueChangeCount(kq_), 2u);
}

TEST_F(KqueueTest, WaitWakesOnDataFromAnotherThread) {
  ASSERT_EQ(Change(sv_[0], kEvFiltRead, kEvAdd | kEvEnable), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(sv_[1], "z", 1), 1);
  });
  KEvent ev[1];
  // There is no time limit, so the byte from the other thread has to end the wait. The delay there
  // makes it likely that this thread is already blocked by then.
  EXPECT_EQ(Kevent(kq_, nullptr, 0, ev, 1, nullptr), 1);
  t.join();
}

// The ends of a pipe are two descriptors with one filter each, so there are two separate
// registrations, unlike the socket tests that put both filters on one.
TEST(KqueuePipeTest, PipeEndsReportReadAndWrite) {
  int kq = Kqueue();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  KEvent changes[2] = {MakeKEvent(p[0], kEvFiltRead, kEvAdd | kEvEnable, nullptr),
                       MakeKEvent(p[1], kEvFiltWrite, kEvAdd | kEvEnable, nullptr)};
  ASSERT_EQ(Kevent(kq, changes, 2, nullptr, 0, nullptr), 0);
  KEvent ev[4];
  timespec ts{1, 0};
  // The pipe is still empty, so the write end alone is ready.
  ASSERT_EQ(Kevent(kq, nullptr, 0, ev, 4, &ts), 1);
  EXPECT_EQ(ev[0].filter, kEvFiltWrite);
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  // Two epoll entries now give one record each. Their order is not checked, as write before read
  // holds within a single descriptor.
  ASSERT_EQ(Kevent(kq, nullptr, 0, ev, 4, &ts), 2);
  close(p[0]);
  close(p[1]);
  KqueueClose(kq);
}

}  // namespace
}  // namespace plat
