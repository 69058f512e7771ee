/*
 * Keeps a signed byte balance for pacing: IncreaseBudget credits it for elapsed time at the target
 * rate, UseBudget debits it for bytes sent. Both stay within plus or minus max_bytes_in_budget_,
 * which set_target_rate_kbps derives anew from the rate on each call. The BBR switch is read at
 * that moment, so a change of the switch takes effect with the next rate update.
 */
#include "realtime/pacing/interval_budget.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {

IntervalBudget::IntervalBudget(int initial_target_rate_kbps) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  if (DoveZodeveZuzozi::qos_config.enable_bbr.load() != 0) {
    // Kilobits per second times milliseconds gives bits, so 1000 kbps over 100 ms allows 12500
    // bytes.
    max_bytes_in_budget_ = static_cast<int>(int64_t{target_rate_kbps} * 100 / 8);
    bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_in_budget_, max_bytes_in_budget_);
    // A lower rate also shrinks the balance, credit or debt, in proportion. Going from 1000 to 600
    // kbps with 10000 bytes left first clamps to 7500, then keeps 0.6 of that, about 4500. The
    // zero test skips this on the first call, where there is no earlier rate to divide by.
    if (previous_target_kbps_ != 0 && previous_target_kbps_ > target_rate_kbps) {
      const float keep =
          1.0f - static_cast<float>(previous_target_kbps_ - target_rate_kbps) /
                     static_cast<float>(previous_target_kbps_);
      bytes_remaining_ = static_cast<int>(keep * static_cast<float>(bytes_remaining_));
    }
  } else {
    max_bytes_in_budget_ = static_cast<int>(int64_t{target_rate_kbps} * 500 / 8);
    bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_in_budget_, max_bytes_in_budget_);
  }
  previous_target_kbps_ = target_rate_kbps;
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  const int bytes = static_cast<int>(int64_t{target_rate_kbps_} * delta_time_ms / 8);
  // Selects the log wording; the credit below is added either way.
  const bool was_debt = bytes_remaining_ < 0 || can_build_up_underuse_;
  bytes_remaining_ = static_cast<int>(
      std::min<int64_t>(max_bytes_in_budget_, int64_t{bytes_remaining_} + bytes));
  RTC_LOG(LS_VERBOSE) << "<ZIDU> "
                      << (was_debt ? " send_rate IncreaseBudget " : " send_rate  IncreaseBudget ")
                      << " bytes " << bytes << " bytes_remaining_ " << bytes_remaining_
                      << " delta_time_ms " << delta_time_ms << " target_rate_kbps_ "
                      << target_rate_kbps_ << " handle " << static_cast<const void*>(this);
}

void IntervalBudget::UseBudget(uint64_t bytes) {
  const int64_t left = int64_t{bytes_remaining_} - static_cast<int64_t>(bytes);
  // Debt stops at one full window, which limits how long a large overshoot can hold back later
  // sending.
  bytes_remaining_ = static_cast<int>(std::max<int64_t>(left, -int64_t{max_bytes_in_budget_}));
  RTC_LOG(LS_VERBOSE) << "<ZIDU> " << " send_rate UseBudget " << " bytes " << bytes
                      << " bytes_remaining_ " << bytes_remaining_ << " handle "
                      << static_cast<const void*>(this);
}

// Debt reads as zero here, so a caller sees no budget until enough time has been credited to repay
// it.
int64_t IntervalBudget::bytes_remaining() const { return std::max(bytes_remaining_, 0); }

}  // namespace webrtc_qos
