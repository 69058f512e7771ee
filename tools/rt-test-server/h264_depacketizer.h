#pragma once
// H.264 RTP payloads (single NAL unit, STAP-A, FU-A; packetization mode 1)
// back to an Annex B access unit.
#include <cstdint>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

struct H264Frame {
  Bytes annexb;          // NAL units, each after 00 00 00 01
  bool idr = false;      // holds a NAL unit of type 5
  Bytes sps, pps;        // the first SPS and PPS of the frame, if any
};

// The payloads of one frame, in sequence order and without holes. False
// when a payload is malformed (cut STAP-A, FU-A out of order or unfinished,
// an unsupported type) or the frame grows past `max_size`.
bool DepacketizeH264(const std::vector<const Bytes*>& payloads, H264Frame* out,
                     size_t max_size = 8 << 20);

// Whether a payload starts a NAL unit (single, STAP-A, FU-A with S).
bool H264PayloadStartsNal(const uint8_t* p, size_t n);

// The NAL units of an Annex B buffer (start codes of 3 or 4 bytes).
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* p, size_t n);

}  // namespace rtts
