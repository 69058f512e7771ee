// The adapter's streams, configuration and notifications against the real
// engine: what the engine holds after each call is the evidence.
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"
#include "realtime/qos/qos_switches_snapshot.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos_switches.h"
#include "realtime/qos/vorn_notify_app.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "realtime/qos/testing/qos_test_tracks.h"

namespace {

using mirel::PayloadEntry;
using mirel::RuzuzurQos;
using mirel::StreamMsgBase;

// Drives a RuzuzurQos adapter with hand-built stream messages, settings and notifications, then
// reads the engine's maps, configuration and log lines to see what arrived. The Rzq builders make
// the messages, and the fixture's Make gives a fresh adapter whose engine uses a scheduler that
// holds delayed tasks. The fixture's readers take the lock that guards the data they copy. Some
// engine settings live in the static qos_config, shared by successive adapters, so the fixture
// also holds a switches snapshot that is restored once the adapter is gone.
constexpr char kRzqUrl[] = "bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:1935";
constexpr char kRzqTrace[] = "rzq";

// An ssrc of 0 leaves media_track_infos empty, which is how the tests build a track that the
// adapter has to skip.
mirel::AudioTrackParam RzqAudio(const std::string& label, uint32_t ssrc,
                                std::vector<PayloadEntry> payloads = {{mirel::kPayloadAudio, 111}}) {
  mirel::AudioTrackParam a;
  a.track_label = label;
  a.codec = mirel::kCodecOpus;
  a.sample_rate = 48000;
  a.channels = 2;
  a.bitrate_bps = 64000;
  if (ssrc != 0) a.media_track_infos.push_back(qos_testing::TrackInfo(ssrc, payloads));
  return a;
}

// The size, frame rate and bitrates set here are the values VideoProfileFieldsByTable expects in
// the engine's description, so change both together.
mirel::VideoTrackParam RzqVideo(const std::string& label, uint32_t ssrc,
                                std::vector<PayloadEntry> payloads = {{mirel::kPayloadVideo, 96}}) {
  mirel::VideoTrackParam v;
  v.track_label = label;
  v.codec = mirel::kCodecH264;
  v.width = 640;
  v.height = 360;
  v.fps = 25;
  v.bitrate_bps = 800000;
  v.min_bitrate_bps = 100000;
  if (ssrc != 0) v.media_track_infos.push_back(qos_testing::TrackInfo(ssrc, payloads));
  return v;
}

// Serves publish and subscribe tests alike, since the adapter takes the base type. The vectors are
// copied into the message's arrays without a bound check, so callers must stay within the array
// size. The counts follow the vectors; a test that wants a wrong count overwrites it afterwards.
std::unique_ptr<StreamMsgBase> RzqStream(const std::vector<mirel::AudioTrackParam>& audio,
                                         const std::vector<mirel::VideoTrackParam>& video,
                                         const std::string& url = kRzqUrl, int32_t stream_id = 7) {
  auto msg = std::make_unique<mirel::SignalingPubResult>();
  msg->param.url = url;
  msg->param.stream_id = stream_id;
  for (size_t i = 0; i < audio.size(); ++i) msg->param.audio_tracks[i] = audio[i];
  for (size_t i = 0; i < video.size(); ++i) msg->param.video_tracks[i] = video[i];
  msg->param.audio_track_count = static_cast<int32_t>(audio.size());
  msg->param.video_track_count = static_cast<int32_t>(video.size());
  return msg;
}

// The wrapper class supplies the reference counting, and the returned pointer holds the first
// reference, so a test never deletes the message itself.
template <typename T>
rtc::scoped_refptr<T> RzqNew() {
  return rtc::scoped_refptr<T>(new avbase::ReferCountedObject<T>());
}

// Converts to the base pointer that OnReceivedNotify takes. The result adds its own reference
// before p drops, so the caller's pointer and the adapter's share one object.
template <typename T>
rtc::scoped_refptr<mirel::QosMsgParamBase> RzqParam(rtc::scoped_refptr<T> p) {
  return rtc::scoped_refptr<mirel::QosMsgParamBase>(p.get());
}

// Keeps the video dynamic controls' delayed checks unrun, so the controls
// work on the calling thread and never report from a queue of their own.
class RzqHeldScheduler : public webrtc_qos::DelayedTaskScheduler {
 public:
  // The delay is ignored and the task is only stored; it is destroyed unrun together with the
  // scheduler.
  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t) override {
    tasks_.push_back(std::move(task));
  }

 private:
  std::vector<std::unique_ptr<rtc::QueuedTask>> tasks_;
};

// Owns the adapter under test and gives locked views of its engine. The readers go through qos_,
// so Make must have run before any of them is used.
class RzqTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The adapter goes first, so its engine is gone before the switches are put back and cannot
    // change them again.
    qos_.reset();
    switches_.RestoreTo();
  }

  // Replaces the current adapter, which ends the life of references and engine pointers taken from
  // the previous one.
  RuzuzurQos& Make(const std::map<std::string, std::string>& config = {}) {
    // Without this the new adapter would be built while the old one was still alive, since the
    // assignment below destroys the old one only after construction. Both would then share the
    // static qos_config.
    qos_.reset();
    qos_ = std::make_unique<RuzuzurQos>(config, 0);
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    // Set before a test adds its first stream, so the video controls created later find this
    // scheduler.
    Engine()->video_control_scheduler = &scheduler_;
    return *qos_;
  }

  zidu_handle_s* Engine() { return qos_->engine(); }

  // Counts the engine's send streams, suspended ones included, since suspension keeps the map
  // entry.
  size_t VideoCount() {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    return Engine()->send_video_map.size();
  }
  size_t AudioCount() {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    return Engine()->send_audio_map.size();
  }
  bool HasVideo(uint32_t ssrc) {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    return Engine()->send_video_map.count(ssrc) == 1;
  }
  bool HasAudio(uint32_t ssrc) {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    return Engine()->send_audio_map.count(ssrc) == 1;
  }
  // Gives false for an unknown ssrc too, so a false result alone does not prove that the stream
  // exists.
  bool VideoSuspended(uint32_t ssrc) {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    auto it = Engine()->send_video_map.find(ssrc);
    return it != Engine()->send_video_map.end() && it->second->is_suspended();
  }
  bool AudioSuspended(uint32_t ssrc) {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    auto it = Engine()->send_audio_map.find(ssrc);
    return it != Engine()->send_audio_map.end() && it->second->is_suspended();
  }
  // Returns a copy so that the caller can compare fields without the lock. An unknown ssrc gives
  // an all-zero description, which is why the profile test asserts HasVideo first.
  zidu_stream_config_t VideoDesc(uint32_t ssrc) {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    auto it = Engine()->send_video_desc.find(ssrc);
    zidu_stream_config_t out{};
    if (it != Engine()->send_video_desc.end() && it->second) out = *it->second;
    return out;
  }
  // The stream-info map has its own lock, separate from the send lock used by the other readers.
  webrtc_qos::VideoStreamInfoEntry VideoInfo(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(Engine()->config.video_stream_info_lock);
    auto it = Engine()->config.video_stream_info.find(ssrc);
    return it == Engine()->config.video_stream_info.end() ? webrtc_qos::VideoStreamInfoEntry{}
                                                           : it->second;
  }

  // Members are destroyed in reverse order, so the adapter goes before the scheduler its engine
  // points to, and the snapshot goes last.
  webrtc_qos::QosSwitchesSnapshot switches_;
  RzqHeldScheduler scheduler_;
  std::unique_ptr<RuzuzurQos> qos_;
};

// ---- Feature-switch keys ----

struct RzqKeyCase {
  const char* key;
  const char* value;  // null: key absent
  bool flag;          // true: a flag-word byte; false: a switch-record word
  int index;          // byte or word
  uint32_t expected;
};

// Sets one key per case to separate the two parsing rules. Booleans match exactly, so "True", "1"
// and "yes" all read as 0. Words use atoi: "12x" gives 12, "-1" wraps to 0xFFFFFFFF, and "abc"
// gives 0 even for enable_avsync_opt, whose default when absent is 1.
TEST(RzqKeysTest, BooleansAndWordsByTable) {
  const RzqKeyCase cases[] = {
      {"enable_video_vurava_scc", "True", false, 3, 0},
      {"enable_video_vurava_scc", "TRUE", false, 3, 1},
      {"enable_video_vurava_scc", "true", false, 3, 1},
      {"enable_video_vurava_scc", "1", false, 3, 0},
      {"enable_quality_preference_mode", "true", false, 0, 1},
      {"enable_new_gcc", "True", true, 0, 0},
      {"enable_new_gcc", "false", true, 0, 0},
      {"enable_new_gcc", nullptr, true, 0, 1},
      {"enable_audio_25k_3red_nack", "yes", true, 1, 0},
      {"enable_gcc_padding", "TRUE", true, 2, 1},
      {"enable_neteq_optimize", "abc", false, 1, 0},
      {"enable_avsync_opt", "abc", false, 2, 0},
      {"enable_avsync_opt", nullptr, false, 2, 1},
      {"enable_audio_bw_adpt", nullptr, false, 4, 1},
      {"enable_audio_arq_lag_opt", "7", false, 5, 7},
      {"enable_video_adapt_nack_rs", "3", false, 6, 3},
      {"enable_bw_alloc_adjust", "2", false, 7, 2},
      {"enable_video_enc_strategy", "384", false, 8, 384},
      {"enable_video_qos_bbr_strategy", "12x", false, 9, 12},
      {"enable_video_qos_bbr_strategy_extern", "5", false, 10, 5},
      {"enable_audio_opt_strategy", "-1", false, 11, 0xFFFFFFFFu},
      {"enable_audio_opt_strategy_extern", "9", false, 12, 9},
      {"push_by_sub_changeable", "48", false, 14, 48},
      {"enable_video_enc_strategy_extern", "65", false, 15, 65},
  };
  for (const RzqKeyCase& c : cases) {
    std::map<std::string, std::string> config;
    if (c.value) config[c.key] = c.value;
    const mirel::QosFeatureSwitches s = mirel::ReadQosFeatureSwitches(config);
    // Picks one byte of the flag word: for index 2 the shift is 16, so 0x010101 gives 1.
    const uint32_t got = c.flag ? (s.flags >> (8 * c.index)) & 0xFF : s.record.words[c.index];
    EXPECT_EQ(got, c.expected) << c.key << "=" << (c.value ? c.value : "(absent)");
    EXPECT_EQ(s.record.words[13], 0u);
  }
}

TEST(RzqKeysTest, DefaultsWhenAbsent) {
  const mirel::QosFeatureSwitches s = mirel::ReadQosFeatureSwitches({});
  // One byte per flag, so this value means that all three are on by default.
  EXPECT_EQ(s.flags, 0x010101u);
  const uint32_t expected[16] = {0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s.record.words[i], expected[i]) << "word " << i;
}

// The setting is static and outlives each adapter, so the update with an empty map has to write
// false; merely skipping the absent key would leave the earlier true behind.
TEST_F(RzqTest, BooleanKeyReachesTheEngineOnlyForExactTrue) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"True", false}, {"TRUE", true}, {"true", true}};
  for (const auto& c : cases) {
    Make({{"enable_video_vurava_scc", c.value}});
    EXPECT_EQ(DoveZodeveZuzozi::qos_config.enable_video_vurava_scc.load(), c.expected) << c.value;
    // Absent again through an update: back to the default, false.
    qos_->UpdateZidu({});
    EXPECT_FALSE(DoveZodeveZuzozi::qos_config.enable_video_vurava_scc.load());
  }
}

// The whole number is stored as given, and the quality mode is derived from it: 384, which is 256
// + 128, gives 2, while 256 alone gives 1 and 128 alone gives 0.
TEST_F(RzqTest, VideoEncStrategyGivesQualityModeAtConstructionAndUpdate) {
  const struct {
    const char* value;
    int32_t mode;
  } cases[] = {{"384", 2}, {"256", 1}, {"128", 0}};
  for (const auto& c : cases) {
    Make({{"enable_video_enc_strategy", c.value}});
    EXPECT_EQ(DoveZodeveZuzozi::qos_config.video.load(), atoi(c.value));
    EXPECT_EQ(DoveZodeveZuzozi::qos_config.video_quality_mode.load(), c.mode) << c.value;
  }
  // The same through an update of a live adapter.
  for (const auto& c : cases) {
    // The adapter still alive here was built with "128" and mode 0, so the first update, to "384",
    // has to move the mode to 2.
    qos_->UpdateZidu({{"enable_video_enc_strategy", c.value}});
    EXPECT_EQ(DoveZodeveZuzozi::qos_config.video.load(), atoi(c.value));
    EXPECT_EQ(DoveZodeveZuzozi::qos_config.video_quality_mode.load(), c.mode) << c.value;
  }
}

// ---- Configuration ----

TEST_F(RzqTest, QosConfigCopiedOrAllFourDefaultsRestored) {
  // A first or second value of 0, or a negative first one, brings back all four defaults, even
  // where the other values are usable: {100, 0, 700, 0} does not keep its 100 or 700. Zeros in the
  // last two places are accepted, as {1, 1, 0, 0} shows.
  const struct {
    mirel::QosConfig in;
    mirel::QosConfig expected;
  } cases[] = {
      {{10, 20, 30, 0}, {10, 20, 30, 0}},
      {{0, 500, 700, 0}, {2000, 1000, 1000, 1}},
      {{100, 0, 700, 0}, {2000, 1000, 1000, 1}},
      {{-5, 500, 700, 0}, {2000, 1000, 1000, 1}},
      {{1, 1, 0, 0}, {1, 1, 0, 0}},
  };
  RuzuzurQos& qos = Make();
  for (const auto& c : cases) {
    const mirel::QosConfig other{3, 3, 3, 3};  // not the defaults
    // Stores a value that is neither the input nor the defaults, so a call that did nothing would
    // be caught.
    qos.SetQosConfig(&other);
    qos.SetQosConfig(&c.in);
    const mirel::QosConfig& got = qos.qos_config();
    EXPECT_EQ(got.rtp_packet_buffer_size, c.expected.rtp_packet_buffer_size);
    EXPECT_EQ(got.rtp_packet_buffer_time, c.expected.rtp_packet_buffer_time);
    EXPECT_EQ(got.qos_stats_interval, c.expected.qos_stats_interval);
    EXPECT_EQ(got.qos_enable_netchange, c.expected.qos_enable_netchange);
  }
  // Null changes nothing: the size stays at the 1 left by the last case instead of going back to
  // 2000.
  qos.SetQosConfig(nullptr);
  EXPECT_EQ(qos.qos_config().rtp_packet_buffer_size, 1);
}

// The first value selects which engine settings the call writes; the remaining ones are read
// according to that type.
TEST_F(RzqTest, UserConfigReachesTheEngineByType) {
  RuzuzurQos& qos = Make();
  webrtc_qos::QosEngineConfig& e = Engine()->config;
  qos.SetUserConfig({1, 3, 1, {0, 0}, 0});
  EXPECT_EQ(e.profile.load(), 3);
  EXPECT_EQ(e.role.load(), 1);
  // The word is split from its lowest byte up: 0x01 is the mode, 0x02 amd, 0x03 dtx and 0x04 the
  // engine mode.
  qos.SetUserConfig({2, 0, 0, {0x04030201u, 0}, 0});
  EXPECT_EQ(e.mode.load(), 1);
  EXPECT_EQ(e.amd.load(), 2);
  EXPECT_EQ(e.dtx.load(), 3);
  EXPECT_EQ(e.engine_mode.load(), 4);
  qos.SetUserConfig({4, 0, 0, {0, 0x01}, 0});
  EXPECT_EQ(e.h5_compatible_flag.load(), 1);
  qos.SetUserConfig({3, 0, 0, {0, 0}, 7});
  EXPECT_EQ(e.lynx_mode.load(), 7u);
  {
    // The label is read under the configuration lock, unlike the values above, which are loaded
    // one by one without it.
    std::lock_guard<std::mutex> lock(e.lock);
    EXPECT_EQ(e.audio_track_label, webrtc_qos::kLynxAudioTrackLabel);
  }
  EXPECT_EQ(qos.GetReceiveStatistics().get(), nullptr);
}

TEST_F(RzqTest, PerfConfigAndUserEventReachTheEngine) {
  RuzuzurQos& qos = Make();
  // The low 32 bits hold the type, 1, and the high 32 bits the value, 2. The engine keeps that 2
  // as quality first, while the static quality mode ends up as 1.
  qos.SetPerfConfig((uint64_t{2} << 32) | 1);  // type 1, quality first 2
  EXPECT_EQ(Engine()->config.video_quality_first.load(), 2);
  EXPECT_EQ(DoveZodeveZuzozi::qos_config.video_quality_mode.load(), 1);
  qos.OnUserEvent(3, 5);  // participant number
  EXPECT_EQ(Engine()->participant_number.load(), 5);
}

// ---- Streams ----

TEST_F(RzqTest, AddSendStreamPublishesEveryTrackOnceUnderBothKeys) {
  RuzuzurQos& qos = Make();
  auto msg = RzqStream({RzqAudio("varne_audio", 1001)}, {RzqVideo("varne_video_camera_large", 2001)});
  qos.AddSendStream(*msg, kRzqTrace);
  EXPECT_TRUE(HasAudio(1001));
  EXPECT_TRUE(HasVideo(2001));
  EXPECT_EQ(qos.track_count(), 2u);
  auto track = qos.FindTrack(2001);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->stream_id, 7);
  EXPECT_EQ(track->is_published, 1);
  // The payload types come from the builders' defaults, 96 for video and 111 for audio.
  EXPECT_EQ(track->first_media_payload_type, 96);
  EXPECT_EQ(qos.FindTrack(1001)->first_media_payload_type, 111);
}

// A track without an ssrc must vanish from the list rather than leave an empty slot: with a0 empty
// and a1 on 1102, the engine is handed one profile, not two.
TEST_F(RzqTest, TrackWithoutSsrcIsSkippedAndEngineSeesNoZeroSlot) {
  const struct {
    const char* name;
    std::vector<mirel::AudioTrackParam> audio;
    std::vector<mirel::VideoTrackParam> video;
    size_t tracks;
  } cases[] = {
      {"first audio empty", {RzqAudio("a0", 0), RzqAudio("a1", 1102)}, {}, 1},
      {"video empty", {RzqAudio("a0", 1101)}, {RzqVideo("v0", 0)}, 1},
      {"all empty", {RzqAudio("a0", 0)}, {RzqVideo("v0", 0)}, 0},
      {"no tracks", {}, {}, 0},
  };
  for (const auto& c : cases) {
    RuzuzurQos& qos = Make();
    auto msg = RzqStream(c.audio, c.video);
    // Starts after Make, so lines logged while the adapter is built are not counted.
    rtc::LogCapture log;
    qos.AddSendStream(*msg, kRzqTrace);
    // The engine's list line counts the profiles it was handed.
    const std::string handed = "zidu_streams BGN [pub] cnt=" + std::to_string(c.tracks) + " ";
    EXPECT_EQ(log.Count(handed), c.tracks == 0 ? 0u : 1u) << c.name;
    // Counts calls with any track count; together with the line above it shows that there was a
    // single call and that it carried the expected number.
    EXPECT_EQ(log.Count("zidu_streams BGN"), c.tracks == 0 ? 0u : 1u) << c.name;
    EXPECT_EQ(log.Count(" ssrc=0 "), 0u) << c.name;
    EXPECT_EQ(qos.track_count(), c.tracks) << c.name;
    EXPECT_EQ(AudioCount() + VideoCount(), c.tracks) << c.name;
    EXPECT_FALSE(HasAudio(0)) << c.name;
    EXPECT_FALSE(HasVideo(0)) << c.name;
    EXPECT_FALSE(qos.FindTrack(0)) << c.name;
  }
}

// A bad video count has to void the whole message: audio track 1201 is well formed and has a valid
// count, yet it must not be added either.
TEST_F(RzqTest, OutOfRangeTrackCountsProduceNothing) {
  RuzuzurQos& qos = Make();
  for (int32_t count : {-1, 9, 1 << 30}) {
    auto msg = RzqStream({RzqAudio("a", 1201)}, {RzqVideo("v", 2201)});
    msg->param.video_track_count = count;
    qos.AddSendStream(*msg, kRzqTrace);
    EXPECT_EQ(qos.track_count(), 0u) << count;
    EXPECT_EQ(AudioCount() + VideoCount(), 0u) << count;
  }
}

struct RzqProfileCase {
  const char* name;
  std::string label;
  int32_t stream_id;
  int32_t codec;
  std::vector<PayloadEntry> payloads;
  size_t ext_count;
  std::string ext_uri;
  // Expected in the engine's description.
  std::string msid;
  std::string cname;
  std::string codec_name;
  uint16_t pt;
  uint16_t red_pt;
  uint16_t fec_type;
  uint16_t fec_pt;
  size_t valid_exts;
};

// Runs each message through AddSendStream and compares the engine's stored description field by
// field, so truncation, payload selection and extension copying are checked at their destination.
TEST_F(RzqTest, VideoProfileFieldsByTable) {
  // Longer than the 127 characters that the msid and extension uri keep, as is the uri below, so
  // both cuts show up in the truncation case.
  const std::string long_label(200, 'm');
  const std::string long_uri(300, 'u');
  // In the red and fec case the order is red 100, video 98, second video 101: the main type is 98
  // although red comes first, and 101 becomes the fec type's payload. In the truncation case
  // "stream2147483647" has 16 characters and keeps 15, and 8 of 12 extensions survive. The unknown
  // codec 77 gives an empty name.
  const RzqProfileCase cases[] = {
      {"plain", "cam", 7, mirel::kCodecH264, {{mirel::kPayloadVideo, 96}}, 2, "urn:x",
       "cam", "stream7", "H264", 96, 0, 0, 0, 2},
      {"red and fec", "cam", 12, mirel::kCodecHevc,
       {{mirel::kPayloadRed, 100}, {mirel::kPayloadVideo, 98}, {mirel::kPayloadVideo2, 101}},
       0, "", "cam", "stream12", "HEVC", 98, 100, 2, 101, 0},
      {"later media pass wins", "cam", 1, mirel::kCodecH264,
       {{mirel::kPayloadAudio, 111}, {mirel::kPayloadVideo, 97}}, 0, "", "cam", "stream1",
       "H264", 97, 0, 0, 0, 0},
      {"no media payload", "cam", 1, mirel::kCodecH264, {{mirel::kPayloadRed, 99}}, 0, "",
       "cam", "stream1", "H264", 0, 99, 0, 0, 0},
      {"truncations", long_label, 2147483647, mirel::kCodecH264,
       {{mirel::kPayloadVideo, 96}}, 12, long_uri, long_label.substr(0, 127),
       "stream214748364", "H264", 96, 0, 0, 0, 8},
      {"negative id", "cam", -5, 77, {{mirel::kPayloadVideo, 96}}, 0, "", "cam", "stream-5", "",
       96, 0, 0, 0, 0},
  };
  for (const RzqProfileCase& c : cases) {
    RuzuzurQos& qos = Make();
    auto v = RzqVideo(c.label, 3001, c.payloads);
    v.codec = c.codec;
    v.scc = true;
    auto msg = RzqStream({}, {v}, kRzqUrl, c.stream_id);
    for (size_t i = 0; i < c.ext_count; ++i) {
      // Ids start at 1 and follow the insertion order, which the loop over the description relies
      // on.
      msg->video_exts.push_back({static_cast<uint8_t>(i + 1), c.ext_uri});
    }
    // Belongs to the audio list, so it must not reach a video description; in the cases with no
    // video extension it would raise the valid count from 0 to 1.
    msg->audio_exts.push_back({14, "audio-only"});
    qos.AddSendStream(*msg, kRzqTrace);
    ASSERT_TRUE(HasVideo(3001)) << c.name;
    const zidu_stream_config_t d = VideoDesc(3001);
    EXPECT_EQ(d.is_audio, 0) << c.name;
    EXPECT_EQ(std::string(d.msid), c.msid) << c.name;
    EXPECT_EQ(std::string(d.cname), c.cname) << c.name;
    EXPECT_EQ(std::string(d.codec_name), c.codec_name) << c.name;
    EXPECT_EQ(d.payload_type, c.pt) << c.name;
    EXPECT_EQ(d.red_payload_type, c.red_pt) << c.name;
    EXPECT_EQ(d.fec_type, c.fec_type) << c.name;
    EXPECT_EQ(d.fec_payload_type, c.fec_pt) << c.name;
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    EXPECT_EQ(d.frame_rate, 25);
    EXPECT_EQ(d.default_bitrate_bps, 800000u);
    EXPECT_EQ(d.min_bitrate_bps, 100000u);
    EXPECT_EQ(d.scc, 1);
    size_t valid = 0;
    for (const zidu_rtp_ext_t& e : d.extensions) {
      if (!e.valid) continue;
      ++valid;
      EXPECT_EQ(std::string(e.uri), c.ext_uri.substr(0, 127)) << c.name;
      // The running count doubles as the expected id, so this also proves that the extensions kept
      // are the first ones, in order.
      EXPECT_EQ(e.id, static_cast<int32_t>(valid)) << c.name;
    }
    EXPECT_EQ(valid, c.valid_exts) << c.name;
    EXPECT_EQ(qos.FindTrack(3001)->first_media_payload_type, c.pt) << c.name;
  }
}

TEST_F(RzqTest, RemovingAnUnknownUrlChangesNothing) {
  RuzuzurQos& qos = Make();
  auto msg = RzqStream({RzqAudio("varne_audio", 1001)}, {RzqVideo("cam", 2001)});
  qos.AddSendStream(*msg, kRzqTrace);
  // The last url is a query with nothing before it, so once the query is cut it is as empty as the
  // second one. Neither may match the stored stream.
  for (const char* url : {"bolt://127.0.0.1/live/other", "", "?slb_ip=127.0.0.1:1935"}) {
    qos.RemoveSendStream(url, kRzqTrace);
    qos.RemoveReceiveStream(url, kRzqTrace);
    EXPECT_EQ(qos.track_count(), 2u) << url;
    EXPECT_TRUE(HasAudio(1001)) << url;
    EXPECT_TRUE(HasVideo(2001)) << url;
  }
  // A receive-side removal of the published url leaves published tracks.
  qos.RemoveReceiveStream(kRzqUrl, kRzqTrace);
  EXPECT_EQ(qos.track_count(), 2u);
  // The url with another query names the same stream.
  qos.RemoveSendStream("bolt://127.0.0.1/live/s?other=1", kRzqTrace);
  EXPECT_EQ(qos.track_count(), 0u);
  EXPECT_EQ(AudioCount() + VideoCount(), 0u);
  EXPECT_FALSE(qos.FindTrack(1001));
}

TEST_F(RzqTest, RepublishSuspendsThenResumesWithTheSavedSampleCount) {
  RuzuzurQos& qos = Make();
  auto both = RzqStream({RzqAudio("varne_audio", 1001)}, {RzqVideo("cam", 2001)});
  qos.AddSendStream(*both, kRzqTrace);
  // Keeping the shared record lets the test read its fields while the track is suspended and later
  // check that resuming returned the same object.
  auto audio = qos.FindTrack(1001);
  ASSERT_TRUE(audio);
  audio->last_audio_timestamp = 48000;  // as the media path leaves it

  // Without the audio track: the audio stream is suspended, not removed.
  auto video_only = RzqStream({}, {RzqVideo("cam", 2001)});
  qos.UpdateSendStream(*video_only, kRzqTrace);
  EXPECT_TRUE(HasAudio(1001));
  EXPECT_TRUE(AudioSuspended(1001));
  EXPECT_FALSE(VideoSuspended(2001));
  EXPECT_EQ(audio->active, 0);
  // Suspending copies the last audio timestamp into the saved count.
  EXPECT_EQ(audio->saved_sample_count, 48000u);

  // Again with it: resumed, same record, saved count kept.
  audio->last_audio_timestamp = 0;
  qos.UpdateSendStream(*both, kRzqTrace);
  EXPECT_FALSE(AudioSuspended(1001));
  EXPECT_EQ(qos.FindTrack(1001), audio);
  EXPECT_EQ(audio->active, 1);
  EXPECT_EQ(audio->saved_sample_count, 48000u);
  EXPECT_EQ(qos.track_count(), 2u);

  // Video suspension is seen by the engine's stream-info entry too.
  auto audio_only = RzqStream({RzqAudio("varne_audio", 1001)}, {});
  qos.UpdateSendStream(*audio_only, kRzqTrace);
  EXPECT_TRUE(VideoSuspended(2001));
  EXPECT_EQ(VideoInfo(2001).suspended, 1);
  qos.UpdateSendStream(*both, kRzqTrace);
  EXPECT_FALSE(VideoSuspended(2001));
  EXPECT_EQ(VideoInfo(2001).suspended, 0);
}

// A republish with a known ssrc must update the stored record in place. Sequence 77 and packet
// total 5 are planted first, because a replaced record would lose them while the new bitrate,
// width and payload type would still look right.
TEST_F(RzqTest, RepublishAddsNewTracksAndUpdatesKnownOnes) {
  RuzuzurQos& qos = Make();
  auto first = RzqStream({}, {RzqVideo("cam", 2001)});
  qos.AddSendStream(*first, kRzqTrace);
  auto stored = qos.FindTrack(2001);
  stored->last_rtp_sequence = 77;
  stored->counters.sent_packets.total = 5;

  auto changed = RzqVideo("cam", 2001, {{mirel::kPayloadVideo, 102}});
  changed.bitrate_bps = 1200000;
  changed.width = 1280;
  auto second = RzqStream({}, {changed, RzqVideo("varne_video_camera_small", 2002)});
  qos.UpdateSendStream(*second, kRzqTrace);
  EXPECT_TRUE(HasVideo(2002));
  EXPECT_EQ(qos.track_count(), 2u);
  EXPECT_EQ(qos.FindTrack(2001), stored);
  EXPECT_EQ(stored->bitrate_bps, 1200000u);
  EXPECT_EQ(stored->width, 1280u);
  EXPECT_EQ(stored->first_media_payload_type, 102);
  EXPECT_EQ(stored->last_rtp_sequence, 77u);
  EXPECT_EQ(stored->counters.sent_packets.total.load(), 5u);
  // The change has to reach the engine's own description as well as the adapter's record.
  EXPECT_EQ(VideoDesc(2001).default_bitrate_bps, 1200000u);
}

TEST_F(RzqTest, ResetLeavesNoStreamAndALiveEngine) {
  RuzuzurQos& qos = Make();
  auto msg = RzqStream({RzqAudio("varne_audio", 1001)}, {RzqVideo("cam", 2001)});
  qos.AddSendStream(*msg, kRzqTrace);
  // Kept for comparison after Reset, which must empty the engine and not replace it, or pointers
  // held to it would dangle.
  zidu_handle_s* engine = Engine();
  qos.Reset();
  EXPECT_EQ(qos.track_count(), 0u);
  EXPECT_EQ(AudioCount() + VideoCount(), 0u);
  EXPECT_EQ(Engine(), engine);
  // The engine still takes streams.
  qos.AddSendStream(*msg, kRzqTrace);
  EXPECT_TRUE(HasAudio(1001));
  EXPECT_TRUE(HasVideo(2001));
  EXPECT_EQ(qos.track_count(), 2u);
}

class RzqDecoderFactory : public mirel::QosAudioDecoderFactory {
 public:
  class Decoder : public mirel::QosAudioDecoder {
   public:
    // Counts itself in and out through a pointer into the factory, so live shows how many decoders
    // exist at the moment.
    explicit Decoder(int* live) : live_(live) { ++*live_; }
    ~Decoder() override { --*live_; }
    int32_t Decode(const mirel::AudioPacket&, mirel::QosDecodedAudio*) override { return 0; }

   private:
    int* live_;
  };
  std::unique_ptr<mirel::QosAudioDecoder> Create(uint32_t codec, int32_t, int32_t, int32_t,
                                                 const std::string&, uint32_t) override {
    // Refusing other codecs lets a test see that a track without a decoder is still kept.
    if (codec != mirel::kCodecOpus) return nullptr;
    return std::make_unique<Decoder>(&live);
  }
  int live = 0;
};

TEST_F(RzqTest, ReceiveStreamsKeepDecodersUntilRemovedOrUpdatedAway) {
  // Local to the test while the adapter belongs to the fixture, so the adapter's decoders must be
  // gone before this goes out of scope; they write to its live counter when destroyed.
  RzqDecoderFactory factory;
  RuzuzurQos& qos = Make();
  qos.SetAudioDecoderFactory(&factory);
  auto aac = RzqAudio("a2", 1302);
  aac.codec = mirel::kCodecAac;  // the factory refuses it; the track stays
  auto sub = RzqStream({RzqAudio("a1", 1301), aac}, {RzqVideo("v", 2301)});
  qos.AddReceiveStream(*sub, kRzqTrace);
  EXPECT_EQ(qos.track_count(), 3u);
  // Of the three tracks only 1301 gets a decoder: 1302 is AAC, which the factory refuses, and 2301
  // is video.
  EXPECT_EQ(factory.live, 1);
  EXPECT_EQ(AudioCount() + VideoCount(), 0u);  // nothing published
  EXPECT_EQ(qos.FindTrack(1301)->is_published, 0);

  // The update is the complete new set: 1301 and 1302 are missing and go, 1303 is new, and 2301 is
  // in both and stays, leaving two tracks.
  auto fewer = RzqStream({RzqAudio("a3", 1303)}, {RzqVideo("v", 2301)});
  qos.UpdateReceiveStream(*fewer, kRzqTrace);
  EXPECT_FALSE(qos.FindTrack(1301));
  EXPECT_FALSE(qos.FindTrack(1302));
  EXPECT_TRUE(qos.FindTrack(1303));
  EXPECT_TRUE(qos.FindTrack(2301));
  EXPECT_EQ(factory.live, 1);  // 1301's went, 1303's came

  qos.RemoveSendStream(kRzqUrl, kRzqTrace);  // not published: stays
  EXPECT_EQ(qos.track_count(), 2u);
  qos.RemoveReceiveStream(kRzqUrl, kRzqTrace);
  EXPECT_EQ(qos.track_count(), 0u);
  EXPECT_EQ(factory.live, 0);

  // Gives the adapter a live decoder again, so that its destruction has something to release.
  qos.AddReceiveStream(*sub, kRzqTrace);
  EXPECT_EQ(factory.live, 1);
  qos_.reset();  // the destructor releases it
  EXPECT_EQ(factory.live, 0);
}

// ---- Notifications ----

TEST_F(RzqTest, UpstreamNotificationBoundsTextsAndEntries) {
  RuzuzurQos& qos = Make();
  // Lets the test cross the engine's time window without waiting. The engine only stores a pointer
  // to it.
  webrtc::SimulatedClock clock(1000000000);
  {
    std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
    Engine()->clock = &clock;
  }
  auto up = RzqNew<mirel::QosMsgParamUpStream>();
  up->rtt_ms = 40;
  up->loss_rate = 25;
  up->video_bw_large_kbps = 900;
  up->consumer_id = std::string(200, 'c');
  for (uint32_t i = 1; i <= 100; ++i) {
    mirel::QosStreamInfo s;
    s.ssrc = i;
    // Only the first entry has an over-long msid, 300 characters; the others have 4.
    s.msid = std::string(i == 1 ? 300 : 4, 'm');
    s.alloc_bw = static_cast<uint16_t>(i);
    up->streams[i] = s;
  }
  qos.OnReceivedNotify(RzqParam(up));  // starts the engine's window
  clock.AdvanceTimeMilliseconds(5000);
  // The second call comes 5000 ms after the first in simulated time, and its values are the ones
  // expected as applied.
  qos.OnReceivedNotify(RzqParam(up));
  const VornDownlinkInfo d = Engine()->notify.Downlink();
  EXPECT_TRUE(d.applied);
  EXPECT_EQ(d.rtt_ms, 40);
  EXPECT_EQ(d.video_bw_large_kbps, 900);
  EXPECT_EQ(d.consumer_id, std::string(127, 'c'));
  const auto entries = Engine()->notify.StreamInfo();
  // Out of 100 streams the engine keeps kVornMaxEntries, and ssrc 64 is still among them.
  EXPECT_EQ(entries.size(), kVornMaxEntries);
  ASSERT_EQ(entries.count(1u), 1u);
  EXPECT_EQ(entries.at(1).msid, std::string(127, 'm'));
  EXPECT_EQ(entries.at(64).alloc_bw, 64);
  std::lock_guard<std::recursive_mutex> lock(Engine()->send_lock);
  // The simulated clock dies with this function while the engine lives until TearDown, so the
  // engine must be given another clock first.
  Engine()->clock = webrtc::Clock::GetRealTimeClock();
}

// Long texts and 200 entries per list are sent together with plain numbers, so a copy that overran
// its bounds could show up as damaged numbers in the uplink record.
TEST_F(RzqTest, DownstreamNotificationBoundsTextsAndEntries) {
  RuzuzurQos& qos = Make();
  auto down = RzqNew<mirel::QosMsgParamDownStream>();
  down->msg_code = 3;
  down->url = std::string(400, 'u');
  down->pub_rtt = 30;
  down->pub_loss_rate = 255;
  down->pub_total_bw = 1500;
  down->sub_rtt = 50;
  down->sub_loss_rate = 128;
  down->sub_total_bw = 700;
  mirel::QosStreamInfo s;
  s.msid = std::string(500, 's');
  s.status_code = 1;
  // Far more entries than the 64 of the subscription test, each with a 500-character msid, so both
  // limits are under pressure at once.
  down->pub_streams.assign(200, s);
  down->sub_streams.assign(200, s);
  qos.OnReceivedNotify(RzqParam(down));
  const VornUplinkInfo u = Engine()->notify.Uplink();
  EXPECT_EQ(Engine()->notify.downstream_count(), 1u);
  EXPECT_EQ(u.msg_code, 3);
  // Cut from 400 characters to 127, the same limit as for the other texts.
  EXPECT_EQ(u.url, std::string(127, 'u'));
  EXPECT_EQ(u.pub_rtt_ms, 30);
  EXPECT_EQ(u.pub_loss_rate, 255);
  EXPECT_EQ(u.pub_total_bw, 1500);
  EXPECT_EQ(u.sub_rtt_ms, 50);
  EXPECT_EQ(u.sub_loss_rate, 128);
  EXPECT_EQ(u.sub_total_bw, 700);
}

TEST_F(RzqTest, ModifyCodecNotificationByTable) {
  // Neither side keeps all 200 characters, so the notification can match the stored track only if
  // both are cut at the same length.
  const std::string long_label(200, 'k');
  const struct {
    const char* name;
    std::string msid;
    uint32_t type;
    uint32_t remove_ns;
    bool scc_after;
    bool rcc_after;
    const char* line;  // what the adapter hands on; null: nothing
  } cases[] = {
      {"over-long msid matches the truncated label", long_label, 1, 0, false, true,
       "type[1] remove_ns[0] modify_codec_max_qp[9]"},
      {"remove ns clears rcc", long_label, 0, 1, true, false,
       "type[0] remove_ns[1] modify_codec_max_qp[9]"},
      {"type out of range reads as 0", long_label, 4, 0, true, true,
       "type[0] remove_ns[0] modify_codec_max_qp[9]"},
      {"remove ns other than 1 reads as 0", long_label, 0, 2, true, true,
       "type[0] remove_ns[0] modify_codec_max_qp[9]"},
      {"empty msid sends nothing", "", 1, 1, true, true, nullptr},
      {"other msid", "cam", 1, 0, true, true, "msid[cam] type[1]"},
  };
  for (const auto& c : cases) {
    RuzuzurQos& qos = Make();
    // Both scc and rcc start true, so each case shows which one the notification clears: type 1
    // clears scc and remove_ns 1 clears rcc. Values outside their range, such as type 4 or
    // remove_ns 2, are passed on as 0 and clear neither.
    auto v = RzqVideo(long_label, 2001);
    v.scc = true;
    v.rcc = true;
    auto msg = RzqStream({}, {v});
    qos.AddSendStream(*msg, kRzqTrace);
    ASSERT_TRUE(VideoInfo(2001).scc) << c.name;
    auto mod = RzqNew<mirel::QosMsgParamModifyCodec>();
    mod->msid = c.msid;
    mod->type = c.type;
    mod->remove_ns = c.remove_ns;
    mod->modify_codec_max_qp = 9;
    // Opened after the stream is added, so only lines caused by the notification are counted.
    mirel::testing::NetsdkLogCapture log;
    qos.OnReceivedNotify(RzqParam(mod));
    EXPECT_EQ(log.Count("notify modify codec msid["), c.line ? 1u : 0u) << c.name;
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u) << c.name;
    }
    // The limit is 127 characters, so a run of 128 would mean that the uncut text had reached the
    // log.
    EXPECT_EQ(log.Count(std::string(128, 'k')), 0u) << c.name;
    EXPECT_EQ(VideoInfo(2001).scc, c.scc_after) << c.name;
    // For the msid "cam" the line is still handed on, but no track has that label, so both flags
    // stay true.
    EXPECT_EQ(VideoInfo(2001).rcc, c.rcc_after) << c.name;
  }
}

TEST_F(RzqTest, VideoSubscriptionNotificationBoundsTextsAndCount) {
  RuzuzurQos& qos = Make();
  auto sub = RzqNew<mirel::QosMsgParamSubInfo>();
  const std::string long_msid(300, 'v');
  sub->msids.push_back(long_msid);
  sub->msids.push_back("cam");
  // Makes 102 names in all. The long msid and "cam" take two of the 64 places read, which leaves
  // 62 for t0 to t61; t62 is the 65th.
  for (int i = 0; i < 100; ++i) sub->msids.push_back("t" + std::to_string(i));
  webrtc_qos::VornSubscriptionList* list = Engine()->config.stream_info;
  ASSERT_NE(list, nullptr);
  // Push-by-subscription tracks as the engine would publish them.
  list->OnPublishUpdate({{long_msid.substr(0, 127), true},
                         {"cam", true},
                         {"t61", true},
                         {"t62", true},
                         {long_msid, true}});
  mirel::testing::NetsdkLogCapture log;
  qos.OnReceivedNotify(RzqParam(sub));
  // Checks the count of 64 and the start of the name list, where the first name is already cut to
  // 127 characters.
  EXPECT_EQ(log.Count("notify sub video: qos receive sub info track size is 64 string is " +
                      long_msid.substr(0, 127) + ",cam,t0,"),
            1u);
  EXPECT_EQ(log.Count(std::string(128, 'v')), 0u);
  EXPECT_FALSE(list->GetSubscribeState(long_msid.substr(0, 127)));
  EXPECT_FALSE(list->GetSubscribeState("cam"));
  EXPECT_FALSE(list->GetSubscribeState("t61"));  // entry 64 of the list
  EXPECT_TRUE(list->GetSubscribeState("t62"));   // past the limit: not read
  // The full 300-character name is a different entry from its 127-character prefix, so only the
  // prefix was matched.
  EXPECT_TRUE(list->GetSubscribeState(long_msid));
}

// Dispatch goes by param_type, so an unknown value and a null pointer must both be dropped without
// effect.
TEST_F(RzqTest, NotificationOfUnknownTypeOrNullIsIgnored) {
  RuzuzurQos& qos = Make();
  auto up = RzqNew<mirel::QosMsgParamUpStream>();
  up->param_type = 9;
  qos.OnReceivedNotify(RzqParam(up));
  qos.OnReceivedNotify(nullptr);
  // A record whose type names another kind is not misread.
  up->param_type = mirel::QosMsgParamBase::kDownStream;
  qos.OnReceivedNotify(RzqParam(up));
  EXPECT_EQ(Engine()->notify.downstream_count(), 0u);
  EXPECT_EQ(Engine()->notify.upstream_count(), 0u);
}

}  // namespace
