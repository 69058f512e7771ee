/*
 * Exercises the queue through its public calls, on a simulated clock that moves when a test
 * advances it. The fixture builds packets with rising enqueue orders and drains the queue into a
 * list of sequence numbers, which makes order and survivors easy to compare. Log capture serves as
 * a second check, for refused duplicates, drop summaries and the absence of count mismatches.
 */
#include "realtime/pacing/paced_packet_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace paced_sender {
namespace {

// Sets the global duplicate switch for one scope and restores the former value on exit, so a test
// can't leak its setting into the next.
class NoDupSwitch {
 public:
  explicit NoDupSwitch(bool on)
      : saved_(DoveZodeveZuzozi::qos_config.enable_pace_sender_no_dup.load()) {
    DoveZodeveZuzozi::qos_config.enable_pace_sender_no_dup = on;
  }
  ~NoDupSwitch() { DoveZodeveZuzozi::qos_config.enable_pace_sender_no_dup = saved_; }

 private:
  bool saved_;
};

class PacketQueueTest : public ::testing::Test {
 protected:
  // Each call takes the next enqueue order, so otherwise equal packets leave in the order they
  // were made. The enqueue time is the clock's current time.
  Packet Make(uint16_t seq, int32_t priority = 3, bool retransmission = false,
              int64_t capture_ms = 100, uint32_t frame_type = 4, int32_t tid = 0, bool ltr = false,
              uint64_t bytes = 1000, bool marker = true, int64_t resend = 0) {
    return Packet(priority, 1234, seq, capture_ms, clock_.TimeInMilliseconds(), bytes,
                  retransmission, order_++, marker, resend, frame_type, tid, ltr);
  }
  std::vector<uint16_t> PopAll() {
    std::vector<uint16_t> out;
    while (!queue_.Empty()) {
      const Packet& p = queue_.BeginPop();
      // The number is copied first because FinalizePop destroys the packet that p refers to.
      out.push_back(p.sequence_number);
      queue_.FinalizePop(p);
    }
    return out;
  }

  webrtc::SimulatedClock clock_{1'000'000'000};
  PacketQueue queue_{&clock_};
  uint64_t order_ = 0;
};

TEST_F(PacketQueueTest, PriorityOrder) {
  queue_.Push(Make(1, 3, false, 50));
  queue_.Push(Make(2, 2, false, 200));   // more urgent priority
  queue_.Push(Make(3, 3, true, 300));    // retransmission, captured later
  queue_.Push(Make(4, 3, false, 50));    // same as 1, inserted later
  queue_.Push(Make(5, 3, false, 40));    // captured earlier
  queue_.Push(Make(6, 0, false, 900));
  // 6 and 2 win on priority. Among the rest 3 leads as a retransmission despite its late capture,
  // 5 has the earliest capture, and 1 precedes 4 by enqueue order alone.
  EXPECT_EQ((std::vector<uint16_t>{6, 2, 3, 5, 1, 4}), PopAll());
  EXPECT_EQ(0u, queue_.SizeInBytes());
}

TEST_F(PacketQueueTest, CancelPopGivesSamePacketAgain) {
  queue_.Push(Make(1));
  queue_.Push(Make(2));
  const Packet& first = queue_.BeginPop();
  EXPECT_EQ(1, first.sequence_number);
  // The popped packet has left the heap but not the list, hence one packet yet 2000 bytes.
  EXPECT_EQ(1u, queue_.SizeInPackets());
  EXPECT_EQ(2000u, queue_.SizeInBytes());  // still in the list
  queue_.CancelPop(first);
  const Packet& again = queue_.BeginPop();
  EXPECT_EQ(1, again.sequence_number);
  queue_.FinalizePop(again);
  EXPECT_EQ((std::vector<uint16_t>{2}), PopAll());
}

TEST_F(PacketQueueTest, NoDupRefusesQueuedNumberUntilSent) {
  NoDupSwitch sw(true);
  rtc::LogCapture log;
  queue_.Push(Make(7));
  queue_.Push(Make(7));
  EXPECT_EQ(1u, queue_.SizeInPackets());
  EXPECT_EQ(1u, log.Count("PacketQueue::Push failed, can not AddtoDupeSet "));
  EXPECT_EQ((std::vector<uint16_t>{7}), PopAll());
  // Sending 7 released its number, so the same number is accepted again.
  queue_.Push(Make(7));
  EXPECT_EQ(1u, queue_.SizeInPackets());
}

TEST_F(PacketQueueTest, NoDupOffQueuesDuplicates) {
  NoDupSwitch sw(false);
  queue_.Push(Make(7));
  queue_.Push(Make(7));
  EXPECT_EQ(2u, queue_.SizeInPackets());
}

TEST_F(PacketQueueTest, AudioResendCopiesByRound) {
  NoDupSwitch sw(true);
  rtc::LogCapture log;
  // Frame type 1 with the retransmission flag selects the audio resend set; the argument is the
  // resend round.
  auto audio = [&](int64_t resend) { return Make(9, 2, true, 100, 1, -1, false, 100, true, resend); };
  queue_.Push(audio(4));
  queue_.Push(audio(4));
  queue_.Push(audio(4));
  EXPECT_EQ(3u, queue_.SizeInPackets());
  // Round 5 is refused while copies of round 4 wait, and accepted further down once all three have
  // been popped.
  queue_.Push(audio(5));
  EXPECT_EQ(3u, queue_.SizeInPackets());
  EXPECT_EQ(1u, log.Count("can not AddToAudioResendDupeSet "));
  PopAll();
  queue_.Push(audio(5));
  EXPECT_EQ(1u, queue_.SizeInPackets());
}

TEST_F(PacketQueueTest, DropLayerTwoRemovesExactlyLayerTwo) {
  rtc::LogCapture log;
  uint16_t seq = 0;
  // Sequence numbers 0 to 6 take these layers in turn, so layer 2 holds 2, 3 and 6, and the
  // expected survivors are 0, 1, 4 and 5.
  for (int tid : {0, 1, 2, 2, 1, 0, 2}) queue_.Push(Make(seq++, 3, false, 100, 4, tid));
  EXPECT_EQ(3u, queue_.count_by_temporal_id(2));
  queue_.DropByTemporalId(2, clock_.TimeInMilliseconds());
  EXPECT_EQ(4u, queue_.SizeInPackets());
  EXPECT_EQ(0u, queue_.count_by_temporal_id(2));
  EXPECT_EQ(0u, log.Count("error"));
  EXPECT_EQ(1u, log.Count("drop tid:2 drop count:3 not drop count:4"));
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 4, 5}), PopAll());
}

TEST_F(PacketQueueTest, DropLayerZeroKeepsKeyLtrAndUpperLayers) {
  rtc::LogCapture log;
  queue_.Push(Make(1, 3, false, 100, 3, 0));         // key frame
  queue_.Push(Make(2, 3, false, 100, 4, 0, true));   // LTR
  queue_.Push(Make(3, 3, false, 100, 4, 0));         // droppable
  queue_.Push(Make(4, 3, false, 100, 4, 1));
  queue_.Push(Make(5, 3, false, 100, 4, 2));
  queue_.Push(Make(6, 3, false, 100, 4, 0));         // droppable
  // Four packets are in layer 0, but the key frame and the LTR packet are not droppable, which
  // leaves 3 and 6.
  EXPECT_EQ(2u, queue_.t0_not_key_not_ltr_count());
  queue_.DropByTemporalId(0, clock_.TimeInMilliseconds());
  EXPECT_EQ(0u, queue_.t0_not_key_not_ltr_count());
  EXPECT_EQ(0u, log.Count("error"));
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 4, 5}), PopAll());
}

TEST_F(PacketQueueTest, DropAbsentLayerChangesNothing) {
  rtc::LogCapture log;
  queue_.Push(Make(1, 3, false, 100, 4, 0));
  queue_.Push(Make(2, 3, false, 100, 4, 2));
  queue_.DropByTemporalId(1, clock_.TimeInMilliseconds());
  EXPECT_EQ(1u, log.Count("drop tid but is not frame not drop tid:1 count:2 t_count:0"));
  EXPECT_EQ(2u, queue_.SizeInPackets());
  // The early return comes before anything is written to the drop map.
  EXPECT_EQ(0u, queue_.drop_map_ssrcs());
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), PopAll());
}

TEST_F(PacketQueueTest, DroppedRetransmissionRecognisedForThreeSeconds) {
  queue_.Push(Make(1, 3, false, 100, 4, 2, false, 1100));
  queue_.Push(Make(2, 3, false, 100, 4, 2, false, 1100));
  const int64_t drop_ms = clock_.TimeInMilliseconds();
  queue_.DropByTemporalId(2, drop_ms);
  EXPECT_TRUE(queue_.Empty());
  EXPECT_TRUE(queue_.IsDroppedRetransmission(4, 1234, 1, 1100, drop_ms + 500));
  // One byte of difference in size is enough to reject a match; the next two checks vary the type
  // and the SSRC.
  EXPECT_FALSE(queue_.IsDroppedRetransmission(4, 1234, 1, 1099, drop_ms + 500));
  EXPECT_FALSE(queue_.IsDroppedRetransmission(3, 1234, 1, 1100, drop_ms + 500));
  EXPECT_FALSE(queue_.IsDroppedRetransmission(4, 99, 1, 1100, drop_ms + 500));
  // This call triggers a cleaning, yet the record is exactly 3000 ms old and survives. The next
  // cleaning needs more than another 1000 ms, which is why the last query uses 4002.
  EXPECT_TRUE(queue_.IsDroppedRetransmission(4, 1234, 2, 1100, drop_ms + 3000));
  // Cleaned at most once a second; records older than 3 s then go.
  EXPECT_FALSE(queue_.IsDroppedRetransmission(4, 1234, 2, 1100, drop_ms + 4002));
  EXPECT_EQ(0u, queue_.drop_map_ssrcs());
}

TEST_F(PacketQueueTest, DropMapIsBounded) {
  rtc::LogCapture log(rtc::LS_INFO);
  int64_t now = clock_.TimeInMilliseconds();
  for (uint32_t ssrc = 1; ssrc <= 11; ++ssrc) {
    queue_.Push(Packet(3, ssrc, 1, 100, now, 10, false, order_++, true, 0, 4, 2, false));
  }
  queue_.DropByTemporalId(2, now);
  // The first recorded drop triggers a cleaning while one SSRC is present. The others fall in the
  // same millisecond and are not checked, so the map can reach 11, one over the limit.
  EXPECT_EQ(11u, queue_.drop_map_ssrcs());
  // The call is made for its cleaning: 1001 ms is the first moment at which another one may run.
  queue_.IsDroppedRetransmission(4, 1, 1, 10, now + 1001);
  EXPECT_EQ(0u, queue_.drop_map_ssrcs());
  EXPECT_EQ(1u, log.Count("ClearOldDropMap too big size 11"));

  // The last cleaning was 1001 ms after the start, so a drop at 2000 ms is still within its
  // interval and the 2001 records build up unchecked.
  now += 2000;
  for (int i = 0; i < 2001; ++i)
    queue_.Push(Packet(3, 5, static_cast<uint16_t>(i), 100, now, 10, false, order_++, true, 0, 4,
                       2, false));
  queue_.DropByTemporalId(2, now);
  EXPECT_EQ(2001u, queue_.drop_records(5));
  queue_.IsDroppedRetransmission(4, 5, 1, 10, now + 1001);
  EXPECT_EQ(0u, queue_.drop_records(5));
  EXPECT_EQ(1u, log.Count("ClearOldDropMap buffer too big clear all ssrc:5 size:2001"));
}

TEST_F(PacketQueueTest, DroppedAndClearedPacketsCountAsOut) {
  queue_.Push(Make(1, 3, false, 100, 3, 0, false, 500, true));   // key frame end
  queue_.Push(Make(2, 3, false, 100, 4, 0, false, 400, true));   // t0 frame end
  queue_.Push(Make(3, 3, false, 100, 4, 2, false, 300, false));  // upper, not last
  queue_.Push(Make(4, 3, false, 100, 4, 2, false, 200, true));   // upper frame end
  QueueCounters& c = queue_.counters();
  EXPECT_EQ(1400u, c.bytes_in);
  EXPECT_EQ(1u, c.keyltr_frames_in);
  EXPECT_EQ(1u, c.t0_frames_in);
  EXPECT_EQ(1u, c.upper_frames_in);
  // Packets 3 and 4 bring 300 + 200 bytes, but just one of them carries the marker, so they count
  // as one upper frame.
  EXPECT_EQ(500u, c.upper_bytes_in);
  queue_.DropByTemporalId(2, clock_.TimeInMilliseconds());
  EXPECT_EQ(500u, c.bytes_out);
  EXPECT_EQ(1u, c.upper_frames_out);
  EXPECT_EQ(500u, c.upper_bytes_out);
  // Clearing adds the remaining 500 and 400 bytes to the 500 already dropped, which gives the 1400
  // that came in.
  queue_.Clear();
  EXPECT_EQ(1400u, c.bytes_out);
  EXPECT_EQ(1u, c.keyltr_frames_out);
  EXPECT_EQ(500u, c.keyltr_bytes_out);
  EXPECT_EQ(1u, c.t0_frames_out);
  EXPECT_EQ(0u, queue_.SizeInBytes());
}

TEST_F(PacketQueueTest, QueueTimeAverages) {
  queue_.Push(Make(1));
  clock_.AdvanceTimeMilliseconds(10);
  queue_.Push(Make(2));
  clock_.AdvanceTimeMilliseconds(10);
  queue_.UpdateQueueTime(clock_.TimeInMilliseconds());
  EXPECT_EQ(15, queue_.AverageQueueTimeMs());  // (20 + 10) / 2
  // The earliest packet was queued at the start, two steps of 10 ms ago.
  EXPECT_EQ(clock_.TimeInMilliseconds() - 20, *queue_.OldestEnqueueTimeMs());
  const Packet& p = queue_.BeginPop();
  queue_.FinalizePop(p);
  // Removing the first packet takes its 20 ms out of the sum of 30, leaving 10 for the one that
  // remains.
  EXPECT_EQ(10, queue_.AverageQueueTimeMs());
  PopAll();
  EXPECT_EQ(0, queue_.AverageQueueTimeMs());
  EXPECT_FALSE(queue_.OldestEnqueueTimeMs());
}

}  // namespace
}  // namespace paced_sender
}  // namespace webrtc_qos
