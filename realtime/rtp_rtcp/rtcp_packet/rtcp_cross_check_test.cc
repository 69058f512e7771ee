// The test server's own RTCP writers and reader, written separately from
// these classes: what one side writes, the other reads to the same values.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/rtc_base/random.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "tools/rt-test-server/rtcp_wire.h"
#include "tools/rt-test-server/twcc_writer.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// The packets of a compound datagram, each with its header (views into `d`).
std::vector<CommonHeader> Headers(const Bytes& d) {
  std::vector<CommonHeader> out;
  const uint8_t* p = d.data();
  const uint8_t* end = p + d.size();
  CommonHeader h;
  while (p < end && h.Parse(p, static_cast<size_t>(end - p))) {
    out.push_back(h);
    p = h.NextPacket();
  }
  // A header that fails to parse stops the loop early and leaves p short of the end, so this check
  // catches trailing bytes and a wrong length field.
  EXPECT_EQ(p, end);
  return out;
}

TEST(RtcpCrossCheckTest, ServerReportsNacksAndPlisParse) {
  std::vector<rtts::ReportBlock> blocks(2);
  // The values fill their fields in ways that show a wrong width or offset: 70000 needs all three
  // bytes of the cumulative loss, and 0x0001ffff has bits in both halves of the sequence number.
  // The second block, mostly zeros, shows whether values leak from one block into the next.
  blocks[0] = {0x1234, 51, 70000, 0x0001ffff, 77, 0xaabbccdd, 6553};
  blocks[1] = {0x5678, 0, 0, 99, 0, 0, 0};
  const Bytes rr_bytes = rtts::BuildReceiverReport(0x42, blocks);
  auto headers = Headers(rr_bytes);
  ASSERT_EQ(headers.size(), 1u);
  ReceiverReport rr;
  ASSERT_TRUE(rr.Parse(headers[0]));
  EXPECT_EQ(rr.sender_ssrc(), 0x42u);
  ASSERT_EQ(rr.report_blocks().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const ReportBlock& b = rr.report_blocks()[i];
    EXPECT_EQ(b.source_ssrc(), blocks[i].ssrc);
    EXPECT_EQ(b.fraction_lost(), blocks[i].fraction_lost);
    EXPECT_EQ(b.cumulative_lost(), blocks[i].cumulative_lost);
    EXPECT_EQ(b.extended_high_seq_num(), blocks[i].ext_highest_seq);
    EXPECT_EQ(b.jitter(), blocks[i].jitter);
    EXPECT_EQ(b.last_sr(), blocks[i].lsr);
    EXPECT_EQ(b.delay_since_last_sr(), blocks[i].dlsr);
  }

  const Bytes sdes_bytes = rtts::BuildSdesCname(0x42, "rt-test-server");
  headers = Headers(sdes_bytes);
  Sdes sdes;
  ASSERT_TRUE(sdes.Parse(headers[0]));
  EXPECT_EQ(sdes.chunks()[0].cname, "rt-test-server");

  // The list crosses the 16-bit wrap and has both near and far gaps. A NACK item names one number
  // and has a bitmask for the 16 after it, so 65530 can cover up to 10 after the wrap, which takes
  // in 65531, 65535, 0 and 3; 40 can cover 41, and 300 needs an item of its own.
  const std::vector<uint16_t> lost = {65530, 65531, 65535, 0, 3, 40, 41, 300};
  const Bytes nack_bytes = rtts::BuildNack(0x42, 0x1234, lost);
  headers = Headers(nack_bytes);
  std::vector<uint16_t> nacked;
  // The numbers are gathered over all packets, so the test holds however many packets the server
  // uses. The comparison after the loop also fixes the order, with 65535 before 0.
  for (const CommonHeader& h : headers) {
    Nack nack;
    ASSERT_TRUE(nack.Parse(h));
    EXPECT_EQ(nack.media_ssrc(), 0x1234u);
    nacked.insert(nacked.end(), nack.packet_ids().begin(), nack.packet_ids().end());
  }
  EXPECT_EQ(nacked, lost);

  const Bytes pli_bytes = rtts::BuildPli(0x42, 0x1234);
  headers = Headers(pli_bytes);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].type(), Pli::kPacketType);
  EXPECT_EQ(headers[0].fmt(), Pli::kFeedbackMessageType);
  Pli pli;
  ASSERT_TRUE(pli.Parse(headers[0]));
  EXPECT_EQ(pli.sender_ssrc(), 0x42u);
  EXPECT_EQ(pli.media_ssrc(), 0x1234u);
}

TEST(RtcpCrossCheckTest, ServerReadsSenderReports) {
  SenderReport sr;
  sr.SetSenderSsrc(0x99);
  // Seconds and fractions have different top and low bits, so swapped halves would show. Together
  // they must come back as 0xe000000180000000.
  sr.SetNtp(0xe0000001, 0x80000000);
  sr.SetRtpTimestamp(123456);
  sr.SetPacketCount(10);
  sr.SetOctetCount(9000);
  Sdes sdes;
  sdes.AddCName(0x99, "lumen");
  Bye bye;
  bye.SetSenderSsrc(0x99);
  Bytes compound = sr.Build();
  // The report stays first, as RTCP asks of a compound packet, and the goodbye goes last. The
  // counts checked at the end show that the reader stepped over each packet to the next.
  for (const Bytes& b : {sdes.Build(), bye.Build()}) compound.insert(compound.end(), b.begin(), b.end());
  rtts::ClientRtcp parsed;
  ASSERT_TRUE(rtts::ParseClientRtcp(compound.data(), compound.size(), &parsed));
  ASSERT_EQ(parsed.sender_reports.size(), 1u);
  EXPECT_EQ(parsed.sender_reports[0].ssrc, 0x99u);
  EXPECT_EQ(parsed.sender_reports[0].ntp, 0xe000000180000000u);
  EXPECT_EQ(parsed.sender_reports[0].rtp_ts, 123456u);
  EXPECT_EQ(parsed.sender_reports[0].packets, 10u);
  EXPECT_EQ(parsed.sender_reports[0].octets, 9000u);
  EXPECT_EQ(parsed.sdes, 1);
  EXPECT_EQ(parsed.bye, 1);
}

// Random arrivals go through the server's writer and this parser. The generators have fixed seeds,
// so a failing round number can be run again with the same data.
TEST(RtcpCrossCheckTest, ServerTransportFeedbackParsesToItsArrivals) {
  webrtc::Random random(77);
  for (int round = 0; round < 200; ++round) {
    std::vector<rtts::TwccArrival> arrivals;
    // The start may lie above 65535, so that some rounds begin after the wrap or cross it. The
    // server keeps the wide number while the packet has 16 bits: 70000 comes back as 4464.
    int64_t seq = 1000 + random.Rand(0, 70000);
    int64_t t = 5'000'000 + random.Rand(0, 1'000'000);
    const int count = static_cast<int>(random.Rand(1, 200));
    for (int i = 0; i < count; ++i) {
      arrivals.push_back({seq, t});
      // About one step in ten skips 1 to 19 numbers, which the feedback must report as not
      // received.
      seq += random.Rand(0, 9) == 0 ? random.Rand(2, 20) : 1;
      // Steps back in time need signed two-byte deltas. Forward steps reach 70000 us, or 280 ticks
      // of 250 us, which is past the 255 ticks of a one-byte delta, so both sizes occur.
      t += random.Rand(0, 9) == 0 ? -static_cast<int64_t>(random.Rand(0, 5000))
                                  : random.Rand(0, 70000);
    }
    const Bytes bytes = rtts::WriteTransportFeedback(1, 2, static_cast<uint8_t>(round), arrivals);
    if (bytes.empty()) continue;  // a delta beyond 16 bits
    const auto headers = Headers(bytes);
    ASSERT_EQ(headers.size(), 1u);
    TransportFeedback fb;
    ASSERT_TRUE(fb.Parse(headers[0])) << round;
    EXPECT_EQ(fb.GetFeedbackSequenceNumber(), static_cast<uint8_t>(round));
    const auto& received = fb.GetReceivedPackets();
    ASSERT_EQ(received.size(), arrivals.size()) << round;
    // Arrival times relative to the first, rebuilt from the deltas, within
    // the rounding of the 250 us ticks.
    int64_t time = fb.GetBaseTimeUs();
    int64_t first = 0;
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].sequence_number, static_cast<uint16_t>(arrivals[i].seq));
      time += received[i].delta_us();
      // The time after the first delta becomes the zero point. This cancels the reference time,
      // which is coarser than the arrivals and need not match the first one.
      if (i == 0) first = time;
      const int64_t expected = arrivals[i].arrival_us - arrivals[0].arrival_us;
      // The tolerance is the same for the last packet as for the first, so rounding errors must
      // not add up along the chain of deltas.
      EXPECT_NEAR(static_cast<double>(time - first), static_cast<double>(expected), 250.0)
          << round << " " << i;
    }
  }
}

TEST(RtcpCrossCheckTest, ServerReadsTransportFeedbackToTheSameArrivals) {
  webrtc::Random random(78);
  for (int round = 0; round < 200; ++round) {
    TransportFeedback fb;
    fb.SetSenderSsrc(1);
    fb.SetMediaSsrc(2);
    fb.SetFeedbackSequenceNumber(static_cast<uint8_t>(round));
    const uint16_t base = static_cast<uint16_t>(random.Rand(0, 0xffff));
    int64_t t = static_cast<int64_t>(random.Rand(1, 1u << 20)) * 1000;
    // The base comes before the packets because their deltas count from it.
    fb.SetBase(base, t);
    uint16_t seq = base;
    for (int i = static_cast<int>(random.Rand(1, 300)); i > 0; --i) {
      if (random.Rand(0, 9) == 0) seq = static_cast<uint16_t>(seq + random.Rand(1, 30));
      const int64_t step = random.Rand(0, 9) == 0 ? -static_cast<int64_t>(random.Rand(0, 6000))
                                                  : random.Rand(0, 80000);
      // The clock moves only when the packet was taken, so t remains the time of the last accepted
      // arrival. The number moves on either way, and a refused packet becomes a gap if a later one
      // is accepted.
      if (fb.AddReceivedPacket(seq, t + step)) t += step;
      ++seq;
    }
    const Bytes bytes = fb.Build();
    rtts::TwccReport report;
    ASSERT_TRUE(rtts::ReadTransportFeedback(bytes.data(), bytes.size(), &report)) << round;
    EXPECT_EQ(report.base_seq, base);
    EXPECT_EQ(report.status_count, fb.GetPacketStatusCount());
    EXPECT_EQ(report.feedback_count, static_cast<uint8_t>(round));
    // The same arrivals: numbers and times rebuilt from the deltas.
    const auto& received = fb.GetReceivedPackets();
    ASSERT_EQ(report.received.size(), received.size()) << round;
    int64_t time = fb.GetBaseTimeUs();
    for (size_t i = 0; i < received.size(); ++i) {
      time += received[i].delta_us();
      // The server's number is cut to 16 bits first, since the class stores wrapped numbers.
      EXPECT_EQ(static_cast<uint16_t>(report.received[i].seq), received[i].sequence_number);
      // Here the match is exact, unlike in the test above: both sides add up the same ticks from
      // the packet, so no rounding lies between them.
      EXPECT_EQ(report.received[i].arrival_us - report.reference_us, time - fb.GetBaseTimeUs());
    }
    // Each number from the base to the last one reported is either received or missing, so the two
    // lists must add up to the status count.
    EXPECT_EQ(report.missing.size() + report.received.size(), fb.GetPacketStatusCount());
  }
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
