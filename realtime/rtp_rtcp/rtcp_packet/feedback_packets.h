/*
 * Declares one class per feedback message, each with a Parse for received packets and a Create for
 * outgoing ones. A sender fills the object through its Set or Add methods before calling Create; a
 * receiver calls Parse and should use the accessors only if it returned true, since some failures
 * leave partly updated members. BlockLength gives the full packet size, which for most classes is
 * 12 bytes of headers plus the entries.
 */
#pragma once
// Standard feedback messages: generic NACK, TMMBR/TMMBN and the rapid
// resynchronisation request (205); PLI, FIR and REMB (206).
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class Nack : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;

  bool Parse(const CommonHeader& packet);
  // `nack_list` ascending; a new item starts at the first number more than
  // 16 after an item's id, or out of order.
  void SetPacketIds(const uint16_t* nack_list, size_t length);
  // Takes the list by value so that `extra` can be appended and the result moved into place; the
  // same ordering applies.
  void SetPacketIds(std::vector<uint16_t> nack_list, uint16_t extra);
  const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }

  size_t BlockLength() const override;
  // Writes as many NACK packets as the items need, each filling the buffer.
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Bit i of the mask marks first_pid + i + 1, so one item covers up to 17 consecutive numbers.
  struct PackedNack {
    uint16_t first_pid;
    uint16_t bitmask;
  };
  void Pack();
  void Unpack();

  // What Create writes. It must match packet_ids_ at all times, which is why both are changed only
  // together, through Pack or Unpack.
  std::vector<PackedNack> packed_;
  // The plain form, in the order given to SetPacketIds, or in item order after Parse.
  std::vector<uint16_t> packet_ids_;
};

// Who is asked to run at which rate: 8 bytes, SSRC then exponent (6 bits),
// mantissa (17) and measured overhead (9).
class TmmbItem {
 public:
  static constexpr size_t kLength = 8;

  TmmbItem() = default;
  // Limits `overhead` to 511; the bitrate is kept in full here and loses precision only in Create.
  TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead);

  bool Parse(const uint8_t* buffer);
  // Writes exactly kLength bytes; the caller provides the room and moves its own index.
  void Create(uint8_t* buffer) const;

  uint32_t ssrc() const { return ssrc_; }
  uint64_t bitrate_bps() const { return bitrate_bps_; }
  uint16_t packet_overhead() const { return packet_overhead_; }

 private:
  uint32_t ssrc_ = 0;
  uint64_t bitrate_bps_ = 0;
  uint16_t packet_overhead_ = 0;
};

// Same layout as Tmmbn below, but Parse insists on at least one item.
class Tmmbr : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 3;
  bool Parse(const CommonHeader& packet);
  // Adds without looking for an existing entry, so the same SSRC can appear twice.
  void AddTmmbr(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& requests() const { return items_; }
  // 4 bytes of RTCP header and 8 of common feedback, then the items: two items give 28.
  size_t BlockLength() const override { return 12 + TmmbItem::kLength * items_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<TmmbItem> items_;
};

// Shares its item type and parsing helper with Tmmbr; here an empty list is a valid message.
class Tmmbn : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 4;
  bool Parse(const CommonHeader& packet);
  void AddTmmbr(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& items() const { return items_; }
  size_t BlockLength() const override { return 12 + TmmbItem::kLength * items_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<TmmbItem> items_;
};

class RapidResyncRequest : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 5;
  bool Parse(const CommonHeader& packet);
  // Fixed, as the message consists of the RTCP header and the common feedback part alone.
  size_t BlockLength() const override { return 12; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;
};

class Pli : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;
  bool Parse(const CommonHeader& packet);
  size_t BlockLength() const override { return 12; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;
};

class Fir : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 4;
  struct Request {
    uint32_t ssrc = 0;
    uint8_t seq_nr = 0;
  };
  bool Parse(const CommonHeader& packet);
  // The caller supplies the sequence number; nothing here counts it up or merges requests for the
  // same SSRC.
  void AddRequestTo(uint32_t ssrc, uint8_t seq_num) { items_.push_back({ssrc, seq_num}); }
  const std::vector<Request>& requests() const { return items_; }
  // An entry is 8 bytes although Request has only 5 bytes of data, because three zero bytes follow
  // on the wire.
  size_t BlockLength() const override { return 12 + 8 * items_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<Request> items_;
};

class Remb : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 15;
  // The count travels in one byte.
  static constexpr size_t kMaxNumberOfSsrcs = 0xff;

  bool Parse(const CommonHeader& packet);
  // False with "Not enough space for all given SSRCs." from 256 on.
  bool SetSsrcs(std::vector<uint32_t> ssrcs);
  // Stores the exact value. A receiver may see slightly less, because Create keeps only the top 18
  // bits of larger rates.
  void SetBitrateBps(uint64_t bitrate_bps) { bitrate_bps_ = bitrate_bps; }
  uint64_t bitrate_bps() const { return bitrate_bps_; }
  const std::vector<uint32_t>& ssrcs() const { return ssrcs_; }

  // 12 bytes of headers, 4 of identifier and 4 of count and bitrate, then the SSRCs; two SSRCs
  // give 28.
  size_t BlockLength() const override { return 20 + 4 * ssrcs_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint64_t bitrate_bps_ = 0;
  std::vector<uint32_t> ssrcs_;
};

}  // namespace rtcp
}  // namespace webrtc_qos
