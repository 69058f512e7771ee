/*
 * Converts sender and receiver reports between their fields and the RTCP wire form. Both report
 * classes read and write their own leading fields and leave each 24-byte block to ReportBlock,
 * sharing AddBlock and ParseBlocks for the block list. The length is checked once per packet,
 * before the first read or write, and the code after that check relies on it. The block list never
 * grows past 31 through the setters, which keeps the header's count in step with the blocks
 * written.
 */
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {

bool ReportBlock::Parse(const uint8_t* buffer, size_t length) {
  if (length < kLength) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Report Block should be 24 bytes long";
    return false;
  }
  source_ssrc_ = ReadU32(buffer);
  fraction_lost_ = buffer[4];
  cumulative_lost_ = ReadU24(buffer + 5);
  extended_high_seq_num_ = ReadU32(buffer + 8);
  jitter_ = ReadU32(buffer + 12);
  last_sr_ = ReadU32(buffer + 16);
  delay_since_last_sr_ = ReadU32(buffer + 20);
  return true;
}

// Writes exactly 24 bytes and has no length to check against, so the caller must have made room.
// The reports do that by calling FitOrFlush for their whole BlockLength first.
void ReportBlock::Create(uint8_t* buffer) const {
  WriteU32(buffer, source_ssrc_);
  buffer[4] = fraction_lost_;
  WriteU24(buffer + 5, cumulative_lost_);
  WriteU32(buffer + 8, extended_high_seq_num_);
  WriteU32(buffer + 12, jitter_);
  WriteU32(buffer + 16, last_sr_);
  WriteU32(buffer + 20, delay_since_last_sr_);
}

bool ReportBlock::SetCumulativeLost(uint32_t cumulative_lost) {
  // The field has three bytes on the wire: 16777215 is accepted, 16777216 is refused and the old
  // value stays.
  if (cumulative_lost >= (1u << 24)) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Cumulative lost is too big to fit into Report Block";
    return false;
  }
  cumulative_lost_ = cumulative_lost;
  return true;
}

namespace {

bool AddBlock(std::vector<ReportBlock>* blocks, const ReportBlock& block, size_t max) {
  if (blocks->size() >= max) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Max report blocks reached.";
    return false;
  }
  blocks->push_back(block);
  return true;
}

// The caller must have checked that count * 24 bytes are readable at p, as the length passed to
// each block is a constant and not what is left. Resizing replaces the earlier list, and a count
// of 0 empties it.
bool ParseBlocks(const uint8_t* p, size_t count, std::vector<ReportBlock>* blocks) {
  blocks->resize(count);
  for (ReportBlock& block : *blocks) {
    if (!block.Parse(p, ReportBlock::kLength)) return false;
    p += ReportBlock::kLength;
  }
  return true;
}

}  // namespace

bool SenderReport::Parse(const CommonHeader& packet) {
  const size_t count = packet.count();
  // The count comes from the packet and has to be checked against the payload before any read: a
  // count of 2 needs 24 + 2 * 24 = 72 bytes. A refused packet leaves the object unchanged, and
  // bytes beyond the blocks are ignored.
  if (packet.payload_size_bytes() < kSenderBaseLength + count * ReportBlock::kLength) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to contain all the data.";
    return false;
  }
  const uint8_t* p = packet.payload();
  sender_ssrc_ = ReadU32(p);
  ntp_ = ReadU64(p + 4);
  rtp_timestamp_ = ReadU32(p + 12);
  sender_packet_count_ = ReadU32(p + 16);
  sender_octet_count_ = ReadU32(p + 20);
  return ParseBlocks(p + kSenderBaseLength, count, &report_blocks_);
}

bool SenderReport::AddReportBlock(const ReportBlock& block) {
  return AddBlock(&report_blocks_, block, kMaxNumberOfReportBlocks);
}

bool SenderReport::SetReportBlocks(std::vector<ReportBlock> blocks) {
  // A list that is too long is refused whole, not cut, and the present blocks stay.
  if (blocks.size() > kMaxNumberOfReportBlocks) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Max report blocks reached.";
    return false;
  }
  report_blocks_ = std::move(blocks);
  return true;
}

size_t SenderReport::BlockLength() const {
  // The leading 4 is the common header, which kSenderBaseLength leaves out. Two blocks give 4 + 24
  // + 48 = 76 bytes.
  return 4 + kSenderBaseLength + report_blocks_.size() * ReportBlock::kLength;
}

bool SenderReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                          PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet, index);
  // Taken only after CreateHeader, which moves the index past the header; an earlier pointer would
  // put the fields over it.
  uint8_t* p = packet + *index;
  WriteU32(p, sender_ssrc_);
  WriteU64(p + 4, ntp_);
  WriteU32(p + 12, rtp_timestamp_);
  WriteU32(p + 16, sender_packet_count_);
  WriteU32(p + 20, sender_octet_count_);
  *index += kSenderBaseLength;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  return true;
}

bool ReceiverReport::Parse(const CommonHeader& packet) {
  const size_t count = packet.count();
  // With a count of 0 the 4 bytes of the sender SSRC are still required, so the read below stays
  // in the payload.
  if (packet.payload_size_bytes() < kRrBaseLength + count * ReportBlock::kLength) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to contain all the data.";
    return false;
  }
  sender_ssrc_ = ReadU32(packet.payload());
  return ParseBlocks(packet.payload() + kRrBaseLength, count, &report_blocks_);
}

bool ReceiverReport::AddReportBlock(const ReportBlock& block) {
  return AddBlock(&report_blocks_, block, kMaxNumberOfReportBlocks);
}

bool ReceiverReport::SetReportBlocks(std::vector<ReportBlock> blocks) {
  if (blocks.size() > kMaxNumberOfReportBlocks) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Max report blocks reached.";
    return false;
  }
  report_blocks_ = std::move(blocks);
  return true;
}

size_t ReceiverReport::BlockLength() const {
  return 4 + kRrBaseLength + report_blocks_.size() * ReportBlock::kLength;
}

bool ReceiverReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet, index);
  WriteU32(packet + *index, sender_ssrc_);
  *index += kRrBaseLength;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
