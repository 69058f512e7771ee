#pragma once
// What the RTP sender calls: the pacer, the transport-wide number allocator,
// the congestion controller's feedback side, the statistics observers and
// the video sender it owns for a video stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtp_format.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"

namespace webrtc_qos {

// Frame type of resent packets; the media frame types are in rtp_format.h.
constexpr uint32_t kRetransmissionFrame = 5;
const char* FrameTypeName(uint32_t frame_type);

// Pacer priorities.
enum PacketPriority : int32_t {
  kAudioPriority = 0,
  kRetransmissionPriority = 2,
  kVideoPriority = 3,
};

// Temporal layer and long-term-reference recovery mark of a queued packet.
struct PacedLayerInfo {
  int32_t temporal_id = -1;
  bool ltr = false;
};

// The pacer as the RTP senders see it.
class RtpPacketSender {
 public:
  virtual ~RtpPacketSender() = default;
  virtual void InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                            int64_t capture_time_ms, uint64_t bytes, bool retransmission) = 0;
  virtual void InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                            int64_t capture_time_ms, uint64_t bytes, bool retransmission,
                            int64_t resend_number, uint32_t frame_type, PacedLayerInfo layer,
                            bool is_screen, bool marker) = 0;
  virtual void CleanPacedAllVideoBuffer(bool is_screen) = 0;
  virtual void RequestTemporalLayerDrop(bool is_screen, int32_t temporal_id) = 0;
  virtual int64_t AudioRetransmissionQueueMs() const = 0;
  virtual int64_t VideoRetransmissionQueueMs() const = 0;
  virtual int64_t ScreenRetransmissionQueueMs() const = 0;
  virtual int64_t AudioQueueMs() const = 0;
  virtual int64_t AudioOldestWaitMs() const = 0;
  virtual int64_t VideoQueueMs() const = 0;
  virtual int64_t VideoOldestWaitMs() const = 0;
  virtual int64_t ScreenQueueMs() const = 0;
  virtual int64_t ScreenOldestWaitMs() const = 0;
  virtual void LastCleanTimeMs(int64_t* video_ms, int64_t* screen_ms) const = 0;
};

// Hands out the transport-wide sequence numbers shared by all streams.
class TransportSequenceNumberAllocator {
 public:
  virtual ~TransportSequenceNumberAllocator() = default;
  virtual uint16_t AllocateSequenceNumber() = 0;
};

// The congestion controller's view of the network, as the video sender gets it.
struct NetworkParameters {
  uint32_t bitrate_bps = 0;
  uint8_t congestion_loss_rate = 0;
  uint8_t background_loss_rate = 0;
  uint8_t is_more_like_congestion = 0;
  int64_t rtt_ms = 0;
  uint8_t downlink_loss_rate = 0;
  uint64_t extra = 0;  // passed through unused
};

struct FrameCounts {
  uint32_t key_frames = 0;
  uint32_t delta_frames = 0;
};

class FrameCountObserver {
 public:
  virtual ~FrameCountObserver() = default;
  virtual void FrameCountUpdated(const FrameCounts& counts, uint32_t ssrc) = 0;
};

class SendSideDelayObserver {
 public:
  virtual ~SendSideDelayObserver() = default;
  virtual void SendSideDelayUpdated(int avg_delay_ms, int max_delay_ms, uint32_t ssrc) = 0;
};

class SendPacketObserver {
 public:
  virtual ~SendPacketObserver() = default;
  virtual void OnSendPacket(uint16_t packet_id, int64_t capture_time_ms, uint32_t ssrc) = 0;
};

class BitrateStatisticsObserver {
 public:
  virtual ~BitrateStatisticsObserver() = default;
  virtual void Notify(uint32_t total_bitrate_bps, uint32_t retransmit_bitrate_bps,
                      uint32_t ssrc) = 0;
};

class OverheadObserver {
 public:
  virtual ~OverheadObserver() = default;
  virtual void OnOverheadChanged(size_t overhead_bytes_per_packet) = 0;
};

class StreamDataCountersCallback {
 public:
  virtual ~StreamDataCountersCallback() = default;
  virtual void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) = 0;
};

// A registered payload type.
struct PayloadRecord {
  char name[32] = {};
  bool audio = false;
  uint32_t frequency = 0;  // audio
  uint64_t channels = 0;   // audio
  uint32_t rate = 0;       // audio
  uint32_t codec_type = 0;  // video: 1 generic, 2 VP8, 3 VP9, 4 H264, 5 HEVC

  static PayloadRecord Audio(const std::string& name, uint32_t frequency, uint64_t channels,
                             uint32_t rate);
  static PayloadRecord Video(const std::string& name, uint32_t codec_type);
};

struct PlayoutDelay {
  int32_t min_ms = -1;
  int32_t max_ms = -1;
};

// Capture-to-send deltas of a frame (ms, each 16 bits) and a flags byte;
// the timing extension is written when the flags are non-zero.
struct VideoSendTiming {
  uint16_t encode_start_delta_ms = 0;
  uint16_t encode_finish_delta_ms = 0;
  uint16_t packetization_finish_delta_ms = 0;
  uint16_t pacer_exit_delta_ms = 0;
  uint8_t flags = 0;
};

// Content types.
enum VideoContentType : uint8_t { kContentUnspecified = 0, kContentScreen = 1 };

// An encoded video frame's header as the RTP senders read it.
struct RTPVideoHeader {
  PlayoutDelay playout_delay;
  bool is_hardware_encoder = false;
  int32_t picture_id = -1;  // -1 none
  RTPVideoTypeHeader codec_header;
  int rotation = 0;  // degrees: 0, 90, 180 or 270
  uint8_t content_type = kContentUnspecified;
  VideoSendTiming video_timing;
  uint32_t codec = 0;  // codec type, as in RtpVideoCodecTypes
  int8_t temporal_idx = -1;  // -1 none
  int16_t refpicid_delta = -1;  // reference picture id delta, -1 none
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
  uint8_t key_frame_flag = 0;
  uint8_t layer = 0;
  uint8_t fbeg = 0;  // logged only
};

// Forward-error-correction parameters of one frame kind; stored only.
struct FecProtectionParams {
  uint32_t fec_rate = 0;
  uint32_t max_fec_frames = 1;
  uint32_t fec_mask_type = 0;
};

class RTPSender;

// The video half of a video stream's RTP sender.
class RtpVideoSenderInterface {
 public:
  virtual ~RtpVideoSenderInterface() = default;
  virtual PayloadRecord CreateVideoPayload(const std::string& name, int8_t payload_type) = 0;
  virtual bool SendVideo(uint32_t codec_type, uint32_t frame_type, int8_t payload_type,
                         uint32_t rtp_timestamp, int64_t capture_time_ms, const uint8_t* payload,
                         size_t size, const RTPFragmentationHeader* fragmentation,
                         const RTPVideoHeader* video_header) = 0;
  virtual uint32_t VideoCodecType() const = 0;
  virtual void SetVideoCodecType(uint32_t codec_type) = 0;
  virtual int RedPayloadType() const = 0;
  virtual int UlpfecPayloadType() const = 0;
  virtual int RsFecPayloadType() const = 0;
  virtual void OnChangedNetworkParameters(const NetworkParameters& parameters) = 0;
  virtual bool RegisterRtpHeaderExtension(uint32_t type, uint8_t id) = 0;
  virtual int32_t DeregisterRtpHeaderExtension(uint32_t type) = 0;
  virtual uint32_t VideoBitrateSent() const = 0;
  virtual uint32_t FecOverheadRate() const = 0;
  // Protection and retransmission settings forwarded by the module.
  virtual void SetUlpfecConfig(int /*red_payload_type*/, int /*ulpfec_payload_type*/) {}
  virtual void SetRsFecConfig(int /*red_payload_type*/, int /*rsfec_payload_type*/) {}
  virtual void SetFecParameters(const FecProtectionParams& /*delta*/,
                                const FecProtectionParams& /*key*/) {}
  virtual void SetSelectiveRetransmissions(uint32_t /*settings*/) {}
  virtual int SelectiveRetransmissions() const { return -1; }
};

}  // namespace webrtc_qos
