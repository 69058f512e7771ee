#pragma once
// The wall clock that report times are read from, replaceable in tests.
#include <cstdint>
#include <functional>

namespace diagnostics {

// Microseconds since the Unix epoch.
int64_t ReportWallClockMicros();
// Null restores the system clock.
void SetReportWallClockForTesting(std::function<int64_t()> clock);

}  // namespace diagnostics
