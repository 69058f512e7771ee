// What a media server sends a signaling session: datagrams on the fake
// clock into a client that has published and subscribed, in either
// delivery mode.
#include <cstddef>
#include <cstdint>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/testing/signaling_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  mirel::testing::FuzzSignalingSession(data, size);
  return 0;
}
