/*
 * Keeps the kinds waiting to be sent in a map ordered by kind, and passes each key through one
 * normalising step so that adding, taking, testing and removing agree on XR kinds.
 */
#include "realtime/rtp_rtcp/rtcp_kind.h"

namespace webrtc_qos {

// Folds a kind only if it has XR bits and no others: 0x800 becomes 0x2C0800, while 0x801 and 0
// stay as they are.
uint32_t PendingRtcpFlags::Normalise(uint32_t kind) {
  return (kind & kRtcpAnyExtendedReports) != 0 && (kind & ~kRtcpAnyExtendedReports) == 0
             ? kRtcpAnyExtendedReports
             : kind;
}

void PendingRtcpFlags::Add(uint32_t kind, bool is_volatile) {
  flags_.emplace(Normalise(kind), is_volatile);
}

bool PendingRtcpFlags::Take(uint32_t kind, bool forced) {
  const auto it = flags_.find(Normalise(kind));
  if (it == flags_.end()) return false;
  if (it->second || forced) flags_.erase(it);
  return true;
}

bool PendingRtcpFlags::Has(uint32_t kind) const { return flags_.count(Normalise(kind)) != 0; }

void PendingRtcpFlags::Remove(uint32_t kind) { flags_.erase(Normalise(kind)); }

bool PendingRtcpFlags::AllVolatileTaken() const {
  for (const auto& [kind, is_volatile] : flags_)
    if (is_volatile) return false;
  return true;
}

}  // namespace webrtc_qos
