#pragma once
// Monotonic and wall-clock time.
#include <cstdint>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumNanosecsPerSec = 1000000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMillisec = 1000000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// Monotonic clock (CLOCK_MONOTONIC).
int64_t SystemTimeNanos();
int64_t SystemTimeMillis();
int64_t TimeMillis();
int64_t TimeMicros();
// TimeMillis() + elapsed.
int64_t TimeAfter(int64_t elapsed);
inline int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

// Wall clock in microseconds since the Unix epoch.
int64_t TimeUTCMicros();

}  // namespace rtc
