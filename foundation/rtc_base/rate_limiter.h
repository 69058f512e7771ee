#pragma once
// Byte-rate limiter over a sliding window.
#include <cstdint>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/rate_statistics.h"

namespace webrtc {

class Clock;

class RateLimiter {
 public:
  RateLimiter(Clock* clock, int64_t max_window_ms);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts the packet and returns true when it keeps the rate within the
  // maximum; false (nothing counted) otherwise.
  bool TryUseRate(uint64_t packet_size_bytes);
  // Unlimited until the owner sets a maximum.
  void SetMaxRate(uint32_t max_rate_bps);

 private:
  Clock* const clock_;
  rtc::CriticalSection lock_;
  RateStatistics current_rate_;
  int64_t window_size_ms_;
  uint32_t max_rate_bps_;
};

}  // namespace webrtc
