// Signaling against the running server, with a raw UDP client sending
// requests from hex templates.
#include <gtest/gtest.h>

#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/testing/test_peers.h"
#include "tools/rt-test-server/tlv.h"

namespace rtts {
namespace {

using std::chrono::milliseconds;
using testing::Hex;
using testing::UdpClient;

// url "a", stream mode 0, one H.264 track (SSRC 01020304), extension pairs
// (1, 5) and (10, 6); message id 0x0064.
const char kPubV2[] =
    "81 cc 00 12 0a 0b 0c 0d 50 55 42 00 02 00 00 64 03 00 01 61 0c 00 01 00 "
    "04 00 1f 03 00 1c 12 00 01 01 01 00 01 60 02 00 01 76 03 00 04 01 02 03 04 04 00 01 01 05 00 02 d0 00 "
    "17 00 0e 07 00 0b 01 00 01 01 02 00 04 01 05 0a 06 ff";
// The same with reliable framing, transport number 0.
const char kPubV3[] =
    "81 cc 00 13 0a 0b 0c 0d 50 55 42 00 03 10 00 00 00 00 00 64 03 00 01 61 0c 00 01 00 "
    "04 00 1f 03 00 1c 12 00 01 01 01 00 01 60 02 00 01 76 03 00 04 01 02 03 04 04 00 01 01 05 00 02 d0 00 "
    "17 00 0e 07 00 0b 01 00 01 01 02 00 04 01 05 0a 06 ff";
// Plain PUB, message id 0x0065, with the cookie "abc" in the request extension.
const char kPubCookie[] =
    "81 cc 00 14 0a 0b 0c 0d 50 55 42 00 02 00 00 65 03 00 01 61 0c 00 01 00 "
    "04 00 1f 03 00 1c 12 00 01 01 01 00 01 60 02 00 01 76 03 00 04 01 02 03 04 04 00 01 01 05 00 02 d0 00 "
    "17 00 14 01 00 03 61 62 63 07 00 0b 01 00 01 01 02 00 04 01 05 0a 06 ff ff ff";
// Plain HEBT with role 1, message id 0x0070.
const char kHebtV2[] = "87 cc 00 04 0a 0b 0c 0d 48 45 42 54 02 00 00 70 28 00 01 01";
// Reliable CON, transport number 0, message id 0x0010.
const char kConV3[] = "80 cc 00 04 0a 0b 0c 0d 43 4f 4e 00 03 10 00 00 00 00 00 10";
// Plain DISC, code 0, message id 0x0020.
const char kDiscV2[] = "86 cc 00 05 0a 0b 0c 0d 44 49 53 43 02 00 00 20 01 00 02 00 00 ff ff ff";
// An acknowledgement of transport number 0 (bytes 14-15).
const char kAckHex[] = "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 00 00 ff ff ff";

Bytes WithId(Bytes b, size_t at, uint16_t id) {
  b[at] = static_cast<uint8_t>(id >> 8);
  b[at + 1] = static_cast<uint8_t>(id);
  return b;
}

struct Answer {
  SignalMessage m;
  int code = -1;
  std::string trace;
  std::string cookie;
};

Answer Read(const Bytes& b) {
  Answer a;
  EXPECT_TRUE(ParseSignal(b.data(), b.size(), &a.m)) << ToHex(b);
  TlvReader r(a.m.items, a.m.items_size);
  uint16_t code = 0;
  if (r.U16(1, &code)) a.code = code;
  a.trace = r.Text(6);
  if (const TlvItem* ext = r.Find(23)) a.cookie = TlvReader(*ext).Text(1);
  return a;
}

int CountEvents(Server& s, const std::string& kind, uint16_t id) {
  int n = 0;
  for (const Event& e : s.Events()) n += e.kind == kind && e.msg_id == id;
  return n;
}

TEST(SignalingIntegrationTest, PlainPubResentFiveTimesGetsFiveIdenticalAnswers) {
  Server server;
  ASSERT_TRUE(server.Start());
  UdpClient c;
  for (int i = 0; i < 5; ++i) c.Send(Hex(kPubV2), server.port());
  std::vector<Bytes> got;
  for (int i = 0; i < 5; ++i) {
    auto b = c.Receive(milliseconds(3000));
    ASSERT_TRUE(b) << "answer " << i;
    got.push_back(*b);
  }
  for (const Bytes& b : got) EXPECT_EQ(b, got[0]);
  Answer a = Read(got[0]);
  EXPECT_EQ(a.m.version, 2);
  EXPECT_EQ(a.m.kind, kFinal);
  EXPECT_EQ(a.m.msg_id, 0x64);
  EXPECT_EQ(a.code, 200);
  ASSERT_TRUE(server.WaitFor([&] {
    for (const Event& e : server.Events())
      if (e.kind == "request" && e.copies == 5) return true;
    return false;
  }, milliseconds(3000)));
  // The request's event names the extension pairs it asked for.
  for (const Event& e : server.Events()) {
    if (e.kind == "request") {
      EXPECT_EQ(e.ext_pairs, (std::vector<ExtPair>{{1, 5}, {10, 6}}));
    }
  }
  // The client's acknowledgement of the final response is recorded.
  c.Send(Hex("81 cc 00 03 0a 0b 0c 0d 50 55 42 00 02 03 00 64"), server.port());
  EXPECT_TRUE(server.WaitFor([&] { return CountEvents(server, "final_ack", 0x64) == 1; }, milliseconds(3000)));
}

TEST(SignalingIntegrationTest, ReliablePubGetsAnAckThenTheFinalResponseUntilAcknowledged) {
  Server server;
  ASSERT_TRUE(server.Start());
  UdpClient c;
  c.Send(Hex(kPubV3), server.port());
  auto ack = c.Receive(milliseconds(3000));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ToHex(*ack), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 00 00 ff ff ff");
  auto fin = c.Receive(milliseconds(3000));
  ASSERT_TRUE(fin);
  Answer a = Read(*fin);
  EXPECT_EQ(a.m.version, 3);
  EXPECT_TRUE(a.m.reliable);
  EXPECT_EQ(a.m.tsn, 0);
  EXPECT_EQ(a.m.kind, kFinal);
  EXPECT_EQ(a.m.msg_id, 0x64);
  EXPECT_EQ(a.code, 200);
  // Not acknowledged, it comes again; acknowledged, it stops.
  auto again = c.Receive(milliseconds(3000));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fin);
  c.Send(Hex(kAckHex), server.port());
  ASSERT_TRUE(server.WaitFor([&] { return server.Stats().datagrams >= 2; }, milliseconds(3000)));
  c.ReceiveFor(milliseconds(100));  // a resend already on its way
  EXPECT_TRUE(c.ReceiveFor(milliseconds(500)).empty());
}

TEST(SignalingIntegrationTest, CookieScriptAnswers200OnlyToAPubCarryingTheCookie) {
  Server server;
  ScriptRule rule;
  rule.code = 601;
  rule.cookie = "abc";
  server.Script(Command::kPub, rule);
  ASSERT_TRUE(server.Start());
  UdpClient c;
  c.Send(Hex(kPubV2), server.port());
  auto first = c.Receive(milliseconds(3000));
  ASSERT_TRUE(first);
  Answer a = Read(*first);
  EXPECT_EQ(a.code, 601);
  EXPECT_EQ(a.cookie, "abc");
  EXPECT_FALSE(a.trace.empty());
  c.Send(Hex(kPubCookie), server.port());
  auto second = c.Receive(milliseconds(3000));
  ASSERT_TRUE(second);
  Answer b = Read(*second);
  EXPECT_EQ(b.m.msg_id, 0x65);
  EXPECT_EQ(b.code, 200);
  EXPECT_TRUE(b.cookie.empty());
}

TEST(SignalingIntegrationTest, HeartbeatGets200And500WhenScripted) {
  Server server;
  ASSERT_TRUE(server.Start());
  UdpClient c;
  c.Send(Hex(kHebtV2), server.port());
  auto ok = c.Receive(milliseconds(3000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ToHex(*ok), "87 cc 00 05 52 54 54 53 48 45 42 54 02 01 00 70 01 00 02 00 c8 ff ff ff");
  ScriptRule rule;
  rule.code = 500;
  server.Script(Command::kHebt, rule);
  c.Send(WithId(Hex(kHebtV2), 14, 0x71), server.port());
  auto bad = c.Receive(milliseconds(3000));
  ASSERT_TRUE(bad);
  EXPECT_EQ(Read(*bad).code, 500);
  EXPECT_EQ(Read(*bad).m.msg_id, 0x71);
}

TEST(SignalingIntegrationTest, TemporaryResponseDelayAndAnswerAfterResends) {
  Server server;
  ScriptRule rule;
  rule.temp_response = true;
  rule.delay_ms = 200;
  server.Script(Command::kPub, rule);
  ScriptRule hebt;
  hebt.answer_after = 2;
  server.Script(Command::kHebt, hebt);
  ASSERT_TRUE(server.Start());
  UdpClient c;
  auto sent = std::chrono::steady_clock::now();
  c.Send(Hex(kPubV2), server.port());
  auto temp = c.Receive(milliseconds(3000));
  ASSERT_TRUE(temp);
  Answer t = Read(*temp);
  EXPECT_EQ(t.m.kind, kTemp);
  EXPECT_FALSE(t.trace.empty());
  auto fin = c.Receive(milliseconds(3000));
  ASSERT_TRUE(fin);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(200));
  Answer f = Read(*fin);
  EXPECT_EQ(f.m.kind, kFinal);
  EXPECT_EQ(f.trace, t.trace);
  // The first two copies of a heartbeat are ignored, the third answered.
  c.Send(Hex(kHebtV2), server.port());
  c.Send(Hex(kHebtV2), server.port());
  ASSERT_TRUE(server.WaitFor([&] { return server.Stats().datagrams >= 3; }, milliseconds(3000)));
  EXPECT_FALSE(c.Receive(milliseconds(200)));
  c.Send(Hex(kHebtV2), server.port());
  auto third = c.Receive(milliseconds(3000));
  ASSERT_TRUE(third);
  EXPECT_EQ(Read(*third).code, 200);
}

TEST(SignalingIntegrationTest, ServerNotiIsAcknowledgedAndAnsweredOnceOrFlagged) {
  ServerOptions o;
  o.request_timeout_ms = 500;
  Server server(o);
  ASSERT_TRUE(server.Start());
  UdpClient c;
  // A reliable CON makes the server talk version 3 to this client.
  c.Send(Hex(kConV3), server.port());
  ASSERT_TRUE(c.Receive(milliseconds(3000)));  // ACK
  auto con = c.Receive(milliseconds(3000));
  ASSERT_TRUE(con);
  EXPECT_EQ(Read(*con).m.tsn, 0);
  c.Send(Hex(kAckHex), server.port());

  uint16_t id = server.SendNoti(4, Hex("01 00 01 61"));
  Bytes noti;
  for (int i = 0; i < 10 && noti.empty(); ++i) {
    auto b = c.Receive(milliseconds(3000));
    ASSERT_TRUE(b);
    if ((*b)[0] == 0x8b) noti = *b;
  }
  Answer n = Read(noti);
  EXPECT_EQ(n.m.msg_id, id);
  EXPECT_TRUE(n.m.reliable);
  EXPECT_EQ(n.m.tsn, 1);
  // Acknowledge transport number 1, then answer 200 with the same id
  // (reliable, the client's transport number 1).
  c.Send(WithId(Hex(kAckHex), 14, 1), server.port());
  Bytes answer = Hex("8b cc 00 06 0a 0b 0c 0d 4e 4f 54 49 03 10 00 00 01 01 00 00 01 00 02 00 c8 ff ff ff");
  c.Send(WithId(answer, 18, id), server.port());
  ASSERT_TRUE(server.WaitFor([&] { return CountEvents(server, "answered", id) == 1; }, milliseconds(3000)));

  // A second NOTI that is only acknowledged is flagged.
  uint16_t id2 = server.SendNoti(4, Hex("01 00 01 62"));
  c.Send(WithId(Hex(kAckHex), 14, 2), server.port());
  ASSERT_TRUE(server.WaitFor([&] { return CountEvents(server, "unanswered", id2) == 1; }, milliseconds(5000)));
  EXPECT_EQ(CountEvents(server, "unanswered", id), 0);
  EXPECT_EQ(CountEvents(server, "answer_repeated", id), 0);
  EXPECT_EQ(CountEvents(server, "answer_bad_code", id), 0);
}

TEST(SignalingIntegrationTest, DiscIsRecordedWithItsCopyCount) {
  Server server;
  ASSERT_TRUE(server.Start());
  UdpClient c;
  for (int i = 0; i < 4; ++i) c.Send(Hex(kDiscV2), server.port());
  ASSERT_TRUE(server.WaitFor([&] {
    for (const Event& e : server.Events())
      if (e.kind == "disc" && e.msg_id == 0x20 && e.copies == 4) return true;
    return false;
  }, milliseconds(3000)));
  EXPECT_FALSE(c.Receive(milliseconds(200)));  // no answer to a DISC
}

TEST(SignalingIntegrationTest, SilenceSendsNothing) {
  Server server;
  ScriptRule silent;
  silent.silent = true;
  server.Script(Command::kPub, silent);
  ASSERT_TRUE(server.Start());
  UdpClient c;
  // A silent type: no ACK and no answer, while heartbeats are answered.
  c.Send(Hex(kPubV3), server.port());
  c.Send(Hex(kPubV2), server.port());
  c.Send(Hex(kHebtV2), server.port());
  auto hebt = c.Receive(milliseconds(3000));
  ASSERT_TRUE(hebt);
  EXPECT_EQ(Read(*hebt).m.type, static_cast<uint8_t>(rtts::kHebt));
  EXPECT_TRUE(c.ReceiveFor(milliseconds(1000)).empty());
  // Silent from now on: nothing at all, whatever comes in. The server answers
  // a datagram while it handles it, so once it has counted a heartbeat any
  // answer is already on its way.
  server.SetSilentAfter(0);
  const uint64_t before = server.Stats().signaling;
  constexpr int kHeartbeats = 8;
  std::vector<Bytes> got;
  for (int i = 0; i < kHeartbeats; ++i) {
    c.Send(WithId(Hex(kHebtV2), 14, static_cast<uint16_t>(0x100 + i)), server.port());
    const uint64_t want = before + static_cast<uint64_t>(i) + 1;
    ASSERT_TRUE(server.WaitFor([&] { return server.Stats().signaling >= want; }, milliseconds(30000)))
        << "heartbeat " << i << " never reached the server";
    for (Bytes& b : c.ReceiveFor(milliseconds(50))) got.push_back(b);
  }
  // Longer than the server's resend delay of anything it still holds.
  for (Bytes& b : c.ReceiveFor(milliseconds(500))) got.push_back(b);
  EXPECT_TRUE(got.empty()) << got.size() << " datagrams, first " << ToHex(got[0]);
  EXPECT_EQ(server.Stats().signaling, before + kHeartbeats);
}

}  // namespace
}  // namespace rtts
