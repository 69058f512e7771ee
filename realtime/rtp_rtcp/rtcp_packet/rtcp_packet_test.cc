/*
 * Checks RTCP packets against exact bytes, by parsing built packets back, and by damaging single
 * bytes to see them refused. Most cases build a packet into a byte vector, then pass it through
 * CommonHeader and the packet's own Parse. Splitting cases use a small buffer and a callback that
 * copies each datagram, which is then walked packet by packet. Refusals are told apart by counting
 * log texts, so the wording of those messages is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies each datagram on arrival, because the writer reuses its buffer after a flush. The list
// grows across Build calls, so a test that builds again clears it first.
class Datagrams : public RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    list.emplace_back(data, data + length);
  }
  std::vector<Bytes> list;
};

// Parses the first packet of `bytes` into `packet`.
template <typename Packet>
bool ParseAs(const Bytes& bytes, Packet* packet) {
  CommonHeader header;
  // The packet's Parse runs only when the header is valid, so a false result can come from either
  // stage.
  return header.Parse(bytes.data(), bytes.size()) && packet->Parse(header);
}

// Every packet of a datagram, as (type, fmt, size).
std::vector<std::string> Walk(const Bytes& datagram) {
  std::vector<std::string> out;
  const uint8_t* p = datagram.data();
  const uint8_t* end = p + datagram.size();
  CommonHeader header;
  // Stops without an error at the first bad header, so a damaged tail shows up as a shorter list
  // than expected. The size left shrinks with each step, which keeps a packet from claiming bytes
  // past the datagram.
  while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
    out.push_back(std::to_string(header.type()) + "/" + std::to_string(header.fmt()) + "/" +
                  std::to_string(header.packet_size()));
    p = header.NextPacket();
  }
  return out;
}

TEST(RtcpCommonHeaderTest, Refusals) {
  struct Row {
    const char* name;
    Bytes bytes;
    const char* log;
  };
  // The rows follow the order of the checks in Parse, and each gets past the checks before its
  // own. The last has 4 payload bytes but a padding count of 5.
  const Row rows[] = {
      {"1 byte", {0x80}, "Too little data (1 byte) remaining in buffer to parse RTCP header (4 bytes)."},
      {"3 bytes", {0x80, 200, 0}, "Too little data (3 bytes) remaining"},
      {"version 1", {0x40, 200, 0, 0}, "Invalid RTCP header: Version must be 2 but was 1"},
      {"length past the buffer", {0x80, 200, 0, 1, 0, 0, 0},
       "Buffer too small (7 bytes) to fit an RtcpPacket with a header and 4 bytes."},
      {"padding, no payload", {0xa0, 200, 0, 0},
       "Invalid RTCP header: Padding bit set but 0 payload size specified."},
      {"padding byte 0", {0xa0, 200, 0, 1, 1, 2, 3, 0},
       "Invalid RTCP header: Padding bit set but 0 padding size specified."},
      {"padding too large", {0xa0, 200, 0, 1, 1, 2, 3, 5},
       "Invalid RTCP header: Too many padding bytes ("},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rtc::LogCapture logs;
    CommonHeader header;
    EXPECT_FALSE(header.Parse(row.bytes.data(), row.bytes.size()));
    // The expected text is a fragment of the logged line, which also carries a leading tag.
    EXPECT_EQ(logs.Count(row.log), 1u);
  }
  // Length 2 gives 8 payload bytes; the last one says 3 are padding, leaving 5. The packet size
  // still counts all 12, so the next packet starts at the right place.
  const Bytes padded = {0xa1, 206, 0, 2, 1, 2, 3, 4, 5, 0, 0, 3};
  CommonHeader header;
  ASSERT_TRUE(header.Parse(padded.data(), padded.size()));
  EXPECT_EQ(header.fmt(), 1);
  EXPECT_EQ(header.type(), 206);
  EXPECT_EQ(header.payload_size_bytes(), 5u);
  EXPECT_EQ(header.packet_size(), 12u);
  EXPECT_EQ(header.NextPacket(), padded.data() + 12);
}

TEST(RtcpPacketTest, ReportsRoundTripAndBlockLimit) {
  SenderReport sr;
  sr.SetSenderSsrc(0x12345678);
  sr.SetNtp(0x01020304, 0x05060708);
  sr.SetRtpTimestamp(90000);
  sr.SetPacketCount(10);
  sr.SetOctetCount(12000);
  ReportBlock block;
  block.SetMediaSsrc(7);
  block.SetFractionLost(25);
  // The largest value that fits in 24 bits. The refused call below leaves it in place, as the
  // parsed blocks show later.
  EXPECT_TRUE(block.SetCumulativeLost(0xffffff));
  rtc::LogCapture logs;
  EXPECT_FALSE(block.SetCumulativeLost(0x1000000));
  EXPECT_EQ(logs.Count("Cumulative lost is too big to fit into Report Block"), 1u);
  block.SetExtHighestSeqNum(70000);
  block.SetJitter(33);
  block.SetLastSr(0x03040506);
  block.SetDelayLastSr(655);
  // The header's count field has 5 bits, so 31 blocks is the most one report can announce. Each
  // block gets its own SSRC, from 100 to 130, which lets the last one be recognised after parsing.
  for (int i = 0; i < 31; ++i) {
    block.SetMediaSsrc(100 + i);
    EXPECT_TRUE(sr.AddReportBlock(block)) << i;
  }
  EXPECT_FALSE(sr.AddReportBlock(block));
  EXPECT_EQ(logs.Count("Max report blocks reached."), 1u);
  const Bytes bytes = sr.Build();
  // 28 bytes are the header, the sender SSRC and the sender information; each block adds 24, for
  // 772 in all.
  ASSERT_EQ(bytes.size(), 28u + 31 * 24);
  EXPECT_EQ(bytes[0], 0x80 | 31);
  SenderReport parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.ntp(), 0x0102030405060708u);
  EXPECT_EQ(parsed.sender_octet_count(), 12000u);
  ASSERT_EQ(parsed.report_blocks().size(), 31u);
  EXPECT_EQ(parsed.report_blocks()[30].source_ssrc(), 130u);
  EXPECT_EQ(parsed.report_blocks()[30].cumulative_lost(), 0xffffffu);
  EXPECT_EQ(parsed.report_blocks()[30].delay_since_last_sr(), 655u);

  ReceiverReport rr;
  rr.SetSenderSsrc(9);
  rr.AddReportBlock(block);
  Bytes rr_bytes = rr.Build();
  ASSERT_EQ(rr_bytes.size(), 32u);
  ReceiverReport rr_parsed;
  ASSERT_TRUE(ParseAs(rr_bytes, &rr_parsed));
  EXPECT_EQ(rr_parsed.report_blocks()[0].extended_high_seq_num(), 70000u);
  // Two blocks need 48 bytes after the sender SSRC, but only 24 are there.
  rr_bytes[0] = 0x82;  // two blocks promised, one present
  EXPECT_FALSE(ParseAs(rr_bytes, &rr_parsed));
  EXPECT_EQ(logs.Count("Packet is too small to contain all the data."), 1u);
}

TEST(RtcpPacketTest, SdesChunkSizes) {
  struct Row {
    std::string cname;
    size_t chunk;
  };
  // A chunk holds a 4-byte SSRC, a type byte, a length byte, the name and at least one zero,
  // rounded up to a multiple of 4. "abcde" needs 4 + 2 + 5 + 1 = 12 exactly, while "abcdef" needs
  // 13 and grows to 16.
  for (const Row& row : {Row{"", 8}, Row{"ab", 12}, Row{"abc", 12}, Row{"abcde", 12}, Row{"abcdef", 16},
                         Row{"abcdefg", 16}}) {
    SCOPED_TRACE(row.cname);
    Sdes sdes;
    ASSERT_TRUE(sdes.AddCName(0x01020304, row.cname));
    const Bytes bytes = sdes.Build();
    ASSERT_EQ(bytes.size(), 4 + row.chunk);
    // Offset 8 follows the 4-byte header and the SSRC: first the CNAME item type, then the text
    // length.
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[9], row.cname.size());
    EXPECT_EQ(bytes.back(), 0);
    Sdes parsed;
    ASSERT_TRUE(ParseAs(bytes, &parsed));
    ASSERT_EQ(parsed.chunks().size(), 1u);
    EXPECT_EQ(parsed.chunks()[0].cname, row.cname);
    // The parsed packet must work out the same size from its chunks, so that it can be written
    // again.
    EXPECT_EQ(parsed.BlockLength(), bytes.size());
  }
  Sdes many;
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(many.AddCName(i, "x"));
  rtc::LogCapture logs;
  EXPECT_FALSE(many.AddCName(31, "x"));
  EXPECT_EQ(logs.Count("Max SDES chunks reached."), 1u);
  // Two chunks; the first has no CNAME and is dropped.
  const Bytes two = {0x82, 202, 0, 5, 0, 0, 0, 1, 2, 1, 'n', 0, 0, 0, 0, 2, 1, 2, 'h', 'i', 0, 0, 0, 0};
  // The dropped chunk does not make the parse fail; it only leaves a log line, and reading goes on
  // with the second chunk.
  Sdes parsed;
  ASSERT_TRUE(ParseAs(two, &parsed));
  ASSERT_EQ(parsed.chunks().size(), 1u);
  EXPECT_EQ(parsed.chunks()[0].ssrc, 2u);
  EXPECT_EQ(parsed.chunks()[0].cname, "hi");
  EXPECT_EQ(logs.Count("CNAME not found for ssrc 1"), 1u);
  Bytes cut = two;
  // Offset 17 is the length byte of "hi"; only 6 bytes follow it.
  cut[17] = 9;  // text longer than the packet
  EXPECT_FALSE(ParseAs(cut, &parsed));
  EXPECT_EQ(logs.Count("Unexpected end of packet while reading chunk #2. Expected to find text"), 1u);
}

TEST(RtcpPacketTest, ByeAndApp) {
  Bye bye;
  bye.SetSenderSsrc(5);
  EXPECT_TRUE(bye.SetCsrcs({6, 7}));
  bye.SetReason("gone");
  const Bytes bytes = bye.Build();
  // Header and sender take 8 bytes and the two CSRCs 8. The reason is a length byte plus 4
  // letters, 5 bytes padded to 8.
  ASSERT_EQ(bytes.size(), 8u + 8 + 8);
  // The count is 3 because the sender is counted along with the two CSRCs.
  EXPECT_EQ(bytes[0], 0x83);
  Bye parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 5u);
  EXPECT_EQ(parsed.csrcs(), (std::vector<uint32_t>{6, 7}));
  EXPECT_EQ(parsed.reason(), "gone");
  rtc::LogCapture logs;
  // With the sender, 31 CSRCs would make 32 sources, one more than the 5-bit count can hold.
  EXPECT_FALSE(bye.SetCsrcs(std::vector<uint32_t>(31, 1)));
  EXPECT_EQ(logs.Count("Too many CSRCs for Bye packet."), 1u);
  Bytes bad = bytes;
  // Offset 16 is the reason's length byte, with 7 bytes left after it.
  bad[16] = 8;  // reason longer than the payload
  EXPECT_FALSE(ParseAs(bad, &parsed));
  EXPECT_EQ(logs.Count("Invalid reason length: "), 1u);

  App app;
  app.SetSubType(3);
  app.SetSsrc(1);
  app.SetName(0x41424344);
  const uint8_t data[4] = {9, 8, 7, 6};
  app.SetData(data, 4);
  // The subtype travels in the 5 low bits of the first byte, where other packets keep a count.
  EXPECT_EQ(app.Build(), (Bytes{0x83, 204, 0, 3, 0, 0, 0, 1, 'A', 'B', 'C', 'D', 9, 8, 7, 6}));
}

TEST(RtcpPacketTest, NackPackingAndSplitting) {
  Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(2);
  // An item carries a first number and a 16-bit mask for the 16 numbers after it. 101 is 100 + 1
  // and sets mask bit 0; 117 is 100 + 17, one past the mask, so it starts a second item.
  const uint16_t ids[] = {100, 101, 117};
  nack.SetPacketIds(ids, 3);
  const Bytes bytes = nack.Build();
  EXPECT_EQ(bytes, (Bytes{0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0, 1, 0, 117, 0, 0}));
  Nack parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.packet_ids(), (std::vector<uint16_t>{100, 101, 117}));

  // 100 numbers 20 apart: 100 items; room for 10 per datagram.
  std::vector<uint16_t> many;
  // A gap of 20 exceeds the reach of the mask, so no two numbers share an item. The values also
  // pass 65535: the entry for i = 27 is 65540, stored as 4, so the order must survive the wrap.
  for (int i = 0; i < 100; ++i) many.push_back(static_cast<uint16_t>(65000 + 20 * i));
  Nack big;
  big.SetPacketIds(many.data(), many.size());
  Datagrams out;
  // 12 bytes of header and SSRCs plus ten 4-byte items, 52 in all.
  uint8_t buffer[12 + 4 * 10];
  ASSERT_TRUE(big.Build(buffer, sizeof(buffer), &out));
  ASSERT_EQ(out.list.size(), 10u);
  std::vector<uint16_t> all;
  for (const Bytes& d : out.list) {
    // Each datagram is a complete NACK with its own header, not a slice of a longer one.
    EXPECT_EQ(Walk(d), (std::vector<std::string>{"205/1/52"}));
    ASSERT_TRUE(ParseAs(d, &parsed));
    // The same parsed object is reused, so this also relies on Parse replacing the earlier numbers
    // instead of adding to them.
    all.insert(all.end(), parsed.packet_ids().begin(), parsed.packet_ids().end());
  }
  EXPECT_EQ(all, many);
  // One byte short of the 16 that a NACK with a single item needs.
  uint8_t tiny[15];
  EXPECT_FALSE(big.Build(tiny, sizeof(tiny), &out));
}

TEST(RtcpPacketTest, PayloadSpecificFeedback) {
  Remb remb;
  remb.SetSenderSsrc(1);
  // The mantissa has 18 bits, at most 262143. Shifting 2000000 right by 2 gives 500000, still too
  // large; by 3 it gives 250000 with nothing lost, so the value returns exactly.
  remb.SetBitrateBps(2000000);
  EXPECT_TRUE(remb.SetSsrcs({0x0a0b0c0d}));
  const Bytes bytes = remb.Build();
  // Exponent 3, mantissa 250000 (0x3d090).
  EXPECT_EQ(bytes, (Bytes{0x8f, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1,
                          (3 << 2) | 0x03, 0xd0, 0x90, 0x0a, 0x0b, 0x0c, 0x0d}));
  Remb parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.bitrate_bps(), 2000000u);
  EXPECT_EQ(parsed.ssrcs(), (std::vector<uint32_t>{0x0a0b0c0d}));
  rtc::LogCapture logs;
  // The number of SSRCs is written in one byte, so 256 cannot be expressed.
  EXPECT_FALSE(remb.SetSsrcs(std::vector<uint32_t>(256, 1)));
  EXPECT_EQ(logs.Count("Not enough space for all given SSRCs."), 1u);
  Bytes bad = bytes;
  // Claims two SSRCs where the packet has room for one.
  bad[16] = 2;
  EXPECT_FALSE(ParseAs(bad, &parsed));
  bad = bytes;
  // Breaks the first letter of the REMB identifier.
  bad[12] = 'X';
  EXPECT_FALSE(ParseAs(bad, &parsed));
  bad = bytes;
  // The mantissa cannot be shifted left by 63 without losing bits from a 64-bit rate.
  bad[17] = 0xff;  // exponent 63
  EXPECT_FALSE(ParseAs(bad, &parsed));
  EXPECT_EQ(logs.Count("REMB identifier not found, not a REMB packet."), 1u);
  EXPECT_EQ(logs.Count("Invalid remb bitrate value : "), 1u);

  Pli pli;
  pli.SetSenderSsrc(1);
  pli.SetMediaSsrc(2);
  EXPECT_EQ(pli.Build(), (Bytes{0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));
  Fir fir;
  fir.SetSenderSsrc(1);
  fir.AddRequestTo(3, 9);
  const Bytes fir_bytes = fir.Build();
  // The media SSRC in the common part stays 0; the target SSRC 3 is in the request entry, followed
  // by sequence number 9 and three zero bytes.
  EXPECT_EQ(fir_bytes, (Bytes{0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 9, 0, 0, 0}));
  Fir fir_parsed;
  ASSERT_TRUE(ParseAs(fir_bytes, &fir_parsed));
  EXPECT_EQ(fir_parsed.requests()[0].seq_nr, 9);

  Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(1);
  // 500000 is 125000 times 4, which fits the 17-bit mantissa without rounding, so the exact
  // comparison below holds.
  tmmbr.AddTmmbr(TmmbItem(4, 500000, 40));
  Tmmbr tmmbr_parsed;
  ASSERT_TRUE(ParseAs(tmmbr.Build(), &tmmbr_parsed));
  EXPECT_EQ(tmmbr_parsed.requests()[0].bitrate_bps(), 500000u);
  EXPECT_EQ(tmmbr_parsed.requests()[0].packet_overhead(), 40);
  Tmmbn tmmbn;
  Tmmbn tmmbn_parsed;
  // A notification with no items is valid and must parse to an empty list.
  ASSERT_TRUE(ParseAs(tmmbn.Build(), &tmmbn_parsed));
  EXPECT_TRUE(tmmbn_parsed.items().empty());
  RapidResyncRequest rrr;
  rrr.SetMediaSsrc(8);
  RapidResyncRequest rrr_parsed;
  ASSERT_TRUE(ParseAs(rrr.Build(), &rrr_parsed));
  EXPECT_EQ(rrr_parsed.media_ssrc(), 8u);
}

TEST(RtcpPacketTest, ExtendedReports) {
  ExtendedReports xr;
  xr.SetSenderSsrc(1);
  xr.SetRrtr(Rrtr{0x1122334455667788});
  xr.AddDlrrItem({2, 3, 4});
  VoipMetric voip;
  voip.ssrc = 9;
  voip.jb_abs_max = 0x0102;
  xr.SetVoipMetric(voip);
  xr.SetTargetBitrate(TargetBitrate{{{1, 2, 300}}});
  const Bytes bytes = xr.Build();
  // The common part takes 8 bytes, RRTR 12, DLRR a 4-byte block header plus one 12-byte entry,
  // VoIP metrics 36, and the target bitrate a block header plus one 4-byte item.
  ASSERT_EQ(bytes.size(), 8u + 12 + 16 + 36 + 8);
  ExtendedReports parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.rrtr()->ntp, 0x1122334455667788u);
  EXPECT_EQ(parsed.dlrr().sub_blocks[0].delay_since_last_rr, 4u);
  EXPECT_EQ(parsed.voip_metric()->jb_abs_max, 0x0102);
  EXPECT_EQ(parsed.target_bitrate()->items[0].target_bitrate_kbps, 300u);

  // RRTR, an unknown block of type 9, DLRR: both known blocks parse.
  const Bytes unknown = {0x80, 207, 0, 10, 0, 0, 0, 1, 4, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8,
                         9, 0, 0, 1, 0xee, 0xee, 0xee, 0xee, 5, 0, 0, 3, 0, 0, 0, 2,
                         0, 0, 0, 3, 0, 0, 0, 4};
  rtc::LogCapture logs;
  ASSERT_TRUE(ParseAs(unknown, &parsed));
  EXPECT_TRUE(parsed.rrtr());
  // The object still held a DLRR entry from the parse above, so a size of 1 also shows that old
  // entries are dropped.
  ASSERT_EQ(parsed.dlrr().sub_blocks.size(), 1u);
  EXPECT_EQ(parsed.dlrr().sub_blocks[0].ssrc, 2u);
  EXPECT_EQ(logs.Count("Unknown extended report block type "), 1u);
  Bytes too_big = unknown;
  // Offset 31 is the low byte of the DLRR length. Four words need 16 bytes, but only 12 follow.
  too_big[31] = 4;  // DLRR claims one word more than there is
  EXPECT_FALSE(ParseAs(too_big, &parsed));
  EXPECT_EQ(logs.Count("Report block in extended report packet is too big."), 1u);
}

TEST(RtcpPacketTest, CompoundFitLoop) {
  ReceiverReport rr;  // 8 bytes
  rr.SetSenderSsrc(1);
  Sdes sdes;  // 16 bytes
  // A 4-byte header and a 12-byte chunk.
  sdes.AddCName(1, "ab");
  Pli pli;  // 12 bytes
  CompoundPacket compound;
  compound.Append(&rr);
  compound.Append(&sdes);
  compound.Append(&pli);
  EXPECT_EQ(compound.BlockLength(), 36u);

  Datagrams out;
  uint8_t buffer[64];
  ASSERT_TRUE(compound.Build(buffer, sizeof(buffer), &out));
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_EQ(Walk(out.list[0]), (std::vector<std::string>{"201/0/8", "202/1/16", "206/1/12"}));

  // Room for 24 bytes: RR and SDES, then PLI alone.
  out.list.clear();
  // RR and SDES fill the 24 bytes exactly, and an exact fit is allowed. PLI would reach 36, so the
  // buffer is flushed before it is written.
  ASSERT_TRUE(compound.Build(buffer, 24, &out));
  ASSERT_EQ(out.list.size(), 2u);
  EXPECT_EQ(Walk(out.list[0]), (std::vector<std::string>{"201/0/8", "202/1/16"}));
  EXPECT_EQ(Walk(out.list[1]), (std::vector<std::string>{"206/1/12"}));

  // A packet larger than the whole buffer.
  out.list.clear();
  // The buffer is empty when the 16-byte packet fails to fit, so there is nothing to flush and the
  // callback is not called.
  EXPECT_FALSE(sdes.Build(buffer, 8, &out));
  EXPECT_TRUE(out.list.empty());
  CompoundPacket empty;
  EXPECT_FALSE(empty.Build(buffer, sizeof(buffer), &out));
}

TEST(RtcpOwnFeedbackTest, Snfs) {
  // Kind 0, msgid 7, only a bitmask item 0x03.
  Snfs snfs;
  snfs.SetSenderSsrc(1);
  snfs.SetMediaSsrc(2);
  snfs.msgid = 7;
  snfs.bitmask = 3;
  const Bytes bytes = snfs.Build();
  // After the SSRCs come a fixed byte, the kind, and the 16-bit msgid. The item is an identifier,
  // a 16-bit length of 1 and the value 3, which ends on a 4-byte boundary, so no padding is
  // needed.
  EXPECT_EQ(bytes, (Bytes{0x90, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 2, 0, 0, 7, 2, 0, 1, 3}));
  Snfs parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.bitmask, std::optional<uint8_t>(3));
  EXPECT_FALSE(parsed.small_level);
  EXPECT_FALSE(parsed.screen_weak);
  EXPECT_EQ(parsed.msgid, 7);

  // Kind 1: refused without a log line.
  Bytes kind1 = bytes;
  // Offset 13 is the kind byte.
  kind1[13] = 1;
  {
    rtc::LogCapture logs;
    EXPECT_FALSE(ParseAs(kind1, &parsed));
    EXPECT_TRUE(logs.Matching("SNFS").empty());
    EXPECT_TRUE(logs.Matching("Snfs").empty());
  }

  // The acknowledgement: kind 3 with the value only, 23 bytes padded to 24.
  Snfs ack;
  ack.SetSenderSsrc(1);
  ack.SetMediaSsrc(2);
  ack.kind = Snfs::kKindAck;
  ack.msgid = 7;
  ack.value = 0x0a0b0c0d;
  EXPECT_EQ(ack.Build(), (Bytes{0xb0, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 2, 3, 0, 7, 5, 0, 4,
                                0x0a, 0x0b, 0x0c, 0x0d, 1}));

  // An octet string alone can be written but is refused when read.
  Snfs octets;
  octets.octets = {1, 2, 3};
  const Bytes octet_bytes = octets.Build();
  // The item takes 3 header bytes and 3 data bytes, which makes 22 in all; two padding bytes bring
  // it to 24.
  EXPECT_EQ(octet_bytes.size(), 24u);
  rtc::LogCapture logs;
  EXPECT_FALSE(ParseAs(octet_bytes, &parsed));
  EXPECT_EQ(logs.Count("Invalid SNFS packet, no small level no bitmask, no screen weak msgid:0"),
            1u);

  // Small level and screen weak are read; an item header ending the body
  // counts as absent.
  const Bytes levels = {0x90, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 2, 4, 0, 9,
                        3, 0, 1, 5, 4, 0, 0, 0};
  // The second item states length 0 and still counts as present, with the value 0.
  ASSERT_TRUE(ParseAs(levels, &parsed));
  EXPECT_EQ(parsed.small_level, std::optional<uint8_t>(5));
  EXPECT_EQ(parsed.screen_weak, std::optional<uint8_t>(0));
  const Bytes header_at_end = {0xb0, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 2, 0, 0, 9, 2, 0, 1, 1};
  // The last byte is padding, so the body ends right after the item's 3-byte header. With the
  // bitmask absent no readable item is left, and the packet is refused.
  EXPECT_FALSE(ParseAs(header_at_end, &parsed));
}

TEST(RtcpOwnFeedbackTest, VbcmWriteAndParseSeparately) {
  Vbcm vbcm;
  vbcm.SetSenderSsrc(1);
  vbcm.SetMediaSsrc(2);
  // The argument packs three parts: the payload type from bit 48, the value length from bit 32 and
  // the value in the low 32 bits. Here they are 5, 1 and 1.
  ASSERT_TRUE(vbcm.SetVbcm(uint64_t{5} << 48 | uint64_t{1} << 32 | 1));
  EXPECT_EQ(vbcm.Build(), (Bytes{0x87, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 5, 0, 1,
                                 0, 0, 0, 1}));
  rtc::LogCapture logs;
  // Lengths 5 and 0 are both refused, as they are when parsing.
  EXPECT_FALSE(vbcm.SetVbcm(uint64_t{5} << 48 | uint64_t{5} << 32));
  EXPECT_FALSE(vbcm.SetVbcm(uint64_t{5} << 48));

  struct Row {
    const char* name;
    Bytes payload;  // after the header
    bool ok;
    uint8_t pt;
    uint32_t octstr;
  };
  // Both SSRCs and the 4 bytes after them; a tail adds the payload type, the 16-bit length and the
  // value.
  const Bytes fixed = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes p = fixed;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  const Row rows[] = {
      {"one byte read from the top", with({0, 5, 0, 1, 5, 0, 0, 0}), true, 5, 5},
      {"four bytes", with({0, 96, 0, 4, 1, 2, 3, 4}), true, 96, 0x01020304},
      {"12-byte payload", fixed, false, 0, 0},
      {"length 0", with({0, 5, 0, 0, 0, 0, 0, 0}), false, 0, 0},
      {"length 5", with({0, 5, 0, 5, 1, 2, 3, 4}), false, 0, 0},
      {"length 65535", with({0, 5, 0xff, 0xff, 1, 2, 3, 4}), false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Payload bytes divided by 4 is exactly the header's length field, since that field leaves out
    // the header's own word.
    Bytes bytes = {0x87, 206, 0, static_cast<uint8_t>(row.payload.size() / 4)};
    bytes.insert(bytes.end(), row.payload.begin(), row.payload.end());
    Vbcm parsed;
    EXPECT_EQ(ParseAs(bytes, &parsed), row.ok);
    // After a refusal the parsed fields are not looked at.
    if (!row.ok) continue;
    EXPECT_EQ(parsed.pt(), row.pt);
    EXPECT_EQ(parsed.octstr(), row.octstr);
  }
  EXPECT_EQ(logs.Count("Packet is too small to be a valid VBCM packet."), 1u);
  // One line each for lengths 0, 5 and 65535; the refused setter calls above share this capture
  // but do not log this text.
  EXPECT_EQ(logs.Count("Invalid VBCM packet: value length "), 3u);
}

TEST(RtcpOwnFeedbackTest, Rpsi) {
  Rpsi rpsi;
  rpsi.SetSenderSsrc(1);
  rpsi.SetMediaSsrc(2);
  rpsi.SetPayloadType(96);
  // Only the low 48 bits are written, so the leading 0xffff is dropped and the parsed id is
  // 0x800012345678.
  rpsi.SetPictureId(0xffff800012345678);
  const Bytes bytes = rpsi.Build();
  EXPECT_EQ(bytes, (Bytes{0x83, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0x60, 0x80, 0x00, 0x12,
                          0x34, 0x56, 0x78}));
  Rpsi parsed;
  ASSERT_TRUE(ParseAs(bytes, &parsed));
  EXPECT_EQ(parsed.picture_id(), 0x800012345678u);
  EXPECT_NE(parsed.picture_id() & Rpsi::kLongTermReferenceFlag, 0u);
  EXPECT_EQ(parsed.payload_type(), 96);
  rtc::LogCapture logs;
  Bytes bad = bytes;
  // Offset 12 holds the number of padding bits. Four is not a whole number of bytes.
  bad[12] = 4;
  EXPECT_FALSE(ParseAs(bad, &parsed));
  bad[12] = 48;  // six padding bytes leave no picture id
  EXPECT_FALSE(ParseAs(bad, &parsed));
  EXPECT_EQ(logs.Count("Unknown rpsi packet with fractional number of bytes."), 1u);
  EXPECT_EQ(logs.Count("Too many padding bytes in a RPSI packet."), 1u);
  // Eight bits remove one byte from the end, so the id loses its final 0x78.
  bad[12] = 8;
  ASSERT_TRUE(ParseAs(bad, &parsed));
  EXPECT_EQ(parsed.picture_id(), 0x8000123456u);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
