#pragma once
// Small records shared by the RTP senders, the send streams and congestion
// control: bitrate allocation, RTP send counters, sequence-number
// unwrapping and the field-trial switch test.
#include <cstddef>
#include <cstdint>
#include <string>

namespace webrtc_qos {

inline constexpr size_t kMaxSpatialLayers = 5;
inline constexpr size_t kMaxTemporalStreams = 4;

// Bitrates per (spatial, temporal) layer with their sum. The layout comes
// from stream configuration, so bad indices are refused, never fatal.
class VideoBitrateAllocation {
 public:
  VideoBitrateAllocation() = default;

  // False (with a WARNING line) for an index out of range or a sum that would
  // exceed 32 bits; the allocation is then unchanged.
  bool SetBitrate(size_t spatial_index, size_t temporal_index, uint32_t bitrate_bps);
  // 0 for an index out of range (logged).
  uint32_t GetBitrate(size_t spatial_index, size_t temporal_index) const;
  uint32_t get_sum_bps() const { return sum_; }

 private:
  uint32_t sum_ = 0;
  uint32_t bitrates_[kMaxSpatialLayers][kMaxTemporalStreams] = {};
};

struct RtpPacketCounter {
  // Adds one packet of these sizes.
  void AddPacket(size_t header_size, size_t payload_size, size_t padding_size);

  uint64_t header_bytes = 0;
  uint64_t payload_bytes = 0;
  uint64_t padding_bytes = 0;
  uint32_t packets = 0;
  uint64_t media_packet_bytes = 0;    // packets with payload or without padding
  uint64_t padding_packet_bytes = 0;  // padding-only packets
};

struct StreamDataCounters {
  int64_t first_packet_time_ms = -1;
  RtpPacketCounter transmitted;
  RtpPacketCounter retransmitted;
  RtpPacketCounter fec;
  RtpPacketCounter padding;
};

// Turns 16-bit sequence numbers into increasing 64-bit values.
class SequenceNumberUnwrapper {
 public:
  int64_t Unwrap(uint16_t value);
  // The last unwrapped value, 0 before the first.
  int64_t last_value() const { return has_last_ ? last_ : 0; }
  void Reset() {
    has_last_ = false;
    last_ = 0;
  }

 private:
  bool has_last_ = false;
  int64_t last_ = 0;
};

namespace field_trial {
// True when the trial's group starts with "Enabled".
bool IsEnabled(const std::string& name);
}  // namespace field_trial

}  // namespace webrtc_qos
