#pragma once
// One RTP packet per encoded audio frame, telephone events (RFC 4733) in
// place of audio while one is active, and a short comfort-noise repeat under
// discontinuous transmission.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"
#include "realtime/rtp_rtcp/rtp_sender_records.h"

namespace webrtc_qos {

struct QosEngineConfig;
class RTPSender;

class RTPSenderAudio {
 public:
  // Empty frames repeated as comfort noise after the last real frame.
  static constexpr uint16_t kMaxDtxRepeats = 3;
  // Event packets go out every this many ms of RTP time.
  static constexpr uint32_t kEventIntervalMs = 50;
  static constexpr uint32_t kMaxEventDuration = 65535;

  RTPSenderAudio(webrtc::Clock* clock, RTPSender* rtp_sender, QosEngineConfig* engine_config);
  ~RTPSenderAudio();
  RTPSenderAudio(const RTPSenderAudio&) = delete;
  RTPSenderAudio& operator=(const RTPSenderAudio&) = delete;

  // 0 or -1; `record` receives the payload record, if one is made.
  int32_t RegisterAudioPayload(const std::string& name, int8_t payload_type, uint32_t frequency,
                               uint64_t channels, uint32_t rate,
                               std::unique_ptr<PayloadRecord>* record);
  bool SendAudio(uint32_t frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                 const uint8_t* payload, size_t payload_size);
  int32_t SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level);
  // Level in -dBov, 0..127.
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float value);

 private:
  bool MarkerBit(uint32_t frame_type, int8_t payload_type);
  bool IsCngPayloadType(int8_t payload_type) const;
  bool SendTelephoneEventPacket(bool ended, uint32_t dtmf_timestamp, uint16_t duration,
                                bool marker_bit);
  bool SendPacket(std::unique_ptr<RtpPacketToSend> packet, uint32_t frame_type);
  bool Dtx() const;

  webrtc::Clock* const clock_;
  RTPSender* const rtp_sender_;
  QosEngineConfig* const engine_config_;

  rtc::CriticalSection send_audio_critsect_;
  bool dtmf_event_is_on_ = false;
  bool dtmf_event_first_packet_sent_ = false;
  int8_t dtmf_payload_type_ = -1;
  uint32_t dtmf_payload_freq_ = 8000;
  uint32_t dtmf_timestamp_ = 0;
  uint32_t dtmf_length_samples_ = 0;
  int64_t dtmf_time_last_sent_ = 0;
  uint32_t dtmf_timestamp_last_sent_ = 0;
  DtmfQueue::Event dtmf_current_event_;
  DtmfQueue dtmf_queue_;
  bool inband_vad_active_ = false;
  int8_t cngnb_payload_type_ = -1;
  int8_t cngwb_payload_type_ = -1;
  int8_t cngswb_payload_type_ = -1;
  int8_t cngfb_payload_type_ = -1;
  int8_t last_payload_type_ = -1;
  uint8_t audio_level_dbov_ = 0;
  uint8_t ranking_level_ = 0;
  float ranking_value_ = 0.0f;
  rtc::CriticalSection first_packet_lock_;
  bool first_packet_sent_ = false;
  uint16_t dtx_repeat_count_ = 0;
  uint16_t last_payload_size_ = 0;
  uint8_t last_payload_byte_ = 0;
};

}  // namespace webrtc_qos
