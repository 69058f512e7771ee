// Mutated packets of every kind through the header walk and the parsers;
// the sanitizer builds turn a read outside a buffer into a failure.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/rtc_base/random.h"
#include "realtime/rtp_rtcp/rtcp_packet/parse_all_for_test.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<const RtcpPacket*> packets) {
  Bytes out;
  for (const RtcpPacket* p : packets) {
    const Bytes b = p->Build();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<Bytes> ValidDatagrams() {
  SenderReport sr;
  ReportBlock block;
  block.SetMediaSsrc(3);
  sr.AddReportBlock(block);
  Sdes sdes;
  sdes.AddCName(1, "host-1");
  Nack nack;
  const uint16_t ids[] = {1, 2, 5, 40, 41};
  nack.SetPacketIds(ids, 5);
  TransportFeedback tf;
  tf.SetBase(10, 640000);
  int64_t t = 640000;
  for (uint16_t s = 10; s < 60; s += (s % 7) ? 1 : 3) {
    t += (s % 5 == 0) ? -500 : 1000 * (s % 3);
    tf.AddReceivedPacket(s, t);
  }
  Snfs snfs;
  snfs.bitmask = 3;
  snfs.octets = {1, 2, 3, 4, 5};
  Snfs ack;
  ack.kind = Snfs::kKindAck;
  ack.value = 9;
  Vbcm vbcm;
  vbcm.SetVbcm(uint64_t{5} << 48 | uint64_t{2} << 32 | 0x0102);
  Rpsi rpsi;
  rpsi.SetPictureId(0x800000010002);
  ExtendedReports xr;
  xr.SetRrtr(Rrtr{5});
  xr.AddDlrrItem({1, 2, 3});
  xr.SetVoipMetric(VoipMetric{});
  xr.SetTargetBitrate(TargetBitrate{{{0, 0, 100}, {1, 1, 200}}});
  Remb remb;
  remb.SetBitrateBps(123456789);
  remb.SetSsrcs({1, 2});
  Fir fir;
  fir.AddRequestTo(1, 2);
  Tmmbr tmmbr;
  tmmbr.AddTmmbr(TmmbItem(1, 1000000, 30));
  Tmmbn tmmbn;
  tmmbn.AddTmmbr(TmmbItem(1, 1000000, 30));
  Bye bye;
  bye.SetReason("bye");
  ReceiverReport rr;
  rr.AddReportBlock(block);
  Pli pli;
  RapidResyncRequest rrr;
  return {Concat({&sr, &sdes, &nack}), Concat({&rr, &sdes, &tf}), Concat({&snfs, &ack, &vbcm}),
          Concat({&rpsi, &xr, &remb}), Concat({&fir, &tmmbr, &tmmbn, &bye}),
          Concat({&pli, &rrr})};
}

TEST(RtcpMutationTest, MutatedDatagramsParseSafely) {
  const std::vector<Bytes> valid = ValidDatagrams();
  size_t total_valid = 0;
  for (const Bytes& d : valid) total_valid += ParseAll(d.data(), d.size());
  // All but the acknowledgement, which only the server reads.
  EXPECT_EQ(total_valid, 3u + 3 + 2 + 3 + 4 + 2);

  webrtc::Random random(0xfeed);
  size_t parsed = 0;
  for (int round = 0; round < 100000; ++round) {
    Bytes d = valid[round % valid.size()];
    const int mutations = static_cast<int>(random.Rand(1, 4));
    for (int m = 0; m < mutations; ++m) {
      switch (random.Rand(0, 3)) {
        case 0:  // flip bits of one byte
          d[random.Rand(0, static_cast<uint32_t>(d.size() - 1))] ^=
              static_cast<uint8_t>(random.Rand(1, 255));
          break;
        case 1:  // a length, count or format byte set at random
          d[random.Rand(0, std::min<uint32_t>(3, static_cast<uint32_t>(d.size() - 1)))] =
              static_cast<uint8_t>(random.Rand(0, 255));
          break;
        case 2:  // cut
          d.resize(random.Rand(1, static_cast<uint32_t>(d.size())));
          break;
        default:  // a byte inserted
          d.insert(d.begin() + random.Rand(0, static_cast<uint32_t>(d.size())),
                   static_cast<uint8_t>(random.Rand(0, 255)));
          break;
      }
    }
    // Exact-size copy so that a read past the end is caught.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    std::copy(d.begin(), d.end(), exact.get());
    parsed += ParseAll(exact.get(), d.size());
  }
  // Many mutations leave some packet of the datagram readable.
  EXPECT_GT(parsed, 50000u);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
