// Command messages from the server (AMF0 bodies of type 20) as the client
// handles them while setting up a stream. The first byte picks which of the
// client's commands are waiting for an answer; the rest is the body.
#include <cstddef>
#include <cstdint>

#include <librtmp/log.h>

#include "publish/rtmp_client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace avcore::rtmp;
  RTMP r;
  RTMP_Init(&r);
  RTMP_EnableWrite(&r);
  r.Link.playpath.assign(1, 's');
  r.Link.token = (data[0] & 8) ? "key" : "";
  static const char* const kCalls[] = {"connect", "createStream", "publish", "_checkbw"};
  for (int i = 0; i < 4; ++i)
    if (data[0] & (1 << i)) r.m_methodCalls.emplace_back(kCalls[i], i + 1);
  HandleInvoke(&r, reinterpret_cast<const char*>(data + 1), static_cast<unsigned>(size - 1));
  size_t scanned = 0;
  if (ScanAmfCommand(reinterpret_cast<const char*>(data + 1), size - 1, kMaxAmfDepth, &scanned) ==
          AmfScan::kOk &&
      scanned > size - 1)
    __builtin_trap();
  RTMP_Close(&r);
  return 0;
}
