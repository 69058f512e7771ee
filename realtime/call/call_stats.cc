/*
 * Collects round-trip times through RtcpObserver, which forwards each one to AddRtt, where it is
 * stamped with the clock and queued. Process, paced by TimeUntilNextProcess, drops stale entries,
 * works out the largest value and a smoothed mean, and passes both to the observers. One lock,
 * crit_, covers the queue, the results and the observer list.
 */
#include "realtime/call/call_stats.h"

#include <algorithm>

#include "foundation/rtc_base/clock.h"

namespace webrtc_qos {

void RtcpObserver::OnRttUpdate(int64_t rtt_ms) { owner_->AddRtt(rtt_ms); }

int64_t RtcpObserver::LastProcessedRtt() const { return owner_->LastProcessedRtt(); }

CallStats::CallStats(webrtc::Clock* clock)
    : clock_(clock),
      rtcp_rtt_stats_(std::make_unique<RtcpObserver>(this)),
      last_process_time_(clock->TimeInMilliseconds()) {}

CallStats::~CallStats() = default;

// Turns negative once the update is overdue.
int64_t CallStats::TimeUntilNextProcess() {
  rtc::CritScope lock(&crit_);
  return last_process_time_ + kUpdateIntervalMs - clock_->TimeInMilliseconds();
}

void CallStats::Process() {
  rtc::CritScope lock(&crit_);
  const int64_t now = clock_->TimeInMilliseconds();
  if (now < last_process_time_ + kUpdateIntervalMs) return;
  last_process_time_ = now;
  while (!reports_.empty() && now - reports_.front().time > kRttTimeoutMs) reports_.pop_front();
  // With no fresh report the results fall back to -1 and the observers are not called; the next
  // average then starts without smoothing.
  if (reports_.empty()) {
    max_rtt_ms_ = avg_rtt_ms_ = -1;
    return;
  }
  int64_t max = 0;
  int64_t sum = 0;
  for (const RttTime& report : reports_) {
    max = std::max(max, report.rtt);
    sum += report.rtt;
  }
  max_rtt_ms_ = max;
  const int64_t current = sum / static_cast<int64_t>(reports_.size());
  if (avg_rtt_ms_ == -1) {
    avg_rtt_ms_ = current;
  } else {
    // The new mean weighs 0.3 and the old average 0.7, and the sum is truncated: 200 after 101
    // gives 60 + 70.7, stored as 130.
    avg_rtt_ms_ = static_cast<int64_t>(static_cast<float>(current) * 0.3f +
                                       static_cast<float>(avg_rtt_ms_) * 0.7f);
  }
  // Observers run with crit_ held, so a slow one holds up AddRtt and the getters, and none may
  // deregister itself from inside the callback.
  for (CallStatsObserver* observer : observers_) observer->OnRttUpdate(avg_rtt_ms_, max_rtt_ms_);
  sum_avg_rtt_ms_ += avg_rtt_ms_;
  ++num_avg_rtt_;
}

void CallStats::RegisterStatsObserver(CallStatsObserver* observer) {
  rtc::CritScope lock(&crit_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void CallStats::DeregisterStatsObserver(CallStatsObserver* observer) {
  rtc::CritScope lock(&crit_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

int64_t CallStats::max_rtt_ms() {
  rtc::CritScope lock(&crit_);
  return max_rtt_ms_;
}

int64_t CallStats::avg_rtt_ms() {
  rtc::CritScope lock(&crit_);
  return avg_rtt_ms_;
}

int64_t CallStats::time_of_first_rtt_ms() {
  rtc::CritScope lock(&crit_);
  return time_of_first_rtt_ms_;
}

void CallStats::AddRtt(int64_t rtt_ms) {
  rtc::CritScope lock(&crit_);
  const int64_t now = clock_->TimeInMilliseconds();
  reports_.push_back({rtt_ms, now});
  if (time_of_first_rtt_ms_ == -1) time_of_first_rtt_ms_ = now;
}

int64_t CallStats::LastProcessedRtt() {
  rtc::CritScope lock(&crit_);
  return avg_rtt_ms_;
}

}  // namespace webrtc_qos
