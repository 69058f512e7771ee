#pragma once
// Sliding-window frame-rate counter over the time stamps of recent frames.
#include <cstdint>
#include <deque>

namespace avcore {

class FpsCounter {
 public:
  explicit FpsCounter(int64_t window_us) : window_us_(window_us) {}

  void AddFrame(int64_t time_us) {
    while (!times_.empty() && times_.front() < time_us - window_us_) times_.pop_front();
    times_.push_back(time_us);
  }

  float GetFps() const {
    if (times_.size() < 2) return 0.0f;
    const int64_t span = times_.back() - times_.front();
    if (span < 5000) return 0.0f;
    return static_cast<float>(1000000.0 / (static_cast<double>(span) /
                                           static_cast<double>(times_.size() - 1)));
  }

  void Reset() { times_.clear(); }

 private:
  int64_t window_us_;
  std::deque<int64_t> times_;
};

}  // namespace avcore
