#pragma once
// TMMBR bounding set: the tuples that are the tightest bitrate limit at some
// packet rate, and the compact-NTP interval conversion the receiver uses.
#include <cstdint>
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"

namespace webrtc_qos {

class TmmbrBoundingSet {
 public:
  // Candidates with bitrate 0 are dropped first.
  static std::vector<rtcp::TmmbItem> Compute(std::vector<rtcp::TmmbItem> candidates);
  static bool ContainsSsrc(const std::vector<rtcp::TmmbItem>& items, uint32_t ssrc);
  // Smallest bitrate, zero entries included; UINT64_MAX for an empty list.
  static uint64_t MinBitrate(const std::vector<rtcp::TmmbItem>& items);
};

// `interval` in 1/65536 s. Negative intervals (above 0x80000000) and results
// that round to 0 give 1.
int64_t CompactNtpIntervalToMs(uint32_t interval);

inline int64_t CompactNtpRttToMs(uint32_t interval) { return CompactNtpIntervalToMs(interval); }
inline std::vector<rtcp::TmmbItem> FindBoundingSet(std::vector<rtcp::TmmbItem> candidates) {
  return TmmbrBoundingSet::Compute(std::move(candidates));
}
inline uint64_t CalcMinBitrateBps(const std::vector<rtcp::TmmbItem>& bounding_set) {
  return TmmbrBoundingSet::MinBitrate(bounding_set);
}
inline bool IsBoundingSetOwner(const std::vector<rtcp::TmmbItem>& bounding_set, uint32_t ssrc) {
  return TmmbrBoundingSet::ContainsSsrc(bounding_set, ssrc);
}

}  // namespace webrtc_qos
