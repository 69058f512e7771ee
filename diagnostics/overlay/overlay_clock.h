#pragma once
// The one clock of the debug overlay: its idle time, its repeating refresh
// timer and the wall time of its labels. Replaceable in tests, which step it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace diagnostics {

class OverlayTimer {
 public:
  virtual ~OverlayTimer() = default;
  // No tick starts after this returns.
  virtual void Invalidate() = 0;
};

class OverlayClock {
 public:
  virtual ~OverlayClock() = default;
  // Seconds on a clock that only moves forward.
  virtual double NowSeconds() = 0;
  // Microseconds since the Unix epoch.
  virtual int64_t WallMicros() = 0;
  // Calls `tick` on the main queue every `interval_s` seconds, first one
  // interval from now.
  virtual std::unique_ptr<OverlayTimer> ScheduleRepeating(double interval_s,
                                                          std::function<void()> tick) = 0;
};

std::shared_ptr<OverlayClock> GetOverlayClock();
// Null restores the system clock.
void SetOverlayClockForTesting(std::shared_ptr<OverlayClock> clock);

// A clock that moves only when told; due ticks run inside Advance(), on the
// calling thread.
class ManualOverlayClock : public OverlayClock {
 public:
  // The wall clock reads `wall_micros` now.
  explicit ManualOverlayClock(int64_t wall_micros = 0)
      : wall_start_(wall_micros - static_cast<int64_t>(kStart * 1e6)) {}
  double NowSeconds() override { return now_; }
  int64_t WallMicros() override { return wall_start_ + static_cast<int64_t>(now_ * 1e6); }
  std::unique_ptr<OverlayTimer> ScheduleRepeating(double interval_s,
                                                  std::function<void()> tick) override;
  void Advance(double seconds);
  void SetWallMicros(int64_t wall_micros) {
    wall_start_ = wall_micros - static_cast<int64_t>(now_ * 1e6);
  }
  size_t activeTimers() const;

 private:
  struct Entry {
    double next = 0;
    double interval = 0;
    std::function<void()> tick;
    bool valid = true;
  };
  static constexpr double kStart = 1000;
  double now_ = kStart;
  int64_t wall_start_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace diagnostics
