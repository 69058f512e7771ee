#pragma once
// A deterministic call over a simulated link, for congestion-control tests
// and benchmarks: one audio stream and one video source that follows the
// controller's target, sent as the engine sends them (send streams, RTP
// senders, packet router, pacer and send-side congestion controller of the
// transport controller) into a link with capacity, propagation delay, a
// drop-tail queue bounded in milliseconds, seeded random loss and capacity
// steps. A receiver returns transport-wide feedback as RTCP bytes, which the
// streams' RTCP receivers hand to the controller. Runs on a simulated clock,
// no sockets.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/pacing/paced_sender.h"

namespace webrtc_qos {
namespace sim {

// Receives packet arrivals and hands back transport-wide feedback packets as
// RTCP bytes.
class FeedbackSource {
 public:
  virtual ~FeedbackSource() = default;
  virtual void OnArrival(uint32_t ssrc, uint16_t transport_sequence_number, int64_t arrival_us,
                         size_t size) = 0;
  // Feedback due by `now_ms`.
  virtual std::vector<std::vector<uint8_t>> Poll(int64_t now_ms) = 0;
};

// Feedback written by the call's remote estimator proxy (every 50 ms).
std::unique_ptr<FeedbackSource> MakeProxyFeedbackSource(webrtc::Clock* clock);

struct SimulatedLinkConfig {
  int64_t capacity_bps = 4000000;
  int64_t delay_ms = 40;       // one way, both directions
  int64_t max_queue_ms = 300;  // drop-tail bound
  uint32_t loss_per_million = 0;
  uint32_t seed = 1;
  // (simulated ms from the start, new capacity)
  std::vector<std::pair<int64_t, int64_t>> capacity_steps;
  int64_t duration_ms = 60000;
  int64_t sample_interval_ms = 100;
  // On the real-time clock, driven from the caller's threads (see
  // SimulatedCall::PumpLink) instead of Run and Advance.
  bool real_time = false;
};

struct LinkSample {
  int64_t t_ms = 0;
  int64_t target_bps = 0;
  int64_t pacing_bps = 0;
  int64_t congestion_window_bytes = 0;
  int64_t queue_delay_ms = 0;        // link queue
  int64_t pacer_rate_bps = 0;        // the rate the pacer was given
  int64_t pacer_queue_ms = 0;        // the pacer's video queue
  int64_t sent_bps = 0;              // into the link since the last sample
  int64_t bytes_in_flight = 0;       // as the pacer counts it
};

struct LinkRunResult {
  std::vector<LinkSample> samples;
  // Per simulated second.
  std::vector<int64_t> packets_delivered;
  std::vector<int64_t> bits_delivered;
  std::vector<int64_t> feedbacks_received;  // feedback packets back at the sender
  // Queueing delay of every delivered packet, with its send time.
  std::vector<std::pair<int64_t, int64_t>> queue_delays_ms;
  int64_t packets_dropped = 0;
  int64_t first_computation_ms = -1;  // first target from feedback
  bool completed = false;
};

class SimulatedCall : public NetworkChangedObserver, public Transport {
 public:
  static constexpr uint32_t kAudioSsrc = 0x11110000;
  static constexpr uint32_t kVideoSsrc = 0x22220000;
  static constexpr int64_t kStartUs = 1000000000;

  // `source` null: the proxy.
  explicit SimulatedCall(const SimulatedLinkConfig& config,
                         std::unique_ptr<FeedbackSource> source = nullptr);
  ~SimulatedCall() override;

  // Registers the observer and applies the bounds the engine would.
  void Start();
  // Simulated clock: runs to the configured duration.
  LinkRunResult Run();
  // Simulated clock: runs `ms` more simulated milliseconds.
  void Advance(int64_t ms);
  // A copy of what was recorded so far.
  LinkRunResult result();

  // Real time, each from any one thread: arrivals at the receiver, the
  // encoders' output and the samples due by now; and the feedback due back at
  // the sender, handed to the streams' RTCP receivers. The pacer and the
  // controller are ticked by the caller's process threads.
  void PumpLink();
  void DeliverDueFeedback();
  int64_t ElapsedMs() const { return clock_->TimeInMilliseconds() - start_ms_; }

  webrtc::Clock* clock() { return clock_; }
  SendSideCongestionControllerBbr& controller() { return transport_->congestion_controller(); }
  RtpTransportControllerSend& transport_controller() { return *transport_; }
  QosEngineConfig& engine_config() { return engine_config_; }
  int64_t current_target_bps() const { return target_bps_.load(); }

  // NetworkChangedObserver: the encoders follow the target.
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                        int64_t) override;
  // Transport: the RTP senders send into the link.
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override;
  // Sender reports are not modelled.
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

 private:
  struct InFlight {
    int64_t arrival_us;
    uint32_t ssrc;
    uint16_t transport_sequence_number;
    size_t size;
    int64_t queue_delay_ms;
    int64_t send_ms;
  };
  struct ReturningFeedback {
    int64_t due_ms;
    std::vector<uint8_t> bytes;
  };

  void Step();
  void SendMediaDue(int64_t now_ms, int64_t elapsed);
  void SampleDue(int64_t elapsed);
  void SendAudioFrame(int64_t now_ms);
  void SendVideoFrame(int64_t now_ms);
  int64_t CapacityAt(int64_t elapsed_ms) const;
  size_t SecondIndexLocked(int64_t elapsed) const;

  const SimulatedLinkConfig config_;
  // Simulated mode only: a simulated clock is the process's time source
  // while it lives.
  std::unique_ptr<webrtc::SimulatedClock> sim_clock_;
  webrtc::Clock* const clock_;
  const int64_t start_ms_;
  QosEngineConfig engine_config_;
  AudioUplinkDelayStats uplink_stats_{clock_};
  std::unique_ptr<RtpTransportControllerSend> transport_;
  std::unique_ptr<AudioSendStream> audio_;
  std::unique_ptr<VideoSendStream> video_;
  std::unique_ptr<FeedbackSource> source_;
  std::mt19937 rng_;

  std::atomic<int64_t> target_bps_{0};
  // The encoders' and the sampler's schedule (the pumping thread only).
  int64_t next_audio_ms_ = 20;
  int64_t next_frame_ms_ = 40;
  int64_t next_sample_ms_ = 0;
  uint32_t frames_sent_ = 0;
  uint32_t audio_frames_sent_ = 0;
  std::vector<uint8_t> frame_buffer_;
  std::vector<uint8_t> audio_payload_;

  // The link, the receiver and the records: reached from the pacer's thread
  // (SendRtp), the pumping thread and the feedback thread. Never held while
  // calling into the streams or the controller.
  std::mutex link_mu_;
  int64_t link_free_us_ = 0;
  int64_t bytes_sent_since_sample_ = 0;
  std::vector<InFlight> in_flight_;  // arrival order
  size_t in_flight_head_ = 0;
  std::vector<ReturningFeedback> returning_;
  LinkRunResult result_;
};

}  // namespace sim
}  // namespace webrtc_qos
