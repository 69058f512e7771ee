/*
 * Drives the RTCP receiver end to end: packets are joined into one datagram and handed in, and the
 * outcome is read from the callbacks a recording peer notes as text, from the getters and from
 * captured log lines. A fixture gives each test its own simulated clock, configuration, peer and
 * receiver, and time moves only when a test advances it, so limits are checked to the millisecond.
 * Events pile up in the peer until Take empties it, so tests call Take before a step they want to
 * see alone. The last test also feeds in mutated datagrams and can write seed files.
 */
#include "realtime/rtp_rtcp/rtcp_receiver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtcp_receiver_policy.h"
#include "realtime/rtp_rtcp/rtcp_test_peers_for_test.h"

namespace webrtc_qos {
namespace {

using testing::Datagram;
using testing::RecordingPeer;
using Events = std::vector<std::string>;

// Event texts and log lines show SSRCs in decimal: 0x1111 is 4369, 0x1112 is 4370 and 0x2222 is
// 8738.
constexpr uint32_t kMain = 0x1111;
constexpr uint32_t kRtx = 0x1112;
constexpr uint32_t kRemote = 0x2222;
constexpr int64_t kStartUs = 1'700'000'000'000'000;

// Collects log lines for as long as it lives, so it must be declared before the traffic whose
// lines a test looks for. Lines are appended to one string, and Has finds a match from any earlier
// step unless the text is cleared.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  // The logger holds a plain pointer to this sink, so it has to be taken off before the object
  // goes away.
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override { text += line; }
  bool Has(const std::string& s) const { return text.find(s) != std::string::npos; }
  std::string text;
};

// Restores the process-wide switches a test changes.
class SwitchGuard {
 public:
  // Being a fixture member, the guard reads the switches before the test body runs and puts them
  // back after it, even when a failed ASSERT leaves the body early.
  SwitchGuard()
      : ltr_(g_zidu_enable_ltr.load()),
        period_(DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate.load()) {}
  ~SwitchGuard() {
    g_zidu_enable_ltr = ltr_;
    DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate = period_;
  }

 private:
  uint8_t ltr_;
  bool period_;
};

class RtcpReceiverTest : public ::testing::Test {
 protected:
  // The members below have their initial values before this body runs, so Make can already hand
  // out their addresses.
  RtcpReceiverTest() { Make(false); }

  // Replaces the receiver with a new one that has learnt nothing, while the clock, the
  // configuration and the events noted so far stay. With remote_known false the remote SSRC is
  // left at its initial 0, so no peer has the protection that SetRemoteSsrc gives.
  void Make(bool receiver_only, bool remote_known = true) {
    receiver_ = std::make_unique<RTCPReceiver>(&clock_, receiver_only, peer_.AllObservers(),
                                               &peer_, &config_);
    receiver_->SetLocalSsrcs(kMain, {kMain, kRtx});
    if (remote_known) receiver_->SetRemoteSsrc(kRemote);
    receiver_->SetStatisticsObserver(&peer_);
  }

  // The order of the list is the order in the datagram, which several tests rely on.
  bool Receive(std::initializer_list<const rtcp::RtcpPacket*> packets) {
    const std::vector<uint8_t> bytes = Datagram(packets);
    return receiver_->OnIncomingRtcp(bytes.data(), bytes.size());
  }
  bool ReceiveBytes(const std::vector<uint8_t>& bytes) {
    return receiver_->OnIncomingRtcp(bytes.data(), bytes.size());
  }

  // The middle 32 bits of the 64-bit NTP time, as report blocks carry them: 16 bits of seconds and
  // 16 of fraction, so one unit is 1/65536 s. For seconds 0x12345678 and fraction 0x9ABCDEF0 this
  // gives 0x56789ABC.
  uint32_t CompactNow() { return static_cast<uint32_t>(clock_.CurrentNtpTime() >> 16); }

  // last_sr and delay are in the units of CompactNow, and the receiver's RTT is now minus last_sr
  // minus delay. A last_sr of 0 means that no sender report was seen, and then no RTT is measured.
  rtcp::ReportBlock Block(uint32_t source, uint32_t last_sr, uint32_t delay, uint32_t ext = 100) {
    rtcp::ReportBlock block;
    block.SetMediaSsrc(source);
    block.SetExtHighestSeqNum(ext);
    block.SetLastSr(last_sr);
    block.SetDelayLastSr(delay);
    return block;
  }

  rtcp::Pli Pli() {
    rtcp::Pli pli;
    pli.SetSenderSsrc(kRemote);
    pli.SetMediaSsrc(kMain);
    return pli;
  }
  rtcp::Fir Fir(uint8_t seq) {
    rtcp::Fir fir;
    fir.SetSenderSsrc(kRemote);
    fir.AddRequestTo(kMain, seq);
    return fir;
  }
  rtcp::Nack Nack(std::vector<uint16_t> ids) {
    rtcp::Nack nack;
    nack.SetSenderSsrc(kRemote);
    nack.SetMediaSsrc(kMain);
    nack.SetPacketIds(ids.data(), ids.size());
    return nack;
  }
  // The block has a last SR of 0, so this report moves the receiver's timers without adding an
  // RTT.
  rtcp::ReceiverReport Rr() {
    rtcp::ReceiverReport rr;
    rr.SetSenderSsrc(kRemote);
    rr.AddReportBlock(Block(kMain, 0, 0));
    return rr;
  }

  // The receiver keeps pointers to the clock, the configuration and the peer. It is declared after
  // them so that it is destroyed first.
  webrtc::SimulatedClock clock_{kStartUs};
  QosEngineConfig config_;
  RecordingPeer peer_;
  std::unique_ptr<RTCPReceiver> receiver_;
  SwitchGuard switches_;
};

TEST_F(RtcpReceiverTest, SrSdesNackRaisesCallbacksInOrder) {
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRemote);
  sr.SetNtp(0x12345678, 0x9ABCDEF0);
  sr.SetRtpTimestamp(9000);
  sr.AddReportBlock(Block(kMain, 0, 0, 500));
  rtcp::Sdes sdes;
  sdes.AddCName(kRemote, "server@lumen");
  rtcp::Nack nack = Nack({30, 10, 20});  // packet order, not sorted
  ASSERT_TRUE(Receive({&sr, &sdes, &nack}));
  // Callback order does not follow packet order: the NACK list is raised before the report blocks,
  // although the sender report with those blocks stands first in the datagram. The ids keep the
  // order they had in the packet.
  const Events want = {"OnCnameChanged server@lumen " + std::to_string(kRemote),
                       "OnPacketTypeCounters",
                       "OnNackList 30 10 20",
                       "OnReceiverReportBlocks 1 rtt 0",
                       "OnReportBlocks 1",
                       "OnReportStatistics " + std::to_string(kMain) + " ext 500"};
  EXPECT_EQ(peer_.Take(), want);

  uint32_t secs = 0, frac = 0, ts = 0;
  // The arrival time is not wanted here, and null is accepted for it.
  ASSERT_TRUE(receiver_->GetRemoteNtp(&secs, &frac, nullptr, nullptr, &ts));
  EXPECT_EQ(secs, 0x12345678u);
  EXPECT_EQ(frac, 0x9ABCDEF0u);
  EXPECT_EQ(ts, 9000u);
  char cname[256];
  ASSERT_EQ(receiver_->GetCname(kRemote, cname), 0);
  EXPECT_STREQ(cname, "server@lumen");
  EXPECT_EQ(receiver_->packet_type_counter().nack_packets, 1u);
  // One NACK packet asking for three sequence numbers counts as one packet and three requests.
  EXPECT_EQ(receiver_->packet_type_counter().nack_requests, 3u);
}

// Only a sender report from the SSRC given to SetRemoteSsrc fills the sender info. One from
// another SSRC still raises the report callback, here with an empty block list.
TEST_F(RtcpReceiverTest, SrFromAnotherSsrcCountsAsRrAndStoresNothing) {
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(0x9999);
  ASSERT_TRUE(Receive({&sr}));
  RemoteSenderInfo info;
  EXPECT_EQ(receiver_->GetRemoteSenderInfo(&info), -1);
  EXPECT_EQ(peer_.Count("OnReportBlocks 0"), 1u);
}

TEST_F(RtcpReceiverTest, BrokenLaterPacketsAreSkippedAndAppOnlyRaisesCounters) {
  rtcp::Pli pli = Pli();
  std::vector<uint8_t> bytes = Datagram({&pli});
  // The top two bits of the first byte hold the version, which must be 2. The PLI in front of this
  // packet is still acted on, and the bad one only adds to the skipped count.
  const uint8_t broken[] = {0x00, 0xC9, 0x00, 0x01, 0, 0, 0, 0};  // version 0
  bytes.insert(bytes.end(), std::begin(broken), std::end(broken));
  EXPECT_TRUE(ReceiveBytes(bytes));
  EXPECT_EQ(receiver_->skipped_blocks(), 1u);
  EXPECT_EQ(peer_.Count("OnReceivedIntraFrameRequest"), 1u);
  peer_.Take();

  rtcp::App app;
  app.SetSsrc(kRemote);
  app.SetName(0x41424344);
  EXPECT_TRUE(Receive({&app}));
  EXPECT_EQ(receiver_->skipped_blocks(), 2u);
  // The receiver has no use for an APP packet and counts it as skipped, but the datagram is
  // accepted and the counters are still reported.
  EXPECT_EQ(peer_.Take(), Events{"OnPacketTypeCounters"});

  // A packet its class refuses is skipped; the walk goes on.
  const uint8_t short_pli[] = {0x81, 206, 0x00, 0x01, 0, 0, 0x22, 0x22};
  rtcp::Nack nack = Nack({7});
  // A length field of 1 means one word after the header, 8 bytes in all, so this PLI has a sender
  // SSRC and no media SSRC. Its header is sound, so the walk knows where the NACK behind it
  // begins.
  bytes.assign(std::begin(short_pli), std::end(short_pli));
  const auto more = Datagram({&nack});
  bytes.insert(bytes.end(), more.begin(), more.end());
  EXPECT_TRUE(ReceiveBytes(bytes));
  EXPECT_EQ(receiver_->skipped_blocks(), 3u);
  EXPECT_EQ(peer_.Count("OnNackList 7"), 1u);
}

TEST_F(RtcpReceiverTest, EmptyAndInvalidFirstHeaderAreRefused) {
  LogCapture log;
  EXPECT_FALSE(receiver_->OnIncomingRtcp(nullptr, 0));
  const uint8_t bad[] = {0x00, 0xC8, 0x00, 0x00};
  EXPECT_FALSE(receiver_->OnIncomingRtcp(bad, sizeof(bad)));
  EXPECT_TRUE(log.Has("Incoming empty RTCP packet"));
  EXPECT_TRUE(log.Has("Incoming invalid RTCP packet"));
  EXPECT_TRUE(peer_.Take().empty());
  // A bad first header refuses the whole datagram before anything is counted or raised, unlike a
  // bad header behind a good packet, which counts as skipped.
  EXPECT_EQ(receiver_->skipped_blocks(), 0u);
}

TEST_F(RtcpReceiverTest, FirNeedsNewNumberAnd17Ms) {
  rtcp::Fir first = Fir(5);
  // Both copies carry number 5, so the second is a repeat and asks for nothing.
  ASSERT_TRUE(Receive({&first, &first}));
  EXPECT_EQ(peer_.Count("OnReceivedIntraFrameRequest"), 1u);
  peer_.Take();
  clock_.AdvanceTimeMilliseconds(16);
  rtcp::Fir second = Fir(6);
  ASSERT_TRUE(Receive({&second}));
  // Number 6 is new but comes 16 ms after the accepted FIR, which is too early.
  EXPECT_EQ(peer_.Count("OnReceivedIntraFrameRequest"), 0u);
  clock_.AdvanceTimeMilliseconds(1);  // 17 ms after the accepted one
  rtcp::Fir third = Fir(7);
  ASSERT_TRUE(Receive({&third}));
  // The refused FIR did not move the reference time: had it done so, only 1 ms would have passed
  // here and this one would be refused too.
  EXPECT_EQ(peer_.Count("OnReceivedIntraFrameRequest " + std::to_string(kMain) + " remote"), 1u);
  // Refused requests are counted as well: two copies, then one, then one.
  EXPECT_EQ(receiver_->packet_type_counter().fir_packets, 4u);
}

TEST_F(RtcpReceiverTest, PliAndFirInOneDatagramGiveOneRequestNamedPli) {
  LogCapture log;
  rtcp::Pli pli = Pli();
  rtcp::Fir fir = Fir(1);
  // Both packets ask for the same key frame, so they are merged into one request for the datagram.
  // The log names it PLI even though the FIR comes first.
  ASSERT_TRUE(Receive({&fir, &pli}));
  EXPECT_EQ(peer_.Count("OnReceivedIntraFrameRequest"), 1u);
  EXPECT_TRUE(log.Has("f_req ssrc:" + std::to_string(kMain) + ", Incoming::PLI."));
  EXPECT_FALSE(log.Has("Incoming::FIR"));
}

TEST_F(RtcpReceiverTest, RttFromReportBlocks) {
  // last SR 0: RTT 0, statistics untouched.
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(kRemote);
  rr.AddReportBlock(Block(kMain, 0, 0));
  ASSERT_TRUE(Receive({&rr}));
  // No RTT has been measured yet, so there is nothing to return, though the observer was told of
  // the block with RTT 0.
  EXPECT_EQ(receiver_->GetRtt(kRemote, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(peer_.Count("OnReceiverReportBlocks 1 rtt 0"), 1u);

  // 100 ms of round trip: 6554 units of 1/65536 s, with 20 ms held remotely.
  const uint32_t delay = 1311;  // 20 ms
  rtcp::ReceiverReport rr2;
  rr2.SetSenderSsrc(kRemote);
  // The receiver computes now - (now - 6554 - 1311) - 1311 = 6554 units, which is 6554 / 65536 s
  // or about 100 ms. Without taking off the delay it would be 120 ms.
  rr2.AddReportBlock(Block(kMain, CompactNow() - 6554 - delay, delay));
  ASSERT_TRUE(Receive({&rr2}));
  // Negative interval: 1 ms.
  rtcp::ReceiverReport rr3;
  rr3.SetSenderSsrc(kRemote);
  // A last SR 100 units ahead of the clock makes the difference negative, as clock drift can do.
  // It is counted as 1 ms and not as the huge value the unsigned subtraction would wrap to.
  rr3.AddReportBlock(Block(kMain, CompactNow() + 100, 0));
  ASSERT_TRUE(Receive({&rr3}));
  int64_t last = 0, avg = 0, min = 0, max = 0;
  ASSERT_EQ(receiver_->GetRtt(kRemote, &last, &avg, &min, &max), 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(max, 100);
  EXPECT_EQ(min, 1);
  // (100 + 1) / 2 in whole numbers. The first report, with last SR 0, is not counted; with it the
  // average would be 33.
  EXPECT_EQ(avg, 50);

  // Blocks about other streams are ignored; the RTX stream's are kept.
  rtcp::ReceiverReport rr4;
  rr4.SetSenderSsrc(kRemote);
  rr4.AddReportBlock(Block(0x7777, 0, 0));
  rr4.AddReportBlock(Block(kRtx, 0, 0));
  ASSERT_TRUE(Receive({&rr4}));
  std::vector<ReceivedReportBlock> blocks;
  receiver_->GetReportBlocks(&blocks);
  // The main stream's block comes from the earlier reports: a report that leaves a source out does
  // not remove what is kept for it.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].source_ssrc, kMain);
  EXPECT_EQ(blocks[1].source_ssrc, kRtx);
}

TEST_F(RtcpReceiverTest, ByeForgetsTheRemote) {
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(kRemote);
  rr.AddReportBlock(Block(kMain, CompactNow() - 6554, 0));
  rtcp::Sdes sdes;
  sdes.AddCName(kRemote, "x");
  // This gives the remote both an RTT and a CNAME, so that the checks after the BYE show that both
  // kinds of state were removed.
  ASSERT_TRUE(Receive({&rr, &sdes}));
  ASSERT_EQ(receiver_->GetRtt(kRemote, nullptr, nullptr, nullptr, nullptr), 0);
  rtcp::Bye bye;
  bye.SetSenderSsrc(kRemote);
  ASSERT_TRUE(Receive({&bye}));
  EXPECT_EQ(receiver_->GetRtt(kRemote, nullptr, nullptr, nullptr, nullptr), -1);
  char cname[256];
  EXPECT_EQ(receiver_->GetCname(kRemote, cname), -1);
}

// A peer that sends from ever new SSRCs, as if from the server: what the
// receiver keeps per remote SSRC stays bounded, and the real peer's reports
// still count.
TEST_F(RtcpReceiverTest, EverNewRemoteSsrcsKeepBoundedStateAndTheRealPeerStillCounts) {
  constexpr uint32_t kFlood = 100000;
  constexpr uint32_t kRealEvery = 1000;
  constexpr uint32_t kFirstAt1Ms = 30000;  // 100 ms of round trip before, 1 ms after
  // With the remote SSRC set, the real peer is never displaced. Without it, 1000 new SSRCs come
  // between two of its reports and only 16 are kept, so it is displaced and has to be learnt again
  // each time.
  for (const bool remote_known : {true, false}) {
    SCOPED_TRACE(remote_known ? "remote SSRC known" : "remote SSRC not set");
    Make(false, remote_known);
    rtcp::Sdes real_sdes;
    real_sdes.AddCName(kRemote, "server@lumen");
    ASSERT_TRUE(Receive({&real_sdes}));
    for (uint32_t i = 0; i < kFlood; ++i) {
      if (i % kRealEvery == 0) {
        peer_.Take();
        const bool slow = i < kFirstAt1Ms;
        rtcp::ReceiverReport real;
        real.SetSenderSsrc(kRemote);
        // 6554 units back measures as 100 ms, and a time ahead of the clock measures as 1 ms.
        real.AddReportBlock(Block(kMain, slow ? CompactNow() - 6554 : CompactNow() + 100, 0));
        ASSERT_TRUE(Receive({&real}));
        const std::string rtt = slow ? "100" : "1";
        ASSERT_EQ(peer_.Count("OnReceiverReportBlocks 1 rtt " + rtt), 1u) << i;
        int64_t last = 0;
        // Read straight after the real report, while the peer was the last one heard from, so this
        // holds in both runs.
        ASSERT_EQ(receiver_->GetRtt(kRemote, &last, nullptr, nullptr, nullptr), 0) << i;
        EXPECT_EQ(last, slow ? 100 : 1) << i;
      }
      // The range runs from 0x40000000 to 0x4001869F, so no SSRC repeats and none equals the real
      // peer's.
      const uint32_t ssrc = 0x40000000 + i;
      rtcp::ReceiverReport rr;
      rr.SetSenderSsrc(ssrc);
      rr.AddReportBlock(Block(kMain, 0, 0));
      rtcp::Sdes sdes;
      sdes.AddCName(ssrc, "peer-" + std::to_string(i));
      rtcp::Tmmbn tmmbn;
      tmmbn.SetSenderSsrc(ssrc);
      tmmbn.AddTmmbr(rtcp::TmmbItem(kMain, 200000, 40));
      rtcp::Fir fir;
      fir.SetSenderSsrc(ssrc);
      // The number wraps every 256 rounds without harm, since FIR numbers are compared per sender
      // and each sender appears once.
      fir.AddRequestTo(kMain, static_cast<uint8_t>(i));
      // One datagram makes an entry in each of the four kinds of state, so each bound below is put
      // to the test.
      ASSERT_TRUE(Receive({&rr, &sdes, &tmmbn, &fir}));
    }
    peer_.Take();
    const RTCPReceiver::RemoteStateSizes sizes = receiver_->remote_state_sizes();
    // One block per remote is enough for the bound here because the flood reports on kMain alone;
    // reports on kRtx as well could double it.
    EXPECT_LE(sizes.report_blocks, RTCPReceiver::kMaxRemoteSsrcs);
    EXPECT_LE(sizes.tmmbr_peers, RTCPReceiver::kMaxRemoteSsrcs);
    EXPECT_LE(sizes.fir_records, RTCPReceiver::kMaxRemoteSsrcs);
    EXPECT_LE(sizes.cnames, RTCPReceiver::kMaxRemoteSsrcs);
    EXPECT_LE(sizes.remote_ssrcs, RTCPReceiver::kMaxRemoteSsrcs);
    // The latest peers are still known.
    char cname[256];
    ASSERT_EQ(receiver_->GetCname(0x40000000 + kFlood - 1, cname), 0);
    EXPECT_STREQ(cname, ("peer-" + std::to_string(kFlood - 1)).c_str());
    std::vector<ReceivedReportBlock> blocks;
    receiver_->GetReportBlocks(&blocks);
    EXPECT_LE(blocks.size(), RTCPReceiver::kMaxRemoteSsrcs);
    // Without a set remote SSRC the peer may have been displaced since its last report, so its
    // long-term figures are checked only in the other run.
    if (remote_known) {
      // Nothing of the known peer was given up: every report in its statistics.
      int64_t last = 0, avg = 0, min = 0, max = 0;
      ASSERT_EQ(receiver_->GetRtt(kRemote, &last, &avg, &min, &max), 0);
      EXPECT_EQ(last, 1);
      EXPECT_EQ(min, 1);
      EXPECT_EQ(max, 100);
      const int64_t reports = kFlood / kRealEvery;
      const int64_t slow_reports = kFirstAt1Ms / kRealEvery;
      // 30 reports of 100 ms and 70 of 1 ms make 3070 / 100 = 30. Had the peer been displaced even
      // once, its sums would have begun again and the average would differ.
      EXPECT_EQ(avg, (100 * slow_reports + (reports - slow_reports)) / reports);
      ASSERT_EQ(receiver_->GetCname(kRemote, cname), 0);
      EXPECT_STREQ(cname, "server@lumen");
    }
  }
}

TEST_F(RtcpReceiverTest, RpsiRequestOnHardwareEncoderBecomesKeyFrame) {
  peer_.hardware_encoder = true;
  rtcp::Rpsi rpsi;
  rpsi.SetSenderSsrc(kRemote);
  rpsi.SetMediaSsrc(kMain);
  rpsi.SetPayloadType(96);
  // Flag bit 47, IDR number 3 and frame 42 give 0x80000003002a, the value in the event below.
  const uint64_t word = kRpsiRequestFlag | (uint64_t{3} << 16) | 42;
  rpsi.SetPictureId(word);
  ASSERT_TRUE(Receive({&rpsi}));
  // The RPSI still reaches the observer, and the hardware encoder gets a key frame request on top
  // of it. Both end in "remote" because the peer asked; requests the receiver makes by itself end
  // in "forced".
  const Events want = {"OnPacketTypeCounters", "OnReceivedRPSI 4369 0x80000003002a remote",
                       "OnReceivedIntraFrameRequest 4369 remote"};
  EXPECT_EQ(peer_.Take(), want);
  EXPECT_EQ(receiver_->iframe_by_ltr_count(), 1u);
}

TEST_F(RtcpReceiverTest, NackResponseTimeoutAsksForRecovery) {
  // LTR on and no RPSI ever: IDR 0xFFFF, last16 0xFFFF; a hardware encoder
  // also gets a key frame.
  g_zidu_enable_ltr = 1;
  peer_.nack_timeout = true;
  peer_.hardware_encoder = true;
  rtcp::Nack nack = Nack({1});
  ASSERT_TRUE(Receive({&nack}));
  Events want = {"OnPacketTypeCounters", "OnNackList 1", "OnReceivedRPSI 4369 0x8000ffffffff forced",
                 "OnReceivedIntraFrameRequest 4369 forced"};
  EXPECT_EQ(peer_.Take(), want);
  EXPECT_EQ(receiver_->ltr_by_no_rpsi_count(), 1u);

  // After an RPSI names IDR 9, the word carries it with last16 1.
  peer_.hardware_encoder = false;
  rtcp::Rpsi rpsi;
  rpsi.SetSenderSsrc(kRemote);
  rpsi.SetMediaSsrc(kMain);
  // Without the flag bit this RPSI asks for no recovery; it only tells the receiver the IDR
  // number.
  rpsi.SetPictureId(uint64_t{9} << 16);
  ASSERT_TRUE(Receive({&rpsi}));
  peer_.Take();
  // Reading the timeout clears it, so it has to be set again before each step that needs it.
  peer_.nack_timeout = true;
  ASSERT_TRUE(Receive({&nack}));
  want = {"OnPacketTypeCounters", "OnNackList 1", "OnReceivedRPSI 4369 0x800000090001 forced"};
  EXPECT_EQ(peer_.Take(), want);

  // LTR off: a forced key frame.
  g_zidu_enable_ltr = 0;
  peer_.nack_timeout = true;
  // With LTR off, the IDR number learnt above plays no part and no RPSI is raised.
  ASSERT_TRUE(Receive({&nack}));
  want = {"OnPacketTypeCounters", "OnNackList 1", "OnReceivedIntraFrameRequest 4369 forced"};
  EXPECT_EQ(peer_.Take(), want);
  // The timeout is read only once.
  ASSERT_TRUE(Receive({&nack}));
  EXPECT_EQ(peer_.Count("OnReceivedIntraFrameRequest"), 0u);
}

TEST_F(RtcpReceiverTest, PeriodicRecoveryUnderHeavyLoss) {
  DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate = true;
  g_zidu_enable_ltr = 1;
  struct Row {
    int32_t avg_loss, twcc_loss, rtt;
    bool fires;
  };
  // Two rows differ only in which figure is unknown: with an average loss of -1 the transport loss
  // of 45 decides alone, while a transport loss of -1 stops recovery even at an average of 45.
  const Row rows[] = {{45, 0, 50, true},  {0, 45, 50, true},   {12, 0, 401, true},
                      {12, 0, 400, false}, {11, 11, 900, false}, {45, 0, -1, false},
                      {-1, 45, 50, true},  {45, -1, 50, false}};
  rtcp::Pli pli = Pli();
  for (const Row& row : rows) {
    // The receiver holds a pointer to this configuration and reads it as datagrams arrive, so new
    // figures count without a new receiver.
    config_.down_up_avg_loss = row.avg_loss;
    config_.twcc_loss_rate_ = row.twcc_loss;
    config_.round_trip_time_ms = row.rtt;
    peer_.Take();
    // The PLI serves only to bring in a datagram. No RPSI has named an IDR number, so the word is
    // the one for an unknown number.
    ASSERT_TRUE(Receive({&pli}));
    EXPECT_EQ(peer_.Count("OnReceivedRPSI 4369 0x8000ffffffff forced"), row.fires ? 1u : 0u)
        << row.avg_loss << "/" << row.twcc_loss << "/" << row.rtt;
  }
  // Switched off by the feature switch, the inhibit bit or the LTR switch.
  config_.down_up_avg_loss = 50;
  config_.round_trip_time_ms = 50;
  config_.twcc_loss_rate_ = 0;
  // Each variant turns off one condition and leaves the other two on: 0 the feature switch, 1 the
  // inhibit bit, 2 the LTR switch. A loss of 50 would fire otherwise.
  for (int variant = 0; variant < 3; ++variant) {
    DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate = variant != 0;
    config_.recovery_inhibit = variant == 1 ? 1 : 0;
    g_zidu_enable_ltr = variant == 2 ? 0 : 1;
    peer_.Take();
    ASSERT_TRUE(Receive({&pli}));
    EXPECT_EQ(peer_.Count("OnReceivedRPSI"), 0u) << variant;
  }
}

TEST_F(RtcpReceiverTest, VbcmValues) {
  struct Row {
    uint8_t pt;
    uint16_t len;
    uint32_t value;
    const char* want;  // nullptr: no callback
  };
  // Type 5 with length 1 maps octet 0 to 1 and octet 1 to 2. A wrong length, a larger octet or
  // another type still raises the callback, with value 0.
  const Row rows[] = {{5, 1, 1, "OnReceivedVBCM 4369 2"}, {5, 1, 0, "OnReceivedVBCM 4369 1"},
                      {6, 1, 0, nullptr},                 {6, 1, 1, "OnReceivedVBCM 4369 0"},
                      {5, 2, 1, "OnReceivedVBCM 4369 0"}, {5, 1, 2, "OnReceivedVBCM 4369 0"},
                      {7, 1, 0, "OnReceivedVBCM 4369 0"}};
  for (const Row& row : rows) {
    // Made anew for each row, so the stop line can only come from the row being checked.
    LogCapture log;
    rtcp::Vbcm vbcm;
    vbcm.SetSenderSsrc(kRemote);
    vbcm.SetMediaSsrc(kMain);
    // The octets travel from the top of the 32-bit value down.
    ASSERT_TRUE(vbcm.SetVbcm(uint64_t{row.pt} << 48 | uint64_t{row.len} << 32 | row.value << 24));
    peer_.Take();
    ASSERT_TRUE(Receive({&vbcm}));
    const Events events = peer_.Take();
    if (row.want) {
      EXPECT_EQ(events, (Events{"OnPacketTypeCounters", row.want}));
    } else {
      EXPECT_EQ(events, Events{"OnPacketTypeCounters"});
      EXPECT_TRUE(log.Has("sdp3stream recv sfu notify stop 3stream local_ssrc=4369"));
    }
  }
}

TEST_F(RtcpReceiverTest, TransportFeedbackOnlyForOwnSsrcs) {
  // The third SSRC is neither the main nor a registered one, so its feedback is counted and goes
  // no further.
  for (uint32_t ssrc : {kMain, kRtx, 0x5555u}) {
    rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(kRemote);
    feedback.SetMediaSsrc(ssrc);
    feedback.SetBase(10, 1000000);
    ASSERT_TRUE(feedback.AddReceivedPacket(10, 1000000));
    ASSERT_TRUE(feedback.AddReceivedPacket(12, 1002000));
    ASSERT_TRUE(Receive({&feedback}));
  }
  const Events want = {"OnPacketTypeCounters", "OnTransportFeedback 4369", "OnPacketTypeCounters",
                       "OnTransportFeedback 4370", "OnPacketTypeCounters"};
  EXPECT_EQ(peer_.Take(), want);
}

TEST_F(RtcpReceiverTest, XrTargetBitrateDropsBadLayers) {
  LogCapture log;
  rtcp::ExtendedReports xr;
  xr.SetSenderSsrc(kRemote);
  rtcp::TargetBitrate target;
  target.items.push_back({0, 0, 300});
  // Spatial index 5 is out of range. The other two layers add up to 300 + 200 = 500 kbps, reported
  // as 500000; with this one it would be 1500000.
  target.items.push_back({5, 0, 1000});
  target.items.push_back({1, 3, 200});
  xr.SetTargetBitrate(target);
  ASSERT_TRUE(Receive({&xr}));
  EXPECT_EQ(peer_.Count("OnTargetBitrateAllocation 500000"), 1u);
  EXPECT_TRUE(log.Has(
      "Invalid layer in XR target bitrate pack: spatial index 5, temporal index 0, dropping."));
}

TEST_F(RtcpReceiverTest, XrReferenceTimeAndDlrr) {
  // A new receiver has XR round-trip times switched off.
  receiver_->SetXrRttEnabled(true);
  rtcp::ExtendedReports xr;
  xr.SetSenderSsrc(kRemote);
  xr.SetRrtr({0x0000123456780000ull});
  const uint32_t delay = 655;  // 10 ms
  // 3277 units are about 50 ms and the 655 units of delay are taken off, as with report blocks.
  xr.AddDlrrItem({kMain, CompactNow() - 3277 - delay, delay});  // 50 ms
  ASSERT_TRUE(Receive({&xr}));
  int64_t rtt = 0;
  ASSERT_TRUE(receiver_->TakeXrRtt(&rtt));
  EXPECT_EQ(rtt, 50);
  // Taking the value clears it, so one measurement is handed out once.
  EXPECT_FALSE(receiver_->TakeXrRtt(&rtt));
  clock_.AdvanceTimeMilliseconds(1000);
  uint32_t ssrc = 0, last_rr = 0, since = 0;
  ASSERT_TRUE(receiver_->GetLastXrTimeInfo(&ssrc, &last_rr, &since));
  EXPECT_EQ(ssrc, kRemote);
  // The middle 32 bits of the reference time 0x0000123456780000.
  EXPECT_EQ(last_rr, 0x12345678u);
  // One second is 65536 units; the tolerance allows for rounding in the NTP conversion.
  EXPECT_NEAR(static_cast<double>(since), 65536.0, 2.0);
}

TEST_F(RtcpReceiverTest, TmmbrZeroIgnoredAndRequestsExpireAfter25s) {
  rtcp::Tmmbr zero;
  zero.SetSenderSsrc(kRemote);
  zero.AddTmmbr(rtcp::TmmbItem(kMain, 0, 40));
  ASSERT_TRUE(Receive({&zero}));
  EXPECT_EQ(peer_.Count("ApplyBoundingSet"), 0u);

  rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(kRemote);
  tmmbr.AddTmmbr(rtcp::TmmbItem(0x4444, 900000, 40));  // not ours
  tmmbr.AddTmmbr(rtcp::TmmbItem(kMain, 300000, 40));
  ASSERT_TRUE(Receive({&tmmbr}));
  const Events events = peer_.Take();
  // The first counters event belongs to the zero-bitrate TMMBR, since nothing was taken in
  // between. The item for 0x4444 leaves no trace, and the bounding set names the requester, 8738,
  // with its bitrate.
  const Events want = {"OnPacketTypeCounters", "OnPacketTypeCounters",
                       "OnEstimatedBitrate 300000", "ApplyBoundingSet 8738:300000"};
  EXPECT_EQ(events, want);

  // A request that is exactly 25000 ms old still counts; one more millisecond drops it.
  clock_.AdvanceTimeMilliseconds(25000);
  receiver_->RecomputeTmmbr();
  EXPECT_EQ(peer_.bounding.size(), 1u);
  EXPECT_FALSE(receiver_->ExpireTmmbr());
  clock_.AdvanceTimeMilliseconds(1);
  receiver_->RecomputeTmmbr();
  EXPECT_TRUE(peer_.bounding.empty());
  // The owner has to be told of the empty set too, or it would go on keeping to the old limit.
  EXPECT_EQ(peer_.Count("ApplyBoundingSet"), 2u);  // also when empty
}

TEST_F(RtcpReceiverTest, ExpireTmmbrDropsIdlePeersAndByeDeletes) {
  rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(kRemote);
  tmmbr.AddTmmbr(rtcp::TmmbItem(kMain, 300000, 40));
  ASSERT_TRUE(Receive({&tmmbr}));
  rtcp::Tmmbn tmmbn;
  tmmbn.SetSenderSsrc(kRemote);
  tmmbn.AddTmmbr(rtcp::TmmbItem(kMain, 200000, 40));
  ASSERT_TRUE(Receive({&tmmbn}));
  bool owner = false;
  EXPECT_EQ(receiver_->GetTmmbnBoundingSet(&owner).size(), 1u);
  EXPECT_TRUE(owner);
  clock_.AdvanceTimeMilliseconds(25001);
  EXPECT_TRUE(receiver_->ExpireTmmbr());
  // The first call removed the request, so the second has nothing left to expire.
  EXPECT_FALSE(receiver_->ExpireTmmbr());
  rtcp::Bye bye;
  bye.SetSenderSsrc(kRemote);
  ASSERT_TRUE(Receive({&bye}));
  receiver_->ExpireTmmbr();
  EXPECT_TRUE(receiver_->GetTmmbnBoundingSet(&owner).empty());
  // owner was true from the earlier call, so this also shows that it is written when the set is
  // empty.
  EXPECT_FALSE(owner);
}

TEST_F(RtcpReceiverTest, ReceiverReportTimeoutFiresOnce) {
  // No report has arrived yet, so there is nothing to time out.
  EXPECT_FALSE(receiver_->ReceiverReportTimedOut(1000));
  rtcp::ReceiverReport rr = Rr();
  ASSERT_TRUE(Receive({&rr}));
  clock_.AdvanceTimeMilliseconds(3000);
  // Three intervals are exactly 3000 ms, and the timeout needs more than that.
  EXPECT_FALSE(receiver_->ReceiverReportTimedOut(1000));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(receiver_->ReceiverReportTimedOut(1000));
  EXPECT_FALSE(receiver_->ReceiverReportTimedOut(1000));
  clock_.AdvanceTimeMilliseconds(10000);
  // Once reported, the timeout stays quiet however long the silence lasts; only a new receiver
  // report arms it again.
  EXPECT_FALSE(receiver_->ReceiverReportTimedOut(1000));
  ASSERT_TRUE(Receive({&rr}));
  clock_.AdvanceTimeMilliseconds(3001);
  EXPECT_TRUE(receiver_->ReceiverReportTimedOut(1000));
}

TEST_F(RtcpReceiverTest, ResyncRequestAndRembReachOwnerAndBandwidthObserver) {
  rtcp::RapidResyncRequest resync;
  resync.SetSenderSsrc(kRemote);
  resync.SetMediaSsrc(kMain);
  rtcp::Remb remb;
  remb.SetSenderSsrc(kRemote);
  remb.SetBitrateBps(777000);
  ASSERT_TRUE(remb.SetSsrcs({kMain}));
  ASSERT_TRUE(Receive({&resync, &remb}));
  // A REMB reaches the bandwidth observer through the same callback as a TMMBR bitrate, and the
  // owner's sender report request comes before it.
  const Events want = {"OnPacketTypeCounters", "RequestSenderReport", "OnEstimatedBitrate 777000"};
  EXPECT_EQ(peer_.Take(), want);
}

TEST_F(RtcpReceiverTest, ReceiverOnlyIgnoresNacksAndComputesNoRtt) {
  Make(true);
  rtcp::Nack nack = Nack({5});
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(kRemote);
  // The same block gives 100 ms in a receiver that also sends, so the -1 below comes from the
  // receive-only mode.
  rr.AddReportBlock(Block(kMain, CompactNow() - 6554, 0));
  ASSERT_TRUE(Receive({&rr, &nack}));
  EXPECT_EQ(peer_.Count("OnNackList"), 0u);
  EXPECT_EQ(peer_.Count("OnReportStatistics"), 0u);
  EXPECT_EQ(receiver_->GetRtt(kRemote, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(RtcpReceiverTest, SequenceNumberStallAfterThreeIntervals) {
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(kRemote);
  rr.AddReportBlock(Block(kMain, 0, 0, 100));
  ASSERT_TRUE(Receive({&rr}));
  clock_.AdvanceTimeMilliseconds(2000);
  ASSERT_TRUE(Receive({&rr}));  // same number: no increase
  clock_.AdvanceTimeMilliseconds(1001);
  // 3001 ms have passed since number 100 first arrived. The repeat 1001 ms ago did not restart the
  // count, though it was a valid report.
  EXPECT_TRUE(receiver_->SequenceNumberStalled(1000));
  EXPECT_FALSE(receiver_->SequenceNumberStalled(1000));
  rtcp::ReceiverReport higher;
  higher.SetSenderSsrc(kRemote);
  higher.AddReportBlock(Block(kMain, 0, 0, 101));
  ASSERT_TRUE(Receive({&higher}));
  clock_.AdvanceTimeMilliseconds(3000);
  // The rise to 101 restarted the count, and 3000 ms is not yet more than three intervals.
  EXPECT_FALSE(receiver_->SequenceNumberStalled(1000));
}

TEST_F(RtcpReceiverTest, SkippedBlocksAndRecoveryCountersAreLoggedAtTheirPace) {
  LogCapture log;
  rtcp::App app;
  app.SetSsrc(kRemote);
  ASSERT_TRUE(Receive({&app}));
  EXPECT_FALSE(log.Has("RTCP blocks were skipped"));
  clock_.AdvanceTimeMilliseconds(10000);
  // The first skipped block raised no warning because ten seconds had not passed. This one is
  // logged together with it, hence the 2.
  ASSERT_TRUE(Receive({&app}));
  EXPECT_TRUE(log.Has("2 RTCP blocks were skipped due to being malformed or of "
                      "unrecognized/unsupported type, during the past 10 second period."));

  g_zidu_enable_ltr = 0;
  rtcp::Nack nack = Nack({1});
  peer_.nack_timeout = true;
  ASSERT_TRUE(Receive({&nack}));  // more than 2 s since the last log: logged at once
  // idr_nr 65535 stands for an unknown number, as no RPSI came in. A key frame forced while LTR is
  // off counts as iframe_by_ltr_cnts too.
  const std::string line = "rtcp_f_rq:: ssrc=4369, idr_nr=65535, ltr_by_no_rpsi_cnts=0, "
                           "iframe_by_ltr_cnts=1";
  EXPECT_TRUE(log.Has(line));
  // Logging the counters sets them back to zero.
  EXPECT_EQ(receiver_->iframe_by_ltr_count(), 0u);
  log.text.clear();
  peer_.nack_timeout = true;
  clock_.AdvanceTimeMilliseconds(2000);
  ASSERT_TRUE(Receive({&nack}));
  // Exactly 2000 ms after the last log is too soon, so the new count is kept and not lost.
  EXPECT_EQ(receiver_->iframe_by_ltr_count(), 1u);
  EXPECT_FALSE(log.Has("rtcp_f_rq::"));
  clock_.AdvanceTimeMilliseconds(1);
  // An APP packet is enough to bring the log out, so the counters do not wait for another
  // recovery.
  ASSERT_TRUE(Receive({&app}));
  EXPECT_TRUE(log.Has(line));
  EXPECT_EQ(receiver_->iframe_by_ltr_count(), 0u);
}

TEST_F(RtcpReceiverTest, SnfsIsRecordedWithoutCallbacks) {
  rtcp::Snfs snfs;
  snfs.SetSenderSsrc(kRemote);
  snfs.SetMediaSsrc(kMain);
  snfs.kind = 0;
  snfs.msgid = 7;
  snfs.bitmask = 3;
  ASSERT_TRUE(Receive({&snfs}));
  EXPECT_EQ(peer_.Take(), Events{"OnPacketTypeCounters"});
  // An APP packet gives the same single event but counts as skipped; the zero shows that this one
  // was recognised.
  EXPECT_EQ(receiver_->skipped_blocks(), 0u);
}

// Datagrams of every kind the receiver reads. With LUMEN_WRITE_RTCP_RECEIVER_CORPUS
// set to a folder, they are also written there as the fuzz target's seeds
// (each a two-byte length and the datagram).
TEST_F(RtcpReceiverTest, EveryKindIsReadMutationsAreSafeAndSeedsAreMade) {
  std::vector<std::vector<uint8_t>> datagrams;
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRemote);
  sr.AddReportBlock(Block(kMain, CompactNow() - 6554, 0));
  rtcp::Sdes sdes;
  sdes.AddCName(kRemote, "server");
  rtcp::Nack nack = Nack({1, 2, 40});
  datagrams.push_back(Datagram({&sr, &sdes, &nack}));
  rtcp::ReceiverReport rr = Rr();
  rtcp::Bye bye;
  bye.SetSenderSsrc(kRemote);
  datagrams.push_back(Datagram({&rr, &bye}));
  rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(kRemote);
  tmmbr.AddTmmbr(rtcp::TmmbItem(kMain, 300000, 40));
  rtcp::Tmmbn tmmbn;
  tmmbn.SetSenderSsrc(kRemote);
  tmmbn.AddTmmbr(rtcp::TmmbItem(kMain, 300000, 40));
  rtcp::RapidResyncRequest resync;
  resync.SetSenderSsrc(kRemote);
  datagrams.push_back(Datagram({&tmmbr, &tmmbn, &resync}));
  rtcp::TransportFeedback feedback;
  feedback.SetSenderSsrc(kRemote);
  feedback.SetMediaSsrc(kMain);
  feedback.SetBase(1, 1000000);
  feedback.AddReceivedPacket(1, 1000000);
  feedback.AddReceivedPacket(5, 1030000);
  datagrams.push_back(Datagram({&feedback}));
  rtcp::Pli pli = Pli();
  rtcp::Fir fir = Fir(3);
  rtcp::Rpsi rpsi;
  rpsi.SetSenderSsrc(kRemote);
  rpsi.SetMediaSsrc(kMain);
  rpsi.SetPictureId(kRpsiRequestFlag | 0x50001);
  rtcp::Vbcm vbcm;
  vbcm.SetSenderSsrc(kRemote);
  vbcm.SetMediaSsrc(kMain);
  vbcm.SetVbcm(uint64_t{5} << 48 | uint64_t{1} << 32 | 1u << 24);
  rtcp::Remb remb;
  remb.SetSenderSsrc(kRemote);
  remb.SetBitrateBps(500000);
  remb.SetSsrcs({kMain});
  datagrams.push_back(Datagram({&pli, &fir, &rpsi, &vbcm, &remb}));
  rtcp::Snfs snfs;
  snfs.SetSenderSsrc(kRemote);
  snfs.SetMediaSsrc(kMain);
  snfs.bitmask = 1;
  rtcp::ExtendedReports xr;
  xr.SetSenderSsrc(kRemote);
  xr.SetRrtr({0x1234});
  xr.AddDlrrItem({kMain, 1, 2});
  rtcp::TargetBitrate target;
  target.items.push_back({0, 0, 300});
  // Indices this high are for the path that drops a layer; the block around them still counts as
  // read.
  target.items.push_back({6, 5, 1});
  xr.SetTargetBitrate(target);
  datagrams.push_back(Datagram({&snfs, &xr}));

  receiver_->SetXrRttEnabled(true);
  // Set before the first datagram so that the recovery path runs among the kinds checked below.
  peer_.nack_timeout = true;
  for (const auto& d : datagrams) EXPECT_TRUE(ReceiveBytes(d));
  EXPECT_EQ(receiver_->skipped_blocks(), 0u);
  for (const char* kind : {"OnNackList", "OnCnameChanged", "ApplyBoundingSet", "RequestSenderReport",
                           "OnTransportFeedback", "OnReceivedIntraFrameRequest", "OnReceivedRPSI",
                           "OnReceivedVBCM", "OnEstimatedBitrate", "OnTargetBitrateAllocation"})
    EXPECT_GE(peer_.Count(kind), 1u) << kind;

  // Seeded mutations of the same datagrams: flipped bytes and cut ends are
  // skipped or refused, never read beyond the datagram (the sanitizer build
  // checks that).
  uint64_t state = 88172645463325252ull;
  // A xorshift generator with a fixed start, so each run makes the same mutations and a failure
  // can be repeated. The state must not be zero, because it would stay zero.
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    // A copy, so that changes do not add up from round to round and the seeds written below stay
    // whole.
    std::vector<uint8_t> d = datagrams[next() % datagrams.size()];
    for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips)
      d[next() % d.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
    // About one datagram in four is cut to between 0 and size - 1 bytes; length 0 takes the path
    // for empty datagrams.
    if (next() % 4 == 0) d.resize(next() % d.size());
    // The result is ignored because both accepting and refusing are right for a mutated datagram.
    receiver_->OnIncomingRtcp(d.data(), d.size());
    // Emptying the peer keeps the event list from growing over 20000 rounds, and the 200 steps of
    // 7 ms let time-based paths run.
    if (round % 100 == 0) {
      peer_.Take();
      clock_.AdvanceTimeMilliseconds(7);
    }
  }

  if (const char* dir = std::getenv("LUMEN_WRITE_RTCP_RECEIVER_CORPUS")) {
    std::vector<uint8_t> all;
    // One turn more than there are datagrams: the last file holds all of them in a row, for inputs
    // that build up state across datagrams.
    for (size_t i = 0; i <= datagrams.size(); ++i) {
      std::vector<uint8_t> seed;
      const auto& d = i < datagrams.size() ? datagrams[i] : all;
      // Big-endian, as the fuzz target reads it: 300 bytes give 1 and 44.
      seed.push_back(static_cast<uint8_t>(d.size() >> 8));
      seed.push_back(static_cast<uint8_t>(d.size()));
      seed.insert(seed.end(), d.begin(), d.end());
      if (i < datagrams.size()) all.insert(all.end(), seed.begin(), seed.end());
      // In the last turn the joined bytes are written as they are, since each part already carries
      // its own length; the seed built from them is left aside.
      std::ofstream(std::string(dir) + "/kinds-" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(i < datagrams.size() ? seed.data() : all.data()),
                 static_cast<std::streamsize>(i < datagrams.size() ? seed.size() : all.size()));
    }
  }
}

}  // namespace
}  // namespace webrtc_qos
