/*
 * Admits or refuses packets by comparing the measured bit rate plus the packet's own share with a
 * maximum. TryUseRate reads the clock, asks RateStatistics for the rate, and records the packet
 * only if it is admitted.
 */
#include "foundation/rtc_base/rate_limiter.h"

#include <limits>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"

namespace webrtc {

RateLimiter::RateLimiter(Clock* clock, int64_t max_window_ms)
    : clock_(clock),
      current_rate_(max_window_ms, 8000.0f),
      window_size_ms_(max_window_ms),
      max_rate_bps_(std::numeric_limits<uint32_t>::max()) {}

RateLimiter::~RateLimiter() = default;

bool RateLimiter::TryUseRate(uint64_t packet_size_bytes) {
  // Held from the check to the update, so two callers cannot both claim the same remaining room.
  rtc::CritScope cs(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const std::optional<uint32_t> current_rate = current_rate_.Rate(now_ms);
  // Without a measured rate the packet passes, whatever its size.
  if (current_rate) {
    // 1250 bytes over a 500 ms window add 20000 bps.
    const int64_t bitrate_addition_bps =
        static_cast<int64_t>(packet_size_bytes * 8 * 1000) / window_size_ms_;
    if (*current_rate + bitrate_addition_bps > max_rate_bps_) {
      RTC_LOG(LS_VERBOSE) << "RateLimiter::TryUseRate "
                          << " current_rate " << *current_rate << " bitrate_addition_bps "
                          << bitrate_addition_bps << " max_rate_bps " << max_rate_bps_
                          << " windows_size_ms " << window_size_ms_;
      return false;
    }
  }
  current_rate_.Update(packet_size_bytes, now_ms);
  return true;
}

void RateLimiter::SetMaxRate(uint32_t max_rate_bps) {
  rtc::CritScope cs(&lock_);
  max_rate_bps_ = max_rate_bps;
}

}  // namespace webrtc
