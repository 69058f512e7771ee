// Published streams over the engine's real Call: the list operations, the
// minimum-bitrate clamps, codec choice, padding preference, the LTR switch,
// GOP events by stream type, the frame entries and the refused elements.
#include "realtime/qos/zidu_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/testing/test_engine.h"

namespace {

// The msid labels pick a stream's type: the audio label gives 0, small 1, large 2, super 3 and
// screen 4. A label outside this set counts as a large camera stream, so a misspelt one here would
// still publish, only with another type.
constexpr char kZiduStSmall[] = "varne_video_camera_small";
constexpr char kZiduStLarge[] = "varne_video_camera_large";
constexpr char kZiduStSuper[] = "varne_video_camera_super";
constexpr char kZiduStScreen[] = "varne_video_screen_share";
constexpr char kZiduStAudio[] = "varne_audio";

// Keeps the dynamic controls' delayed checks without running them, so the
// controls work on the calling thread.
class ZiduStHeldScheduler : public webrtc_qos::DelayedTaskScheduler {
 public:
  // The delay is dropped and the task is kept, not run. Tasks pile up until the scheduler is
  // destroyed, and destroying it deletes them unrun.
  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t) override {
    tasks_.push_back(std::move(task));
  }

 private:
  std::vector<std::unique_ptr<rtc::QueuedTask>> tasks_;
};

// Builds a publishable H264 element. The default rates lie inside the clamp, since 100000 is above
// the 20000 floor and below 500000, so they come back unchanged unless a test picks others. Fields
// not set here, such as ltr, scc, rcc and the extensions, keep their defaults.
zidu_stream_config_t ZiduStVideo(uint32_t ssrc, const char* msid, uint32_t default_bps = 500000,
                                 uint32_t min_bps = 100000) {
  zidu_stream_config_t e{};
  e.ssrc = ssrc;
  // snprintf cuts a text that is too long and still terminates it, so each fixed-size field stays
  // a valid string.
  std::snprintf(e.msid, sizeof e.msid, "%s", msid);
  std::snprintf(e.cname, sizeof e.cname, "%s", "lumen");
  std::snprintf(e.codec_name, sizeof e.codec_name, "%s", "H264");
  e.payload_type = 96;
  e.red_payload_type = 127;
  e.fec_payload_type = 125;
  e.default_bitrate_bps = default_bps;
  e.min_bitrate_bps = min_bps;
  e.width = 640;
  e.height = 360;
  e.frame_rate = 25;
  return e;
}

// The audio counterpart. Both is_audio and the audio msid are set here; a video element that
// carries this msid is refused by the add.
zidu_stream_config_t ZiduStAudioElement(uint32_t ssrc, uint32_t default_bps = 64000,
                                        uint32_t min_bps = 20000) {
  zidu_stream_config_t e{};
  e.ssrc = ssrc;
  e.is_audio = 1;
  std::snprintf(e.msid, sizeof e.msid, "%s", kZiduStAudio);
  std::snprintf(e.cname, sizeof e.cname, "%s", "lumen");
  std::snprintf(e.codec_name, sizeof e.codec_name, "%s", "opus");
  e.payload_type = 111;
  e.sample_rate = 48000;
  e.channel_count = 2;
  e.default_bitrate_bps = default_bps;
  e.min_bitrate_bps = min_bps;
  return e;
}

class ZiduStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The LTR switch is process-wide and adding a video stream writes it, so it is saved before
    // the engine exists and put back in TearDown.
    saved_ltr_ = webrtc_qos::g_zidu_enable_ltr.load();
    handle_ = zidu_create();
    // The handle keeps a plain pointer to the fixture's scheduler, so the scheduler must outlive
    // the handle. It is set before any test adds a stream.
    handle_->video_control_scheduler = &scheduler_;
    // The Call's first network report (and the allocation it runs) is done
    // before a test adds streams.
    std::promise<void> drained;
    // The queue runs its tasks in order, so once this one has run, those posted before it are
    // finished. The lambda refers to the local promise, which is why SetUp has to wait before it
    // returns.
    handle_->call->worker_queue()->PostTask([&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
  void TearDown() override {
    // Destroying the handle here, not in the fixture's destructor, means that scheduler_ is still
    // alive while the engine shuts down. The switch is restored only after the engine is gone.
    zidu_destroy(handle_);
    webrtc_qos::g_zidu_enable_ltr = saved_ltr_;
  }

  // Takes the list by reference because the call writes the clamped minimum bitrate back into the
  // elements. An empty list is passed as a null pointer with count 0.
  void Update(std::vector<zidu_stream_config_t>& list, int32_t op) {
    zidu_update_stream(handle_, list.empty() ? nullptr : list.data(),
                       static_cast<int16_t>(list.size()), op);
  }
  // Works on a private copy, so values written back are lost to the caller. Tests that look at the
  // write-back use the list form.
  void Update(zidu_stream_config_t element, int32_t op) {
    std::vector<zidu_stream_config_t> list{element};
    Update(list, op);
  }

  // Copies the keys out under send_lock. They come in the map's order, which the tests compare as
  // ascending ssrc.
  std::vector<uint32_t> VideoSsrcs() {
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    std::vector<uint32_t> out;
    for (const auto& [ssrc, stream] : handle_->send_video_map) out.push_back(ssrc);
    return out;
  }
  std::vector<uint32_t> AudioSsrcs() {
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    std::vector<uint32_t> out;
    for (const auto& [ssrc, stream] : handle_->send_audio_map) out.push_back(ssrc);
    return out;
  }
  // Returns null for an unpublished ssrc. The lock is released on return, so the pointer is good
  // only until the stream is deleted; the tests add and delete on this same thread.
  webrtc_qos::VideoSendStream* Video(uint32_t ssrc) {
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    auto it = handle_->send_video_map.find(ssrc);
    return it == handle_->send_video_map.end() ? nullptr : it->second;
  }
  // Returns a copy, so the caller can read it without the lock. at() throws for an ssrc without an
  // entry, so call this for published video streams only.
  webrtc_qos::VideoStreamInfoEntry Info(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
    return handle_->config.video_stream_info.at(ssrc);
  }
  // What the allocation hands each video stream after a run: the last
  // network change with the stream type's allocation.
  void FeedAllocation(uint32_t ssrc) {
    // The lock is held from the map lookup to the end of the call, so the stream cannot be deleted
    // in between. at() throws if the ssrc is not published.
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    zidu_net_change_t net;
    net.target_bitrate_bps = 1000000;
    zidu_apply_video_dynamic_info(handle_, ssrc, handle_->send_video_map.at(ssrc), &net, nullptr);
  }
  // The ssrc currently preferred for padding, or 0 when no video stream is a candidate.
  uint32_t Padding() { return handle_->config.padding_prefer_ssrc_v.load(); }

  ZiduStHeldScheduler scheduler_;
  zidu_handle_s* handle_ = nullptr;
  uint8_t saved_ltr_ = 1;
};

TEST_F(ZiduStreamTest, AllWithEmptyListDeletesEverythingAndResetsTheCall) {
  std::vector<zidu_stream_config_t> list{ZiduStAudioElement(100), ZiduStVideo(200, kZiduStLarge),
                                         ZiduStVideo(201, kZiduStSmall)};
  Update(list, kZiduStreamOpAdd);
  ASSERT_EQ(2u, VideoSsrcs().size());
  ASSERT_EQ(1u, AudioSsrcs().size());
  EXPECT_EQ(100u, handle_->config.first_audio_ssrc.load());

  rtc::LogCapture log(rtc::LS_VERBOSE);
  // Operation All takes the list as the complete wanted set, so a published stream missing from it
  // is deleted. An empty list therefore removes everything, and the Call is reset once, not once
  // per stream.
  zidu_update_stream(handle_, nullptr, 0, kZiduStreamOpAll);
  EXPECT_TRUE(VideoSsrcs().empty());
  EXPECT_TRUE(AudioSsrcs().empty());
  EXPECT_EQ(1u, log.Count("zidu_streams nothing to print."));
  EXPECT_EQ(1u, log.Count("call do reset. "));
  EXPECT_EQ(1u, log.Count("del audio pub ssrc == 100"));
  EXPECT_EQ(1u, log.Count("del video pub ssrc == 200"));
  EXPECT_EQ(1u, log.Count("zidu_streams END [pub] cnt=0 op=0"));
  // The values derived from the streams have to go with them: a first audio ssrc, a padding choice
  // or an info entry left behind would name a stream that no longer exists.
  EXPECT_EQ(0u, handle_->config.first_audio_ssrc.load());
  EXPECT_EQ(0u, Padding());
  std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
  EXPECT_TRUE(handle_->config.video_stream_info.empty());
}

TEST_F(ZiduStreamTest, AllKeepsListedStreamsAndResetsOnlyWhenTheLastGoes) {
  std::vector<zidu_stream_config_t> list{ZiduStAudioElement(100), ZiduStVideo(200, kZiduStLarge),
                                         ZiduStVideo(201, kZiduStSmall)};
  Update(list, kZiduStreamOpAdd);
  rtc::LogCapture log(rtc::LS_INFO);
  std::vector<zidu_stream_config_t> keep{ZiduStVideo(201, kZiduStSmall),
                                         ZiduStVideo(202, kZiduStSuper)};
  // All adds as well as deletes: 100 and 200 are missing from the list and go, 201 stays, and 202
  // is new and gets published.
  Update(keep, kZiduStreamOpAll);
  EXPECT_EQ((std::vector<uint32_t>{201, 202}), VideoSsrcs());
  EXPECT_TRUE(AudioSsrcs().empty());
  // Two video streams remain, so the Call keeps its state although the only audio stream was
  // deleted.
  EXPECT_EQ(0u, log.Count("call do reset. "));
  std::vector<zidu_stream_config_t> gone{ZiduStVideo(201, kZiduStSmall),
                                         ZiduStVideo(202, kZiduStSuper)};
  // This empties the published set through Del instead of All; the reset follows from the set
  // becoming empty, whichever operation did it.
  Update(gone, kZiduStreamOpDel);
  EXPECT_EQ(1u, log.Count("call do reset. "));
  EXPECT_TRUE(VideoSsrcs().empty());
}

TEST_F(ZiduStreamTest, SuspendAndResumeActOnTheFirstPublishedElementOnly) {
  std::vector<zidu_stream_config_t> list{ZiduStVideo(300, kZiduStSmall),
                                         ZiduStVideo(301, kZiduStLarge)};
  Update(list, kZiduStreamOpAdd);
  // An unpublished element first is passed over.
  std::vector<zidu_stream_config_t> suspend{ZiduStVideo(999, kZiduStLarge),
                                            ZiduStVideo(301, kZiduStLarge),
                                            ZiduStVideo(300, kZiduStSmall)};
  // 999 is not published and is skipped, 301 is the first match and is suspended, and 300 is not
  // reached. List order decides here, not ssrc order.
  Update(suspend, kZiduStreamOpSuspend);
  EXPECT_TRUE(Video(301)->is_suspended());
  EXPECT_FALSE(Video(300)->is_suspended());
  // Suspending marks the info entry twice: suspended for the state itself, and not_pushed. The two
  // are cleared separately on resume.
  EXPECT_EQ(1, Info(301).suspended);
  EXPECT_EQ(1, Info(301).not_pushed);
  EXPECT_EQ(0, Info(300).suspended);

  {
    std::lock_guard<std::mutex> lock(handle_->config.video_stream_info_lock);
    // Written straight into the record to stand for a stream without subscribers, so that the
    // resume below has a reason to leave not_pushed set.
    handle_->config.video_stream_info[301].not_subscribed = 1;
  }
  Update(suspend, kZiduStreamOpResume);
  EXPECT_FALSE(Video(301)->is_suspended());
  EXPECT_EQ(0, Info(301).suspended);
  // Resume leaves the stream unpushed while nobody subscribes.
  EXPECT_EQ(1, Info(301).not_pushed);
}

TEST_F(ZiduStreamTest, MinimumBitrateIsClampedAndWrittenBack) {
  struct Row {
    bool audio;
    uint32_t default_bps;
    uint32_t min_bps;
    uint32_t expected;
  };
  // The expected value is the requested minimum raised to a floor, 20000 for video and 16000 for
  // audio, then capped at the default bitrate. The cap wins: with default 15000 and minimum 5000,
  // the floor gives 20000 and the cap brings it back to 15000. A minimum of 400000 over a default
  // of 300000 becomes 300000.
  const Row rows[] = {
      {false, 300000, 5000, 20000},
      {false, 15000, 5000, 15000},
      {false, 300000, 150000, 150000},
      {false, 300000, 400000, 300000},
      {true, 64000, 0, 16000},
      {true, 12000, 0, 12000},
  };
  uint32_t ssrc = 400;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "audio " << row.audio << " default " << row.default_bps
                                    << " min " << row.min_bps);
    zidu_stream_config_t e = row.audio ? ZiduStAudioElement(ssrc, row.default_bps, row.min_bps)
                                       : ZiduStVideo(ssrc, kZiduStLarge, row.default_bps,
                                                     row.min_bps);
    // The element goes into a named list, since the clamped minimum is read back from list[0]
    // after the call.
    std::vector<zidu_stream_config_t> list{e};
    Update(list, kZiduStreamOpAdd);
    EXPECT_EQ(row.expected, list[0].min_bitrate_bps);
    if (!row.audio) {
      std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
      // The stored description must hold the clamped value too, not the one the caller first asked
      // for.
      EXPECT_EQ(row.expected, handle_->send_video_desc.at(ssrc)->min_bitrate_bps);
    }
    // Each row starts from an empty set. Without this the second audio row would be refused,
    // because only one audio stream can be published at a time.
    zidu_update_stream(handle_, nullptr, 0, kZiduStreamOpAll);
    ++ssrc;
  }
}

TEST_F(ZiduStreamTest, OnlyTheExactNameHevcSelectsHevc) {
  const struct {
    const char* name;
    int codec;
  } rows[] = {{"HEVC", webrtc_qos::kVideoCodecHEVC},
              {"hevc", webrtc_qos::kVideoCodecH264},
              {"H264", webrtc_qos::kVideoCodecH264},
              {"HEVC ", webrtc_qos::kVideoCodecH264},
              {"", webrtc_qos::kVideoCodecH264}};
  for (const auto& row : rows) {
    zidu_stream_config_t e = ZiduStVideo(500, kZiduStLarge);
    std::snprintf(e.codec_name, sizeof e.codec_name, "%s", row.name);
    webrtc_qos::SendStreamConfig config;
    // Calls the fill function directly, so no stream is published and the codec choice is seen on
    // its own. The comparison is case-sensitive and covers the whole name: the lower-case name and
    // the one with a trailing space both give H264.
    zidu_fill_video_send_config(handle_, e, kZiduStreamCameraLarge, &config);
    EXPECT_EQ(row.codec, config.video_codec) << row.name;
  }
  // A name filling the field without a terminator is read within it.
  zidu_stream_config_t e = ZiduStVideo(500, kZiduStScreen);
  // Every byte of the field is set, leaving no room for a terminator. The payload name must then
  // be exactly as long as the field, which shows that the reader stops at its end.
  std::memset(e.codec_name, 'H', sizeof e.codec_name);
  webrtc_qos::SendStreamConfig config;
  zidu_fill_video_send_config(handle_, e, kZiduStreamScreen, &config);
  EXPECT_EQ(std::string(sizeof e.codec_name, 'H'), config.payload_name);
  EXPECT_TRUE(config.screen);
}

// Extension slots are fixed positions with a valid flag. Slots 2 and 5 are both filled in, but
// only slot 2 is marked valid, so the result has one entry at index 0: the gaps are closed up and
// the id comes from the element, not from the slot number.
TEST_F(ZiduStreamTest, FillCopiesTheDescriptionAndValidExtensionsOnly) {
  zidu_stream_config_t e = ZiduStVideo(510, kZiduStLarge, 800000, 90000);
  std::snprintf(e.extensions[2].uri, sizeof e.extensions[2].uri, "%s",
                "urn:ietf:params:rtp-hdrext:toffset");
  e.extensions[2].id = 2;
  e.extensions[2].valid = 1;
  std::snprintf(e.extensions[5].uri, sizeof e.extensions[5].uri, "%s", "ignored");
  e.extensions[5].id = 5;
  webrtc_qos::SendStreamConfig config;
  zidu_fill_video_send_config(handle_, e, kZiduStreamCameraLarge, &config);
  EXPECT_EQ(510u, config.ssrc);
  EXPECT_EQ(kZiduStLarge, config.track_id);
  // The layer index equals the stream type passed in, 2 for the large camera.
  EXPECT_EQ(2u, config.layer_index);
  // The config points at the handle's own record instead of copying it, so it must not be used
  // after the handle is destroyed.
  EXPECT_EQ(&handle_->config, config.engine_config);
  // The maximum is taken from the element's default bitrate; the element has no separate maximum
  // that is used here.
  EXPECT_EQ(800000u, config.video_max_bitrate_bps);
  EXPECT_EQ(90000u, config.video_min_bitrate_bps);
  EXPECT_EQ(96, config.video_payload_type);
  EXPECT_EQ(127, config.red_payload_type);
  EXPECT_EQ(125, config.fec_payload_type);
  ASSERT_EQ(1u, config.rtp_extensions.size());
  EXPECT_EQ("urn:ietf:params:rtp-hdrext:toffset", config.rtp_extensions[0].uri);
  EXPECT_EQ(2, config.rtp_extensions[0].id);
  // A default description: minimum 10000, no extension.
  zidu_stream_config_t fresh;
  EXPECT_EQ(10000u, fresh.min_bitrate_bps);
  for (const zidu_rtp_ext_t& ext : fresh.extensions) {
    EXPECT_EQ(0, ext.valid);
    EXPECT_EQ(0, ext.id);
    EXPECT_EQ('\0', ext.uri[0]);
  }
}

TEST_F(ZiduStreamTest, AddingTheSameSsrcsAgainChangesNothing) {
  std::vector<zidu_stream_config_t> list{ZiduStAudioElement(600), ZiduStVideo(601, kZiduStLarge)};
  Update(list, kZiduStreamOpAdd);
  // Kept to compare addresses later: the same pointer after the second add means the stream object
  // was not replaced.
  webrtc_qos::VideoSendStream* before = Video(601);
  rtc::LogCapture log(rtc::LS_INFO);
  // A changed bitrate on a published ssrc makes the second add a real test of what Add does with
  // it: the value is ignored, and the stored description still says 500000 at the end. Changes to
  // a published stream go through the update operation.
  list[1].default_bitrate_bps = 900000;
  // The allocation runs again and writes the type's share back.
  handle_->last_alloc_media[kZiduStreamCameraLarge] = 0;
  Update(list, kZiduStreamOpAdd);
  // Zeroed just before the call, so a nonzero value can only come from an allocation run during
  // this add, even though no stream was new.
  EXPECT_NE(0u, handle_->last_alloc_media[kZiduStreamCameraLarge].load());
  EXPECT_EQ(before, Video(601));
  EXPECT_EQ((std::vector<uint32_t>{600}), AudioSsrcs());
  EXPECT_EQ(0u, log.Count("zidu_add_stream_video::"));
  EXPECT_EQ(0u, log.Count("zidu_add_stream_audio::"));
  EXPECT_EQ(1u, log.Count("zidu_streams END [pub] cnt=2 op=1"));
  std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
  EXPECT_EQ(500000u, handle_->send_video_desc.at(601)->default_bitrate_bps);
}

TEST_F(ZiduStreamTest, PaddingPrefersScreenThenTheLargestCameraLevel) {
  std::vector<zidu_stream_config_t> cams{ZiduStVideo(700, kZiduStSmall),
                                         ZiduStVideo(701, kZiduStLarge)};
  Update(cams, kZiduStreamOpAdd);
  // Large outranks small, although small was listed first and has the lower ssrc.
  EXPECT_EQ(701u, Padding());
  const zidu_stream_config_t screen = ZiduStVideo(702, kZiduStScreen);
  Update(screen, kZiduStreamOpAdd);
  EXPECT_EQ(702u, Padding());
  // A suspended stream is no candidate, so the choice falls back to the best camera, and resuming
  // brings the screen stream back. The preference is worked out again after each of these
  // operations, not only on add and delete.
  Update(screen, kZiduStreamOpSuspend);
  EXPECT_EQ(701u, Padding());
  Update(screen, kZiduStreamOpResume);
  EXPECT_EQ(702u, Padding());
  // Super outranks large; without it, small alone is the candidate.
  Update(ZiduStVideo(703, kZiduStSuper), kZiduStreamOpAdd);
  // With the screen stream gone, small 700, large 701 and super 703 remain, and super is chosen.
  Update(screen, kZiduStreamOpDel);
  EXPECT_EQ(703u, Padding());
  std::vector<zidu_stream_config_t> drop{ZiduStVideo(701, kZiduStLarge),
                                         ZiduStVideo(703, kZiduStSuper)};
  // Both higher levels go in one call, which leaves 700 as the only video stream.
  Update(drop, kZiduStreamOpDel);
  EXPECT_EQ(700u, Padding());
}

TEST_F(ZiduStreamTest, LtrSwitchFollowsTheLastAddedVideoStream) {
  zidu_stream_config_t on = ZiduStVideo(800, kZiduStSmall);
  on.ltr = 1;
  zidu_stream_config_t off = ZiduStVideo(801, kZiduStLarge);
  off.ltr = 0;
  // Elements are handled in list order and each newly added video stream writes the switch. 800
  // sets it to 1, then 801 sets it to 0, so 0 remains.
  std::vector<zidu_stream_config_t> list{on, off};
  Update(list, kZiduStreamOpAdd);
  EXPECT_EQ(0, webrtc_qos::g_zidu_enable_ltr.load());
  zidu_stream_config_t again = ZiduStVideo(802, kZiduStSuper);
  again.ltr = 1;
  // One more new stream is enough to turn the switch back on, although 801 with ltr 0 is still
  // published: the last add decides, not a vote among the streams.
  Update(again, kZiduStreamOpAdd);
  EXPECT_EQ(1, webrtc_qos::g_zidu_enable_ltr.load());
  // Audio and already published streams leave it alone.
  Update(off, kZiduStreamOpAdd);
  Update(ZiduStAudioElement(803), kZiduStreamOpAdd);
  EXPECT_EQ(1, webrtc_qos::g_zidu_enable_ltr.load());
}

TEST_F(ZiduStreamTest, GopEventsReachLargeAndSuperStreamsOnly) {
  std::vector<zidu_stream_config_t> list{
      ZiduStVideo(901, kZiduStSmall), ZiduStVideo(902, kZiduStLarge),
      ZiduStVideo(903, kZiduStSuper), ZiduStVideo(904, kZiduStScreen)};
  Update(list, kZiduStreamOpAdd);
  // Events 1 and 2 are both expected to reach the same streams with the same duration and
  // interval.
  for (uint64_t event : {1u, 2u}) {
    SCOPED_TRACE(event);
    // A fresh capture for each event, so the counts of the first one do not leak into the second.
    rtc::LogCapture log(rtc::LS_INFO);
    zidu_on_api_event(handle_, event, nullptr);
    // The space after the ssrc is part of the searched text, so a longer number beginning with the
    // same digits would not match.
    EXPECT_EQ(1u, log.Count("SetGopInfo.--ssrc = 902 "));
    EXPECT_EQ(1u, log.Count("SetGopInfo.--ssrc = 903 "));
    EXPECT_EQ(0u, log.Count("SetGopInfo.--ssrc = 901 "));
    EXPECT_EQ(0u, log.Count("SetGopInfo.--ssrc = 904 "));
    // Exactly two lines carry the duration and interval, one for each of the two streams that are
    // reached.
    EXPECT_EQ(2u, log.Count(",duration=3000 ,interval=1000"));
  }
}

TEST_F(ZiduStreamTest, SubscriptionListLearnsThePublishedSet) {
  rtc::LogCapture log(rtc::LS_INFO);
  // 1002 is listed before 1001 on purpose: the logged line still names small first, which shows
  // that the order follows the ssrc and not the list. The audio and screen streams are published
  // too but do not appear in it.
  std::vector<zidu_stream_config_t> list{ZiduStAudioElement(1000),
                                         ZiduStVideo(1002, kZiduStLarge),
                                         ZiduStVideo(1001, kZiduStSmall),
                                         ZiduStVideo(1003, kZiduStScreen)};
  Update(list, kZiduStreamOpAdd);
  // Camera tracks, in ssrc order, are pushed by subscription.
  EXPECT_EQ(1u, log.Count(std::string("VornSubscriptionList::OnPublishUpdate, ") + kZiduStSmall +
                          ":0 " + kZiduStLarge + ":0 "));
  // Drops the lines of the first update, so the next count covers the delete alone.
  log.Clear();
  // The list is sent again after a delete and holds the remaining camera track only.
  Update(ZiduStVideo(1001, kZiduStSmall), kZiduStreamOpDel);
  EXPECT_EQ(1u, log.Count(std::string("VornSubscriptionList::OnPublishUpdate, ") + kZiduStLarge +
                          ":0 "));
}

TEST_F(ZiduStreamTest, RefusedElementsLeaveThePublishedSetAlone) {
  rtc::LogCapture log(rtc::LS_ERROR);
  // Four video streams fit; the fifth is refused (unknown labels count as
  // large camera streams).
  std::vector<zidu_stream_config_t> videos;
  for (uint32_t i = 0; i < 5; ++i) {
    // The label is copied into the element by ZiduStVideo, so the string may end with each pass of
    // the loop.
    const std::string label = "cam" + std::to_string(i);
    videos.push_back(ZiduStVideo(1100 + i, label.c_str()));
  }
  // A refused element does not undo the call: the four before it stay published. The logged size
  // is the number already published, 4, not the length of the list.
  Update(videos, kZiduStreamOpAdd);
  EXPECT_EQ((std::vector<uint32_t>{1100, 1101, 1102, 1103}), VideoSsrcs());
  EXPECT_EQ(1u, log.Count("pub too many video stream: ssrc:1104, size:4"));

  // One audio stream; a second with another ssrc is refused.
  std::vector<zidu_stream_config_t> audios{ZiduStAudioElement(1200), ZiduStAudioElement(1201)};
  Update(audios, kZiduStreamOpAdd);
  EXPECT_EQ((std::vector<uint32_t>{1200}), AudioSsrcs());
  EXPECT_EQ(1u, log.Count("pub too many audio stream: ssrc:1201, size:1"));
  {
    // The refused audio stream must not leave an entry in the track map either, so the map is
    // checked in addition to the published set.
    std::lock_guard<std::mutex> lock(handle_->config.lock);
    EXPECT_EQ(1u, handle_->config.audio_track_map.size());
  }

  // A video element carrying the audio track id, and SSRC 0.
  Update(videos, kZiduStreamOpDel);
  log.Clear();
  // Three refusals in one call: a video element with the audio label, and ssrc 0 once as video and
  // once as audio. That is why the ssrc 0 line is expected twice.
  std::vector<zidu_stream_config_t> bad{ZiduStVideo(1300, kZiduStAudio),
                                        ZiduStVideo(0, kZiduStLarge), ZiduStAudioElement(0)};
  Update(bad, kZiduStreamOpAdd);
  EXPECT_TRUE(VideoSsrcs().empty());
  // The audio stream from before is untouched by the refused audio element.
  EXPECT_EQ((std::vector<uint32_t>{1200}), AudioSsrcs());
  EXPECT_EQ(1u, log.Count("audio track id refused: ssrc:1300"));
  EXPECT_EQ(2u, log.Count("pub stream with ssrc 0 refused"));
  EXPECT_EQ(0u, Padding());
}

TEST_F(ZiduStreamTest, VideoFrameResults) {
  Update(ZiduStVideo(1400, kZiduStLarge), kZiduStreamOpAdd);
  // The buffer below only points at these bytes, so the vector must stay alive and must not be
  // resized while frames are sent.
  std::vector<uint8_t> bytes = webrtc_qos::testing_engine::MakeH264TestFrame(true, 400);
  auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>();
  // The test's own reference keeps the buffer alive across all the calls below, whatever
  // references the engine takes and drops. It is given back by the Release at the end.
  buffer->AddRef();
  buffer->data_ = bytes.data();
  buffer->size_ = static_cast<uint32_t>(bytes.size());
  zidu_video_frame_t frame{};
  frame.width = 640;
  frame.height = 360;
  frame.buffer = buffer;
  frame.timestamp = 90000LL * 1000;
  // Taken from the engine's own clock, so the capture time is on the same time base the engine
  // uses.
  frame.capture_time_ms = handle_->clock->TimeInMilliseconds();
  frame.codec_type = 2;
  frame.frame_type = 1;
  frame.picture_id = 17;
  frame.temporal_idx = 1;

  // Three results are possible: -1 without a handle, 0 for a frame that is not taken, and 1 for
  // one that is. An unknown ssrc and a null frame both give 0.
  EXPECT_EQ(-1, zidu_on_video_frame(nullptr, 1400, &frame));
  EXPECT_EQ(0, zidu_on_video_frame(handle_, 1401, &frame));
  EXPECT_EQ(0, zidu_on_video_frame(handle_, 1400, nullptr));
  // Adding the stream ran the allocation: its control has a bitrate at once.
  EXPECT_EQ(1, zidu_on_video_frame(handle_, 1400, &frame));
  // With no media allocated the control reports no bitrate: not available.
  handle_->last_alloc_media[kZiduStreamCameraLarge] = 0;
  FeedAllocation(1400);
  {
    // Scoped to this one call, so the count of the error line belongs to this frame only.
    rtc::LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(0, zidu_on_video_frame(handle_, 1400, &frame));
    EXPECT_EQ(1u, log.Count("stream not avaliable::  ssrc 1400 pic_id 17 temp_idx 1 frame_type 1"));
  }
  // Bypassing bitrate control skips the availability check.
  handle_->config.bypass_bitrate_control = true;
  // The media share is still 0 here, so acceptance comes from the bypass alone.
  EXPECT_EQ(1, zidu_on_video_frame(handle_, 1400, &frame));
  handle_->config.bypass_bitrate_control = false;
  frame.buffer = nullptr;
  EXPECT_EQ(0, zidu_on_video_frame(handle_, 1400, &frame));
  frame.buffer = buffer;
  // Offset and length past the buffer's capacity are refused.
  buffer->capacity_ = buffer->size_;
  buffer->offset_ = 4;
  EXPECT_EQ(0, zidu_on_video_frame(handle_, 1400, &frame));
  buffer->offset_ = 0;

  // Suspension refuses the frame with a log line of its own, which names the frame by the same
  // four values as the line for an unavailable stream.
  Update(ZiduStVideo(1400, kZiduStLarge), kZiduStreamOpSuspend);
  rtc::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(0, zidu_on_video_frame(handle_, 1400, &frame));
  EXPECT_EQ(1u, log.Count("stream suspended::  ssrc 1400 pic_id 17 temp_idx 1 frame_type 1"));
  buffer->Release();
}

TEST_F(ZiduStreamTest, AudioFrameResults) {
  Update(ZiduStAudioElement(1500), kZiduStreamOpAdd);
  // The bytes after the first three are zero; the test only needs a readable block of 20 bytes
  // whose size matches frame.size.
  const uint8_t payload[20] = {1, 2, 3};
  zidu_audio_frame_t frame{};
  frame.frame_type = 1;
  frame.rtp_timestamp = 960;
  frame.payload_type = 111;
  frame.data = payload;
  frame.size = sizeof payload;
  EXPECT_EQ(-1, zidu_on_audio_frame(nullptr, 1500, &frame));
  // Same result codes as for video: -1 without a handle, 0 when the ssrc is unknown, 1 when the
  // frame is taken.
  EXPECT_EQ(0, zidu_on_audio_frame(handle_, 1501, &frame));
  EXPECT_EQ(1, zidu_on_audio_frame(handle_, 1500, &frame));
  frame.data = nullptr;
  EXPECT_EQ(0, zidu_on_audio_frame(handle_, 1500, &frame));
  // The data is valid again before the suspend, so suspension is the only reason left for the next
  // refusal. After the resume the very same frame is accepted.
  frame.data = payload;
  Update(ZiduStAudioElement(1500), kZiduStreamOpSuspend);
  EXPECT_EQ(0, zidu_on_audio_frame(handle_, 1500, &frame));
  Update(ZiduStAudioElement(1500), kZiduStreamOpResume);
  EXPECT_EQ(1, zidu_on_audio_frame(handle_, 1500, &frame));
}

TEST_F(ZiduStreamTest, ProfileUpdateChangesOnlyPublishedVideoStreams) {
  Update(ZiduStVideo(1600, kZiduStLarge), kZiduStreamOpAdd);
  rtc::LogCapture log(rtc::LS_VERBOSE);
  zidu_stream_config_t same = ZiduStVideo(1600, kZiduStLarge);
  // An update that carries the stored values is no change, so nothing is logged.
  Update(same, kZiduStreamOpUpd);
  EXPECT_EQ(0u, log.Count("update video profie"));
  // A minimum of 1000 is below the video floor. Update clamps as Add does, so 20000 is written
  // back to the list and shows up as the new minimum in the log.
  zidu_stream_config_t bigger = ZiduStVideo(1600, kZiduStLarge, 1200000, 1000);
  bigger.width = 1280;
  bigger.height = 720;
  bigger.ltr = 1;
  bigger.scc = 1;
  // 1601 and 1602 are not published. Update never publishes, so they are passed over and only 1600
  // remains in the set.
  std::vector<zidu_stream_config_t> list{bigger, ZiduStVideo(1601, kZiduStSmall),
                                         ZiduStAudioElement(1602)};
  Update(list, kZiduStreamOpUpd);
  EXPECT_EQ(20000u, list[0].min_bitrate_bps);
  EXPECT_EQ(1u, log.Count("update video profie  new default_width=1280 new default_height=720 "
                          "new default_fps=25 new default_bitrate=1200000 new min_bitrate=20000 "
                          "old default_width=640 old default_height=360 old default_fps=25 "
                          "old min_bitrate=100000"));
  // Only the flags that differ are logged: ltr and scc go from 0 to 1, while rcc stays at 0 and
  // produces no line.
  EXPECT_EQ(1u, log.Count("update old ltr=0"));
  EXPECT_EQ(1u, log.Count("update old scc=0"));
  EXPECT_EQ(0u, log.Count("update old rcc="));
  EXPECT_TRUE(VideoSsrcs() == std::vector<uint32_t>{1600});
  std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
  // A reference into the engine's map, so the lock above has to be held for as long as it is read.
  const zidu_stream_config_t& stored = *handle_->send_video_desc.at(1600);
  EXPECT_EQ(1280, stored.width);
  EXPECT_EQ(1200000u, stored.default_bitrate_bps);
  EXPECT_EQ(1, stored.ltr);
}

TEST_F(ZiduStreamTest, ListLogNamesEveryElement) {
  rtc::LogCapture log(rtc::LS_INFO);
  zidu_stream_config_t v = ZiduStVideo(1700, kZiduStLarge);
  std::snprintf(v.extensions[0].uri, sizeof v.extensions[0].uri, "%s", "urn:x");
  v.extensions[0].id = 3;
  v.extensions[0].valid = 1;
  std::vector<zidu_stream_config_t> list{v, ZiduStAudioElement(1701)};
  // 7 is no known operation. The list is still logged, with op=NA at the beginning and the raw
  // number at the end, but nothing is published.
  Update(list, 7);
  // Video and audio elements are written with different fields: size and frame rate for one,
  // sample rate and channel count for the other. Only an extension marked valid is appended, after
  // the bar. Any change to the log format has to be repeated here, spaces included.
  EXPECT_EQ(1u, log.Count(
                    "zidu_streams BGN [pub] cnt=2 op=NA [ ssrc=1700 msid=varne_video_camera_large "
                    "pt=96 codec=H264 red_pt=127 fec_type=0 fec_pt=125 W=640 H=360 fps=25 scc=0 "
                    "rcc=0 ltr=0 def_bw=500000 min_bw=100000 cname=lumen | ext_id=3 url=urn:x]  "
                    "[ ssrc=1701 msid=varne_audio pt=111 codec=opus spl_rt=48000 chn_cnt=2 "
                    "red_pt=0 def_bw=64000 min_bw=20000 cname=lumen] "));
  EXPECT_TRUE(VideoSsrcs().empty());
  EXPECT_EQ(1u, log.Count("zidu_streams END [pub] cnt=2 op=7"));
}

}  // namespace
