#pragma once
// Sliding-window frame-rate counter over the time stamps of recent frames.
// No lock: its owner serialises every call.
#include <cstdint>
#include <deque>

namespace avcore {

class FpsCounter {
 public:
  explicit FpsCounter(int64_t window_us) : window_us_(window_us) {}

  // Drops frames older than one window before `time_us` (a frame exactly one
  // window old stays), then records `time_us`.
  void AddFrame(int64_t time_us) {
    while (!times_.empty() && times_.front() + window_us_ < time_us) times_.pop_front();
    times_.push_back(time_us);
  }

  // 1,000,000 over the mean frame interval in whole microseconds; 0 with
  // fewer than two frames or a span under 5000 µs.
  float GetFps() const {
    if (times_.size() < 2) return 0.0f;
    const int64_t span = times_.back() - times_.front();
    if (span < 5000) return 0.0f;
    const int64_t interval = span / static_cast<int64_t>(times_.size() - 1);
    // More frames than microseconds: no meaningful rate.
    if (interval < 1) return 0.0f;
    return static_cast<float>(1000000.0 / static_cast<double>(interval));
  }

  void Reset() { times_.clear(); }

 private:
  int64_t window_us_;
  std::deque<int64_t> times_;
};

}  // namespace avcore
