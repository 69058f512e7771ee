// The reorder buffer: order, repeats, repair by retransmission, NACK
// timing, giving up, and the numbers of the receiver report.
#include <gtest/gtest.h>

#include "tools/rt-test-server/receive_stream.h"

namespace rtts {
namespace {

struct Fixture {
  ReceiveConfig config;
  ReceiveStream rx{0x1234, config};
  int64_t now = 1000000;
  std::vector<Released> out;

  void In(uint16_t seq, bool rtx = false, uint32_t ts = 0) {
    uint8_t b = static_cast<uint8_t>(seq);
    rx.Insert(seq, ts ? ts : seq * 3000u, false, &b, 1, now, rtx);
    rx.Release(now, &out);
  }
  void Advance(int64_t us) {
    now += us;
    rx.Release(now, &out);
  }
  // Released numbers, -n for a run of n lost.
  std::vector<int64_t> Order() {
    std::vector<int64_t> v;
    for (const Released& r : out) v.push_back(r.lost ? -r.lost_count : r.packet.ext_seq);
    return v;
  }
};

TEST(ReceiveStreamTest, PutsPacketsBackInOrderAndDropsRepeats) {
  Fixture f;
  f.In(10);
  f.In(12);
  f.In(11);
  f.In(11);
  f.In(10);
  f.In(13);
  EXPECT_EQ(f.Order(), (std::vector<int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(f.rx.counters().duplicates, 2u);
  EXPECT_EQ(f.rx.counters().packets, 4u);
}

TEST(ReceiveStreamTest, RetransmissionFillsAHoleWithinTheWindow) {
  Fixture f;
  f.In(100);
  f.In(102);
  f.Advance(50000);
  f.In(101, true);
  EXPECT_EQ(f.Order(), (std::vector<int64_t>{100, 101, 102}));
  EXPECT_EQ(f.rx.counters().repaired, 1u);
  EXPECT_EQ(f.rx.counters().lost, 0u);
}

TEST(ReceiveStreamTest, HoleIsGivenUpAfterTheWindowAndALateCopyIsCounted) {
  Fixture f;
  f.In(100);
  f.In(103);
  f.Advance(299999);
  EXPECT_EQ(f.Order(), (std::vector<int64_t>{100}));
  f.Advance(1);
  EXPECT_EQ(f.Order(), (std::vector<int64_t>{100, -2, 103}));
  f.In(101, true);
  EXPECT_EQ(f.rx.counters().late, 1u);
  EXPECT_EQ(f.rx.counters().lost, 2u);
}

TEST(ReceiveStreamTest, NacksWaitThenRepeatAtMostThreeTimes) {
  Fixture f;
  f.In(1);
  f.In(4);  // 2 and 3 missing
  EXPECT_TRUE(f.rx.DueNacks(f.now).empty());  // a short wait for reordering first
  f.now += 10000;
  EXPECT_EQ(f.rx.DueNacks(f.now), (std::vector<uint16_t>{2, 3}));
  f.now += 30000;
  EXPECT_TRUE(f.rx.DueNacks(f.now).empty());
  f.now += 30000;
  EXPECT_EQ(f.rx.DueNacks(f.now), (std::vector<uint16_t>{2, 3}));
  f.In(2, true);
  f.now += 60000;
  EXPECT_EQ(f.rx.DueNacks(f.now), (std::vector<uint16_t>{3}));
  f.now += 60000;
  EXPECT_TRUE(f.rx.DueNacks(f.now).empty());  // three times already
  EXPECT_EQ(f.rx.counters().nacked, 5u);
}

TEST(ReceiveStreamTest, SequenceNumbersWrap) {
  Fixture f;
  f.In(65534);
  f.In(65535);
  f.In(1);
  f.In(0);
  EXPECT_EQ(f.Order(), (std::vector<int64_t>{65534, 65535, 65536, 65537}));
  EXPECT_EQ(f.rx.MakeReport(f.now).ext_highest_seq, 65537u);
}

TEST(ReceiveStreamTest, ReportBlockNumbers) {
  Fixture f;
  for (uint16_t s = 0; s < 100; ++s)
    if (s % 10 != 5) f.In(s);
  f.Advance(400000);
  // The sender report arrived 0.5 s before the report.
  f.rx.OnSenderReport(0x0000123456780000ull, f.now - 500000);
  ReportBlock r = f.rx.MakeReport(f.now);
  EXPECT_EQ(r.ssrc, 0x1234u);
  EXPECT_EQ(r.cumulative_lost, 10u);
  EXPECT_EQ(r.fraction_lost, 10 * 256 / 100);
  EXPECT_EQ(r.ext_highest_seq, 99u);
  EXPECT_EQ(r.lsr, 0x12345678u);
  EXPECT_EQ(r.dlsr, 32768u);
  // A new interval without loss reports fraction 0 and the same total.
  for (uint16_t s = 100; s < 150; ++s) f.In(s);
  r = f.rx.MakeReport(f.now);
  EXPECT_EQ(r.fraction_lost, 0);
  EXPECT_EQ(r.cumulative_lost, 10u);
}

TEST(ReceiveStreamTest, JitterFollowsTransitTimeChanges) {
  ReceiveConfig c;
  c.clock_rate = 90000;
  ReceiveStream rx(1, c);
  uint8_t b = 0;
  // Steady: 33.3 ms apart in both time stamps and arrival: no jitter.
  for (int i = 0; i < 50; ++i) rx.Insert(static_cast<uint16_t>(i), i * 3000u, true, &b, 1, 1000000 + i * 33333, false);
  EXPECT_LE(rx.jitter(), 1u);
  // Arrivals alternating 10 ms early and late: about 1800 units of jitter.
  for (int i = 50; i < 400; ++i)
    rx.Insert(static_cast<uint16_t>(i), i * 3000u, true, &b, 1, 1000000 + i * 33333 + (i % 2 ? 10000 : -10000), false);
  EXPECT_NEAR(static_cast<double>(rx.jitter()), 1800, 150);
}

TEST(ReceiveStreamTest, AJumpAheadStartsAfreshWithoutLosingHeldPackets) {
  Fixture f;
  f.In(10);
  f.In(12);
  f.In(20000);
  f.In(20001);
  EXPECT_EQ(f.Order(), (std::vector<int64_t>{10, -1, 12, -19987, 20000, 20001}));
}

TEST(ReceiveStreamTest, WhatItHoldsStaysBounded) {
  ReceiveConfig c;
  ReceiveStream rx(1, c);
  std::vector<uint8_t> big(60000, 0x41);
  std::vector<Released> out;
  // Holes that never fill keep everything after them held; the bytes held
  // stay under the bound, the rest is handed on as given up.
  for (int i = 0; i < 2000; ++i) {
    rx.Insert(static_cast<uint16_t>(2 * i), 0, false, big.data(), big.size(), 1000000, false);
    ASSERT_LE(rx.held() * big.size(), 32u << 20);
  }
  rx.Release(1000000, &out);
  size_t handed = 0;
  for (const Released& r : out) handed += !r.lost;
  EXPECT_EQ(handed + rx.held(), 2000u);
}

}  // namespace
}  // namespace rtts
