// SPS payloads (escaped, after the NAL header byte) as a stream carries them.
#include <cstddef>
#include <cstdint>

#include "video/h264_bitstream/sps_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sps = webrtc::SpsParser::ParseSps(data, size);
  if (sps) {
    volatile uint32_t sink = sps->width + sps->height;
    (void)sink;
  }
  return 0;
}
