/*
 * Holds the values of RTCP reports between the wire and the code that uses them. To send, a caller
 * fills ReportBlock objects, adds them to a report and lets Create write it all; to receive, Parse
 * fills the same fields from a CommonHeader and the getters hand them out. Reports keep their own
 * copies of the blocks, so changing a block after adding it has no effect on the report.
 */
#pragma once
// Sender and receiver reports with their 24-byte report blocks.
#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class ReportBlock {
 public:
  static constexpr size_t kLength = 24;

  // Logs and returns false for fewer than 24 bytes.
  bool Parse(const uint8_t* buffer, size_t length);
  void Create(uint8_t* buffer) const;

  void SetMediaSsrc(uint32_t ssrc) { source_ssrc_ = ssrc; }
  // The share lost is in 1/256 steps, so 64 stands for a quarter of the packets.
  void SetFractionLost(uint8_t fraction_lost) { fraction_lost_ = fraction_lost; }
  // Refused (false) from 2^24 on.
  bool SetCumulativeLost(uint32_t cumulative_lost);
  // The low 16 bits are the highest sequence number and the high 16 bits count its wraps:
  // 0x0001ffff is number 65535 after one wrap.
  void SetExtHighestSeqNum(uint32_t ext_highest_seq_num) { extended_high_seq_num_ = ext_highest_seq_num; }
  void SetJitter(uint32_t jitter) { jitter_ = jitter; }
  void SetLastSr(uint32_t last_sr) { last_sr_ = last_sr; }
  // Counted in units of 1/65536 second, so 6553 is about 0.1 s.
  void SetDelayLastSr(uint32_t delay_last_sr) { delay_since_last_sr_ = delay_last_sr; }

  uint32_t source_ssrc() const { return source_ssrc_; }
  uint8_t fraction_lost() const { return fraction_lost_; }
  uint32_t cumulative_lost() const { return cumulative_lost_; }
  uint32_t extended_high_seq_num() const { return extended_high_seq_num_; }
  uint32_t jitter() const { return jitter_; }
  uint32_t last_sr() const { return last_sr_; }
  uint32_t delay_since_last_sr() const { return delay_since_last_sr_; }

 private:
  uint32_t source_ssrc_ = 0;
  uint8_t fraction_lost_ = 0;
  // Stays below 2^24, since both ways in, the setter and the 24-bit read in Parse, keep to that
  // range.
  uint32_t cumulative_lost_ = 0;
  uint32_t extended_high_seq_num_ = 0;
  uint32_t jitter_ = 0;
  uint32_t last_sr_ = 0;
  uint32_t delay_since_last_sr_ = 0;
};

class SenderReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 200;
  // The header's count field has 5 bits, so 31 is the largest number of blocks one packet can
  // announce.
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1f;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // The seconds are widened before the shift, as shifting a 32-bit value by 32 is undefined.
  // Seconds 1 and fractions 0x80000000 give 0x180000000, which is 1.5 s.
  void SetNtp(uint32_t seconds, uint32_t fractions) { ntp_ = uint64_t{seconds} << 32 | fractions; }
  void SetNtp(uint64_t ntp) { ntp_ = ntp; }
  void SetRtpTimestamp(uint32_t rtp_timestamp) { rtp_timestamp_ = rtp_timestamp; }
  void SetPacketCount(uint32_t packet_count) { sender_packet_count_ = packet_count; }
  void SetOctetCount(uint32_t octet_count) { sender_octet_count_ = octet_count; }
  // False with "Max report blocks reached." for a 32nd block.
  bool AddReportBlock(const ReportBlock& block);
  bool SetReportBlocks(std::vector<ReportBlock> blocks);
  // Drops the blocks alone; the sender's fields stay as they are.
  void ClearReportBlocks() { report_blocks_.clear(); }

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint64_t ntp() const { return ntp_; }
  uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  uint32_t sender_packet_count() const { return sender_packet_count_; }
  uint32_t sender_octet_count() const { return sender_octet_count_; }
  // The reference follows the report: later changes show through it, and it must not outlive the
  // object.
  const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // SSRC 4, NTP time 8, RTP timestamp 4, packet count 4 and octet count 4, without the common
  // header.
  static constexpr size_t kSenderBaseLength = 24;
  uint32_t sender_ssrc_ = 0;
  uint64_t ntp_ = 0;
  uint32_t rtp_timestamp_ = 0;
  uint32_t sender_packet_count_ = 0;
  uint32_t sender_octet_count_ = 0;
  std::vector<ReportBlock> report_blocks_;
};

class ReceiverReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 201;
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1f;

  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  bool AddReportBlock(const ReportBlock& block);
  bool SetReportBlocks(std::vector<ReportBlock> blocks);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Just the sender SSRC; the blocks follow at once.
  static constexpr size_t kRrBaseLength = 4;
  uint32_t sender_ssrc_ = 0;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace webrtc_qos
