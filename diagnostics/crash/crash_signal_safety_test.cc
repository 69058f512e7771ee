// The crash handler may only make signal-safe calls: no allocation, no
// lock. This program replaces malloc, calloc, realloc and free (glibc routes
// its own and libstdc++'s allocations through them) and wraps
// pthread_mutex_lock (-Wl,--wrap), and counts the calls made while the
// crash handler runs. Each case runs in a child of this program:
//   crash_signal_safety_tests --child <crash dir> <kind> <fd>
// which writes the count to fd from inside the signal, after the handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "diagnostics/crash/testing/crash_fixture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_darwin_crash_capture.h"
#include "platform/thread/thread.h"

extern "C" {
// The replacements forward to these glibc entry points, since calling malloc from malloc would
// recurse. The __real_ name is what --wrap gives the original lock function.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
int __real_pthread_mutex_lock(pthread_mutex_t*);
}

namespace {

// Per thread, so calls made by other threads while the handler runs are not counted.
thread_local bool tls_in_handler = false;
std::atomic<int> g_calls{0};

inline void Count() {
  if (tls_in_handler) g_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
void free(void* p) {
  Count();
  __libc_free(p);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  Count();
  return __real_pthread_mutex_lock(m);
}
}

namespace {

using namespace avbase::crash;

int g_fd = -1;
// Slot 0 is SIGSEGV and slot 1 SIGABRT, the order of the signals array in Child.
struct sigaction g_capture_action[2];

// Runs the capture's handler with the flag set, then reports the count.
void CountingHandler(int signal, siginfo_t* info, void* context) {
  const struct sigaction& capture = g_capture_action[signal == SIGABRT ? 1 : 0];
  tls_in_handler = true;
  capture.sa_sigaction(signal, info, context);
  // The flag drops before snprintf so the test's own reporting is not counted. If the capture's
  // handler never returned, nothing would be written and the parent's comparison with "0" would
  // fail.
  tls_in_handler = false;
  char text[32];
  const int n = snprintf(text, sizeof(text), "%d", g_calls.load());
  if (n > 0) (void)!write(g_fd, text, static_cast<size_t>(n));
}

// Installs the capture and crashes on purpose. Returning 3 (install failed) or 4 (no crash) is a
// normal exit, which fails the parent's WIFSIGNALED check.
int Child(const std::string& dir, const std::string& kind, int fd) {
  g_fd = fd;
  auto provider = std::make_shared<avbase::crash::testing::ModuleProvider>(dir);
  CreateCrashCapture(provider, std::make_shared<CrashFileDescriptor>(dir), nullptr);
  if (!GetDarwinCrashCapture()->Install()) return 3;
  std::atomic<bool> ready{false};
  // A second, named thread exists before the context is updated. It refers to ready on this stack,
  // which is sound because Child waits for the store, the thread's last use of it.
  std::thread([&ready] {
    plat::SetCurrentThreadName("crash_safety_helper");
    ready = true;
    for (;;) pause();
  }).detach();
  while (!ready.load()) std::this_thread::yield();
  UpdateCrashContext();
  const int signals[2] = {SIGSEGV, SIGABRT};
  for (int i = 0; i < 2; ++i) {
    // Must follow Install, whose handlers are read here. Only the function is swapped, so the
    // flags and mask stay as installed, including any alternate-stack flag, without which a
    // handler cannot run after a stack overflow.
    sigaction(signals[i], nullptr, &g_capture_action[i]);
    struct sigaction counting = g_capture_action[i];
    counting.sa_sigaction = &CountingHandler;
    sigaction(signals[i], &counting, nullptr);
  }
  // Any other kind, "null-write" included, selects the null store.
  const int action = kind == "abort"       ? kFixtureAbort
                     : kind == "recursion" ? kFixtureRecurse
                                           : kFixtureNullStore;
  fixture_a(action, nullptr, nullptr);
  return 4;
}

std::string g_self;

struct Outcome {
  int status = 0;
  // Kept as text so that no report, an empty string, differs from a count of "0".
  std::string count;
  bool record = false;
};

Outcome RunChild(const std::string& kind) {
  avbase::crash::testing::TempDir dir;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The child inherits the pipe's write end, as pipe sets no close-on-exec flag, and learns its
  // number from this text.
  std::string fd = std::to_string(fds[1]);
  std::vector<char*> argv = {g_self.data(), const_cast<char*>("--child"),
                             const_cast<char*>(dir.path().c_str()),
                             const_cast<char*>(kind.c_str()), fd.data(), nullptr};
  pid_t pid = 0;
  Outcome out;
  if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return out;
  // The parent's copy must be closed before reading, or read would never see end of file after the
  // child dies.
  close(fds[1]);
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.count.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &out.status, 0);
  CrashRecord record;
  // The record is looked up by the child's pid while dir is still in scope.
  out.record = ReadCrashRecordFile(dir.path() + "/" + kCrashRecordPrefix + std::to_string(pid),
                                   &record);
  return out;
}

TEST(CrashSignalSafety, HandlerNeitherAllocatesNorLocks) {
  const struct {
    const char* kind;
    int signal;
  } cases[] = {{"null-write", SIGSEGV}, {"abort", SIGABRT}, {"recursion", SIGSEGV}};
  for (const auto& c : cases) {
    const Outcome out = RunChild(c.kind);
    EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == c.signal)
        << c.kind << " status " << out.status;
    EXPECT_TRUE(out.record) << c.kind;
    EXPECT_EQ(out.count, "0") << c.kind;
  }
}

TEST(CrashSignalSafety, CountingSeesAllocationsAndLocks) {
  // The counters work: what runs with the flag set is counted.
  tls_in_handler = true;
  void* p = malloc(10);
  free(p);
  // At 100 characters the string is too long for in-place storage and must allocate. With malloc,
  // free and the lock that makes the four calls expected below; its own release comes after the
  // flag drops.
  std::string text(100, 'x');
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&m);
  pthread_mutex_unlock(&m);
  tls_in_handler = false;
  EXPECT_GE(g_calls.load(), 4);
  g_calls = 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument order must match argv in RunChild; child mode skips gtest entirely.
  if (argc == 5 && strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], atoi(argv[4]));
  g_self = argv[0];
  char resolved[4096];
  // posix_spawn does no PATH search, so the resolved path is preferred; argv[0] remains if
  // resolving fails.
  if (realpath(argv[0], resolved)) g_self = resolved;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
