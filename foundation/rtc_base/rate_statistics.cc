/*
 * Measures a rate from a ring of per-millisecond buckets and a running total. Update and Rate both
 * call EraseOld first, which moves the window start and takes expired buckets out of the total, so
 * Rate need not sum the ring.
 */
#include "foundation/rtc_base/rate_statistics.h"

namespace webrtc {

RateStatistics::RateStatistics(int64_t window_size_ms, float scale)
    : buckets_(new Bucket[window_size_ms > 0 ? window_size_ms : 1]()),
      scale_(scale),
      max_window_size_ms_(window_size_ms > 0 ? window_size_ms : 1),
      current_window_size_ms_(max_window_size_ms_) {
  oldest_time_ = -max_window_size_ms_;  // no sample yet
}

RateStatistics::~RateStatistics() = default;

void RateStatistics::EraseOld(int64_t now_ms) {
  if (!IsInitialized()) return;
  // The window includes now_ms: 1000 ms ending at 1500 starts at 501.
  const int64_t new_oldest_time = now_ms - current_window_size_ms_ + 1;
  if (new_oldest_time <= oldest_time_) return;
  while (num_samples_ > 0 && oldest_time_ < new_oldest_time) {
    Bucket& bucket = buckets_[oldest_index_];
    accumulated_count_ -= static_cast<uint64_t>(bucket.sum);
    num_samples_ -= static_cast<uint64_t>(bucket.samples);
    bucket = Bucket{0, 0};
    if (++oldest_index_ >= max_window_size_ms_) oldest_index_ = 0;
    ++oldest_time_;
  }
  // The loop stops once no samples remain, so a long gap is skipped in one step. All buckets are
  // then zero, and oldest_index_ can stay where it is.
  oldest_time_ = new_oldest_time;
}

void RateStatistics::Update(uint64_t count, int64_t now_ms) {
  if (now_ms < oldest_time_) return;
  EraseOld(now_ms);
  if (!IsInitialized()) oldest_time_ = now_ms;
  int64_t index = oldest_index_ + (now_ms - oldest_time_);
  // Both terms are below the window size, so one subtraction is enough to wrap.
  if (index >= max_window_size_ms_) index -= max_window_size_ms_;
  Bucket& bucket = buckets_[index];
  bucket.sum += static_cast<int64_t>(count);
  ++bucket.samples;
  ++num_samples_;
  accumulated_count_ += count;
}

std::optional<uint32_t> RateStatistics::Rate(int64_t now_ms) {
  EraseOld(now_ms);
  const int64_t active_window_size = now_ms - oldest_time_ + 1;
  if (num_samples_ == 0 || active_window_size <= 1 ||
      (num_samples_ == 1 && active_window_size < current_window_size_ms_)) {
    return std::nullopt;
  }
  // Divides by the time covered so far, which is shorter than the window at first.
  const float scale = scale_ / static_cast<float>(active_window_size);
  const float value = scale * static_cast<float>(accumulated_count_) + 0.5f;
  // A float at or beyond 2^32 has no u32 value; saturate instead.
  if (!(value < 4294967296.0f)) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

}  // namespace webrtc
