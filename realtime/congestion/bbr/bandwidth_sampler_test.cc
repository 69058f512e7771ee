/*
 * Drives the sampler with hand-picked send, receive and acknowledgement times and checks the
 * rates, round-trip times and queue contents that follow. Those times are plain arguments, so the
 * simulated clock matters only to DropOldLost. Some cases set a configuration switch through
 * ScopedSwitch for their own scope. Tables of independent cases build a new sampler for each row,
 * because held rates and delay state would carry over from one row to the next.
 */
#include "realtime/congestion/bbr/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace {

TimePoint Ms(int64_t ms) { return TimePoint::Millis(ms); }
const ByteSize kPacket = ByteSize::Bytes(1000);

// clock_ is declared first because sampler_ keeps a pointer to it and must be destroyed before it.
class BandwidthSamplerTest : public ::testing::Test {
 protected:
  webrtc::SimulatedClock clock_{int64_t{1000000} * 1000};
  BandwidthSampler sampler_{&clock_};
};

// A packet sent with nothing in flight is its own reference. The send span is zero, so no send
// rate is measured, yet the sample carries zero instead of the -1 of an empty one.
TEST_F(BandwidthSamplerTest, FirstPacketOfNewFlightGivesSample) {
  sampler_.RecordSent(Ms(1000), 1, kPacket, ByteSize::Zero());
  BandwidthSample s = sampler_.OnPacketAcknowledged(Ms(1100), 1, Ms(1050), Ms(1050), true);
  EXPECT_NE(s.ack_rate.bps(), -1);
  EXPECT_NE(s.send_rate.bps(), -1);
  EXPECT_EQ(s.rtt, TimeSpan::Millis(100));
  EXPECT_EQ(s.ori_rtt, TimeSpan::Millis(100));
  EXPECT_EQ(s.rtt_again, s.rtt);
  // 1000 B between the flight start (1000 ms) and the receive time (1050 ms).
  EXPECT_EQ(s.ack_rate.bps(), 160000);
  EXPECT_FALSE(sampler_.IsTracked(1));
}

// Both packets go out with data in flight and no acknowledgement yet, so neither has reference
// times and both samples stay empty while totals, delay state and feedback mark move on.
TEST_F(BandwidthSamplerTest, EntryWithoutLastAckedTimesStillUpdatesState) {
  sampler_.RecordSent(Ms(0), 1, kPacket, ByteSize::Bytes(500));
  sampler_.RecordSent(Ms(10), 2, kPacket, ByteSize::Bytes(1500));
  BandwidthSample s = sampler_.OnPacketAcknowledged(Ms(100), 1, Ms(50), Ms(50), true);
  EXPECT_EQ(s.ack_rate.bps(), -1);
  EXPECT_EQ(s.send_rate.bps(), -1);
  EXPECT_EQ(s.rtt, TimeSpan::Zero());
  EXPECT_EQ(sampler_.TotalAcked(), kPacket);
  // Packet 2 arrives 150 ms later than its spacing: a first jump of 150 ms.
  s = sampler_.OnPacketAcknowledged(Ms(300), 2, Ms(210), Ms(210), true);
  EXPECT_EQ(sampler_.TotalAcked(), kPacket + kPacket);
  // The mark set by packet 1 gives a feedback rate at packet 2: both
  // packets' data (counted from before the mark) over 160 ms.
  EXPECT_EQ(sampler_.feedback_datarate().bps(), 100000);
  EXPECT_EQ(sampler_.FastRttExtBase(), TimeSpan::Millis(50));
  // Packet 2 was also recorded before any acknowledgement.
  EXPECT_EQ(s.ack_rate.bps(), -1);
}

// All six packets are recorded before any acknowledgement and share one reference, so no new group
// starts. The floored rate is published by packet 1 as the seed and by packet 3 through its span
// of 250 ms.
TEST_F(BandwidthSamplerTest, FloorAppliesButBandwidthWaitsForSecondFeedbackMark) {
  // 200 B every 100 ms: 16 kbps, below the floor.
  const ByteSize small = ByteSize::Bytes(200);
  for (int n = 1; n <= 6; ++n) sampler_.RecordSent(Ms(n * 100), n, small, n == 1 ? ByteSize::Zero() : small);
  // First feedback: packet 1 alone.
  BandwidthSample s = sampler_.OnPacketAcknowledged(Ms(250), 1, Ms(150), Ms(150), true);
  EXPECT_GE(s.delivery_rate, BandwidthSampler::kRateFloor);
  EXPECT_EQ(s.bandwidth, BitRate::Zero());
  // Second feedback, packets 2 and 3; the mark is only passed at its last.
  s = sampler_.OnPacketAcknowledged(Ms(450), 2, Ms(250), Ms(350), false);
  EXPECT_EQ(s.bandwidth, BitRate::Zero());
  // Packet 2 gives 200 B over 100 ms on the send side, 16 kbps; the acknowledgement side has 400 B
  // over 150 ms.
  EXPECT_LT(s.min_rate, BandwidthSampler::kRateFloor);
  EXPECT_GE(s.delivery_rate, BandwidthSampler::kRateFloor);
  s = sampler_.OnPacketAcknowledged(Ms(450), 3, Ms(350), Ms(350), true);
  // 600 B (packet 1 counts as well) over 200 ms, under the floored rate.
  EXPECT_EQ(sampler_.feedback_datarate().bps(), 24000);
  EXPECT_EQ(s.bandwidth.bps(), 24000);
  EXPECT_GE(s.delivery_rate, BandwidthSampler::kRateFloor);
}

// The switch is off so that ForgetBelow removes packets 1 and 2 instead of keeping them marked as
// lost.
TEST_F(BandwidthSamplerTest, AckRateCountsUntrackedDataScaledByLoss) {
  ScopedSwitch<bool> ooo(TestSwitches().enable_out_of_order_bbr_opt, false);
  sampler_.RecordSent(Ms(0), 1, kPacket, ByteSize::Zero());
  sampler_.RecordSent(Ms(10), 2, kPacket, kPacket);
  sampler_.RecordSent(Ms(20), 3, kPacket, kPacket + kPacket);
  sampler_.ForgetBelow(3);
  EXPECT_EQ(sampler_.TotalUntracked(), ByteSize::Bytes(2000));
  EXPECT_FALSE(sampler_.IsTracked(1));
  sampler_.SetFeedbackLossRate(0.25f);
  // Packet 3 was sent before the others were given up, so its entry holds
  // no untracked data: acked 1000 + untracked 2000 x 0.75 over 100 ms.
  BandwidthSample s = sampler_.OnPacketAcknowledged(Ms(150), 3, Ms(100), Ms(100), true);
  EXPECT_EQ(s.ack_rate.bps(), 200000);
}

// Every fifth packet arrives 150 ms later than its spacing, so the base climbs 50, 200, 350 ms and
// on to 800, while setting 1 holds the extension at zero.
TEST_F(BandwidthSamplerTest, FastRttExtStaysZeroWithSwitchOne) {
  ScopedSwitch<int32_t> p(TestSwitches().fast_rtt_ext_param, 1);
  int64_t owd = 20;
  for (int n = 1; n <= 30; ++n) {
    if (n % 5 == 0) owd += 150;
    sampler_.RecordSent(Ms(n * 10), n, kPacket, n == 1 ? ByteSize::Zero() : kPacket);
    sampler_.OnPacketAcknowledged(Ms(n * 10 + owd + 20), n, Ms(n * 10 + owd), Ms(n * 10 + owd), true);
    EXPECT_EQ(sampler_.FastRttExt(), TimeSpan::Zero());
  }
  EXPECT_GT(sampler_.FastRttExtBase(), TimeSpan::Zero());
}

// The delay grows at each step and never falls, so nothing gathers in the take-off and the
// extension equals the base. The base goes 150 - 100 = 50, then 200, 500 and 900, and 1300 is cut
// to 1000.
TEST_F(BandwidthSamplerTest, DelayJumpsRaiseBaseUpToOneSecond) {
  struct Step {
    int64_t jump_ms;
    int64_t want_base_ms;
  } steps[] = {{150, 50}, {150, 200}, {300, 500}, {400, 900}, {400, 1000}};
  int64_t owd = 20;
  int n = 1;
  sampler_.RecordSent(Ms(0), n, kPacket, ByteSize::Zero());
  sampler_.OnPacketAcknowledged(Ms(100), n, Ms(owd), Ms(owd), true);
  for (const Step& st : steps) {
    ++n;
    owd += st.jump_ms;
    sampler_.RecordSent(Ms(n * 10), n, kPacket, kPacket);
    sampler_.OnPacketAcknowledged(Ms(n * 10 + owd + 50), n, Ms(n * 10 + owd), Ms(n * 10 + owd), true);
    EXPECT_EQ(sampler_.FastRttExtBase(), TimeSpan::Millis(st.want_base_ms)) << "jump " << n;
  }
  EXPECT_EQ(sampler_.FastRttExt(), TimeSpan::Millis(1000));
  sampler_.ResetFastRttExt();
  EXPECT_EQ(sampler_.FastRttExt(), TimeSpan::Zero());
  EXPECT_EQ(sampler_.FastRttExtBase(), TimeSpan::Zero());
}

// Settings 2 to 4 cap below 350 ms and show their ceiling; 5 to 7 cap above it, and 0 and 9 have
// no cap, so the base shows through.
TEST_F(BandwidthSamplerTest, FastRttExtCeilingsBySwitch) {
  struct Case {
    int32_t param;
    int64_t want_ms;
  } cases[] = {{0, 350}, {2, 100}, {3, 200}, {4, 300}, {5, 350}, {6, 350}, {7, 350}, {9, 350}};
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> p(TestSwitches().fast_rtt_ext_param, c.param);
    BandwidthSampler sampler(&clock_);
    sampler.RecordSent(Ms(0), 1, kPacket, ByteSize::Zero());
    sampler.OnPacketAcknowledged(Ms(100), 1, Ms(20), Ms(20), true);
    sampler.RecordSent(Ms(10), 2, kPacket, kPacket);
    // A first jump of 450 ms: base 350 ms.
    sampler.OnPacketAcknowledged(Ms(600), 2, Ms(480), Ms(480), true);
    EXPECT_EQ(sampler.FastRttExt(), TimeSpan::Millis(c.want_ms)) << "param " << c.param;
  }
}

// Covers both ways of treating lost packets. With the switch on, they stay tracked for a late
// acknowledgement; with it off, MarkLost removes them at once.
TEST_F(BandwidthSamplerTest, LostPacketsWithOutOfOrderSwitch) {
  {
    ScopedSwitch<bool> ooo(TestSwitches().enable_out_of_order_bbr_opt, true);
    BandwidthSampler sampler(&clock_);
    const int64_t now = clock_.TimeInMilliseconds();
    sampler.RecordSent(Ms(now), 1, kPacket, ByteSize::Zero());
    sampler.RecordSent(Ms(now + 10), 2, kPacket, kPacket);
    sampler.RecordSent(Ms(now + 20), 3, kPacket, kPacket);
    sampler.MarkLost(1);
    sampler.ForgetBelow(3);  // packet 2 given up as well
    EXPECT_TRUE(sampler.IsTracked(1));
    EXPECT_TRUE(sampler.IsTracked(2));
    EXPECT_EQ(sampler.TotalUntracked(), kPacket);  // only 2: 1 was lost already
    // A late acknowledgement of a lost packet still counts.
    BandwidthSample s = sampler.OnPacketAcknowledged(Ms(now + 100), 2, Ms(now + 60), Ms(now + 60), true);
    EXPECT_NE(s.ack_rate.bps(), -1);
    // The age test is strict, so 2000 ms is not yet too old and one more millisecond is.
    clock_.AdvanceTimeMilliseconds(2000);
    sampler.DropOldLost();
    EXPECT_TRUE(sampler.IsTracked(1));  // sent exactly 2000 ms ago
    clock_.AdvanceTimeMilliseconds(1);
    // Removing packet 1 also pops the gap left by packet 2, and packet 3 stops the loop because it
    // is not lost.
    sampler.DropOldLost();
    EXPECT_FALSE(sampler.IsTracked(1));
    EXPECT_TRUE(sampler.IsTracked(3));  // never given up
  }
  {
    ScopedSwitch<bool> ooo(TestSwitches().enable_out_of_order_bbr_opt, false);
    BandwidthSampler sampler(&clock_);
    sampler.RecordSent(Ms(0), 1, kPacket, ByteSize::Zero());
    sampler.RecordSent(Ms(10), 2, kPacket, kPacket);
    sampler.MarkLost(1);
    EXPECT_FALSE(sampler.IsTracked(1));
    EXPECT_EQ(sampler.OnPacketAcknowledged(Ms(100), 1, Ms(50), Ms(50), true).ack_rate.bps(), -1);
  }
}

// The correction comes before the cap: 2500 - 400 = 2100 is cut to 2000, and 500 is not taken off
// 100 as nothing would remain.
TEST_F(BandwidthSamplerTest, RttCappedAndDownstreamCorrection) {
  struct Case {
    int64_t ack_after_ms;
    int64_t downstream_ms;
    int64_t want_rtt_ms;
  } cases[] = {{100, 0, 100}, {3000, 0, 2000}, {100, 40, 60}, {100, 500, 100}, {2500, 400, 2000}};
  for (const Case& c : cases) {
    BandwidthSampler sampler(&clock_);
    sampler.SetDownstreamDelay(TimeSpan::Millis(c.downstream_ms));
    sampler.RecordSent(Ms(0), 1, kPacket, ByteSize::Zero());
    BandwidthSample s = sampler.OnPacketAcknowledged(Ms(c.ack_after_ms), 1, Ms(20), Ms(30), true);
    EXPECT_EQ(s.rtt, TimeSpan::Millis(c.want_rtt_ms)) << c.ack_after_ms << "/" << c.downstream_ms;
    EXPECT_EQ(s.ori_rtt, TimeSpan::Millis(c.ack_after_ms));
    EXPECT_LE(s.instant_rtt, s.rtt);
    EXPECT_LE(s.instant_rtt, TimeSpan::Millis(2000));
  }
}

// The limit is tested before storing. Packet 2001 finds 2000 present and is stored; packet 2002
// finds 2001, so the queue is emptied and the packet itself is left out.
TEST_F(BandwidthSamplerTest, TooManyTrackedPacketsEmptiesQueue) {
  rtc::LogCapture log(rtc::LS_WARNING);
  for (int n = 1; n <= 2001; ++n) sampler_.RecordSent(Ms(n), n, kPacket, n == 1 ? ByteSize::Zero() : kPacket);
  EXPECT_EQ(sampler_.tracked_packets(), 2001);
  sampler_.RecordSent(Ms(3000), 2002, kPacket, kPacket);
  EXPECT_EQ(log.Count("Too many packets without feedback and clear entries"), 1u);
  EXPECT_EQ(sampler_.tracked_packets(), 0);
  EXPECT_FALSE(sampler_.IsTracked(2002));
  EXPECT_EQ(sampler_.TotalSent(), ByteSize::Bytes(2002 * 1000));
  // The next packet starts a fresh queue.
  sampler_.RecordSent(Ms(3001), 2003, kPacket, kPacket);
  EXPECT_TRUE(sampler_.IsTracked(2003));
}

TEST_F(BandwidthSamplerTest, QueueRefusesOldNumbersAndBoundsGaps) {
  rtc::LogCapture log(rtc::LS_WARNING);
  sampler_.RecordSent(Ms(0), 100, kPacket, ByteSize::Zero());
  // 99 is not above the last number, so the queue drops it.
  sampler_.RecordSent(Ms(1), 99, kPacket, kPacket);
  EXPECT_FALSE(sampler_.IsTracked(99));
  sampler_.RecordSent(Ms(2), 105, kPacket, kPacket);
  EXPECT_EQ(sampler_.queue_entries(), 6);
  // A jump far ahead warns and restarts the queue rather than filling it.
  sampler_.RecordSent(Ms(3), 1000000, kPacket, kPacket);
  // 1000000 lies past 100 + 6 + 9999, which triggers the warning, and would need more than 12001
  // entries, which restarts the queue.
  EXPECT_EQ(log.Count("exceeded maximum number of tracked packets"), 1u);
  EXPECT_TRUE(sampler_.IsTracked(1000000));
  EXPECT_FALSE(sampler_.IsTracked(100));
  EXPECT_LE(sampler_.queue_entries(), BandwidthSampler::kMaxQueueEntries);
  // Removing the front drops leading gaps.
  sampler_.RecordSent(Ms(4), 1000003, kPacket, kPacket);
  sampler_.OnPacketAcknowledged(Ms(50), 1000000, Ms(20), Ms(20), true);
  // Packet 1000000 and the gaps at 1000001 and 1000002 go; 1000003 remains.
  EXPECT_EQ(sampler_.queue_entries(), 1);
}

// Freezing replaces the measured rates: the acknowledgement rate would otherwise be 1000 B over 50
// ms, 160 kbps.
TEST_F(BandwidthSamplerTest, FrozenModeUsesPaddingProfileRate) {
  rtc::LogCapture log(rtc::LS_INFO);
  sampler_.SetPaddingProfileRate(BitRate::Bps(700000));
  sampler_.SetFrozen(true);
  sampler_.SetFrozen(true);
  EXPECT_EQ(log.Count(" bbrbw is_need_frozen_bwe 1"), 1u);
  sampler_.RecordSent(Ms(0), 1, kPacket, ByteSize::Zero());
  BandwidthSample s = sampler_.OnPacketAcknowledged(Ms(100), 1, Ms(50), Ms(50), true);
  EXPECT_EQ(s.ack_rate.bps(), 700000);
  EXPECT_EQ(s.min_rate.bps(), 700000);
}

// A negative start rate counts as zero.
TEST_F(BandwidthSamplerTest, StartBitrateSeedsDeliveryRate) {
  sampler_.SetStartBitrate(-5);
  EXPECT_EQ(sampler_.delivery_rate(), BitRate::Zero());
  sampler_.SetStartBitrate(640000);
  EXPECT_EQ(sampler_.delivery_rate().bps(), 640000);
  // Nothing has been sent, so the phase would end at the first acknowledged number above zero.
  sampler_.EnterAppLimited();
  EXPECT_TRUE(sampler_.AppLimited());
}

}  // namespace
}  // namespace webrtc_qos
