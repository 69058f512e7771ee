#include "diagnostics/crash/testing/crash_fixture.h"

#include <cstdlib>
#include <mutex>
#include <condition_variable>

namespace {

std::mutex g_lock;
std::condition_variable g_wake;
bool g_released = false;

volatile int g_sink = 0;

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
  }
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
    std::lock_guard<std::mutex> l(g_lock);
    g_released = true;
  }
  g_wake.notify_all();
}

__attribute__((visibility("default"))) void fixture_rearm(void) {
  std::lock_guard<std::mutex> l(g_lock);
  g_released = false;
}

}  // extern "C"
