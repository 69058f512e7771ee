#include "foundation/rtc_base/time_utils.h"

#include <sys/time.h>

#include "platform/clock/clock.h"

namespace rtc {

int64_t SystemTimeNanos() { return plat::MonotonicNanos(); }

int64_t SystemTimeMillis() { return SystemTimeNanos() / kNumNanosecsPerMillisec; }

int64_t TimeMillis() { return SystemTimeNanos() / kNumNanosecsPerMillisec; }

int64_t TimeMicros() { return SystemTimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeAfter(int64_t elapsed) { return TimeMillis() + elapsed; }

int64_t TimeUTCMicros() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * kNumMicrosecsPerSec + tv.tv_usec;
}

}  // namespace rtc
