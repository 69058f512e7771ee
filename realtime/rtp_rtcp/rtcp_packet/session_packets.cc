/*
 * Converts SDES, BYE and APP packets between objects and wire bytes; the first two can also be
 * parsed. The parsers work through the payload with length checks and store the result only at the
 * end, so a refused packet leaves the object as it was. Each writer calls FitOrFlush first, then
 * writes header and body through the caller's index and fills the tail with zeros. The size
 * reported by BlockLength has to agree with what is written, since BYE and APP compute their end
 * position from it.
 */
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"

#include <cstring>

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

constexpr uint8_t kTerminatorTag = 0;
constexpr uint8_t kCnameTag = 1;

// Counts 4 bytes of SSRC, 1 of type, 1 of length, the text, and one to four zeros. The padding is
// never empty, because its first zero also ends the item list: 1 byte of text gives 7 + 1 = 8,
// while 2 bytes give 8 + 4 = 12.
size_t ChunkSize(const Sdes::Chunk& chunk) {
  const size_t length = chunk.cname.size();
  return 6 + length + (4 - ((length + 2) % 4));
}

}  // namespace

bool Sdes::Parse(const CommonHeader& packet) {
  const uint8_t number_of_chunks = packet.count();
  std::vector<Chunk> chunks;
  size_t block_length = 4;
  const uint8_t* const payload = packet.payload();
  const size_t size = packet.payload_size_bytes();
  if (size % 4 != 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Invalid payload size " << size
                        << " bytes for a valid Sdes packet. Size should be multiple of 4 bytes";
  }
  size_t pos = 0;
  for (size_t n = 1; n <= number_of_chunks; ++n) {
    // The smallest chunk is an SSRC and a terminator padded to 32 bits, so 8 bytes.
    if (size - pos < 8) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Not enough space left for chunk #" << n;
      return false;
    }
    Chunk chunk;
    chunk.ssrc = ReadU32(payload + pos);
    pos += 4;
    bool cname_found = false;
    while (true) {
      if (pos >= size) {
        RTC_LOG(LS_WARNING) << "<ZIDU> Unexpected end of packet while reading chunk #" << n
                            << ". Expected to find size of the text.";
        return false;
      }
      const uint8_t item_type = payload[pos++];
      if (item_type == kTerminatorTag) break;
      if (pos >= size) {
        RTC_LOG(LS_WARNING) << "<ZIDU> Unexpected end of packet while reading chunk #" << n
                            << ". Expected to find size of the text.";
        return false;
      }
      const uint8_t item_length = payload[pos++];
      // pos is at most size here, so the subtraction cannot wrap.
      if (item_length > size - pos) {
        RTC_LOG(LS_WARNING) << "<ZIDU> Unexpected end of packet while reading chunk #" << n
                            << ". Expected to find text of size "
                            << static_cast<char>(item_length);
        return false;
      }
      if (item_type == kCnameTag) {
        if (cname_found) {
          RTC_LOG(LS_WARNING) << "<ZIDU> Found extra CNAME for same ssrc in chunk #" << n;
          return false;
        }
        cname_found = true;
        chunk.cname.assign(reinterpret_cast<const char*>(payload + pos), item_length);
      }
      pos += item_length;
    }
    // A chunk without a CNAME is dropped without failing the packet. block_length counts just the
    // chunks that are kept, so it can be smaller than the packet received.
    if (cname_found) {
      block_length += ChunkSize(chunk);
      chunks.push_back(std::move(chunk));
    } else {
      RTC_LOG(LS_WARNING) << "<ZIDU> CNAME not found for ssrc " << chunk.ssrc;
    }
    // The next chunk starts on a 32-bit boundary counted from the end.
    pos += (size - pos) % 4;
  }
  chunks_ = std::move(chunks);
  block_length_ = block_length;
  return true;
}

bool Sdes::AddCName(uint32_t ssrc, std::string cname) {
  if (chunks_.size() >= kMaxNumberOfChunks) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Max SDES chunks reached.";
    return false;
  }
  // The cut comes before ChunkSize, so that the size matches the stored name and the length fits
  // its single byte.
  if (cname.size() > 0xff) cname.resize(0xff);
  Chunk chunk{ssrc, std::move(cname)};
  block_length_ += ChunkSize(chunk);
  chunks_.push_back(std::move(chunk));
  return true;
}

bool Sdes::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(chunks_.size(), kPacketType, HeaderLength(), packet, index);
  for (const Chunk& chunk : chunks_) {
    const size_t start = *index;
    WriteU32(packet + *index, chunk.ssrc);
    packet[*index + 4] = kCnameTag;
    packet[*index + 5] = static_cast<uint8_t>(chunk.cname.size());
    std::memcpy(packet + *index + 6, chunk.cname.data(), chunk.cname.size());
    *index += 6 + chunk.cname.size();
    const size_t end = start + ChunkSize(chunk);
    // At least one byte is cleared here, which is the terminator Parse looks for.
    std::memset(packet + *index, 0, end - *index);
    *index = end;
  }
  return true;
}

bool Bye::Parse(const CommonHeader& packet) {
  const uint8_t src_count = packet.count();
  const size_t size = packet.payload_size_bytes();
  if (size < 4u * src_count) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to contain CSRCs it promise to have.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  const bool has_reason = size > 4u * src_count;
  uint8_t reason_length = 0;
  if (has_reason) {
    reason_length = payload[4u * src_count];
    // The length byte itself takes one of the remaining bytes, hence the 1u.
    if (size - 4u * src_count < 1u + reason_length) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Invalid reason length: " << static_cast<char>(reason_length);
      return false;
    }
  }
  // The first SSRC is the sender and the others are CSRCs, so a count of 3 gives two entries. With
  // a count of 0 there is no sender to read, and a reason starts at the first payload byte.
  if (src_count == 0) {
    sender_ssrc_ = 0;
    csrcs_.clear();
  } else {
    sender_ssrc_ = ReadU32(payload);
    csrcs_.resize(src_count - 1);
    for (size_t i = 1; i < src_count; ++i) csrcs_[i - 1] = ReadU32(payload + 4 * i);
  }
  if (has_reason) {
    reason_.assign(reinterpret_cast<const char*>(payload + 4u * src_count + 1), reason_length);
  } else {
    reason_.clear();
  }
  return true;
}

bool Bye::SetCsrcs(std::vector<uint32_t> csrcs) {
  // The sender takes one of the 31 places in the header count, which leaves 30.
  if (csrcs.size() > kMaxNumberOfCsrcs) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Too many CSRCs for Bye packet.";
    return false;
  }
  csrcs_ = std::move(csrcs);
  return true;
}

void Bye::SetReason(std::string reason) {
  if (reason.size() > 0xff) reason.resize(0xff);
  reason_ = std::move(reason);
}

size_t Bye::BlockLength() const {
  // Length byte plus text, rounded up to 4 bytes: a 3-byte reason takes 4, a 4-byte one takes 8.
  // An empty reason takes nothing, not even a length byte.
  const size_t reason_part = reason_.empty() ? 0 : 4 * (reason_.size() / 4 + 1);
  return 8 + 4 * csrcs_.size() + reason_part;
}

bool Bye::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  // Must be taken before CreateHeader moves the index, because BlockLength includes the 4 header
  // bytes.
  const size_t index_end = *index + BlockLength();
  CreateHeader(1 + csrcs_.size(), kPacketType, HeaderLength(), packet, index);
  WriteU32(packet + *index, sender_ssrc_);
  *index += 4;
  for (uint32_t csrc : csrcs_) {
    WriteU32(packet + *index, csrc);
    *index += 4;
  }
  if (!reason_.empty()) {
    packet[*index] = static_cast<uint8_t>(reason_.size());
    std::memcpy(packet + *index + 1, reason_.data(), reason_.size());
    *index += 1 + reason_.size();
    std::memset(packet + *index, 0, index_end - *index);
    *index = index_end;
  }
  return true;
}

bool App::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  const size_t index_end = *index + BlockLength();
  // The subtype travels in the header field that holds the count in the other packets.
  CreateHeader(sub_type_, kPacketType, HeaderLength(), packet, index);
  WriteU32(packet + *index, ssrc_);
  WriteU32(packet + *index + 4, name_);
  *index += 8;
  // An empty vector may return a null pointer, which memcpy must not get.
  if (!data_.empty()) std::memcpy(packet + *index, data_.data(), data_.size());
  *index += data_.size();
  // For 5 data bytes the block is 12 + 8 = 20 bytes, so three zeros are written.
  std::memset(packet + *index, 0, index_end - *index);
  *index = index_end;
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
