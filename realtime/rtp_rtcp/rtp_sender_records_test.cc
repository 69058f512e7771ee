/*
 * Pins down the small records an RTP sender keeps between packets: queued DTMF events, runs of
 * lost sequence numbers and a playout delay request awaiting acknowledgement. The loss tests
 * compare three counters at once, either on a fresh object for each list of numbers or on one
 * object that lives through several steps, where earlier runs get settled. Sequence number wrap is
 * covered for both losses and acknowledgements. The last tests share the records between two
 * threads and read a global switch at start.
 */
#include "realtime/rtp_rtcp/rtp_sender_records.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "realtime/rtp_rtcp/ltr_switch.h"

namespace webrtc_qos {
namespace {

TEST(DtmfQueueTest, HoldsTwentyEventsInOrder) {
  DtmfQueue queue;
  DtmfQueue::Event event;
  EXPECT_FALSE(queue.HasPendingEvent());
  EXPECT_FALSE(queue.NextEvent(&event));
  // Twenty events fill the queue and the next one is refused. Taking one out makes room for
  // exactly that refused key, so the order then runs from 1 to 20.
  for (uint8_t key = 0; key < 20; ++key) EXPECT_TRUE(queue.AddEvent({100, 101, key, 10}));
  EXPECT_FALSE(queue.AddEvent({100, 101, 20, 10}));
  ASSERT_TRUE(queue.NextEvent(&event));
  EXPECT_EQ(event.key, 0);
  EXPECT_EQ(event.duration_ms, 100);
  EXPECT_EQ(event.payload_type, 101);
  EXPECT_TRUE(queue.AddEvent({100, 101, 20, 10}));
  for (uint8_t key = 1; key <= 20; ++key) {
    ASSERT_TRUE(queue.NextEvent(&event));
    EXPECT_EQ(event.key, key);
  }
  EXPECT_FALSE(queue.HasPendingEvent());
}

struct LossCounts {
  uint32_t single, bursts, burst_packets;
  bool operator==(const LossCounts&) const = default;
};

LossCounts Counts(const LossEventStats& stats) {
  return {stats.SingleLossCount(), stats.LossBurstCount(), stats.LossBurstPacketCount()};
}

// Starts from an empty object on each call, so no run held from one list can join numbers of the
// next.
LossCounts Feed(const std::vector<uint16_t>& numbers) {
  LossEventStats stats;
  for (uint16_t n : numbers) stats.AddLostSequenceNumber(n);
  return Counts(stats);
}

TEST(LossEventStatsTest, CountsRuns) {
  EXPECT_EQ(Feed({}), (LossCounts{0, 0, 0}));
  EXPECT_EQ(Feed({10, 11, 12, 20}), (LossCounts{1, 1, 3}));
  EXPECT_EQ(Feed({20, 12, 10, 11}), (LossCounts{1, 1, 3}));
  EXPECT_EQ(Feed({10, 10, 11}), (LossCounts{0, 1, 2}));
  EXPECT_EQ(Feed({65534, 65535, 0, 1}), (LossCounts{0, 1, 4}));
  // 65535 and 0 are neighbours across the wrap and form the burst; 2 stands alone because 1 is
  // absent.
  EXPECT_EQ(Feed({65535, 2, 0}), (LossCounts{1, 1, 2}));
}

TEST(LossEventStatsTest, SettlingKeepsResultsAndClosesTheRun) {
  LossEventStats stats;
  for (uint16_t n = 1; n <= 100; ++n) stats.AddLostSequenceNumber(n);
  EXPECT_EQ(Counts(stats), (LossCounts{0, 1, 100}));
  stats.AddLostSequenceNumber(200);  // the 101st settles 1..100
  EXPECT_EQ(Counts(stats), (LossCounts{1, 1, 100}));
  // Held, 101 would have extended the run; settled, it starts a new one.
  stats.AddLostSequenceNumber(101);
  EXPECT_EQ(Counts(stats), (LossCounts{2, 1, 100}));
}

TEST(LossEventStatsTest, FarWrappedNumberForcesSettling) {
  LossEventStats stats;
  for (uint16_t n : {60000, 60001, 60005}) stats.AddLostSequenceNumber(n);
  stats.AddLostSequenceNumber(0x3000);  // wrapped, below the limit: held
  stats.AddLostSequenceNumber(60002);
  // The held 60002 extends 60000 and 60001 to a burst of three; the two singles are 60005 and
  // 0x3000.
  EXPECT_EQ(Counts(stats), (LossCounts{2, 1, 3}));
  stats.AddLostSequenceNumber(0x4001);  // wrapped past the limit
  EXPECT_EQ(Counts(stats), (LossCounts{3, 1, 3}));
  // 60000..60002 is settled: 60003 now counts alone.
  stats.AddLostSequenceNumber(60003);
  EXPECT_EQ(Counts(stats), (LossCounts{4, 1, 3}));
}

TEST(PlayoutDelayOracleTest, PendingUntilAcknowledged) {
  constexpr uint32_t kSsrc = 1234;
  PlayoutDelayOracle oracle;
  EXPECT_FALSE(oracle.pending());
  EXPECT_EQ(oracle.min_ms(), -1);
  EXPECT_EQ(oracle.max_ms(), -1);

  oracle.UpdateRequest(kSsrc, 50, 100, 65530);
  EXPECT_TRUE(oracle.pending());
  EXPECT_EQ(oracle.min_ms(), 50);
  EXPECT_EQ(oracle.max_ms(), 100);

  // Same values later: nothing changes, the recorded number stays 65530.
  oracle.UpdateRequest(kSsrc, -1, 100, 65534);
  // The -1 passed as the minimum leaves the stored 50 as it was.
  EXPECT_EQ(oracle.min_ms(), 50);
  EXPECT_EQ(oracle.max_ms(), 100);

  ReceivedReportBlock block;
  block.source_ssrc = kSsrc + 1;
  // This number is well past the recorded 65530, so only the SSRC mismatch can keep the request
  // pending.
  block.extended_highest_sequence_number = 70000;
  oracle.AckByReportBlocks({block});
  EXPECT_TRUE(oracle.pending()) << "other SSRC";
  block.source_ssrc = kSsrc;
  block.extended_highest_sequence_number = 65530;
  oracle.AckByReportBlocks({block});
  EXPECT_TRUE(oracle.pending()) << "equal number";
  block.extended_highest_sequence_number = 65531;
  oracle.AckByReportBlocks({block});
  EXPECT_FALSE(oracle.pending());

  // A change after the wrap is recorded unwrapped: 65536 + 3.
  oracle.UpdateRequest(kSsrc, 60, 100, 3);
  EXPECT_TRUE(oracle.pending());
  block.extended_highest_sequence_number = 65539;
  oracle.AckByReportBlocks({block});
  // An equal number doesn't acknowledge; 65540 is the first that does.
  EXPECT_TRUE(oracle.pending());
  block.extended_highest_sequence_number = 65540;
  oracle.AckByReportBlocks({block});
  EXPECT_FALSE(oracle.pending());
}

TEST(PlayoutDelayOracleTest, UnsetRequestStaysIdle) {
  PlayoutDelayOracle oracle;
  oracle.UpdateRequest(1, -1, -1, 10);
  EXPECT_FALSE(oracle.pending());
}

TEST(SenderRecordsConcurrencyTest, ParallelWritersAndReaders) {
  LossEventStats stats;
  DtmfQueue queue;
  std::thread writer([&] {
    // The even numbers from 0 to 2998 are 1500 losses without neighbours, so the final single
    // count is exact however the threads interleave.
    for (uint32_t n = 0; n < 3000; n += 2) stats.AddLostSequenceNumber(static_cast<uint16_t>(n));
    for (int i = 0; i < 200; ++i) queue.AddEvent({});
  });
  uint32_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    seen = stats.SingleLossCount();
    DtmfQueue::Event event;
    queue.NextEvent(&event);
  }
  writer.join();
  EXPECT_LE(seen, 1500u);
  EXPECT_EQ(stats.SingleLossCount(), 1500u);
}

TEST(LtrSwitchTest, OnAtStart) { EXPECT_EQ(g_zidu_enable_ltr.load(), 1); }

}  // namespace
}  // namespace webrtc_qos
