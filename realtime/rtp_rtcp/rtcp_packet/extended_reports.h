/*
 * Holds the contents of one extended report between the wire and the application. A sender fills
 * it through the setters and AddDlrrItem and then calls Create; a receiver calls Parse and reads
 * the accessors. An empty optional means that the block is absent, and for DLRR an empty list
 * means the same.
 */
#pragma once
// Extended reports: receiver reference time, DLRR, VoIP metrics and target
// bitrate blocks, at most one of each.
#include <optional>
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

struct Rrtr {
  static constexpr uint8_t kBlockType = 4;
  // 4 bytes of block header plus the 64-bit timestamp.
  static constexpr size_t kLength = 12;
  uint64_t ntp = 0;
};

struct ReceiveTimeInfo {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t delay_since_last_rr = 0;
};

struct Dlrr {
  static constexpr uint8_t kBlockType = 5;
  std::vector<ReceiveTimeInfo> sub_blocks;
  // Zero when empty because Create then leaves out the block header too; two entries give 4 + 24 =
  // 28.
  size_t BlockLength() const { return sub_blocks.empty() ? 0 : 4 + 12 * sub_blocks.size(); }
};

struct VoipMetric {
  static constexpr uint8_t kBlockType = 7;
  // 4 bytes of block header plus the 32 bytes laid out by WriteVoip.
  static constexpr size_t kLength = 36;
  uint32_t ssrc = 0;
  uint8_t loss_rate = 0;
  uint8_t discard_rate = 0;
  uint8_t burst_density = 0;
  uint8_t gap_density = 0;
  uint16_t burst_duration = 0;
  uint16_t gap_duration = 0;
  uint16_t round_trip_delay = 0;
  uint16_t end_system_delay = 0;
  uint8_t signal_level = 0;
  uint8_t noise_level = 0;
  uint8_t rerl = 0;
  uint8_t gmin = 0;
  uint8_t r_factor = 0;
  uint8_t ext_r_factor = 0;
  uint8_t mos_lq = 0;
  uint8_t mos_cq = 0;
  uint8_t rx_config = 0;
  uint16_t jb_nominal = 0;
  uint16_t jb_maximum = 0;
  uint16_t jb_abs_max = 0;
};

struct TargetBitrate {
  static constexpr uint8_t kBlockType = 42;
  struct Item {
    uint8_t spatial_layer = 0;
    uint8_t temporal_layer = 0;
    uint32_t target_bitrate_kbps = 0;
  };
  std::vector<Item> items;
  // The header counts even without items, because Create writes this block whenever the optional
  // is set.
  size_t BlockLength() const { return 4 + 4 * items.size(); }
};

class ExtendedReports : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 207;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetRrtr(const Rrtr& rrtr);
  // Appends where the setters replace, so repeated calls build up one block until Parse clears the
  // list.
  void AddDlrrItem(const ReceiveTimeInfo& item) { dlrr_.sub_blocks.push_back(item); }
  void SetVoipMetric(const VoipMetric& voip_metric);
  void SetTargetBitrate(const TargetBitrate& target_bitrate);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  // This and the accessors below return references into the object, so a later Parse or setter
  // call changes what they show.
  const std::optional<Rrtr>& rrtr() const { return rrtr_; }
  const Dlrr& dlrr() const { return dlrr_; }
  const std::optional<VoipMetric>& voip_metric() const { return voip_metric_; }
  const std::optional<TargetBitrate>& target_bitrate() const { return target_bitrate_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint32_t sender_ssrc_ = 0;
  std::optional<Rrtr> rrtr_;
  Dlrr dlrr_;
  std::optional<VoipMetric> voip_metric_;
  std::optional<TargetBitrate> target_bitrate_;
};

}  // namespace rtcp
}  // namespace webrtc_qos
