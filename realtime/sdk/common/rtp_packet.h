#pragma once
// Received RTP packets and their parsed fixed header.
#include <cstdint>
#include <memory>

#include "foundation/media/refer_counted_object.h"

namespace mirel {

// Header of one RTP packet, cleared before each parse. Of the one-byte header
// extensions only ids 5, 10, 12 and 14 are kept.
struct RtpHeader {
  enum ExtensionKind : uint32_t { kOneByte = 1, kOtherProfile = 2, kProfileAbcd = 3 };

  uint8_t version;
  uint8_t marker;
  uint8_t payload_type;
  uint32_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t csrc_count;
  uint32_t csrcs[15];
  uint32_t extension_length;  // bytes, with its 4-byte header
  uint32_t header_length;     // 12 + 4 x CSRC count
  uint8_t has_extension;
  uint32_t extension_kind;
  uint8_t has_ext12;
  uint64_t ext12;
  uint8_t has_ext10;
  uint8_t ext10;
  uint8_t has_ext14;
  uint32_t ext14;
  uint8_t has_ext5;
  uint16_t ext5;
};

// Parses the fixed header, the CSRCs and the extension block of `bytes`.
// Returns 0, or -1 (with a log line) for a packet too short, of another
// version, or whose CSRCs or extension run past `length`.
int ParseHeader(RtpHeader* header, const uint8_t* bytes, uint32_t length);

class RtpPacket : public avbase::ReferCountInterface {
 public:
  // Copies the bytes and parses them (ParseHeader).
  RtpPacket(const uint8_t* bytes, uint32_t length);
  RtpPacket(const RtpPacket&) = delete;
  RtpPacket& operator=(const RtpPacket&) = delete;

  // Parses the copy into `header`; 0 when it parses and a payload follows
  // the header and extension, else -1.
  int ParseHeader();

  const uint8_t* data() const { return bytes.get(); }

  uint32_t length;
  std::unique_ptr<uint8_t[]> bytes;
  RtpHeader header;
  bool has_payload = false;
  // Set by no receive path here; the QoS adapter neither caches a packet
  // with it set nor treats it as its own.
  uint8_t flag = 0;

 protected:
  ~RtpPacket() override = default;
};

}  // namespace mirel
