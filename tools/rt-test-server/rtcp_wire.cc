/*
 * Builds the RTCP packets a receiver sends and parses those that come from a client. Each builder
 * calls Header, appends its fields and ends with FinishLength, which fills in the length that
 * Header left at zero. ParseClientRtcp walks a compound packet, keeps the sender reports and
 * merely counts the other types.
 */
#include "tools/rt-test-server/rtcp_wire.h"

#include <algorithm>

namespace rtts {
namespace {

void Header(Bytes* b, uint8_t count, uint8_t type) {
  Put8(b, 0x80 | (count & 31));
  Put8(b, type);
  Put16(b, 0);
}

// The field holds 32-bit words minus one, so the packet must already be a multiple of four bytes:
// the 12 bytes of a PLI give 2.
void FinishLength(Bytes* b, size_t start) {
  Set16(b, start + 2, static_cast<uint32_t>((b->size() - start) / 4 - 1));
}

}  // namespace

Bytes BuildReceiverReport(uint32_t sender_ssrc, const std::vector<ReportBlock>& blocks) {
  Bytes b;
  // The count field has five bits, so blocks past the 31st are left out.
  size_t n = std::min<size_t>(blocks.size(), 31);
  Header(&b, static_cast<uint8_t>(n), 201);
  Put32(&b, sender_ssrc);
  for (size_t i = 0; i < n; ++i) {
    const ReportBlock& r = blocks[i];
    Put32(&b, r.ssrc);
    Put8(&b, r.fraction_lost);
    Put24(&b, std::min<uint32_t>(r.cumulative_lost, 0xFFFFFF));
    Put32(&b, r.ext_highest_seq);
    Put32(&b, r.jitter);
    Put32(&b, r.lsr);
    Put32(&b, r.dlsr);
  }
  FinishLength(&b, 0);
  return b;
}

Bytes BuildSdesCname(uint32_t ssrc, const std::string& cname) {
  Bytes b;
  Header(&b, 1, 202);
  Put32(&b, ssrc);
  size_t len = std::min<size_t>(cname.size(), 255);
  Put8(&b, 1);
  Put8(&b, static_cast<uint32_t>(len));
  PutBytes(&b, reinterpret_cast<const uint8_t*>(cname.data()), len);
  // At least one zero byte ends the item list, then pad to a word.
  do {
    // A 4-character name ends at byte 14 and gets two zeros; a 6-character one ends at 16 and gets
    // four.
    Put8(&b, 0);
  } while (b.size() % 4);
  FinishLength(&b, 0);
  return b;
}

Bytes BuildNack(uint32_t sender_ssrc, uint32_t media_ssrc, const std::vector<uint16_t>& seqs) {
  Bytes b;
  Header(&b, 1, 205);
  Put32(&b, sender_ssrc);
  Put32(&b, media_ssrc);
  size_t i = 0;
  while (i < seqs.size()) {
    uint16_t pid = seqs[i++];
    uint16_t blp = 0;
    while (i < seqs.size()) {
      // The 16-bit difference works across the wrap: 1 after 65535 gives 2, which sets bit 1. A
      // repeat (0) or a distance over 16 starts a new entry, so {2, 3, 20} becomes 2 with mask 1,
      // then 20 with mask 0.
      uint16_t d = static_cast<uint16_t>(seqs[i] - pid);
      if (d < 1 || d > 16) break;
      blp |= static_cast<uint16_t>(1u << (d - 1));
      ++i;
    }
    Put16(&b, pid);
    Put16(&b, blp);
  }
  FinishLength(&b, 0);
  return b;
}

Bytes BuildPli(uint32_t sender_ssrc, uint32_t media_ssrc) {
  Bytes b;
  Header(&b, 1, 206);
  Put32(&b, sender_ssrc);
  Put32(&b, media_ssrc);
  FinishLength(&b, 0);
  return b;
}

// Empty input is accepted. When a later packet is bad the result is false, but what was read
// before it stays in *out.
bool ParseClientRtcp(const uint8_t* p, size_t n, ClientRtcp* out) {
  size_t at = 0;
  while (at < n) {
    if (n - at < 4) return false;
    const uint8_t* h = p + at;
    if ((h[0] >> 6) != 2) return false;
    size_t len = (static_cast<size_t>(Get16(h + 2)) + 1) * 4;
    if (len > n - at) return false;
    size_t payload = len - 4;
    if (h[0] & 0x20) {
      uint8_t pad = h[len - 1];
      // The last byte counts the padding including itself, so zero is invalid, and it may not
      // reach into the 4-byte header.
      if (pad == 0 || pad > payload) return false;
      payload -= pad;
    }
    uint8_t count = h[0] & 31;
    switch (h[1]) {
      case 200: {
        // The SSRC and sender fields take 24 bytes and each report block 24 more; the blocks must
        // fit but are not read.
        if (payload < 24 + 24u * count) return false;
        SenderReportInfo sr;
        sr.ssrc = Get32(h + 4);
        sr.ntp = static_cast<uint64_t>(Get32(h + 8)) << 32 | Get32(h + 12);
        sr.rtp_ts = Get32(h + 16);
        sr.packets = Get32(h + 20);
        sr.octets = Get32(h + 24);
        out->sender_reports.push_back(sr);
        break;
      }
      case 202:
        ++out->sdes;
        break;
      case 203:
        ++out->bye;
        break;
      default:
        ++out->other;
        break;
    }
    at += len;
  }
  return true;
}

}  // namespace rtts
