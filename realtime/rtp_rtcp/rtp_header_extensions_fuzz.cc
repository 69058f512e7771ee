// Header-extension bytes as a peer could send them: the first byte picks the
// QoS mode, the rest is the picture-id element. A parsed value written back
// must give the same value again; the packet must keep its layout when the
// same bytes are copied in as an extension of any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_packet.h"

using namespace webrtc_qos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t mode = (data[0] & 1) ? 4 : data[0] >> 1;
  const std::span<const uint8_t> element(data + 1, size - 1);

  RtpPictureId value;
  if (PictureIdForFecH264::Parse(element, mode, &value)) {
    uint8_t written[8];
    const size_t n = PictureIdForFecH264::ValueSize(value, mode);
    if (!PictureIdForFecH264::Write({written, n}, value, mode)) abort();
    RtpPictureId again;
    if (!PictureIdForFecH264::Parse({written, n}, mode, &again) || !(again == value)) abort();
  }

  RtpHeaderExtensionMap map;
  map.RegisterByType(1 + data[0] % 15, kRtpExtensionPictureId);
  RtpPacketToSend packet(&map, 64, mode);
  std::span<uint8_t> view = packet.AllocateExtension(kRtpExtensionPictureId, element.size());
  if (!view.empty()) {
    std::memcpy(view.data(), element.data(), element.size());
    if (packet.size() > packet.capacity() || packet.headers_size() % 4 != 0) abort();
    RtpPictureId read;
    const bool parsed = packet.GetPictureId(mode, &read);
    if (parsed != PictureIdForFecH264::Parse(element, mode, &value)) abort();
  }
  return 0;
}
