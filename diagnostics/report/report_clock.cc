/*
 * Reads report times from a replacement clock if one is set, otherwise from the platform's wall
 * clock.
 */
#include "diagnostics/report/report_clock.h"

#include <memory>
#include <mutex>

#include "platform/clock/clock.h"

namespace diagnostics {
namespace {

std::mutex g_lock;
std::shared_ptr<std::function<int64_t()>> g_clock;

}  // namespace

int64_t ReportWallClockMicros() {
  // Called through this copy outside the lock, so a clock may itself call the setter, and
  // replacing it mid-call cannot destroy it.
  std::shared_ptr<std::function<int64_t()>> clock;
  {
    std::lock_guard<std::mutex> l(g_lock);
    clock = g_clock;
  }
  return clock ? (*clock)() : plat::WallClockMicros();
}

void SetReportWallClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> l(g_lock);
  g_clock = clock ? std::make_shared<std::function<int64_t()>>(std::move(clock)) : nullptr;
}

}  // namespace diagnostics
