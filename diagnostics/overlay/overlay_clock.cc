/*
 * Supplies the overlay's time and repeating timers, from the system or from a clock stepped by
 * hand. GetOverlayClock creates the system clock on first use and keeps it in a slot guarded by
 * g_mu, which tests can fill with another clock. Destroying the timer object that
 * ScheduleRepeating returns stops its ticks, so the caller must hold on to it.
 */
#include "diagnostics/overlay/overlay_clock.h"

#include <mutex>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"

namespace diagnostics {
namespace {

class SourceTimer : public OverlayTimer {
 public:
  explicit SourceTimer(std::shared_ptr<plat::TimerSource> source) : source_(std::move(source)) {}
  ~SourceTimer() override { source_->Cancel(); }
  void Invalidate() override { source_->Cancel(); }

 private:
  std::shared_ptr<plat::TimerSource> source_;
};

class SystemOverlayClock : public OverlayClock {
 public:
  double NowSeconds() override { return static_cast<double>(plat::MonotonicNanos()) / 1e9; }
  int64_t WallMicros() override { return plat::WallClockMicros(); }
  std::unique_ptr<OverlayTimer> ScheduleRepeating(double interval_s,
                                                  std::function<void()> tick) override {
    auto source = plat::TimerSource::Create(plat::DispatchQueue::Main());
    auto ns = static_cast<int64_t>(interval_s * 1e9);
    // Delay and interval are the same, so the first tick comes after one full interval: 0.5 s
    // gives 500000000 ns for both.
    source->SetTimer(ns, ns, 0);
    source->SetEventHandler(std::move(tick));
    source->Resume();
    return std::make_unique<SourceTimer>(std::move(source));
  }
};

std::mutex g_mu;
std::shared_ptr<OverlayClock>& Slot() {
  // Allocated once and never freed, so the slot stays usable while other static objects are
  // destroyed at exit.
  static auto* slot = new std::shared_ptr<OverlayClock>;
  return *slot;
}

class ManualTimer : public OverlayTimer {
 public:
  explicit ManualTimer(std::weak_ptr<void> entry, bool* valid) : entry_(std::move(entry)), valid_(valid) {}
  ~ManualTimer() override { Invalidate(); }
  void Invalidate() override {
    // valid_ points into the entry, so it may be written only while the lock keeps that entry
    // alive.
    if (auto e = entry_.lock()) *valid_ = false;
  }

 private:
  std::weak_ptr<void> entry_;
  bool* valid_;
};

}  // namespace

std::shared_ptr<OverlayClock> GetOverlayClock() {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& slot = Slot();
  if (!slot) slot = std::make_shared<SystemOverlayClock>();
  return slot;
}

void SetOverlayClockForTesting(std::shared_ptr<OverlayClock> clock) {
  std::lock_guard<std::mutex> lock(g_mu);
  Slot() = std::move(clock);
}

std::unique_ptr<OverlayTimer> ManualOverlayClock::ScheduleRepeating(double interval_s,
                                                                    std::function<void()> tick) {
  auto e = std::make_shared<Entry>();
  e->next = now_ + interval_s;
  e->interval = interval_s;
  e->tick = std::move(tick);
  entries_.push_back(e);
  return std::make_unique<ManualTimer>(e, &e->valid);
}

// Runs due ticks in time order, setting now_ to each one's due time. From 1000 with an interval of
// 2, Advance(5) ticks at 1002 and 1004 and ends at 1005. The interval must be positive, or the
// loop never gets past the entry.
void ManualOverlayClock::Advance(double seconds) {
  const double target = now_ + seconds;
  while (true) {
    std::shared_ptr<Entry> due;
    for (auto& e : entries_) {
      if (e->valid && e->next <= target && (!due || e->next < due->next)) due = e;
    }
    if (!due) break;
    now_ = due->next;
    due->next += due->interval;
    // The copy and the shared pointer keep the callback alive while it runs. The search starts
    // afresh afterwards, so a tick may add or invalidate timers.
    auto tick = due->tick;
    tick();
  }
  now_ = target;
  std::erase_if(entries_, [](const auto& e) { return !e->valid; });
}

size_t ManualOverlayClock::activeTimers() const {
  size_t n = 0;
  for (auto& e : entries_) n += e->valid ? 1 : 0;
  return n;
}

}  // namespace diagnostics
