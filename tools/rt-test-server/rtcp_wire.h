#pragma once
// RTCP the server writes (receiver report, SDES CNAME, generic NACK, PLI)
// and reads from the client (sender reports; SDES and BYE are counted).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;  // 24 bits, clamped
  uint32_t ext_highest_seq = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

// RR (type 201) with up to 31 blocks.
Bytes BuildReceiverReport(uint32_t sender_ssrc, const std::vector<ReportBlock>& blocks);
// SDES (type 202) with one CNAME chunk.
Bytes BuildSdesCname(uint32_t ssrc, const std::string& cname);
// Generic NACK (RTPFB, FMT 1) for the numbers, packed into PID/BLP items in
// the order given (the caller sorts them by sequence order).
Bytes BuildNack(uint32_t sender_ssrc, uint32_t media_ssrc, const std::vector<uint16_t>& seqs);
// PLI (PSFB, FMT 1).
Bytes BuildPli(uint32_t sender_ssrc, uint32_t media_ssrc);

struct SenderReportInfo {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;       // 32.32 fixed point
  uint32_t rtp_ts = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};

struct ClientRtcp {
  std::vector<SenderReportInfo> sender_reports;
  int sdes = 0;
  int bye = 0;
  int other = 0;           // any other packet type of the compound
};
// Walks a compound datagram; false (with what was read so far) when a
// header is malformed or runs past the datagram.
bool ParseClientRtcp(const uint8_t* p, size_t n, ClientRtcp* out);

}  // namespace rtts
