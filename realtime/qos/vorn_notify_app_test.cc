// Server notifications: the start window and entry expiry of upstream
// information, network-OK flags, downstream figures and their lines, codec
// modifications, subscription changes and bounded text.
#include "realtime/qos/vorn_notify_app.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/call.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_stream_dynamic_control.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"
#include "realtime/qos/testing/zidu_test_streams.h"
#include "realtime/qos/zidu.h"

namespace {

// The simulated clock takes microseconds, so the tests begin at 1,000,000,000 ms. A start far
// above zero lets a recorded time be told apart from a field still at its initial 0.
constexpr int64_t kVornTestStartUs = 1'000'000'000'000;

// Records the coding switches a stream's control is told about.
class VornRecordingControl : public webrtc_qos::VideoStreamDynamicControl,
                             public webrtc_qos::RtcpIntraFrameObserver {
 public:
  void ConfigureEncoder(const webrtc_qos::VideoDynamicEncoderConfig&) override {}
  // The control is its own observer, so switches the stream sends to the observer land in this
  // object's `vbcm`.
  webrtc_qos::RtcpIntraFrameObserver* intra_frame_observer() override { return this; }
  void OnReceivedIntraFrameRequest(uint32_t, bool) override {}
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t ssrc, uint8_t kind) override {
    vbcm.emplace_back(ssrc, kind);
  }
  // Pairs of ssrc and kind in order of arrival. In the codec test below, kind 1 goes with scc
  // being switched off and kind 2 with rcc.
  std::vector<std::pair<uint32_t, uint8_t>> vbcm;
};

// Zeroing leaves the counts at 0, the array pointers null and the text fields empty, so a test
// sets just the fields it is about.
notify_event_info VornZeroRecord() {
  notify_event_info info;
  std::memset(&info, 0, sizeof info);
  return info;
}

// `status_code` stays 0 here. The downstream test relies on that: an entry is listed in the log
// only after the test gives it a code.
zidu_stream_info_t VornEntry(uint32_t ssrc, const std::string& msid) {
  zidu_stream_info_t e;
  std::memset(&e, 0, sizeof e);
  vorn_copy_text(e.msid, msid);
  e.ssrc = ssrc;
  e.stream_type_level = 2;
  e.alloc_bw = 500;
  e.actual_bW = 480;
  e.fps = 25;
  return e;
}

// Records go in through zidu_on_notify, as the server's would, and the results are read back from
// the handle's `notify` state and `config`. Time moves only when a test calls Advance, so ages can
// be checked to the millisecond.
class VornNotifyTest : public ::testing::Test {
 protected:
  // The streams made by AddVideo must be deleted and taken out of the handle's maps before the
  // handle is destroyed. The inner block also ends the lock first: the mutex is a member of the
  // handle, and a guard outliving zidu_destroy would unlock freed memory.
  void TearDown() override {
    {
      std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
      // Streams made here outside the Call go with their controls.
      for (uint32_t ssrc : own_streams_) {
        // The entry is erased right after the delete, under the same lock, so no one taking the
        // lock finds a pointer to a deleted stream.
        delete handle_->send_video_map[ssrc];
        handle_->send_video_map.erase(ssrc);
        handle_->send_video_type.erase(ssrc);
      }
    }
    zidu_destroy(handle_);
  }

  void Advance(int64_t ms) { clock_.AdvanceTimeMilliseconds(ms); }

  // `entries` is taken by value, so the array the record points into lives until zidu_on_notify
  // has returned. Only the small-stream bandwidth varies between tests; the other figures are
  // fixed and are compared by value below.
  void Upstream(std::vector<zidu_stream_info_t> entries, uint16_t small_kbps = 300) {
    notify_event_info info = VornZeroRecord();
    info.upstream.rtt_ms = 80;
    info.upstream.loss_rate = 3;
    info.upstream.audio_bw_kbps = 64;
    info.upstream.video_bw_large_kbps = 900;
    info.upstream.video_bw_small_kbps = small_kbps;
    info.upstream.video_bw_super_kbps = 1500;
    info.upstream.video_bw_screen_kbps = 700;
    vorn_copy_text(info.upstream.consumer_id, "consumer-7");
    info.upstream.msg_code = 5;
    // data() of an empty vector need not be null, so the null array is set explicitly to go with a
    // count of 0.
    info.upstream.stream_info = entries.empty() ? nullptr : entries.data();
    info.upstream.stream_info_count = static_cast<uint32_t>(entries.size());
    zidu_on_notify(handle_, kNotifyEventUpstream, info);
  }

  // A published video stream whose control records the coding switches.
  VornRecordingControl* AddVideo(uint32_t ssrc, const std::string& track, int32_t type) {
    webrtc_qos::SendStreamConfig config = zidu_testing::VideoConfig(handle_, ssrc, track);
    auto control = std::make_shared<VornRecordingControl>();
    // The lambda holds a shared reference and hands the stream this very control. The raw pointer
    // returned below carries no ownership and must not be used after TearDown has deleted the
    // stream.
    auto* stream = new webrtc_qos::VideoSendStream(
        config, [control](const webrtc_qos::VideoDynamicControlParams&) { return control; });
    zidu_testing::PublishVideo(handle_, ssrc, type, stream);
    // TearDown deletes just the streams listed here; one left out would leak or stay in the maps.
    own_streams_.push_back(ssrc);
    {
      std::lock_guard<std::mutex> info_lock(handle_->config.video_stream_info_lock);
      webrtc_qos::VideoStreamInfoEntry& info = handle_->config.video_stream_info[ssrc];
      info.track_id = track;
      info.stream_type = type;
      // Both codings start on, so a switch-off shows as a change to false and an untouched stream
      // still reads true, true.
      info.scc = true;
      info.rcc = true;
    }
    return control.get();
  }

  // Declared before `handle_` because members are initialised in order: the simulated time must be
  // in place when zidu_create runs, and must outlast the handle.
  webrtc::SimulatedClock clock_{kVornTestStartUs};
  zidu_handle_s* handle_ = zidu_create();
  std::vector<uint32_t> own_streams_;
};

// The three reports come at 0, 3000 and 5000 ms after the first. The first only starts the clock,
// the second falls inside the 4000 ms window and is dropped, and the third is applied.
TEST_F(VornNotifyTest, FirstUpstreamStartsTheClockAndTheWindowDropsTheNext) {
  Upstream({VornEntry(11, "varne_video_camera_large")});
  VornDownlinkInfo d = handle_->notify.Downlink();
  EXPECT_TRUE(d.started);
  // `started` and `applied` are separate on purpose: the first report fixes the window's start,
  // but its figures and entries are not kept.
  EXPECT_FALSE(d.applied);
  EXPECT_EQ(clock_.TimeInMilliseconds(), d.first_recv_time_ms);
  EXPECT_TRUE(handle_->notify.StreamInfo().empty());

  Advance(3000);
  Upstream({VornEntry(11, "varne_video_camera_large")});
  EXPECT_FALSE(handle_->notify.Downlink().applied);
  EXPECT_TRUE(handle_->notify.StreamInfo().empty());
  // Still the initial 0: a dropped report must leave the copies in `config` alone as well as the
  // `notify` state.
  EXPECT_EQ(0, handle_->config.downlink_report_time_ms.load());

  Advance(2000);
  Upstream({VornEntry(11, "varne_video_camera_large")});
  d = handle_->notify.Downlink();
  ASSERT_TRUE(d.applied);
  EXPECT_EQ(80, d.rtt_ms);
  EXPECT_EQ(3, d.loss_rate);
  EXPECT_EQ(64, d.audio_bw_kbps);
  EXPECT_EQ(900, d.video_bw_large_kbps);
  EXPECT_EQ(300, d.video_bw_small_kbps);
  EXPECT_EQ(1500, d.video_bw_super_kbps);
  EXPECT_EQ(700, d.video_bw_screen_kbps);
  EXPECT_EQ("consumer-7", d.consumer_id);
  EXPECT_EQ(5, d.msg_code);
  EXPECT_EQ(clock_.TimeInMilliseconds(), d.last_recv_time_ms);
  EXPECT_EQ(1u, handle_->notify.StreamInfo().count(11));
  EXPECT_EQ(80, handle_->config.downlink_value.load());
  EXPECT_EQ(3, handle_->config.downlink_loss_rate.load());
  EXPECT_EQ(clock_.TimeInMilliseconds(), handle_->config.downlink_report_time_ms.load());
  // Three reports were sent but the count is 1, so it covers applied reports, not received ones.
  EXPECT_EQ(1u, handle_->notify.upstream_count());
}

TEST_F(VornNotifyTest, EntriesExpireFiveSecondsAfterTheirLastReportAndSsrcZeroIsNeverKept) {
  Upstream({});
  // Exactly 4000 ms after the first report the window is already over, so the next report is
  // applied.
  Advance(kVornStartWindowMs);
  Upstream({VornEntry(11, "a"), VornEntry(0, "zero"), VornEntry(22, "b")});
  auto entries = handle_->notify.StreamInfo();
  EXPECT_EQ(2u, entries.size());
  EXPECT_EQ(0u, entries.count(0));
  EXPECT_EQ("a", entries[11].msid);
  EXPECT_EQ(25, entries[11].fps);

  Advance(3000);
  // A report that leaves out stream 11 does not remove it; only age does. Its last report was 3000
  // ms ago, under the 5000 ms limit.
  Upstream({VornEntry(22, "b")});
  EXPECT_EQ(2u, handle_->notify.StreamInfo().size());  // 11 is 3 s old

  Advance(2000);  // 11 is now 5 s old, 22 only 2 s
  // Nothing in this report can be stored, yet it still triggers the expiry. Stream 11 was last
  // reported exactly 5000 ms ago and goes, so the limit itself counts as expired.
  Upstream({VornEntry(0, "zero")});
  entries = handle_->notify.StreamInfo();
  EXPECT_EQ(0u, entries.count(11));
  EXPECT_EQ(1u, entries.count(22));
  EXPECT_EQ(0u, entries.count(0));

  Advance(6000);
  // Stream 22 was last reported 8000 ms ago. A report with no entries at all must clear it too.
  Upstream({});
  EXPECT_TRUE(handle_->notify.StreamInfo().empty());
}

TEST_F(VornNotifyTest, DownlinkFiguresAreFreshForFourSeconds) {
  const int64_t start = clock_.TimeInMilliseconds();
  // Nothing has been applied yet, so the answer is false and the null `out` must not be written
  // through.
  EXPECT_FALSE(handle_->notify.FreshDownlink(start, nullptr));
  Upstream({});
  Advance(kVornStartWindowMs);
  Upstream({});
  const int64_t applied = clock_.TimeInMilliseconds();
  VornDownlinkInfo d;
  // The time is an argument, so both sides of the limit can be asked for without moving the clock:
  // an age of 3999 ms is fresh, 4000 ms is not.
  EXPECT_TRUE(handle_->notify.FreshDownlink(applied + 3999, &d));
  EXPECT_EQ(900, d.video_bw_large_kbps);
  EXPECT_FALSE(handle_->notify.FreshDownlink(applied + 4000, &d));
}

TEST_F(VornNotifyTest, UpstreamJudgesEveryLevelEvenInsideTheStartWindow) {
  // Thresholds: small 100, large 500, super 800, screen 500 kbps (0.9 x).
  struct Row {
    uint16_t small_kbps;
    bool small_ok;
  } rows[] = {{300, true}, {89, false}, {91, true}};
  // The limit for the small level is 0.9 x 100 = 90 kbps, so 89 fails and 91 passes. The first row
  // is also the first report, which the start window keeps out of `notify`, yet its levels are
  // judged.
  for (const Row& row : rows) {
    // The bandwidth test takes the minimum over 3 s: let the last one age out.
    Advance(webrtc_qos::CalulateNetWorkIsOK::kBandwidthWindowMs + 1000);
    // Without the advance above, the 91 kbps row would still be judged on the 89 kbps minimum of
    // the row before. The other levels stay well over their limits, for example 900 against 450
    // for large.
    Upstream({}, row.small_kbps);
    EXPECT_EQ(row.small_ok, handle_->config.small_ok.load()) << row.small_kbps;
    EXPECT_TRUE(handle_->config.large_ok.load());
    EXPECT_TRUE(handle_->config.super_ok.load());
    EXPECT_TRUE(handle_->config.screen_ok.load());
  }
  notify_event_info info = VornZeroRecord();
  // The bandwidths below are ones that passed above, so the loss alone must turn all four levels
  // off.
  info.upstream.loss_rate = 40;  // above the loss threshold 10
  info.upstream.video_bw_small_kbps = 300;
  info.upstream.video_bw_large_kbps = 900;
  info.upstream.video_bw_super_kbps = 1500;
  info.upstream.video_bw_screen_kbps = 700;
  zidu_on_notify(handle_, kNotifyEventUpstream, info);
  EXPECT_FALSE(handle_->config.small_ok.load());
  EXPECT_FALSE(handle_->config.large_ok.load());
  EXPECT_FALSE(handle_->config.super_ok.load());
  EXPECT_FALSE(handle_->config.screen_ok.load());
  EXPECT_FALSE(handle_->call->IsNetworkOk());
}

TEST_F(VornNotifyTest, DownstreamStoresFiguresAndPrintsLossAsPercentEveryTenthTime) {
  rtc::LogCapture log;
  const std::string url = "bolt://origin/app/stream01?auth_key=1-0-0-SECRET@sfu_ip=1.2.3.4&t=SECRET2";
  zidu_stream_info_t sub[2] = {VornEntry(31, "remote-a"), VornEntry(32, "remote-b")};
  sub[1].status_code = 4;
  // Only the subscribing loss and round-trip time vary; the publishing loss stays at 51, which is
  // 51 x 100 / 255 = 20 percent in the log line.
  auto send = [&](uint16_t sub_loss, uint16_t sub_rtt) {
    notify_event_info info = VornZeroRecord();
    info.downstream.msg_code = 9;
    vorn_copy_text(info.downstream.url, url);
    info.downstream.pub_rtt_ms = 40;
    info.downstream.pub_loss_rate = 51;
    info.downstream.pub_total_bw = 1200;
    info.downstream.sub_rtt_ms = sub_rtt;
    info.downstream.sub_total_bw = 2500;
    info.downstream.sub_loss_rate = sub_loss;
    info.downstream.sub_stream_info = sub;
    info.downstream.sub_stream_info_count = 2;
    zidu_on_notify(handle_, kNotifyEventDownstream, info);
  };
  send(255, 100);
  VornUplinkInfo u = handle_->notify.Uplink();
  EXPECT_EQ(9, u.msg_code);
  // The stored URL is the full text. The shortening checked below applies to the log line alone.
  EXPECT_EQ(url, u.url);
  EXPECT_EQ(40, u.pub_rtt_ms);
  EXPECT_EQ(51, u.pub_loss_rate);
  EXPECT_EQ(1200, u.pub_total_bw);
  EXPECT_EQ(100, u.sub_rtt_ms);
  EXPECT_EQ(2500, u.sub_total_bw);
  EXPECT_EQ(255, u.sub_loss_rate);
  ASSERT_EQ(1u, log.Count("DUDAR ProcessDownstreamInfo netinfo: "));
  const std::string line = log.Matching("DUDAR ProcessDownstreamInfo netinfo: ")[0];
  // Loss travels as 0..255 and is logged as a percentage, so 255 prints as 100. The state above
  // keeps the raw 255.
  EXPECT_NE(std::string::npos, line.find(", sub_loss_rate=100, ")) << line;
  EXPECT_NE(std::string::npos, line.find(", pub_loss_rate=20, ")) << line;
  // The URL is logged as every other: without its secrets.
  EXPECT_NE(std::string::npos, line.find("msg_code=9, url=bolt://origin/app/str***, pub_rtt=40"))
      << line;
  EXPECT_EQ(0u, log.Count("SECRET"));
  // Only the entry with a status code is listed.
  EXPECT_EQ(1u, log.Count("DUDAR ProcessDownstreamInfo netinfo---stream info:"));
  EXPECT_EQ(1u, log.Count(", msid=remote-b, ssrc=32,"));

  // Nine more calls, counted 1 to 9, print nothing. The line appears when the count before the
  // call is a multiple of ten: 0 for the first call, 10 for the eleventh.
  for (int i = 1; i < 10; ++i) send(128, 100);
  EXPECT_EQ(1u, log.Count("DUDAR ProcessDownstreamInfo netinfo: "));
  send(128, 100);  // the eleventh, counted 10
  const auto lines = log.Matching("DUDAR ProcessDownstreamInfo netinfo: ");
  ASSERT_EQ(2u, lines.size());
  // 128 x 100 / 255 is 50.2, which prints as the whole number 50.
  EXPECT_NE(std::string::npos, lines[1].find(", sub_loss_rate=50, ")) << lines[1];
  EXPECT_EQ(11u, handle_->notify.downstream_count());
}

TEST_F(VornNotifyTest, DownstreamJudgesTheLocalDownlinkOnTheSubscribingFigures) {
  // Limits: round-trip time 600 ms, loss 10 (maxima over 10 s).
  struct Row {
    uint16_t rtt_ms;
    uint16_t loss;
    bool ok;
  } rows[] = {{100, 0, true}, {700, 0, false}, {100, 40, false}};
  for (const Row& row : rows) {
    // Moves past the maximum's window, so the 700 ms of the second row no longer counts in the
    // third and only the loss of 40 can fail it.
    Advance(webrtc_qos::CalulateNetWorkIsOK::kRttWindowMs + 1000);
    notify_event_info info = VornZeroRecord();
    info.downstream.sub_rtt_ms = row.rtt_ms;
    info.downstream.sub_loss_rate = row.loss;
    info.downstream.sub_total_bw = 2000;
    zidu_on_notify(handle_, kNotifyEventDownstream, info);
    EXPECT_EQ(row.ok, handle_->config.downlink_ok.load()) << row.rtt_ms << " " << row.loss;
  }
}

TEST_F(VornNotifyTest, CodecModificationActsOnTheFirstStreamOfTheTrack) {
  VornRecordingControl* first = AddVideo(0x200, "varne_video_screen_share", kZiduStreamScreen);
  VornRecordingControl* second = AddVideo(0x300, "varne_video_screen_share", kZiduStreamScreen);
  // Added last but with the lowest ssrc of the three. Requests for the screen track must skip it
  // and land on 0x200, so the track is matched first and ssrc order decides only among its
  // streams.
  VornRecordingControl* other = AddVideo(0x100, "varne_video_camera_large", kZiduStreamCameraLarge);
  auto modify = [&](const std::string& msid, uint32_t scc, uint32_t rcc) {
    notify_event_info info = VornZeroRecord();
    vorn_copy_text(info.modify_codec.msid, msid);
    info.modify_codec.scc_switch = scc;
    info.modify_codec.rcc_switch = rcc;
    zidu_on_notify(handle_, kNotifyEventModifyCodec, info);
  };
  auto flags = [&](uint32_t ssrc) {
    // The two flags are copied out under the lock, so the comparison in the test runs after it is
    // released.
    std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
    const webrtc_qos::VideoStreamInfoEntry& info = handle_->config.video_stream_info[ssrc];
    return std::make_pair(info.scc, info.rcc);
  };

  // Neither switch at 1 (scc 5 reads as 0), or an unknown track: nothing.
  modify("varne_video_screen_share", 5, 0);
  modify("varne_video_screen_share", 2, 3);
  modify("no_such_track", 1, 1);
  EXPECT_TRUE(first->vbcm.empty());
  EXPECT_TRUE(second->vbcm.empty());
  EXPECT_TRUE(other->vbcm.empty());

  // Both switches: only scc goes off.
  modify("varne_video_screen_share", 1, 1);
  ASSERT_EQ(1u, first->vbcm.size());
  EXPECT_EQ(std::make_pair(0x200u, uint8_t{1}), first->vbcm[0]);
  EXPECT_EQ(std::make_pair(false, true), flags(0x200));
  EXPECT_TRUE(second->vbcm.empty());
  // The second stream of the same track keeps both codings on, as one request changes a single
  // stream.
  EXPECT_EQ(std::make_pair(true, true), flags(0x300));

  modify("varne_video_camera_large", 0, 1);
  ASSERT_EQ(1u, other->vbcm.size());
  EXPECT_EQ(std::make_pair(0x100u, uint8_t{2}), other->vbcm[0]);
  EXPECT_EQ(std::make_pair(true, false), flags(0x100));

  rtc::LogCapture log;
  // Both switches are at 1, so the empty msid alone is the reason for the refusal: it is logged
  // and no control is told anything.
  modify("", 1, 1);
  EXPECT_EQ(1u, log.Count("DUDAR ProcessModifyCodec: Invalid empty msid! "));
  EXPECT_EQ(1u, first->vbcm.size());
  EXPECT_EQ(1u, other->vbcm.size());
}

TEST_F(VornNotifyTest, SubscriptionChangeRecomputesFlagsAndPaddingOnlyWhenTheListChanged) {
  AddVideo(0x10, "varne_video_camera_small", kZiduStreamCameraSmall);
  AddVideo(0x20, "varne_video_camera_large", kZiduStreamCameraLarge);
  handle_->config.stream_info->OnPublishUpdate(
      {{"varne_video_camera_small", true}, {"varne_video_camera_large", true}});
  // Sentinel flags that a recomputation would overwrite.
  {
    std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
    for (auto& [ssrc, info] : handle_->config.video_stream_info) {
      // With nobody subscribed, a recomputation would set both flags to true, so finding them
      // false afterwards proves that none ran.
      info.not_subscribed = false;
      info.not_pushed = false;
    }
  }
  // No stream here has this ssrc, so any new choice of padding stream would replace it.
  handle_->config.padding_prefer_ssrc_v = 0x99;
  rtc::LogCapture log;
  auto subscribe = [&](std::vector<std::string> tracks) {
    std::vector<char*> pointers;
    // The loop must go by reference: the pointers lead into the strings of `tracks`, which live
    // until the call returns, while those of a loop copy would dangle at once.
    for (std::string& t : tracks) pointers.push_back(t.data());
    notify_event_info info = VornZeroRecord();
    info.video_sub.track_ids = pointers.empty() ? nullptr : pointers.data();
    info.video_sub.count = pointers.size();
    zidu_on_notify(handle_, kNotifyEventVideoSub, info);
  };

  subscribe({});  // nobody was subscribed: no change
  EXPECT_EQ(0u, log.Count("kNotifyEventVideoSub, sub changed"));
  EXPECT_EQ(0x99u, handle_->config.padding_prefer_ssrc_v.load());
  {
    std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
    EXPECT_FALSE(handle_->config.video_stream_info[0x10].not_pushed);
    EXPECT_FALSE(handle_->config.video_stream_info[0x20].not_subscribed);
  }

  subscribe({"varne_video_camera_small"});
  EXPECT_EQ(1u, log.Count(
                    "<ZIDU> kNotifyEventVideoSub, sub changed and trigger_bw_and_strategy_update()"));
  {
    std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
    EXPECT_FALSE(handle_->config.video_stream_info[0x10].not_subscribed);
    EXPECT_FALSE(handle_->config.video_stream_info[0x10].not_pushed);
    // The track left out of the list is marked both not subscribed and not pushed, while the
    // subscribed one has both flags cleared.
    EXPECT_TRUE(handle_->config.video_stream_info[0x20].not_subscribed);
    EXPECT_TRUE(handle_->config.video_stream_info[0x20].not_pushed);
  }
  EXPECT_EQ(0x10u, handle_->config.padding_prefer_ssrc_v.load());

  subscribe({"varne_video_camera_small", "varne_video_camera_large"});
  // With both tracks subscribed the choice moves from the small stream to the large one. The log
  // prints the ssrc in decimal, so 0x20 shows as 32.
  EXPECT_EQ(0x20u, handle_->config.padding_prefer_ssrc_v.load());
  EXPECT_EQ(1u, log.Count("padding --------- padding_prefer_ssrc_v:32"));
}

TEST_F(VornNotifyTest, LongServerTextsAreCutSafely) {
  const std::string long_text(300, 'q');
  char field[128];
  // The filler has no zero byte, so the text can end after 127 characters only if the copy writes
  // its own terminator.
  std::memset(field, 'z', sizeof field);
  vorn_copy_text(field, long_text);
  EXPECT_EQ(std::string(127, 'q'), std::string(field));
  // A field filled to the end without a terminator reads as 127 characters.
  std::memset(field, 'w', sizeof field);
  EXPECT_EQ(std::string(127, 'w'), vorn_read_text(field));

  // Consumer id and msid of the upstream record, URL of the downstream one.
  Upstream({});
  Advance(kVornStartWindowMs);
  zidu_stream_info_t entry = VornEntry(77, "");
  // All 128 bytes are filled, leaving no terminator. The reader has to stop by itself after 127
  // characters instead of running into the next field.
  std::memset(entry.msid, 'm', sizeof entry.msid);
  notify_event_info up = VornZeroRecord();
  std::memset(up.upstream.consumer_id, 'c', sizeof up.upstream.consumer_id);
  up.upstream.stream_info = &entry;
  up.upstream.stream_info_count = 1;
  zidu_on_notify(handle_, kNotifyEventUpstream, up);
  EXPECT_EQ(std::string(127, 'c'), handle_->notify.Downlink().consumer_id);
  EXPECT_EQ(std::string(127, 'm'), handle_->notify.StreamInfo()[77].msid);

  notify_event_info down = VornZeroRecord();
  std::memset(down.downstream.url, 'u', sizeof down.downstream.url);
  zidu_on_notify(handle_, kNotifyEventDownstream, down);
  EXPECT_EQ(std::string(127, 'u'), handle_->notify.Uplink().url);

  // A 300-character track id reaches the subscription list cut to 127.
  const std::string cut(127, 't');
  // The published name is already 127 characters long, so the 300-character subscription matches
  // it only if it is cut at the same length.
  handle_->config.stream_info->OnPublishUpdate({{cut, true}});
  std::string track(300, 't');
  char* tracks[1] = {track.data()};
  notify_event_info sub = VornZeroRecord();
  sub.video_sub.track_ids = tracks;
  sub.video_sub.count = 1;
  zidu_on_notify(handle_, kNotifyEventVideoSub, sub);
  EXPECT_TRUE(handle_->config.stream_info->IsSubscribed(cut));
}

TEST_F(VornNotifyTest, EntryCountsAreCheckedAgainstTheArray) {
  Upstream({});
  Advance(kVornStartWindowMs);
  // A count without an array reads nothing.
  notify_event_info info = VornZeroRecord();
  info.upstream.stream_info = nullptr;
  // The count claims 1000 entries with no array behind it. The entries are skipped, but the
  // report's figures must still be applied.
  info.upstream.stream_info_count = 1000;
  zidu_on_notify(handle_, kNotifyEventUpstream, info);
  EXPECT_TRUE(handle_->notify.Downlink().applied);
  EXPECT_TRUE(handle_->notify.StreamInfo().empty());
  // Past the cap the rest is not read.
  std::vector<zidu_stream_info_t> many;
  // The ssrcs are distinct and start at 1, because ssrc 0 is not kept. The number of stored
  // entries therefore equals the number read, 64 of the 100.
  for (uint32_t i = 1; i <= 100; ++i) many.push_back(VornEntry(i, "x"));
  Upstream(many);
  EXPECT_EQ(kVornMaxEntries, handle_->notify.StreamInfo().size());
  // Unknown types do nothing; null track ids are skipped.
  zidu_on_notify(handle_, 7, VornZeroRecord());
  // The array itself is valid and the count is right; only its elements are null. There is nothing
  // to compare afterwards: the test passes if the call returns.
  char* none[2] = {nullptr, nullptr};
  notify_event_info sub = VornZeroRecord();
  sub.video_sub.track_ids = none;
  sub.video_sub.count = 2;
  zidu_on_notify(handle_, kNotifyEventVideoSub, sub);
}

}  // namespace
