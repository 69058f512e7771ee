#pragma once
#include <cstdint>
#include <string>

namespace plat {

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanos();

// CLOCK_REALTIME in microseconds since the Unix epoch.
int64_t WallClockMicros();

// Local time of `wall_micros` (microseconds since the Unix epoch) written with
// a date pattern in the local zone (TZ; call tzset() after changing it).
// Pattern letters: yyyy year, MM month, dd day, HH hour 00-23, hh hour 01-12
// (no marker), mm minute, ss second, SSS milliseconds, Z zone offset "+0800".
// Text in single quotes is copied ('' is a quote); any other character,
// letters included, is copied as it stands.
std::string FormatLocalTime(const std::string& pattern, int64_t wall_micros);

// Offset of the local zone from UTC at `wall_micros`, in seconds east.
long LocalUtcOffsetSeconds(int64_t wall_micros);

}  // namespace plat
