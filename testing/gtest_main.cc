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
//  - A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) gets every
//    thread's stack printed the same way, and the process dies by it.
//    LUMEN_TEST_STACKS_WITHOUT_GDB set leaves gdb out.
//  - LUMEN_TEST_SPIN_THREADS=N starts N threads ("test_spinner") that spin
//    from the start to the exit: a way to try a test's time bounds beside
//    busy threads of its own process, which must excuse nothing.
#include "testing/gtest_main.h"

#include <errno.h>
#include <pthread.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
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

// What the stack printing needs, prepared at start: the printing itself
// runs inside a signal handler, perhaps on a corrupted heap, so it neither
// allocates nor takes a lock.
struct GdbCommand {
  char path[4096] = {};  // empty when gdb is not on PATH or not wanted
  char pid[24] = {};     // written at each use: a forked child has its own
  char* argv[12] = {};
};
GdbCommand g_gdb;

// Signal-safe text output.
void WriteCString(const char* text) { WriteAll(2, text, strlen(text)); }

// Appends the decimal digits of `value` at `out`; returns the end.
char* AppendNumber(char* out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

void WriteNumber(unsigned long long value) {
  char text[24];
  WriteAll(2, text, static_cast<size_t>(AppendNumber(text, value) - text));
}

void WriteHex(uintptr_t value) {
  char text[24] = "0x";
  int n = 2;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xf;
    if (digit != 0 || n > 2 || shift == 0) text[n++] = "0123456789abcdef"[digit];
  }
  WriteAll(2, text, static_cast<size_t>(n));
}

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The kernel's name of thread `tid` in brackets, without allocating.
void WriteThreadName(pid_t tid) {
  char path[64] = "/proc/self/task/";
  char* end = AppendNumber(path + strlen(path), static_cast<unsigned long long>(tid));
  strcpy(end, "/comm");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[64];
  const ssize_t n = read(fd, name, sizeof name);
  close(fd);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && name[len - 1] == '\n') --len;
  WriteAll(2, " (", 2);
  WriteAll(2, name, len);
  WriteAll(2, ")", 1);
}

void FindGdb() {
  if (std::getenv("LUMEN_TEST_STACKS_WITHOUT_GDB")) return;
  const char* path = std::getenv("PATH");
  if (!path) path = "/usr/bin:/bin";
  std::string dirs = path;
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/gdb";
    if (access(candidate.c_str(), X_OK) == 0 && candidate.size() < sizeof g_gdb.path) {
      strcpy(g_gdb.path, candidate.c_str());
      break;
    }
    start = end + 1;
  }
  static char kGdb[] = "gdb", kP[] = "-p", kBatch[] = "-batch", kNx[] = "-nx", kEx[] = "-ex",
              kPagination[] = "set pagination off", kEx2[] = "-ex", kBt[] = "thread apply all bt";
  char* argv[] = {kGdb, kP, g_gdb.pid, kBatch, kNx, kEx, kPagination, kEx2, kBt, nullptr};
  std::copy(std::begin(argv), std::end(argv), g_gdb.argv);
}

double SecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// gdb prints every thread's stack; false where it is missing or cannot
// attach. Signal-safe: vfork and execve, no allocation.
bool DumpWithGdb() {
  if (g_gdb.path[0] == '\0') return false;
  *AppendNumber(g_gdb.pid, static_cast<unsigned long long>(getpid())) = '\0';
  // Lets a debugger that is not our parent attach where Yama restricts it.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const pid_t child = vfork();
  if (child == 0) {
    dup2(2, 1);
    execve(g_gdb.path, g_gdb.argv, environ);
    _exit(127);
  }
  if (child < 0) return false;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return false;
    if (SecondsSince(start) > kWatchdogDumpSeconds - 5) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    SleepMs(50);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Asks another thread for its stack.
int StackSignal() { return SIGRTMAX - 1; }

std::atomic<int> g_stacks_left{0};

void PrintOwnStack(int) {
  const int saved_errno = errno;
  void* frames[64];
  const int n = backtrace(frames, 64);
  const pid_t tid = Tid();
  WriteCString("--- thread ");
  WriteNumber(static_cast<unsigned long long>(tid));
  WriteThreadName(tid);
  WriteCString("\n");
  backtrace_symbols_fd(frames, n, 2);
  g_stacks_left.fetch_sub(1);
  errno = saved_errno;
}

// Each other thread prints its own stack from a signal handler, within 5 s
// in all. Signal-safe: the thread list is read with getdents64.
void DumpFromHandlers() {
  const pid_t self = Tid();
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[8192];
  for (;;) {
    const long bytes = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (bytes <= 0) break;
    for (long offset = 0; offset < bytes;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const Entry* e = reinterpret_cast<const Entry*>(entries + offset);
      offset += e->reclen;
      if (e->name[0] < '0' || e->name[0] > '9') continue;
      const pid_t tid = static_cast<pid_t>(atol(e->name));
      if (tid == self) continue;
      g_stacks_left.store(1);
      if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) != 0) continue;
      for (int i = 0; i < 200 && g_stacks_left.load() > 0 && SecondsSince(start) < 5; ++i) SleepMs(5);
      if (SecondsSince(start) >= 5) {
        close(dir);
        return;
      }
    }
  }
  close(dir);
}

// Every thread's stack: through gdb, else each thread prints its own (the
// calling thread first when `own_first`). `who` begins the notice.
void DumpAllStacks(const char* who, bool own_first) {
  if (DumpWithGdb()) return;
  WriteCString(who);
  WriteCString(": gdb could not attach; each thread prints its own stack\n");
  if (own_first) {
    g_stacks_left.store(1);
    PrintOwnStack(0);
  }
  DumpFromHandlers();
}

// The thread that prints the stacks, for a hang or a crash; the first to
// claim it ends the process, the others wait for that.
std::atomic<pid_t> g_dumping_thread{0};

bool ClaimDump() {
  pid_t none = 0;
  return g_dumping_thread.compare_exchange_strong(none, Tid());
}

[[noreturn]] void WaitForTheEnd() {
  for (;;) pause();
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
    // A crash being reported meanwhile ends the process itself.
    if (!ClaimDump()) WaitForTheEnd();
    DumpAllStacks("watchdog", false);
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

// A fatal signal prints every thread's stack, then the process dies by that
// signal, so ctest reports the crash as a crash. Sanitizer builds keep their
// own reports: under AddressSanitizer only an abort is caught, under
// ThreadSanitizer (whose fork a handler cannot run) nothing.
#if defined(__SANITIZE_THREAD__)
constexpr std::array<int, 0> kFatalSignals{};
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::array<int, 1> kFatalSignals{SIGABRT};
#else
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
#endif

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Back to the default action, with `sig` pending for this thread: it ends the
// process as the handler returns.
void DieBy(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  syscall(SYS_tgkill, getpid(), Tid(), sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const pid_t self = Tid();
  if (g_dumping_thread.load() == self) {
    // A fault while printing: end at once.
    DieBy(sig);
    return;
  }
  if (::testing::internal::InDeathTestChild()) {
    // A death test's child dies as it was asked to, without stacks.
    DieBy(sig);
    return;
  }
  if (!ClaimDump()) WaitForTheEnd();
  WriteCString("\nfatal signal ");
  WriteCString(SignalName(sig));
  if (info && info->si_code > 0 && sig != SIGABRT) {
    WriteCString(" at address ");
    WriteHex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else if (info && info->si_code <= 0) {
    WriteCString(" sent by process ");
    WriteNumber(static_cast<unsigned long long>(info->si_pid));
  }
  WriteCString(" in thread ");
  WriteNumber(static_cast<unsigned long long>(self));
  WriteThreadName(self);
  WriteCString("; the stacks of every thread follow, then the process dies by the signal\n");
  DumpAllStacks("fatal signal", true);
  WriteCString("fatal signal: ending the process by ");
  WriteCString(SignalName(sig));
  WriteCString("\n");
  DieBy(sig);
  errno = saved_errno;
}

// Installs the stack signal's handler and the fatal signals' handlers on an
// alternate stack (a stack overflow of the main thread still reports).
void InstallStackPrinting() {
  FindGdb();
  // Loads the unwinder now: the first backtrace() allocates.
  void* frames[2];
  backtrace(frames, 2);

  struct sigaction stack {};
  stack.sa_handler = PrintOwnStack;
  sigemptyset(&stack.sa_mask);
  stack.sa_flags = SA_RESTART;
  sigaction(StackSignal(), &stack, nullptr);

  static char alternate[256 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof alternate;
  sigaltstack(&ss, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(sig, &action, nullptr);
  }
}

double WatchdogSeconds() {
  const char* text = std::getenv("LUMEN_TEST_WATCHDOG_SECONDS");
  if (text && *text) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0) return seconds;
  }
  return DefaultWatchdogSeconds();
}

void StartSpinners() {
  const char* text = std::getenv("LUMEN_TEST_SPIN_THREADS");
  const int count = text ? std::atoi(text) : 0;
  for (int i = 0; i < count; ++i) {
    std::thread([] {
      pthread_setname_np(pthread_self(), "test_spinner");
      for (;;) asm volatile("" ::: "memory");
    }).detach();
  }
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
  test_support::InstallStackPrinting();
  test_support::StartSpinners();
  ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  // Never deleted, so that it watches the exit however it comes; the static
  // pointer keeps it reachable for the leak check.
  static test_support::Watchdog* const watchdog = new test_support::Watchdog(test_support::WatchdogSeconds());
  unit.listeners().Append(new test_support::WatchdogListener(watchdog));
  const int result = RUN_ALL_TESTS();
  return test_support::ExitCodeOf(result, unit);
}
