#pragma once
// Repeating timers for the periodic hardware report, behind an interface so
// that tests fire the ticks themselves.
#include <cstdint>
#include <functional>
#include <memory>

namespace diagnostics {

class ReportTimer {
 public:
  virtual ~ReportTimer() = default;
  // No tick starts after Cancel() returned; it never waits for a running one.
  virtual void Cancel() = 0;
};

class ReportScheduler {
 public:
  virtual ~ReportScheduler() = default;
  // Calls `tick` `first_ns` from now (0: at once), then every `interval_ns`,
  // until the timer is cancelled.
  virtual std::unique_ptr<ReportTimer> ScheduleRepeating(int64_t first_ns, int64_t interval_ns,
                                                         std::function<void()> tick) = 0;
};

// Timers on the main dispatch queue (plat::TimerSource).
std::shared_ptr<ReportScheduler> MainQueueReportScheduler();

}  // namespace diagnostics
