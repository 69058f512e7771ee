/*
 * Drives an RTCPSender on a simulated clock and parses the datagrams it hands to a recording
 * transport, checking packet order, field values and return codes. The fixture owns the clock,
 * config, transport and statistics, and the sender works on them through pointers, so a test can
 * change them between sends. Building a new sender leaves those objects alone, so recorded
 * datagrams pile up until a test clears them. In compound mode a sending stream needs a first
 * frame before its reports can go out, which is why tests that send call FirstFrame or
 * SetLastRtpTime.
 */
#include "realtime/rtp_rtcp/rtcp_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kOwn = 0x1111;
// In decimal this is 8738, the form in which it shows up in the recorded callback text.
constexpr uint32_t kRemote = 0x2222;
constexpr int64_t kStartUs = 1'700'000'000'000'000;

using Datagram = std::vector<uint8_t>;

// Keeps a copy of each RTCP datagram, since the pointer it gets is only lent for the call. A
// datagram is recorded even when `accept` is false, so `sent` counts attempts and not successes.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return false; }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    sent.emplace_back(packet, packet + length);
    return accept;
  }
  std::vector<Datagram> sent;
  bool accept = true;
};

// The header refers to the bytes it was parsed from, so the datagram must outlive the packet.
struct Packet {
  uint8_t type;
  uint8_t fmt;
  rtcp::CommonHeader header;
};

// Every packet of a datagram; fails the test unless the datagram is a whole
// run of valid packets.
std::vector<Packet> Walk(const Datagram& d) {
  std::vector<Packet> out;
  const uint8_t* p = d.data();
  const uint8_t* const end = p + d.size();
  while (p < end) {
    rtcp::CommonHeader header;
    // Passing only the bytes that remain makes a packet whose length field runs past the datagram
    // fail to parse.
    if (!header.Parse(p, static_cast<size_t>(end - p))) {
      // ADD_FAILURE is used because the fatal ASSERT macros cannot appear in a function that
      // returns a value; the packets read so far are still returned.
      ADD_FAILURE() << "broken packet at " << (p - d.data());
      break;
    }
    out.push_back({header.type(), header.fmt(), header});
    p = header.NextPacket();
  }
  return out;
}

// Gives the packet types in wire order: 200 SR, 201 RR, 202 SDES, 203 BYE, 204 APP, 205 transport
// feedback such as NACK and TMMBR, 206 payload feedback such as PLI, FIR and REMB, 207 XR.
std::vector<uint8_t> Types(const Datagram& d) {
  std::vector<uint8_t> types;
  for (const Packet& p : Walk(d)) types.push_back(p.type);
  return types;
}

// Supplies made-up receive statistics for whatever SSRCs a test lists. The highest sequence number
// is 1000 plus the SSRC, so a report block can be traced back to its stream.
class FakeStatistics : public ReceiveStatisticsProvider {
 public:
  std::vector<uint32_t> ActiveSsrcs() override { return ssrcs; }
  bool GetStatistics(uint32_t ssrc, RtcpStatistics* statistics, bool) override {
    statistics->extended_highest_sequence_number = 1000 + ssrc;
    // The cumulative loss field of a report block has 24 bits, so 1 << 24 is too large for it; the
    // other streams report `lost`.
    statistics->packets_lost = ssrc == oversized_ssrc ? 1u << 24 : lost;
    return true;
  }
  uint32_t oversized_ssrc = 0;
  std::vector<uint32_t> ssrcs;
  uint32_t lost = 3;
};

// Flattens a callback into one line of media, ack flag as 0 or 1, remote SSRC in decimal and
// number of report blocks, so a test compares plain strings.
class RealSnRecorder : public NotifyCallback {
 public:
  void NotifyCallbackRealSn(const std::string& media, bool need_ack, uint32_t remote_ssrc,
                            const rtcp::ReceiverReport& report) override {
    calls.push_back(media + " " + std::to_string(need_ack) + " " + std::to_string(remote_ssrc) +
                    " " + std::to_string(report.report_blocks().size()));
  }
  std::vector<std::string> calls;
};

class RtcpSenderTest : public ::testing::Test {
 protected:
  RtcpSenderTest() { Make(false); }

  // Replaces the sender with a fresh one, dropping its pending kinds, counters and schedule. The
  // null argument is the packet type observer, which is optional. RTCP starts off, so SetMode
  // comes last to switch it on once the SSRCs and name are set.
  void Make(bool audio, int32_t qos_mode = 4) {
    sender_ = std::make_unique<RTCPSender>(audio, &clock_, &statistics_, nullptr, &transport_,
                                           &notify_, qos_mode, &config_);
    sender_->SetSsrc(kOwn);
    sender_->SetRemoteSsrc(kRemote);
    sender_->SetCname("lumen@test");
    sender_->SetMode(RtcpMode::kCompound);
  }
  // Gives the sender a frame captured now, so a sender report has an RTP timestamp to extrapolate
  // from.
  void FirstFrame() { sender_->SetLastRtpTime(90000, clock_.TimeInMilliseconds(), 96); }
  RtcpFeedbackState State(uint8_t payload_type = 96) {
    RtcpFeedbackState state;
    state.send_payload_type = payload_type;
    return state;
  }

  webrtc::SimulatedClock clock_{kStartUs};
  QosEngineConfig config_;
  RecordingTransport transport_;
  FakeStatistics statistics_;
  RealSnRecorder notify_;
  // Declared last so that it is destroyed first, while the clock, config, transport and statistics
  // it points to still exist.
  std::unique_ptr<RTCPSender> sender_;
};

// Expected sends are the original plus the copies from NackCopies: 30% loss at 350 kbps is level 2
// under a cap of 3, so 1 + 2 = 3 datagrams.
TEST_F(RtcpSenderTest, NackCopiesFollowLossAndBandwidth) {
  struct Row {
    uint8_t hwl;
    int32_t loss;
    uint32_t bandwidth;
    size_t sends;
  };
  const Row rows[] = {{1, 15, 900000, 1}, {1, 30, 350000, 3}, {1, 60, 250000, 2},
                      {1, 50, 500000, 5}, {1, 60, 199999, 1}, {0, 60, 900000, 1}};
  const uint16_t list[] = {5, 6};
  for (const Row& row : rows) {
    // A new sender per row keeps the pending state and NACK history of one row out of the next.
    Make(false);
    FirstFrame();
    sender_->SetSending(State(), true);
    // The sender already holds a pointer to this config, so the values set here apply to the next
    // send.
    config_.hwl_nack_sn = row.hwl;
    config_.down_up_avg_loss = row.loss;
    config_.target_bitrate_bps = row.bandwidth;
    // The transport outlives the senders, so datagrams from the previous row have to be removed
    // before counting.
    transport_.sent.clear();
    ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpNack, 2, list), 0);
    EXPECT_EQ(transport_.sent.size(), row.sends) << row.loss << " " << row.bandwidth;
    // The extra copies repeat the first datagram byte for byte; they are not rebuilt.
    for (const Datagram& d : transport_.sent) EXPECT_EQ(d, transport_.sent[0]);
  }
  // A compound without a NACK list is sent once whatever the loss.
  transport_.sent.clear();
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpPli), 0);
  EXPECT_EQ(transport_.sent.size(), 1u);
}

// With bit 0 of `hwl_nack_sn` set, the number of NACK builds so far travels as one more id behind
// the requested ones, so the third send of {100, 101} reads {100, 101, 3}.
TEST_F(RtcpSenderTest, NackCarriesBuildCountWithTheBit) {
  config_.hwl_nack_sn = 1;
  FirstFrame();
  const uint16_t list[] = {100, 101};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpNack, 2, list), 0);
  rtcp::Nack nack;
  // The NACK sits behind the report and SDES, so the packet is looked up by type.
  for (const Packet& p : Walk(transport_.sent.back()))
    if (p.type == rtcp::Rtpfb::kPacketType) {
      ASSERT_TRUE(nack.Parse(p.header));
    }
  EXPECT_EQ(nack.packet_ids(), (std::vector<uint16_t>{100, 101, 3}));
  EXPECT_EQ(nack.media_ssrc(), kRemote);

  config_.hwl_nack_sn = 0;
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpNack, 2, list), 0);
  for (const Packet& p : Walk(transport_.sent.back()))
    if (p.type == rtcp::Rtpfb::kPacketType) {
      ASSERT_TRUE(nack.Parse(p.header));
    }
  EXPECT_EQ(nack.packet_ids(), (std::vector<uint16_t>{100, 101}));
  EXPECT_EQ(sender_->packet_type_counter().nack_packets, 4u);
  // Four sends of two ids make 8 requests; the appended build count is not among them. Only 100
  // and 101 are distinct, hence 2 unique requests below.
  EXPECT_EQ(sender_->packet_type_counter().nack_requests, 8u);
  EXPECT_EQ(sender_->packet_type_counter().unique_nack_requests, 2u);
}

// While sending without a frame, a plain report request returns 0 and a PLI returns -1, and
// neither puts anything on the wire.
TEST_F(RtcpSenderTest, NothingBeforeTheFirstFrameInCompoundMode) {
  sender_->SetSending(State(), true);
  EXPECT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  EXPECT_TRUE(transport_.sent.empty());
  EXPECT_EQ(sender_->SendRtcpKind(State(), kRtcpPli), -1);
  EXPECT_TRUE(transport_.sent.empty());
  FirstFrame();
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpSdes), 0);  // the PLI stayed pending
  ASSERT_EQ(transport_.sent.size(), 1u);
  // The single request for SDES also brings the SR that compound mode puts first and the PLI held
  // over from before the frame.
  EXPECT_EQ(Types(transport_.sent[0]), (std::vector<uint8_t>{200, 202, 206}));
}

// At 720 kbps the video interval is 360000 / 720 = 500 ms, so the delay lies in 250 to 750 ms.
// Audio ignores the bitrate and spreads 5000 ms over 2500 to 7500.
TEST_F(RtcpSenderTest, ReportIntervals) {
  for (bool audio : {false, true}) {
    for (int i = 0; i < 200; ++i) {
      clock_.AdvanceTimeMicroseconds(997);  // new seeds
      Make(audio);
      FirstFrame();
      sender_->SetSending(State(), true);
      RtcpFeedbackState state = State();
      state.send_bitrate = 720000;
      ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpReport), 0);
      const int64_t delay = sender_->next_time_to_send_rtcp_ms() - clock_.TimeInMilliseconds();
      if (audio) {
        EXPECT_GE(delay, 2500);
        EXPECT_LE(delay, 7500);
      } else {
        EXPECT_GE(delay, 250);
        EXPECT_LE(delay, 750);
      }
    }
  }
}

// A payload type of 0xFF means none is known, and RPSI cannot be built without one. The whole
// compound is then given up, including packets that could have been built.
TEST_F(RtcpSenderTest, RpsiWithoutPayloadTypeAbandonsTheCompound) {
  FirstFrame();
  sender_->SetSending(State(), true);
  sender_->SetXrReferenceTimeEnabled(true);
  VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 300000);
  sender_->SetTargetBitrateAllocation(allocation);  // a volatile XR
  EXPECT_EQ(sender_->SendRtcpKind(State(0xFF), kRtcpRpsi, 0, nullptr, 0x123), -1);
  EXPECT_TRUE(transport_.sent.empty());
  // The XR is still pending; the SR taken by the abandoned compound is not.
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpPli), 0);
  ASSERT_EQ(transport_.sent.size(), 1u);
  const std::vector<Packet> packets = Walk(transport_.sent[0]);
  // ASSERT is needed here because the XR is read from index 3 just below.
  ASSERT_EQ(Types(transport_.sent[0]), (std::vector<uint8_t>{200, 202, 206, 207}));
  rtcp::ExtendedReports xr;
  ASSERT_TRUE(xr.Parse(packets[3].header));
  ASSERT_TRUE(xr.target_bitrate());
  EXPECT_EQ(xr.target_bitrate()->items.size(), 1u);
  // The allocation was set in bps and travels in kbps, so 300000 becomes 300.
  EXPECT_EQ(xr.target_bitrate()->items[0].target_bitrate_kbps, 300u);
}

// BYE is requested first together with FIR and PLI, yet it must come out behind them and behind
// the APP and REMB that were already pending.
TEST_F(RtcpSenderTest, ByeIsLast) {
  FirstFrame();
  sender_->SetSending(State(), true);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(sender_->SetApplicationSpecificData(1, 0x41424344, data, 4), 0);
  // Three bytes are not a multiple of 4. The refused call leaves the earlier data in place, so the
  // APP still goes out.
  EXPECT_EQ(sender_->SetApplicationSpecificData(1, 0x41424344, data, 3), -1);
  sender_->SetRembEnabled(true);
  sender_->SetRembData(500000, {kOwn});
  ASSERT_EQ(sender_->SendCompound(State(), {kRtcpBye, kRtcpFir, kRtcpPli}), 0);
  ASSERT_EQ(transport_.sent.size(), 1u);
  // SR, SDES, PLI, FIR, APP, REMB, BYE.
  EXPECT_EQ(Types(transport_.sent[0]), (std::vector<uint8_t>{200, 202, 206, 206, 204, 206, 203}));
  // REMB stays until disabled; the others were volatile.
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  EXPECT_EQ(Types(transport_.sent[1]), (std::vector<uint8_t>{200, 202, 206}));
  sender_->SetRembEnabled(false);
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  EXPECT_EQ(Types(transport_.sent[2]), (std::vector<uint8_t>{200, 202}));
  // Stopping sends a BYE.
  EXPECT_EQ(sender_->SetSending(State(), false), 0);
  // The compound opens with an RR (201), not an SR, so the stream already counts as not sending
  // when the BYE is built.
  EXPECT_EQ(Types(transport_.sent[3]), (std::vector<uint8_t>{201, 202, 203}));
}

// With the private flag on and QoS mode 4, the report blocks go to the hook and the RR on the wire
// is left empty; mode 3 keeps them on the wire.
TEST_F(RtcpSenderTest, RealSequenceNumbersGoToTheNotifyCallback) {
  // The flag lives in a global shared with other tests, so its old value is kept and put back at
  // the end.
  const bool saved = DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal.load();
  DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal = true;
  // The sender hands its callback to the hook, which decides whether to call it; this one passes
  // the report straight on.
  config_.real_sn_hook = [](const std::string& media, bool need_ack, uint32_t remote_ssrc,
                            const rtcp::ReceiverReport& report, NotifyCallback* callback) {
    if (callback) callback->NotifyCallbackRealSn(media, need_ack, remote_ssrc, report);
  };
  statistics_.ssrcs = {0x3333, 0x4444};
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);  // not sending: RR
  ASSERT_EQ(transport_.sent.size(), 1u);
  const std::vector<Packet> packets = Walk(transport_.sent[0]);
  ASSERT_GE(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, 201);
  // Eight bytes are the 4-byte header and the sender SSRC, with no room for a report block of 24
  // bytes.
  EXPECT_EQ(packets[0].header.packet_size(), 8u);
  rtcp::ReceiverReport rr;
  ASSERT_TRUE(rr.Parse(packets[0].header));
  // The emptied report carries SSRC 0 instead of the sender's own.
  EXPECT_EQ(rr.sender_ssrc(), 0u);
  EXPECT_EQ(notify_.calls, (std::vector<std::string>{"video 0 8738 2"}));

  // Another QoS mode keeps the blocks on the wire.
  Make(false, 3);
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  ASSERT_TRUE(rr.Parse(Walk(transport_.sent.back())[0].header));
  EXPECT_EQ(rr.report_blocks().size(), 2u);
  EXPECT_EQ(rr.report_blocks()[0].extended_high_seq_num(), 1000u + 0x3333);
  // The count is still the one from mode 4, so the second report did not reach the callback.
  EXPECT_EQ(notify_.calls.size(), 1u);
  DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal = saved;
}

TEST_F(RtcpSenderTest, CnameLimits) {
  EXPECT_EQ(sender_->SetCname(nullptr), -1);
  EXPECT_EQ(sender_->SetCname(std::string(256, 'c').c_str()), -1);
  // SDES stores the length of a name in one byte, so 255 is the longest that fits.
  EXPECT_EQ(sender_->SetCname(std::string(255, 'c').c_str()), 0);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(sender_->AddCsrcCname(100 + i, "csrc"), 0);
  EXPECT_EQ(sender_->AddCsrcCname(200, "csrc"), -1);
  EXPECT_EQ(sender_->RemoveCsrcCname(999), -1);
  FirstFrame();
  sender_->SetSending(State(), true);
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  rtcp::Sdes sdes;
  for (const Datagram& d : transport_.sent)
    for (const Packet& p : Walk(d))
      if (p.type == rtcp::Sdes::kPacketType) {
        ASSERT_TRUE(sdes.Parse(p.header));
      }
  // One chunk for the sender's own name and 30 for the contributors, which is also the most a
  // single SDES can count in its 5-bit field.
  ASSERT_EQ(sdes.chunks().size(), 31u);
  EXPECT_EQ(sdes.chunks()[0].cname, std::string(255, 'c'));
  EXPECT_EQ(sender_->RemoveCsrcCname(100), 0);
  // Removing an entry frees its place, so the name refused at the limit is now taken.
  EXPECT_EQ(sender_->AddCsrcCname(200, "csrc"), 0);
}

// The SR timestamp is the last RTP timestamp plus the offset plus the time since capture in clock
// ticks. Video runs at 90 ticks per ms, so 40 ms add 3600.
TEST_F(RtcpSenderTest, SenderReportTimeStampCarriesOffsetAndElapsedTime) {
  sender_->SetTimestampOffset(0x10000);
  sender_->SetLastRtpTime(90000, clock_.TimeInMilliseconds(), 96);
  sender_->SetSending(State(), true);
  clock_.AdvanceTimeMilliseconds(40);
  RtcpFeedbackState state = State();
  state.packets_sent = 77;
  // The octet count on the wire has 32 bits, so 2^32 + 5 wraps to 5.
  state.media_bytes_sent = (uint64_t{1} << 32) + 5;
  ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpSr), 0);
  rtcp::SenderReport sr;
  ASSERT_TRUE(sr.Parse(Walk(transport_.sent[0])[0].header));
  EXPECT_EQ(sr.rtp_timestamp(), 90000u + 0x10000u + 3600u);
  EXPECT_EQ(sr.sender_packet_count(), 77u);
  EXPECT_EQ(sr.sender_octet_count(), 5u);
  // Simulated time stands still between advances, so the NTP time can be compared exactly.
  EXPECT_EQ(sr.ntp(), clock_.CurrentNtpTime());

  // Audio at 48 kHz: 48 ticks per ms; 16 kHz when no rate is known.
  Make(true);
  sender_->SetRtpClockRate(111, 48000);
  sender_->SetLastRtpTime(1000, clock_.TimeInMilliseconds(), 111);
  sender_->SetSending(State(), true);
  clock_.AdvanceTimeMilliseconds(20);
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpSr), 0);
  ASSERT_TRUE(sr.Parse(Walk(transport_.sent.back())[0].header));
  // The rebuilt sender has an offset of 0, so only the 20 ms × 48 = 960 ticks are added.
  EXPECT_EQ(sr.rtp_timestamp(), 1000u + 960u);
  // No rate was registered for payload type 112, so the fallback gives 20 × 16 = 320 ticks.
  sender_->SetLastRtpTime(1000, clock_.TimeInMilliseconds(), 112);
  clock_.AdvanceTimeMilliseconds(20);
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpSr), 0);
  ASSERT_TRUE(sr.Parse(Walk(transport_.sent.back())[0].header));
  EXPECT_EQ(sr.rtp_timestamp(), 1000u + 320u);
}

TEST_F(RtcpSenderTest, TimeToSendReport) {
  for (bool audio : {false, true}) {
    Make(audio);
    const int64_t due = sender_->next_time_to_send_rtcp_ms();
    // The first report is due after half the nominal interval, without the random spread: 1000 / 2
    // for video and 5000 / 2 for audio.
    EXPECT_EQ(due - clock_.TimeInMilliseconds(), audio ? 2500 : 500);
    // Stops 101 ms before the due time, one short of the early window for keyframes.
    clock_.AdvanceTimeMilliseconds(due - clock_.TimeInMilliseconds() - 101);
    EXPECT_FALSE(sender_->IsTimeToSendReport(true));
    clock_.AdvanceTimeMilliseconds(1);  // 100 ms early
    // Only video may report up to 100 ms early ahead of a keyframe; audio waits for the due time.
    EXPECT_EQ(sender_->IsTimeToSendReport(true), !audio);
    EXPECT_FALSE(sender_->IsTimeToSendReport(false));
    clock_.AdvanceTimeMilliseconds(100);
    EXPECT_TRUE(sender_->IsTimeToSendReport(false));
  }
  sender_->SetMode(RtcpMode::kOff);
  EXPECT_FALSE(sender_->IsTimeToSendReport(false));
}

// A NACK far larger than one datagram has to be cut into several, each within the limit and made
// of whole packets, with no id lost on the way.
TEST_F(RtcpSenderTest, LargeCompoundsSplitIntoValidDatagrams) {
  sender_->SetMaxPacketSize(300);
  FirstFrame();
  sender_->SetSending(State(), true);
  for (uint32_t i = 0; i < 4; ++i) sender_->AddCsrcCname(100 + i, "a-rather-long-contributor-name");
  std::vector<uint16_t> list;
  // A NACK item covers one id and the 16 after it, so ids 20 apart need an item of 4 bytes each:
  // 200 ids take 800 bytes against a limit of 300.
  for (uint16_t i = 0; i < 200; ++i) list.push_back(static_cast<uint16_t>(i * 20));
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpNack, static_cast<int32_t>(list.size()),
                                  list.data()),
            0);
  ASSERT_GT(transport_.sent.size(), 2u);
  size_t nack_items = 0;
  for (const Datagram& d : transport_.sent) {
    EXPECT_LE(d.size(), 300u);
    for (const Packet& p : Walk(d)) {
      if (p.type != rtcp::Rtpfb::kPacketType) continue;
      rtcp::Nack nack;
      ASSERT_TRUE(nack.Parse(p.header));
      nack_items += nack.packet_ids().size();
    }
  }
  // Equal totals also show that the list was neither repeated across the pieces nor sent in extra
  // copies.
  EXPECT_EQ(nack_items, list.size());
  EXPECT_EQ(Types(transport_.sent[0])[0], 200);
}

// Transport feedback and Snfs go out as datagrams of their own, without a report or anything
// pending, but they still depend on the transport accepting them and on RTCP being on.
TEST_F(RtcpSenderTest, FeedbackSnfsAndModeOff) {
  rtcp::TransportFeedback feedback;
  feedback.SetSenderSsrc(kOwn);
  feedback.SetMediaSsrc(kRemote);
  feedback.SetBase(1, 1000000);
  ASSERT_TRUE(feedback.AddReceivedPacket(1, 1000000));
  EXPECT_TRUE(sender_->SendFeedbackPacket(feedback));
  sender_->AckSnfs(0x1234, 0x5555, 42);
  ASSERT_EQ(transport_.sent.size(), 2u);
  const std::vector<Packet> packets = Walk(transport_.sent[1]);
  ASSERT_EQ(packets.size(), 1u);
  rtcp::Snfs snfs;
  // The acknowledgement kind is written but not accepted when reading.
  EXPECT_EQ(packets[0].type, 206);
  EXPECT_EQ(packets[0].fmt, rtcp::Snfs::kFeedbackMessageType);
  // The payload starts with the sender's SSRC, followed by the media SSRC given to AckSnfs.
  EXPECT_EQ(rtcp::ReadU32(packets[0].header.payload()), kOwn);
  EXPECT_EQ(rtcp::ReadU32(packets[0].header.payload() + 4), 0x5555u);

  transport_.accept = false;
  EXPECT_FALSE(sender_->SendFeedbackPacket(feedback));
  FirstFrame();
  EXPECT_EQ(sender_->SendRtcpKind(State(), kRtcpPli), -1);  // nothing accepted
  transport_.accept = true;
  sender_->SetMode(RtcpMode::kOff);
  EXPECT_FALSE(sender_->SendFeedbackPacket(feedback));
  EXPECT_EQ(sender_->SendRtcpKind(State(), kRtcpPli), -1);
}

TEST_F(RtcpSenderTest, TmmbrFollowsTheBoundingSet) {
  // Stands in for the module: the sender asks it for the current bounding set, and for whether we
  // own part of it, before deciding on a TMMBR.
  class Source : public RtcpBoundingSetSource {
   public:
    std::vector<rtcp::TmmbItem> GetTmmbnBoundingSet(bool* owner) override {
      *owner = is_owner;
      return set;
    }
    std::vector<rtcp::TmmbItem> set;
    bool is_owner = false;
  } source;
  FirstFrame();
  RtcpFeedbackState state = State();
  state.module = &source;
  sender_->SetTmmbrTarget(200000);
  sender_->SetTmmbrEnabled(true);
  // The set is still empty, so the 200 kbps target is requested and a packet of type 205 follows
  // the RR and SDES.
  ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpReport), 0);
  EXPECT_EQ(Types(transport_.sent.back()), (std::vector<uint8_t>{201, 202, 205}));
  // A tighter bound from someone else: nothing to ask, the compound is dropped.
  source.set = {rtcp::TmmbItem(0x9999, 100000, 0)};
  // The foreign bound of 100 kbps lies below our 200 kbps target, so the request would change
  // nothing.
  EXPECT_EQ(sender_->SendRtcpKind(state, kRtcpReport), -1);
  // Our own request repeated is not sent again.
  source.set = {rtcp::TmmbItem(kOwn, 200000, 0)};
  source.is_owner = true;
  EXPECT_EQ(sender_->SendRtcpKind(state, kRtcpReport), -1);
  sender_->SetTmmbrEnabled(false);
  // With TMMBR disabled the same bounding set no longer stops the compound.
  ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpReport), 0);
  // The bounding set from the receiver goes out once as TMMBN.
  sender_->SetBoundingSet({rtcp::TmmbItem(kRemote, 300000, 40), rtcp::TmmbItem(1, 0, 0)});
  ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpReport), 0);
  rtcp::Tmmbn tmmbn;
  // Type 205 is shared by NACK, TMMBR and TMMBN, so the format field has to be checked as well.
  for (const Packet& p : Walk(transport_.sent.back()))
    if (p.type == 205 && p.fmt == rtcp::Tmmbn::kFeedbackMessageType) {
      ASSERT_TRUE(tmmbn.Parse(p.header));
    }
  // Two items were set, but the one with a bitrate of 0 is left out.
  ASSERT_EQ(tmmbn.items().size(), 1u);
  EXPECT_EQ(tmmbn.items()[0].bitrate_bps(), 300000u);
}

TEST_F(RtcpSenderTest, ReportBlocksFromReceivedStreams) {
  // Collects warnings for the length of the test; the destructor unregisters the sink before its
  // text goes away.
  class LogCapture : public rtc::LogSink {
   public:
    LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_WARNING); }
    ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
    void OnLogMessage(const std::string& line) override { text += line; }
    std::string text;
  } log;
  // Of the 33 streams, SSRC 2 is refused for its loss count, which leaves 32 for the 31 blocks a
  // report can hold.
  for (uint32_t i = 1; i <= 33; ++i) statistics_.ssrcs.push_back(i);
  statistics_.oversized_ssrc = 2;
  const bool saved = DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal.load();
  // The flag has to be off because the fixture uses QoS mode 4, which would otherwise move the
  // blocks to the hook.
  DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal = false;
  RtcpFeedbackState state = State();
  state.remote_sr = 0xABCD1234;
  // The last SR arrived 500 ms ago.
  const uint64_t arrival = clock_.CurrentNtpTime() - (uint64_t{1} << 31);
  state.last_rr_ntp_secs = static_cast<uint32_t>(arrival >> 32);
  state.last_rr_ntp_frac = static_cast<uint32_t>(arrival);
  ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpReport), 0);
  rtcp::ReceiverReport rr;
  ASSERT_TRUE(rr.Parse(Walk(transport_.sent[0])[0].header));
  ASSERT_EQ(rr.report_blocks().size(), 31u);  // SSRC 2 refused, 33 left out
  EXPECT_EQ(rr.report_blocks()[0].source_ssrc(), 1u);
  EXPECT_EQ(rr.report_blocks()[1].source_ssrc(), 3u);
  EXPECT_EQ(rr.report_blocks()[0].last_sr(), 0xABCD1234u);
  // The delay is counted in 1/65536 s, so 500 ms give 32768; the tolerance of 2 absorbs rounding.
  EXPECT_NEAR(static_cast<double>(rr.report_blocks()[0].delay_since_last_sr()), 32768.0, 2.0);
  EXPECT_NE(log.text.find("Cumulative lost is oversized."), std::string::npos);
  EXPECT_NE(log.text.find("Too many report blocks."), std::string::npos);
  DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal = saved;
}

// A single XR carries the receiver reference time, the answer to the last received one and the
// VoIP metric, and it follows the RR and SDES.
TEST_F(RtcpSenderTest, ExtendedReports) {
  sender_->SetXrReferenceTimeEnabled(true);
  rtcp::VoipMetric metric;
  metric.mos_lq = 42;
  EXPECT_EQ(sender_->SetVoipMetric(metric), 0);
  RtcpFeedbackState state = State();
  state.has_last_xr_rr = true;
  state.last_xr_rr = {kRemote, 0x1000, 0x20};
  ASSERT_EQ(sender_->SendRtcpKind(state, kRtcpReport), 0);  // not sending: RR
  const std::vector<Packet> packets = Walk(transport_.sent[0]);
  ASSERT_EQ(Types(transport_.sent[0]), (std::vector<uint8_t>{201, 202, 207}));
  rtcp::ExtendedReports xr;
  ASSERT_TRUE(xr.Parse(packets[2].header));
  ASSERT_TRUE(xr.rrtr());
  // Only the upper 32 bits, the whole seconds, are compared.
  EXPECT_EQ(xr.rrtr()->ntp >> 32, clock_.CurrentNtpTime() >> 32);
  ASSERT_EQ(xr.dlrr().sub_blocks.size(), 1u);
  EXPECT_EQ(xr.dlrr().sub_blocks[0].last_rr, 0x1000u);
  ASSERT_TRUE(xr.voip_metric());
  EXPECT_EQ(xr.voip_metric()->mos_lq, 42);
  // The test left the metric's SSRC unset; the sender fills in the remote one.
  EXPECT_EQ(xr.voip_metric()->ssrc, kRemote);
  // The metric goes once; reference time goes with every report while not sending.
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  ASSERT_TRUE(xr.Parse(Walk(transport_.sent[1])[2].header));
  EXPECT_TRUE(xr.rrtr());
  EXPECT_FALSE(xr.voip_metric());
}

// Unlike compound mode, reduced size sends a PLI without a report in front. The second half checks
// that a new SSRC or new REMB data brings the next report forward.
TEST_F(RtcpSenderTest, ReducedSizeSendsReportsOnlyWhenAskedAndScheduleChanges) {
  sender_->SetMode(RtcpMode::kReducedSize);
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpPli), 0);
  EXPECT_EQ(Types(transport_.sent[0]), (std::vector<uint8_t>{206}));
  ASSERT_EQ(sender_->SendRtcpKind(State(), kRtcpReport), 0);
  EXPECT_EQ(Types(transport_.sent[1]), (std::vector<uint8_t>{201, 202}));

  sender_->SetSsrc(0x7777);  // a changed SSRC reports 100 ms later
  EXPECT_EQ(sender_->next_time_to_send_rtcp_ms(), clock_.TimeInMilliseconds() + 100);
  sender_->SetRembData(1, {});
  // REMB data makes a report due at once, overriding the 100 ms from the SSRC change, even though
  // REMB is not enabled here.
  EXPECT_TRUE(sender_->IsTimeToSendReport(false));
}

// A wrap ends a run: 65535 followed by 0 gives two ranges, although the numbers are neighbours
// modulo 2^16.
TEST(NackRangeFormatterTest, Runs) {
  const std::vector<std::pair<std::vector<uint16_t>, std::string>> rows = {
      {{1, 2, 3, 7, 9, 10}, "1-3,7,9-10"}, {{}, ""}, {{5}, "5"}, {{65534, 65535, 0, 1}, "65534-65535,0-1"}};
  for (const auto& [numbers, text] : rows) {
    NackRangeFormatter f;
    for (uint16_t n : numbers) f.Push(n);
    // Text has to include the run that is still open, as no further Push comes to close it.
    EXPECT_EQ(f.Text(), text);
  }
}

}  // namespace
}  // namespace webrtc_qos
