// Received datagrams as the transport hands them to the RTP parser: the fixed
// header, CSRCs and header extensions, then the packet's payload check.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/rtp_packet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  mirel::RtpHeader header;
  if (mirel::ParseHeader(&header, data, static_cast<uint32_t>(size)) == 0 &&
      header.header_length + header.extension_length > size) {
    __builtin_trap();  // a header that claims more than the datagram holds
  }
  mirel::MakeRefCounted<mirel::RtpPacket>(data, static_cast<uint32_t>(size));
  return 0;
}
