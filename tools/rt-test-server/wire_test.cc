// Golden bytes of what the server writes, written by hand from the wire
// formats, and its reading of the client's framing.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "tools/rt-test-server/noti_body.h"
#include "tools/rt-test-server/rtcp_wire.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/testing/test_peers.h"
#include "tools/rt-test-server/tlv.h"
#include "tools/rt-test-server/twcc_writer.h"

namespace rtts {
namespace {

using testing::Hex;

// The length word counts 32-bit words minus one, so 16 bytes give 3. Bytes 8 to 11 hold the name
// padded with a zero, byte 12 the version (2 unless set), byte 13 the kind, and bytes 14 and 15
// the message id.
TEST(SignalWireTest, ConNameAndPadding) {
  SignalHeader h;
  h.type = kCon;
  h.ssrc = 0x01020304;
  h.msg_id = 0x64;
  EXPECT_EQ(ToHex(BuildSignal(h, {})), "80 cc 00 03 01 02 03 04 43 4f 4e 00 02 00 00 64");

  // A TLV message of 9 bytes (4 of header, one u16 item) gets three 0xFF.
  h.kind = kFinal;
  // U16(1, 200) becomes 01 00 02 00 c8: a one-byte id, a two-byte length, then the value. The 12
  // fixed bytes plus 9 make 21, rounded up to 24, which gives a length word of 5.
  EXPECT_EQ(ToHex(BuildSignal(h, TlvWriter().U16(1, 200).bytes())),
            "80 cc 00 05 01 02 03 04 43 4f 4e 00 02 01 00 64 01 00 02 00 c8 ff ff ff");
  // One of 12 bytes gets none.
  h.type = kHebt;
  h.kind = kRequest;
  // Each U8 item takes 4 bytes, so two of them and the 4-byte message header make the 12. Ids 40
  // and 41 show up as 28 and 29 in hex.
  EXPECT_EQ(ToHex(BuildSignal(h, TlvWriter().U8(40, 1).U8(41, 2).bytes())),
            "87 cc 00 05 01 02 03 04 48 45 42 54 02 00 00 64 28 00 01 01 29 00 01 02");
}

// Counting from 0, byte 13 now carries the flag 0x10 and the kind and message id move to bytes 17
// to 19. The header in front of the items therefore grows from 4 to 8 bytes, and the same item
// ends in a 28-byte packet.
TEST(SignalWireTest, ReliableFramingPutsTheSequenceNumberAtBytes15And16) {
  SignalHeader h;
  h.type = kPub;
  h.ssrc = 0x01020304;
  h.version = 3;
  h.reliable = true;
  h.tsn = 0x0A0B;
  h.kind = kFinal;
  h.msg_id = 0x64;
  Bytes b = BuildSignal(h, TlvWriter().U16(1, 200).bytes());
  EXPECT_EQ(ToHex(b), "81 cc 00 06 01 02 03 04 50 55 42 00 03 10 00 0a 0b 01 00 64 01 00 02 00 c8 ff ff ff");
  SignalMessage m;
  ASSERT_TRUE(ParseSignal(b.data(), b.size(), &m));
  EXPECT_EQ(m.version, 3);
  EXPECT_TRUE(m.reliable);
  EXPECT_EQ(m.tsn, 0x0A0B);
  EXPECT_EQ(m.kind, kFinal);
  EXPECT_EQ(m.msg_id, 0x64);
  // The parser hands the padding on as part of the items, so whoever walks them has to cope with
  // trailing 0xFF bytes.
  EXPECT_EQ(ToHex(m.items, m.items_size), "01 00 02 00 c8 ff ff ff");
}

// Most rows change one thing in the first packet. A length word of 4 claims 20 bytes where 16
// exist; first byte a0 sets the RTCP padding bit, which makes the last byte a padding count, and
// both 0 and 0x20 (32 bytes) are refused. A 12-byte packet with no message header at all still
// parses, so callers cannot take a true result as proof that a header was there.
TEST(SignalWireTest, ParsingRejectsBrokenPackets) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  } cases[] = {
      {"plain", "80 cc 00 03 00 00 00 01 43 4f 4e 00 02 00 00 01", true},
      {"data shorter than a header", "80 cc 00 02 00 00 00 01 43 4f 4e 00", true},
      {"length past the datagram", "80 cc 00 04 00 00 00 01 43 4f 4e 00 02 00 00 01", false},
      {"version 1", "40 cc 00 03 00 00 00 01 43 4f 4e 00 02 00 00 01", false},
      {"padding count 0", "a0 cc 00 03 00 00 00 01 43 4f 4e 00 02 00 00 00", false},
      {"padding larger than the payload", "a0 cc 00 03 00 00 00 01 43 4f 4e 00 02 00 00 20", false},
      {"header version 4", "80 cc 00 03 00 00 00 01 43 4f 4e 00 04 00 00 01", false},
      {"version 3 cut short", "80 cc 00 03 00 00 00 01 43 4f 4e 00 03 10 00 00", false},
      {"not APP", "80 c8 00 03 00 00 00 01 43 4f 4e 00 02 00 00 01", false},
  };
  for (const Case& c : cases) {
    Bytes b = Hex(c.hex);
    SignalMessage m;
    EXPECT_EQ(ParseSignal(b.data(), b.size(), &m), c.ok) << c.name;
  }
}

// Byte 13 flags the optional blocks: 0x80 for SACK, 0x40 for NACK. A SACK block is a two-byte
// start and a one-byte mask; the NACK count byte follows even when it is 0. That makes 20 bytes
// exactly with a SACK, and 17 padded to 20 without one.
TEST(SignalWireTest, AcknowledgementsAre20BytesWithoutNackAnd24With) {
  AckInfo a;
  a.ack = 0x0102;
  EXPECT_EQ(ToHex(BuildAck(a)), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 01 02 00 ff ff ff");
  a.has_sack = true;
  a.sack_start = 5;
  a.sack_mask = 0x01;
  EXPECT_EQ(ToHex(BuildAck(a)), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 80 01 02 00 05 01 00");
  a.has_sack = false;
  a.nacks.push_back({1, 0x0007});
  // One NACK pair adds a two-byte start and a two-byte mask after the count, giving 21 bytes
  // padded to 24. With a SACK as well the packet fills the 24 bytes with no padding.
  EXPECT_EQ(ToHex(BuildAck(a)), "9e cc 00 05 00 00 00 00 41 43 4b 00 03 40 01 02 01 00 01 00 07 ff ff ff");
  a.has_sack = true;
  Bytes both = BuildAck(a);
  EXPECT_EQ(ToHex(both), "9e cc 00 05 00 00 00 00 41 43 4b 00 03 c0 01 02 00 05 01 01 00 01 00 07");

  // Bit i of a mask stands for start + 1 + i; the start itself is included.
  AckInfo back;
  ASSERT_TRUE(ParseAck(both.data(), both.size(), &back));
  EXPECT_EQ(back.ack, 0x0102);
  // SACK start 5 with mask 0x01 gives 5 and 6; NACK start 1 with mask 0x0007 has bits 0 to 2 set
  // and gives 1 to 4.
  EXPECT_EQ(SackedNumbers(back), (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(NackedNumbers(back), (std::vector<uint16_t>{1, 2, 3, 4}));
}

// This notice has no four-character name after the ssrc. The short form is 8 bytes, and the string
// in the long form adds one more word.
TEST(SignalWireTest, IpSwitchNoticeInBothForms) {
  EXPECT_EQ(ToHex(BuildIpSwitch(0x52545453, "", false)), "8d cc 00 01 52 54 54 53");
  EXPECT_EQ(ToHex(BuildIpSwitch(0x52545453, "N0NC", true)), "8d cc 00 02 52 54 54 53 4e 30 4e 43");
}

// Items are written in id order, and an entry is nested inside one item of the outer body. With a
// one-character msid the entry is 70 bytes, hence the nested length 0x46; a longer msid would
// change that length too.
TEST(NotiBodyTest, EveryLayout) {
  StreamInfoEntry e;
  e.msid = "m";
  e.stream_type_level = 1;
  e.ssrc = 0x01020304;
  e.alloc_bw = 0x100;
  e.actual_bw = 0x80;
  e.sub_num_native = 2;
  e.sub_num_h5 = 3;
  e.sub_num_mcu = 4;
  e.real_loss = 5;
  e.fps = 25;
  e.expand_rate = 6;
  e.begin_real_sn = 0x10;
  e.end_real_sn = 0x20;
  e.recv_real_sn_cnt = 0x11;
  const std::string entry =
      "01 00 01 6d 02 00 01 01 03 00 04 01 02 03 04 04 00 02 01 00 05 00 02 00 80 06 00 01 00 "
      "07 00 02 00 02 08 00 02 00 03 09 00 01 04 0a 00 01 05 0b 00 01 19 0c 00 01 06 "
      "0d 00 02 00 10 0e 00 02 00 20 0f 00 02 00 11";
  UpstreamNotify up;
  up.rtt_ms = 0x10;
  up.loss_rate = 5;
  up.audio_bw_kbps = 0x20;
  up.video_bw_small_kbps = 0x30;
  up.video_bw_large_kbps = 0x40;
  up.video_bw_super_kbps = 0x50;
  up.video_bw_screen_kbps = 0x60;
  up.consumer_id = "c";
  up.msg_code = 3;
  up.streams.push_back(e);
  EXPECT_EQ(ToHex(UpstreamBody(up)),
            "01 00 02 00 10 02 00 01 05 03 00 02 00 20 04 00 02 00 30 05 00 02 00 40 06 00 02 00 50 "
            "07 00 02 00 60 08 00 01 63 09 00 01 03 0a 00 46 " + entry);

  // Fields left at their defaults are still written as zeros, so this almost empty entry is also
  // 70 bytes. The ids here go from 5 straight to 7, and the streams sit in item 9 rather than item
  // 10 as in the upstream body.
  StreamInfoEntry s;
  s.msid = "s";
  s.ssrc = 9;
  DownstreamNotify down;
  down.msg_code = 1;
  down.url = "u";
  down.pub_rtt = 0x11;
  down.pub_loss_rate = 2;
  down.pub_total_bw = 0x300;
  down.sub_rtt = 0x12;
  down.sub_loss_rate = 3;
  down.sub_streams.push_back(s);
  down.sub_total_bw = 0x40;
  EXPECT_EQ(ToHex(DownstreamBody(down)),
            "01 00 01 01 02 00 01 75 03 00 02 00 11 04 00 01 02 05 00 02 03 00 07 00 02 00 12 08 00 01 03 "
            "09 00 46 01 00 01 73 02 00 01 00 03 00 04 00 00 00 09 04 00 02 00 00 05 00 02 00 00 "
            "06 00 01 00 07 00 02 00 00 08 00 02 00 00 09 00 01 00 0a 00 01 00 0b 00 01 00 0c 00 01 00 "
            "0d 00 02 00 00 0e 00 02 00 00 0f 00 02 00 00 0a 00 02 00 40");

  ModifyCodecNotify codec;
  codec.msid = "v1";
  codec.item2 = 1;
  EXPECT_EQ(ToHex(ModifyCodecBody(codec)), "01 00 02 76 31 02 00 01 01");
  // An unset optional leaves its item out altogether instead of writing a zero.
  codec.item2.reset();
  codec.item4 = 1;
  EXPECT_EQ(ToHex(ModifyCodecBody(codec)), "01 00 02 76 31 04 00 01 01");

  SubInfoNotify sub;
  sub.msids = {"a", "bc"};
  // The list has no count: item 1 is simply repeated, once per msid.
  EXPECT_EQ(ToHex(SubInfoBody(sub)), "01 00 01 61 01 00 02 62 63");
}

// A server driven by hand, with its datagrams captured.
struct Captured {
  // Declared before the server, so the clock and the captured list are destroyed after the server
  // that was given pointers to them.
  ManualClock clock;
  std::vector<Bytes> out;
  std::unique_ptr<Server> server;
  sockaddr_in from{};
  // The hook captures this, so a Captured has to stay where it was built; moving one would leave
  // the server writing to the old address.
  explicit Captured(bool ack_blocks = false) {
    ServerOptions o;
    o.clock = &clock;
    o.ack_blocks = ack_blocks;
    o.send_hook = [this](const Bytes& b, const sockaddr_in&) { out.push_back(b); };
    server = std::make_unique<Server>(o);
    from.sin_family = AF_INET;
    from.sin_port = htons(41000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  void In(const Bytes& b) { server->Inject(b.data(), b.size(), from); }
  // Filters by the low five bits of byte 0 and by packet type 204. It copies and leaves out as it
  // was, which is why tests clear out themselves between steps.
  std::vector<Bytes> Take(uint8_t subtype) {
    std::vector<Bytes> v;
    for (const Bytes& b : out)
      if (b.size() > 1 && (b[0] & 31) == subtype && b[1] == 204) v.push_back(b);
    return v;
  }
};

TEST(SignalWireTest, PubFinalResponse) {
  Captured c;
  // url "a", stream mode 0, one video track, extension pairs (1, 5) and (10, 6).
  c.In(Hex("81 cc 00 12 0a 0b 0c 0d 50 55 42 00 02 00 00 64 "
           "03 00 01 61 0c 00 01 00 "
           "04 00 1f 03 00 1c 12 00 01 01 01 00 01 60 02 00 01 76 03 00 04 01 02 03 04 04 00 01 01 05 00 02 d0 00 "
           "17 00 0e 07 00 0b 01 00 01 01 02 00 04 01 05 0a 06 ff"));
  ASSERT_EQ(c.out.size(), 1u);
  // 200 "OK", trace id, stream id, the mini SDP with its header granting
  // (1, 5) only (type 10 has no URI) and echoing the track, and the
  // response extension repeating the header.
  EXPECT_EQ(ToHex(c.out[0]),
            "81 cc 00 1d 52 54 54 53 50 55 42 00 02 01 00 64 "
            "01 00 02 00 c8 02 00 02 4f 4b "
            "06 00 0c 72 74 74 73 2d 74 72 61 63 65 2d 31 "
            "0e 00 0d 72 74 74 73 2d 73 74 72 65 61 6d 2d 31 "
            "04 00 2b 01 00 09 01 00 01 01 02 00 02 01 05 "
            "03 00 1c 12 00 01 01 01 00 01 60 02 00 01 76 03 00 04 01 02 03 04 04 00 01 01 05 00 02 d0 00 "
            "17 00 0c 07 00 09 01 00 01 01 02 00 02 01 05 ff ff");
}

TEST(SignalWireTest, NotiRequest) {
  Captured c;
  c.In(Hex("80 cc 00 03 00 00 00 01 43 4f 4e 00 02 00 00 01"));  // a client to talk to
  // Drops the answer to the CON so that the count below sees the notification alone.
  c.out.clear();
  SubInfoNotify sub;
  sub.msids = {"a", "bc"};
  uint16_t id = c.server->SendNoti(kNotifySubInfo, SubInfoBody(sub));
  EXPECT_EQ(id, 1000);
  ASSERT_EQ(c.out.size(), 1u);
  // Message id 1000 is 03 e8. Item 0x15 wraps the 9-byte body, 4 bytes for "a" and 5 for "bc"; 43
  // bytes in total take one byte of padding.
  EXPECT_EQ(ToHex(c.out[0]),
            "8b cc 00 0a 52 54 54 53 4e 4f 54 49 02 00 03 e8 "
            "13 00 01 04 14 00 01 00 15 00 09 01 00 01 61 01 00 02 62 63 19 00 04 00 00 00 00 ff");
}

// Reliable requests numbered as given, for the acknowledgement tests.
Bytes ReliableMtud(uint16_t tsn, uint16_t msg_id) {
  SignalHeader h;
  h.type = kMtud;
  h.version = 3;
  h.reliable = true;
  h.tsn = tsn;
  h.msg_id = msg_id;
  // The body is the same for each request, so acknowledgements and answers can differ by the two
  // numbers alone.
  return BuildSignal(h, TlvWriter().U16(10, 1200).bytes());
}

TEST(SignalWireTest, AcknowledgementBlocksFollowTheReceivedNumbers) {
  {
    // 0 then 5: SACK 5, NACK 1..4.
    Captured c(true);
    c.In(ReliableMtud(0, 200));
    c.In(ReliableMtud(5, 205));
    auto acks = c.Take(kAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(ToHex(acks[0]), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 00 00 ff ff ff");
    // The cumulative number stays at 0. The SACK starts at 5 with an empty mask, and the pair 1
    // with mask 0x0007 asks for 1 to 4.
    EXPECT_EQ(ToHex(acks[1]), "9e cc 00 05 00 00 00 00 41 43 4b 00 03 c0 00 00 00 05 00 01 00 01 00 07");
  }
  {
    // 0, 2, 3 then 1: SACKs without NACK, then everything delivered in order.
    Captured c(true);
    c.In(ReliableMtud(0, 300));
    c.In(ReliableMtud(2, 302));
    c.In(ReliableMtud(3, 303));
    auto acks = c.Take(kAck);
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(ToHex(acks[1]), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 80 00 00 00 02 00 00");
    // Bit 0 of the mask adds 3 to the SACK that starts at 2.
    EXPECT_EQ(ToHex(acks[2]), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 80 00 00 00 02 01 00");
    c.out.clear();
    c.In(ReliableMtud(1, 301));
    acks = c.Take(kAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(ToHex(acks[0]), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 03 00 ff ff ff");
    std::vector<uint16_t> answered;
    // In reliable framing the message id is at byte 18. Since out was cleared before number 1 came
    // in, finding 302 and 303 here shows that their answers waited for the gap to close.
    for (const Bytes& b : c.Take(kMtud)) answered.push_back(Get16(b.data() + 18));
    EXPECT_EQ(answered, (std::vector<uint16_t>{301, 302, 303}));
  }
  {
    // Without the switch the same gap gets a plain cumulative acknowledgement.
    Captured c(false);
    c.In(ReliableMtud(0, 400));
    c.In(ReliableMtud(5, 405));
    auto acks = c.Take(kAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(ToHex(acks[1]), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 00 00 ff ff ff");
  }
}

// The loss fraction takes one byte and the cumulative loss the next three, hence 40 00 01 02. A
// NACK mask reaches 16 numbers past its start, up to 116 for 100, so 117 needs a second pair.
TEST(RtcpWireTest, ReceiverReportNackAndPli) {
  ReportBlock r;
  r.ssrc = 0x01020304;
  r.fraction_lost = 0x40;
  r.cumulative_lost = 0x102;
  r.ext_highest_seq = 0x10005;
  r.jitter = 0x20;
  r.lsr = 0x11223344;
  r.dlsr = 0x10000;
  EXPECT_EQ(ToHex(BuildReceiverReport(0x52545453, {r})),
            "81 c9 00 07 52 54 54 53 01 02 03 04 40 00 01 02 00 01 00 05 00 00 00 20 11 22 33 44 00 01 00 00");
  // 100, 101 and 117 pack as (100, 0x0001) and (117, 0).
  EXPECT_EQ(ToHex(BuildNack(0x52545453, 0x01020304, {100, 101, 117})),
            "81 cd 00 04 52 54 54 53 01 02 03 04 00 64 00 01 00 75 00 00");
  EXPECT_EQ(ToHex(BuildPli(0x52545453, 0x01020304)), "81 ce 00 02 52 54 54 53 01 02 03 04");
  // A 2-character CNAME makes a 12-byte chunk (at least one terminating zero).
  EXPECT_EQ(ToHex(BuildSdesCname(0x52545453, "ab")), "81 ca 00 03 52 54 54 53 01 02 61 62 00 00 00 00");
}

TEST(TwccWireTest, ExampleFeedbackPacket) {
  // Base 100; 100 at the reference time, 101 1 ms later, 102 lost, 103 1 ms later.
  const int64_t t0 = 64000 * 1000;
  // The reference is 64000000 / 64000 = 1000, or 03 e8, and 1 ms is 4 ticks of 250 us. In binary
  // 0xD440 is 11 followed by the two-bit symbols 01 01 00 01 and three unused zeros. The status
  // count is 4 because the missing 102 counts too.
  Bytes b = WriteTransportFeedback(0x52545453, 0x01020304, 7,
                                   {{100, t0}, {101, t0 + 1000}, {103, t0 + 2000}});
  // Chunk 0xD440, deltas 00 04 04: 25 bytes written as 28.
  EXPECT_EQ(ToHex(b), "8f cd 00 06 52 54 54 53 01 02 03 04 00 64 00 04 00 03 e8 07 d4 40 00 04 04 00 00 00");
}

}  // namespace
}  // namespace rtts
