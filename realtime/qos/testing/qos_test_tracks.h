#pragma once
// The SSRC and payload map of a test track description.
#include <cstdint>
#include <cstddef>
#include <vector>

#include "realtime/sdk/common/stream_param.h"

namespace qos_testing {

// One SSRC with up to kMaxPayloads (kind, payload type) entries; the count
// is the list's length, which may overstate what the record holds.
inline mirel::MediaTrackInfo TrackInfo(uint32_t ssrc,
                                       const std::vector<mirel::PayloadEntry>& payloads) {
  mirel::MediaTrackInfo info;
  info.ssrc = ssrc;
  for (size_t i = 0; i < payloads.size() && i < mirel::kMaxPayloads; ++i) {
    info.payloads[i] = payloads[i];
  }
  info.payload_count = static_cast<int32_t>(payloads.size());
  return info;
}

}  // namespace qos_testing
