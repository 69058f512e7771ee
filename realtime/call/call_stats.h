/*
 * Declares the collector and the small adapter through which RTP/RTCP modules feed it. CallStats
 * owns one RtcpObserver and lends it out through rtcp_rtt_stats(); the adapter points back at its
 * owner and uses the private AddRtt and LastProcessedRtt. The clock and the observers are raw
 * pointers, so they must stay alive while held here.
 */
#pragma once
// The call's round-trip-time module: averages the reports of the last
// 1500 ms once a second and tells its observers.
#include <cstdint>
#include <list>
#include <memory>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/remote_estimator/remote_estimator_proxy.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class CallStats;

// The RTT sink handed to RTP/RTCP modules.
class RtcpObserver : public RtcpRttStats {
 public:
  explicit RtcpObserver(CallStats* owner) : owner_(owner) {}
  void OnRttUpdate(int64_t rtt_ms) override;
  int64_t LastProcessedRtt() const override;

 private:
  CallStats* const owner_;
};

class CallStats : public Module {
 public:
  static constexpr int64_t kUpdateIntervalMs = 1000;
  static constexpr int64_t kRttTimeoutMs = 1500;

  explicit CallStats(webrtc::Clock* clock);
  ~CallStats() override;
  CallStats(const CallStats&) = delete;
  CallStats& operator=(const CallStats&) = delete;

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  RtcpRttStats* rtcp_rtt_stats() { return rtcp_rtt_stats_.get(); }
  void RegisterStatsObserver(CallStatsObserver* observer);
  void DeregisterStatsObserver(CallStatsObserver* observer);

  int64_t max_rtt_ms();
  int64_t avg_rtt_ms();
  int64_t time_of_first_rtt_ms();

 private:
  friend class RtcpObserver;
  struct RttTime {
    int64_t rtt;
    int64_t time;
  };
  void AddRtt(int64_t rtt_ms);
  int64_t LastProcessedRtt();

  webrtc::Clock* const clock_;
  rtc::CriticalSection crit_;
  std::unique_ptr<RtcpObserver> rtcp_rtt_stats_;
  int64_t last_process_time_;
  // -1 stands for no result: before the first update, and after one that found no fresh reports.
  int64_t max_rtt_ms_ = -1;
  int64_t avg_rtt_ms_ = -1;
  int64_t sum_avg_rtt_ms_ = 0;
  int64_t num_avg_rtt_ = 0;
  // Set by the first report and kept from then on, even when the results expire.
  int64_t time_of_first_rtt_ms_ = -1;
  // Oldest first, since AddRtt appends under the lock; trimming from the front is therefore
  // enough.
  std::list<RttTime> reports_;
  std::list<CallStatsObserver*> observers_;
};

}  // namespace webrtc_qos
