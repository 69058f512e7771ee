/*
 * Exercises waiting, waking, dispatcher bookkeeping and POSIX signal routing without opening any
 * network socket. A wake-up or a raised signal is remembered until Wait() runs, so tests trigger
 * it first and then check what the wait did. The signal tests share process-wide state: a plain
 * function-pointer handler carries no context, so it finds its server through a global. That
 * global must be set before the handler is installed and stay valid until the signal is back at
 * SIG_DFL.
 */
#include "foundation/rtc_base/physical_socket_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/rtc_base/testing/log_capture.h"
#include "testing/process_threads.h"

namespace rtc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(PhysicalSocketServerTest, ZeroWaitReturnsAtOnce) {
  PhysicalSocketServer ss;
  const test_support::OwnTimeStopwatch watch;
  EXPECT_TRUE(ss.Wait(0, true));
  EXPECT_TRUE(ss.Wait(0, false));
  EXPECT_LT(watch.UnexcusedMs(), 50) << watch.Text();
}

TEST(PhysicalSocketServerTest, WakeUpFromAnotherThreadEndsForeverWaits) {
  PhysicalSocketServer ss;
  for (bool process_io : {true, false}) {
    std::atomic<bool> woken{false};
    std::thread waker([&] {
      std::this_thread::sleep_for(milliseconds(30));
      // The flag is raised before the wake-up. In the opposite order the waiting thread could
      // return and still read false.
      woken = true;
      ss.WakeUp();
    });
    EXPECT_TRUE(ss.Wait(-1, process_io));
    // The wait ended because of the wake-up, not before it.
    EXPECT_TRUE(woken.load());
    // Joined inside the loop because the lambda refers to this round's flag, and destroying a
    // joinable std::thread terminates the process.
    waker.join();
  }
}

TEST(PhysicalSocketServerTest, TwoWakeUpsBeforeAWaitEndOnlyOneWait) {
  PhysicalSocketServer ss;
  ss.WakeUp();
  ss.WakeUp();
  const test_support::OwnTimeStopwatch watch;
  EXPECT_TRUE(ss.Wait(-1, true));
  EXPECT_LT(watch.UnexcusedMs(), 50) << watch.Text();
  // If the second wake-up were still pending, this wait would return at once. The bound leaves 5
  // ms of slack for timer rounding.
  auto start = Clock::now();
  EXPECT_TRUE(ss.Wait(60, true));
  EXPECT_GE(Clock::now() - start, milliseconds(55));
}

struct NullDispatcher : Dispatcher {
  uint32_t GetRequestedEvents() override { return DE_READ; }
  void OnPreEvent(uint32_t) override {}
  void OnEvent(uint32_t, int) override {}
  int GetDescriptor() override { return -1; }
  bool IsDescriptorClosed() override { return false; }
};

TEST(PhysicalSocketServerTest, RemovingADispatcherTwiceWarnsOnTheSecondCall) {
  PhysicalSocketServer ss;
  NullDispatcher d;
  ss.Add(&d);
  LogCapture log;
  ss.Remove(&d);
  EXPECT_EQ(log.Count("unknown dispatcher"), 0u);
  ss.Remove(&d);
  EXPECT_EQ(log.Count("PhysicalSocketServer asked to remove a unknown dispatcher, potentially "
                      "from a duplicate call to Add."),
            1u);
}

PhysicalSocketServer* g_signal_server = nullptr;
std::atomic<int> g_signal_seen{0};

void OnUsr1(int signum) {
  g_signal_seen = signum;
  g_signal_server->WakeUp();
}

// The zero timeout makes this a peek: poll returns at once, and no byte is consumed.
bool PipeHasData(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(PhysicalSocketServerTest, PosixSignalReachesHandlerThroughTheLoop) {
  PhysicalSocketServer ss;
  g_signal_server = &ss;
  g_signal_seen = 0;
  ASSERT_TRUE(ss.SetPosixSignalHandler(SIGUSR1, &OnUsr1));
  EXPECT_TRUE(ss.HasSignalDispatcher());
  // raise() returns after the installed handler has run on this thread, so a zero here proves that
  // OnUsr1 was deferred to the loop.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(g_signal_seen.load(), 0);  // not in signal context
  auto start = Clock::now();
  while (g_signal_seen.load() == 0 && Clock::now() - start < milliseconds(2000)) {
    ss.Wait(100, true);
  }
  EXPECT_EQ(g_signal_seen.load(), SIGUSR1);

  // Back to the default: the dispatcher is deleted and unregistered.
  size_t before = ss.kqueue_module().registered_count();
  ASSERT_TRUE(ss.SetPosixSignalHandler(SIGUSR1, SIG_DFL));
  EXPECT_FALSE(ss.HasSignalDispatcher());
  EXPECT_EQ(ss.kqueue_module().registered_count(), before - 1);
  struct sigaction act;
  sigaction(SIGUSR1, nullptr, &act);
  EXPECT_EQ(act.sa_handler, SIG_DFL);
  g_signal_server = nullptr;
}

TEST(PhysicalSocketServerTest, SignalNumbersFrom128AreIgnoredByTheProcessWideHandler) {
  PosixSignalHandler* h = PosixSignalHandler::Instance();
  // Drain anything an earlier test left.
  char buf[64];
  while (PipeHasData(h->GetDescriptor())) {
    if (read(h->GetDescriptor(), buf, sizeof(buf)) <= 0) break;
  }
  // The flag array has 128 entries, indexes 0 to 127, so 128 is the first number past its end.
  PosixSignalHandler::OnPosixSignalReceived(128);
  PosixSignalHandler::OnPosixSignalReceived(200);
  EXPECT_FALSE(PipeHasData(h->GetDescriptor()));
  for (int s = 0; s < PosixSignalHandler::kNumPosixSignals; ++s) EXPECT_FALSE(h->IsSignalSet(s));
}

TEST(PhysicalSocketServerTest, SignalHandlerFlagsUseSaRestart) {
  PhysicalSocketServer ss;
  g_signal_server = &ss;
  ASSERT_TRUE(ss.SetPosixSignalHandler(SIGUSR2, &OnUsr1));
  struct sigaction act;
  sigaction(SIGUSR2, nullptr, &act);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
  EXPECT_TRUE(act.sa_flags & SA_RESTART);
  EXPECT_EQ(act.sa_handler, &PosixSignalHandler::OnPosixSignalReceived);
  ASSERT_TRUE(ss.SetPosixSignalHandler(SIGUSR2, SIG_DFL));
  g_signal_server = nullptr;
}

}  // namespace
}  // namespace rtc
