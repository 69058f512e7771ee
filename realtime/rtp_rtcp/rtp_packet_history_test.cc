/*
 * Checks RtpPacketHistory through its public methods, with a simulated clock that moves only when
 * a test advances it, so each age and interval is exact to the millisecond. The fixture holds the
 * clock, the config and one history, which refuses packets until SetStorePacketsStatus gives it a
 * ring. Tests then store packets, fetch them as the pacer or as a NACK would, and read the slot
 * counters back through GetSlotState. The last test sets the media padding choice against a slow
 * model of the same rule over random operations.
 */
#include "realtime/rtp_rtcp/rtp_packet_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/random.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"

namespace webrtc_qos {
namespace {

// Passed as the minimum elapsed time of a resend. Tests step the clock by exactly this much, or by
// one less, to hit both sides of the limit.
constexpr int64_t kResendIntervalMs = 100;

class RtpPacketHistoryTest : public ::testing::Test {
 protected:
  // The clock is built from microseconds, hence the factor: 10000 ms becomes 10000000. The
  // parameter lets a derived fixture start at a much later time.
  explicit RtpPacketHistoryTest(int64_t start_ms = 10000)
      : clock_(start_ms * 1000), history_(&clock_, &config_) {
    // Packets stored in the creation millisecond count as dropped from the
    // pacer queue; store later.
    clock_.AdvanceTimeMilliseconds(1);
  }

  // The capture time stays unset, which one test relies on. The SSRC 0x1234 is the 4660 expected
  // in the log text.
  static std::unique_ptr<RtpPacketToSend> Packet(uint16_t seq, size_t payload_size = 100) {
    auto packet = std::make_unique<RtpPacketToSend>(nullptr, 1500, 4);
    packet->SetSequenceNumber(seq);
    packet->SetSsrc(0x1234);
    packet->SetPayloadSize(payload_size);
    return packet;
  }

  // Storage type 1 permits resends. With `sent` true the slot may later be overwritten; with false
  // its send time stays 0, and a ring below full size grows rather than lose the packet.
  void Put(uint16_t seq, size_t payload_size = 100, bool sent = true) {
    history_.PutRtpPacket(Packet(seq, payload_size), 1, sent);
  }

  // Fetches as a NACK does: subject to the resend interval, the age limit and the storage type,
  // and counted in send_cnt.
  std::unique_ptr<RtpPacketToSend> Nack(uint16_t seq) {
    return history_.GetPacketAndSetSendTime(seq, kResendIntervalMs, true, false);
  }

  // If the number is not held, the expectation fails but the test runs on with a default state, so
  // later checks on that state may fail too.
  RtpPacketHistory::SlotState State(uint16_t seq) {
    RtpPacketHistory::SlotState state;
    EXPECT_TRUE(history_.GetSlotState(seq, &state)) << seq;
    return state;
  }

  // The history keeps pointers to the clock and the config, so both are declared before it: they
  // are built first and destroyed last.
  webrtc::SimulatedClock clock_;
  QosEngineConfig config_;
  RtpPacketHistory history_;
};

TEST_F(RtpPacketHistoryTest, StoringIntoADisabledHistoryDropsThePacketWithAWarning) {
  rtc::LogCapture log(rtc::LS_WARNING);
  Put(7);
  EXPECT_EQ(1u, log.Count("<ZIDU> rtp history not ready ssrc=4660, seq=7"));
  EXPECT_EQ(nullptr, history_.GetPacketAndSetSendTime(7, 0, false, false));
}

// Packet 600 would land on slot 0, whose packet has not been sent. The ring grows from 600 to 900
// slots instead, and the new packet takes index 600, the first added slot.
TEST_F(RtpPacketHistoryTest, AnUnsentPacketInTheSlotToOverwriteMakesTheRingGrow) {
  history_.SetStorePacketsStatus(true, 600);
  for (uint16_t seq = 0; seq < 600; ++seq) Put(seq, 100, /*sent=*/false);
  EXPECT_EQ(600u, history_.capacity());
  Put(600, 100, false);
  EXPECT_EQ(900u, history_.capacity());
  EXPECT_EQ(600u, State(600).index);
  // The unsent packet that would have been overwritten is still there.
  EXPECT_NE(nullptr, history_.GetPacketAndSetSendTime(0, 0, false, false));
  EXPECT_NE(nullptr, history_.GetPacketAndSetSendTime(600, 0, false, false));
}

// The same load as above, but already sent: packet 600 wraps to slot 0 and packet 0 is lost, with
// the capacity unchanged.
TEST_F(RtpPacketHistoryTest, SentPacketsAreOverwrittenWithoutGrowing) {
  history_.SetStorePacketsStatus(true, 600);
  for (uint16_t seq = 0; seq < 601; ++seq) Put(seq);
  EXPECT_EQ(600u, history_.capacity());
  EXPECT_EQ(0u, State(600).index);
  EXPECT_EQ(nullptr, history_.GetPacketAndSetSendTime(0, 0, false, false));
}

// At kMaxCapacity the ring cannot grow any more, so the 9601st packet replaces packet 0 although
// that one was never sent. Packet 1 shows that only a single slot was given up.
TEST_F(RtpPacketHistoryTest, AFullSizedRingOverwritesEvenUnsentPackets) {
  history_.SetStorePacketsStatus(true, RtpPacketHistory::kMaxCapacity);
  for (uint16_t seq = 0; seq < 9601; ++seq) Put(seq, 10, /*sent=*/false);
  EXPECT_EQ(RtpPacketHistory::kMaxCapacity, history_.capacity());
  EXPECT_EQ(0u, State(9600).index);
  EXPECT_EQ(nullptr, history_.GetPacketAndSetSendTime(0, 0, false, false));
  EXPECT_NE(nullptr, history_.GetPacketAndSetSendTime(1, 0, false, false));
}

TEST_F(RtpPacketHistoryTest, LookupFindsPacketsOutOfOrderAndAcrossTheWrap) {
  history_.SetStorePacketsStatus(true, 10);
  for (uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) Put(seq);
  for (uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) {
    auto packet = history_.GetPacketAndSetSendTime(seq, 0, false, false);
    ASSERT_NE(nullptr, packet) << seq;
    EXPECT_EQ(seq, packet->SequenceNumber());
  }
  // This goes into slot 6, right behind number 2 in slot 5, though the numbers are 38 apart. A
  // lookup that trusted only the distance between numbers would miss it in a ring of ten.
  Put(40);  // out of order
  EXPECT_NE(nullptr, history_.GetPacketAndSetSendTime(40, 0, false, false));
  EXPECT_EQ(nullptr, history_.GetPacketAndSetSendTime(3, 0, false, false));
}

TEST_F(RtpPacketHistoryTest, FetchedCopiesShareTheBytesAndCarryTheSendAttributes) {
  history_.SetStorePacketsStatus(true, 10);
  auto packet = Packet(5);
  packet->frame_type = 3;
  packet->temporal_id = 1;
  packet->ltr_recovery = true;
  packet->capture_time_ms = 1234;
  // Taken before the move below, after which `packet` is null.
  const uint8_t* bytes = packet->data();
  history_.PutRtpPacket(std::move(packet), 1, true);
  auto copy = history_.GetPacketAndSetSendTime(5, 0, false, false);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(bytes, copy->data());
  EXPECT_EQ(3u, copy->frame_type);
  EXPECT_EQ(1u, copy->temporal_id);
  EXPECT_TRUE(copy->ltr_recovery);
  EXPECT_EQ(1234, copy->capture_time_ms);
}

// The clock stands still between the store and the fetch, so the current time is also the store
// time.
TEST_F(RtpPacketHistoryTest, AMissingCaptureTimeBecomesTheStoreTime) {
  history_.SetStorePacketsStatus(true, 10);
  Put(5);
  EXPECT_EQ(clock_.TimeInMilliseconds(),
            history_.GetPacketAndSetSendTime(5, 0, false, false)->capture_time_ms);
}

// The first NACK succeeds in the very millisecond of the store, so the interval runs from the last
// resend and not from the first send. The refusal at 99 ms must not restart it, or the request at
// 100 ms would fail as well.
TEST_F(RtpPacketHistoryTest, ASecondNackWithinTheIntervalGetsNothing) {
  history_.SetStorePacketsStatus(true, 10);
  Put(5);
  EXPECT_NE(nullptr, Nack(5));
  clock_.AdvanceTimeMilliseconds(kResendIntervalMs - 1);
  EXPECT_EQ(nullptr, Nack(5));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_NE(nullptr, Nack(5));
}

// With the switch on, packet 5 gets two resends and the third request is refused. With it off,
// packet 6 gets all three. send_cnt is 3 both times, because a refused request is counted too.
TEST_F(RtpPacketHistoryTest, TheCountSwitchRefusesTheThirdResend) {
  history_.SetStorePacketsStatus(true, 10);
  Put(5);
  Put(6);
  for (uint8_t flags : {1, 0}) {
    config_.limit_flags = flags;
    const uint16_t seq = flags ? 5 : 6;
    EXPECT_NE(nullptr, Nack(seq));
    clock_.AdvanceTimeMilliseconds(kResendIntervalMs);
    EXPECT_NE(nullptr, Nack(seq));
    clock_.AdvanceTimeMilliseconds(kResendIntervalMs);
    EXPECT_EQ(flags == 0, Nack(seq) != nullptr) << "switch " << int{flags};
    EXPECT_EQ(3, State(seq).send_cnt);
  }
}

TEST_F(RtpPacketHistoryTest, ANackForAPacketPastTheAgeLimitIsRefused) {
  rtc::LogCapture log;
  history_.SetStorePacketsStatus(true, 10);
  Put(5);
  clock_.AdvanceTimeMilliseconds(1600);
  EXPECT_EQ(nullptr, Nack(5));
  EXPECT_EQ(1u, log.Count("<ZIDU> nack: skip seq 5 for timeout:"));
  // The count is taken even though the request is refused.
  EXPECT_EQ(1, State(5).send_cnt);
  // The history reads the config through its pointer, so the new limit holds for the next fetch.
  // The packet is still 1600 ms old, and the earlier refusal started no resend interval, or this
  // request in the same millisecond would fail.
  config_.nack_age_limit_ms = kLynxNackAgeLimitMs;
  EXPECT_NE(nullptr, Nack(5));
}

// Storage type 0 blocks resends only; the pacer fetch still gets the packet.
TEST_F(RtpPacketHistoryTest, RetransmissionsAreRefusedForNeverRetransmitAndDroppedPackets) {
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(5), 0, true);
  EXPECT_EQ(nullptr, Nack(5));
  EXPECT_NE(nullptr, history_.GetPacketAndSetSendTime(5, 0, false, false));
  Put(6);
  // The delete time equals the store time of packet 6, and that already counts as dropped. Packet
  // 7 has to be stored at least a millisecond later to be resendable.
  history_.SetLastQueueDeleteTime(clock_.TimeInMilliseconds());
  EXPECT_EQ(nullptr, Nack(6));
  clock_.AdvanceTimeMilliseconds(1);
  Put(7);
  EXPECT_NE(nullptr, Nack(7));
}

// A fetch without `retransmit` raises total_send_count and leaves send_cnt alone, which counts
// NACK requests.
TEST_F(RtpPacketHistoryTest, ThePacerFetchCountsSendsAndStampsTheSendTime) {
  history_.SetStorePacketsStatus(true, 10);
  Put(5, 100, false);
  EXPECT_EQ(0, State(5).send_time);
  clock_.AdvanceTimeMilliseconds(20);
  EXPECT_NE(nullptr, history_.GetPacketAndSetSendTime(5, 0, false, false));
  EXPECT_EQ(clock_.TimeInMilliseconds(), State(5).send_time);
  EXPECT_EQ(1, State(5).total_send_count);
  EXPECT_EQ(0, State(5).send_cnt);
}

// Packet 2 is stored 10 ms after packet 1 so that it is newer than the marker. Its NACK at age 700
// is one short of kNackTimeOutAgeMs and marks nothing; the one at age 800 does. Reading the flag
// clears it.
TEST_F(RtpPacketHistoryTest, ALateNackMarksATimeOutOncePerMarker) {
  history_.SetStorePacketsStatus(true, 10);
  Put(1);
  clock_.AdvanceTimeMilliseconds(10);
  Put(2);
  clock_.AdvanceTimeMilliseconds(700);
  EXPECT_NE(nullptr, Nack(2));
  EXPECT_FALSE(history_.GetAndClearNackResTimeOut());
  clock_.AdvanceTimeMilliseconds(kResendIntervalMs);
  EXPECT_NE(nullptr, Nack(2));
  EXPECT_TRUE(history_.GetAndClearNackResTimeOut());
  EXPECT_FALSE(history_.GetAndClearNackResTimeOut());
  // Packets stored before the marker moved do not mark it again.
  clock_.AdvanceTimeMilliseconds(kResendIntervalMs);
  // Only the flag matters here, so the result of the fetch is left unchecked.
  Nack(2);
  EXPECT_FALSE(history_.GetAndClearNackResTimeOut());
}

// Clock milliseconds beyond the signed 32-bit range.
class RtpPacketHistoryLongUptimeTest : public RtpPacketHistoryTest {
 protected:
  // The start lies above the largest int32_t, so a marker or age cut to 32 bits would turn
  // negative and break the comparisons. The shift is done in int64_t because the value does not
  // fit a 32-bit int.
  RtpPacketHistoryLongUptimeTest() : RtpPacketHistoryTest((int64_t{1} << 31) + 5000) {}
};

// Packet 2 is NACKed at age 810, which marks a time-out and moves the marker to the present.
// Packet 3 is 800 ms old, also past the limit, but older than the marker. Packet 4 is stored after
// the marker and marks again at exactly 701 ms, so the limit is inclusive.
TEST_F(RtpPacketHistoryLongUptimeTest, TheNackTimeOutStillWorks) {
  history_.SetStorePacketsStatus(true, 10);
  Put(1);
  EXPECT_GT(history_.nack_marker_time(), int64_t{1} << 31);
  clock_.AdvanceTimeMilliseconds(10);
  Put(2);
  clock_.AdvanceTimeMilliseconds(10);
  Put(3);
  clock_.AdvanceTimeMilliseconds(800);
  EXPECT_NE(nullptr, Nack(2));
  EXPECT_TRUE(history_.GetAndClearNackResTimeOut());
  EXPECT_EQ(clock_.TimeInMilliseconds(), history_.nack_marker_time());
  // Packet 3 was stored before the marker moved: no second time-out.
  EXPECT_NE(nullptr, Nack(3));
  EXPECT_FALSE(history_.GetAndClearNackResTimeOut());
  clock_.AdvanceTimeMilliseconds(10);
  Put(4);
  clock_.AdvanceTimeMilliseconds(701);
  EXPECT_NE(nullptr, Nack(4));
  EXPECT_TRUE(history_.GetAndClearNackResTimeOut());
}

// Numbers compare modulo 65536: 0 is one step ahead of 65535, while 65534 is two steps behind 0.
TEST_F(RtpPacketHistoryTest, HighestSequenceNumberFollowsSerialOrder) {
  history_.SetStorePacketsStatus(true, 10);
  Put(65535);
  Put(0);
  EXPECT_EQ(0, history_.highest_seq());
  Put(65534);  // older
  EXPECT_EQ(0, history_.highest_seq());
  Put(32768);  // exactly half the space ahead: the larger number wins
  EXPECT_EQ(32768, history_.highest_seq());
}

// Sizes include the 12-byte RTP header, so the packets count as 300 and 700 bytes. A request for
// 500 is 200 away from both and the lower slot wins; 650 is 50 away from the second. By payload
// alone, 288 and 688, the first request would pick packet 2.
TEST_F(RtpPacketHistoryTest, BestFittingPacketIsTheClosestInSizeLowestSlotOnTies) {
  history_.SetStorePacketsStatus(true, 10);
  EXPECT_EQ(nullptr, history_.GetBestFittingPacket(500));
  Put(1, 300 - 12);
  Put(2, 700 - 12);
  // One byte under kMinPaddingBytes gives nothing, even with packets held.
  EXPECT_EQ(nullptr, history_.GetBestFittingPacket(49));
  auto best = history_.GetBestFittingPacket(500);
  ASSERT_NE(nullptr, best);
  EXPECT_EQ(1, best->SequenceNumber());
  EXPECT_EQ(2, history_.GetBestFittingPacket(650)->SequenceNumber());
}

// With 1000-byte payloads, 5000 bytes take five passes. 20000 would need twenty but stop at
// kMediaPaddingPasses, and a request for 1 byte still costs a whole packet.
TEST_F(RtpPacketHistoryTest, MediaPaddingRepeatsAPacketOncePerPass) {
  const struct {
    size_t bytes;
    size_t entries;
  } kCases[] = {{5000, 5}, {20000, 10}, {1, 1}};
  for (const auto& c : kCases) {
    // Each case needs a history of its own, as pad_media_cnt persists between requests and would
    // shift the next result.
    RtpPacketHistory history(&clock_, &config_);
    clock_.AdvanceTimeMilliseconds(1);
    history.SetStorePacketsStatus(true, 10);
    history.PutRtpPacket(Packet(5, 1000), 1, true);
    // This fetch makes total_send_count non-zero, without which the packet is not eligible for
    // media padding.
    history.GetPacketAndSetSendTime(5, 0, false, false);
    std::vector<uint16_t> out;
    EXPECT_EQ(0, history.GetBestMediaPaddingSN(&out, c.bytes, 100));
    EXPECT_EQ(std::vector<uint16_t>(c.entries, 5), out) << c.bytes;
    RtpPacketHistory::SlotState state;
    ASSERT_TRUE(history.GetSlotState(5, &state));
    EXPECT_EQ(static_cast<int32_t>(c.entries), state.pad_media_cnt);
  }
}

// The first request takes 3, 2 and 1, newest first, for 300 bytes against 250. Once packet 2 has
// arrived the walk ends there, so packet 1 is out of reach. Packet 3 already has a count of 1:
// pass 1 skips it, passes 2 and 3 take it, and 150 bytes are covered.
TEST_F(RtpPacketHistoryTest, MediaPaddingPrefersLessPaddedPacketsAndStopsAtArrivals) {
  history_.SetStorePacketsStatus(true, 10);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    Put(seq, 100);
    history_.GetPacketAndSetSendTime(seq, 0, false, false);
  }
  std::vector<uint16_t> out;
  EXPECT_EQ(0, history_.GetBestMediaPaddingSN(&out, 250, 100));
  EXPECT_EQ((std::vector<uint16_t>{3, 2, 1}), out);
  out.clear();
  history_.OnPacketArrive({{2, 0x1234}});
  EXPECT_TRUE(State(2).arrived);
  EXPECT_EQ(0, history_.GetBestMediaPaddingSN(&out, 150, 100));
  EXPECT_EQ((std::vector<uint16_t>{3, 3}), out);
  // Never sent, or past the window: nothing.
  Put(4, 100, false);
  out.clear();
  clock_.AdvanceTimeMilliseconds(1501);
  // An RTT of 2000 would give a window of 3000 ms, but it is capped at 1500, and the sent packets
  // are now 1501 ms old.
  EXPECT_EQ(-1, history_.GetBestMediaPaddingSN(&out, 1000, 2000));
  EXPECT_EQ(-1, history_.GetBestMediaPaddingSN(&out, 0, 100));
}

// Only the NACKed packet qualifies. Its single resend allows one use as padding, so the call
// returns 0 with 100 of the 1000 bytes wanted, and the next call finds nothing left and returns
// -1.
TEST_F(RtpPacketHistoryTest, RetransmissionPaddingTakesResentPacketsUpToTheirResendCount) {
  history_.SetStorePacketsStatus(true, 10);
  for (uint16_t seq = 1; seq <= 3; ++seq) Put(seq, 100);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_NE(nullptr, Nack(2));
  std::vector<uint16_t> out;
  EXPECT_EQ(0, history_.GetBestRetranPaddingSN(&out, 1000, 100));
  // The ring has not wrapped: the walk runs over the stored packets again,
  // but packet 2 was resent once, so it is chosen once.
  EXPECT_EQ(std::vector<uint16_t>{2}, out);
  EXPECT_EQ(1, State(2).pad_resend_cnt);
  out.clear();
  EXPECT_EQ(-1, history_.GetBestRetranPaddingSN(&out, 1000, 100));
  EXPECT_TRUE(out.empty());
}

TEST_F(RtpPacketHistoryTest, BestFittingPacketsRepeatTheLargestRecentPacket) {
  history_.SetStorePacketsStatus(true, 10);
  std::vector<std::unique_ptr<RtpPacketToSend>> out;
  EXPECT_EQ(-1, history_.GetBestFittingPackets(49, &out));
  EXPECT_EQ(-1, history_.GetBestFittingPackets(500, &out));
  // The empty look-up above refreshed the cache; the next refresh comes a
  // second later.
  clock_.AdvanceTimeMilliseconds(1001);
  Put(1, 200);
  Put(2, 400);
  Put(3, 300);
  // Packet 2 is the largest at 400 bytes. Two copies leave 200 bytes uncovered, so a third is
  // added.
  EXPECT_EQ(0, history_.GetBestFittingPackets(1000, &out));
  ASSERT_EQ(3u, out.size());
  for (const auto& packet : out) EXPECT_EQ(2, packet->SequenceNumber());
  // A cached packet stays in use within the second.
  Put(4, 900);
  out.clear();
  EXPECT_EQ(0, history_.GetBestFittingPackets(100, &out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(2, out[0]->SequenceNumber());
}

// A zero payload never reduces the bytes still wanted, so the number of copies cannot follow from
// the size; the result is a single copy. Each wait of 1001 ms both lets the cache refresh and ages
// the earlier packet out.
TEST_F(RtpPacketHistoryTest, BestFittingPacketsOfAnEmptyPayloadGiveOneCopy) {
  history_.SetStorePacketsStatus(true, 10);
  Put(1, 0);
  clock_.AdvanceTimeMilliseconds(1001);
  std::vector<std::unique_ptr<RtpPacketToSend>> out;
  // Only packets stored within the last second qualify.
  EXPECT_EQ(-1, history_.GetBestFittingPackets(1000, &out));
  Put(2, 0);
  clock_.AdvanceTimeMilliseconds(1001);
  Put(3, 0);
  EXPECT_EQ(0, history_.GetBestFittingPackets(1000, &out));
  EXPECT_EQ(1u, out.size());
}

// Unlike growth on a full ring, setting a new size discards the packets held and restarts at slot
// 0, where packet 2 lands.
TEST_F(RtpPacketHistoryTest, ResettingTheSizeEmptiesTheRing) {
  rtc::LogCapture log;
  history_.SetStorePacketsStatus(true, 10);
  Put(1);
  history_.SetStorePacketsStatus(true, 20);
  EXPECT_EQ(1u, log.Count("<ZIDU> Reset pkt history to size: 20"));
  EXPECT_EQ(1u, log.Count("<ZIDU> rtp history allocate num=20"));
  EXPECT_EQ(20u, history_.capacity());
  EXPECT_EQ(nullptr, history_.GetPacketAndSetSendTime(1, 0, false, false));
  Put(2);
  EXPECT_EQ(0u, State(2).index);
  history_.SetStorePacketsStatus(false, 0);
  EXPECT_FALSE(history_.StorePackets());
  EXPECT_EQ(0u, history_.capacity());
}


namespace padding_model {

// One slot as the media padding rule sees it.
struct Slot {
  // False when the history no longer finds the number; `state` then holds defaults and the slot is
  // skipped.
  bool held = false;
  uint16_t seq = 0;
  // A working copy: Choose raises pad_media_cnt in it, and the test compares the outcome with the
  // real counters.
  RtpPacketHistory::SlotState state;
};

// The rule as stated, pass by pass: up to ten walks from the newest slot,
// each ending at an arrived or too old packet; pass r takes every eligible
// packet padded fewer than r times.
std::vector<uint16_t> Choose(std::vector<Slot>* walk, int64_t bytes, int64_t now,
                             int64_t window) {
  std::vector<uint16_t> out;
  // Signed, since the last packet may overshoot: 150 bytes less two packets of 100 leaves -50,
  // which an unsigned type would wrap to a huge number.
  int64_t remaining = bytes;
  for (int pass = 1; pass <= 10 && remaining >= 1; ++pass) {
    for (Slot& slot : *walk) {
      if (remaining < 1) break;
      if (!slot.held) continue;
      RtpPacketHistory::SlotState& s = slot.state;
      // Ends this pass only; the next one starts again at the newest slot. Packets behind this one
      // are never reached, however eligible.
      if (s.arrived || now - s.first_send_time > window) break;
      // A packet padded k times becomes eligible in pass k + 1, so less padded ones catch up
      // first. Packets with an empty payload use up no bytes, but the count still limits them to
      // one use per pass.
      if (!s.has_been_retransmitted && s.total_send_count != 0 && s.pad_media_cnt < pass) {
        ++s.pad_media_cnt;
        out.push_back(slot.seq);
        remaining -= s.payload_size;
      }
    }
  }
  return out;
}

}  // namespace padding_model

// Random rings, sends, resends, arrivals and requests: the media padding
// choice and the counts it leaves match the rule applied pass by pass, with
// and without verbose logging (which takes a path of its own).
TEST_F(RtpPacketHistoryTest, MediaPaddingMatchesTheRuleAppliedPassByPass) {
  for (const bool verbose : {false, true}) {
    // About 45 in 100 rounds store a packet, some 180 in all: the ring of 7 wraps many times,
    // while the one of 300 usually keeps empty slots.
    for (const size_t capacity : {size_t{7}, size_t{48}, size_t{300}}) {
      std::unique_ptr<rtc::LogCapture> capture;
      if (verbose) capture = std::make_unique<rtc::LogCapture>(rtc::LS_VERBOSE);
      RtpPacketHistory history(&clock_, &config_);
      clock_.AdvanceTimeMilliseconds(1);
      history.SetStorePacketsStatus(true, capacity);
      // A fixed seed for each combination, so a failing round can be repeated.
      webrtc::Random random(capacity * 7919 + (verbose ? 1 : 0));
      // Mirrors the real ring by assuming that store n goes to slot n % capacity. That holds only
      // while the ring never grows, which is why the packets below are all stored as sent.
      std::vector<uint16_t> ring(capacity);  // number in each slot
      size_t puts = 0;
      uint16_t next_seq = 100;
      for (int round = 0; round < 400; ++round) {
        const uint32_t op = random.Rand(0u, 99u);
        if (op < 45 || puts == 0) {
          const uint16_t seq = next_seq;
          // Steps of 1 to 3 leave gaps in the numbers. 400 rounds reach 1300 at most, so no number
          // wraps or repeats.
          next_seq = static_cast<uint16_t>(next_seq + random.Rand(1u, 3u));
          // About one payload in five is empty and one packet in ten may not be resent, to cover
          // both edge cases.
          history.PutRtpPacket(Packet(seq, random.Rand(0u, 4u) == 0 ? 0 : random.Rand(1u, 1200u)),
                               random.Rand(0u, 9u) == 0 ? 0 : 1, true);
          ring[puts % capacity] = seq;
          ++puts;
          clock_.AdvanceTimeMilliseconds(random.Rand(0u, 30u));
          continue;
        }
        // Picks among the filled slots only. `puts` is at least 1 here, because the branch above
        // takes every round until something is stored, so the subtraction cannot wrap.
        const uint16_t some = ring[random.Rand(0u, static_cast<uint32_t>(
                                                       std::min(puts, capacity) - 1))];
        if (op < 70) {
          history.GetPacketAndSetSendTime(some, 0, false, false);
        } else if (op < 76) {
          history.GetPacketAndSetSendTime(some, kResendIntervalMs, true, false);
        } else if (op < 80) {
          history.OnPacketArrive({{some, 0x1234}});
        } else {
          const size_t filled = std::min(puts, capacity);
          const size_t newest = (puts - 1) % capacity;
          std::vector<padding_model::Slot> walk;
          for (size_t step = 0; step < filled; ++step) {
            padding_model::Slot slot;
            // Adding the capacity first keeps the unsigned subtraction from wrapping: with newest
            // 0, step 1 and capacity 7 it gives slot 6.
            slot.seq = ring[(newest + capacity - step) % capacity];
            slot.held = history.GetSlotState(slot.seq, &slot.state);
            walk.push_back(slot);
          }
          // A quarter of the requests are small and end after a few packets. The large ones can
          // exceed what ten passes supply: seven slots of 1200 bytes give at most 84000.
          const int64_t bytes = random.Rand(0u, 3u) == 0 ? random.Rand(1u, 3000u)
                                                         : random.Rand(1u, 400000u);
          const int64_t rtt = random.Rand(0u, 1200u);
          // One and a half RTTs, held between 500 and 1500 ms: an RTT of 100 gives 500, 800 gives
          // 1200 and 1200 gives 1500.
          const int64_t window = std::min<int64_t>(std::max<int64_t>(rtt * 3 / 2, 500), 1500);
          // The model works on the states read before the real call, which raises the same
          // counters in the history.
          const std::vector<uint16_t> expected =
              padding_model::Choose(&walk, bytes, clock_.TimeInMilliseconds(), window);
          std::vector<uint16_t> out;
          const int result = history.GetBestMediaPaddingSN(&out, static_cast<size_t>(bytes), rtt);
          ASSERT_EQ(expected, out) << "round " << round << " capacity " << capacity;
          EXPECT_EQ(expected.empty() ? -1 : 0, result);
          for (const padding_model::Slot& slot : walk) {
            if (!slot.held) continue;
            RtpPacketHistory::SlotState now_state;
            ASSERT_TRUE(history.GetSlotState(slot.seq, &now_state));
            // Covers the packets that were not chosen as well. A wrong count would otherwise
            // surface only in a later round, since the counters carry over.
            ASSERT_EQ(slot.state.pad_media_cnt, now_state.pad_media_cnt) << slot.seq;
          }
        }
      }
    }
  }
}
}  // namespace
}  // namespace webrtc_qos
