/*
 * Holds a queue of probe clusters and works out when the next probe packet of the front one should
 * leave. CreateProbeCluster queues a burst, OnIncomingPacket starts probing once a large enough
 * packet shows up, and TimeUntilNextProbe and ProbeSent then alternate until the front cluster has
 * met its minimums. Falling too far behind schedule rebuilds the queued clusters through
 * RetryClusters and waits for another packet.
 */
#include "realtime/pacing/bitrate_prober.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {

BitrateProber::BitrateProber(void* event_log) : event_log_(event_log) {}

void BitrateProber::CreateProbeCluster(int32_t bitrate_bps, int64_t now_ms) {
  while (!clusters_.empty() && now_ms - clusters_.front().time_created_ms >= kProbeClusterTimeoutMs)
    clusters_.pop_front();
  ProbeCluster cluster;
  cluster.pace_info.send_bitrate_bps = bitrate_bps;
  cluster.pace_info.probe_cluster_id = next_cluster_id_++;
  cluster.pace_info.probe_cluster_min_probes = kMinProbesPerCluster;
  // The minimum is 15 ms of data at the probe rate: 900000 bps gives 13500000 / 8000 = 1687 bytes.
  cluster.pace_info.probe_cluster_min_bytes =
      static_cast<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(bitrate_bps) * 15u) / 8000);
  cluster.time_created_ms = now_ms;
  clusters_.push_back(cluster);
  RTC_LOG(LS_INFO) << "<ZIDU> " << "Probe cluster (bitrate:min bytes:min packets): ("
                   << bitrate_bps << ":" << cluster.pace_info.probe_cluster_min_bytes << ":"
                   << kMinProbesPerCluster << ")";
  // Moves a suspended prober back to inactive, since OnIncomingPacket starts probing from that
  // state alone. A running probe is left undisturbed.
  if (state_ != State::kActive) state_ = State::kInactive;
}

void BitrateProber::OnIncomingPacket(uint64_t packet_size) {
  if (state_ != State::kInactive || clusters_.empty()) return;
  // Two milliseconds of data at the probe rate, capped at 200 bytes: 400000 bps needs a packet of
  // 100 bytes.
  const int64_t needed = std::min<int64_t>(clusters_.front().pace_info.send_bitrate_bps / 4000, 200);
  if (static_cast<int64_t>(packet_size) >= needed) {
    next_probe_time_ms_ = -1;
    state_ = State::kActive;
  }
}

int32_t BitrateProber::TimeUntilNextProbe(int64_t now_ms) {
  if (state_ != State::kActive || clusters_.empty()) return -1;
  if (next_probe_time_ms_ < 0) return 0;
  const int32_t d = static_cast<int32_t>(next_probe_time_ms_ - now_ms);
  // Up to 3 ms late still counts as due now; from 4 ms on, the burst has missed its rate and is
  // started over.
  if (d > -4) return std::max(d, 0);
  RetryClusters(now_ms);
  return -1;
}

void BitrateProber::RetryClusters(int64_t now_ms) {
  std::deque<ProbeCluster> old;
  // The swap empties the member first, because CreateProbeCluster appends to it while the old
  // clusters are being walked. Each retry gets a new id and zeroed send counts.
  old.swap(clusters_);
  for (const ProbeCluster& c : old) {
    if (c.retries >= kMaxRetries) continue;
    CreateProbeCluster(c.pace_info.send_bitrate_bps, now_ms);
    clusters_.back().retries = c.retries + 1;
  }
  state_ = State::kInactive;
}

PacingInfo BitrateProber::CurrentCluster() const {
  if (clusters_.empty()) return PacingInfo{};
  return clusters_.front().pace_info;
}

int32_t BitrateProber::RecommendedMinProbeSize() const {
  if (clusters_.empty()) return 0;
  return clusters_.front().pace_info.send_bitrate_bps / 4000;
}

void BitrateProber::ProbeSent(int64_t now_ms, uint64_t bytes) {
  if (clusters_.empty()) return;
  ProbeCluster& c = clusters_.front();
  if (c.sent_probes == 0) c.time_started_ms = now_ms;
  c.sent_bytes += static_cast<int32_t>(bytes);
  c.sent_probes += 1;
  const int64_t rate = c.pace_info.send_bitrate_bps;
  // A cluster without a positive rate has no due time: its probes go out
  // back to back.
  next_probe_time_ms_ =
      rate > 0 ? c.time_started_ms + (int64_t{c.sent_bytes} * 8000 + rate / 2) / rate : now_ms;
  // Both minimums must be met, so large packets can't end a cluster before its fifth probe.
  if (c.sent_bytes >= c.pace_info.probe_cluster_min_bytes &&
      c.sent_probes >= c.pace_info.probe_cluster_min_probes) {
    clusters_.pop_front();
    if (clusters_.empty()) state_ = State::kSuspended;
  }
}

}  // namespace webrtc_qos
