/*
 * Turns send-to-ack times into a minimum, a latest sample, a smoothed average and a mean
 * deviation, with zero marking a value not yet measured.
 */
#include "realtime/congestion/bbr/rtt_stats.h"

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {

void RttStats::UpdateRtt(TimeSpan send_delta, TimeSpan ack_delay, TimePoint /*now*/) {
  if (send_delta.IsPlusInfinity() || send_delta <= TimeSpan::Zero()) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Ignoring measured send_delta, because it's is "
                        << "either infinite, zero, or negative.  send_delta = ";
    return;
  }
  // The minimum uses the raw delta, before the ack delay is taken off.
  if (min_rtt_.IsZero() || min_rtt_ > send_delta) min_rtt_ = send_delta;
  previous_srtt_ = smoothed_rtt_;
  TimeSpan sample = send_delta;
  // Subtracts only if the result stays positive: 50 ms with a 60 ms delay remains 50 ms.
  if (sample > ack_delay) sample = sample - ack_delay;
  latest_rtt_ = sample;
  if (smoothed_rtt_.IsZero()) {
    smoothed_rtt_ = sample;
    mean_deviation_ = TimeSpan::Micros(sample.us() / 2);
    return;
  }
  // Must run before the average moves, as it measures distance from the old one: average 100 ms,
  // deviation 50 ms and sample 60 ms give 47.5 ms, then 95 ms.
  mean_deviation_ = mean_deviation_ * 0.75 + (smoothed_rtt_ - sample).Abs() * 0.25;
  smoothed_rtt_ = smoothed_rtt_ * 0.875 + sample * 0.125;
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  smoothed_rtt ms: " << smoothed_rtt_.ms()
                      << " mean_deviation ms: " << mean_deviation_.ms()
                      << " rtt_sample ms : " << sample.ms() << " min_rtt ms " << min_rtt_.ms();
}

void RttStats::Reset() {
  latest_rtt_ = TimeSpan::Zero();
  min_rtt_ = TimeSpan::Zero();
  smoothed_rtt_ = TimeSpan::Zero();
  mean_deviation_ = TimeSpan::Zero();
  initial_rtt_ = kInitialRtt;
}

}  // namespace webrtc_qos
