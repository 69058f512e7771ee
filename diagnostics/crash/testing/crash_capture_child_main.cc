// A program of the crash bundle that installs the crash capture and then
// dies in the way its arguments name:
//   lumen_crash_capture_child <crash dir> <kind> [fd]
// Three helper threads run beside it: two idle ones and one blocked inside
// the fixture library. The provider's filter module is "lumen_crash_fixture".
// "huge-new-twice" catches a failed allocation and then fails one uncaught.
// "thread-out-of-memory" fails one uncaught on a new thread whose every
// allocation fails from its start.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash/testing/crash_fixture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_darwin_crash_capture.h"
#include "diagnostics/crash/tova_signal_interrupt_capture.h"
#include "platform/crash/crash.h"
#include "platform/thread/thread.h"

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
         "allocator_may_return_null=1:detect_leaks=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
         "allocator_may_return_null=1";
}

// In their own file, built without instrumentation.
void OwnNullWrite();
void FaultingHook();

// Every allocation of a thread that sets this fails, the C library's own
// included, as when memory has run out. A sanitizer owns malloc, so the
// sanitized builds have no such switch.
thread_local bool t_out_of_memory = false;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

static bool Refused() {
  if (!t_out_of_memory) return false;
  errno = ENOMEM;
  return true;
}

void* malloc(size_t size) noexcept {
  if (Refused()) return nullptr;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  if (Refused()) return nullptr;
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
  if (Refused()) return nullptr;
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  if (Refused()) return nullptr;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (Refused()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

using namespace avbase::crash;

int g_fd = -1;

void WriteMarker(char c) {
  if (g_fd >= 0) (void)!write(g_fd, &c, 1);
}

void SignalReady(void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }

void StartHelpers() {
  for (const char* name : {"crash_helper_idle_one", "crash_helper_idle_two"}) {
    std::atomic<bool> ready{false};
    std::thread([name, &ready] {
      plat::SetCurrentThreadName(name);
      ready = true;
      for (;;) pause();
    }).detach();
    while (!ready.load()) std::this_thread::yield();
  }
  std::atomic<bool> blocked{false};
  std::thread([&blocked] {
    plat::SetCurrentThreadName("crash_helper_in_fixture");
    fixture_a(kFixtureSpin, &SignalReady, &blocked);
  }).detach();
  while (!blocked.load()) std::this_thread::yield();
}

void ThreeArgHandler(int, siginfo_t*, void*) { WriteMarker('3'); }
void OneArgHandler(int) { WriteMarker('1'); }
void OtherHandler(int) {}

void CheckRestored(int) {
  struct sigaction bus {};
  sigaction(SIGBUS, nullptr, &bus);
  WriteMarker(!(bus.sa_flags & SA_SIGINFO) && bus.sa_handler == &OtherHandler ? 'R' : 'r');
}

void BlockingHook() {
  for (;;) pause();
}

std::terminate_handler g_capture_terminate = nullptr;

// The capture writes its record with memory given back, as after a huge
// allocation that failed.
void TerminateWithMemory() {
  t_out_of_memory = false;
  g_capture_terminate();
}

int Action(const std::string& kind) {
  const struct {
    const char* name;
    int action;
  } kActions[] = {{"null-write", kFixtureNullStore},  {"abort", kFixtureAbort},
                  {"bus", kFixtureBusError},          {"divide", kFixtureDivideByZero},
                  {"trap", kFixtureTrap},             {"int3", kFixtureBreakpoint},
                  {"raise-fpe", kFixtureRaiseFpe},    {"recursion", kFixtureRecurse},
                  {"throw", kFixtureThrow},           {"huge-new", kFixtureHugeNew},
                  {"huge-new-caught", kFixtureHugeNewCaught}};
  for (const auto& a : kActions) {
    if (kind == a.name) return a.action;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1];
  const std::string kind = argv[2];
  if (argc > 3) g_fd = atoi(argv[3]);
  if (const char* wait = getenv("LUMEN_CRASH_THREAD_WAIT_MS")) plat::crash::SetThreadWaitMs(atoi(wait));

  if (kind == "chain3" || kind == "chain1") {
    struct sigaction prior {};
    sigemptyset(&prior.sa_mask);
    if (kind == "chain3") {
      prior.sa_sigaction = &ThreeArgHandler;
      prior.sa_flags = SA_SIGINFO;
    } else {
      prior.sa_handler = &OneArgHandler;
    }
    sigaction(SIGSEGV, &prior, nullptr);
    struct sigaction other {};
    other.sa_handler = &OtherHandler;
    sigemptyset(&other.sa_mask);
    sigaction(SIGBUS, &other, nullptr);
    testing::SetAfterRestoreHook(&CheckRestored);
  }
  if (kind == "pipe") signal(SIGPIPE, SIG_IGN);
  if (kind == "install-first") {
    // Installing before the capture was created fails and installs nothing.
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    const bool installed = GetDarwinCrashCapture()->Install();
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    const bool exception_defaults =
        GetExceptionType() == 10 && GetExceptionCode() == 6 && GetExceptionSubcode() == 0;
    return !installed && before.sa_handler == after.sa_handler && exception_defaults ? 0 : 7;
  }

  auto provider = std::make_shared<testing::ModuleProvider>(dir);
  CreateCrashCapture(provider, std::make_shared<CrashFileDescriptor>(dir), nullptr);
  if (!GetDarwinCrashCapture()->Install()) return 3;
  StartHelpers();
  UpdateCrashContext();

  if (kind == "own-null-write") {
    OwnNullWrite();
    return 4;
  }
  if (kind == "pipe") {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 5;
    close(fds[1]);
    const char byte = 'x';
    const ssize_t n = write(fds[0], &byte, 1);
    return n < 0 && errno == EPIPE ? 0 : 6;
  }
  if (kind == "hook-fault" || kind == "hook-block") {
    testing::SetRecordCrashHook(kind == "hook-fault" ? &FaultingHook : &BlockingHook);
    fixture_a(kFixtureNullStore, nullptr, nullptr);
    return 4;
  }
  if (kind == "two-threads") {
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&waiting] {
        waiting.fetch_add(1);
        while (waiting.load() < 2) {
        }
        fixture_a(kFixtureNullStore, nullptr, nullptr);
      });
    }
    for (auto& t : threads) t.join();
    return 4;
  }
  if (kind == "malloc-storm") {
    std::atomic<int> started{0};
    for (int i = 0; i < 30; ++i) {
      std::thread([&started] {
        started.fetch_add(1);
        for (unsigned n = 1;; ++n) {
          void* p = malloc(16 + (n % 4096));
          free(p);
        }
      }).detach();
    }
    while (started.load() < 30) std::this_thread::yield();
    fixture_a(kFixtureNullStore, nullptr, nullptr);
    return 4;
  }
  if (kind == "chain3" || kind == "chain1") {
    fixture_a(kFixtureNullStore, nullptr, nullptr);
    return 4;
  }
  if (kind == "thread-out-of-memory") {
    g_capture_terminate = std::get_terminate();
    std::set_terminate(&TerminateWithMemory);
    std::thread([] {
      t_out_of_memory = true;
      fixture_a(kFixtureHugeNew, nullptr, nullptr);
    }).join();
    return 4;
  }
  if (kind == "huge-new-twice") {
    // A caught failure called from here, then an uncaught one down the chain.
    fixture_c(kFixtureHugeNewCaughtReturns, nullptr, nullptr);
    fixture_a(kFixtureHugeNew, nullptr, nullptr);
    return 4;
  }
  const int action = Action(kind);
  if (action < 0) return 2;
  fixture_a(action, nullptr, nullptr);
  return 0;  // only raise(SIGFPE) could come back here
}
