#pragma once
// Smoothed round-trip time and its mean deviation.
#include "realtime/congestion/bbr/units.h"

namespace webrtc_qos {

class RttStats {
 public:
  static constexpr TimeSpan kInitialRtt = TimeSpan::Micros(100000);

  // Ignores (with a WARNING) a send delta that is not positive or infinite.
  void UpdateRtt(TimeSpan send_delta, TimeSpan ack_delay, TimePoint now);
  void Reset();

  TimeSpan latest_rtt() const { return latest_rtt_; }
  TimeSpan min_rtt() const { return min_rtt_; }
  TimeSpan smoothed_rtt() const { return smoothed_rtt_; }
  TimeSpan previous_srtt() const { return previous_srtt_; }
  TimeSpan mean_deviation() const { return mean_deviation_; }
  TimeSpan initial_rtt() const { return initial_rtt_; }

 private:
  TimeSpan latest_rtt_;
  TimeSpan min_rtt_;
  TimeSpan smoothed_rtt_;
  TimeSpan previous_srtt_;
  TimeSpan mean_deviation_;
  TimeSpan initial_rtt_ = kInitialRtt;
};

}  // namespace webrtc_qos
