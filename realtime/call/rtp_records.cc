/*
 * Holds the logic of several independent RTP records: a per-layer bitrate table with a running
 * sum, packet and byte counters, a sequence number unwrapper and a field trial check. Each record
 * keeps its own state and takes no lock.
 */
#include "realtime/call/rtp_records.h"

#include "foundation/rtc_base/logging.h"
#include "foundation/system_wrappers/field_trial.h"

namespace webrtc_qos {
namespace {

bool IndicesValid(size_t spatial_index, size_t temporal_index, const char* what) {
  if (spatial_index < kMaxSpatialLayers && temporal_index < kMaxTemporalStreams) return true;
  RTC_LOG(LS_WARNING) << "<ZIDU> VideoBitrateAllocation::" << what << " refused: layer ("
                      << spatial_index << ", " << temporal_index << ") is outside "
                      << kMaxSpatialLayers << " x " << kMaxTemporalStreams;
  return false;
}

}  // namespace

// Makes all its checks before the first write, so a refused call leaves both the table and the sum
// as they were.
bool VideoBitrateAllocation::SetBitrate(size_t spatial_index, size_t temporal_index,
                                        uint32_t bitrate_bps) {
  if (!IndicesValid(spatial_index, temporal_index, "SetBitrate")) return false;
  const uint32_t old = bitrates_[spatial_index][temporal_index];
  if (old > sum_) {
    RTC_LOG(LS_WARNING) << "<ZIDU> VideoBitrateAllocation::SetBitrate refused: layer bitrate "
                        << old << " above the sum " << sum_;
    return false;
  }
  // Computed in 64 bits so that an overflow is seen: a sum of 4294967000 plus 1000 for an unset
  // layer exceeds 4294967295 and is refused. The check above keeps the subtraction from going
  // below zero.
  const uint64_t new_sum = uint64_t{sum_} - old + bitrate_bps;
  if (new_sum > 0xFFFFFFFFull) {
    RTC_LOG(LS_WARNING) << "<ZIDU> VideoBitrateAllocation::SetBitrate refused: sum " << new_sum
                        << " does not fit 32 bits";
    return false;
  }
  bitrates_[spatial_index][temporal_index] = bitrate_bps;
  sum_ = static_cast<uint32_t>(new_sum);
  return true;
}

uint32_t VideoBitrateAllocation::GetBitrate(size_t spatial_index, size_t temporal_index) const {
  // A refused read also gives 0, so the result alone does not tell it from a stored 0.
  if (!IndicesValid(spatial_index, temporal_index, "GetBitrate")) return 0;
  return bitrates_[spatial_index][temporal_index];
}

void RtpPacketCounter::AddPacket(size_t header_size, size_t payload_size, size_t padding_size) {
  packets += 1;
  header_bytes += header_size;
  padding_bytes += padding_size;
  payload_bytes += payload_size;
  const uint64_t whole = header_size + payload_size + padding_size;
  // Only packets with padding and no payload count as padding; a packet with neither counts as
  // media.
  if (payload_size == 0 && padding_size != 0) {
    padding_packet_bytes += whole;
  } else {
    media_packet_bytes += whole;
  }
}

int64_t SequenceNumberUnwrapper::Unwrap(uint16_t value) {
  if (!has_last_) {
    has_last_ = true;
    last_ = value;
    return last_;
  }
  const uint16_t last16 = static_cast<uint16_t>(last_ & 0xFFFF);
  int64_t delta = int64_t{value} - last16;
  const uint16_t diff = static_cast<uint16_t>(value - last16);
  // Newer means less than half the range ahead; at exactly half, the larger value wins. After
  // 65535, a 0 has diff 1 and delta -65535, which becomes 1 and gives 65536.
  const bool newer = diff == 0x8000 ? value > last16 : (diff < 0x8000 && value != last16);
  if (newer) {
    if (delta < 0) delta += 65536;
  } else if (delta > 0 && last_ + delta > 65535) {
    delta -= 65536;
  }
  last_ += delta;
  return last_;
}

namespace field_trial {

bool IsEnabled(const std::string& name) {
  // Tests only the start of the trial's text, so a longer value such as "Enabled-2" also counts.
  return webrtc::field_trial::FindFullName(name).rfind("Enabled", 0) == 0;
}

}  // namespace field_trial
}  // namespace webrtc_qos
