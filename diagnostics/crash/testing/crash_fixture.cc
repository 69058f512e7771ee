/*
 * Passes an action number down three nested calls to a switch in fixture_c, which faults, waits,
 * spins or returns as asked. On the way back each level changes g_sink and adds to the result, so
 * work remains after its call. Blocked threads share g_lock, g_wake and g_released:
 * fixture_release lets them through until fixture_rearm closes the gate again.
 */
#include "diagnostics/crash/testing/crash_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <mutex>
#include <condition_variable>

namespace {

std::mutex g_lock;
std::condition_variable g_wake;
bool g_released = false;

volatile int g_sink = 0;
// Volatile hides the size from the compiler. At 2^62 bytes it is below the 2^63 - 1 limit of a
// 64-bit object size, so the request reaches the allocator and fails there.
volatile size_t g_huge = size_t{1} << 62;
volatile bool g_stop_recursion = false;

__attribute__((noinline)) int Recurse(int depth) {
  if (g_stop_recursion) return 0;
  volatile char pad[256];
  pad[depth & 255] = static_cast<char>(depth);
  const int r = Recurse(depth + 1);
  return r + pad[(depth + 1) & 255];
}

void ReadPastTruncatedFile() {
  char path[] = "/tmp/lumen_fixture_bus_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  // The open descriptor keeps the file usable, and no name is left behind when the process dies
  // below.
  unlink(path);
  const long page = sysconf(_SC_PAGESIZE);
  if (ftruncate(fd, page * 2) != 0) return;
  auto* bytes = static_cast<volatile char*>(
      mmap(nullptr, static_cast<size_t>(page * 2), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (bytes == MAP_FAILED) return;
  // The mapping stays but loses its file pages, so the read below raises SIGBUS, not SIGSEGV. With
  // 4096-byte pages it reads offset 4096 of 8192.
  if (ftruncate(fd, 0) != 0) return;
  g_sink = bytes[page];
}

}  // namespace

extern "C" {

__attribute__((noinline, visibility("default"))) int fixture_c(int action, FixtureCallback callback,
                                                              void* arg) {
  volatile int zero = 0;
  switch (action) {
    case kFixtureCallback:
      if (callback) callback(arg);
      break;
    case kFixtureBlock: {
      // Runs before g_lock is taken, so the callback may itself call fixture_release without
      // deadlock.
      if (callback) callback(arg);
      std::unique_lock<std::mutex> l(g_lock);
      g_wake.wait(l, [] { return g_released; });
      break;
    }
    case kFixtureNullStore:
      *static_cast<volatile int*>(nullptr) = 1;
      break;
    case kFixtureDivideByZero:
      g_sink = (g_sink + 7) / zero;  // a real idiv: 1 / x would be folded into a compare
      break;
    case kFixtureAbort:
      abort();
    case kFixtureSpin:
      if (callback) callback(arg);
      for (;;) {
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("pause");
#endif
        g_sink = g_sink + 1;
      }
    case kFixtureBusError:
      ReadPastTruncatedFile();
      break;
    case kFixtureTrap:
      __builtin_trap();
    case kFixtureBreakpoint:
#if defined(__x86_64__) || defined(__i386__)
      asm volatile("int3");
#else
      __builtin_debugtrap();
#endif
      break;
    case kFixtureRaiseFpe:
      raise(SIGFPE);
      break;
    case kFixtureRecurse:
      g_sink = Recurse(0);
      break;
    case kFixtureThrow:
      throw std::runtime_error("boom");
    case kFixtureHugeNew: {
      char* p = new char[g_huge];
      g_sink = p[0];
      break;
    }
    case kFixtureHugeNewCaught:
    case kFixtureHugeNewCaughtReturns: {
      try {
        char* p = new char[g_huge];
        g_sink = p[0];
      } catch (const std::bad_alloc&) {
        g_sink = 5;
      }
      if (action == kFixtureHugeNewCaught) *static_cast<volatile int*>(nullptr) = 1;
      break;
    }
  }
  // With g_sink at 0, kFixtureCallback makes it 3 here, 5 in fixture_b and 6 in fixture_a, which
  // returns 6.
  g_sink = g_sink + 3;
  return g_sink;
}

__attribute__((noinline, visibility("default"))) int fixture_b(int action, FixtureCallback callback,
                                                              void* arg) {
  const int r = fixture_c(action, callback, arg);
  g_sink = g_sink + 2;
  return r + 2;
}

__attribute__((noinline, visibility("default"))) int fixture_a(int action, FixtureCallback callback,
                                                              void* arg) {
  const int r = fixture_b(action, callback, arg);
  g_sink = g_sink + 1;
  return r + 1;
}

__attribute__((visibility("default"))) void fixture_function_addresses(void* out[3]) {
  out[0] = reinterpret_cast<void*>(&fixture_a);
  out[1] = reinterpret_cast<void*>(&fixture_b);
  out[2] = reinterpret_cast<void*>(&fixture_c);
}

__attribute__((visibility("default"))) void fixture_release(void) {
  {
    // Setting the flag under the lock means a waiter between its check and its sleep cannot miss
    // the wake-up.
    std::lock_guard<std::mutex> l(g_lock);
    g_released = true;
  }
  g_wake.notify_all();
}

// A notified thread that has not yet rechecked the flag goes back to waiting if this runs first.
__attribute__((visibility("default"))) void fixture_rearm(void) {
  std::lock_guard<std::mutex> l(g_lock);
  g_released = false;
}

}  // extern "C"
