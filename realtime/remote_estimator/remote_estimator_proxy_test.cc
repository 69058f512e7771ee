/*
 * Drives the proxy with a simulated clock and inspects the feedback after a round trip through its
 * wire format. Arrival times are passed in separately from the clock: the clock decides when
 * feedback is due, the arrival time only what it reports. Many tests therefore feed several
 * packets with the clock standing still, then advance it by the 50 ms default interval and let one
 * more arrival trigger the sending.
 */
#include "realtime/remote_estimator/remote_estimator_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kMediaSsrc = 0x4242;

// Keeps every feedback packet as it would go on the wire, parsed back.
class FeedbackRecorder : public TransportFeedbackSenderInterface {
 public:
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override {
    const std::vector<uint8_t> bytes = packet->Build();
    rtcp::CommonHeader header;
    EXPECT_TRUE(header.Parse(bytes.data(), bytes.size()));
    auto parsed = std::make_unique<rtcp::TransportFeedback>();
    EXPECT_TRUE(parsed->Parse(header));
    sent.push_back(std::move(parsed));
    // The packet is kept even when refused, so a test can see that it was offered.
    return !refuse;
  }
  bool refuse = false;
  std::vector<std::unique_ptr<rtcp::TransportFeedback>> sent;
};

// The clock starts at 10000 ms, and proxy_ is declared last because it is built from pointers to
// the other two members.
class RemoteEstimatorProxyTest : public ::testing::Test {
 protected:
  RemoteEstimatorProxyTest() : clock_(10000 * 1000), proxy_(&clock_, &recorder_) {}

  void Arrive(uint16_t seq, int64_t arrival_ms) {
    ReceivedRtpHeader header;
    header.ssrc = kMediaSsrc;
    header.has_transport_sequence_number = true;
    header.transport_sequence_number = seq;
    proxy_.IncomingPacket(arrival_ms, 1000, header);
  }
  // Sequence numbers a feedback packet reports received.
  static std::vector<uint16_t> Received(const rtcp::TransportFeedback& feedback) {
    std::vector<uint16_t> out;
    for (const auto& p : feedback.GetReceivedPackets()) out.push_back(p.sequence_number);
    return out;
  }

  webrtc::SimulatedClock clock_;
  FeedbackRecorder recorder_;
  RemoteEstimatorProxy proxy_;
};

// 43520 bps lies right on the boundary, as 5% of it is 2176, and gives 250 ms. 500000 bps is
// already beyond the cap and gives the same 50 ms as 10000000.
TEST_F(RemoteEstimatorProxyTest, IntervalFollowsTheBitrateInTheDefaultMode) {
  const struct {
    int32_t bitrate;
    int64_t interval;
  } cases[] = {{40000, 250}, {100000, 109}, {500000, 50}, {10000000, 50}, {43520, 250}};
  for (const auto& c : cases) {
    proxy_.OnBitrateChanged(c.bitrate, 4);
    EXPECT_EQ(c.interval, proxy_.feedback_interval_ms()) << c.bitrate;
  }
  proxy_.OnBitrateChanged(100000, 4);
  // Mode 2 is not the default mode, so the 250 ms this bitrate would give is ignored and 109
  // stays.
  proxy_.OnBitrateChanged(40000, 2);
  EXPECT_EQ(109, proxy_.feedback_interval_ms());
}

TEST_F(RemoteEstimatorProxyTest, FirstPacketSendsNothingAndOneIntervalLaterBothAreCovered) {
  EXPECT_EQ(0, proxy_.TimeUntilNextProcess());
  Arrive(100, clock_.TimeInMilliseconds());
  EXPECT_TRUE(recorder_.sent.empty());
  EXPECT_EQ(50, proxy_.TimeUntilNextProcess());
  // One millisecond short of the interval: 101 is recorded but triggers nothing.
  clock_.AdvanceTimeMilliseconds(49);
  Arrive(101, clock_.TimeInMilliseconds());
  EXPECT_TRUE(recorder_.sent.empty());
  clock_.AdvanceTimeMilliseconds(1);
  Arrive(102, clock_.TimeInMilliseconds());
  ASSERT_EQ(1u, recorder_.sent.size());
  const rtcp::TransportFeedback& feedback = *recorder_.sent[0];
  EXPECT_EQ((std::vector<uint16_t>{100, 101, 102}), Received(feedback));
  EXPECT_EQ(100, feedback.GetBaseSequence());
  EXPECT_EQ(kMediaSsrc, feedback.media_ssrc());
  EXPECT_EQ(0, feedback.GetFeedbackSequenceNumber());
  // Nothing new: the next round sends nothing.
  clock_.AdvanceTimeMilliseconds(50);
  // 102 is already recorded, so the call returns as a repeat before the interval is even looked
  // at.
  Arrive(102, clock_.TimeInMilliseconds());
  EXPECT_EQ(1u, recorder_.sent.size());
}

// Arrival times travel as a base time plus a delta for each packet, so they are rebuilt by a
// running sum. The tolerance of 250 us is one delta tick.
TEST_F(RemoteEstimatorProxyTest, FeedbackGivesBackTheArrivalTimes) {
  const int64_t base_ms = clock_.TimeInMilliseconds();
  const int64_t offsets_ms[] = {0, 3, 7, 20, 21, 45, 49};
  uint16_t seq = 65530;  // across the wrap
  std::vector<int64_t> arrivals;
  for (int64_t offset : offsets_ms) {
    arrivals.push_back(base_ms + offset);
    Arrive(seq++, base_ms + offset);
  }
  // The clock stood still during the loop, so this eighth arrival is the first to find the
  // interval passed, and all eight go out together. The numbers run from 65530 through 65535 and
  // on to 0 and 1.
  clock_.AdvanceTimeMilliseconds(60);
  arrivals.push_back(base_ms + 60);
  Arrive(seq++, base_ms + 60);
  ASSERT_EQ(1u, recorder_.sent.size());
  const rtcp::TransportFeedback& feedback = *recorder_.sent[0];
  ASSERT_EQ(arrivals.size(), feedback.GetReceivedPackets().size());
  int64_t time_us = feedback.GetBaseTimeUs();
  for (size_t i = 0; i < arrivals.size(); ++i) {
    time_us += feedback.GetReceivedPackets()[i].delta_us();
    EXPECT_NEAR(arrivals[i] * 1000, time_us, 250) << i;
  }
  EXPECT_EQ(static_cast<uint16_t>(65530 + 7), feedback.GetReceivedPackets().back().sequence_number);
}

// The clock decides when the repeat count is logged: it is at 10050 ms when the first line goes
// out, as 10001 ms must have passed since the initial 0.
TEST_F(RemoteEstimatorProxyTest, DuplicateKeepsTheFirstArrivalAndCountsARepeat) {
  rtc::LogCapture log(rtc::LS_WARNING);
  const int64_t t0 = clock_.TimeInMilliseconds();
  Arrive(1, t0);
  Arrive(2, t0 + 10);
  Arrive(2, t0 + 30);  // repeat
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(3, t0 + 50);
  ASSERT_EQ(1u, recorder_.sent.size());
  const auto& packets = recorder_.sent[0]->GetReceivedPackets();
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(10000, packets[1].delta_us());  // 10 ms after the first, not 30
  // The repeat line goes out with the next arrival, then at most every 10 s.
  EXPECT_EQ(1u, log.Count("<ZIDU> skip repeat rep_twcc_seq_cnts: 1"));
  Arrive(3, clock_.TimeInMilliseconds());
  Arrive(3, clock_.TimeInMilliseconds());
  // Now 20050 ms, only 10000 after the last line and one short of kRepeatLogIntervalMs. The two
  // repeats stay counted until the extra millisecond below.
  clock_.AdvanceTimeMilliseconds(10000);
  Arrive(4, clock_.TimeInMilliseconds());
  EXPECT_EQ(0u, log.Count("<ZIDU> skip repeat rep_twcc_seq_cnts: 2"));
  clock_.AdvanceTimeMilliseconds(1);
  Arrive(5, clock_.TimeInMilliseconds());
  EXPECT_EQ(1u, log.Count("<ZIDU> skip repeat rep_twcc_seq_cnts: 2"));
}

// The window still starts at 10, as nothing was reported yet, and 32778 is one more than 10 +
// 32767 allows.
TEST_F(RemoteEstimatorProxyTest, JumpOf32768ClearsAndRestarts) {
  rtc::LogCapture log(rtc::LS_WARNING);
  const int64_t t0 = clock_.TimeInMilliseconds();
  Arrive(10, t0);
  Arrive(11, t0 + 1);
  Arrive(10 + 32768, t0 + 2);
  EXPECT_EQ(1u, log.Count("Skipping seq: 32778 for big seq gap"));
  RemoteEstimatorProxy::Stats stats;
  proxy_.GetStats(&stats);
  // Packets 10 and 11 are forgotten along with the counters, so the statistics start from zero as
  // well.
  EXPECT_EQ(0, stats.expected_packets);
  // The next packet starts afresh: it only sets the send time.
  EXPECT_EQ(0, proxy_.TimeUntilNextProcess());
  Arrive(500, t0 + 3);
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(501, t0 + 53);
  ASSERT_EQ(1u, recorder_.sent.size());
  EXPECT_EQ((std::vector<uint16_t>{500, 501}), Received(*recorder_.sent[0]));
  EXPECT_EQ(0, recorder_.sent[0]->GetFeedbackSequenceNumber());
}

// The second read returns zeros because the first one moved the reference values up to the current
// counts.
TEST_F(RemoteEstimatorProxyTest, StatisticsCountLossAndAreReadOnce) {
  const int64_t t0 = clock_.TimeInMilliseconds();
  Arrive(0, t0);
  for (uint16_t seq : {1, 2, 4, 5, 8}) Arrive(seq, t0 + seq);
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(10, t0 + 50);  // feedback of 0..10
  RemoteEstimatorProxy::Stats stats;
  ASSERT_TRUE(proxy_.GetStats(&stats));
  EXPECT_EQ(10, stats.expected_packets);
  EXPECT_EQ(3, stats.lost_packets);  // 7 received after the first of 0..10
  EXPECT_EQ(30, stats.loss_percent);
  // Covered counts the statuses in the feedback, not the arrivals: 3, 6, 7 and 9 have an entry as
  // well, though they never came in.
  EXPECT_EQ(11, stats.feedback_covered);
  ASSERT_TRUE(proxy_.GetStats(&stats));
  EXPECT_EQ(0, stats.loss_percent);
  EXPECT_EQ(0, stats.lost_packets);
  EXPECT_EQ(0, stats.expected_packets);
  EXPECT_EQ(0, stats.feedback_covered);
}

TEST_F(RemoteEstimatorProxyTest, RefusedFeedbackIsNotCountedAsCovered) {
  recorder_.refuse = true;
  Arrive(1, clock_.TimeInMilliseconds());
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(2, clock_.TimeInMilliseconds());
  // Exactly one packet is offered: building it moved the window past 2, so the refusal does not
  // lead to another attempt.
  EXPECT_EQ(1u, recorder_.sent.size());
  RemoteEstimatorProxy::Stats stats;
  proxy_.GetStats(&stats);
  EXPECT_EQ(0, stats.feedback_covered);
}

// Three ways to be dropped: no sequence number, a negative time, and the first time too large for
// microseconds in 64 bits.
TEST_F(RemoteEstimatorProxyTest, BadInputIsDropped) {
  rtc::LogCapture log(rtc::LS_WARNING);
  ReceivedRtpHeader header;
  proxy_.IncomingPacket(clock_.TimeInMilliseconds(), 100, header);
  EXPECT_EQ(1u, log.Count("Incoming packet is missing the transport sequence number"));
  Arrive(5, -1);
  Arrive(6, 9223372036854776);
  EXPECT_EQ(2u, log.Count("Arrival time out of bounds: "));
  // Still 0 because no packet got as far as starting the send interval.
  EXPECT_EQ(0, proxy_.TimeUntilNextProcess());  // nothing recorded
  std::vector<uint32_t> ssrcs{1};
  uint32_t bitrate = 7;
  EXPECT_FALSE(proxy_.LatestEstimate(&ssrcs, &bitrate));
  EXPECT_EQ(7u, bitrate);
}

// Between 2 and 3 lie 8990 ms, or 35960 ticks, more than a signed 16-bit delta can hold.
TEST_F(RemoteEstimatorProxyTest, LongGapsSplitTheFeedback) {
  const int64_t t0 = clock_.TimeInMilliseconds();
  Arrive(1, t0);
  Arrive(2, t0 + 10);
  // More than 2^15 ticks of 250 us later: does not fit one packet's deltas.
  Arrive(3, t0 + 9000);
  // The single arrival below sends both packets: the first stops at 3, and the second starts there
  // with a fresh base time.
  clock_.AdvanceTimeMilliseconds(50);
  Arrive(4, t0 + 9001);
  ASSERT_EQ(2u, recorder_.sent.size());
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), Received(*recorder_.sent[0]));
  EXPECT_EQ((std::vector<uint16_t>{3, 4}), Received(*recorder_.sent[1]));
  // Each packet built takes the next feedback sequence number, also within one round.
  EXPECT_EQ(1, recorder_.sent[1]->GetFeedbackSequenceNumber());
}

}  // namespace
}  // namespace webrtc_qos
