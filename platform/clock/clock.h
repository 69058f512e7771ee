#pragma once
#include <cstdint>

namespace plat {

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanos();

// CLOCK_REALTIME in microseconds since the Unix epoch.
int64_t WallClockMicros();

}  // namespace plat
