/*
 * Finds the largest sample magnitude through an atomically held function pointer, which a one-time
 * initialization stores again.
 */
#include "audio/common/signal_processing_library.h"

#include <atomic>
#include <mutex>

namespace {

int16_t MaxAbsValueW16C(const int16_t* vector, size_t length) {
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    // Widened to int so that negating -32768 gives 32768 instead of overflowing; the cap then
    // returns 32767.
    const int v = vector[i];
    const int a = v < 0 ? -v : v;
    maximum = a > maximum ? a : maximum;
  }
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

using MaxAbsValueW16Fn = int16_t (*)(const int16_t*, size_t);

// The portable kernel until Init has run, so that an early call is still sound.
std::atomic<MaxAbsValueW16Fn> g_max_abs_value_w16{&MaxAbsValueW16C};

std::atomic<int> g_init_count{0};

void InitKernels() {
  g_init_count.fetch_add(1, std::memory_order_relaxed);
  g_max_abs_value_w16.store(&MaxAbsValueW16C, std::memory_order_release);
}

}  // namespace

void WebRtcSpl_Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first run has finished.
  std::call_once(once, &InitKernels);
}

int16_t WebRtcSpl_MaxAbsValueW16(const int16_t* vector, size_t length) {
  if (vector == nullptr || length == 0) return 0;
  return g_max_abs_value_w16.load(std::memory_order_acquire)(vector, length);
}

int WebRtcSpl_InitCountForTesting() { return g_init_count.load(std::memory_order_relaxed); }
