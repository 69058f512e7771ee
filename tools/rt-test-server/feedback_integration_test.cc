// The server's feedback (receiver reports, NACK, PLI, transport-wide
// feedback) written into a pcap and dissected by tshark.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <set>

#include "publish/testing/rtmp_server_helper.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/testing/test_peers.h"

namespace rtts {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::TempDir;

Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint16_t tseq) {
  Bytes b;
  Put8(&b, 0x90);
  Put8(&b, (marker ? 0x80 : 0) | 96);
  Put16(&b, seq);
  Put32(&b, ts);
  Put32(&b, 0xFEED);
  Put16(&b, 0xBEDE);
  Put16(&b, 1);
  Put8(&b, 5 << 4 | 1);
  Put16(&b, tseq);
  Put8(&b, 0);
  PutBytes(&b, payload.data(), payload.size());
  return b;
}

TEST(FeedbackIntegrationTest, TsharkDissectsEveryFeedbackPacketCleanly) {
  std::string missing = testing::MissingPeers();
  ASSERT_TRUE(missing.empty()) << missing;
  const int kServerPort = 40000, kClientPort = 42000;
  ManualClock clock;
  std::vector<testing::PcapRecord> records;
  ServerOptions o;
  o.clock = &clock;
  o.twcc_interval_ms = 200;  // long enough to hold a 70 ms gap
  std::string error;
  ASSERT_TRUE(ParseAcceptPts("96=h264", &o.accept, &error));
  o.send_hook = [&](const Bytes& b, const sockaddr_in&) { records.push_back({kServerPort, kClientPort, b}); };
  Server server(o);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(kClientPort);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 400 packets 2 ms apart, one frame each; every 13th never arrives (a hole
  // that is NACKed, then given up with a PLI), and the transport-wide
  // numbers jump ahead once.
  std::set<int> sent;
  const Bytes idr = testing::Hex("65 88 80 40"), p = testing::Hex("41 9a 02");
  auto number = [](int i) { return static_cast<uint16_t>(i < 200 ? 65400 + i : 65400 + i + 50); };
  for (int i = 0; i < 400; ++i) {
    // Every 40th pair arrives swapped: a negative delta.
    uint16_t tseq = i % 40 == 10 ? number(i + 1) : i % 40 == 11 ? number(i - 1) : number(i);
    if (i % 13 != 7) {
      sent.insert(tseq);
      Bytes b = Rtp(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 180), true, i % 100 == 0 ? idr : p, tseq);
      server.Inject(b.data(), b.size(), from);
    }
    clock.AdvanceUs(i % 50 == 49 ? 70000 : 2000);  // and some deltas beyond one byte
    server.ProcessTimers();
  }
  clock.AdvanceUs(600000);
  server.ProcessTimers();
  ServerStats s = server.Stats();
  EXPECT_GT(s.rr_sent, 0u);
  EXPECT_GT(s.nack_sent, 0u);
  EXPECT_GT(s.pli_sent, 0u);
  EXPECT_GT(s.twcc_sent, 0u);

  TempDir dir("lumen_rtts_pcap_");
  const std::string pcap = dir.path() + "/out.pcap";
  ASSERT_TRUE(testing::WritePcap(pcap, records));
  int st = 0;
  std::string text = RunCommand("tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kServerPort) +
                                    ",rtcp -V 2>&1",
                                &st);
  ASSERT_EQ(st, 0) << text.substr(0, 2000);
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("Expert Info (Warn"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text.substr(0, 4000);
  for (const char* what : {"Receiver Report", "Source description", "Generic negative acknowledgement",
                           "Picture Loss Indication", "Transport-cc", "Large Delta", "Negative Delta"})
    EXPECT_NE(text.find(what), std::string::npos) << what;

  // tshark's reading of the transport-wide feedback lists every number sent
  // as received, and no other.
  std::set<int> received;
  const std::string tag = "[seq: ";
  for (size_t at = text.find("Recv Delta: 0x"); at != std::string::npos; at = text.find("Recv Delta: 0x", at + 1)) {
    size_t line_end = text.find('\n', at);
    size_t seq = text.find(tag, at);
    if (seq == std::string::npos || seq > line_end) continue;
    received.insert(atoi(text.c_str() + seq + tag.size()));
  }
  EXPECT_EQ(received, sent) << text.substr(0, 3000);
  if (HasFailure()) {
    dir.keep();
    printf("kept %s\n", pcap.c_str());
  }
}

}  // namespace
}  // namespace rtts
