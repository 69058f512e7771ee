#pragma once
// Probe clusters: bursts at a given bitrate that the congestion controller
// may ask for. Tells the pacer when the next probe is due and how large.
#include <cstdint>
#include <deque>

#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc_qos {

class BitrateProber {
 public:
  enum class State { kInactive = 1, kActive = 2, kSuspended = 3 };

  struct ProbeCluster {
    PacingInfo pace_info;
    int32_t sent_probes = 0;
    int32_t sent_bytes = 0;
    int64_t time_created_ms = -1;
    int64_t time_started_ms = -1;
    int32_t retries = 0;
  };

  static constexpr int32_t kMinProbesPerCluster = 5;
  static constexpr int64_t kProbeClusterTimeoutMs = 5001;
  static constexpr int32_t kMaxRetries = 3;

  // `event_log` is kept and not used.
  explicit BitrateProber(void* event_log = nullptr);

  void CreateProbeCluster(int32_t bitrate_bps, int64_t now_ms);
  void OnIncomingPacket(uint64_t packet_size);
  bool IsProbing() const { return state_ == State::kActive; }
  // -1 when no probe is due.
  int32_t TimeUntilNextProbe(int64_t now_ms);
  PacingInfo CurrentCluster() const;
  int32_t RecommendedMinProbeSize() const;
  void ProbeSent(int64_t now_ms, uint64_t bytes);

  State state() const { return state_; }
  const std::deque<ProbeCluster>& clusters() const { return clusters_; }
  int64_t next_probe_time_ms() const { return next_probe_time_ms_; }

 private:
  void RetryClusters(int64_t now_ms);

  State state_ = State::kInactive;
  std::deque<ProbeCluster> clusters_;
  int64_t next_probe_time_ms_ = -1;
  int32_t next_cluster_id_ = 0;
  void* event_log_;
};

}  // namespace webrtc_qos
