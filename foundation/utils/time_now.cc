/*
 * Reads wall-clock time from gettimeofday, or from a replacement clock held in an atomic pointer
 * that is looked up again on each call.
 */
#include "foundation/utils/time_now.h"

#include <sys/time.h>

#include <atomic>

#include "foundation/rtc_base/time_utils.h"

namespace {
// Not owned: an installed clock must stay alive until it is replaced.
std::atomic<rtc::ClockInterface*> g_time_now_clock{nullptr};
}  // namespace

rtc::ClockInterface* SetTimeNowClockForTesting(rtc::ClockInterface* clock) {
  return g_time_now_clock.exchange(clock, std::memory_order_acq_rel);
}

// Integer division drops the fraction, so 1999 us reads as 1 ms.
int64_t TimeNowMs() { return TimeNowUs() / 1000; }

int64_t TimeNowUs() {
  if (rtc::ClockInterface* clock = g_time_now_clock.load(std::memory_order_acquire)) {
    return clock->TimeNanos() / 1000;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
