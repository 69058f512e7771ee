// Key frames handed to the RTMP connection: the length-prefixed parameter sets
// at their start become the FLV AVC (or HEVC) decoder configuration. The first
// byte picks the codec; the rest is the frame.
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/logging.h"
#include "publish/rtmp_pusher.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  avcore::RtmpPusher pusher;
  const uint8_t* frame = data + 1;
  const int n = static_cast<int>(size - 1);
  if (data[0] & 1)
    pusher.SendH265(frame, n, 5, 0, 0, true);
  else
    pusher.SendH264(frame, n, 5, 0, 0, true);
  pusher.SendH264(frame, n, 1, 40, 0, false);
  return 0;
}
