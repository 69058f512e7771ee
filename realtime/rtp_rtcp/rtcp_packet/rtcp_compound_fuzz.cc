// A received RTCP datagram: every packet of the compound is parsed by the
// class of its type and written again.
#include <cstddef>
#include <cstdint>

#include "realtime/rtp_rtcp/rtcp_packet/parse_all_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::rtcp::ParseAll(data, size);
  return 0;
}
