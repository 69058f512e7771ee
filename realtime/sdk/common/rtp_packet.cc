/*
 * Turns the bytes of one datagram into an RtpHeader and decides whether a payload follows. The
 * free ParseHeader clears the header, then reads the fixed part, the CSRCs and the extension block
 * in that order, comparing each claimed length with the datagram before reading what it covers.
 * RtpPacket copies the bytes first and runs the same parser on its copy.
 */
#include "realtime/sdk/common/rtp_packet.h"

#include <cstring>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

// Big-endian read. The caller has checked that `n` bytes are there, and `n` is at most 4 because
// the result holds 32 bits.
uint32_t ReadBig(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

int HeaderSizeError(uint32_t length, uint32_t csrc_count) {
  NETSDK_LOGD("", "ParseHeader failed because of error data size : size %d numCSRCS %d\n",
              static_cast<int>(length), static_cast<int>(csrc_count));
  return -1;
}

}  // namespace

int ParseHeader(RtpHeader* header, const uint8_t* bytes, uint32_t length) {
  if (!header) return -1;
  // Clearing comes before the length check, so a short packet leaves zeros. Later failures can
  // leave fields filled, so only the return value tells whether the header counts.
  std::memset(header, 0, sizeof(*header));
  if (!bytes || length < 12) {
    NETSDK_LOGD("", "ParseHeader failed because of error data size: size %d\n",
                static_cast<int>(length));
    return -1;
  }
  header->version = bytes[0] >> 6;
  if (header->version != 2) {
    NETSDK_LOGD("", "ParseHeader failed: version %d\n", header->version);
    return -1;
  }
  header->csrc_count = bytes[0] & 0x0F;
  const bool extension = (bytes[0] & 0x10) != 0;
  header->marker = bytes[1] >> 7;
  header->payload_type = bytes[1] & 0x7F;
  header->sequence_number = ReadBig(bytes + 2, 2);
  header->timestamp = ReadBig(bytes + 4, 4);
  header->ssrc = ReadBig(bytes + 8, 4);

  header->header_length = 12 + 4u * header->csrc_count;
  if (header->header_length > length) return HeaderSizeError(length, header->csrc_count);
  for (uint32_t i = 0; i < header->csrc_count; ++i) {
    header->csrcs[i] = ReadBig(bytes + 12 + 4 * i, 4);
  }
  if (!extension) return 0;

  // The extension header, its data and every element must lie inside the packet.
  const uint32_t at = header->header_length;
  if (at + 4 > length) return HeaderSizeError(length, header->csrc_count);
  const uint32_t profile = ReadBig(bytes + at, 2);
  const uint32_t words = ReadBig(bytes + at + 2, 2);
  const uint32_t data_len = 4 * words;
  // The sum can't wrap: 72 + 4 + 4 * 65535 is far below 2^32.
  if (at + 4 + data_len > length) return HeaderSizeError(length, header->csrc_count);
  header->has_extension = 1;
  header->extension_length = data_len + 4;

  if (profile == 0xBEDE) {
    header->extension_kind = RtpHeader::kOneByte;
    const uint8_t* p = bytes + at + 4;
    uint32_t pos = 0;
    while (pos < data_len) {
      // A zero byte stands alone with no value after it, so the walk moves one byte.
      if (p[pos] == 0) {  // padding
        ++pos;
        continue;
      }
      const uint32_t id = p[pos] >> 4;
      // The low nibble holds the length minus one: 0x51 is id 5 with two value bytes.
      const uint32_t value_len = (p[pos] & 0x0F) + 1u;
      if (pos + 1 + value_len > data_len) return HeaderSizeError(length, header->csrc_count);
      // A longer value reads as 0, yet its presence flag is still set below.
      const uint32_t value = value_len <= 4 ? ReadBig(p + pos + 1, value_len) : 0;
      switch (id) {
        case 5:
          header->has_ext5 = 1;
          header->ext5 = static_cast<uint16_t>(value);
          break;
        case 10:
          header->has_ext10 = 1;
          header->ext10 = static_cast<uint8_t>(value);
          break;
        case 12:
          header->has_ext12 = 1;
          header->ext12 = value;
          break;
        case 14:
          header->has_ext14 = 1;
          header->ext14 = value;
          break;
        default:
          break;
      }
      pos += value_len + 1;
    }
  } else {
    header->extension_kind =
        profile == 0xABCD ? RtpHeader::kProfileAbcd : RtpHeader::kOtherProfile;
  }
  return 0;
}

// Null data gives length 0 whatever `size` says. One byte is still allocated, and the parse then
// fails on the 12-byte minimum.
RtpPacket::RtpPacket(const uint8_t* data, uint32_t size)
    : length(data ? size : 0), bytes(new uint8_t[data && size ? size : 1]) {
  if (length) std::memcpy(bytes.get(), data, length);
  ParseHeader();
}

int RtpPacket::ParseHeader() {
  const int ret = mirel::ParseHeader(&header, bytes.get(), length);
  if (ret != 0) {
    has_payload = false;
    NETSDK_LOGD("", "failed to parse header ret %d\n", ret);
    return -1;
  }
  // Equality means the extension ends exactly at the last byte. The parsed header stays usable
  // even though -1 is returned.
  if (!(header.header_length + header.extension_length < length)) {
    has_payload = false;
    NETSDK_LOGD("", "payload is empty headerSize %d length %d\n",
                static_cast<int>(header.header_length), static_cast<int>(length));
    return -1;
  }
  has_payload = true;
  return 0;
}

}  // namespace mirel
