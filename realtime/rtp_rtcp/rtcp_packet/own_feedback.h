#pragma once
// The system's own payload-specific feedback: server notifications (Snfs,
// a TLV message), video back-channel messages (Vbcm) and reference picture
// selection with a plain 48-bit picture id (Rpsi).
#include <optional>
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class Snfs : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 16;
  static constexpr uint8_t kTlvVersion = 2;
  static constexpr uint8_t kKindAck = 3;
  // Item types of the TLV body.
  static constexpr uint8_t kItemOctets = 1;
  static constexpr uint8_t kItemBitmask = 2;
  static constexpr uint8_t kItemSmallLevel = 3;
  static constexpr uint8_t kItemScreenWeak = 4;
  static constexpr uint8_t kItemValue = 5;

  // Kinds 0 and 4 are accepted; the TLV body needs a bitmask, small level or
  // screen weak item.
  bool Parse(const CommonHeader& packet);

  uint16_t msgid = 0;
  uint8_t kind = 0;  // low nibble
  std::optional<uint8_t> bitmask;
  std::optional<uint8_t> small_level;  // read only
  std::optional<uint8_t> screen_weak;  // read only
  std::vector<uint8_t> octets;         // written when not empty; at most 65535
  std::optional<uint32_t> value;

  size_t BlockLength() const override { return (RawLength() + 3) & ~size_t{3}; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  size_t RawLength() const;
};

class Vbcm : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 7;

  // `vbcm_string`: payload type in bits 63-48, length in 47-32, value in
  // 31-0. Lengths other than 1 to 4 are refused.
  bool SetVbcm(uint64_t vbcm_string);
  uint64_t vbcm_string() const { return vbcm_string_; }

  // Needs 16 + len bytes of payload with len 1 to 4.
  bool Parse(const CommonHeader& packet);
  uint8_t pt() const { return pt_; }
  uint16_t len() const { return len_; }
  uint32_t octstr() const { return octstr_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint64_t vbcm_string_ = 0;
  size_t block_length_ = 24;
  uint8_t pt_ = 0;
  uint16_t len_ = 0;
  uint32_t octstr_ = 0;
};

class Rpsi : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 3;
  // Bit 47 of the picture id marks a long-term reference.
  static constexpr uint64_t kLongTermReferenceFlag = uint64_t{1} << 47;

  void SetPayloadType(uint8_t payload) { payload_type_ = payload; }
  void SetPictureId(uint64_t picture_id) { picture_id_ = picture_id; }
  uint8_t payload_type() const { return payload_type_; }
  uint64_t picture_id() const { return picture_id_; }

  bool Parse(const CommonHeader& packet);
  size_t BlockLength() const override { return 20; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint8_t payload_type_ = 0;
  uint64_t picture_id_ = 0;
};

}  // namespace rtcp
}  // namespace webrtc_qos
