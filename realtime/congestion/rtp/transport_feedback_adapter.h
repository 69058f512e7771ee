#pragma once
// Records packets as they are queued and sent, and turns each transport-wide
// feedback into a per-packet report: unwraps the feedback's base time,
// matches every entry with the send-time history and sorts the result.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "realtime/congestion/bbr/units.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/congestion/rtp/send_time_history.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

namespace rtcp {
class TransportFeedback;
}

struct SentPacketInfo {
  TimePoint send_time = TimePoint::PlusInfinity();
  ByteSize size;
  ByteSize prior_unacked_data;
  PacingInfo pacing_info;
  int64_t sequence_number = 0;
  ByteSize data_in_flight;
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
};

struct PacketFeedbackResult {
  SentPacketInfo sent_packet;
  TimePoint receive_time = TimePoint::PlusInfinity();  // plus-infinity: lost
};

struct TransportFeedbackReport {
  TimePoint feedback_time;
  TimePoint first_unacked_send_time = TimePoint::PlusInfinity();
  ByteSize data_in_flight;
  ByteSize prior_in_flight;
  std::vector<PacketFeedbackResult> packet_feedbacks;
  uint8_t feedback_count = 0;
  std::vector<TimePoint> sendless_arrival_times;
};

// The sent-packet notice of the transport. Every 16-bit value is a transport
// number the packet router hands out, 0xFFFF included: a packet without one
// has none.
struct SentPacketNotice {
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
  std::optional<uint16_t> transport_sequence_number;
  int64_t send_time_ms = -1;

  // The notice of a packet handed on with `options` at `send_time_ms`.
  static SentPacketNotice For(const PacketOptions& options, int64_t send_time_ms);
};

class PacketFeedbackObserver {
 public:
  virtual ~PacketFeedbackObserver() = default;
  virtual void OnPacketRecorded(uint32_t ssrc, uint16_t transport_sequence_number) = 0;
  virtual void OnFeedbackVector(const std::vector<SentPacketRecord>& feedback_vector) = 0;
};

class TransportFeedbackAdapterRtp {
 public:
  static constexpr int64_t kPacketAgeLimitMs = 60000;
  static constexpr size_t kPaddingSlots = 2000;

  explicit TransportFeedbackAdapterRtp(webrtc::Clock* clock);
  virtual ~TransportFeedbackAdapterRtp();

  void RegisterFeedbackObserver(PacketFeedbackObserver* observer);
  void DeregisterFeedbackObserver(PacketFeedbackObserver* observer);

  void RecordPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                    const PacingInfo& pacing_info);
  std::optional<SentPacketInfo> HandleSentPacket(const SentPacketNotice& sent_packet);
  std::optional<TransportFeedbackReport> HandleTransportFeedback(
      const rtcp::TransportFeedback& feedback);
  void RefreshFeedbackVector(const rtcp::TransportFeedback& feedback);
  std::vector<SentPacketRecord> LastFeedbackVector() const { return last_packet_feedback_vector_; }
  size_t BytesInFlight() const { return history_.BytesInFlight(); }
  void Reset();

  int64_t current_offset_ms() const { return current_offset_ms_; }
  const SendTimeHistoryRtp& history() const { return history_; }

 private:
  struct PaddingSlot {
    uint16_t rtp_sequence_number = 0;
    uint32_t ssrc = 0;
    int64_t time_ms = 0;
    uint16_t transport_sequence_number = 0;
  };

  void BuildFeedbackVector(const rtcp::TransportFeedback& feedback,
                           std::vector<SentPacketRecord>* out);
  void WritePaddingSlot(const SentPacketNotice& sent_packet, uint16_t transport_sequence_number);
  bool ReadPaddingSlot(uint16_t transport_sequence_number, uint16_t* rtp_sequence_number,
                       uint32_t* ssrc) const;

  SendTimeHistoryRtp history_;
  webrtc::Clock* const clock_;
  int64_t current_offset_ms_ = -1;
  int64_t last_timestamp_us_ = -1;
  std::vector<SentPacketRecord> last_packet_feedback_vector_;
  std::vector<uint32_t> sort_order_;
  std::vector<PacketFeedbackObserver*> observers_;
  std::array<PaddingSlot, kPaddingSlots> padding_table_{};
};

}  // namespace webrtc_qos
