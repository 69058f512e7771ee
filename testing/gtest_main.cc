// The main of every test binary: GoogleTest's, with two additions.
//  - Exit code kAllSkippedExitCode when every test that ran was skipped and
//    none failed; ctest reports that entry as skipped (SKIP_RETURN_CODE). A
//    failure keeps exit code 1, however many tests passed.
//  - A watchdog: a test, a suite's set-up or tear-down, the global set-up or
//    tear-down, or the exit after the last test, that runs longer than
//    LUMEN_TEST_WATCHDOG_SECONDS (default kDefaultWatchdogSeconds times the
//    sanitizers' factor) gets every thread's stack printed, through gdb where
//    it can attach, else from each thread's own signal handler, and the
//    process aborts.
#include "testing/gtest_main.h"

#include <execinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_threads.h"

extern char** environ;

namespace test_support {
namespace {

void WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(const std::string& text) { WriteAll(2, text.data(), text.size()); }

// gdb prints every thread's stack; false where it is missing or cannot attach.
bool DumpWithGdb() {
  // Lets a debugger that is not our parent attach where Yama restricts it.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  std::vector<std::string> args = {"gdb", "-p", pid, "-batch", "-nx",
                                   "-ex", "set pagination off",
                                   "-ex", "thread apply all bt"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, "gdb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(kWatchdogDumpSeconds - 5));
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::atomic<int> g_stacks_left{0};

void PrintOwnStack(int) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char line[64];
  const int len = snprintf(line, sizeof line, "--- thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
  WriteAll(2, line, static_cast<size_t>(len));
  backtrace_symbols_fd(frames, n, 2);
  g_stacks_left.fetch_sub(1);
}

// Each thread prints its own stack from a signal handler, within 5 s in all.
void DumpFromHandlers() {
  const int sig = SIGRTMAX - 1;
  struct sigaction action {};
  action.sa_handler = PrintOwnStack;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t tid : ProcessThreadIds()) {
    if (tid == self) continue;
    g_stacks_left.store(1);
    if (syscall(SYS_tgkill, getpid(), tid, sig) != 0) continue;
    for (int i = 0; i < 200 && g_stacks_left.load() > 0 && std::chrono::steady_clock::now() < deadline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

// Times every phase of the run: each test, each suite's set-up (before its
// first test) and tear-down (after its last), the global set-up and
// tear-down, and the exit after the tests. Never destroyed: it watches the
// exit-time teardown until the process ends, however the process exits.
class Watchdog {
 public:
  explicit Watchdog(double seconds) : limit_(std::chrono::duration<double>(seconds)) {
    Enter("the start of the tests");
    std::thread([this] { Run(); }).detach();
  }

  void Enter(std::string phase) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = std::move(phase);
    started_ = std::chrono::steady_clock::now();
    ++generation_;
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const uint64_t generation = generation_;
      const auto deadline =
          started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_);
      if (cv_.wait_until(lock, deadline, [&] { return generation_ != generation; })) continue;
      const std::string phase = phase_;
      lock.unlock();
      Fire(phase);
    }
  }

  void Fire(const std::string& phase) {
    WriteText("\nwatchdog: " + phase + " has run for more than " + std::to_string(limit_.count()) +
              " s; the stacks of every thread follow, then the process aborts\n");
    if (!DumpWithGdb()) {
      WriteText("watchdog: gdb could not attach; each thread prints its own stack\n");
      DumpFromHandlers();
    }
    WriteText("watchdog: aborting " + phase + "\n");
    signal(SIGABRT, SIG_DFL);
    std::abort();
  }

  const std::chrono::duration<double> limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  std::string phase_;
  std::chrono::steady_clock::time_point started_;
};

// Tells the watchdog each phase. GoogleTest owns it and deletes it when the
// process exits, also from inside a test (a death test's child), so it holds
// the watchdog only by pointer.
class WatchdogListener : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(Watchdog* watchdog) : watchdog_(watchdog) {}

  void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override {
    watchdog_->Enter("the global set-up");
  }
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    watchdog_->Enter(std::string("the set-up of suite ") + suite.name());
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    watchdog_->Enter(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    watchdog_->Enter(std::string("the tear-down after ") + info.test_suite_name() + "." + info.name());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    watchdog_->Enter(std::string("the end of suite ") + suite.name());
  }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override {
    watchdog_->Enter("the global tear-down");
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    watchdog_->Enter("the exit-time teardown");
  }

 private:
  Watchdog* const watchdog_;
};

double WatchdogSeconds() {
  const char* text = std::getenv("LUMEN_TEST_WATCHDOG_SECONDS");
  if (text && *text) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0) return seconds;
  }
  return DefaultWatchdogSeconds();
}

int ExitCodeOf(int run_all_result, const ::testing::UnitTest& unit) {
  if (run_all_result != 0) return run_all_result;
  if (unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    return kAllSkippedExitCode;
  }
  return 0;
}

}  // namespace

double CtestSecondsPerTest() { return LUMEN_TEST_TIMEOUT_SECONDS * TestTimeFactor(); }
double TestTimeFactor() { return LUMEN_TEST_TIME_FACTOR; }
double DefaultWatchdogSeconds() { return kDefaultWatchdogSeconds * TestTimeFactor(); }

}  // namespace test_support

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  // Never deleted, so that it watches the exit however it comes; the static
  // pointer keeps it reachable for the leak check.
  static test_support::Watchdog* const watchdog = new test_support::Watchdog(test_support::WatchdogSeconds());
  unit.listeners().Append(new test_support::WatchdogListener(watchdog));
  const int result = RUN_ALL_TESTS();
  return test_support::ExitCodeOf(result, unit);
}
