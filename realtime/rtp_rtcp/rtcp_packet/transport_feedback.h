#pragma once
// Transport-wide congestion-control feedback: which transport sequence
// numbers arrived and when, in 250 us ticks from a 64 ms reference time.
#include <cstdint>
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class TransportFeedback : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr int64_t kDeltaScaleFactor = 250;     // us per delta tick
  static constexpr int64_t kBaseScaleFactor = 64000;    // us per reference tick
  static constexpr int64_t kTimeWrapPeriodUs = (int64_t{1} << 24) * kBaseScaleFactor;
  static constexpr size_t kMaxSizeBytes = (1 << 16) * 4;
  static constexpr size_t kMaxReportedPackets = 0xffff;
  static constexpr size_t kMinPayloadSizeBytes = 8 + 8 + 2;

  struct ReceivedPacketEntry {
    uint16_t sequence_number;
    int16_t delta_ticks;
    int64_t delta_us() const { return delta_ticks * kDeltaScaleFactor; }
  };

  TransportFeedback();

  void SetBase(uint16_t base_sequence, int64_t ref_timestamp_us);
  void SetFeedbackSequenceNumber(uint8_t feedback_sequence) { feedback_seq_ = feedback_sequence; }
  // False when the packet does not fit this feedback; the caller starts a
  // new one.
  bool AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us);

  uint16_t GetBaseSequence() const { return base_seq_no_; }
  int64_t GetBaseTimeUs() const { return int64_t{base_time_ticks_} * kBaseScaleFactor; }
  uint8_t GetFeedbackSequenceNumber() const { return feedback_seq_; }
  size_t GetPacketStatusCount() const { return num_seq_no_; }
  const std::vector<ReceivedPacketEntry>& GetReceivedPackets() const { return packets_; }

  bool Parse(const CommonHeader& packet);

  size_t BlockLength() const override { return (size_bytes_ + 3) & ~size_t{3}; }
  // False for an empty feedback.
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Symbols not yet in a finished chunk: 0 not received, 1 small delta,
  // 2 large or negative delta, 3 invalid.
  class PendingChunk {
   public:
    static constexpr size_t kMaxRunLength = 0x1fff;
    static constexpr size_t kMaxOneBitCapacity = 14;
    static constexpr size_t kMaxTwoBitCapacity = 7;
    static constexpr uint8_t kLarge = 2;

    bool Empty() const { return size_ == 0; }
    void Clear();
    bool CanAdd(uint8_t symbol) const;
    void Add(uint8_t symbol);
    // A finished chunk from the symbols that cannot take the next one.
    uint16_t Emit();
    // The pending symbols as the packet's last chunk; they stay.
    uint16_t EncodeLast() const;
    // Up to `max_count` symbols of a received chunk.
    void Decode(uint16_t chunk, size_t max_count);
    void AppendTo(std::vector<uint8_t>* symbols) const;

   private:
    uint16_t EncodeOneBit() const;
    uint16_t EncodeTwoBit(size_t count) const;
    uint16_t EncodeRunLength() const;

    uint8_t symbols_[kMaxOneBitCapacity] = {};
    uint16_t size_ = 0;
    bool all_same_ = true;
    bool has_large_ = false;
  };

  bool AddSymbol(uint8_t symbol);
  void Clear();

  uint16_t base_seq_no_ = 0;
  uint16_t num_seq_no_ = 0;
  int32_t base_time_ticks_ = 0;
  uint8_t feedback_seq_ = 0;
  int64_t last_timestamp_us_ = 0;
  std::vector<ReceivedPacketEntry> packets_;
  std::vector<uint16_t> encoded_chunks_;
  PendingChunk last_chunk_;
  size_t size_bytes_;
};

}  // namespace rtcp
}  // namespace webrtc_qos
