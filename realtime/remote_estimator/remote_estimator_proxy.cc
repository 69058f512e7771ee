/*
 * Records arrivals by unwrapped sequence number and turns them into feedback packets as further
 * packets come in; no timer drives the sending. IncomingPacket hands a numbered packet to
 * OnPacketArrival, which stores it and, once the interval has passed, calls BuildFeedbackPacket
 * until nothing unreported is left. window_start_seq_ is the next number to report, with -1 for no
 * packet accepted since the start or a reset. lock_ guards this state and is taken again in the
 * nested calls, so it has to be recursive.
 */
#include "realtime/remote_estimator/remote_estimator_proxy.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace {

// Arrival times whose microseconds fit 64 bits.
constexpr int64_t kMaxArrivalTimeMs = 9223372036854776;
constexpr int64_t kMaxSeqGap = 32767;

}  // namespace

RemoteEstimatorProxy::RemoteEstimatorProxy(webrtc::Clock* clock,
                                           TransportFeedbackSenderInterface* feedback_sender)
    : clock_(clock), feedback_sender_(feedback_sender) {}

RemoteEstimatorProxy::~RemoteEstimatorProxy() = default;

void RemoteEstimatorProxy::IncomingPacket(int64_t arrival_time_ms, size_t,
                                          const ReceivedRtpHeader& header) {
  if (!header.has_transport_sequence_number) {
    RTC_LOG(LS_WARNING) << "<ZIDU> RemoteEstimatorProxy: Incoming packet is missing the "
                           "transport sequence number extension!";
    return;
  }
  rtc::CritScope lock(&lock_);
  media_ssrc_ = header.ssrc;
  OnPacketArrival(header.transport_sequence_number, arrival_time_ms);
}

void RemoteEstimatorProxy::OnPacketArrival(uint16_t sequence_number, int64_t arrival_time_ms) {
  rtc::CritScope lock(&lock_);
  // Checked before unwrapping, so a refused time leaves the sequence state alone. The limit itself
  // is refused: times 1000 it would overflow the microseconds computed in BuildFeedbackPacket.
  if (arrival_time_ms < 0 || arrival_time_ms >= kMaxArrivalTimeMs) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Arrival time out of bounds: " << arrival_time_ms;
    return;
  }
  const int64_t last = unwrapper_.last_value();
  const int64_t seq = unwrapper_.Unwrap(sequence_number);
  // With the window at 10, 32777 is still accepted and 32778 clears everything. The packet that
  // caused the reset is dropped too; the next one starts a new window.
  if (window_start_seq_ != -1 && seq > window_start_seq_ + kMaxSeqGap) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Skipping seq: " << sequence_number
                        << " for big seq gap, window_start_seq_: " << window_start_seq_
                        << ", unwrap seq=" << seq << " unwrap last=" << last;
    ResetLocked();
    return;
  }
  // Reported arrivals stay for kBackWindowMs so that repeats are still recognized. While anything
  // is unreported, nothing is erased.
  if (packet_arrival_times_.lower_bound(window_start_seq_) == packet_arrival_times_.end()) {
    // Everything recorded has been reported: drop what is old.
    for (auto it = packet_arrival_times_.begin();
         it != packet_arrival_times_.end() && it->first < seq &&
         arrival_time_ms - it->second >= kBackWindowMs;) {
      it = packet_arrival_times_.erase(it);
    }
  }
  // A late packet pulls the window back. If 1, 2, 4 and 5 were reported and 3 then arrives, the
  // next feedback starts at 3 and reports 4 and 5 again.
  if (window_start_seq_ == -1 || seq < window_start_seq_) window_start_seq_ = seq;

  const int64_t now = clock_->TimeInMilliseconds();
  if (now - last_repeat_log_ms_ >= kRepeatLogIntervalMs && rep_twcc_seq_cnts_ >= 1) {
    RTC_LOG(LS_WARNING) << "<ZIDU> skip repeat rep_twcc_seq_cnts: " << rep_twcc_seq_cnts_;
    last_repeat_log_ms_ = now;
    rep_twcc_seq_cnts_ = 0;
  }
  if (packet_arrival_times_.count(seq)) {
    ++rep_twcc_seq_cnts_;
    return;
  }
  highest_seq_ = std::max(highest_seq_, seq);
  ++packets_received_;
  packet_arrival_times_[seq] = arrival_time_ms;

  // The first packet only starts the interval; it is reported with a later arrival.
  if (last_send_time_ms_ == -1) {
    last_send_time_ms_ = now;
    return;
  }
  if (now - last_send_time_ms_ < send_interval_ms_) return;
  // One round may need several packets. The loop ends because each successful build moves the
  // window forward, even when the sender refuses the packet; refused feedback is not retried. The
  // sender runs with lock_ held.
  while (true) {
    rtcp::TransportFeedback packet;
    if (!BuildFeedbackPacket(&packet)) break;
    const bool sent = feedback_sender_ && feedback_sender_->SendTransportFeedback(&packet);
    const size_t covered = packet.GetPacketStatusCount();
    RTC_LOG(LS_VERBOSE) << "<ZIDU> twccinter :" << (now - last_send_time_ms_)
                        << " InterV: " << send_interval_ms_ << " cnt: " << covered
                        << " this: " << this;
    if (sent) feedback_covered_ += static_cast<int64_t>(covered);
  }
  last_send_time_ms_ = now;
}

bool RemoteEstimatorProxy::BuildFeedbackPacket(rtcp::TransportFeedback* packet) {
  rtc::CritScope lock(&lock_);
  auto it = packet_arrival_times_.lower_bound(window_start_seq_);
  if (it == packet_arrival_times_.end()) return false;
  packet->SetMediaSsrc(media_ssrc_);
  // The base is the window start, not the first arrival found. With the window at 6 and 8 the next
  // arrival, 6 and 7 are thus covered as not received.
  packet->SetBase(static_cast<uint16_t>(window_start_seq_ & 0xFFFF), it->second * 1000);
  packet->SetFeedbackSequenceNumber(feedback_sequence_++);
  const int64_t first_sequence = it->first;
  for (; it != packet_arrival_times_.end(); ++it) {
    // A refused arrival stays at or after the window start, so the next packet begins with it and
    // gets its own base time.
    if (!packet->AddReceivedPacket(static_cast<uint16_t>(it->first & 0xFFFF),
                                   it->second * 1000)) {
      // The first packet after the base always fits.
      RTC_CHECK(first_sequence != it->first);
      return true;
    }
    window_start_seq_ = it->first + 1;
  }
  return true;
}

void RemoteEstimatorProxy::OnBitrateChanged(int32_t bitrate_bps, uint32_t qos_mode) {
  if (!IsDefaultQosMode(static_cast<int32_t>(qos_mode))) return;
  rtc::CritScope lock(&lock_);
  // Feedback gets 5% of the bitrate: 100000 bps gives x = 5000 and 544000 / 5000 = 108.8, rounded
  // to 109 ms. The cap at 10880 keeps the interval from falling below 50 ms, and at x = 2176 both
  // branches give 250 ms.
  const double x = bitrate_bps * 0.05;
  if (x <= 2176) {
    send_interval_ms_ = kMaxIntervalMs;
  } else {
    send_interval_ms_ = static_cast<int64_t>(544000 / std::min(x, 10880.0) + 0.5);
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> twccinter bitchg:" << send_interval_ms_ << " this: " << this;
}

// Reports the change since the previous call, so two callers would split the numbers between them.
// If the highest number went from 10 to 20 and 9 packets came in, 1 of 10 is lost, 10%. Late
// packets can make the loss negative: after 10, receiving 8 and 11 gives 1 expected, 2 received
// and -1 lost.
bool RemoteEstimatorProxy::GetStats(Stats* stats) {
  rtc::CritScope lock(&lock_);
  const int64_t expected = highest_seq_ - last_highest_seq_;
  Stats out;
  if (expected != 0) {
    out.expected_packets = expected;
    out.lost_packets = last_packets_received_ - packets_received_ + expected;
    out.feedback_covered = feedback_covered_ - last_feedback_covered_;
    out.loss_percent =
        static_cast<int64_t>(static_cast<double>(out.lost_packets) / expected * 100);
  }
  last_highest_seq_ = highest_seq_;
  last_packets_received_ = packets_received_;
  last_feedback_covered_ = feedback_covered_;
  if (stats) *stats = out;
  return true;
}

void RemoteEstimatorProxy::Reset() {
  rtc::CritScope lock(&lock_);
  ResetLocked();
}

// The caller holds lock_. The interval also returns to its default until the next
// OnBitrateChanged.
void RemoteEstimatorProxy::ResetLocked() {
  last_send_time_ms_ = -1;
  media_ssrc_ = 0;
  feedback_sequence_ = 0;
  window_start_seq_ = -1;
  send_interval_ms_ = kDefaultIntervalMs;
  packets_received_ = highest_seq_ = feedback_covered_ = 0;
  last_packets_received_ = last_highest_seq_ = last_feedback_covered_ = 0;
  last_repeat_log_ms_ = 0;
  rep_twcc_seq_cnts_ = 0;
  packet_arrival_times_.clear();
  unwrapper_.Reset();
}

// Gives 0 both before the first packet and when feedback is overdue, never a negative wait.
int64_t RemoteEstimatorProxy::TimeUntilNextProcess() {
  rtc::CritScope lock(&lock_);
  if (last_send_time_ms_ == -1) return 0;
  const int64_t left = last_send_time_ms_ + send_interval_ms_ - clock_->TimeInMilliseconds();
  return left > 0 ? left : 0;
}

int64_t RemoteEstimatorProxy::feedback_interval_ms() const {
  rtc::CritScope lock(&lock_);
  return send_interval_ms_;
}

}  // namespace webrtc_qos
