// Datagrams from the server as the transport plugin sorts them: signaling,
// RTCP, RTP (with the RTP header parse) or dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/transport/transport_plugin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65535) return 0;
  // Unregistered and without a socket: what it posts is dropped.
  static mirel::TransportPlugin* plugin = new mirel::TransportPlugin;
  auto* bytes = static_cast<uint8_t*>(std::malloc(size));
  std::memcpy(bytes, data, size);
  avbase::Buffer* buffer = avbase::Buffer::CreateOwned(bytes, static_cast<uint32_t>(size));
  plugin->OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer>(buffer));
  buffer->Release();
  return 0;
}
