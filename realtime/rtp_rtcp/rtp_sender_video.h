/*
 * Declares the object that an RTPSender hands whole encoded frames to through
 * RtpVideoSenderInterface, and that passes numbered packets on through the raw RTPSender pointer
 * it was given. For each frame it weighs the header's temporal layer against the pacer levels in
 * the shared QosEngineConfig, then splits what is left into packets. State lies in groups, each
 * beside its own lock: codec and FEC settings, bitrate counters, the first-frame flag, and network
 * parameters with frame counts.
 */
#pragma once
// The video half of a video stream's RTP sender: turns one encoded frame into
// numbered RTP packets with their header extensions, dropping frames of upper
// temporal layers while the pacer holds too much old video.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/rate_statistics.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_packet.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc_qos {

struct QosEngineConfig;

class RTPSenderVideo : public RtpVideoSenderInterface {
 public:
  // `intra_frame_observer` (may be null) is asked for a key frame when a
  // frame cannot be packetised.
  RTPSenderVideo(webrtc::Clock* clock, RTPSender* rtp_sender, QosEngineConfig* engine_config,
                 RtcpIntraFrameObserver* intra_frame_observer = nullptr);
  ~RTPSenderVideo() override;
  RTPSenderVideo(const RTPSenderVideo&) = delete;
  RTPSenderVideo& operator=(const RTPSenderVideo&) = delete;

  // Ignores case: "h264" gives 4 and "Vp8" gives 2. A name outside its list, such as "AV1", gives
  // 1 and not an error.
  static uint32_t CodecTypeOfName(const std::string& name);

  PayloadRecord CreateVideoPayload(const std::string& name, int8_t payload_type) override;
  // Returns false, with no sequence number used, for an empty payload, a layer over the limit, a
  // dropped frame, VP8 or VP9, or a frame that yields no packets. True does not prove delivery:
  // without RED, a packet refused by the transport still gives true.
  bool SendVideo(uint32_t codec_type, uint32_t frame_type, int8_t payload_type,
                 uint32_t rtp_timestamp, int64_t capture_time_ms, const uint8_t* payload,
                 size_t size, const RTPFragmentationHeader* fragmentation,
                 const RTPVideoHeader* video_header) override;
  uint32_t VideoCodecType() const override;
  void SetVideoCodecType(uint32_t codec_type) override;
  int RedPayloadType() const override;
  int UlpfecPayloadType() const override;
  int RsFecPayloadType() const override;
  void OnChangedNetworkParameters(const NetworkParameters& parameters) override;
  bool RegisterRtpHeaderExtension(uint32_t type, uint8_t id) override;
  int32_t DeregisterRtpHeaderExtension(uint32_t type) override;
  uint32_t VideoBitrateSent() const override;
  uint32_t FecOverheadRate() const override;
  // Also resets both FEC parameter sets to rate 0 and one frame, so call SetFecParameters after
  // this and not before.
  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) override;
  void SetRsFecConfig(int red_payload_type, int rsfec_payload_type) override;
  void SetFecParameters(const FecProtectionParams& delta, const FecProtectionParams& key) override;
  void SetSelectiveRetransmissions(uint32_t settings) override;
  int SelectiveRetransmissions() const override;

  void GetUlpfecConfig(int* red_payload_type, int* ulpfec_payload_type) const;
  void GetRsFecConfig(int* red_payload_type, int* rsfec_payload_type) const;
  void GetFecParameters(FecProtectionParams* delta, FecProtectionParams* key) const;
  std::optional<uint32_t> FlexfecSsrc() const { return std::nullopt; }
  NetworkParameters network_parameters() const;
  // Frames counted per temporal layer 0..3, and frames without a layer.
  std::array<uint32_t, 4> sent_frames() const;
  uint32_t sent_frames_without_layer() const;

  bool SendVideoPacket(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage);
  bool SendVideoPacketWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage,
                                    uint32_t frame_type, const RTPVideoHeader& header);

 private:
  // True once: for the first frame this sender handles.
  bool TakeFirstFrame();
  bool DropForPacerLevel(const RTPVideoHeader& header);

  // These four are raw pointers fixed at construction, so whatever they point to must outlive this
  // object.
  webrtc::Clock* const clock_;
  RTPSender* const rtp_sender_;
  QosEngineConfig* const engine_config_;
  RtcpIntraFrameObserver* const intra_frame_observer_;

  mutable rtc::CriticalSection crit_;
  // Atomic, so the codec type can be read and set without holding crit_.
  std::atomic<uint32_t> video_type_{kRtpVideoGeneric};
  uint32_t retransmission_settings_ = 255;
  // Lets a return to 0 be noticed: for rotations 90, 0, 0 the second frame still writes the
  // extension and the third leaves it out.
  int last_rotation_ = 0;
  int red_payload_type_ = -1;
  int ulpfec_payload_type_ = -1;
  int rsfec_payload_type_ = -1;
  FecProtectionParams delta_fec_params_;
  FecProtectionParams key_fec_params_;
  bool red_warning_logged_ = false;

  mutable rtc::CriticalSection stats_crit_;
  mutable webrtc::RateStatistics fec_bitrate_;
  mutable webrtc::RateStatistics video_bitrate_;

  rtc::CriticalSection first_frame_crit_;
  bool first_frame_sent_ = false;

  RtpHeaderExtensionMap rtp_header_extension_map_;
  mutable rtc::CriticalSection network_crit_;
  NetworkParameters network_parameters_;
  std::array<uint32_t, 4> sent_mpkts_{};
  std::array<uint32_t, 4> sent_fpkts_{};
  // Indexed by temporal layer: layer 3 lands in the last slot, while layer -1 goes to the separate
  // counter below.
  std::array<uint32_t, 4> sent_frames_{};
  uint32_t sent_frames_without_layer_ = 0;
};

}  // namespace webrtc_qos
