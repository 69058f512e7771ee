/*
 * Adds up packet and loss counts across calls and, once a window has enough packets and enough
 * time has passed, turns them into a loss rate, keeps it in a short history and starts the next
 * window from zero.
 */
#include "realtime/congestion/bbr/loss_rate_tracker.h"

namespace webrtc_qos {

namespace {
// Counters add with wrap-around rather than overflow.
int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
}  // namespace

void LossRateTracker::Update(int64_t now_ms, int32_t packets, int32_t lost) {
  packets_since_update_ = WrapAdd(packets_since_update_, packets);
  lost_since_update_ = WrapAdd(lost_since_update_, lost);
  packets_total_ = WrapAdd(packets_total_, packets);
  lost_total_ = WrapAdd(lost_total_, lost);
  // Both conditions must hold, so a sparse window keeps growing: 15 packets still wait for 5 more,
  // however late it is.
  if (packets_since_update_ < kMinPackets || now_ms < next_update_ms_) return;
  loss_rate_ = static_cast<double>(lost_since_update_) / packets_since_update_;
  last_window_lost_ = lost_since_update_;
  last_window_packets_ = packets_since_update_;
  next_update_ms_ = now_ms + kUpdateIntervalMs;
  lost_since_update_ = 0;
  packets_since_update_ = 0;
  if (!initialised_) {
    // The first rate fills all six slots, so none keeps its initial zero.
    for (double& h : history_) h = loss_rate_;
    initialised_ = true;
  } else {
    // Runs from the oldest slot down, so each value is copied before it is overwritten.
    for (int i = 5; i > 0; --i) history_[i] = history_[i - 1];
    history_[0] = loss_rate_;
  }
}

}  // namespace webrtc_qos
