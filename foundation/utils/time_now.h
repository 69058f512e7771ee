#pragma once
#include <cstdint>

namespace rtc {
class ClockInterface;
}

// Wall-clock time (gettimeofday).
int64_t TimeNowMs();
int64_t TimeNowUs();

// Makes `clock` the source of TimeNowMs and TimeNowUs (its nanoseconds read
// as wall-clock time); null restores the system clock. Returns the previous.
rtc::ClockInterface* SetTimeNowClockForTesting(rtc::ClockInterface* clock);
