/*
 * Checks the pacer on a simulated clock with a sender that records what it is given. A typical
 * case sets rates, inserts packets, advances the clock and calls Process, then compares the
 * recorded packets or the pacer's own figures with values worked out from rate and time. Behaviour
 * depends on process-wide switches, so the fixture puts them in a known state before it builds the
 * pacer and restores them afterwards. Several cases that compare modes build a local pacer per
 * round, so no budget or queue carries over. The last test uses real threads and the real clock.
 */
#include "realtime/pacing/paced_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

QosSwitchRecord& Sw() { return DoveZodeveZuzozi::qos_config; }

// Keeps the switches this file changes.
class PacerSwitches {
 public:
  PacerSwitches()
      : bbr_(Sw().enable_bbr.load()),
        audio_bw_adpt_(Sw().enable_audio_bw_adpt.load()),
        low_bw_(Sw().enable_low_bw_for_min_pacing.load()),
        x2_(Sw().enable_dropframebpsx2_when_net_ok.load()),
        drop_t_(Sw().enable_pace_sender_drop_t.load()),
        no_dup_(Sw().enable_pace_sender_no_dup.load()),
        clean_param_(Sw().key_and_ltr_clean_param.load()) {}
  // Restoring in the destructor covers tests that leave early through a failed ASSERT, so one
  // failure cannot alter the switches for the next test.
  ~PacerSwitches() {
    Sw().enable_bbr = bbr_;
    Sw().enable_audio_bw_adpt = audio_bw_adpt_;
    Sw().enable_low_bw_for_min_pacing = low_bw_;
    Sw().enable_dropframebpsx2_when_net_ok = x2_;
    Sw().enable_pace_sender_drop_t = drop_t_;
    Sw().enable_pace_sender_no_dup = no_dup_;
    Sw().key_and_ltr_clean_param = clean_param_;
  }

 private:
  int32_t bbr_, audio_bw_adpt_;
  bool low_bw_, x2_, drop_t_, no_dup_;
  int32_t clean_param_;
};

struct Sent {
  uint32_t ssrc;
  uint16_t seq;
  bool retransmission;
};

class RecordingSender : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t ssrc, uint16_t seq, int64_t, bool retransmission,
                        const PacingInfo&) override {
    // A refused packet is not recorded, so sent holds accepted packets alone.
    if (refuse) return false;
    sent.push_back({ssrc, seq, retransmission});
    return true;
  }
  size_t TimeToSendPadding(size_t bytes, const PacingInfo&) override {
    padding.push_back(bytes);
    return bytes;
  }
  std::vector<Sent> sent;
  std::vector<size_t> padding;
  bool refuse = false;
};

constexpr uint32_t kAudioSsrc = 1, kVideoSsrc = 2, kScreenSsrc = 3;

class PacedSenderTest : public ::testing::Test {
 protected:
  PacedSenderTest() {
    config_.network_ok = false;
    config_.g_zidu_is_pub_stream_have_screen = false;
    Sw().enable_bbr = 1;
    Sw().enable_dropframebpsx2_when_net_ok = false;
    Sw().enable_low_bw_for_min_pacing = false;
    Sw().enable_pace_sender_drop_t = false;
    Sw().enable_pace_sender_no_dup = false;
    Sw().key_and_ltr_clean_param = 0;
    Sw().enable_audio_bw_adpt = 1;
    pacer_ = std::make_unique<PacedSender>(&clock_, &sender_, nullptr, &config_);
  }

  void Tick(int64_t ms = 5) {
    clock_.AdvanceTimeMilliseconds(ms);
    pacer_->Process();
  }
  // Priority 2 goes with a retransmission here as in Video and Screen; frame type 1 and layer -1
  // set audio apart.
  void Audio(uint16_t seq, uint64_t bytes = 100, bool rtx = false) {
    pacer_->InsertPacket(rtx ? 2 : 0, kAudioSsrc, seq, clock_.TimeInMilliseconds(), bytes, rtx,
                         0, 1, {-1, false}, false, true);
  }
  void Video(uint16_t seq, uint64_t bytes = 100, bool rtx = false, uint32_t frame_type = 4,
             int32_t tid = 0, bool marker = true) {
    pacer_->InsertPacket(rtx ? 2 : 3, kVideoSsrc, seq, clock_.TimeInMilliseconds(), bytes, rtx, 0,
                         frame_type, {tid, false}, false, marker);
  }
  void Screen(uint16_t seq, uint64_t bytes = 100, bool rtx = false, int32_t tid = 0) {
    pacer_->InsertPacket(rtx ? 2 : 3, kScreenSsrc, seq, clock_.TimeInMilliseconds(), bytes, rtx,
                         0, 4, {tid, false}, true, true);
  }

  // Member order matters. restore_ is built first, so it saves the switches before the constructor
  // body changes them, and it is destroyed last. pacer_ comes after the clock, sender and config
  // it points to, so it goes away before them.
  PacerSwitches restore_;
  webrtc::SimulatedClock clock_{1'000'000'000'000};
  QosEngineConfig config_;
  RecordingSender sender_;
  std::unique_ptr<PacedSender> pacer_;
};

// Packets go in from lowest to highest class, so plain insertion order cannot pass by accident. At
// 10 Mbps a tick is worth 6250 bytes, enough for all 600 in one go.
TEST_F(PacedSenderTest, BbrClassOrderOnTheWire) {
  pacer_->SetPacingRates(10'000'000, 0);
  Screen(1);
  Screen(2, 100, true);
  Video(3);
  Video(4, 100, true);
  Audio(5);
  Audio(6, 100, true);
  Tick();
  std::vector<uint16_t> order;
  for (const Sent& s : sender_.sent) order.push_back(s.seq);
  EXPECT_EQ((std::vector<uint16_t>{6, 5, 4, 3, 2, 1}), order);
  EXPECT_EQ(0u, pacer_->QueueSizePackets());
  EXPECT_EQ(pacer_->FirstSentPacketTimeMs(), clock_.TimeInMilliseconds());
}

TEST_F(PacedSenderTest, UnknownFrameTypeIsRefused) {
  rtc::LogCapture log(rtc::LS_ERROR);
  pacer_->InsertPacket(3, 9, 1, 0, 100, false, 7, 0, {0, false}, false, true);
  EXPECT_EQ(0u, pacer_->QueueSizePackets());
  EXPECT_EQ(1u, log.Count(" PacedSender::InsertPacket error  frame_type 0 retransmission 0 resend_no 7"));
}

// With adaptation off, the 100 audio bytes are neither counted as outstanding nor taken from the
// 625-byte budget; with it on both change, leaving 525.
TEST_F(PacedSenderTest, AudioWithoutBandwidthAdaptationCostsNothing) {
  struct Case {
    int32_t adapt;
    int64_t outstanding;
    int64_t budget;
  };
  // 1000 kbps for 5 ms is 625 bytes.
  for (const Case& c : {Case{0, 0, 625}, Case{1, 100, 525}}) {
    Sw().enable_audio_bw_adpt = c.adapt;
    PacedSender pacer(&clock_, &sender_, nullptr, &config_);
    pacer.SetPacingRates(1'000'000, 0);
    pacer.SetInflightDrainRate(0);
    pacer.InsertPacket(0, kAudioSsrc, 1, clock_.TimeInMilliseconds(), 100, false, 0, 1,
                       {-1, false}, false, true);
    clock_.AdvanceTimeMilliseconds(5);
    pacer.Process();
    EXPECT_EQ(0u, pacer.QueueSizePackets());
    EXPECT_EQ(c.outstanding, pacer.outstanding_bytes()) << c.adapt;
    EXPECT_EQ(c.budget, pacer.media_budget_bytes()) << c.adapt;
  }
}

TEST_F(PacedSenderTest, CongestionWindowHoldsPacketsUnlessMinPacingHasBudget) {
  struct Case {
    int32_t bbr;
    bool low_bw;
    bool sent;
  };
  // The window is exactly full in each round. BBR mode then holds the packet unless the
  // low-bandwidth switch lets the minimum pacing budget pass it, while plain mode sends with that
  // switch off.
  for (const Case& c : {Case{1, false, false}, Case{1, true, true}, Case{0, false, true}}) {
    Sw().enable_bbr = c.bbr;
    Sw().enable_low_bw_for_min_pacing = c.low_bw;
    RecordingSender sender;
    PacedSender pacer(&clock_, &sender, nullptr, &config_);
    pacer.SetPacingRates(1'000'000, 0);
    pacer.SetInflightDrainRate(0);
    pacer.SetCongestionWindow(10000);
    pacer.UpdateOutstandingData(10000);
    if (c.bbr) {
      pacer.InsertPacket(3, kVideoSsrc, 1, -1, 100, false, 0, 4, {0, false}, false, true);
    } else {
      pacer.InsertPacket(3, kVideoSsrc, 1, -1, 100, false);
    }
    clock_.AdvanceTimeMilliseconds(5);
    pacer.Process();
    EXPECT_EQ(c.sent, sender.sent.size() == 1) << c.bbr << c.low_bw;
  }
}

TEST_F(PacedSenderTest, CongestionWindowRules) {
  pacer_->SetCongestionWindow(10000);
  EXPECT_EQ(10000, pacer_->congestion_window_bytes());
  Sw().enable_dropframebpsx2_when_net_ok = true;
  pacer_->SetCongestionWindow(10000);
  EXPECT_EQ(15000, pacer_->congestion_window_bytes());
  config_.network_ok = true;
  config_.g_zidu_is_pub_stream_have_screen = true;
  pacer_->SetCongestionWindow(10000);
  EXPECT_EQ(-1, pacer_->congestion_window_bytes());
  // Plain mode under the same flags keeps a limit, 2.5 times the argument, where BBR mode had
  // none.
  Sw().enable_bbr = 0;
  pacer_->SetCongestionWindow(10000);
  EXPECT_EQ(25000, pacer_->congestion_window_bytes());
  // -1 must pass through unscaled, or it would stop meaning no limit.
  pacer_->SetCongestionWindow(-1);
  EXPECT_EQ(-1, pacer_->congestion_window_bytes());
}

TEST_F(PacedSenderTest, PacingRateRules) {
  struct Case {
    bool network_ok;
    bool screen;
    double gain;
    bool x3;
    int32_t bbr;
    uint32_t kbps;
  };
  // In the BBR rows the gain picks a rule and is not itself multiplied in: with network_ok, 1.25
  // doubles the 1000 kbps, or triples it with x3. A gain of 0.75 leaves the rate alone, and so
  // does 1.25 without network_ok.
  const Case cases[] = {
      {true, false, 1.25, false, 1, 2000}, {true, false, 1.25, true, 1, 3000},
      {true, false, 0.75, false, 1, 1000}, {false, false, 1.25, false, 1, 1000},
      {true, true, 1.0, false, 1, 7500},  // 3 Mbps times the 2.5 factor
      {false, false, 1.0, false, 0, 2500},
  };
  for (const Case& c : cases) {
    config_.network_ok = c.network_ok;
    config_.g_zidu_is_pub_stream_have_screen = c.screen;
    Sw().enable_dropframebpsx2_when_net_ok = c.x3;
    Sw().enable_bbr = c.bbr;
    pacer_->SetPaceGain(c.gain);
    pacer_->SetPacingRates(1'000'000, 0);
    EXPECT_EQ(c.kbps, pacer_->pacing_bitrate_kbps())
        << c.network_ok << c.screen << c.gain << c.x3 << c.bbr;
  }
  // Zero changes only the padding rate.
  pacer_->SetPacingRates(0, 400'000);
  EXPECT_EQ(2500u, pacer_->pacing_bitrate_kbps());
  EXPECT_EQ(0u, sender_.padding.size());
}

TEST_F(PacedSenderTest, EstimatedBitrateUsesPacingFactor) {
  struct Case {
    int32_t bbr;
    bool screen_on_good_network;
    uint32_t bps;
    uint32_t kbps;
  };
  // The plain rows fit a tripled estimate capped at 3 Mbps before the 2.5 factor: 500 kbps becomes
  // 1500 and gives 3750, while 2000 would become 6000, is capped at 3000 and gives 7500.
  const Case cases[] = {
      {1, false, 1'000'000, 2500},
      {1, true, 1'000'000, 2500},  // the screen rule is the plain mode's
      {0, true, 500'000, 3750},    // 1.5 Mbps times 2.5
      {0, true, 2'000'000, 7500},  // capped at 3 Mbps
  };
  for (const Case& c : cases) {
    Sw().enable_bbr = c.bbr;
    config_.network_ok = c.screen_on_good_network;
    config_.g_zidu_is_pub_stream_have_screen = c.screen_on_good_network;
    pacer_->SetEstimatedBitrate(c.bps);
    EXPECT_EQ(c.kbps, pacer_->pacing_bitrate_kbps()) << c.bbr << c.screen_on_good_network;
  }
  rtc::LogCapture log(rtc::LS_ERROR);
  pacer_->SetEstimatedBitrate(0);
  EXPECT_EQ(1u, log.Count("PacedSender is not designed to handle 0 bitrate."));
  // Zero is logged but still stored, so the old rate does not linger.
  EXPECT_EQ(0u, pacer_->pacing_bitrate_kbps());
}

TEST_F(PacedSenderTest, StallRefillsAtMostHundredMilliseconds) {
  pacer_->SetPacingRates(1'000'000, 0);
  rtc::LogCapture log(rtc::LS_WARNING);
  // This tick fixes the time of the last update, so the next one measures exactly 300 ms.
  pacer_->Process();
  const int64_t window_start_ms = clock_.TimeInMilliseconds();
  for (uint16_t i = 0; i < 1000; ++i) Video(i, 100);
  Tick(300);
  // 100 ms at 1000 kbps: 12500 bytes.
  EXPECT_EQ(125u, sender_.sent.size());
  EXPECT_EQ(0u, log.Count("huge interval"));
  // The loop's last tick falls exactly 1000 ms after the window start and must still log nothing;
  // the report needs the next tick, at 1005 ms.
  while (clock_.TimeInMilliseconds() - window_start_ms < 1000) {
    Tick();
    ASSERT_EQ(0u, log.Count("huge interval"));
  }
  Tick();
  EXPECT_EQ(1u, log.Count("PacedSender::Process huge interval: 300 ms!"));
  // 1250 ms of regular ticks complete another window, and its longest gap of 5 ms is no cause for
  // a report.
  for (int i = 0; i < 250; ++i) Tick();
  EXPECT_EQ(1u, log.Count("huge interval"));
}

TEST_F(PacedSenderTest, LateTicksKeepTheRate) {
  pacer_->SetPacingRates(1'000'000, 0);
  for (uint16_t i = 0; i < 2000; ++i) Video(i, 100);
  // One second of ticks 5.4 ms apart: 125000 bytes at 1000 kbps.
  for (int i = 0; i < 185; ++i) {
    // Counting whole milliseconds would credit 5 of each 5.4 ms, or 925 ms over 185 ticks, and
    // give about 1156 packets instead of 1250.
    clock_.AdvanceTimeMicroseconds(5400);
    pacer_->Process();
  }
  EXPECT_NEAR(1250.0, static_cast<double>(sender_.sent.size()), 2.0);
}

TEST_F(PacedSenderTest, PaddingThresholds) {
  struct Case {
    int32_t bbr;
    int first_padding_tick;
    size_t first_padding_bytes;
  };
  // 32 kbps of padding is 20 bytes a tick, summed as owed.
  for (const Case& c : {Case{1, 3, 120}, Case{0, 5, 300}}) {
    Sw().enable_bbr = c.bbr;
    {
      // Ten ticks owe enough to pass both thresholds, so an empty list shows that padding waits
      // for a first packet.
      RecordingSender sender;
      PacedSender pacer(&clock_, &sender, nullptr, &config_);
      pacer.SetPacingRates(1'000'000, 32'000);
      for (int i = 0; i < 10; ++i) {
        clock_.AdvanceTimeMilliseconds(5);
        pacer.Process();
      }
      EXPECT_TRUE(sender.padding.empty()) << "padding before the first packet";
    }
    RecordingSender sender;
    PacedSender pacer(&clock_, &sender, nullptr, &config_);
    pacer.SetPacingRates(1'000'000, 32'000);
    if (c.bbr) {
      // A zero-byte packet counts as the first send yet uses no budget, so the padding figures
      // stay exact.
      pacer.InsertPacket(3, kVideoSsrc, 1, -1, 0, false, 0, 4, {0, false}, false, true);
    } else {
      pacer.InsertPacket(3, kVideoSsrc, 1, -1, 0, false);
    }
    int tick = 0;
    while (sender.padding.empty() && tick < 20) {
      clock_.AdvanceTimeMilliseconds(5);
      pacer.Process();
      ++tick;
    }
    ASSERT_EQ(1u, sender.padding.size()) << c.bbr;
    EXPECT_EQ(c.first_padding_tick, tick) << c.bbr;
    EXPECT_EQ(c.first_padding_bytes, sender.padding[0]) << c.bbr;
    EXPECT_EQ(1u, sender.sent.size());
    EXPECT_EQ(0, pacer.padding_needed_sum());
    EXPECT_EQ(sender.padding[0], pacer.PaddingBytesSent());
  }
}

TEST_F(PacedSenderTest, DroppedLayerIsNotResent) {
  for (bool drop_t : {true, false}) {
    Sw().enable_pace_sender_drop_t = drop_t;
    RecordingSender sender;
    PacedSender pacer(&clock_, &sender, nullptr, &config_);
    pacer.SetPacingRates(10'000'000, 0);
    auto video = [&](uint16_t seq, int32_t tid, bool rtx) {
      pacer.InsertPacket(rtx ? 2 : 3, kVideoSsrc, seq, -1, 700, rtx, 0, 4, {tid, false}, false,
                         true);
    };
    video(1, 0, false);
    video(2, 2, false);
    // The request comes while both packets wait, so the tick must drop layer 2 before it sends;
    // the 10 Mbps budget had room for both.
    pacer.RequestTemporalLayerDrop(false, 2);
    clock_.AdvanceTimeMilliseconds(5);
    pacer.Process();
    ASSERT_EQ(1u, sender.sent.size());
    EXPECT_EQ(1, sender.sent[0].seq);
    video(2, 2, true);
    // The retransmission carries the dropped packet's sequence number. With the switch on it is
    // refused at insertion; with it off it is queued as usual.
    EXPECT_EQ(drop_t ? 0u : 1u, pacer.QueueSizePackets()) << drop_t;
  }
}

TEST_F(PacedSenderTest, CleanRequestClearsVideoQueuesKeepsAudio) {
  pacer_->SetPacingRates(1'000'000, 0);
  // A one-byte window with nothing outstanding admits one packet: its 100 bytes fill the window,
  // and without draining it stays full for the rest of the tick.
  pacer_->SetCongestionWindow(1);
  pacer_->UpdateOutstandingData(0);
  pacer_->SetInflightDrainRate(0);
  Audio(1);
  Audio(2, 100, true);
  Video(3);
  Video(4, 100, true);
  Screen(5);
  Screen(6, 100, true);
  pacer_->CleanPacedAllVideoBuffer();
  const int64_t before = clock_.TimeInMilliseconds();
  Tick();
  // The first send fills the window; the clean came before it.
  ASSERT_EQ(1u, sender_.sent.size());
  // Packet 2, an audio retransmission, would have gone ahead of packet 1. It is neither sent nor
  // left in a queue, so the clean empties that queue along with the video and screen ones.
  EXPECT_EQ(1, sender_.sent[0].seq);
  EXPECT_EQ(0u, pacer_->QueueSizePackets());
  int64_t video_ms = 0, screen_ms = 0;
  pacer_->LastCleanTimeMs(&video_ms, &screen_ms);
  EXPECT_EQ(before + 5, video_ms);
  EXPECT_EQ(before + 5, screen_ms);
}

TEST_F(PacedSenderTest, RefusedSendKeepsPacketForNextTick) {
  pacer_->SetPacingRates(1'000'000, 0);
  Video(1);
  sender_.refuse = true;
  Tick();
  // A refusal must not lose the packet: it leaves its queue only after the sender accepts it.
  EXPECT_EQ(1u, pacer_->QueueSizePackets());
  sender_.refuse = false;
  Tick();
  EXPECT_EQ(0u, pacer_->QueueSizePackets());
  EXPECT_EQ(1u, sender_.sent.size());
}

TEST_F(PacedSenderTest, WaitTimesAndProcessInterval) {
  EXPECT_EQ(0, pacer_->OldestPacketWaitTimeMs());
  EXPECT_EQ(0, pacer_->VideoOldestWaitMs());
  Video(1);
  // A packet just queued reports 1 rather than 0, which sets it apart from an empty queue.
  EXPECT_EQ(1, pacer_->VideoOldestWaitMs());
  clock_.AdvanceTimeMilliseconds(30);
  Audio(2);
  EXPECT_EQ(30, pacer_->OldestPacketWaitTimeMs());
  EXPECT_EQ(30, pacer_->VideoOldestWaitMs());
  EXPECT_EQ(1, pacer_->AudioOldestWaitMs());
  pacer_->SetMaxBandwidth(8);
  EXPECT_EQ(100, pacer_->VideoQueueMs());  // 100 bytes at 8 kbps
  pacer_->SetMaxBandwidth(0);              // ignored
  EXPECT_EQ(100, pacer_->AudioQueueMs());

  pacer_->Process();
  EXPECT_EQ(5, pacer_->TimeUntilNextProcess());
  clock_.AdvanceTimeMilliseconds(2);
  EXPECT_EQ(3, pacer_->TimeUntilNextProcess());
  clock_.AdvanceTimeMilliseconds(3);
  EXPECT_EQ(0, pacer_->TimeUntilNextProcess());
}

TEST_F(PacedSenderTest, ExpectedQueueTimeLeavesScreenOut) {
  EXPECT_EQ(0, pacer_->ExpectedQueueTimeMs());
  pacer_->SetPacingRates(80'000, 0);  // 80 kbps
  Video(1, 500);
  Audio(2, 500);
  Screen(3, 5000);
  // 1000 bytes of audio and video are 8000 bits, 100 ms at 80 kbps; counting the screen packet
  // would give 600.
  EXPECT_EQ(100, pacer_->ExpectedQueueTimeMs());
}

TEST_F(PacedSenderTest, ProbeClusterSendsBeyondEmptyBudget) {
  pacer_->SetPacingRates(8'000, 0);  // 5 bytes a tick
  pacer_->CreateProbeCluster(1'000'000);
  for (uint16_t i = 0; i < 20; ++i) Video(i, 1000);
  EXPECT_EQ(0, pacer_->TimeUntilNextProcess());
  Tick();
  // The first probe goes out although the tick's budget is only 100 kbps.
  EXPECT_GE(sender_.sent.size(), 1u);
}

TEST_F(PacedSenderTest, StatsLineAndZeroing) {
  pacer_->SetPacingRates(10'000'000, 0);
  pacer_->SetInflightDrainRate(0);
  Audio(1, 100);
  Video(2, 1000, false, 3);
  Video(3, 500, false, 4, 0);
  Screen(4, 300, false, 1);
  Tick();
  ASSERT_EQ(4u, sender_.sent.size());
  // Queued after the tick, so it stays waiting: its 250 bytes and the 7 ms that follow appear as
  // queue figures.
  pacer_->InsertPacket(2, kVideoSsrc, 3, -1, 250, true, 1, 4, {0, false}, false, false);
  clock_.AdvanceTimeMilliseconds(7);
  // The kbps figures are bytes * 8 / 1000 with no division by elapsed time, so 1900 bytes read 15
  // and 250 read 2. They are true rates when a period lasts one second.
  const PacedSender::Stats first = pacer_->GetStats();
  EXPECT_EQ(
      "stats:: ai_bytes:100 ao_bytes:100 ab_bytes:0 vi_fps:2 vi_bytes:1500 vo_fps:2 "
      "vo_bytes:1500 vb_bytes:0 si_fps:1 si_bytes:300 so_fps:1 so_bytes:300 sb_bytes:0 "
      "sb_frames:0 pd_bytes:0 cw_bytes:-1 infly_bytes:1900 ti_kbps:15 to_kbps:15 tri_kbps:2 "
      "tro_kbps:0 pr_kbps:10000 pdelay_ms:7 pbuffer_kbps:2 send_kbps:15;",
      PacedSender::StatsToString(first));
  EXPECT_EQ(1900, first.total_bytes_out);
  EXPECT_EQ(1, first.video_keyltr_frames_in);
  EXPECT_EQ(1, first.screen_upper_frames_out);

  // The second read covers an empty period, so counters are 0, while the 250 queued bytes, their
  // wait and the window carry over as present state.
  const PacedSender::Stats second = pacer_->GetStats();
  EXPECT_EQ(0, second.audio_bytes_in);
  EXPECT_EQ(0, second.video_bytes_out);
  EXPECT_EQ(0, second.video_keyltr_frames_in);
  EXPECT_EQ(0, second.screen_bytes_out);
  EXPECT_EQ(0, second.video_retransmission_bytes_in);
  EXPECT_EQ(0, second.padding_bytes);
  EXPECT_EQ(250, second.video_retransmission_bytes_queued);
  EXPECT_EQ(7, second.oldest_wait_ms);
  EXPECT_EQ(0, second.screen_frames_queued);
  EXPECT_EQ(-1, second.congestion_window_bytes);
}

// The pacer thread ticks with queued packets while another thread resets
// the send state; a ThreadSanitizer build reports any unguarded field.
TEST(PacedSenderThreadTest, ResetSendStateWhileTicking) {
  // There is no fixture here, so the switches are saved by hand, before the first change.
  PacerSwitches restore;
  Sw().enable_bbr = 1;
  QosEngineConfig config;
  RecordingSender sender;
  PacedSender pacer(webrtc::Clock::GetRealTimeClock(), &sender, nullptr, &config);
  pacer.SetPacingRates(8'000, 0);  // slow: the queues stay busy
  for (uint16_t i = 0; i < 200; ++i)
    pacer.InsertPacket(3, kVideoSsrc, i, -1, 1000, false, 0, 4, {0, false}, false, true);
  std::atomic<bool> stop{false};
  std::atomic<int> ticks{0};
  std::thread pacer_thread([&] {
    while (!stop.load()) {
      pacer.Process();
      ticks.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    pacer.ResetSendState();
    pacer.SetInflightDrainRate(1000 + i);
    pacer.InsertPacket(3, kVideoSsrc, static_cast<uint16_t>(1000 + i), -1, 1000, false, 0, 4,
                       {0, false}, false, true);
    // Every hundredth round waits until a tick has finished, so the resets really overlap with
    // ticking rather than finish before the thread starts.
    if (i % 100 == 0) {
      const int seen = ticks.load();
      while (ticks.load() == seen) std::this_thread::yield();
    }
  }
  stop = true;
  // The thread uses the pacer by reference, so it has to end before the last check and before the
  // pacer is destroyed.
  pacer_thread.join();
  EXPECT_EQ(PacedSender::kDefaultInflightDrainRateBps + 0u, [&] {
    pacer.ResetSendState();
    return pacer.inflight_drain_rate_bps();
  }());
}

}  // namespace
}  // namespace webrtc_qos
