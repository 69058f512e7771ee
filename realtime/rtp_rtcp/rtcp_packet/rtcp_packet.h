#pragma once
// RTCP packets: each writes itself into a caller's buffer, handing full
// datagrams to a callback when the buffer runs out, and most read themselves
// from one packet of a compound datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc_qos {
namespace rtcp {

// Big-endian field access.
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadU24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | ReadU24(p + 1);
}
inline uint64_t ReadU64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadU32(p)) << 32 | ReadU32(p + 4);
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  WriteU16(p + 1, static_cast<uint16_t>(v));
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  WriteU16(p, static_cast<uint16_t>(v >> 16));
  WriteU16(p + 2, static_cast<uint16_t>(v));
}
inline void WriteU64(uint8_t* p, uint64_t v) {
  WriteU32(p, static_cast<uint32_t>(v >> 32));
  WriteU32(p + 4, static_cast<uint32_t>(v));
}

// Parse-side view of one packet of a compound datagram; owns nothing.
class CommonHeader {
 public:
  static constexpr size_t kHeaderSizeBytes = 4;

  // Logs and returns false when `buffer` does not start with a whole packet.
  bool Parse(const uint8_t* buffer, size_t size_bytes);

  uint8_t type() const { return packet_type_; }
  uint8_t fmt() const { return count_or_format_; }
  uint8_t count() const { return count_or_format_; }
  size_t payload_size_bytes() const { return payload_size_; }
  const uint8_t* payload() const { return payload_; }
  size_t packet_size() const { return kHeaderSizeBytes + payload_size_ + padding_size_; }
  // The first byte after this packet.
  const uint8_t* NextPacket() const { return payload_ + payload_size_ + padding_size_; }

 private:
  uint8_t packet_type_ = 0;
  uint8_t count_or_format_ = 0;
  uint8_t padding_size_ = 0;
  uint32_t payload_size_ = 0;
  const uint8_t* payload_ = nullptr;
};

class RtcpPacket {
 public:
  class PacketReadyCallback {
   public:
    virtual void OnPacketReady(uint8_t* data, size_t length) = 0;

   protected:
    virtual ~PacketReadyCallback() = default;
  };

  virtual ~RtcpPacket() = default;

  // Bytes this packet takes, header included; a multiple of 4.
  virtual size_t BlockLength() const = 0;
  // Writes BlockLength() bytes at *index, first flushing the buffer through
  // `callback` when they do not fit; false when they cannot fit at all.
  virtual bool Create(uint8_t* packet, size_t* index, size_t max_length,
                      PacketReadyCallback* callback) const = 0;

  // Writes the packet into `buffer` and hands the bytes to `callback`.
  bool Build(uint8_t* buffer, size_t max_length, PacketReadyCallback* callback) const;
  // Convenience for tests and small callers: the packet as one datagram.
  std::vector<uint8_t> Build() const;

 protected:
  // Hands the bytes before *index to `callback` and empties the buffer;
  // false when it is already empty.
  static bool OnBufferFull(uint8_t* packet, size_t* index, PacketReadyCallback* callback);
  size_t HeaderLength() const { return (BlockLength() - 4) / 4; }
  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                           uint8_t* buffer, size_t* pos);
  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                           bool padding, uint8_t* buffer, size_t* pos);
  // The fit loop every Create starts with.
  bool FitOrFlush(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const;
};

// An ordered list of packets it does not own, written one after the other.
class CompoundPacket : public RtcpPacket {
 public:
  void Append(RtcpPacket* packet);
  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 protected:
  std::vector<RtcpPacket*> appended_packets_;
};

// Transport-layer (205) and payload-specific (206) feedback: sender SSRC and
// media SSRC first.
class Rtpfb : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_; }
  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }

 protected:
  static constexpr size_t kCommonFeedbackLength = 8;
  void ParseCommonFeedback(const uint8_t* payload);
  void CreateCommonFeedback(uint8_t* payload) const;

  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
};

class Psfb : public Rtpfb {
 public:
  static constexpr uint8_t kPacketType = 206;
};

}  // namespace rtcp
}  // namespace webrtc_qos
