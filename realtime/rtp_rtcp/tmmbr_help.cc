/*
 * Reduces a list of bitrate limits to those that are the tightest at some packet rate, treating
 * each tuple as a line: bitrate minus overhead times packet rate. Compute sorts by overhead,
 * starts from the lowest bitrate and walks towards higher overheads, dropping entries that a later
 * one makes pointless. The two queries work on any list of items, and the interval conversion is
 * independent of them.
 */
#include "realtime/rtp_rtcp/tmmbr_help.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace webrtc_qos {
namespace {

struct Candidate {
  uint32_t ssrc;
  uint64_t bitrate;  // 0: removed
  uint16_t overhead;
};

// The packet rate at which headers alone use up the bitrate: 100000 with overhead 10 gives 10000.
// Without overhead there is no such point.
float MaxPacketRate(const Candidate& c) {
  if (c.overhead == 0) return std::numeric_limits<float>::max();
  return static_cast<float>(c.bitrate) / static_cast<float>(c.overhead);
}

}  // namespace

std::vector<rtcp::TmmbItem> TmmbrBoundingSet::Compute(std::vector<rtcp::TmmbItem> input) {
  std::vector<Candidate> list;
  list.reserve(input.size());
  for (const auto& item : input) {
    // Zero bitrates must go first, because 0 marks removed entries from here on.
    if (item.bitrate_bps() != 0)
      list.push_back({item.ssrc(), item.bitrate_bps(), item.packet_overhead()});
  }
  if (list.size() < 2) {
    std::vector<rtcp::TmmbItem> out;
    for (const auto& c : list) out.emplace_back(c.ssrc, c.bitrate, c.overhead);
    return out;
  }

  // Stable, so that of two identical limits the one that came first in the input survives.
  std::stable_sort(list.begin(), list.end(),
                   [](const Candidate& a, const Candidate& b) { return a.overhead < b.overhead; });
  size_t remaining = list.size();

  // One tuple per overhead: the lowest bitrate.
  for (size_t i = 0; i < list.size();) {
    size_t current_min = i;
    size_t j = i + 1;
    for (; j < list.size() && list[j].overhead == list[i].overhead; ++j) {
      if (list[j].bitrate < list[current_min].bitrate) {
        list[current_min].bitrate = 0;
        current_min = j;
      } else {
        list[j].bitrate = 0;
      }
      // Must drop by one for each entry zeroed, since the main loop ends on this count.
      --remaining;
    }
    i = j;
  }

  // Lowest bitrate; among equals the highest overhead.
  size_t first = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].bitrate == 0) continue;
    if (first == list.size() || list[i].bitrate <= list[first].bitrate) first = i;
  }

  // Three parallel stacks: the tuple, the packet rate from which it is the tightest, and the rate
  // at which it reaches zero.
  std::vector<Candidate> bounding;
  std::vector<float> intersection;
  std::vector<float> max_packet_rate;
  bounding.reserve(remaining);
  intersection.reserve(remaining);
  max_packet_rate.reserve(remaining);
  bounding.push_back(list[first]);
  intersection.push_back(0.0f);
  max_packet_rate.push_back(MaxPacketRate(list[first]));
  list[first].bitrate = 0;
  --remaining;

  // Less overhead without a lower bitrate is never tighter than the first tuple.
  for (auto& c : list) {
    if (c.bitrate != 0 && c.overhead < bounding.front().overhead) {
      c.bitrate = 0;
      --remaining;
    }
  }

  Candidate current{0, 0, 0};
  bool take_new = true;
  size_t next = 0;
  while (remaining > 0) {
    if (take_new) {
      while (next < list.size() && list[next].bitrate == 0) ++next;
      if (next == list.size()) break;
      current = list[next];
      list[next].bitrate = 0;
    }
    // Overheads are unique and those below the first are gone, so the overhead difference is
    // always positive.
    const Candidate& last = bounding.back();
    // Signed: a candidate cheaper than the last entry is tighter at every
    // packet rate and must displace it.
    const float rate =
        static_cast<float>(static_cast<int64_t>(current.bitrate - last.bitrate)) /
        static_cast<float>(static_cast<int>(current.overhead) - static_cast<int>(last.overhead));
    if (intersection.back() >= rate) {
      // The first tuple stays; a candidate that cannot beat it is dropped.
      if (bounding.size() > 1) {
        bounding.pop_back();
        intersection.pop_back();
        max_packet_rate.pop_back();
        // The same candidate is tried against the entry below, so remaining must not change. With
        // 100000/10, 200000/40 and 230000/50, the third meets the second at 3000, before 3333
        // where the second took over; the second is popped and the third joins at 3250.
        take_new = false;
        continue;
      }
    } else if (rate < max_packet_rate.back()) {
      // It joins only if it takes over before the last entry reaches zero: 600000/30 meets
      // 100000/10 at 25000, beyond 10000, and is dropped.
      bounding.push_back(current);
      intersection.push_back(rate);
      max_packet_rate.push_back(MaxPacketRate(current));
    }
    --remaining;
    take_new = true;
  }

  std::vector<rtcp::TmmbItem> out;
  out.reserve(bounding.size());
  for (const auto& c : bounding) out.emplace_back(c.ssrc, c.bitrate, c.overhead);
  return out;
}

bool TmmbrBoundingSet::ContainsSsrc(const std::vector<rtcp::TmmbItem>& items, uint32_t ssrc) {
  return std::any_of(items.begin(), items.end(),
                     [ssrc](const rtcp::TmmbItem& item) { return item.ssrc() == ssrc; });
}

uint64_t TmmbrBoundingSet::MinBitrate(const std::vector<rtcp::TmmbItem>& items) {
  uint64_t min = std::numeric_limits<uint64_t>::max();
  for (const auto& item : items) min = std::min(min, item.bitrate_bps());
  return min;
}

// Adding half the divisor rounds to nearest: 33 units give 65768 / 65536 = 1, while 32 give 0 and
// are raised to 1. The 64-bit product can't overflow.
int64_t CompactNtpIntervalToMs(uint32_t interval) {
  if (interval > 0x80000000u) return 1;
  const int64_t ms = (static_cast<int64_t>(interval) * 1000 + 32768) / 65536;
  return ms == 0 ? 1 : ms;
}

}  // namespace webrtc_qos
