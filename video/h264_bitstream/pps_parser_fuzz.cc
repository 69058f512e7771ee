// PPS payloads (escaped, after the NAL header byte) as a stream carries them.
#include <cstddef>
#include <cstdint>

#include "video/h264_bitstream/pps_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pps = webrtc::PpsParser::ParsePps(data, size);
  if (pps) {
    volatile uint32_t sink = pps->id + pps->sps_id;
    (void)sink;
  }
  return 0;
}
