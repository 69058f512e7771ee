// Numbers taken from received NACK and TMMBR packets: loss statistics stay
// bounded and consistent, the bounding set is a subset of its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "realtime/rtp_rtcp/rtp_sender_records.h"
#include "realtime/rtp_rtcp/tmmbr_help.h"

// Takes one input per call and returns 0 for it; a broken rule ends the process through abort.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low bit of the first byte picks the target, and the remaining bytes become its records.
  const bool tmmbr = data[0] & 1;
  ++data;
  --size;
  if (tmmbr) {
    std::vector<webrtc_qos::rtcp::TmmbItem> items;
    for (; size >= 7; data += 7, size -= 7) {
      const uint64_t bitrate = (uint64_t(data[1]) << 24) | (uint64_t(data[2]) << 16) |
                               (uint64_t(data[3]) << 8) | data[4];
      // A 32-bit value shifted by at most 31 stays below 2^63, so the 64-bit result can't lose
      // bits.
      items.emplace_back(data[0], bitrate << (data[5] & 31), uint16_t(data[6] * 2));
    }
    const auto bounding = webrtc_qos::TmmbrBoundingSet::Compute(items);
    if (bounding.size() > items.size()) abort();
    for (const auto& item : bounding) {
      if (item.bitrate_bps() == 0 || !webrtc_qos::TmmbrBoundingSet::ContainsSsrc(items, item.ssrc()))
        abort();
    }
    return 0;
  }
  webrtc_qos::LossEventStats stats;
  uint32_t total = 0;
  for (; size >= 2; data += 2, size -= 2) {
    stats.AddLostSequenceNumber(uint16_t(data[0] << 8 | data[1]));
    ++total;
  }
  // A repeated number raises total but no loss count, so the sum may be smaller than total.
  if (stats.SingleLossCount() + stats.LossBurstPacketCount() > total) abort();
  // A run needs two packets to be a burst.
  if (stats.LossBurstPacketCount() < 2 * stats.LossBurstCount()) abort();
  return 0;
}
