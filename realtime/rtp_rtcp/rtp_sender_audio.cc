/*
 * Turns encoded audio frames into RTP packets and passes them to the owning RTPSender, which
 * numbers and queues or sends them. SendAudio drives the work: a running telephone event takes the
 * frame's place, otherwise the frame, or a repeated one-byte DTX payload, becomes a packet.
 * Telephone events are queued by SendTelephoneEvent and go out on later SendAudio calls, timed by
 * the RTP time stamps of those calls. Payload types, levels, and event and DTX state are shared
 * under send_audio_critsect_, which is released before calling into RTPSender.
 */
#include "realtime/rtp_rtcp/rtp_sender_audio.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_trace.h"

namespace webrtc_qos {

RTPSenderAudio::RTPSenderAudio(webrtc::Clock* clock, RTPSender* rtp_sender,
                               QosEngineConfig* engine_config)
    : clock_(clock), rtp_sender_(rtp_sender), engine_config_(engine_config) {}

RTPSenderAudio::~RTPSenderAudio() = default;

// Leaves *record untouched for telephone events and for comfort noise at an unlisted rate, so the
// caller must expect a null record even when 0 is returned.
int32_t RTPSenderAudio::RegisterAudioPayload(const std::string& name, int8_t payload_type,
                                             uint32_t frequency, uint64_t channels,
                                             uint32_t rate,
                                             std::unique_ptr<PayloadRecord>* record) {
  // Compares two letters without regard to case, so a name that merely starts with "cn" lands here
  // too. A listed rate falls through and still gets a record below.
  if (strncasecmp(name.c_str(), "cn", 2) == 0) {
    rtc::CritScope lock(&send_audio_critsect_);
    switch (frequency) {
      case 8000: cngnb_payload_type_ = payload_type; break;
      case 16000: cngwb_payload_type_ = payload_type; break;
      case 32000: cngswb_payload_type_ = payload_type; break;
      case 48000: cngfb_payload_type_ = payload_type; break;
      default: return -1;
    }
  } else if (strncasecmp(name.c_str(), "telephone-event", 15) == 0) {
    rtc::CritScope lock(&send_audio_critsect_);
    dtmf_payload_type_ = payload_type;
    dtmf_payload_freq_ = frequency;
    return 0;
  }
  *record = std::make_unique<PayloadRecord>(PayloadRecord::Audio(name, frequency, channels, rate));
  return 0;
}

// Takes no lock itself; MarkerBit calls it with send_audio_critsect_ held.
bool RTPSenderAudio::IsCngPayloadType(int8_t payload_type) const {
  return payload_type == cngnb_payload_type_ || payload_type == cngwb_payload_type_ ||
         payload_type == cngswb_payload_type_ || payload_type == cngfb_payload_type_;
}

// Decides the marker, which flags the start of a talk spurt. It compares against
// last_payload_type_, which SendAudio updates after the packet is numbered, so it must run before
// that update.
bool RTPSenderAudio::MarkerBit(uint32_t frame_type, int8_t payload_type) {
  rtc::CritScope lock(&send_audio_critsect_);
  bool marker = false;
  if (payload_type != last_payload_type_) {
    // A switch to comfort noise starts no talk spurt, and inband_vad_active_ stays as it was.
    if (payload_type != -1 && IsCngPayloadType(payload_type)) return false;
    // -1 means no audio frame has been numbered yet. An opening speech frame is marked; an opening
    // CN frame is not, but sets the flag so that the next speech frame is.
    if (last_payload_type_ == -1) {
      if (frame_type == kAudioFrameCN) {
        inband_vad_active_ = true;
        return false;
      }
      return true;
    }
    marker = true;
  }
  if (frame_type == kAudioFrameCN) {
    inband_vad_active_ = true;
  } else if (inband_vad_active_) {
    inband_vad_active_ = false;
    marker = true;
  }
  return marker;
}

// Needs both the engine's own setting and the process-wide switch; without an engine config DTX
// handling is off.
bool RTPSenderAudio::Dtx() const {
  return engine_config_ && engine_config_->dtx.load() != 0 &&
         DoveZodeveZuzozi::qos_config.enable_dtx_and_vad.load();
}

// Returns true also when nothing needed sending, as for an event's opening call or an empty
// kEmptyFrame. While an event is on, the audio payload passed in is dropped.
bool RTPSenderAudio::SendAudio(uint32_t frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                               const uint8_t* payload, size_t payload_size) {
  uint8_t audio_level_dbov;
  uint8_t ranking_level;
  float ranking_value;
  uint32_t dtmf_payload_freq;
  {
    rtc::CritScope lock(&send_audio_critsect_);
    audio_level_dbov = audio_level_dbov_;
    ranking_level = ranking_level_;
    ranking_value = ranking_value_;
    dtmf_payload_freq = dtmf_payload_freq_;
  }

  bool event_on;
  {
    rtc::CritScope lock(&send_audio_critsect_);
    // Keeps more than 50 ms between the end of one event and the start of the next, so the
    // receiver can tell repeated keys apart.
    if (!dtmf_event_is_on_ && dtmf_queue_.HasPendingEvent() &&
        clock_->TimeInMilliseconds() - dtmf_time_last_sent_ > 50) {
      DtmfQueue::Event event;
      if (dtmf_queue_.NextEvent(&event)) {
        dtmf_timestamp_ = rtp_timestamp;
        dtmf_current_event_ = event;
        // Milliseconds to RTP units: 100 ms at 8000 Hz gives 8 * 100 = 800.
        dtmf_length_samples_ = (dtmf_payload_freq / 1000) * event.duration_ms;
        dtmf_event_is_on_ = true;
        dtmf_event_first_packet_sent_ = false;
      }
    }
    event_on = dtmf_event_is_on_;
  }

  if (event_on) {
    uint32_t duration;
    uint32_t event_start;
    bool ended = false;
    bool first_packet;
    {
      rtc::CritScope lock(&send_audio_critsect_);
      // Empty frames are held to one event packet per kEventIntervalMs; frames with a payload skip
      // this limit.
      if (payload_size == 0 &&
          rtp_timestamp - dtmf_timestamp_last_sent_ < dtmf_payload_freq * kEventIntervalMs / 1000) {
        return true;
      }
      dtmf_timestamp_last_sent_ = rtp_timestamp;
      // Unsigned subtraction stays right when the RTP time stamp wraps. With length 800 and steps
      // of 160, the call at 0 sends nothing, 160 to 640 send one packet each, and 800 ends the
      // event with three.
      duration = rtp_timestamp - dtmf_timestamp_;
      if (duration >= dtmf_length_samples_) {
        ended = true;
        dtmf_event_is_on_ = false;
        dtmf_time_last_sent_ = clock_->TimeInMilliseconds();
      }
      if (duration == 0 && !ended) return true;
      event_start = dtmf_timestamp_;
      first_packet = !dtmf_event_first_packet_sent_;
      // Moves the start to the current time stamp for the next part; event_start above still holds
      // the old one for closing this part.
      if (duration > kMaxEventDuration) {
        dtmf_timestamp_ = rtp_timestamp;
        dtmf_length_samples_ -= kMaxEventDuration;
      }
    }
    if (duration > kMaxEventDuration) {
      // Longer than the duration field holds: end this part, go on from here.
      SendTelephoneEventPacket(ended, event_start, kMaxEventDuration, false);
      // Duration carried past the full field, modulo 65536: 65600 gives 65.
      return SendTelephoneEventPacket(ended, rtp_timestamp,
                                      static_cast<uint16_t>((duration + 1) % 65536), false);
    }
    if (!SendTelephoneEventPacket(ended, event_start, static_cast<uint16_t>(duration),
                                  first_packet)) {
      return false;
    }
    // Set after a successful send, so a failed first packet leaves the marker for the next try.
    rtc::CritScope lock(&send_audio_critsect_);
    dtmf_event_first_packet_sent_ = true;
    return true;
  }

  uint8_t dtx_byte = 0;
  if (Dtx()) {
    rtc::CritScope lock(&send_audio_critsect_);
    if (payload_size > 0) {
      // Remembers a one-byte payload for repeating during silence; a longer one clears it, leaving
      // nothing to repeat.
      if (payload_size == 1) {
        last_payload_size_ = 1;
        last_payload_byte_ = payload[0];
      } else {
        last_payload_size_ = 0;
      }
      dtx_repeat_count_ = 0;
    } else {
      const uint16_t before = dtx_repeat_count_;
      // Saturates instead of wrapping, since a return to 0 would start the repeats again in a long
      // silence.
      if (dtx_repeat_count_ < 0xFFFF) ++dtx_repeat_count_;
      if (before >= kMaxDtxRepeats) return frame_type == kEmptyFrame;
      payload_size = last_payload_size_;
      dtx_byte = last_payload_byte_;
      // dtx_byte is declared outside this block so the pointer stays valid until the payload is
      // copied.
      payload = &dtx_byte;
      frame_type = kAudioFrameCN;
    }
  }
  if (payload_size == 0) return frame_type == kEmptyFrame;

  std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
  packet->SetMarker(MarkerBit(frame_type, payload_type));
  packet->SetPayloadType(static_cast<uint8_t>(payload_type));
  packet->SetTimestamp(rtp_timestamp);
  packet->capture_time_ms = clock_->TimeInMilliseconds();
  packet->SetExtension<AudioLevel>(frame_type == kAudioFrameSpeech, audio_level_dbov);
  // The flag is set for ranking values from 2 to 18 inclusive.
  packet->SetExtension<AudioRankingLevel>(ranking_value >= 2.0f && ranking_value <= 18.0f,
                                          ranking_level);
  uint8_t* out = packet->AllocatePayload(payload_size);
  if (!out) return false;
  std::memcpy(out, payload, payload_size);
  // Numbering comes after the payload is in place, so a failed allocation uses up no sequence
  // number. It also adds the stream's offset, so the trace below shows the time stamp as sent.
  if (!rtp_sender_->AssignSequenceNumber(packet.get())) return false;
  {
    rtc::CritScope lock(&send_audio_critsect_);
    last_payload_type_ = payload_type;
  }
  rtp_trace::Event(rtp_trace::kInstant, rtp_trace::kCategory, "Audio", 0,
                   {rtp_trace::Uint("timestamp", packet->Timestamp()),
                    rtp_trace::Uint("seqnum", packet->SequenceNumber())});
  const bool sent = SendPacket(std::move(packet), frame_type);
  {
    rtc::CritScope lock(&first_packet_lock_);
    if (!first_packet_sent_) {
      first_packet_sent_ = true;
      RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] First audio RTP packet sent to pacer";
    }
  }
  return sent;
}

// Storage 1 is kAllowRetransmission, so both paths let the packet be resent after a NACK.
bool RTPSenderAudio::SendPacket(std::unique_ptr<RtpPacketToSend> packet, uint32_t frame_type) {
  if (DoveZodeveZuzozi::qos_config.enable_bbr.load() != 0) {
    return rtp_sender_->SendToNetworkWithFrameInfo(std::move(packet), 1, kAudioPriority,
                                                   frame_type, false);
  }
  return rtp_sender_->SendToNetwork(std::move(packet), 1, kAudioPriority);
}

bool RTPSenderAudio::SendTelephoneEventPacket(bool ended, uint32_t dtmf_timestamp,
                                              uint16_t duration, bool marker_bit) {
  DtmfQueue::Event event;
  {
    rtc::CritScope lock(&send_audio_critsect_);
    event = dtmf_current_event_;
  }
  // The closing packet goes out three times, so losing one or two does not hide the end of the
  // event. Time stamp and duration repeat, but each copy gets its own sequence number.
  const int send_count = ended ? 3 : 1;
  for (int i = 0; i < send_count; ++i) {
    // The stream's own extensions, so the packet can carry its
    // transport-wide number like any other audio packet.
    std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
    packet->SetPayloadType(event.payload_type);
    packet->SetMarker(marker_bit);
    packet->SetTimestamp(dtmf_timestamp);
    packet->capture_time_ms = clock_->TimeInMilliseconds();
    uint8_t* out = packet->AllocatePayload(4);
    if (!out) return false;
    // Key, end bit with level, then duration high byte first: key 5, level 10, duration 800 at the
    // end gives 05 8A 03 20.
    out[0] = event.key;
    out[1] = static_cast<uint8_t>((ended ? 0x80 : 0x00) | event.level);
    out[2] = static_cast<uint8_t>(duration >> 8);
    out[3] = static_cast<uint8_t>(duration);
    if (!rtp_sender_->AssignSequenceNumber(packet.get())) return false;
    rtp_trace::Event(rtp_trace::kInstant, rtp_trace::kCategory, "Audio::SendTelephoneEvent", 0,
                     {rtp_trace::Uint("timestamp", packet->Timestamp()),
                      rtp_trace::Uint("seqnum", packet->SequenceNumber())});
    if (!SendPacket(std::move(packet), kAudioFrameSpeech)) return false;
  }
  return true;
}

// Only queues the event; packets need later SendAudio calls. The payload type is fixed here, so
// registering another one does not change events already queued. Returns -1 while no type is set
// or when the queue refuses the event.
int32_t RTPSenderAudio::SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level) {
  DtmfQueue::Event event;
  {
    rtc::CritScope lock(&send_audio_critsect_);
    if (dtmf_payload_type_ < 0) return -1;
    event.payload_type = static_cast<uint8_t>(dtmf_payload_type_);
  }
  event.duration_ms = time_ms;
  event.key = key;
  event.level = level;
  return dtmf_queue_.AddEvent(event) ? 0 : -1;
}

int32_t RTPSenderAudio::SetAudioLevel(uint8_t level_dbov) {
  // The level shares its extension byte with the voice flag, which leaves seven bits, 0 to 127.
  if (level_dbov > 127) return -1;
  rtc::CritScope lock(&send_audio_critsect_);
  audio_level_dbov_ = level_dbov;
  return 0;
}

// The value is stored unchecked, as it is not sent itself but decides the flag in SendAudio.
int32_t RTPSenderAudio::SetAudioRankingLevel(uint8_t level, float value) {
  if (level > 127) return -1;
  rtc::CritScope lock(&send_audio_critsect_);
  ranking_level_ = level;
  ranking_value_ = value;
  return 0;
}

}  // namespace webrtc_qos
