/*
 * Exercises TransportFeedbackAdapterRtp on a simulated clock. Packets are recorded, reported sent
 * and then acknowledged by feedback messages, and the tests check the resulting report, the clock
 * offset, the history and the bytes in flight. The helpers push feedback through serialisation and
 * parsing, so base times and arrivals carry wire resolution. A packet has to be recorded before
 * its sent notice means anything, and the notice has to come before feedback for the packet to
 * appear with a send time. Tests that compare several settings build a new adapter or reset the
 * shared one, because offset and history carry over between calls.
 */
#include "realtime/congestion/rtp/transport_feedback_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace {

using rtcp::TransportFeedback;

constexpr int64_t kStartMs = 1000000;

// The feedback as a receiver would send it: written, serialised, parsed.
TransportFeedback OverTheWire(const TransportFeedback& written) {
  const std::vector<uint8_t> bytes = written.Build();
  rtcp::CommonHeader header;
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function; on a failure
  // the test is marked failed and an unusable message is still returned.
  EXPECT_TRUE(header.Parse(bytes.data(), bytes.size()));
  TransportFeedback parsed;
  EXPECT_TRUE(parsed.Parse(header));
  return parsed;
}

// Received packets as (sequence number, arrival us); base time = first arrival.
TransportFeedback Feedback(uint16_t base_seq, std::vector<std::pair<uint16_t, int64_t>> received,
                           uint8_t count = 0, int64_t base_us = -1) {
  TransportFeedback fb;
  // A negative base_us means "use the first arrival", so received must not be empty unless a base
  // is given. The base is set before any packet because arrivals are stored relative to it.
  fb.SetBase(base_seq, base_us >= 0 ? base_us : received.front().second);
  fb.SetFeedbackSequenceNumber(count);
  // Numbers skipped between the base and the last entry travel as not received: base 1 with only
  // packet 3 listed also reports 1 and 2 as missing.
  for (auto [seq, at] : received) EXPECT_TRUE(fb.AddReceivedPacket(seq, at));
  return OverTheWire(fb);
}

class TransportFeedbackAdapterTest : public ::testing::Test {
 protected:
  // Records each packet, reports it sent at once, then moves the clock. The clock therefore ends
  // one spacing past the last send: three packets at 10 ms leave it at start + 30 ms.
  void SendPackets(uint16_t first, int count, size_t size = 100, int64_t spacing_ms = 10) {
    for (int i = 0; i < count; ++i) {
      // The cast wraps the number past 0xFFFF to 0, which the sequence wrap test depends on.
      const uint16_t seq = static_cast<uint16_t>(first + i);
      adapter_.RecordPacket(0x1234, seq, size, PacingInfo());
      SentPacketNotice notice;
      // The RTP number is offset by 500 so that the padding tests can tell it apart from the
      // transport number.
      notice.rtp_sequence_number = static_cast<uint16_t>(500 + seq);
      notice.ssrc = 0x1234;
      notice.transport_sequence_number = seq;
      notice.send_time_ms = clock_.TimeInMilliseconds();
      adapter_.HandleSentPacket(notice);
      clock_.AdvanceTimeMilliseconds(spacing_ms);
    }
  }

  // The clock is built from microseconds, hence the factor of 1000. It is declared before the
  // adapter, which keeps a pointer to it, so it is constructed first and destroyed last.
  webrtc::SimulatedClock clock_{kStartMs * 1000};
  TransportFeedbackAdapterRtp adapter_{&clock_};
};

TEST_F(TransportFeedbackAdapterTest, FirstFeedbackSeedsOffsetFromLocalClock) {
  SendPackets(1, 3);
  const int64_t now = clock_.TimeInMilliseconds();
  // 64000000 us is exactly 1000 base ticks of 64 ms, so no rounding of the base blurs the expected
  // arrivals.
  auto report = adapter_.HandleTransportFeedback(
      Feedback(1, {{1, 64000000}, {2, 64010000}, {3, 64020000}}));
  ASSERT_TRUE(report);
  // The remote time of 64 s plays no part in the seed. The offset is the local time when the
  // feedback is handled, 1000030 ms here, and the arrival at 64010000 us becomes 1000040 ms.
  EXPECT_EQ(adapter_.current_offset_ms(), now);
  ASSERT_EQ(report->packet_feedbacks.size(), 3u);
  // Arrivals keep the feedback's own spacing on the local clock's base.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(report->packet_feedbacks[i].receive_time.ms(), now + 10 * i);
    EXPECT_EQ(report->packet_feedbacks[i].sent_packet.send_time.ms(), kStartMs + 10 * i);
  }
  EXPECT_EQ(report->feedback_time.ms(), now);
  // All three packets are acknowledged, so there is no oldest outstanding send time and infinity
  // stands for that.
  EXPECT_TRUE(report->first_unacked_send_time.IsPlusInfinity());
}

TEST_F(TransportFeedbackAdapterTest, BaseTimeUnwrapping) {
  // One base tick in microseconds. Ten ticks give a step of 640 ms, so a tick is 64 ms.
  const int64_t tick = TransportFeedback::kBaseScaleFactor;
  struct Case {
    const char* what;
    int64_t first_ticks, second_ticks, want_step_ms;
  } cases[] = {
      {"plain step", 100, 110, 640},
      {"backwards step", 110, 100, -640},
      // Written as 0x7FFFFF and 0x800000, read back as +2^23-1 and -2^23:
      // nearly the whole range down, taken as one tick forward.
      {"near-full drop", 0x7FFFFF, 0x800000, 64},
      {"near-full rise", 0x800000, 0x7FFFFF, -64},
  };
  for (const Case& c : cases) {
    // The offset accumulates from one feedback to the next, so a shared adapter would carry the
    // step of one case into the next.
    TransportFeedbackAdapterRtp adapter(&clock_);
    adapter.RecordPacket(1, 1, 100, PacingInfo());
    adapter.RecordPacket(1, 2, 100, PacingInfo());
    adapter.HandleTransportFeedback(Feedback(1, {{1, c.first_ticks * tick}}, 0, c.first_ticks * tick));
    // The first feedback only seeds the offset from the local clock. Subtracting the seeded value
    // leaves the base step alone: in the last case a rise of 2^24 - 1 ticks is read as one tick
    // back, -64 ms.
    const int64_t before = adapter.current_offset_ms();
    adapter.HandleTransportFeedback(Feedback(2, {{2, c.second_ticks * tick}}, 1, c.second_ticks * tick));
    EXPECT_EQ(adapter.current_offset_ms() - before, c.want_step_ms) << c.what;
  }
}

TEST_F(TransportFeedbackAdapterTest, GapEntriesAreNotReceivedSortedFirstAndKept) {
  SendPackets(10, 4);
  auto report = adapter_.HandleTransportFeedback(Feedback(10, {{10, 5000000}, {13, 5030000}}));
  ASSERT_TRUE(report);
  // The last vector stays in sequence order and marks a gap with arrival -1. The report built from
  // the same feedback uses infinity for a gap and moves those entries to the front, giving 11, 12,
  // 10, 13.
  const auto vec = adapter_.LastFeedbackVector();
  ASSERT_EQ(vec.size(), 4u);
  EXPECT_EQ(vec[1].arrival_time_ms, -1);
  EXPECT_EQ(vec[2].arrival_time_ms, -1);
  ASSERT_EQ(report->packet_feedbacks.size(), 4u);
  EXPECT_TRUE(report->packet_feedbacks[0].receive_time.IsPlusInfinity());
  EXPECT_TRUE(report->packet_feedbacks[1].receive_time.IsPlusInfinity());
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.sequence_number, 11);
  EXPECT_EQ(report->packet_feedbacks[1].sent_packet.sequence_number, 12);
  EXPECT_EQ(report->packet_feedbacks[2].sent_packet.sequence_number, 10);
  EXPECT_EQ(report->packet_feedbacks[3].sent_packet.sequence_number, 13);
  // Not-received entries stay in the history; received ones leave it.
  EXPECT_TRUE(adapter_.history().FindRecord(11));
  EXPECT_TRUE(adapter_.history().FindRecord(12));
  EXPECT_FALSE(adapter_.history().FindRecord(10));
  EXPECT_FALSE(adapter_.history().FindRecord(13));
}

TEST_F(TransportFeedbackAdapterTest, EmptyFeedbackUpdatesBaseTimeOnly) {
  SendPackets(1, 1);
  TransportFeedback empty;
  // 6400000 us is 100 base ticks, and the feedback further down starts at 7040000 us, 110 ticks.
  // The ten ticks between them are the 640 ms expected at the end.
  empty.SetBase(1, 6400000);
  EXPECT_FALSE(adapter_.HandleTransportFeedback(empty));
  EXPECT_EQ(adapter_.current_offset_ms(), clock_.TimeInMilliseconds());
  const int64_t seeded = adapter_.current_offset_ms();
  // Once seeded, the offset follows the remote base time only, so these five seconds of local time
  // must not show in it.
  clock_.AdvanceTimeMilliseconds(5000);
  auto report = adapter_.HandleTransportFeedback(Feedback(1, {{1, 7040000}}));
  ASSERT_TRUE(report);
  EXPECT_EQ(adapter_.current_offset_ms(), seeded + 640);
}

// A number recorded again: a record never reported sent (its packet was
// refused) gives way to the new one; a record reported sent is kept. Either
// way the kept record is counted in flight once, and a second sent report
// only moves its send time.
TEST_F(TransportFeedbackAdapterTest, ARecordNeverReportedSentGivesWayToTheNextOfItsNumber) {
  struct Case {
    const char* what;
    bool first_reported_sent;
    size_t kept;
  } cases[] = {
      {"never reported sent: replaced", false, 200},
      {"reported sent: kept", true, 100},
  };
  for (const Case& c : cases) {
    TransportFeedbackAdapterRtp adapter(&clock_);
    SentPacketNotice notice;
    notice.transport_sequence_number = 5;
    notice.send_time_ms = 1000;
    std::optional<SentPacketInfo> info;
    adapter.RecordPacket(1, 5, 100, PacingInfo());
    // The notice is handled either here, between the two recordings, or after both. That order
    // alone decides whether the record of 100 or of 200 bytes survives.
    if (c.first_reported_sent) info = adapter.HandleSentPacket(notice);
    adapter.RecordPacket(1, 5, 200, PacingInfo());
    ASSERT_TRUE(adapter.history().FindRecord(5)) << c.what;
    EXPECT_EQ(adapter.history().FindRecord(5)->payload_size, c.kept) << c.what;
    EXPECT_EQ(adapter.history().size(), 1u) << c.what;
    // Recording alone puts nothing in flight; the bytes count from the first sent report.
    EXPECT_EQ(adapter.BytesInFlight(), c.first_reported_sent ? 100u : 0u) << c.what;
    if (!c.first_reported_sent) info = adapter.HandleSentPacket(notice);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->data_in_flight.bytes(), static_cast<int64_t>(c.kept)) << c.what;
    EXPECT_EQ(info->send_time.ms(), 1000) << c.what;
    EXPECT_EQ(info->pacing_info.probe_cluster_id, -1) << c.what;
    // A second report for the same packet must not add its size again: 100 bytes in flight stay
    // 100 and do not become 200.
    notice.send_time_ms = 1500;
    info = adapter.HandleSentPacket(notice);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(adapter.BytesInFlight(), c.kept) << c.what;
    EXPECT_EQ(info->data_in_flight.bytes(), static_cast<int64_t>(c.kept)) << c.what;
    EXPECT_EQ(info->size.bytes(), static_cast<int64_t>(c.kept)) << c.what;
    EXPECT_EQ(info->send_time.ms(), 1500) << c.what;
  }
}

TEST_F(TransportFeedbackAdapterTest, SentNoticesWithoutKnownNumber) {
  adapter_.RecordPacket(0x1234, 0xFFFF, 100, PacingInfo());
  SentPacketNotice notice;  // no transport number
  notice.send_time_ms = 1;
  // A notice without a transport number and one for a number never recorded both give no info and
  // leave the count at zero.
  EXPECT_FALSE(adapter_.HandleSentPacket(notice));
  notice.transport_sequence_number = 77;
  EXPECT_FALSE(adapter_.HandleSentPacket(notice));
  EXPECT_EQ(adapter_.BytesInFlight(), 0u);
  // 0xFFFF is a number like any other.
  notice.transport_sequence_number = 0xFFFF;
  // Succeeds because a missing number is expressed by the empty optional and not by a reserved
  // value.
  const std::optional<SentPacketInfo> info = adapter_.HandleSentPacket(notice);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->send_time.ms(), 1);
  EXPECT_EQ(adapter_.BytesInFlight(), 100u);
}

TEST_F(TransportFeedbackAdapterTest, AcknowledgingRemovesEverythingUpToIt) {
  SendPackets(1, 5);
  EXPECT_EQ(adapter_.BytesInFlight(), 500u);
  // Packets 1 and 2 are listed as not received, yet acknowledging 3 takes them out of flight too:
  // 500 - 3 * 100 = 200. The prior figure is the one from before that removal.
  auto report = adapter_.HandleTransportFeedback(Feedback(1, {{3, 9000000}}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->prior_in_flight.bytes(), 500);
  EXPECT_EQ(report->data_in_flight.bytes(), 200);
  EXPECT_EQ(adapter_.BytesInFlight(), 200u);
  // An older number acknowledged later changes nothing.
  adapter_.HandleTransportFeedback(Feedback(2, {{2, 9010000}}));
  // Packet 2 lies below the highest number acknowledged so far, so its bytes were already taken
  // off and must not be subtracted twice.
  EXPECT_EQ(adapter_.BytesInFlight(), 200u);
}

TEST_F(TransportFeedbackAdapterTest, PaddingTableBySwitch) {
  for (int32_t mode : {0, 1}) {
    // Lives for one pass of the loop, so the switch is restored before the next mode is set, and
    // after the last.
    ScopedSwitch<int32_t> sw(TestSwitches().enable_padding_opt_mode, mode);
    // Both passes use numbers 2000 and 2001; the reset keeps records and offset of the first pass
    // out of the second.
    adapter_.Reset();
    SendPackets(2000, 2);
    auto report = adapter_.HandleTransportFeedback(Feedback(2000, {{2000, 1000000}, {2001, 1001000}}));
    ASSERT_TRUE(report);
    for (const auto& r : report->packet_feedbacks) {
      const uint16_t tseq = static_cast<uint16_t>(r.sent_packet.sequence_number);
      // With the switch on, packet 2000 comes back with RTP number 2500 and its ssrc. With it off,
      // both fields stay zero.
      EXPECT_EQ(r.sent_packet.rtp_sequence_number, mode ? 500 + tseq : 0) << mode;
      EXPECT_EQ(r.sent_packet.ssrc, mode ? 0x1234u : 0u) << mode;
    }
  }
}

TEST_F(TransportFeedbackAdapterTest, PaddingSlotOverwrittenByNumber2000Later) {
  ScopedSwitch<int32_t> sw(TestSwitches().enable_padding_opt_mode, 1);
  SendPackets(7, 1);
  // Numbers 2000 apart share a table slot, so this send replaces the entry of packet 7.
  SendPackets(2007, 1);  // same slot
  auto report = adapter_.HandleTransportFeedback(Feedback(7, {{7, 1000000}}));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->packet_feedbacks.size(), 1u);
  // The slot now belongs to 2007. The lookup for 7 must notice that and give 0, not the 2507 of
  // the other packet.
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.rtp_sequence_number, 0);
}

TEST_F(TransportFeedbackAdapterTest, LostAndSendlessEntries) {
  rtc::LogCapture log(rtc::LS_INFO);
  SendPackets(1, 1);
  adapter_.RecordPacket(1, 2, 100, PacingInfo());  // recorded, never sent
  // 3 and 4 were never recorded.
  auto report = adapter_.HandleTransportFeedback(Feedback(1, {{1, 1000000}, {2, 1002000}, {4, 1004000}}));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->packet_feedbacks.size(), 1u);
  EXPECT_TRUE(report->packet_feedbacks[0].receive_time.IsFinite());
  // Packets 2, 3 and 4 have no send time, so only their arrival times are passed on, with the
  // missing packet 3 first. The log line below speaks of two packets, so its count is not the size
  // of this list.
  ASSERT_EQ(report->sendless_arrival_times.size(), 3u);
  EXPECT_TRUE(report->sendless_arrival_times[0].IsPlusInfinity());  // 3, not received
  EXPECT_TRUE(report->sendless_arrival_times[1].IsFinite());
  EXPECT_EQ(log.Count("Failed to lookup send time for 2 packets. Send time history too small?"), 1u);
}

TEST_F(TransportFeedbackAdapterTest, ResetReseedsOffsetAndClearsInFlight) {
  SendPackets(1, 3);
  adapter_.HandleTransportFeedback(Feedback(1, {{1, 1000000}}));
  EXPECT_GT(adapter_.BytesInFlight(), 0u);
  adapter_.Reset();
  EXPECT_EQ(adapter_.BytesInFlight(), 0u);
  // -1 marks an offset that is not seeded yet.
  EXPECT_EQ(adapter_.current_offset_ms(), -1);
  EXPECT_TRUE(adapter_.LastFeedbackVector().empty());
  clock_.AdvanceTimeMilliseconds(777);
  SendPackets(4, 1);
  const int64_t now = clock_.TimeInMilliseconds();
  adapter_.HandleTransportFeedback(Feedback(4, {{4, 99000000}}));
  // The remote clock jumps from 1 s to 99 s between the two feedbacks. Seeding anew ignores the
  // jump; without the reset it would have been added to the offset.
  EXPECT_EQ(adapter_.current_offset_ms(), now);
}

TEST_F(TransportFeedbackAdapterTest, RecordsAgeOutAfterSixtySeconds) {
  SendPackets(1, 2);  // created at start and start + 10 ms
  // Two sends have moved the clock to start + 20 ms, so this brings it to start + 60000 ms.
  clock_.AdvanceTimeMilliseconds(59980);
  SendPackets(3, 1);  // at start + 60000: packet 1 is exactly at the limit
  EXPECT_TRUE(adapter_.history().FindRecord(1));
  // Recording packet 4 finds packet 1 aged 60010 ms and drops it, while packet 2 is at exactly
  // 60000 ms and stays. The limit itself still counts as young enough.
  SendPackets(4, 1);  // at start + 60010
  EXPECT_FALSE(adapter_.history().FindRecord(1));
  EXPECT_TRUE(adapter_.history().FindRecord(2));
  // Four packets of 100 bytes were sent, and the one that aged out no longer counts as in flight.
  EXPECT_EQ(adapter_.BytesInFlight(), 300u);
}

// Counts recorded packets and keeps the size of the latest feedback vector, which is enough to
// show whether the adapter calls it once, twice or not at all.
class CountingObserver : public PacketFeedbackObserver {
 public:
  void OnPacketRecorded(uint32_t, uint16_t) override { ++recorded; }
  void OnFeedbackVector(const std::vector<SentPacketRecord>& v) override { last_size = v.size(); }
  int recorded = 0;
  size_t last_size = 0;
};

TEST_F(TransportFeedbackAdapterTest, ObserverRegistration) {
  CountingObserver o;
  adapter_.RegisterFeedbackObserver(nullptr);
  adapter_.RegisterFeedbackObserver(&o);
  // Registering twice must not double the calls: two packets give two notifications, not four. The
  // null registration above is ignored.
  adapter_.RegisterFeedbackObserver(&o);
  SendPackets(1, 2);
  EXPECT_EQ(o.recorded, 2);
  adapter_.HandleTransportFeedback(Feedback(1, {{2, 1000000}}));
  // Packet 1 is a gap in this feedback, but the vector handed to the observer includes gaps, so
  // its size is 2.
  EXPECT_EQ(o.last_size, 2u);
  adapter_.DeregisterFeedbackObserver(&o);
  adapter_.DeregisterFeedbackObserver(&o);
  SendPackets(3, 1);
  EXPECT_EQ(o.recorded, 2);
}

// Bytes in flight are read without the history's lock while the feedback
// path writes them; run under ThreadSanitizer this must stay silent.
TEST_F(TransportFeedbackAdapterTest, BytesInFlightReadableFromAnotherThread) {
  std::atomic<bool> done{false};
  std::atomic<size_t> seen_max{0};
  // The lambda refers to locals and the fixture, so the thread has to be joined before the test
  // ends. A fatal assertion between here and the join would return early and destroy a joinable
  // thread, which terminates the program.
  std::thread reader([&] {
    while (!done.load()) {
      const size_t v = adapter_.BytesInFlight();
      // Only this thread writes seen_max, so the separate load and store cannot lose an update.
      if (v > seen_max.load()) seen_max = v;
    }
  });
  for (int round = 0; round < 200; ++round) {
    const uint16_t first = static_cast<uint16_t>(round * 10);
    SendPackets(first, 10, 100, 1);
    std::vector<std::pair<uint16_t, int64_t>> rx;
    for (int i = 0; i < 10; ++i) rx.push_back({static_cast<uint16_t>(first + i), 1000000 + i * 1000});
    // Each round acknowledges all ten of its packets before the next round sends. At most 10 * 100
    // = 1000 bytes are in flight at once, which is the bound checked at the end.
    adapter_.HandleTransportFeedback(Feedback(first, rx, static_cast<uint8_t>(round)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(adapter_.BytesInFlight(), 0u);
  EXPECT_LE(seen_max.load(), 1000u);
}

}  // namespace
}  // namespace webrtc_qos

namespace webrtc_qos {
namespace {
TEST_F(TransportFeedbackAdapterTest, FeedbackAcrossSequenceWrap) {
  // Sixteen numbers, 0xFFF0 to 0xFFFF, come before the wrap and 0 to 3 after it.
  SendPackets(0xfff0, 20);
  std::vector<std::pair<uint16_t, int64_t>> rx;
  for (int i = 0; i < 20; ++i) rx.push_back({static_cast<uint16_t>(0xfff0 + i), 1000000 + i * 10000});
  auto report = adapter_.HandleTransportFeedback(Feedback(0xfff0, rx));
  ASSERT_TRUE(report);
  // 0xFFFF is marked sent like its neighbours.
  ASSERT_EQ(report->packet_feedbacks.size(), 20u);
  EXPECT_TRUE(report->sendless_arrival_times.empty());
  for (size_t i = 0; i < report->packet_feedbacks.size(); ++i) {
    // Report numbers are unwrapped: the packet sent as 0 appears as 0x10000 and the last one as
    // 0x10003, so they keep rising across the wrap.
    EXPECT_EQ(report->packet_feedbacks[i].sent_packet.sequence_number, 0xfff0 + static_cast<int64_t>(i)) << i;
  }
  EXPECT_EQ(adapter_.BytesInFlight(), 0u);
}
}  // namespace
}  // namespace webrtc_qos
