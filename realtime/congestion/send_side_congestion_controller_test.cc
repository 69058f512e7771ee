/*
 * Drives one send-side controller in simulated time and checks what it reports, counts and
 * publishes. The fixture's Send registers and sends packets while moving the clock, and Ack
 * answers them with feedback that was serialised and parsed again. Results are read from the
 * observer, from the controller's getters and from the atomics in the shared config. Tests that
 * need rate reports set the observer first; without one the queries answer zero. One test places a
 * real RTPSender and a transport double around the controller, and the last group feeds
 * CalculateNetworkIsOK directly.
 */
#include "realtime/congestion/send_side_congestion_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"

namespace webrtc_qos {
namespace {

using rtcp::TransportFeedback;

constexpr int64_t kStartMs = 1000000;
constexpr uint32_t kSsrc = 0x1234;

// Serialises the feedback and parses the bytes again, so the controller gets an object built by
// the parser, not the one the test filled in.
TransportFeedback OverTheWire(const TransportFeedback& written) {
  const std::vector<uint8_t> bytes = written.Build();
  rtcp::CommonHeader header;
  EXPECT_TRUE(header.Parse(bytes.data(), bytes.size()));
  TransportFeedback parsed;
  EXPECT_TRUE(parsed.Parse(header));
  return parsed;
}

class RecordingObserver : public NetworkChangedObserver {
 public:
  // Keeps the target rate alone; the number of entries also tells how many times the controller
  // reported.
  void OnNetworkChanged(uint32_t target, uint8_t, uint8_t, bool, int64_t, int64_t) override {
    targets.push_back(target);
  }
  std::vector<uint32_t> targets;
};

class SendSideCcTest : public ::testing::Test {
 protected:
  // Starts from true so that a false seen later must come from a computation, and a true can also
  // mean that none took place.
  SendSideCcTest() { config_.network_ok = true; }

  // Packets first..first+count-1 of 1000 bytes, 5 ms apart.
  void Send(uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
      // The cast wraps the number to 16 bits when a run passes 65535.
      const uint16_t seq = static_cast<uint16_t>(first + i);
      // A packet is registered with its size before it is reported as sent; the notice carries no
      // size, just the numbers and the time.
      cc_.AddPacket(kSsrc, seq, 1000, PacingInfo());
      SentPacketNotice notice;
      notice.rtp_sequence_number = seq;
      notice.ssrc = kSsrc;
      notice.transport_sequence_number = seq;
      notice.send_time_ms = clock_.TimeInMilliseconds();
      cc_.OnSentPacket(notice);
      clock_.AdvanceTimeMilliseconds(5);
    }
  }
  // Feedback with base `base` acknowledging `count` packets 5 ms apart.
  void Ack(uint16_t base, int count) {
    clock_.AdvanceTimeMilliseconds(40);
    TransportFeedback fb;
    // Arrival times follow from the sequence number, not from the clock: packet 1 arrives at
    // 1000025 ms, packet 6 at 1000050 ms. Repeating a base therefore repeats its times exactly.
    const int64_t arrival_us = (kStartMs + 20) * 1000 + int64_t{base} * 5000;
    fb.SetBase(base, arrival_us);
    // Each feedback gets a new number of its own, so two with the same base still differ in this
    // field.
    fb.SetFeedbackSequenceNumber(feedback_count_++);
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(fb.AddReceivedPacket(static_cast<uint16_t>(base + i), arrival_us + i * 5000));
    }
    cc_.OnTransportFeedback(OverTheWire(fb));
  }

  // cc_ takes pointers to clock_, router_ and config_, so these are declared before it and outlive
  // it.
  webrtc::SimulatedClock clock_{kStartMs * 1000};
  QosEngineConfig config_;
  PacketRouter router_{&config_};
  SendSideCongestionControllerBbr cc_{&clock_, nullptr, &router_, 1000000, 50000, 5000000,
                                      &config_, 4};
  RecordingObserver observer_;
  uint8_t feedback_count_ = 0;
};

TEST_F(SendSideCcTest, NetworkControllerStartsWithFixedConstraints) {
  struct Args {
    int32_t start, min, max;
  };
  // Usable limits, zeros, and a negative start with a minimum above the maximum. The arguments are
  // reflected only until the observer is set; after that all three give the same constraints.
  for (const Args& a : {Args{1000000, 50000, 5000000}, Args{0, 0, 0}, Args{-1, 900000, 100}}) {
    webrtc::SimulatedClock clock(kStartMs * 1000);
    QosEngineConfig config;
    PacketRouter router(&config);
    SendSideCongestionControllerBbr cc(&clock, nullptr, &router, a.start, a.min, a.max, &config, 4);
    const RateConstraints before = cc.initial_constraints();
    // A negative minimum would read as 0, a maximum of 0 or less as no limit, and a start of 0 or
    // less as no starting rate.
    EXPECT_EQ(before.min_rate->bps(), std::max(0, a.min));
    EXPECT_EQ(before.max_rate->IsPlusInfinity(), a.max <= 0);
    EXPECT_EQ(before.starting_rate.has_value(), a.start > 0);
    RecordingObserver observer;
    cc.SetNetworkObserver(&observer);
    ASSERT_TRUE(cc.has_network_controller());
    const RateConstraints c = cc.initial_constraints();
    EXPECT_EQ(c.min_rate->bps(), 30000);
    EXPECT_EQ(c.max_rate->bps(), 2000000);
    EXPECT_EQ(c.starting_rate->bps(), 800000);
    EXPECT_EQ(cc.ControllerMaxBitrateBps(), 2000000);
    // The observer is declared after cc and so is destroyed before it; the controller has to let
    // go of it first.
    cc.ClearNetworkObserver();
  }
}

TEST_F(SendSideCcTest, SetBweBitratesReportsTheStartingRate) {
  cc_.SetNetworkObserver(&observer_);
  cc_.SetBweBitrates(50000, 1000000, 5000000);
  const std::optional<TargetRate> t = cc_.LastTargetRate();
  ASSERT_TRUE(t);
  // The reported rate is the fixed starting rate of the test above, not the 1000000 passed in.
  EXPECT_EQ(t->target_rate.bps(), 800000);
  EXPECT_EQ(t->network_estimate.bandwidth.bps(), 800000);
  ASSERT_EQ(observer_.targets.size(), 1u);
  EXPECT_EQ(observer_.targets.back(), 800000u);
  uint32_t available = 0;
  EXPECT_TRUE(cc_.AvailableBandwidth(&available));
  EXPECT_EQ(available, 800000u);
  // The maximum of 1 bps means audio-only until the allocation limits come.
  EXPECT_EQ(cc_.ControllerMaxBitrateBps(), 1);
  // Ignored forms.
  clock_.AdvanceTimeMilliseconds(1000);
  cc_.SetBweBitrates(50000, 0xFFFFFFFFu, 5000000);
  cc_.SetBweBitrates(50000, 1000000, -1);
  // Neither a start of 0xFFFFFFFF nor a maximum of -1 causes a report, even with a second gone by
  // since the first.
  EXPECT_EQ(observer_.targets.size(), 1u);
}

TEST_F(SendSideCcTest, AllocationLimitsSetTheVideoMaximum) {
  cc_.SetNetworkObserver(&observer_);
  struct Case {
    int32_t padding;
    int64_t total, max;
  };
  // The maximum is 1.2 times the requested total, so 300000 gives 360000 and 5000000 gives
  // 6000000. A request of 0 is stored as 1, which keeps the maximum at 1 as well.
  for (const Case& k : {Case{0, 1, 1}, Case{5000000, 5000000, 6000000}, Case{300000, 300000, 360000}}) {
    cc_.UpdateAllocationLimits(300000, k.padding);
    EXPECT_EQ(cc_.total_requested_padding_bitrate(), k.total);
    EXPECT_EQ(cc_.ControllerMaxBitrateBps(), k.max);
  }
}

TEST_F(SendSideCcTest, RepeatedFeedbackBaseChangesNothing) {
  cc_.SetNetworkObserver(&observer_);
  Send(1, 10);
  Ack(1, 5);
  ASSERT_TRUE(cc_.feedback_seen());
  const size_t in_flight = cc_.BytesInFlight();
  const int64_t outstanding = cc_.Pacer()->outstanding_bytes();
  const size_t reports = observer_.targets.size();
  // Ten packets of 1000 bytes were sent and five acknowledged.
  EXPECT_EQ(in_flight, 5000u);
  // This feedback also covers packets 6 to 10, which are still in flight. It is dropped as a whole
  // because its base equals the previous one, though its feedback number is new.
  Ack(1, 10);
  EXPECT_EQ(cc_.BytesInFlight(), in_flight);
  EXPECT_EQ(cc_.Pacer()->outstanding_bytes(), outstanding);
  EXPECT_EQ(observer_.targets.size(), reports);
  // The same five packets are accepted once they come under a new base, which shows that the
  // dropped feedback left their records untouched.
  Ack(6, 5);
  EXPECT_EQ(cc_.BytesInFlight(), 0u);
}

TEST_F(SendSideCcTest, FeedbackReachesTheObserverAndTheSnapshot) {
  cc_.SetNetworkObserver(&observer_);
  cc_.UpdateAllocationLimits(300000, 5000000);
  // Twenty rounds with bases 1, 11 and so on to 191, each acknowledged completely, so 200 packets
  // pass without a loss.
  for (uint16_t base = 1; base < 200; base += 10) {
    Send(base, 10);
    Ack(base, 10);
  }
  ASSERT_FALSE(observer_.targets.empty());
  uint32_t origin = 0;
  int64_t rtt = -1;
  // Outputs the caller has no use for may be null.
  cc_.GetFeedbackNetworkInfo(&origin, nullptr, nullptr, nullptr, &rtt, nullptr, nullptr);
  EXPECT_GT(origin, 0u);
  EXPECT_GE(rtt, 0);
  // The vector holds the packets of the latest feedback, not those of all twenty.
  EXPECT_EQ(cc_.GetFeedbackVector().size(), 10u);
  uint8_t loss = 1;
  int64_t twcc_rtt = -1, lost = -1, expected = -1;
  cc_.GetTwccNetInfo(&loss, &twcc_rtt, &lost, &expected);
  EXPECT_EQ(loss, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(expected, 0);
  // The round trip time is also published in the shared config and must agree with the snapshot.
  EXPECT_EQ(config_.round_trip_time_ms.load(), rtt);
}

TEST_F(SendSideCcTest, QueriesWithoutNetworkControllerAreZero) {
  // The outputs start at 1, so one left unwritten would show in the sum.
  uint8_t loss = 1;
  int64_t rtt = 1, lost = 1, expected = 1;
  cc_.GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  EXPECT_EQ(loss + rtt + lost + expected, 0);
  uint32_t bps = 0;
  EXPECT_FALSE(cc_.AvailableBandwidth(&bps));
  EXPECT_EQ(cc_.TimeUntilNextProcess(), 50);
  // Neither call has a result to check here; they must merely cope without a network controller.
  cc_.SetEngineMode(16);
  cc_.Process();
}

TEST_F(SendSideCcTest, RembOlderThanSixtySecondsReadsZero) {
  struct Case {
    int64_t age_ms;
    uint32_t read;
  };
  // The limit is inclusive: at exactly 60000 ms the value is still read, one millisecond later it
  // is 0. Each case starts with a new REMB, so the ages don't add up.
  for (const Case& k : {Case{0, 700000}, Case{60000, 700000}, Case{60001, 0}}) {
    cc_.OnReceivedRemb(700000);
    clock_.AdvanceTimeMilliseconds(k.age_ms);
    EXPECT_EQ(cc_.RembBitrate(), k.read) << k.age_ms;
  }
}

TEST_F(SendSideCcTest, NetworkOkNeverRecomputedWithoutRequestedPadding) {
  // No bandwidth, a loss of 100 and a round trip of 5000 would each fail the check. With no
  // allocation limits set the verdict stays as the fixture left it, while loss and round trip time
  // are still published.
  cc_.CalculateNetworkIsOK(0, 100, 5000);
  EXPECT_TRUE(config_.network_ok.load());
  EXPECT_EQ(config_.round_trip_time_ms.load(), 5000);
  EXPECT_EQ(config_.twcc_loss_rate_.load(), 100);
}

// Refuses packets while told to; reports each packet it takes to the
// controller, as the engine's transport does.
class ReportingTransport : public Transport {
 public:
  ReportingTransport(webrtc::Clock* clock, SendSideCongestionControllerBbr* cc)
      : clock_(clock), cc_(cc) {}
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override {
    // Copies bytes and options, since the test looks at them long after the call has returned.
    rtp_test::WirePacket wire{std::vector<uint8_t>(packet, packet + length), options};
    // A refused packet is kept for inspection but not reported as sent, so the controller does not
    // count it in flight.
    if (refuse) {
      refused.push_back(std::move(wire));
      return false;
    }
    sent.push_back(std::move(wire));
    cc_->OnSentPacket(SentPacketNotice::For(options, clock_->TimeInMilliseconds()));
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

  bool refuse = false;
  std::vector<rtp_test::WirePacket> refused;
  std::vector<rtp_test::WirePacket> sent;

 private:
  webrtc::Clock* const clock_;
  SendSideCongestionControllerBbr* const cc_;
};

// A refused padding packet's number goes to the media packet paced next: the
// feedback's record for that number, and the bytes counted in flight, are
// the media packet's.
TEST_F(SendSideCcTest, AReusedNumbersRecordIsThePacketHandedOnWithIt) {
  constexpr uint8_t kTransportSequenceNumberId = 5;
  constexpr int8_t kPayloadType = 96;
  constexpr uint32_t kMediaSsrc = 0x11223344;
  rtp_test::SwitchesRestorer restore_switches;
  cc_.SetNetworkObserver(&observer_);
  ReportingTransport transport(&clock_, &cc_);
  // This pacer only records what is queued; a media packet leaves when the test calls
  // TimeToSendPacket.
  rtp_test::RecordingPacer pacer;
  rtp_test::CountingAllocator allocator;
  // The first transport sequence number handed out will be 100.
  allocator.next = 100;
  RtpSenderConfig config;
  config.clock = &clock_;
  config.outgoing_transport = &transport;
  config.paced_sender = &pacer;
  config.transport_sequence_number_allocator = &allocator;
  // The controller under test is also the sender's feedback observer, which is how it learns a
  // packet's number and size before the transport reports it sent.
  config.transport_feedback_observer = &cc_;
  config.engine_config = &config_;
  RTPSender sender(config);
  sender.SetSSRC(kMediaSsrc);
  sender.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                    kTransportSequenceNumberId);
  ASSERT_EQ(0, sender.RegisterPayload("H264", kPayloadType, 90000, 0, 0));

  // One H.264 NAL unit in two fragments of about 1 kB, queued at the pacer.
  std::vector<uint8_t> frame(2040, 0x42);
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(1);
  fragmentation.fragmentationLength[0] = frame.size();
  RTPVideoHeader header;
  ASSERT_TRUE(sender.SendOutgoingData(kVideoFrameKey, kPayloadType, 0, clock_.TimeInMilliseconds(),
                                      frame.data(), frame.size(), &fragmentation, &header,
                                      nullptr));
  ASSERT_EQ(pacer.inserts.size(), 2u);

  transport.refuse = true;
  // The transport refuses the padding, so no bytes count as sent, yet the packet already carries
  // number 100.
  EXPECT_EQ(sender.TimeToSendPadding(224, PacingInfo()), 0u);
  ASSERT_EQ(transport.refused.size(), 1u);
  const rtp_test::WirePacket& padding = transport.refused[0];
  ASSERT_EQ(padding.options.padding, 1);
  const int n = padding.options.packet_id;
  ASSERT_EQ(n, 100);
  EXPECT_EQ(cc_.BytesInFlight(), 0u);

  transport.refuse = false;
  clock_.AdvanceTimeMilliseconds(5);
  // The first queued fragment goes out next and must take over number 100 instead of 101.
  ASSERT_TRUE(sender.TimeToSendPacket(kMediaSsrc, pacer.inserts[0].sequence_number,
                                      clock_.TimeInMilliseconds(), false, PacingInfo()));
  ASSERT_EQ(transport.sent.size(), 1u);
  const rtp_test::WirePacket& media = transport.sent[0];
  EXPECT_EQ(media.options.padding, 0);
  EXPECT_EQ(media.options.packet_id, n);
  EXPECT_EQ(media.ExtensionValue(kTransportSequenceNumberId), static_cast<uint32_t>(n));
  // Counted as the sender counts it: payload and padding, no header.
  const size_t media_size = media.payload().size();
  // The last byte of RTP padding holds the padding's length, so this is the size the refused
  // packet would have counted for.
  const size_t padding_size = padding.payload().size() + padding.bytes.back();
  ASSERT_GT(media_size, frame.size() / 2);
  // With equal sizes the checks below could not tell the media packet's record from the padding's.
  ASSERT_NE(media_size, padding_size);

  EXPECT_EQ(cc_.BytesInFlight(), media_size);
  Ack(static_cast<uint16_t>(n), 1);
  const std::vector<SentPacketRecord> feedback = cc_.GetFeedbackVector();
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].sequence_number, n);
  EXPECT_EQ(feedback[0].payload_size, media_size);
  // A send time that is not negative shows the record was marked as sent, not just registered.
  EXPECT_GE(feedback[0].send_time_ms, 0);
  EXPECT_EQ(cc_.BytesInFlight(), 0u);
}

// One run of samples, fed in order on one clock, and the verdict expected after the last of them.
struct OkCase {
  const char* name;
  std::vector<std::pair<int64_t, std::array<uint32_t, 3>>> samples;  // (advance ms, bw/loss/rtt)
  bool ok;
};

class NetworkOkTest : public SendSideCcTest, public ::testing::WithParamInterface<OkCase> {};

TEST_P(NetworkOkTest, WindowedMaximaDecide) {
  // Here 0.9 x 2 Mbps is 1.8 Mbps, so the 1 Mbps cap applies and 1000000 is just enough.
  cc_.UpdateAllocationLimits(0, 2000000);  // threshold: min(0.9 x 2 Mbps, 1 Mbps)
  // The advance comes before its sample, so it is the age of the preceding sample when the new one
  // is judged.
  for (const auto& [advance, s] : GetParam().samples) {
    clock_.AdvanceTimeMilliseconds(advance);
    cc_.CalculateNetworkIsOK(s[0], s[1], s[2]);
  }
  EXPECT_EQ(config_.network_ok.load(), GetParam().ok) << GetParam().name;
}

// Limits first: loss 49 and round trip 599 pass, 50 and 600 fail, and 999999 bps is one too few.
// Then the windows: a bandwidth of 1000000 still counts after 2000 ms and has expired after 3001
// ms, while a loss of 60 still spoils the verdict 9000 ms later, because the larger old value
// outweighs the new 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkOkTest,
    ::testing::Values(OkCase{"good", {{0, {1000000, 49, 599}}}, true},
                      OkCase{"loss", {{0, {1000000, 50, 0}}}, false},
                      OkCase{"rtt", {{0, {1000000, 0, 600}}}, false},
                      OkCase{"low bandwidth", {{0, {999999, 0, 0}}}, false},
                      OkCase{"enough within 3 s", {{0, {1000000, 0, 0}}, {2000, {10000, 0, 0}}}, true},
                      OkCase{"none within 3 s", {{0, {1000000, 0, 0}}, {3001, {10000, 0, 0}}}, false},
                      OkCase{"old loss kept 10 s", {{0, {1000000, 60, 0}}, {9000, {1000000, 0, 0}}}, false}));

}  // namespace
}  // namespace webrtc_qos
