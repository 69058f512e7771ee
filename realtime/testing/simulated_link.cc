/*
 * Runs an audio and a video send stream with their congestion controller against a bottleneck link
 * that exists just as arithmetic on timestamps. SendRtp works out when each packet leaves the
 * queue and reaches the receiver; PumpLink hands due arrivals to the feedback source and queues
 * its reports, and DeliverDueFeedback returns them to the streams after the return delay. The
 * controller's new target comes back through OnNetworkChanged and sets the size of the next video
 * frames, which closes the loop. Start must precede Run or Advance, which move the simulated clock
 * in 1 ms steps. link_mu_ guards the packets on the link and the results.
 */
#include "realtime/testing/simulated_link.h"

#include <algorithm>

#include "realtime/call/encoded_image.h"
#include "realtime/remote_estimator/remote_estimator_proxy.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace sim {

namespace {

// Audio payload: with the RTP header and its extensions a packet is about
// 100 bytes on the wire.
constexpr size_t kAudioPayloadBytes = 72;
// These intervals are tied to numbers further down: 20 ms is 960 samples at 48 kHz, and 40 ms is
// 25 frames per second or 3600 ticks of the 90 kHz video clock. Changing one means changing the
// timestamp steps, the frame rate and the frame size division too.
constexpr int64_t kAudioIntervalMs = 20;
constexpr int64_t kFrameIntervalMs = 40;
constexpr int kAudioPayloadType = 111;
constexpr int kVideoPayloadType = 96;

std::vector<RtpExtensionConfig> LinkExtensions() {
  return {{kRtpExtAudioLevelUri, 2, 0},
          {kRtpExtAbsoluteSendTimeUri, 3, 0},
          {kRtpExtTransportSequenceNumberUri, 5, 0}};
}

// Receiver side built on RemoteEstimatorProxy. Arrivals go into the proxy, which calls back
// SendTransportFeedback on this same object; the serialized reports wait in pending_ until Poll
// takes them all.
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
    : config_(config),
      sim_clock_(config.real_time ? nullptr : std::make_unique<webrtc::SimulatedClock>(kStartUs)),
      clock_(config.real_time ? webrtc::Clock::GetRealTimeClock() : sim_clock_.get()),
      start_ms_(clock_->TimeInMilliseconds()),
      source_(std::move(source)),
      rng_(config.seed) {
  // Both streams keep raw pointers to engine_config_, the transport controller, the clock and this
  // object, and their outgoing packets come back through SendRtp.
  engine_config_.network_ok = true;
  next_sample_ms_ = config_.sample_interval_ms;
  transport_ = std::make_unique<RtpTransportControllerSend>(clock_, nullptr, 1000000, 50000,
                                                            5000000, &engine_config_, 4);
  SendStreamConfig base;
  base.engine_config = &engine_config_;
  base.cname = "lumen-sim";
  base.rtp_extensions = LinkExtensions();
  base.transport_controller = transport_.get();
  base.transport = this;
  base.clock = clock_;

  SendStreamConfig audio = base;
  audio.ssrc = kAudioSsrc;
  audio.track_id = "sim_audio";
  audio.audio_payload_type = kAudioPayloadType;
  audio.audio_payload_name = "MPEG4-GENERIC";
  audio.audio_sampling_frequency = 48000;
  audio.audio_channels = 2;
  audio.audio_default_bitrate_bps = 40000;
  audio_ = std::make_unique<AudioSendStream>(audio, &uplink_stats_);

  SendStreamConfig video = base;
  video.ssrc = kVideoSsrc;
  video.track_id = "sim_video_camera";
  video.payload_name = "H264";
  video.video_payload_type = kVideoPayloadType;
  video.video_max_bitrate_bps = 5000000;
  video.video_min_bitrate_bps = 300000;
  video.width = 1280;
  video.height = 720;
  video.frame_rate = 25;
  video_ = std::make_unique<VideoSendStream>(video);

  // A null source selects the proxy-based one.
  if (!source_) source_ = MakeProxyFeedbackSource(clock_);
  // One slot per second plus one, so a 30,000 ms run has 31 and a packet arriving exactly at the
  // end still has a slot.
  result_.packets_delivered.assign(config_.duration_ms / 1000 + 1, 0);
  result_.bits_delivered.assign(config_.duration_ms / 1000 + 1, 0);
  result_.feedbacks_received.assign(config_.duration_ms / 1000 + 1, 0);
  in_flight_.reserve(1 << 16);
  audio_payload_.assign(kAudioPayloadBytes, 0x5A);
}

SimulatedCall::~SimulatedCall() {
  // The observer goes first so that no target change reaches an object being torn down. The
  // streams go before transport_, whose raw pointer they were given.
  controller().ClearNetworkObserver();
  video_.reset();
  audio_.reset();
  transport_.reset();
}

void SimulatedCall::Start() {
  SendSideCongestionControllerBbr& cc = controller();
  // Set before the bitrates, so that a target reported while they are applied already reaches
  // OnNetworkChanged.
  cc.SetNetworkObserver(this);
  cc.SetBweBitrates(50000, 1000000, 5000000);
  cc.UpdateAllocationLimits(300000, 5000000);
  audio_->Start();
  video_->Start();
}

LinkRunResult SimulatedCall::Run() {
  // Runs just what is left, so a test may Advance part of the way, inspect result() and then call
  // Run.
  Advance(config_.duration_ms - ElapsedMs());
  std::lock_guard<std::mutex> lock(link_mu_);
  result_.completed = ElapsedMs() >= config_.duration_ms;
  return result_;
}

// Needs the simulated clock, which does not exist when config_.real_time is set.
void SimulatedCall::Advance(int64_t ms) {
  for (int64_t i = 0; i < ms; ++i) {
    sim_clock_->AdvanceTimeMilliseconds(1);
    Step();
  }
}

LinkRunResult SimulatedCall::result() {
  std::lock_guard<std::mutex> lock(link_mu_);
  LinkRunResult copy = result_;
  copy.completed = ElapsedMs() >= config_.duration_ms;
  return copy;
}

// Clamps at both ends: 2500 ms gives slot 2, a negative time slot 0, and anything past the run the
// last slot. The callers hold link_mu_.
size_t SimulatedCall::SecondIndexLocked(int64_t elapsed) const {
  return std::min<size_t>(static_cast<size_t>(std::max<int64_t>(elapsed, 0) / 1000),
                          result_.packets_delivered.size() - 1);
}

// The last entry in list order whose time has passed wins, so capacity_steps must be in ascending
// time. With steps at 5000 and 10000 ms, 7000 ms gives the first step's rate and 12000 ms the
// second's.
int64_t SimulatedCall::CapacityAt(int64_t elapsed_ms) const {
  int64_t capacity = config_.capacity_bps;
  for (const auto& [at, bps] : config_.capacity_steps) {
    if (elapsed_ms >= at) capacity = bps;
  }
  return capacity;
}

// The order matters within a millisecond: feedback is applied before media is produced, and media
// is produced before the pacer runs, so a new frame can start leaving in the same step.
void SimulatedCall::Step() {
  PumpLink();
  DeliverDueFeedback();
  const int64_t elapsed = ElapsedMs();
  SendMediaDue(clock_->TimeInMilliseconds(), elapsed);
  SendSideCongestionControllerBbr& cc = controller();
  PacedSender* pacer = cc.Pacer();
  if (pacer->TimeUntilNextProcess() <= 0) pacer->Process();
  if (cc.TimeUntilNextProcess() <= 0) cc.Process();
  SampleDue(elapsed);
}

void SimulatedCall::PumpLink() {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int64_t now_us = clock_->TimeInMicroseconds();
  const int64_t elapsed = now_ms - start_ms_;
  {
    // The source's OnArrival and Poll run under this lock, so they must not call back into methods
    // here that take it.
    std::lock_guard<std::mutex> lock(link_mu_);
    // Arrivals at the receiver.
    while (in_flight_head_ < in_flight_.size() &&
           in_flight_[in_flight_head_].arrival_us <= now_us) {
      // Stopping at the first packet not yet due is enough, because link_free_us_ never moves back
      // and the delay is constant, which keeps in_flight_ sorted by arrival.
      const InFlight& p = in_flight_[in_flight_head_++];
      source_->OnArrival(p.ssrc, p.transport_sequence_number, p.arrival_us, p.size);
      const size_t s = SecondIndexLocked(elapsed);
      ++result_.packets_delivered[s];
      result_.bits_delivered[s] += static_cast<int64_t>(p.size) * 8;
      result_.queue_delays_ms.emplace_back(p.send_ms, p.queue_delay_ms);
    }
    // Drops the consumed front once it is over half of the vector, so each erase moves fewer
    // entries than it removes. With 5000 consumed of 9000, 4000 move; with 5000 of 12,000, nothing
    // happens yet.
    if (in_flight_head_ > 4096 && in_flight_head_ * 2 > in_flight_.size()) {
      in_flight_.erase(in_flight_.begin(),
                       in_flight_.begin() + static_cast<std::ptrdiff_t>(in_flight_head_));
      in_flight_head_ = 0;
    }
    for (std::vector<uint8_t>& bytes : source_->Poll(now_ms)) {
      // The return path adds the fixed delay, with no queue, loss or capacity limit.
      returning_.push_back({now_ms + config_.delay_ms, std::move(bytes)});
    }
  }
  // On the real clock this call also produces media and samples. It does so after the lock is
  // released, since SampleDue takes link_mu_ itself.
  if (config_.real_time) {
    SendMediaDue(now_ms, elapsed);
    SampleDue(elapsed);
  }
}

void SimulatedCall::DeliverDueFeedback() {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  std::vector<std::vector<uint8_t>> due;
  {
    std::lock_guard<std::mutex> lock(link_mu_);
    size_t kept = 0;
    for (size_t i = 0; i < returning_.size(); ++i) {
      if (returning_[i].due_ms > now_ms) {
        // Compacts in place, keeping the order of what stays. With due times 10, 30, 20 at time
        // 20, the first and third are taken and 30 moves to the front. The index check avoids
        // moving an entry onto itself.
        if (kept != i) returning_[kept] = std::move(returning_[i]);
        ++kept;
        continue;
      }
      due.push_back(std::move(returning_[i].bytes));
    }
    returning_.resize(kept);
  }
  // Delivery happens without link_mu_, which is taken again below for each packet's result and by
  // SendRtp.
  for (const std::vector<uint8_t>& bytes : due) {
    // As the engine does: every stream's RTCP receiver sees the packet, and
    // the one whose media it reports hands it to the controller.
    audio_->DeliverRtcp(bytes.data(), bytes.size());
    video_->DeliverRtcp(bytes.data(), bytes.size());
    const bool seen = controller().feedback_seen();
    const int64_t elapsed = ElapsedMs();
    std::lock_guard<std::mutex> lock(link_mu_);
    ++result_.feedbacks_received[SecondIndexLocked(elapsed)];
    // A negative value means not yet set, so just the first report after which the controller has
    // seen feedback is timed.
    if (result_.first_computation_ms < 0 && seen) result_.first_computation_ms = elapsed;
  }
}

// Each loop catches up on intervals missed since the last call. Frames sent late together share
// now_ms as capture time, while their RTP timestamps still advance by a full interval each.
void SimulatedCall::SendMediaDue(int64_t now_ms, int64_t elapsed) {
  // Media as the encoders produce it.
  while (elapsed >= next_audio_ms_) {
    SendAudioFrame(now_ms);
    next_audio_ms_ += kAudioIntervalMs;
  }
  while (elapsed >= next_frame_ms_) {
    // With no target the frame is skipped but its slot is used up, so no burst follows once a
    // target arrives.
    if (target_bps_.load() > 0) SendVideoFrame(now_ms);
    next_frame_ms_ += kFrameIntervalMs;
  }
}

void SimulatedCall::SampleDue(int64_t elapsed) {
  if (elapsed < next_sample_ms_) return;
  // Keeps samples on multiples of the interval even when a call comes late: with 100 ms, a sample
  // at 250 is followed by one due at 300. The interval must not be zero.
  next_sample_ms_ = elapsed - elapsed % config_.sample_interval_ms + config_.sample_interval_ms;
  SendSideCongestionControllerBbr& cc = controller();
  PacedSender* pacer = cc.Pacer();
  const SendSideCongestionControllerBbr::AppliedWindows w = cc.LastAppliedWindows();
  LinkSample s;
  s.t_ms = elapsed;
  s.target_bps = target_bps_.load();
  s.pacing_bps = w.pacing_bps;
  s.congestion_window_bytes = w.congestion_window_bytes;
  s.pacer_rate_bps = static_cast<int64_t>(pacer->pacing_bitrate_kbps()) * 1000;
  s.pacer_queue_ms = pacer->VideoQueueMs();
  s.bytes_in_flight = pacer->outstanding_bytes();
  const int64_t now_us = clock_->TimeInMicroseconds();
  std::lock_guard<std::mutex> lock(link_mu_);
  // The backlog still to be sent at the bottleneck, without the propagation delay.
  s.queue_delay_ms = std::max<int64_t>(0, link_free_us_ - now_us) / 1000;
  // Counts bytes handed to the link, including packets it then drops: 12,500 bytes over 100 ms
  // give 1,000,000 bps.
  s.sent_bps = bytes_sent_since_sample_ * 8 * 1000 / config_.sample_interval_ms;
  bytes_sent_since_sample_ = 0;
  result_.samples.push_back(s);
}

void SimulatedCall::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                                     int64_t) {
  // Stored for SendVideoFrame and the samples; the other arguments are ignored.
  target_bps_ = target_bitrate_bps;
}

void SimulatedCall::SendAudioFrame(int64_t now_ms) {
  AudioFrameRecord frame;
  frame.rtp_timestamp = audio_frames_sent_ * 960;
  frame.capture_time_us = now_ms * 1000;
  frame.payload_type = kAudioPayloadType;
  frame.data = audio_payload_.data();
  frame.size = static_cast<uint32_t>(audio_payload_.size());
  frame.audio_level = 30;
  frame.audio_level_value = 0.5f;
  audio_->SendAudioData(frame);
  ++audio_frames_sent_;
}

// One H.264 access unit of a single slice, sized to the target less the
// audio, as an encoder following the target would produce.
void SimulatedCall::SendVideoFrame(int64_t now_ms) {
  // The 40,000 matches the audio stream's configured bitrate. A target of 1,000,000 bps leaves
  // 960,000 for video, or 4800 bytes per frame; the floor of 20,000 bps still gives 100 bytes.
  const int64_t video_bps = std::max<int64_t>(target_bps_.load() - 40000, 20000);
  const size_t payload = static_cast<size_t>(video_bps / 8 / 25);
  const bool key = frames_sent_ == 0;
  // The five extra bytes are the Annex B start code and the NAL header, 0x65 for an IDR slice or
  // 0x41 for a non-IDR one. The 0xAA filler cannot form another start code, so the frame stays a
  // single NAL unit.
  frame_buffer_.assign(payload + 5, 0xAA);
  frame_buffer_[0] = frame_buffer_[1] = frame_buffer_[2] = 0;
  frame_buffer_[3] = 1;
  frame_buffer_[4] = key ? 0x65 : 0x41;
  EncodedImage image;
  image._frameType = key ? kVideoFrameKey : kVideoFrameDelta;
  image._timeStamp = frames_sent_ * 3600;
  image.capture_time_ms_ = now_ms;
  image._buffer = frame_buffer_.data();
  image._length = image._size = frame_buffer_.size();
  CodecSpecificInfo info;
  info.H264.picture_id = static_cast<uint16_t>(frames_sent_);
  info.H264.temporal_idx = 0;
  info.H264.frame_info[3] = key;
  VideoFrameInfo frame_info{30};
  video_->onEncodedFrame(image, &info, nullptr, &frame_info);
  ++frames_sent_;
}

// Returns true for dropped packets too, and reports them to the controller as sent, so the sender
// can learn of a loss just from the feedback.
bool SimulatedCall::SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) {
  (void)packet;
  const int64_t now_us = clock_->TimeInMicroseconds();
  // As the engine does after handing a packet on.
  controller().OnSentPacket(SentPacketNotice::For(options, clock_->TimeInMilliseconds()));

  const int64_t elapsed = ElapsedMs();
  std::lock_guard<std::mutex> lock(link_mu_);
  bytes_sent_since_sample_ += static_cast<int64_t>(length);
  const int64_t queue_us = std::max<int64_t>(0, link_free_us_ - now_us);
  // Tail drop, measured as waiting time rather than bytes. It comes before the random loss, so
  // packets refused here draw no random number.
  if (queue_us > config_.max_queue_ms * 1000) {
    ++result_.packets_dropped;
    return true;
  }
  // A value of 10,000 loses about 1 %. Lost packets take no time on the link.
  if (config_.loss_per_million > 0 && rng_() % 1000000u < config_.loss_per_million) {
    ++result_.packets_dropped;
    return true;
  }
  const int64_t capacity = CapacityAt(elapsed);
  // The whole packet is sent at the capacity of the moment it is queued, so a later step does not
  // change packets already waiting; capacity must be above zero. At 1 Mbps, 1250 bytes take 10,000
  // us: if the link is busy for another 4000 us, it becomes free 14,000 us from now and the
  // recorded queue delay is 4 ms.
  const int64_t tx_us = static_cast<int64_t>(length) * 8 * 1000000 / capacity;
  link_free_us_ = std::max(link_free_us_, now_us) + tx_us;
  // A packet with a negative id uses up link time but is never delivered, and counts neither as
  // delivered nor as dropped.
  if (options.packet_id >= 0) {
    in_flight_.push_back({link_free_us_ + config_.delay_ms * 1000, options.ssrc,
                          static_cast<uint16_t>(options.packet_id), length, queue_us / 1000,
                          elapsed});
  }
  return true;
}

}  // namespace sim
}  // namespace webrtc_qos
