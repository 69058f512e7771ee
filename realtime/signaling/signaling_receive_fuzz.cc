// What a media server sends the signaling: one datagram through the codec's
// readers (and what the client makes of each record) and the reliable layer.
#include <cstddef>
#include <cstdint>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/testing/signaling_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262144) return 0;
  mirel::testing::FuzzSignalingReceive(data, size);
  return 0;
}
