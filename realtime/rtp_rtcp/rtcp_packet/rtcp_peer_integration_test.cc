// Every RTCP packet kind these classes write, saved in a pcap and dissected
// by tshark: each must read as its kind, with no malformed or warning items.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "realtime/rtp_rtcp/pcap_for_test.h"
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "testing/command.h"
#include "testing/required_tool.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;
using Bytes = std::vector<uint8_t>;

// Used both for the capture and for the decode rule given to tshark, so the two cannot drift
// apart.
constexpr int kPort = 40006;

// One packet per datagram, with the label it is expected to get. Position matters: results are
// matched to packets by index.
struct Written {
  std::string kind;  // "pt" or "pt/fmt" as tshark reports it
  Bytes bytes;
};

// Fields are filled with nonzero values where possible, so that tshark has real content to
// dissect. A new kind can be added anywhere in the list, as long as its label is pushed together
// with its bytes.
std::vector<Written> StandardPackets() {
  std::vector<Written> out;
  ReportBlock block;
  block.SetMediaSsrc(0x2222);
  block.SetFractionLost(12);
  block.SetCumulativeLost(34);
  block.SetExtHighestSeqNum(70000);
  block.SetJitter(5);
  block.SetLastSr(0x12345678);
  block.SetDelayLastSr(6553);
  SenderReport sr;
  sr.SetSenderSsrc(0x1111);
  sr.SetNtp(0xe1234567, 0x89abcdef);
  sr.SetRtpTimestamp(90000);
  sr.SetPacketCount(100);
  sr.SetOctetCount(120000);
  sr.AddReportBlock(block);
  out.push_back({"200", sr.Build()});
  ReceiverReport rr;
  rr.SetSenderSsrc(0x1111);
  rr.AddReportBlock(block);
  out.push_back({"201", rr.Build()});
  Sdes sdes;
  sdes.AddCName(0x1111, "lumen@host");
  sdes.AddCName(0x3333, "ab");
  out.push_back({"202", sdes.Build()});
  Bye bye;
  bye.SetSenderSsrc(0x1111);
  bye.SetCsrcs({0x4444});
  bye.SetReason("done");
  out.push_back({"203", bye.Build()});
  App app;
  app.SetSsrc(0x1111);
  app.SetSubType(1);
  app.SetName(0x4c554d4e);  // "LUMN"
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  app.SetData(data, 8);
  out.push_back({"204", app.Build()});
  Nack nack;
  nack.SetSenderSsrc(0x1111);
  nack.SetMediaSsrc(0x2222);
  // Gives three items: 100 with 101 in its mask, then 117, which is 17 away, and 300.
  const uint16_t ids[] = {100, 101, 117, 300};
  nack.SetPacketIds(ids, 4);
  out.push_back({"205/1", nack.Build()});
  Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(0x1111);
  tmmbr.AddTmmbr(TmmbItem(0x2222, 1500000, 40));
  out.push_back({"205/3", tmmbr.Build()});
  Tmmbn tmmbn;
  tmmbn.SetSenderSsrc(0x1111);
  tmmbn.AddTmmbr(TmmbItem(0x2222, 1500000, 40));
  out.push_back({"205/4", tmmbn.Build()});
  RapidResyncRequest rrr;
  rrr.SetSenderSsrc(0x1111);
  rrr.SetMediaSsrc(0x2222);
  out.push_back({"205/5", rrr.Build()});
  TransportFeedback tf;
  tf.SetSenderSsrc(0x1111);
  tf.SetMediaSsrc(0x2222);
  // The base time is a whole multiple of 64000, and the first arrival is 2000 after it.
  tf.SetBase(100, 64000 * 100);
  int64_t t = 64000 * 100;
  for (uint16_t s = 100; s < 140; ++s) {
    // Leaves out 108, 117, 126 and 135, so the feedback has to describe gaps as well as arrivals.
    if (s % 9 == 0) continue;
    // At 105, 112, 119 and 133 the time steps back by 1000. A negative step cannot use the
    // one-byte unsigned delta, so both delta sizes occur.
    t += (s % 7 == 0) ? -1000 : 2000;
    tf.AddReceivedPacket(s, t);
  }
  out.push_back({"205/15", tf.Build()});
  Pli pli;
  pli.SetSenderSsrc(0x1111);
  pli.SetMediaSsrc(0x2222);
  out.push_back({"206/1", pli.Build()});
  Fir fir;
  fir.SetSenderSsrc(0x1111);
  fir.AddRequestTo(0x2222, 7);
  out.push_back({"206/4", fir.Build()});
  Remb remb;
  remb.SetSenderSsrc(0x1111);
  remb.SetBitrateBps(2000000);
  remb.SetSsrcs({0x2222, 0x3333});
  out.push_back({"206/15", remb.Build()});
  ExtendedReports xr;
  xr.SetSenderSsrc(0x1111);
  xr.SetRrtr(Rrtr{0xe123456789abcdef});
  xr.AddDlrrItem({0x2222, 0x12345678, 6553});
  VoipMetric voip;
  voip.ssrc = 0x2222;
  voip.loss_rate = 3;
  voip.round_trip_delay = 40;
  voip.signal_level = 0x7f;
  voip.noise_level = 0x7f;
  voip.rerl = 127;
  voip.gmin = 16;
  voip.r_factor = 127;
  voip.ext_r_factor = 127;
  voip.mos_lq = 127;
  voip.mos_cq = 127;
  voip.jb_nominal = 20;
  voip.jb_maximum = 60;
  voip.jb_abs_max = 100;
  xr.SetVoipMetric(voip);
  out.push_back({"207", xr.Build()});
  return out;
}

// Packets for which only the length is compared with tshark's reading. They include one that ends
// on a word boundary by itself and one that needs padding.
std::vector<Written> OwnPackets() {
  std::vector<Written> out;
  Snfs snfs;
  snfs.SetSenderSsrc(0x1111);
  snfs.SetMediaSsrc(0x2222);
  snfs.msgid = 7;
  snfs.bitmask = 3;
  out.push_back({"206/16", snfs.Build()});
  Snfs ack;
  // The SSRCs are left at 0 here and in the two packets below; the length does not depend on them.
  ack.kind = Snfs::kKindAck;
  ack.msgid = 7;
  ack.value = 1;
  out.push_back({"206/16", ack.Build()});
  Vbcm vbcm;
  vbcm.SetVbcm(uint64_t{5} << 48 | uint64_t{1} << 32 | 1);
  out.push_back({"206/7", vbcm.Build()});
  Rpsi rpsi;
  rpsi.SetPayloadType(96);
  rpsi.SetPictureId(0x800012345678);
  out.push_back({"206/3", rpsi.Build()});
  return out;
}

// Writes one datagram per packet and returns tshark's combined output, with the exit status in
// `status`. Each call overwrites the same capture in `dir`, so calls sharing a directory must not
// overlap.
std::string Dissect(const std::vector<Written>& packets, const std::string& dir,
                    const std::string& options, int* status) {
  std::vector<Bytes> datagrams;
  for (const Written& w : packets) datagrams.push_back(w.bytes);
  const std::string pcap = dir + "/rtcp.pcap";
  {
    // The inner scope closes the stream, which flushes the capture to disk before tshark opens it.
    std::ofstream f(pcap, std::ios::binary);
    f << pcap_test::Pcap(datagrams, kPort);
  }
  // The decode rule is needed because RTCP has no fixed port for tshark to recognise. Error output
  // is merged in, so failure messages can show it, and Lines has to drop the notice that may come
  // with it.
  return RunCommand("tshark -n -r " + ShellQuoted(pcap) + " -d udp.port==" +
                        std::to_string(kPort) + ",rtcp " + options + " 2>&1",
                    status);
}

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // Empty lines are kept, because in field output each line stands for one packet and dropping
    // one would shift the rest.
    if (line.rfind("Running as user", 0) != 0) out.push_back(line);  // tshark's note as root
  }
  return out;
}

// Gives each test its own directory, so captures from tests running at the same time cannot
// collide.
class RtcpPeerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is required: mkdtemp replaces the trailing X characters in place.
    char tmpl[] = "/tmp/lumen_rtcp_pcap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A failed test keeps its capture for inspection. This branch also covers a failed mkdtemp,
    // where dir_ is still empty and there is nothing to remove.
    if (HasFailure()) {
      printf("kept %s\n", dir_.c_str());
    } else {
      RunCommand("rm -rf " + ShellQuoted(dir_));
    }
  }
  std::string dir_;
};

TEST_F(RtcpPeerIntegrationTest, TsharkDissectsEveryStandardKind) {
  LUMEN_REQUIRE_TOOL("tshark");
  const std::vector<Written> packets = StandardPackets();
  int status = 0;
  // The full dissection is searched for complaints first; a second run then fetches just the type
  // and format fields.
  const std::string verbose = Dissect(packets, dir_, "-V", &status);
  ASSERT_EQ(status, 0) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  // The parenthesis is left open because tshark adds a group after the severity, and any group
  // should match.
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;

  const std::vector<std::string> kinds = Lines(Dissect(
      packets, dir_, "-T fields -E occurrence=f -e rtcp.pt -e rtcp.rtpfb.fmt -e rtcp.psfb.fmt",
      &status));
  // Stops the test here on a mismatch, since the loop indexes both lists with the same position.
  ASSERT_EQ(kinds.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    std::string got = kinds[i];
    // "pt\tfmt\t" with the unused format empty.
    std::string pt = got.substr(0, got.find('\t'));
    // A line such as "206", tab, tab, "4" leaves tab, "4" here. The first half is then empty and
    // the second is "4", which gives "206/4"; a report with neither format stays at "200".
    std::string rest = got.substr(got.find('\t') + 1);
    std::string rtpfb = rest.substr(0, rest.find('\t'));
    std::string psfb = rest.substr(rest.find('\t') + 1);
    std::string kind = pt;
    if (!rtpfb.empty()) kind += "/" + rtpfb;
    if (!psfb.empty()) kind += "/" + psfb;
    EXPECT_EQ(kind, packets[i].kind) << i << ": " << got;
  }
}

TEST_F(RtcpPeerIntegrationTest, TsharkReadsLengthsOfOwnFeedback) {
  LUMEN_REQUIRE_TOOL("tshark");
  const std::vector<Written> packets = OwnPackets();
  int status = 0;
  const std::vector<std::string> lengths =
      Lines(Dissect(packets, dir_, "-T fields -E occurrence=f -e rtcp.length", &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lengths.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    // RTCP stores the length in 32-bit words minus one: a 20-byte packet reads as 4 and a 24-byte
    // one as 5. Padding counts as part of the packet.
    EXPECT_EQ(lengths[i], std::to_string(packets[i].bytes.size() / 4 - 1)) << i;
  }
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
