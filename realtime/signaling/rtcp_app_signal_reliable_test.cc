// Reliable delivery over an in-memory channel, with a timer owner of its
// own on a fake clock: numbering, resend timing, acknowledgements with
// SACK and NACK blocks in both directions, and delivery under loss.
#include "realtime/signaling/rtcp_app_signal_reliable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/signaling/tlv.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using vorn::Bytes;
using vorn::ReadU16;
using vorn::ReadU32;
using vorn::testing::Hex;
using vorn::testing::ToHex;

// Keeps timeout messages by fire time (ties in posting order) and fires the
// due ones into the layer.
class FakeTimer : public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) override {
    msg->fire_time_ms = MirelNowMs() + delay_ms;
    pending.emplace_back(msg);
    delays.push_back(delay_ms);
  }
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override {
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& m) { return m.get() == msg; }),
                  pending.end());
  }
  // The scan starts over after every firing, because TransactionTimeout re-arms through
  // SendMsgDelayedMs and may cancel through RemoveMsg, and both change the vector and invalidate
  // its iterators. The loop ends because a re-armed message lies at least 50 ms ahead while the
  // clock stands still.
  void FireDue(RtcpAppSignalReliable* layer) {
    for (;;) {
      auto due = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)->fire_time_ms <= MirelNowMs() && (due == pending.end() || (*it)->fire_time_ms < (*due)->fire_time_ms))
          due = it;
      }
      if (due == pending.end()) return;
      // A reference of its own keeps the message alive past the erase, which may drop the last
      // one, while sn and msg_id are still to be read.
      rtc::scoped_refptr<ReliableSignalingTimeoutMsg> msg = *due;
      pending.erase(due);
      layer->TransactionTimeout(msg->sn, msg->msg_id);
    }
  }
  const ReliableSignalingTimeoutMsg* Find(uint16_t sn) const {
    for (const auto& m : pending)
      if (m->sn == sn) return m.get();
    return nullptr;
  }

  std::vector<rtc::scoped_refptr<ReliableSignalingTimeoutMsg>> pending;
  // Firing and cancelling don't trim this, so it is the full history of posted delays until a test
  // clears it.
  std::vector<int64_t> delays;
};

// The layer's outlets: what went out (with the time) and what came up.
class Outlet : public RtcpAppSignalReliableCallback {
 public:
  struct Sent {
    Bytes bytes;
    int64_t t_ms;
    int channel;
    std::string tag;
    uint16_t msg_id;
  };
  int SendDataForSignalReliable(const uint8_t* data, size_t length, int channel, const std::string& tag,
                                uint16_t msg_id) override {
    sent.push_back(Sent{Bytes(data, data + length), MirelNowMs(), channel, tag, msg_id});
    return 0;
  }
  void OnRecvData(const uint8_t* data, size_t length) override { received.emplace_back(data, data + length); }
  void MsgAcked(uint16_t sn) override { acked.push_back(sn); }
  void OnAck(uint16_t sn) override { on_ack.push_back(sn); }

  // Messages (not acknowledgements) that went out with transport number sn.
  std::vector<int64_t> SendTimes(uint16_t sn) const {
    std::vector<int64_t> t;
    // The number is read from bytes 15 and 16, hence the least size of 17. The low five bits of
    // the first byte tell the kinds apart: 0x9e of an acknowledgement gives 30 and is skipped,
    // 0x87 of a message gives 7.
    for (const Sent& s : sent)
      if (s.bytes.size() >= 17 && (s.bytes[0] & 0x1F) != 30 && ReadU16(&s.bytes[15]) == sn) t.push_back(s.t_ms);
    return t;
  }

  std::vector<Sent> sent;
  std::vector<Bytes> received;
  std::vector<uint16_t> acked;
  std::vector<uint16_t> on_ack;
};

// A version-3 message as the codec builds it: header, message id, a u32
// item carrying `value`, padding.
Bytes Message(uint16_t msg_id, uint32_t value, uint8_t version = 3) {
  // The 24 bytes have the version at 12, the kind at 13, the message id at 14, the item's type at
  // 16 and its value at 19. The length field counts 4-byte words less one: 24 / 4 - 1 = 5.
  Bytes b = {0x87, 0xcc, 0x00, 0x05, 1, 2, 3, 4, 'H', 'E', 'B', 'T', version, 0x00,
             static_cast<uint8_t>(msg_id >> 8), static_cast<uint8_t>(msg_id), 0x01, 0x00, 0x04};
  vorn::AppendU32(&b, value);
  b.push_back(0xFF);
  return b;
}

// The message as it arrives with reliable framing and number sn.
Bytes Framed(uint16_t sn, uint32_t value, bool reliable = true) {
  Bytes m = Message(7, value);
  // The four reliable bytes (flag, zero, number) go in right after the version byte and push the
  // kind from offset 13 to 17 and the message id from 14 to 18. The packet grows to 28 bytes, so
  // its length field becomes 6.
  Bytes b(m.begin(), m.begin() + 13);
  b.push_back(reliable ? 0x10 : 0);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(sn >> 8));
  b.push_back(static_cast<uint8_t>(sn));
  b.insert(b.end(), m.begin() + 13, m.end());
  b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
  return b;
}

// A start of -1 leaves its block out. Bit i of a mask stands for start + 1 + i. A bare
// acknowledgement takes 17 bytes and is padded to 20; one with both blocks takes 24 and needs no
// padding.
Bytes Ack(uint16_t ack, int sack_start = -1, uint8_t sack_mask = 0, int nack_start = -1, uint16_t nack_mask = 0) {
  Bytes b = {0x9e, 0xcc, 0, 0, 0, 0, 0, 0, 'A', 'C', 'K', 0, 3, 0};
  b[13] = static_cast<uint8_t>((sack_start >= 0 ? 0x80 : 0) | (nack_start >= 0 ? 0x40 : 0));
  vorn::AppendU16(&b, ack);
  if (sack_start >= 0) {
    vorn::AppendU16(&b, static_cast<uint16_t>(sack_start));
    b.push_back(sack_mask);
  }
  if (nack_start >= 0) {
    b.push_back(1);
    vorn::AppendU16(&b, static_cast<uint16_t>(nack_start));
    vorn::AppendU16(&b, nack_mask);
  } else {
    b.push_back(0);
  }
  while (b.size() % 4) b.push_back(0xFF);
  b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
  return b;
}

// Offset 19 holds for a message whose reliable header is already removed; in a framed one the
// value sits at 23. Needs at least 23 bytes.
uint32_t ValueOf(const Bytes& delivered) { return ReadU32(&delivered[19]); }

// layer_ is declared last because it holds pointers to timer_ and out_: it is built after them and
// destroyed before them. The clock stands at 100000 ms when a test body starts, so the tests count
// from MirelNowMs and not from zero.
class ReliableTest : public ::testing::Test {
 protected:
  ReliableTest() : log_(kNetsdkLogOff), layer_(&timer_, &out_) { clock_.SetTimeMillis(100000); }

  void Send(uint16_t msg_id, uint32_t value, bool reliable = true) {
    const Bytes m = Message(msg_id, value);
    EXPECT_EQ(layer_.SendMsgForReliable(m.data(), m.size(), reliable, 0, "t", msg_id, false), 0);
  }
  void Receive(const Bytes& b) { layer_.OnReceiveData(b.data(), b.size()); }
  // Goes one millisecond at a time, because a re-armed timer counts its delay from the moment it
  // fired. A single jump would fire the first timer late and move the later resends with it.
  void AdvanceTo(int64_t t_ms) {
    while (MirelNowMs() < t_ms) {
      clock_.AdvanceTimeMillis(1);
      timer_.FireDue(&layer_);
    }
  }
  std::string LastSentHex() const { return ToHex(out_.sent.back().bytes); }

  rtc::ScopedFakeClock clock_;
  testing::NetsdkLogCapture log_;
  FakeTimer timer_;
  Outlet out_;
  RtcpAppSignalReliable layer_;
};

TEST_F(ReliableTest, FirstMessageIsNumberedZeroWithA50MsTimerAndTheOldestIsRetriedEvery200Ms) {
  const int64_t t0 = MirelNowMs();
  const Bytes m = Message(0x1234, 42);
  ASSERT_EQ(layer_.SendMsgForReliable(m.data(), m.size(), true, 5, "inv", 0x1234, false), 0);
  ASSERT_EQ(out_.sent.size(), 1u);
  // Reliable framing at offsets 12-19: version 3, reliable bit, 0, number,
  // kind byte, message id; the length field one word longer.
  EXPECT_EQ(LastSentHex(),
            "87 cc 00 06 01 02 03 04 48 45 42 54 03 10 00 00 00 00 12 34 01 00 04 00 00 00 2a ff");
  EXPECT_EQ(out_.sent[0].channel, 5);
  EXPECT_EQ(out_.sent[0].msg_id, 0x1234);
  ASSERT_EQ(timer_.pending.size(), 1u);
  EXPECT_EQ(timer_.delays, std::vector<int64_t>({50}));

  // The delays of the oldest message run 50, 100 and then 200 for good. 1200 ms lies between the
  // seventh resend at 1150 and the next at 1350.
  AdvanceTo(t0 + 1200);
  std::vector<int64_t> times = out_.SendTimes(0);
  for (int64_t& t : times) t -= t0;
  EXPECT_EQ(times, std::vector<int64_t>({0, 50, 150, 350, 550, 750, 950, 1150}));
  for (size_t i = 1; i < out_.sent.size(); ++i) EXPECT_EQ(out_.sent[i].channel, 0);  // resends on channel 0
  EXPECT_EQ(layer_.stats().resends, 7u);
  EXPECT_EQ(layer_.stats().max_resend_count, 7u);
}

TEST_F(ReliableTest, AMessageBehindTheOldestBacksOffTo3200MsAndStaysThere) {
  const int64_t t0 = MirelNowMs();
  Send(1, 1);
  Send(2, 2);
  // The ten table entries add up to 15950 ms, so this run uses each of them once: the first six
  // make 3150 and four times 3200 the rest. Nothing acknowledges message 0, so message 1 stays
  // behind it throughout.
  AdvanceTo(t0 + 16000);
  std::vector<int64_t> times = out_.SendTimes(1);
  for (int64_t& t : times) t -= t0;
  EXPECT_EQ(times, std::vector<int64_t>({0, 50, 150, 350, 750, 1550, 3150, 6350, 9550, 12750, 15950}));
  // The oldest meanwhile keeps its 200 ms.
  std::vector<int64_t> oldest = out_.SendTimes(0);
  EXPECT_EQ(oldest[oldest.size() - 1] - oldest[oldest.size() - 2], 200);
}

TEST_F(ReliableTest, The257thMessageIsParkedAndSentOnTheNextAcknowledgement) {
  // Numbers 0 to 255 fill the ring; 256 and 257 are parked. All 258 count in sent_reliable, parked
  // or not.
  for (int i = 0; i < 258; ++i) Send(static_cast<uint16_t>(i), static_cast<uint32_t>(i));
  EXPECT_EQ(out_.sent.size(), 256u);
  EXPECT_EQ(layer_.unsent_count(), 2u);
  EXPECT_EQ(layer_.unacked().count(), 256);
  EXPECT_EQ(layer_.stats().sent_reliable, 258u);
  // Cleared so that the 50 below can come from message 256 alone: its resend timer starts when it
  // enters the ring, not when it was handed in.
  timer_.delays.clear();
  Receive(Ack(0));
  ASSERT_EQ(out_.sent.size(), 257u);
  EXPECT_EQ(ReadU16(&out_.sent.back().bytes[15]), 256);
  EXPECT_EQ(timer_.delays, std::vector<int64_t>({50}));
  EXPECT_EQ(layer_.unsent_count(), 1u);
  // A message numbered after a parked one waits behind it.
  Send(300, 300);
  // Message 256 took the slot that 0 left, so the ring is full again and this one, numbered 258,
  // queues after 257.
  EXPECT_EQ(out_.sent.size(), 257u);
  Receive(Ack(2));  // frees two slots: 257 and then 258 go, in order
  ASSERT_EQ(out_.sent.size(), 259u);
  EXPECT_EQ(ReadU16(&out_.sent[257].bytes[15]), 257);
  EXPECT_EQ(ReadU16(&out_.sent[258].bytes[15]), 258);
  EXPECT_EQ(layer_.unsent_count(), 0u);
}

TEST_F(ReliableTest, AnAcknowledgementReleasesEverythingUpToItsNumberAndCallsOnAckOnce) {
  for (int i = 0; i < 8; ++i) Send(static_cast<uint16_t>(100 + i), static_cast<uint32_t>(i));
  ASSERT_EQ(timer_.pending.size(), 8u);
  Receive(Ack(5));
  EXPECT_EQ(layer_.unacked().count(), 2);
  EXPECT_EQ(out_.on_ack, std::vector<uint16_t>({5}));
  // Six messages are released, but MsgAcked comes once, with the number in the acknowledgement. A
  // listener has to take it as covering the earlier ones too.
  EXPECT_EQ(out_.acked, std::vector<uint16_t>({5}));
  EXPECT_EQ(timer_.pending.size(), 2u);
  EXPECT_NE(timer_.Find(6), nullptr);
  EXPECT_NE(timer_.Find(7), nullptr);
  EXPECT_EQ(layer_.unacked().acked_msgs(), 6u);
  // An acknowledgement of a number no longer held changes nothing.
  Receive(Ack(5));
  EXPECT_EQ(out_.on_ack.size(), 1u);
  EXPECT_EQ(layer_.unacked().count(), 2);
}

TEST_F(ReliableTest, SackReleasesSelectivelyAndNackResendsAtOnce) {
  for (int i = 0; i < 6; ++i) Send(static_cast<uint16_t>(i), static_cast<uint32_t>(i));
  out_.sent.clear();
  // SACK 2 and 4 (start 2, bit 1 = 4); ack 65535 holds nothing.
  Receive(Ack(65535, 2, 0x02));
  EXPECT_EQ(out_.acked, std::vector<uint16_t>({2, 4}));
  EXPECT_TRUE(out_.on_ack.empty());
  EXPECT_EQ(timer_.Find(2), nullptr);
  EXPECT_EQ(timer_.Find(4), nullptr);
  EXPECT_EQ(layer_.unacked().count(), 6);  // released only from the front
  // NACK 1 and 3 (start 1, bit 1 = 3): resent now, timers unchanged.
  const size_t timers = timer_.pending.size();
  Receive(Ack(0, -1, 0, 1, 0x0002));
  ASSERT_EQ(out_.sent.size(), 2u);
  EXPECT_EQ(ReadU16(&out_.sent[0].bytes[15]), 1);
  EXPECT_EQ(ReadU16(&out_.sent[1].bytes[15]), 3);
  EXPECT_EQ(timer_.pending.size(), timers - 1);  // 0 released by the ack
  // Acknowledging 1 releases 0 and 1, then the SACKed 2 at the front.
  Receive(Ack(1));
  // 3, 4 and 5 remain. 4 is SACKed but sits behind 3, so its slot waits until 3 is released.
  EXPECT_EQ(layer_.unacked().count(), 3);
  EXPECT_EQ(layer_.unacked().slot(layer_.unacked().OldestIndex()).sn, 3);
}

TEST_F(ReliableTest, InOrderAndEarlyMessagesGetTheAcknowledgementsOfTheTable) {
  // 0, 2, 3 (1 lost), then 1.
  Receive(Framed(0, 10));
  EXPECT_EQ(LastSentHex(), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 00 00 ff ff ff");
  Receive(Framed(2, 12));
  // Flag 0x80 marks a SACK block. The acknowledged number stays 0, the last one received in order,
  // and the block starts at 2 with an empty mask. A single missing message gets no NACK block.
  EXPECT_EQ(LastSentHex(), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 80 00 00 00 02 00 00");
  Receive(Framed(3, 13));
  EXPECT_EQ(LastSentHex(), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 80 00 00 00 02 01 00");
  ASSERT_EQ(out_.received.size(), 1u);
  Receive(Framed(1, 11));
  // The number is 1, the message that just came, though 2 and 3 were handed up with it. The sender
  // has those two as SACKed already and frees them once 1 leaves the front of its ring.
  EXPECT_EQ(LastSentHex(), "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 01 00 ff ff ff");
  ASSERT_EQ(out_.received.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ValueOf(out_.received[i]), 10 + i);
  // Handed up without the reliable header: version 3 byte, then the kind.
  EXPECT_EQ(ToHex(out_.received[0]), "87 cc 00 05 01 02 03 04 48 45 42 54 03 00 00 07 01 00 04 00 00 00 0a ff");
  for (const auto& s : out_.sent) {
    EXPECT_EQ(s.msg_id, 65535);
    EXPECT_EQ(s.tag, "");
    EXPECT_EQ(s.channel, 0);
  }
}

TEST_F(ReliableTest, AGapOfFourGivesANackBlock) {
  Receive(Framed(0, 0));
  Receive(Framed(5, 5));
  // Flags 0xc0 announce both blocks: SACK 5 with an empty mask, then one NACK block that starts at
  // 1 with mask 0x0007 for 2, 3 and 4.
  EXPECT_EQ(LastSentHex(), "9e cc 00 05 00 00 00 00 41 43 4b 00 03 c0 00 00 00 05 00 01 00 01 00 07");
  EXPECT_EQ(out_.sent.back().bytes.size(), 24u);
  EXPECT_EQ(layer_.recv_store_size(), 1u);
}

TEST_F(ReliableTest, RepeatsAndMessagesFarAheadAreDroppedAndAnsweredWithExpectedMinusOne) {
  Receive(Framed(0, 0));
  Receive(Framed(1, 1));
  ASSERT_EQ(out_.received.size(), 2u);
  const char* ack1 = "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 01 00 ff ff ff";
  // A repeat is answered even though it is dropped, because the sender may have missed the first
  // acknowledgement and would go on resending.
  Receive(Framed(1, 1));  // delivered already
  EXPECT_EQ(LastSentHex(), ack1);
  Receive(Framed(1003, 9));  // expected 2: 1001 ahead
  EXPECT_EQ(LastSentHex(), ack1);
  EXPECT_EQ(out_.received.size(), 2u);
  EXPECT_EQ(layer_.recv_store_size(), 0u);
  EXPECT_EQ(layer_.stats().recv_dup_or_out_of_window, 2u);
  Receive(Framed(1002, 9));  // 1000 ahead: kept
  EXPECT_EQ(layer_.recv_store_size(), 1u);
  Receive(Framed(1002, 9));  // a repeat of a kept one is not kept twice
  EXPECT_EQ(layer_.recv_store_size(), 1u);
}

TEST_F(ReliableTest, PlainAndShortPacketsPassUntouchedBothWays) {
  const Bytes v2 = Message(9, 9, 2);
  // Reliability is asked for in both sends, but neither a version-2 packet nor one of 15 bytes is
  // given the framing, so no timer is set for them.
  ASSERT_EQ(layer_.SendMsgForReliable(v2.data(), v2.size(), true, 3, "t", 9, false), 0);
  const Bytes short_one = Hex("87 cc 00 02 01 02 03 04 48 45 42 54 03 00 00");
  layer_.SendMsgForReliable(short_one.data(), short_one.size(), true, 3, "t", 9, false);
  ASSERT_EQ(out_.sent.size(), 2u);
  EXPECT_EQ(out_.sent[0].bytes, v2);
  EXPECT_EQ(out_.sent[1].bytes, short_one);
  EXPECT_TRUE(timer_.pending.empty());

  Receive(v2);
  Receive(short_one);
  const Bytes rtcp = Hex("80 c8 00 01 01 02 03 04");
  Receive(rtcp);
  ASSERT_EQ(out_.received.size(), 3u);
  EXPECT_EQ(out_.received[0], v2);
  EXPECT_EQ(out_.received[1], short_one);
  EXPECT_EQ(out_.received[2], rtcp);
  EXPECT_EQ(out_.sent.size(), 2u);  // no acknowledgements

  // Version 3 without the reliable bit: framing removed, not acknowledged.
  Receive(Framed(0, 77, false));
  ASSERT_EQ(out_.received.size(), 4u);
  EXPECT_EQ(ValueOf(out_.received[3]), 77u);
  EXPECT_EQ(out_.sent.size(), 2u);
  // An unreliable version-3 send gets the framing with number 0 and no timer.
  const Bytes v3 = Message(5, 5);
  layer_.SendMsgForReliable(v3.data(), v3.size(), false, 0, "t", 5, true);
  EXPECT_EQ(ToHex(Bytes(out_.sent.back().bytes.begin() + 12, out_.sent.back().bytes.begin() + 20)),
            "03 00 00 00 00 00 00 05");
  EXPECT_TRUE(timer_.pending.empty());
  // Other versions are dropped.
  Bytes v4 = Framed(0, 1);
  v4[12] = 4;
  Receive(v4);
  EXPECT_EQ(out_.received.size(), 4u);
  // A version-3 packet too short for its framed header is dropped, not read
  // past its end.
  for (size_t n : {16u, 17u, 19u}) {
    Bytes cut = Framed(0, 1);
    // Framing, kind byte and message id end at offset 20. 16 bytes cut the number in half, 17 end
    // right after it, and 19 lose the last byte of the message id.
    cut.resize(n);
    Receive(cut);
  }
  EXPECT_EQ(out_.received.size(), 4u);
  EXPECT_EQ(out_.sent.size(), 3u);
  // Short acknowledgements are dropped.
  Receive(Hex("9e cc 00 02 00 00 00 00 41 43 4b 00"));
  // The 12 bytes end before the version and the number. The packet isn't handed up either, since
  // acknowledgements stay inside the layer.
  EXPECT_EQ(out_.received.size(), 4u);
}

TEST_F(ReliableTest, ResetStartsNumberingAgainAndCancelsTimers) {
  Send(1, 1);
  Send(2, 2);
  Receive(Framed(0, 0));
  Receive(Framed(2, 2));
  layer_.Reset();
  EXPECT_TRUE(timer_.pending.empty());
  EXPECT_EQ(layer_.unacked().count(), 0);
  EXPECT_EQ(layer_.recv_store_size(), 0u);
  EXPECT_EQ(layer_.expected_sn(), 0);
  out_.sent.clear();
  Send(3, 3);
  EXPECT_EQ(ReadU16(&out_.sent[0].bytes[15]), 0);
  // Number 0 was delivered before Reset. It comes up again because the expected number is back at
  // 0; otherwise it would be dropped as a repeat.
  Receive(Framed(0, 5));
  EXPECT_EQ(ValueOf(out_.received.back()), 5u);
}

// Two layers joined by a channel that loses and reorders in both
// directions, driven by one fake clock.
class LossyLink {
 public:
  // One end of the link: the outlets and the timers of its layer. The pointers own nothing, and
  // layer is set after construction, since the layer needs this object's address to be built.
  struct Side : public RtcpAppSignalReliableCallback {
    LossyLink* link = nullptr;
    Side* peer = nullptr;
    FakeTimer timer;
    RtcpAppSignalReliable* layer = nullptr;
    std::vector<uint32_t> delivered;
    int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&, uint16_t) override {
      link->Carry(peer, Bytes(data, data + length));
      return 0;
    }
    void OnRecvData(const uint8_t* data, size_t length) override {
      delivered.push_back(ValueOf(Bytes(data, data + length)));
    }
    void MsgAcked(uint16_t) override {}
    void OnAck(uint16_t) override {}
  };

  LossyLink(double loss, uint32_t seed) : loss_(loss), rng_(seed) {
    a_.link = b_.link = this;
    a_.peer = &b_;
    b_.peer = &a_;
    layer_a_ = std::make_unique<RtcpAppSignalReliable>(&a_.timer, &a_);
    layer_b_ = std::make_unique<RtcpAppSignalReliable>(&b_.timer, &b_);
    a_.layer = layer_a_.get();
    b_.layer = layer_b_.get();
  }

  void Carry(Side* to, Bytes bytes) {
    // The draw lies in [0, 1), so a loss of 0 drops nothing and 0.2 drops about one datagram in
    // five, acknowledgements included. With loss on, the delay is 5 to 35 ms, so a later datagram
    // can overtake an earlier one.
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    const int64_t delay = loss_ > 0 ? 5 + std::uniform_int_distribution<int>(0, 30)(rng_) : 0;
    // Without loss the delivery is a nested call: the peer's acknowledgement comes back before the
    // sender's SendMsgForReliable returns. This needs the message to be in the ring before it is
    // sent.
    if (delay == 0) {
      to->layer->OnReceiveData(bytes.data(), bytes.size());
      return;
    }
    in_flight_.push_back(Datagram{MirelNowMs() + delay, to, std::move(bytes)});
  }

  // Runs 1 ms: due datagrams (in arrival-time order), then due timers.
  void Step(rtc::FakeClock* clock) {
    clock->AdvanceTimeMillis(1);
    // Random delays leave the queue out of order, while the loop below looks at the front alone.
    // The stable sort keeps datagrams due in the same millisecond in sending order.
    std::stable_sort(in_flight_.begin(), in_flight_.end(),
                     [](const Datagram& x, const Datagram& y) { return x.at_ms < y.at_ms; });
    while (!in_flight_.empty() && in_flight_.front().at_ms <= MirelNowMs()) {
      Datagram d = std::move(in_flight_.front());
      in_flight_.pop_front();
      // Answers sent from in here are appended unsorted, but with loss on they are due at least 5
      // ms later, so none of them can be due in this step.
      d.to->layer->OnReceiveData(d.bytes.data(), d.bytes.size());
    }
    a_.timer.FireDue(layer_a_.get());
    b_.timer.FireDue(layer_b_.get());
  }

  void SetLoss(double loss) { loss_ = loss; }
  Side& a() { return a_; }
  Side& b() { return b_; }

 private:
  struct Datagram {
    int64_t at_ms;
    Side* to;
    Bytes bytes;
  };
  double loss_;
  std::mt19937 rng_;
  Side a_;
  Side b_;
  std::unique_ptr<RtcpAppSignalReliable> layer_a_;
  std::unique_ptr<RtcpAppSignalReliable> layer_b_;
  std::deque<Datagram> in_flight_;
};

TEST(ReliableLossTest, TenThousandMessagesEachWayArriveOnceAndInOrderThrough20PercentLoss) {
  rtc::ScopedFakeClock clock;
  testing::NetsdkLogCapture quiet(kNetsdkLogOff);
  clock.SetTimeMillis(1000);
  LossyLink link(0.0, 7);
  // A lossless stretch first takes the numbering close to its wrap, so the
  // lossy part crosses it.
  const uint32_t kLossless = 65000;
  // Each message is delivered and acknowledged inside its own send, so no Step is needed, and with
  // the clock standing still no timer falls due.
  for (uint32_t i = 0; i < kLossless; ++i) {
    const Bytes m = Message(static_cast<uint16_t>(i), i);
    link.a().layer->SendMsgForReliable(m.data(), m.size(), true, 0, "t", static_cast<uint16_t>(i), true);
    link.b().layer->SendMsgForReliable(m.data(), m.size(), true, 0, "t", static_cast<uint16_t>(i), true);
  }
  ASSERT_EQ(link.b().delivered.size(), kLossless);
  ASSERT_EQ(link.a().layer->unacked().count(), 0);

  link.SetLoss(0.2);
  // The 16-bit numbers wrap after 536 of these messages, as 65000 + 536 = 65536. The values in the
  // payload go on counting and show the true order.
  const uint32_t kLossy = 10000;
  uint32_t next = kLossless;
  // The bound of 600000 steps, ten minutes on the fake clock, turns a stalled link into a failed
  // size check instead of an endless loop.
  for (int step = 0; step < 600000 && (link.a().delivered.size() < kLossless + kLossy ||
                                       link.b().delivered.size() < kLossless + kLossy);
       ++step) {
    // Two messages each way per millisecond until all are handed over.
    for (int k = 0; k < 2 && next < kLossless + kLossy; ++k, ++next) {
      const Bytes m = Message(static_cast<uint16_t>(next), next);
      link.a().layer->SendMsgForReliable(m.data(), m.size(), true, 0, "t", static_cast<uint16_t>(next), true);
      link.b().layer->SendMsgForReliable(m.data(), m.size(), true, 0, "t", static_cast<uint16_t>(next), true);
    }
    link.Step(&clock);
  }
  for (LossyLink::Side* side : {&link.a(), &link.b()}) {
    ASSERT_EQ(side->delivered.size(), kLossless + kLossy);
    // A value equal to its index covers everything at once: a lost, repeated or swapped message
    // would break it at the first wrong place.
    for (uint32_t i = 0; i < side->delivered.size(); ++i) ASSERT_EQ(side->delivered[i], i) << "at " << i;
  }
  // Let the last acknowledgements through: nothing stays held.
  link.SetLoss(0.0);
  // All messages have arrived by now, but acknowledgements may have been lost. The sender then
  // resends, gets an answer to the repeat and frees its slots.
  for (int i = 0; i < 5000 && (link.a().layer->unacked().count() || link.b().layer->unacked().count()); ++i)
    link.Step(&clock);
  EXPECT_EQ(link.a().layer->unacked().count(), 0);
  EXPECT_EQ(link.b().layer->unacked().count(), 0);
  // About 2000 of the 10000 lossy messages are lost on their first way, so 1000 is a bound with
  // room to spare.
  EXPECT_GT(link.a().layer->stats().resends, 1000u);
  EXPECT_GT(link.b().layer->stats().sacked_received + link.b().layer->stats().nacked_received, 0u);
}

}  // namespace
}  // namespace mirel
