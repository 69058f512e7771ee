#pragma once
// Sliding-window rate counter with one bucket per millisecond.
#include <cstdint>
#include <memory>
#include <optional>

namespace webrtc {

class RateStatistics {
 public:
  // `scale` turns a count per millisecond into the reported unit
  // (8000: bytes per ms into bits per second).
  RateStatistics(int64_t window_size_ms, float scale);
  ~RateStatistics();
  RateStatistics(const RateStatistics&) = delete;
  RateStatistics& operator=(const RateStatistics&) = delete;

  // Counts `count` at `now_ms`; samples older than the window are ignored.
  void Update(uint64_t count, int64_t now_ms);
  // Nothing until the window holds enough: no samples, a window of one
  // millisecond, or a single sample before the full window has passed.
  std::optional<uint32_t> Rate(int64_t now_ms);

 private:
  struct Bucket {
    int64_t sum;
    int64_t samples;
  };

  bool IsInitialized() const { return oldest_time_ != -max_window_size_ms_; }
  void EraseOld(int64_t now_ms);

  std::unique_ptr<Bucket[]> buckets_;
  uint64_t accumulated_count_ = 0;
  uint64_t num_samples_ = 0;
  int64_t oldest_time_ = 0;
  uint32_t oldest_index_ = 0;
  const float scale_;
  const int64_t max_window_size_ms_;
  const int64_t current_window_size_ms_;
};

}  // namespace webrtc
