#pragma once
// Source description (CNAME only), goodbye and application-defined packets.
#include <string>
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class Sdes : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 202;
  static constexpr size_t kMaxNumberOfChunks = 0x1f;

  struct Chunk {
    uint32_t ssrc = 0;
    std::string cname;
  };

  bool Parse(const CommonHeader& packet);
  // False with "Max SDES chunks reached." for a 32nd chunk. Names longer
  // than 255 bytes are cut.
  bool AddCName(uint32_t ssrc, std::string cname);

  const std::vector<Chunk>& chunks() const { return chunks_; }
  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<Chunk> chunks_;
  size_t block_length_ = 4;
};

class Bye : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 203;
  static constexpr size_t kMaxNumberOfCsrcs = 0x1f - 1;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // False with "Too many CSRCs for Bye packet." above 30.
  bool SetCsrcs(std::vector<uint32_t> csrcs);
  // Up to 255 bytes; longer reasons are cut.
  void SetReason(std::string reason);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<uint32_t>& csrcs() const { return csrcs_; }
  const std::string& reason() const { return reason_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint32_t sender_ssrc_ = 0;
  std::vector<uint32_t> csrcs_;
  std::string reason_;
};

// Written only; data is padded with zeros to a multiple of 4 bytes.
class App : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 204;

  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetSubType(uint8_t subtype) { sub_type_ = subtype & 0x1f; }
  void SetName(uint32_t name) { name_ = name; }
  void SetData(const uint8_t* data, size_t data_length) { data_.assign(data, data + data_length); }

  size_t BlockLength() const override { return 12 + (data_.size() + 3) / 4 * 4; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint8_t sub_type_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t name_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace rtcp
}  // namespace webrtc_qos
