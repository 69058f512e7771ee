/*
 * Converts an RTCP extended report between its wire form and typed blocks. Parse walks the payload
 * one block at a time, using the length in each block header to find the next, and fills the
 * matching members. Create writes the members that are set in a fixed order, whatever order they
 * arrived in. BlockLength adds up the same parts, so a change to what Create writes needs the same
 * change there. Blocks with a wrong size are logged and skipped, while one that runs past the
 * payload ends parsing with false.
 */
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

// The sender SSRC, which comes before the first block.
constexpr size_t kXrBaseLength = 4;
constexpr size_t kBlockHeaderLength = 4;

// The length counts 32-bit words after these four header bytes, so an rrtr block with 8 bytes of
// content passes 2.
void WriteBlockHeader(uint8_t* p, uint8_t type, size_t length_words) {
  p[0] = type;
  p[1] = 0;
  WriteU16(p + 2, static_cast<uint16_t>(length_words));
}

// Reads from a 32-byte block body, so the caller must first check that the block is 8 words long.
// Byte 25 is skipped: it is the filler that WriteVoip sets to zero.
void ParseVoip(const uint8_t* p, VoipMetric* v) {
  v->ssrc = ReadU32(p);
  v->loss_rate = p[4];
  v->discard_rate = p[5];
  v->burst_density = p[6];
  v->gap_density = p[7];
  v->burst_duration = ReadU16(p + 8);
  v->gap_duration = ReadU16(p + 10);
  v->round_trip_delay = ReadU16(p + 12);
  v->end_system_delay = ReadU16(p + 14);
  v->signal_level = p[16];
  v->noise_level = p[17];
  v->rerl = p[18];
  v->gmin = p[19];
  v->r_factor = p[20];
  v->ext_r_factor = p[21];
  v->mos_lq = p[22];
  v->mos_cq = p[23];
  v->rx_config = p[24];
  v->jb_nominal = ReadU16(p + 26);
  v->jb_maximum = ReadU16(p + 28);
  v->jb_abs_max = ReadU16(p + 30);
}

// Mirror of ParseVoip: an offset changed in one must change in the other. All 32 bytes are
// written, so no stale buffer content is sent.
void WriteVoip(uint8_t* p, const VoipMetric& v) {
  WriteU32(p, v.ssrc);
  p[4] = v.loss_rate;
  p[5] = v.discard_rate;
  p[6] = v.burst_density;
  p[7] = v.gap_density;
  WriteU16(p + 8, v.burst_duration);
  WriteU16(p + 10, v.gap_duration);
  WriteU16(p + 12, v.round_trip_delay);
  WriteU16(p + 14, v.end_system_delay);
  p[16] = v.signal_level;
  p[17] = v.noise_level;
  p[18] = v.rerl;
  p[19] = v.gmin;
  p[20] = v.r_factor;
  p[21] = v.ext_r_factor;
  p[22] = v.mos_lq;
  p[23] = v.mos_cq;
  p[24] = v.rx_config;
  p[25] = 0;
  WriteU16(p + 26, v.jb_nominal);
  WriteU16(p + 28, v.jb_maximum);
  WriteU16(p + 30, v.jb_abs_max);
}

}  // namespace

// Replaces rather than adds, because a report holds one such block; the log line is the only sign
// that an earlier value was lost.
void ExtendedReports::SetRrtr(const Rrtr& rrtr) {
  if (rrtr_) RTC_LOG(LS_WARNING) << "<ZIDU> Rrtr already set, overwriting.";
  rrtr_ = rrtr;
}

void ExtendedReports::SetVoipMetric(const VoipMetric& voip_metric) {
  if (voip_metric_) RTC_LOG(LS_WARNING) << "<ZIDU> Voip metric already set, overwriting.";
  voip_metric_ = voip_metric;
}

void ExtendedReports::SetTargetBitrate(const TargetBitrate& target_bitrate) {
  if (target_bitrate_) RTC_LOG(LS_WARNING) << "<ZIDU> TargetBitrate already set, overwriting.";
  target_bitrate_ = target_bitrate;
}

// A payload too short for the SSRC leaves the object untouched. Past that check the old contents
// are dropped, so a later false return leaves the new SSRC and the blocks read before the bad one.
bool ExtendedReports::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < kXrBaseLength) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Packet is too small to be an ExtendedReports packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  sender_ssrc_ = ReadU32(payload);
  rrtr_.reset();
  dlrr_.sub_blocks.clear();
  voip_metric_.reset();
  target_bitrate_.reset();
  // An empty dlrr block is accepted and leaves sub_blocks empty, so a separate flag is needed to
  // notice a second one.
  bool dlrr_seen = false;

  size_t pos = kXrBaseLength;
  // Fewer than four remaining bytes cannot hold a block header; they are ignored and Parse still
  // returns true.
  while (pos + kBlockHeaderLength <= size) {
    const uint8_t block_type = payload[pos];
    const uint16_t block_length = ReadU16(payload + pos + 2);
    const uint8_t* const block = payload + pos + kBlockHeaderLength;
    const size_t block_bytes = 4u * block_length;
    // The loop condition keeps this subtraction from wrapping. With size 20 and pos 4 there are 12
    // bytes left, so a block_length of 3 passes and 4 is refused.
    if (block_bytes > size - pos - kBlockHeaderLength) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Report block in extended report packet is too big.";
      return false;
    }
    switch (block_type) {
      case Rrtr::kBlockType:
        // A wrong size or a duplicate costs only this block: the first valid rrtr is kept and the
        // walk goes on.
        if (block_length != 2) {
          RTC_LOG(LS_WARNING) << "<ZIDU> Incorrect rrtr block size " << block_length
                              << " Should be " << 2;
        } else if (rrtr_) {
          RTC_LOG(LS_WARNING) << "<ZIDU> Two rrtr blocks found in same Extended Report packet";
        } else {
          rrtr_ = Rrtr{ReadU64(block)};
        }
        break;
      case Dlrr::kBlockType:
        // A sub-block takes three words, so a block_length of 6 gives two entries, at byte offsets
        // 0 and 12.
        if (block_length % 3 != 0) {
          RTC_LOG(LS_WARNING) << "<ZIDU> Invalid size for dlrr block.";
        } else if (dlrr_seen) {
          RTC_LOG(LS_WARNING) << "<ZIDU> Two Dlrr blocks found in same Extended Report packet";
        } else {
          dlrr_seen = true;
          for (size_t i = 0; i < block_length / 3u; ++i) {
            const uint8_t* sub = block + 12 * i;
            dlrr_.sub_blocks.push_back({ReadU32(sub), ReadU32(sub + 4), ReadU32(sub + 8)});
          }
        }
        break;
      case VoipMetric::kBlockType:
        if (block_length != 8) {
          RTC_LOG(LS_WARNING) << "<ZIDU> Incorrect voip metric block size " << block_length
                              << " Should be " << 8;
        } else if (voip_metric_) {
          RTC_LOG(LS_WARNING)
              << "<ZIDU> Two Voip Metric blocks found in same Extended Report packet";
        } else {
          VoipMetric metric;
          ParseVoip(block, &metric);
          voip_metric_ = metric;
        }
        break;
      case TargetBitrate::kBlockType: {
        TargetBitrate target;
        // One word per item: the layers share the first byte and a 24-bit rate follows. A first
        // byte of 0x12 means spatial layer 1 and temporal layer 2.
        for (size_t i = 0; i < block_length; ++i) {
          const uint8_t* item = block + 4 * i;
          target.items.push_back({static_cast<uint8_t>(item[0] >> 4),
                                  static_cast<uint8_t>(item[0] & 0x0f), ReadU24(item + 1)});
        }
        // There is no duplicate check here, so the last target bitrate block in the packet wins.
        target_bitrate_ = std::move(target);
        break;
      }
      default:
        RTC_LOG(LS_WARNING) << "<ZIDU> Unknown extended report block type "
                            << static_cast<char>(block_type);
        break;
    }
    // Also reached for unknown and rejected blocks, which is what lets parsing resume at the next
    // header.
    pos += kBlockHeaderLength + block_bytes;
  }
  return true;
}

// Starts with the 4-byte RTCP header and the SSRC. An rrtr and two dlrr entries give 8 + 12 + 28 =
// 48 bytes.
size_t ExtendedReports::BlockLength() const {
  size_t length = 4 + kXrBaseLength;
  if (rrtr_) length += Rrtr::kLength;
  length += dlrr_.BlockLength();
  if (voip_metric_) length += VoipMetric::kLength;
  if (target_bitrate_) length += target_bitrate_->BlockLength();
  return length;
}

bool ExtendedReports::Create(uint8_t* packet, size_t* index, size_t max_length,
                             PacketReadyCallback* callback) const {
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  constexpr uint8_t kReserved = 0;
  CreateHeader(kReserved, kPacketType, HeaderLength(), packet, index);
  WriteU32(packet + *index, sender_ssrc_);
  *index += kXrBaseLength;
  if (rrtr_) {
    WriteBlockHeader(packet + *index, Rrtr::kBlockType, 2);
    WriteU64(packet + *index + 4, rrtr_->ntp);
    *index += Rrtr::kLength;
  }
  // An empty list writes no block at all, in line with Dlrr::BlockLength returning 0.
  if (!dlrr_.sub_blocks.empty()) {
    WriteBlockHeader(packet + *index, Dlrr::kBlockType, 3 * dlrr_.sub_blocks.size());
    *index += kBlockHeaderLength;
    for (const ReceiveTimeInfo& sub : dlrr_.sub_blocks) {
      WriteU32(packet + *index, sub.ssrc);
      WriteU32(packet + *index + 4, sub.last_rr);
      WriteU32(packet + *index + 8, sub.delay_since_last_rr);
      *index += 12;
    }
  }
  if (voip_metric_) {
    WriteBlockHeader(packet + *index, VoipMetric::kBlockType, 8);
    WriteVoip(packet + *index + 4, *voip_metric_);
    *index += VoipMetric::kLength;
  }
  if (target_bitrate_) {
    WriteBlockHeader(packet + *index, TargetBitrate::kBlockType, target_bitrate_->items.size());
    *index += kBlockHeaderLength;
    for (const TargetBitrate::Item& item : target_bitrate_->items) {
      // The cast drops spatial layer bits above the low four and the mask does so for the temporal
      // layer, so neither spills into the other.
      packet[*index] = static_cast<uint8_t>(item.spatial_layer << 4 | (item.temporal_layer & 0x0f));
      WriteU24(packet + *index + 1, item.target_bitrate_kbps);
      *index += 4;
    }
  }
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
