/*
 * Finds the best value of a sliding window in constant memory by keeping the best sample and two
 * later fallbacks. Update replaces all three on a new best; otherwise it refreshes the fallbacks
 * and moves them up when the best grows too old. Times passed in must not go backwards, since the
 * samples are kept oldest first.
 */
#pragma once
// Windowed minimum or maximum kept as three samples (best, second, third),
// over a window measured on an integer time axis (rounds, counters or ms).
#include <cstdint>
#include <functional>

namespace webrtc_qos {

// A tie counts as better, so repeating the best value renews its time.
struct MaxFilter {
  template <typename T>
  bool operator()(const T& a, const T& b) const { return a >= b; }
};
struct MinFilter {
  template <typename T>
  bool operator()(const T& a, const T& b) const { return a <= b; }
};

// `Better` says whether its first argument is at least as good as the second.
template <typename T, typename Better>
class WindowedFilter {
 public:
  WindowedFilter(int64_t window_length, T zero_value, T initial_value, int64_t initial_time)
      : window_(window_length), zero_(zero_value) {
    for (auto& e : est_) e = {initial_value, initial_time};
  }
  WindowedFilter(int64_t window_length, T zero_value)
      : WindowedFilter(window_length, zero_value, zero_value, 0) {}

  void Update(T value, int64_t time) {
    const Better better;
    // The third sample is the newest, so once it has expired all have. A best equal to zero_ means
    // nothing useful is held yet.
    if (est_[0].value == zero_ || better(value, est_[0].value) ||
        time - est_[2].time > window_) {
      Reset(value, time);
      return;
    }
    if (better(value, est_[1].value)) {
      est_[1] = {value, time};
      est_[2] = est_[1];
    } else if (better(value, est_[2].value)) {
      est_[2] = {value, time};
    }
    // With window 10 and samples at 0, 4 and 8, an update at 11 leaves those at 4, 8 and 11.
    if (time - est_[0].time > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {value, time};
      // One more step is enough, as the old third sample was found to be within the window above.
      if (time - est_[0].time > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    // Equal values mean the fallback is still a copy. Taking a later sample after a quarter of the
    // window, and a third after half, spreads them out in time.
    if (est_[1].value == est_[0].value && time - est_[1].time > window_ / 4) {
      est_[1] = {value, time};
      est_[2] = est_[1];
    } else if (est_[2].value == est_[1].value && time - est_[2].time > window_ / 2) {
      est_[2] = {value, time};
    }
  }

  void Reset(T value, int64_t time) {
    for (auto& e : est_) e = {value, time};
  }

  T GetBest() const { return est_[0].value; }
  T GetSecondBest() const { return est_[1].value; }
  T GetThirdBest() const { return est_[2].value; }
  int64_t GetBestTime() const { return est_[0].time; }

 private:
  struct Sample {
    T value;
    int64_t time;
  };
  int64_t window_;
  T zero_;
  Sample est_[3];
};

}  // namespace webrtc_qos
