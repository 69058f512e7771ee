// A test binary for the tests of the test main and of the peers' lifetime:
// each suite ends one way. Built beside the tests, never registered with
// ctest itself; the DISABLED_ cases run only when a test asks for them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "publish/testing/rtmp_server_helper.h"
#include "testing/peer_process.h"
#include "tools/rt-test-server/testing/rt_server_process.h"

TEST(OneFailing, Fails) { ADD_FAILURE() << "fails on purpose"; }

TEST(FailAndSkip, Fails) { ADD_FAILURE() << "fails on purpose"; }
TEST(FailAndSkip, Skips) { GTEST_SKIP() << "skips on purpose"; }

TEST(AllSkipped, First) { GTEST_SKIP() << "skips on purpose"; }
TEST(AllSkipped, Second) { GTEST_SKIP() << "skips on purpose"; }

TEST(PassAndSkip, Passes) { SUCCEED(); }
TEST(PassAndSkip, Skips) { GTEST_SKIP() << "skips on purpose"; }

// The frame the watchdog's stacks must show.
extern "C" __attribute__((noinline)) void BlockedForeverInTheWatchdogFixture() {
  for (;;) pause();
}

TEST(Hang, DISABLED_BlocksForever) { BlockedForeverInTheWatchdogFixture(); }

extern "C" __attribute__((noinline)) void BlockedInSuiteSetUpInTheWatchdogFixture() {
  for (;;) pause();
}

// A suite whose set-up never returns.
class HangInSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BlockedInSuiteSetUpInTheWatchdogFixture(); }
};
TEST_F(HangInSetUp, DISABLED_NeverRuns) {}

extern "C" __attribute__((noinline)) void BlockedAtExitInTheWatchdogFixture() {
  for (;;) pause();
}

// Passes, then the exit after the tests never ends.
TEST(HangAtExit, DISABLED_Passes) { std::atexit(BlockedAtExitInTheWatchdogFixture); }

// The frame a crash's stacks must show: a write through a null pointer in a
// second thread.
extern "C" __attribute__((noinline)) void CrashedInASecondThreadInTheCrashFixture() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Crashes: ctest reports the entry as a crash, with every thread's stack.
TEST(CrashInThread, CrashesInASecondThread) {
  std::thread(CrashedInASecondThreadInTheCrashFixture).join();
}

std::atomic<bool> g_helper_waits{false};

extern "C" __attribute__((noinline)) void WaitingInAHelperThreadInTheCrashFixture() {
  g_helper_waits = true;
  for (;;) pause();
}

// Prints READY once both threads are inside their waiting frames.
extern "C" __attribute__((noinline)) void WaitingInTheMainThreadInTheCrashFixture() {
  while (!g_helper_waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const char ready[] = "READY\n";
  if (write(1, ready, sizeof ready - 1) < 0) return;
  for (;;) pause();
}

// Waits for a signal with a helper thread running.
TEST(WaitForSignal, DISABLED_Waits) {
  std::thread(WaitingInAHelperThreadInTheCrashFixture).detach();
  WaitingInTheMainThreadInTheCrashFixture();
}

// Ends the process from inside a test, as a death test's child does.
TEST(ExitInTest, DISABLED_ExitsWithCode3) { std::exit(3); }

namespace {

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// Starts both test servers and pushes to nginx with ffmpeg, prints the peers'
// process ids once the recording grows, then waits to be killed.
TEST(Peers, DISABLED_PushThenWait) {
  avcore::testing::TempDir dir("lumen_outcome_fixture_");
  avcore::testing::RtmpServerHelper nginx(dir.path() + "/rtmp");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  rtts::testing::RtServerProcess rt(RT_TEST_SERVER_BIN, {"--port", "0"});
  ASSERT_TRUE(rt.ok()) << rt.error();
  const std::string url = nginx.url() + "/fixture";
  const pid_t test_pid = getpid();
  const pid_t ffmpeg = fork();
  if (ffmpeg == 0) {
    test_support::EndWithTestProcess(test_pid);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
           "testsrc=size=160x120:rate=10", "-c:v", "flv", "-f", "flv", url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(ffmpeg, 0);
  const std::string recording = nginx.record_dir();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool growing = false;
  while (!growing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string found = avcore::testing::RunCommand("ls " + recording + " 2>/dev/null | head -1");
    while (!found.empty() && found.back() == '\n') found.pop_back();
    growing = !found.empty() && FileSize(recording + "/" + found) > 1000;
  }
  ASSERT_TRUE(growing) << "nothing recorded";
  std::printf("PEERS %d %d %d %d\n", static_cast<int>(nginx.pid()), static_cast<int>(nginx.nginx_pid()),
              static_cast<int>(rt.pid()), static_cast<int>(ffmpeg));
  std::fflush(stdout);
  for (;;) pause();
}
