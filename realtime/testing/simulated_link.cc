#include "realtime/testing/simulated_link.h"

#include <algorithm>

#include "realtime/remote_estimator/remote_estimator_proxy.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace sim {

namespace {

constexpr size_t kMaxPacketBytes = 1200;
constexpr size_t kAudioBytes = 100;
constexpr int64_t kAudioIntervalMs = 20;
constexpr int64_t kFrameIntervalMs = 40;

class ProxySource : public FeedbackSource, public TransportFeedbackSenderInterface {
 public:
  explicit ProxySource(webrtc::Clock* clock) : proxy_(clock, this) {}
  void OnArrival(uint32_t ssrc, uint16_t seq, int64_t arrival_us, size_t size) override {
    ReceivedRtpHeader header;
    header.ssrc = ssrc;
    header.has_transport_sequence_number = true;
    header.transport_sequence_number = seq;
    proxy_.IncomingPacket(arrival_us / 1000, size, header);
  }
  std::vector<std::vector<uint8_t>> Poll(int64_t) override {
    std::vector<std::vector<uint8_t>> out;
    out.swap(pending_);
    return out;
  }
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override {
    pending_.push_back(packet->Build());
    return true;
  }

 private:
  RemoteEstimatorProxy proxy_;
  std::vector<std::vector<uint8_t>> pending_;
};

}  // namespace

std::unique_ptr<FeedbackSource> MakeProxyFeedbackSource(webrtc::Clock* clock) {
  return std::make_unique<ProxySource>(clock);
}

SimulatedCall::SimulatedCall(const SimulatedLinkConfig& config,
                             std::unique_ptr<FeedbackSource> source)
    : config_(config), source_(std::move(source)), rng_(config.seed) {
  engine_config_.network_ok = true;
  cc_ = std::make_unique<SendSideCongestionControllerBbr>(&clock_, nullptr, this, 1000000, 50000,
                                                          5000000, &engine_config_, 4);
  if (!source_) source_ = MakeProxyFeedbackSource(&clock_);
  result_.packets_delivered.assign(config_.duration_ms / 1000 + 1, 0);
  result_.bits_delivered.assign(config_.duration_ms / 1000 + 1, 0);
  result_.feedbacks_received.assign(config_.duration_ms / 1000 + 1, 0);
  in_flight_.reserve(1 << 16);
}

SimulatedCall::~SimulatedCall() { cc_->ClearNetworkObserver(); }

void SimulatedCall::Start() {
  cc_->SetNetworkObserver(this);
  cc_->SetBweBitrates(50000, 1000000, 5000000);
  cc_->UpdateAllocationLimits(300000, 5000000);
}

LinkRunResult SimulatedCall::Run() {
  Advance(config_.duration_ms - ElapsedMs());
  result_.completed = ElapsedMs() >= config_.duration_ms;
  return result_;
}

void SimulatedCall::Advance(int64_t ms) {
  for (int64_t i = 0; i < ms; ++i) {
    clock_.AdvanceTimeMilliseconds(1);
    Step();
  }
}

size_t SimulatedCall::SecondIndex() {
  return std::min<size_t>(static_cast<size_t>(ElapsedMs() / 1000), result_.packets_delivered.size() - 1);
}

int64_t SimulatedCall::CapacityAt(int64_t elapsed_ms) const {
  int64_t capacity = config_.capacity_bps;
  for (const auto& [at, bps] : config_.capacity_steps) {
    if (elapsed_ms >= at) capacity = bps;
  }
  return capacity;
}

void SimulatedCall::Step() {
  const int64_t now_ms = clock_.TimeInMilliseconds();
  const int64_t now_us = clock_.TimeInMicroseconds();
  const int64_t elapsed = ElapsedMs();

  // Arrivals at the receiver.
  while (in_flight_head_ < in_flight_.size() && in_flight_[in_flight_head_].arrival_us <= now_us) {
    const InFlight& p = in_flight_[in_flight_head_++];
    source_->OnArrival(p.ssrc, p.transport_sequence_number, p.arrival_us, p.size);
    const size_t s = SecondIndex();
    ++result_.packets_delivered[s];
    result_.bits_delivered[s] += static_cast<int64_t>(p.size) * 8;
    result_.queue_delays_ms.emplace_back(p.send_ms, p.queue_delay_ms);
  }
  if (in_flight_head_ > 4096 && in_flight_head_ * 2 > in_flight_.size()) {
    in_flight_.erase(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(in_flight_head_));
    in_flight_head_ = 0;
  }
  for (std::vector<uint8_t>& bytes : source_->Poll(now_ms)) {
    returning_.push_back({now_ms + config_.delay_ms, std::move(bytes)});
  }
  // Feedback back at the sender.
  size_t kept = 0;
  for (size_t i = 0; i < returning_.size(); ++i) {
    if (returning_[i].due_ms > now_ms) {
      if (kept != i) returning_[kept] = std::move(returning_[i]);
      ++kept;
      continue;
    }
    const std::vector<uint8_t>& bytes = returning_[i].bytes;
    rtcp::CommonHeader header;
    rtcp::TransportFeedback feedback;
    if (header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header)) {
      cc_->OnTransportFeedback(feedback);
      ++result_.feedbacks_received[SecondIndex()];
      if (result_.first_computation_ms < 0 && cc_->feedback_seen()) {
        result_.first_computation_ms = elapsed;
      }
    }
  }
  returning_.resize(kept);

  // Media as the encoders produce it.
  PacedSender* pacer = cc_->Pacer();
  if (elapsed % kAudioIntervalMs == 0) {
    const uint16_t seq = audio_seq_++;
    queued_sizes_[{kAudioSsrc, seq}] = kAudioBytes;
    pacer->InsertPacket(0, kAudioSsrc, seq, now_ms, kAudioBytes, false, 0, 1, {-1, false}, false,
                        true);
  }
  if (elapsed % kFrameIntervalMs == 0 && target_bps_ > 0) {
    const int64_t video_bps = std::max<int64_t>(target_bps_ - 40000, 20000);
    size_t frame_bytes = static_cast<size_t>(video_bps / 8 / 25);
    const uint32_t frame_type = first_frame_ ? 3 : 4;
    first_frame_ = false;
    while (frame_bytes > 0) {
      const size_t n = std::min(frame_bytes, kMaxPacketBytes);
      frame_bytes -= n;
      const uint16_t seq = video_seq_++;
      queued_sizes_[{kVideoSsrc, seq}] = n;
      pacer->InsertPacket(3, kVideoSsrc, seq, now_ms, n, false, 0, frame_type, {0, false}, false,
                          frame_bytes == 0);
    }
  }
  if (pacer->TimeUntilNextProcess() <= 0) pacer->Process();
  if (cc_->TimeUntilNextProcess() <= 0) cc_->Process();

  if (elapsed % config_.sample_interval_ms == 0) {
    const SendSideCongestionControllerBbr::AppliedWindows w = cc_->LastAppliedWindows();
    LinkSample s;
    s.t_ms = elapsed;
    s.target_bps = target_bps_;
    s.pacing_bps = w.pacing_bps;
    s.congestion_window_bytes = w.congestion_window_bytes;
    s.queue_delay_ms = std::max<int64_t>(0, link_free_us_ - now_us) / 1000;
    result_.samples.push_back(s);
  }
}

void SimulatedCall::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                                     int64_t) {
  target_bps_ = target_bitrate_bps;
}

bool SimulatedCall::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t,
                                     bool, const PacingInfo& pacing_info) {
  auto it = queued_sizes_.find({ssrc, sequence_number});
  if (it == queued_sizes_.end()) return true;  // dropped by the pacer's own policy
  const size_t size = it->second;
  queued_sizes_.erase(it);
  SendToLink(ssrc, sequence_number, size, pacing_info);
  return true;
}

size_t SimulatedCall::TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) {
  const size_t size = std::min(std::max<size_t>(bytes, 50), kMaxPacketBytes);
  SendToLink(kVideoSsrc, padding_seq_++, size, pacing_info);
  return size;
}

void SimulatedCall::SendToLink(uint32_t ssrc, uint16_t rtp_sequence_number, size_t size,
                               const PacingInfo& pacing_info) {
  const uint16_t tsn = transport_seq_++;
  if (transport_seq_ == SentPacketNotice::kNoTransportSequenceNumber) transport_seq_ = 0;
  cc_->AddPacket(ssrc, tsn, size, pacing_info);
  const int64_t now_us = clock_.TimeInMicroseconds();
  SentPacketNotice notice;
  notice.rtp_sequence_number = rtp_sequence_number;
  notice.ssrc = ssrc;
  notice.transport_sequence_number = tsn;
  notice.send_time_ms = clock_.TimeInMilliseconds();
  cc_->OnSentPacket(notice);

  const int64_t queue_us = std::max<int64_t>(0, link_free_us_ - now_us);
  if (queue_us > config_.max_queue_ms * 1000) {
    ++result_.packets_dropped;
    return;
  }
  if (config_.loss_per_million > 0 && rng_() % 1000000u < config_.loss_per_million) {
    ++result_.packets_dropped;
    return;
  }
  const int64_t capacity = CapacityAt(ElapsedMs());
  const int64_t tx_us = static_cast<int64_t>(size) * 8 * 1000000 / capacity;
  link_free_us_ = std::max(link_free_us_, now_us) + tx_us;
  in_flight_.push_back({link_free_us_ + config_.delay_ms * 1000, ssrc, tsn, size, queue_us / 1000,
                        ElapsedMs()});
}

}  // namespace sim
}  // namespace webrtc_qos
