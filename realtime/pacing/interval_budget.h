#pragma once
// A byte budget that grows with elapsed time at a target rate and shrinks
// with bytes sent, bounded by a 100 ms window (500 ms outside BBR mode).
#include <cstdint>

namespace webrtc_qos {

class IntervalBudget {
 public:
  explicit IntervalBudget(int initial_target_rate_kbps);

  void set_target_rate_kbps(int target_rate_kbps);
  void IncreaseBudget(int64_t delta_time_ms);
  void UseBudget(uint64_t bytes);
  // Never negative.
  int64_t bytes_remaining() const;

  int target_rate_kbps() const { return target_rate_kbps_; }
  int max_bytes_in_budget() const { return max_bytes_in_budget_; }
  // Signed value, debt included.
  int raw_bytes_remaining() const { return bytes_remaining_; }

 private:
  int target_rate_kbps_ = 0;
  int max_bytes_in_budget_ = 0;
  int bytes_remaining_ = 0;
  bool can_build_up_underuse_ = false;
  int previous_target_kbps_ = 0;
};

}  // namespace webrtc_qos
