// The status report: the record, the lines, their golden text and the
// logging interval on a good and a bad network.
#include "realtime/qos/zidu_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/testing/zidu_test_streams.h"
#include "realtime/qos/zidu_callback.h"

namespace {

// In microseconds, which is 2,000,000,000 on the millisecond scale the logging interval is
// measured in.
constexpr int64_t kZiduStatusTestStartUs = 2'000'000'000'000;

// The text of a captured line from "<ZIDU> " on, without the line end.
std::string ZiduStatusText(const std::string& line) {
  // The line must contain the tag: otherwise find returns npos and substr throws. Lines() passes
  // in matching lines alone.
  std::string text = line.substr(line.find("<ZIDU> "));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class ZiduStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No thread of the Call moves its figures or the controller's flag.
    handle_->call->Stop();
    // Looks the type up at the time of the call, so a test may fill allocation_ after set-up. A
    // type that is missing reports failure, which zidu_status turns into a zero allocation and so
    // into no line.
    handle_->status_allocation = [this](int32_t type, zidu_status_allocation_t* out) {
      auto it = allocation_.find(type);
      if (it == allocation_.end()) return false;
      *out = it->second;
      return true;
    };
  }
  // The handle goes before the fixture's members do, since its hook refers to allocation_.
  void TearDown() override { zidu_destroy(handle_); }

  // Publishes a stream through the Call and the handle's maps.
  void AddVideo(uint32_t ssrc, int32_t type, const std::string& track) {
    webrtc_qos::SendStreamConfig config = zidu_testing::VideoConfig(handle_, ssrc, track);
    zidu_testing::PublishVideo(handle_, ssrc, type, handle_->call->CreateVideoSendStream(config));
  }

  void AddAudio(uint32_t ssrc) {
    webrtc_qos::SendStreamConfig config = zidu_testing::AudioConfig(handle_, ssrc);
    zidu_testing::PublishAudio(handle_, ssrc, handle_->call->CreateAudioSendStream(config));
  }

  void NetChange(uint32_t target, float loss, int64_t rtt) {
    // Writes the field that zidu_status copies, under the same lock.
    std::lock_guard<std::mutex> lock(handle_->net_change_lock);
    handle_->net_change = {target, loss, rtt};
  }

  // Applies one upstream report with these downlink figures.
  void Downlink(uint16_t rtt, uint8_t loss) {
    notify_event_info info;
    // Figures the test does not name must be zero, not whatever was on the stack.
    std::memset(&info, 0, sizeof info);
    info.upstream.rtt_ms = rtt;
    info.upstream.loss_rate = loss;
    info.upstream.audio_bw_kbps = 64;
    info.upstream.video_bw_large_kbps = 900;
    info.upstream.video_bw_small_kbps = 300;
    info.upstream.video_bw_super_kbps = 1500;
    info.upstream.video_bw_screen_kbps = 700;
    zidu_on_notify(handle_, kNotifyEventUpstream, info);
    // The same report goes in on both sides of the window, so the figures are equal whichever of
    // the two is applied. The step also moves the time the logging interval is measured on.
    clock_.AdvanceTimeMilliseconds(kVornStartWindowMs);
    zidu_on_notify(handle_, kNotifyEventUpstream, info);
  }

  // The engine's own status lines.
  std::vector<std::string> Lines(rtc::LogCapture& log) {
    std::vector<std::string> out;
    // The pattern takes in the summary and the stream lines but not the pacer's, which start with
    // "stats::".
    for (const std::string& line : log.Matching("<ZIDU> zidu_status [")) {
      out.push_back(ZiduStatusText(line));
    }
    return out;
  }

  webrtc::SimulatedClock clock_{kZiduStatusTestStartUs};
  // Members are initialised in order of declaration, so the simulated clock exists before the
  // engine is created. Keep clock_ above this line.
  zidu_handle_s* handle_ = zidu_create();
  // Keyed by stream type, not by SSRC: streams of one type share an allocation.
  std::map<int32_t, zidu_status_allocation_t> allocation_;
};

TEST_F(ZiduStatusTest, LogsAtMostEvery4950MsOnAGoodNetworkAnd950MsOnABadOne) {
  rtc::LogCapture log;
  zidu_status_t status;
  zidu_status(handle_, &status);
  clock_.AdvanceTimeMilliseconds(100);
  zidu_status(handle_, &status);
  EXPECT_EQ(1u, log.Count("<ZIDU> zidu_status [twcc_bwe:"));
  // 100 ms have passed since the first log, so this step lands on exactly 4950 ms, the first
  // moment at which the next log is due.
  clock_.AdvanceTimeMilliseconds(kZiduStatusGoodIntervalMs - 100);
  zidu_status(handle_, &status);
  EXPECT_EQ(2u, log.Count("<ZIDU> zidu_status [twcc_bwe:"));

  // A level's network-OK flag clear: the Call reports the network bad.
  handle_->config.large_ok = false;
  log.Clear();
  for (int i = 0; i < 3; ++i) {
    // Steps of 1000 ms exceed the bad-network interval but not the good one, so three logs in
    // three calls show that the shorter interval is in use.
    clock_.AdvanceTimeMilliseconds(1000);
    zidu_status(handle_, &status);
  }
  EXPECT_EQ(3u, log.Count("<ZIDU> zidu_status [twcc_bwe:"));
  // At 949 ms nothing is due. The refused call must not restart the interval, or the single
  // millisecond added next would not bring a log at 950.
  clock_.AdvanceTimeMilliseconds(kZiduStatusBadIntervalMs - 1);
  zidu_status(handle_, &status);
  EXPECT_EQ(3u, log.Count("<ZIDU> zidu_status [twcc_bwe:"));
  clock_.AdvanceTimeMilliseconds(1);
  zidu_status(handle_, &status);
  EXPECT_EQ(4u, log.Count("<ZIDU> zidu_status [twcc_bwe:"));
}

TEST_F(ZiduStatusTest, WithNoStreamsTheSummaryStandsAloneAndTheEntriesStayZero) {
  rtc::LogCapture log;
  zidu_status_t status;
  // The filler shows that the record is overwritten whole: an entry left alone would still hold
  // 0xAB.
  std::memset(&status, 0xAB, sizeof status);
  zidu_status(handle_, &status);
  EXPECT_EQ(1u, Lines(log).size());
  const zidu_status_stream_t zero{};
  for (const zidu_status_stream_t& entry : status.streams) {
    // Comparing the whole entry also covers fields that are added later.
    EXPECT_EQ(0, std::memcmp(&zero, &entry, sizeof entry));
  }
  // A null handle leaves the record untouched.
  std::memset(&status, 0x5C, sizeof status);
  zidu_status(nullptr, &status);
  EXPECT_EQ(0x5C, reinterpret_cast<const uint8_t*>(&status)[0]);
}

TEST_F(ZiduStatusTest, LossFigures) {
  // Both losses are cut, not rounded: 0.125 * 100 = 12.5 gives 12, and 255 * 100 / 256 = 99.6
  // gives 99. So a full byte of downlink loss does not reach 100, while a fraction of 1.0 does.
  struct Row {
    float loss;
    uint8_t downlink_loss;
    const char* twcc;
    const char* r_los;
  } rows[] = {
      {0.125f, 128, " twcc_loss:12 ", " r_los:50 "},
      {0.0f, 255, " twcc_loss:0 ", " r_los:99 "},
      {1.0f, 0, " twcc_loss:100 ", " r_los:0 "},
  };
  for (const Row& row : rows) {
    // Longer than both intervals, so each row gets its summary line whatever the state of the
    // network.
    clock_.AdvanceTimeMilliseconds(10000);
    NetChange(500000, row.loss, 60);
    Downlink(80, row.downlink_loss);
    // Starts after the notifications, so what they may log is not captured.
    rtc::LogCapture log;
    zidu_status(handle_, nullptr);
    const auto lines = Lines(log);
    ASSERT_EQ(1u, lines.size());
    // The expected texts have a space at both ends, which keeps 12 from matching 120.
    EXPECT_NE(std::string::npos, lines[0].find(row.twcc)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(row.r_los)) << lines[0];
  }
}

TEST_F(ZiduStatusTest, PacerLineOnEveryCallWhileTheControllerFlagIsClear) {
  rtc::LogCapture log;
  handle_->config.network_ok = false;
  // The three calls span 200 ms from first to last, too short for a second summary, while the
  // pacer's line appears each time.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceTimeMilliseconds(100);
    zidu_status(handle_, nullptr);
  }
  EXPECT_EQ(3u, log.Count("<ZIDU> stats::"));
  EXPECT_EQ(1u, log.Count("<ZIDU> zidu_status [twcc_bwe:"));
  handle_->config.network_ok = true;
  clock_.AdvanceTimeMilliseconds(100);
  zidu_status(handle_, nullptr);
  // The count stands still at 3: with the flag set again, the call adds no pacer line.
  EXPECT_EQ(3u, log.Count("<ZIDU> stats::"));
}

TEST_F(ZiduStatusTest, EntriesVideoFirstInSsrcOrderAndLinesOnlyWithAnAllocation) {
  // Streams are added in descending SSRC order with audio first, so the order checked below has to
  // come from zidu_status and not from the order of publishing.
  AddAudio(0x900);
  AddVideo(0x300, kZiduStreamCameraLarge, "varne_video_camera_large");
  AddVideo(0x200, kZiduStreamCameraSmall, "varne_video_camera_small");
  allocation_[kZiduStreamCameraSmall] = {150000, 140000};
  allocation_[kZiduStreamCameraLarge] = {0, 250000};  // not pushed
  allocation_[kZiduStreamAudio] = {64000, 60000};
  rtc::LogCapture log;
  zidu_status_t status;
  zidu_status(handle_, &status);
  EXPECT_EQ(0x200u, status.streams[0].ssrc);
  EXPECT_EQ(0, status.streams[0].is_audio);
  EXPECT_EQ(140000u, status.streams[0].alloc_media_bps);
  EXPECT_EQ(0x300u, status.streams[1].ssrc);
  // The media allocation reaches the record although the stream's zero rate keeps its line out of
  // the log.
  EXPECT_EQ(250000u, status.streams[1].alloc_media_bps);
  EXPECT_EQ(0x900u, status.streams[2].ssrc);
  EXPECT_EQ(1, status.streams[2].is_audio);
  EXPECT_EQ(60000u, status.streams[2].alloc_media_bps);
  EXPECT_EQ(0u, status.streams[3].ssrc);
  const auto lines = Lines(log);
  ASSERT_EQ(3u, lines.size());
  // 0x200 is 512 and 0x900 is 2304. Position 0 means the text stands at the start of the line.
  EXPECT_EQ(0u, lines[1].find("<ZIDU> zidu_status [pub V0 ssrc:512 "));
  // V1 has no line, yet audio is A2: the number is the index of the entry and may skip in the log.
  EXPECT_EQ(0u, lines[2].find("<ZIDU> zidu_status [pub A2 ssrc:2304 "));
}

TEST_F(ZiduStatusTest, NeverMoreThanFiveEntries) {
  // Six streams for five slots: SSRCs 1 to 5 fill the record, and the sixth is dropped along with
  // the audio stream.
  for (uint32_t ssrc = 1; ssrc <= 6; ++ssrc) {
    AddVideo(ssrc, kZiduStreamCameraLarge, "varne_video_camera_large");
  }
  AddAudio(0x900);
  allocation_[kZiduStreamCameraLarge] = {300000, 280000};
  // Audio has an allocation, so its missing line below can come only from the full record.
  allocation_[kZiduStreamAudio] = {64000, 60000};
  rtc::LogCapture log;
  zidu_status_t status;
  zidu_status(handle_, &status);
  for (int k = 0; k < kZiduStatusStreams; ++k) EXPECT_EQ(uint32_t(k + 1), status.streams[k].ssrc);
  // The summary plus one line for each of the five entries.
  EXPECT_EQ(1u + kZiduStatusStreams, Lines(log).size());
  EXPECT_EQ(0u, log.Count("pub V5"));
  EXPECT_EQ(0u, log.Count("[pub A"));
}

TEST_F(ZiduStatusTest, GoldenLinesForAScriptedState) {
  // The Call stands still (set-up): the start estimate (800 kbps
  // available), the loss rate still unknown (255) and the audio control's
  // start bitrate.
  AddVideo(0x1001, kZiduStreamCameraSmall, "varne_video_camera_small");
  AddVideo(0x1002, kZiduStreamCameraLarge, "varne_video_camera_large");
  AddAudio(0x2001);
  // Values that are not whole thousands show the cut to kbps: 150999 prints as 150 and 140500 as
  // 140. The large stream's zeros leave out its line, so the golden text goes from V0 to A2.
  allocation_[kZiduStreamCameraSmall] = {150999, 140500};
  allocation_[kZiduStreamCameraLarge] = {0, 0};
  allocation_[kZiduStreamAudio] = {64000, 60000};
  NetChange(850000, 0.25f, 120);
  Downlink(80, 128);
  notify_event_info down;
  std::memset(&down, 0, sizeof down);
  down.downstream.sub_rtt_ms = 90;
  down.downstream.sub_total_bw = 1500;
  // Printed unchanged as s_ls:26, unlike the upstream loss of 128, which is scaled to r_los:50.
  down.downstream.sub_loss_rate = 26;
  zidu_on_notify(handle_, kNotifyEventDownstream, down);
  rtc::LogCapture log;
  zidu_status_t status;
  zidu_status(handle_, &status);
  const std::vector<std::string> golden = {
      "<ZIDU> zidu_status [twcc_bwe:800 twcc_loss:25 twcc_rtt:120 net_bwe:850 r_rtt:80 "
      "r_los:50 r_a:64 r_lrg:900 r_sml:300 r_sup:1500 r_scr:700 s_rtt:90 s_ls:26 s_bw:1500 "
      "snd_pl:0 snd_ps:0 snd_plr:255 rcv_pl:0 rcv_pr:0 rcv_plr:0 rcv_pfd:0 max_rtt:0 ab_ms:0 "
      "vb_ms:0]",
      "<ZIDU> zidu_status [pub V0 ssrc:4097 c_w:0 c_h:0 c_f:0 i_w:0 i_h:0 i_f:0 i_raw:0 o_f:0 "
      "o_k:0 o_p0 alc_all_bw:150 alc_src_bw:140 all_bw:0 src_bw:0 pad_bw:0 fec_bw:0 retr_bw:0 "
      "rtp_ct:0 rtp_ls:0 uni_nack_rtp:0 nack_rtp_cnt:0 fec_ct:0 padding_rtp_cnt:0 enc_ms:0 "
      "sfimax:0 ifimax:0 nack_ct:0 avg_qp:0]",
      "<ZIDU> zidu_status [pub A2 ssrc:8193 alc_all_bw:64 alc_src_bw:60 all_bw:0 src_bw:0 "
      "pad_bw:0 retr_bw:0 rtp_ct:0 rtp_ls:0 padding_rtp_cnt:0 enc_ms:0 rnk_l:127 nack_ct:0 "
      "enc_br:24 updly:0 red_ct:0]",
  };
  // Comparing whole vectors checks the number and order of the lines as well as their text.
  EXPECT_EQ(golden, Lines(log));
  // 0.25 is exact in a float, so plain equality is enough.
  EXPECT_EQ(0.25f, status.loss);
  EXPECT_EQ(120, status.rtt_ms);
  // The record keeps bits per second where the line shows 800 kbps.
  EXPECT_EQ(800000u, status.send_bandwidth_bps);
}

TEST_F(ZiduStatusTest, SwitchWordsAreCopied) {
  auto& sw = DoveZodeveZuzozi::qos_config;
  // The switches are static and shared with other tests in the process, so their values are saved
  // here and put back at the end.
  const int32_t saved_video = sw.video.load();
  const int32_t saved_bbr_ex = sw.bbr_ex.load();
  sw.video = 0x12345678;
  // A negative word shows that the signed switch is copied bit for bit: -1 reads as 0xFFFFFFFF.
  sw.bbr_ex = -1;
  zidu_status_t status;
  zidu_status(handle_, &status);
  // EXPECT and not ASSERT, so a mismatch still reaches the lines that restore the switches.
  EXPECT_EQ(0x12345678u, status.video);
  EXPECT_EQ(0xFFFFFFFFu, status.bbr_ex);
  sw.video = saved_video;
  sw.bbr_ex = saved_bbr_ex;
}

}  // namespace
