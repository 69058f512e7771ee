#pragma once
// What the send streams, the call and congestion control hand to the QoS
// engine: the per-stream configuration and the engine's transport,
// observers and callbacks. The engine implements the interfaces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace rtc {
class Thread;
}  // namespace rtc

namespace webrtc_qos {

struct QosEngineConfig;
class VornSubscriptionList;

// Handed to the transport with every RTP packet.
struct PacketOptions {
  int32_t packet_id = -1;  // transport-wide sequence number, -1 when none
  bool marker = false;
  uint8_t payload_type = 0;
  uint8_t padding = 0;  // non-zero when the packet carries padding
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// The engine's transport. True when the bytes were handed on.
class Transport {
 public:
  virtual bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) = 0;
  virtual bool SendRtcp(const uint8_t* packet, size_t length) = 0;
  virtual ~Transport() = default;
};

// The engine's network observer, as the congestion controller calls it:
// (target bitrate, first loss byte, fraction lost 0..255, flag, round-trip
// time ms, probing interval ms). The engine takes (a + b) / 256 as the loss.
class NetworkChangedObserver {
 public:
  virtual void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t loss_b,
                                bool flag, int64_t rtt_ms, int64_t probing_interval_ms) = 0;
  virtual void OnNetworkInvalidation() {}
  virtual ~NetworkChangedObserver() = default;
};

// The engine's statistics events: ms since the stream was created, SSRC.
class StatsEventCallback {
 public:
  virtual void OnFirstVideoPacketSent(int64_t elapsed_ms, uint32_t ssrc) = 0;
  virtual void OnFirstVideoFrameSent(int64_t elapsed_ms, uint32_t ssrc) = 0;
  virtual void OnFirstAudioPacketSent(int64_t elapsed_ms, uint32_t ssrc) = 0;
  virtual void OnFirstAudioFrameSent(int64_t elapsed_ms, uint32_t ssrc) = 0;
  virtual ~StatsEventCallback() = default;
};

namespace rtcp {
class ReceiverReport;
}  // namespace rtcp

// Notifications the engine relays to the server (real sequence numbers and
// the like); its operations come with the RTCP code that calls them.
class NotifyCallback {
 public:
  // A receiver report whose blocks (extended highest sequence number and
  // cumulative loss) go to the server instead of the wire.
  virtual void NotifyCallbackRealSn(const std::string& media, bool need_ack, uint32_t remote_ssrc,
                                    const rtcp::ReceiverReport& report) {
    (void)media, (void)need_ack, (void)remote_ssrc, (void)report;
  }
  // A track's screen-content or rcc coding was switched off.
  virtual void NotifyCallbackScc(const std::string& track_id, uint8_t need_ack, uint32_t ssrc) {
    (void)track_id, (void)need_ack, (void)ssrc;
  }
  virtual void NotifyCallbackRcc(const std::string& track_id, uint8_t need_ack, uint32_t ssrc) {
    (void)track_id, (void)need_ack, (void)ssrc;
  }
  virtual ~NotifyCallback() = default;
};

// The video dynamic control's decisions, fields in this order.
struct UpdateStatusResult {
  uint32_t ssrc = 0;
  uint32_t bitrate = 0;  // bps
  uint16_t fps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t max_qp = 0;
  uint8_t min_qp = 0;
  uint8_t same_min_max_qp_svc = 0;  // network-QP flag
  uint8_t svc_layers = 0;
  uint8_t remove_ns = 0;  // VBCM value
  uint8_t fast_qp = 0;
};

struct UpdateEventResult {
  uint32_t ssrc = 0;
  uint8_t drop = 0;      // the frame was dropped
  uint8_t key = 0;       // key frame requested
  uint64_t ltr_value = 0;  // 0 none, else the RPSI value as received
};

// Implemented by the engine; each call copies the record it is handed.
class VideoDynamicObserver {
 public:
  virtual void OnVideoStatusStrategy(uint32_t ssrc, UpdateStatusResult& result) = 0;
  virtual void OnVideoEventStrategy(uint32_t ssrc, UpdateEventResult& result) = 0;
  virtual void OnTriggerBWStragtegy(uint32_t ssrc) = 0;
  virtual ~VideoDynamicObserver() = default;
};

// The audio dynamic control's result: four 32-bit fields in this order.
struct AudioUpdateResult {
  uint32_t ssrc = 0;
  uint32_t tar_br = 0;      // target audio bitrate, bps
  int32_t tar_red = 0;      // RED copies
  uint32_t tar_red_br = 0;  // full send rate with RED and overhead, bps
};

// The engine's audio strategy consumer: passes a changed result on to the
// network SDK's audio strategy callback.
class AudioStrategyConsumer {
 public:
  virtual void OnAudioStrategy(const AudioUpdateResult& result) = 0;
  virtual ~AudioStrategyConsumer() = default;
};

struct RtpExtensionConfig {
  std::string uri;
  int32_t id = 0;
  uint8_t flag = 0;
};

// Per-stream configuration built by the engine and copied by each send stream.
struct SendStreamConfig {
  uint32_t ssrc = 0;
  std::string track_id;
  uint32_t layer_index = 0;  // 4 = screen share
  uint32_t qos_mode = 4;
  QosEngineConfig* engine_config = nullptr;
  std::string cname;
  int fec_payload_type = -1;
  int red_payload_type = -1;
  std::vector<RtpExtensionConfig> rtp_extensions;
  std::string payload_name;
  int video_payload_type = -1;
  void* transport_controller = nullptr;
  Transport* transport = nullptr;
  rtc::Thread* fec_thread = nullptr;  // written by the call for video
  StatsEventCallback* stats_event_callback = nullptr;
  NotifyCallback* notify_callback = nullptr;
  webrtc::Clock* clock = nullptr;
  int video_codec = 2;  // 2 H.264, 3 HEVC
  bool screen = false;
  uint32_t video_max_bitrate_bps = 0;
  uint32_t video_min_bitrate_bps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t frame_rate = 0;
  uint16_t audio_payload_type = 0;
  std::string audio_payload_name;
  uint32_t audio_sampling_frequency = 0;
  uint8_t audio_channels = 0;
  uint32_t audio_default_bitrate_bps = 0;  // the audio codec's default bitrate
  VornSubscriptionList* subscription_list = nullptr;  // owned by the engine handle
};

}  // namespace webrtc_qos
