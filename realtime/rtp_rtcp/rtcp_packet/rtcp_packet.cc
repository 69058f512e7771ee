/*
 * Reads and writes the 4-byte header that starts an RTCP packet, and drives the writing of packets
 * into a fixed buffer. When writing, Build passes an index starting at 0 to Create, which advances
 * it and may flush a full buffer on the way; Build then sends whatever remains. When reading,
 * CommonHeader checks one packet and keeps a pointer into the caller's bytes, so that buffer must
 * stay alive while the header is used.
 */
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {

// Fields are assigned before the last checks, so they are meaningful only after a true return.
bool CommonHeader::Parse(const uint8_t* buffer, size_t size_bytes) {
  constexpr uint8_t kVersion = 2;
  if (size_bytes < kHeaderSizeBytes) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Too little data (" << size_bytes << " byte"
                        << (size_bytes != 1 ? "s" : "")
                        << ") remaining in buffer to parse RTCP header (4 bytes).";
    return false;
  }
  const uint8_t version = buffer[0] >> 6;
  if (version != kVersion) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Invalid RTCP header: Version must be " << int{kVersion}
                        << " but was " << int{version};
    return false;
  }
  const bool has_padding = (buffer[0] & 0x20) != 0;
  count_or_format_ = buffer[0] & 0x1F;
  packet_type_ = buffer[1];
  // The length field counts 32-bit words after the header: 2 means 8 payload bytes in a 12-byte
  // packet.
  payload_size_ = ReadU16(buffer + 2) * 4u;
  payload_ = buffer + kHeaderSizeBytes;
  padding_size_ = 0;
  // Must precede the padding check, which reads the last payload byte.
  if (size_bytes < kHeaderSizeBytes + payload_size_) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Buffer too small (" << size_bytes
                        << " bytes) to fit an RtcpPacket with a header and " << payload_size_
                        << " bytes.";
    return false;
  }
  if (has_padding) {
    if (payload_size_ == 0) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Invalid RTCP header: Padding bit set but 0 payload "
                             "size specified.";
      return false;
    }
    padding_size_ = payload_[payload_size_ - 1];
    if (padding_size_ == 0) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Invalid RTCP header: Padding bit set but 0 padding "
                             "size specified.";
      return false;
    }
    if (padding_size_ > payload_size_) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Invalid RTCP header: Too many padding bytes ("
                          << static_cast<char>(padding_size_)
                          << ") for a packet payload size of " << payload_size_ << " bytes.";
      return false;
    }
    // Padding leaves the payload but stays in padding_size_, so NextPacket still steps over it.
    payload_size_ -= padding_size_;
  }
  return true;
}

bool RtcpPacket::Build(uint8_t* buffer, size_t max_length, PacketReadyCallback* callback) const {
  size_t index = 0;
  if (!Create(buffer, &index, max_length, callback)) return false;
  // An empty compound writes nothing, and no empty datagram is sent for it.
  if (index == 0) return false;
  callback->OnPacketReady(buffer, index);
  return true;
}

std::vector<uint8_t> RtcpPacket::Build() const {
  class Collector : public PacketReadyCallback {
   public:
    void OnPacketReady(uint8_t* data, size_t length) override {
      out.insert(out.end(), data, data + length);
    }
    std::vector<uint8_t> out;
  } collector;
  // Exactly the packet's own size, so it fits without a flush.
  std::vector<uint8_t> buffer(BlockLength());
  if (buffer.empty() || !Build(buffer.data(), buffer.size(), &collector)) return {};
  return collector.out;
}

bool RtcpPacket::OnBufferFull(uint8_t* packet, size_t* index, PacketReadyCallback* callback) {
  if (*index == 0) return false;
  // The same buffer is refilled from the start afterwards, so the callback must use or copy the
  // bytes before it returns.
  callback->OnPacketReady(packet, *index);
  *index = 0;
  return true;
}

bool RtcpPacket::FitOrFlush(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback* callback) const {
  // At most one flush helps: once the index is 0, a packet that still does not fit makes
  // OnBufferFull return false and ends the loop.
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  return true;
}

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                              uint8_t* buffer, size_t* pos) {
  CreateHeader(count_or_format, packet_type, length, false, buffer, pos);
}

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                              bool padding, uint8_t* buffer, size_t* pos) {
  constexpr uint8_t kVersionBits = 2 << 6;
  // The mask keeps a count above 31 out of the padding and version bits; 32 would be written as 0.
  buffer[*pos] = static_cast<uint8_t>(kVersionBits | (padding ? 0x20 : 0) |
                                      (count_or_format & 0x1F));
  buffer[*pos + 1] = packet_type;
  WriteU16(buffer + *pos + 2, static_cast<uint16_t>(length));
  *pos += 4;
}

void CompoundPacket::Append(RtcpPacket* packet) {
  RTC_CHECK(packet);
  // Only the pointer is kept, so the packet must outlive its use here.
  appended_packets_.push_back(packet);
}

size_t CompoundPacket::BlockLength() const {
  size_t length = 0;
  for (const RtcpPacket* p : appended_packets_) length += p->BlockLength();
  return length;
}

bool CompoundPacket::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback* callback) const {
  for (const RtcpPacket* p : appended_packets_) {
    // Fitting is left to each member, so a compound larger than the buffer can be spread over
    // several datagrams. Those already handed over are not recalled if a later member fails.
    if (!p->Create(packet, index, max_length, callback)) return false;
  }
  return true;
}

void Rtpfb::ParseCommonFeedback(const uint8_t* payload) {
  // The caller must have checked that at least 8 payload bytes exist.
  sender_ssrc_ = ReadU32(payload);
  media_ssrc_ = ReadU32(payload + 4);
}

void Rtpfb::CreateCommonFeedback(uint8_t* payload) const {
  WriteU32(payload, sender_ssrc_);
  WriteU32(payload + 4, media_ssrc_);
}

}  // namespace rtcp
}  // namespace webrtc_qos
