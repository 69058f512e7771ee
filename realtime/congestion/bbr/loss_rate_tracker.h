#pragma once
// Packet loss rate over windows of at least 20 packets and 1000 ms.
#include <cstdint>

namespace webrtc_qos {

class LossRateTracker {
 public:
  static constexpr int32_t kMinPackets = 20;
  static constexpr int64_t kUpdateIntervalMs = 1000;

  void Update(int64_t now_ms, int32_t packets, int32_t lost);
  double GetLossRate() const { return loss_rate_ < 1.0 ? loss_rate_ : 1.0; }
  int64_t last_window_lost() const { return last_window_lost_; }
  int64_t last_window_packets() const { return last_window_packets_; }
  // Rates of the last six windows, newest first.
  const double* history() const { return history_; }

 private:
  int32_t lost_since_update_ = 0;
  int32_t packets_since_update_ = 0;
  int32_t lost_total_ = 0;
  int32_t packets_total_ = 0;
  double loss_rate_ = 0;
  int64_t next_update_ms_ = 0;
  bool initialised_ = false;
  double history_[6] = {};
  int64_t last_window_lost_ = 0;
  int64_t last_window_packets_ = 0;
};

}  // namespace webrtc_qos
