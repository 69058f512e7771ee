/*
 * Exercises the preview and push life cycle of NativeLivePusher against fake plugins that write
 * their calls into one shared trace. A test fills config_, builds and initialises an engine, runs
 * operations on it, then compares the trace, the link count, the state, the return codes and the
 * events delivered. The peer reaches inside the engine: it runs tasks on the engine's own queue,
 * reads the plugin slots and forces states. Asynchronous work and events arrive late, so tests
 * drain the queue before reading them. A test that builds a second engine first drops the peer and
 * then the old engine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud_config_manager_impl.h"
#include "engine/native_live_pusher.h"
#include "engine/reverse_cleanup_list.h"
#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace engine {
namespace {

using engine_testing::CallTrace;
using engine_testing::FakeRtmpPusherPlugin;
using engine_testing::LogCapture;
using engine_testing::RecordingCallback;
using engine_testing::TraceEntry;

constexpr char kUrl[] = "rtmp://h/app/key";
// A recognisable pointer value, not a real view: it turns up as the 16 in SetDisplayWindow(16,0).
void* const kView = reinterpret_cast<void*>(16);

// rfind with position 0 can match nowhere but at the start, so this is a prefix test for "On".
// Both parts must hold: a call that merely mentions a link, or merely starts with "On", stays in
// the compared traces.
bool IsLinkNotice(const TraceEntry& e) {
  return e.call.rfind("On", 0) == 0 &&
         (e.call.find("Link") != std::string::npos || e.call.find("link") != std::string::npos);
}

// "plugin.call(args)" of every entry but the link notices.
std::vector<std::string> Calls(const std::vector<TraceEntry>& entries) {
  std::vector<std::string> out;
  for (const TraceEntry& e : entries) {
    if (!IsLinkNotice(e)) out.push_back(e.plugin + "." + e.call + "(" + e.args + ")");
  }
  return out;
}

// The calls from index `from` on. The index is clamped to the size, so a trace shorter than
// expected gives an empty list and a readable mismatch, not an iterator past the end.
std::vector<std::string> Tail(const std::vector<std::string>& calls, size_t from) {
  return std::vector<std::string>(calls.begin() + static_cast<long>(std::min(from, calls.size())),
                                  calls.end());
}

// Fixture that gives each test its own HOME and a reset cloud configuration, and leaves the
// building of the engine to the test, since config_ and on_rtmp_ have to be set first.
class PushTest : public ::testing::Test {
 protected:
  // HOME is redirected before the configuration fetch starts. The directory name carries the
  // process id, so test processes running side by side do not share it.
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("lumen_push_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // getenv returns null for an unset variable, and a std::string must not be assigned from null,
    // hence the check.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    auto& cloud = avcore::CloudConfigManagerImpl::GetInstance();
    // The configuration manager is one instance for the whole process. A fetch left running by an
    // earlier test has to end before the reset, or its result could land in the state just
    // cleared.
    cloud.WaitForFetchForTesting(15000);
    cloud.ResetForTesting();
    avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
    cloud.FetchConfig(avcore::CloudConfigRequest(), 300);
    // Waits for this fetch too, so that it does not overlap with the test body.
    cloud.WaitForFetchForTesting(15000);
    config_.qualityMode = 2;
  }
  void TearDown() override {
    // The peer holds a raw pointer to the engine and goes first. The engine goes before the
    // configuration is reset and HOME is restored, so it does not see either change while it is
    // still running.
    peer_.reset();
    engine_.reset();
    avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000);
    avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // Fakes behind the factory; publishers record their making.
  void MakeEngine(bool with_bolt = true) {
    PluginFactory f = engine_testing::MakeFakePluginFactory(trace_);
    // The fake's own maker is copied out and captured by value: the lambda that replaces it calls
    // it, long after this function has returned and `f` has been moved away.
    auto rtmp = f.rtmp_pusher;
    f.rtmp_pusher = [this, rtmp](avcore::MicroCoreHandler* h, uint32_t id,
                                 const std::string& identity)
        -> std::shared_ptr<avcore::RtmpPusherPluginInterface> {
      // Recorded before the plugin exists, so "Made" comes ahead of the plugin's own calls in the
      // trace.
      trace_->Record("RtmpPusher12", "Made", std::to_string(id) + "," + identity);
      auto plugin = rtmp(h, id, identity);
      // on_rtmp_ is read when a publisher is made, not when the engine is built, and runs before
      // the engine receives the plugin. A failure scripted here is therefore in place for the very
      // first call, Init.
      if (auto fake = std::dynamic_pointer_cast<FakeRtmpPusherPlugin>(plugin); fake && on_rtmp_) {
        on_rtmp_(*fake);
      }
      return plugin;
    };
    if (with_bolt) {
      auto bolt = f.bolt_pusher;
      f.bolt_pusher = [this, bolt](avcore::MicroCoreHandler* h, uint32_t id,
                                   const std::string& identity) {
        trace_->Record("BoltPusher11", "Made", std::to_string(id) + "," + identity);
        return bolt(h, id, identity);
      };
    } else {
      // With a null maker the engine has no way to get a real-time publisher;
      // RealTimeWithoutPublisherFailsCleanly builds on this.
      f.bolt_pusher = nullptr;
    }
    engine_ = std::make_unique<NativeLivePusher>(std::move(f));
    peer_ = std::make_unique<NativeLivePusherTestPeer>(engine_.get());
  }

  // The periodic check is stopped: the traces and events below are the
  // operations' own.
  int Init() {
    const int result =
        engine_->InitWithConfig(config_, callback_.function(), callback_.context());
    if (result == 0) peer_->StopPeriodicCheck();
    return result;
  }
  // Returns after the work posted so far, and the event deliveries it
  // posted, have run.
  void Drain() {
    // One round is not enough. The first blocking task waits for work already queued, but that
    // work may post event deliveries behind the task; the second round queues up after those.
    for (int i = 0; i < 2; ++i) {
      peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("Drain"), true, [] { return 0; });
    }
  }
  // Initialised and previewing, trace and events cleared.
  void Ready(bool with_bolt = true) {
    MakeEngine(with_bolt);
    // A failing ASSERT leaves Ready but not the test that called it, so after a failure here the
    // test body still goes on, with the trace and events not cleared.
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(engine_->StartPreview(kView, 360, 640, true), 0);
    // Late deliveries must be in before the clearing below, or they would be counted as the test's
    // own.
    Drain();
    trace_->Clear();
    events_from_ = callback_.Events().size();
  }
  // Ids of the events delivered since Ready, in order of arrival. They are cast to unsigned
  // because ids such as 0xF0030902 have the top bit set and are compared with unsigned literals.
  std::vector<uint32_t> EventsSinceReady() {
    Drain();
    std::vector<uint32_t> out;
    const auto events = callback_.Events();
    for (size_t i = events_from_; i < events.size(); ++i) {
      out.push_back(static_cast<uint32_t>(events[i].id));
    }
    return out;
  }
  // Null until the first RTMP push has made a publisher, and null again after UnInit has emptied
  // the slot. A plain stop keeps the publisher in place.
  std::shared_ptr<FakeRtmpPusherPlugin> Rtmp() {
    return std::dynamic_pointer_cast<FakeRtmpPusherPlugin>(peer_->rtmp_pusher().Get());
  }
  std::shared_ptr<engine_testing::FakeBoltPusherPlugin> Bolt() {
    return std::dynamic_pointer_cast<engine_testing::FakeBoltPusherPlugin>(
        peer_->bolt_pusher().Get());
  }
  // Yields null when the slot is empty or holds another type. Callers use the result unchecked, so
  // the slot has to be filled by then.
  template <typename Fake, typename Slot>
  std::shared_ptr<Fake> FakeIn(Slot& slot) {
    return std::dynamic_pointer_cast<Fake>(slot.Get());
  }
  // Runs the stop on the engine's queue and hands back its real result. StopPush() does not: in
  // StopCases it returns 0 even for a stop that is refused, and the refusal shows in the log.
  int StopPushNow() {
    return peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("Stop"), true,
                          [this] { return engine_->StopPushInternal(); });
  }

  std::filesystem::path home_;
  std::string old_home_;
  // Shared by the plugins of each engine a test builds, so counts add up across engines until
  // Clear, which Ready calls.
  std::shared_ptr<CallTrace> trace_ = std::make_shared<CallTrace>();
  // Called with each new fake RTMP publisher before the engine gets it; empty means nothing is
  // done to it.
  std::function<void(FakeRtmpPusherPlugin&)> on_rtmp_;
  // Handed to the engine in Init, so a test changes it before calling Ready or Init.
  avcore::LivePusherConfig config_;
  RecordingCallback callback_;
  // Index of the first event after Ready; earlier ones stay in callback_ and are skipped.
  size_t events_from_ = 0;
  std::unique_ptr<NativeLivePusher> engine_;
  // Declared after engine_, so that it is destroyed before the engine it points to.
  std::unique_ptr<NativeLivePusherTestPeer> peer_;
};

// Follows one engine through preview, push and both stops without clearing the trace in between.
// `mark` moves past each checked section, so an extra, missing or reordered call anywhere breaks a
// comparison.
TEST_F(PushTest, MainRoadCallTrace) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Drain();
  trace_->Clear();
  const size_t events_from = callback_.Events().size();
  auto* core = engine_->micro_core();
  // Links present after initialisation. The push must add to this number and the stop must return
  // to it.
  const size_t links = core->link_count();

  ASSERT_EQ(engine_->StartPreview(kView, 360, 640, true), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  // The view size 360x640 goes no further than ScreenSizeDoChange, while capture and render open
  // at 720x1280. The 41 passed to CaptureStart comes back in DestroyRenderMixFlowView(41) when the
  // preview stops.
  const std::vector<std::string> preview = {
      "VideoCapture4.CaptureInit(0,720,1280,25,0,8)", "VideoRender6.CreateGLContext()",
      "VideoRender6.RenderOnce()", "VideoRender6.AttachGLContext(0)",
      "VideoRender6.SetCustomBeauty(set)", "VideoRender6.SetSnapshotCallback(set)",
      "VideoRender6.Initial(720,1280,3,1,1)", "VideoRender6.SetFrameRate(25)",
      "VideoRender6.ScreenSizeDoChange(360,640)", "VideoRender6.AddFrameView(0,1,-1)",
      "VideoRender6.SetDisplayWindow(16,0)", "VideoRender6.SwitchOutputMirror()",
      "VideoRender6.SwitchPreviewMirror()", "VideoDet13.SetDetector(set,720,1280)",
      "VideoRender6.SetDisplayMode(1)", "VideoCapture4.CaptureStart(-1,41)"};
  EXPECT_EQ(Calls(trace_->Entries()), preview);
  size_t mark = preview.size();

  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  EXPECT_TRUE(peer_->pushing());
  EXPECT_FALSE(peer_->paused());
  // The publisher is made and started before either encoder is opened, audio ahead of video.
  // PushStartRollbackRunsLastFirst relies on this same order.
  const std::vector<std::string> push = {
      "RtmpPusher12.Made(12,iOS.PusherSDK.v4.4.8)",
      "RtmpPusher12.CommonInit()",
      "RtmpPusher12.Init()",
      "RtmpPusher12.Start(rtmp://h/app/key)",
      "a_encode3.InitEnc(32000,1,64000,2,0)",
      "video_encoder5.SetRenderPluginId(6)",
      "video_encoder5.InitEnc(720,1280,800,1500,25,50,3,0,0,0)",
      "RtmpPusher12.ResetStatisticsInfo()",
      "AudioProcess21.IsDenoiseOn()"};
  EXPECT_EQ(Tail(Calls(trace_->Entries()), mark), push);
  mark += push.size();
  auto rtmp = Rtmp();
  ASSERT_TRUE(rtmp);
  const avcore::PusherInitReq req = rtmp->last_request();
  EXPECT_EQ(std::vector<int>(req.publisher_values, req.publisher_values + 4),
            (std::vector<int>{10, 100, 25, 30}));
  EXPECT_EQ(req.monitor_value, 1);
  EXPECT_EQ(req.send_timeout_ms, 3000);
  EXPECT_EQ(req.connect_retry_count, 15);
  EXPECT_EQ(req.connect_retry_interval_ms, 1000);
  EXPECT_EQ(req.pts_max_diff, 300);
  // These fields differ from what the encoders get: 2 channels although the audio encoder is
  // opened with 1, and fps 20 although the video encoder runs at 25. Size and URL stay unset on
  // this path; the URL travels in Start instead.
  EXPECT_EQ(req.audio_sample_rate, 32000);
  EXPECT_EQ(req.audio_channels, 2);
  EXPECT_EQ(req.audio_bitrate, 64000);
  EXPECT_EQ(req.fps, 20);
  EXPECT_EQ(req.width, 0);
  EXPECT_EQ(req.height, 0);
  EXPECT_EQ(req.max_video_bitrate, 1048576);
  EXPECT_TRUE(req.url.empty());
  // The 5 ties the publisher to the plugin traced as video_encoder5.
  EXPECT_EQ(rtmp->video_encoder_plugin_id(), 5);
  EXPECT_EQ(rtmp->identity(), "iOS.PusherSDK.v4.4.8");
  const auto audio = FakeIn<engine_testing::FakeAudioEncoderPlugin>(peer_->audio_encoder())
                         ->last_settings();
  // The fields are packed into one vector so that a single comparison covers them and a mismatch
  // shows its position. Both lists must keep the same order.
  EXPECT_EQ((std::vector<int>{audio.codec_id, audio.fixed0, audio.sample_rate, audio.channels,
                              audio.bitrate_bps, audio.fixed1, audio.fixed2, audio.fixed3,
                              audio.aac_profile, audio.fixed5, audio.software, audio.real_time,
                              audio.fixed6[0], audio.fixed6[1], audio.software_again}),
            (std::vector<int>{1006, 1, 32000, 1, 64000, 0, 48000, 5, 2, 0, 0, 0, 0, 1, 0}));
  // The four links looked up below. The lookups prove that each exists, and the count proves that
  // the push added no others.
  EXPECT_EQ(core->link_count(), links + 4);
  auto process = peer_->audio_process().Get();
  auto aenc = peer_->audio_encoder().Get();
  auto venc = peer_->video_encoder().Get();
  auto render = peer_->render().Get();
  EXPECT_NE(core->FindLink(process, aenc, nullptr), nullptr);
  EXPECT_NE(core->FindLink(aenc, rtmp, nullptr), nullptr);
  EXPECT_NE(core->FindLink(venc, rtmp, nullptr), nullptr);
  EXPECT_NE(core->FindLink(render, venc, nullptr), nullptr);

  EXPECT_EQ(engine_->StopPush(), 0);
  Drain();
  // Encoders close before the publisher, so nothing feeds it while it shuts down. StopWorking is
  // expected twice. The closing IsPaused asks whether the camera has to be resumed.
  const std::vector<std::string> stop = {
      "a_encode3.UnInitEnc(0)",     "video_encoder5.UnInitEnc(0)", "RtmpPusher12.StopWorking()",
      "RtmpPusher12.StopWorking()", "RtmpPusher12.Reset()",        "RtmpPusher12.Uninit()",
      "VideoCapture4.IsPaused()"};
  EXPECT_EQ(Tail(Calls(trace_->Entries()), mark), stop);
  mark += stop.size();
  EXPECT_FALSE(peer_->pushing());
  EXPECT_EQ(core->link_count(), links);
  // The URL and the publisher object outlive the stop; StartResults uses both when it pushes again
  // with an empty URL.
  EXPECT_EQ(peer_->push_url(), kUrl);
  EXPECT_EQ(peer_->rtmp_pusher().Get(), rtmp);

  ASSERT_EQ(engine_->StopPreview(), 0);
  Drain();
  // Capture stops before any part of the render is taken down, so no frames arrive at a render
  // that is going away.
  EXPECT_EQ(Tail(Calls(trace_->Entries()), mark),
            (std::vector<std::string>{
                "VideoCapture4.CaptureStop()", "VideoRender6.DestroyRenderMixFlowView(41)",
                "VideoCapture4.CaptureDestory()", "VideoRender6.Destroy()",
                "VideoRender6.DestroyDisplayWindow()", "VideoRender6.DetachGLContext()",
                "VideoDet13.ReleaseDetector()"}));
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);

  // Apart from link notices, each recorded call must have run on the engine's queue thread,
  // whichever thread the application called from.
  for (const TraceEntry& e : trace_->Entries()) {
    if (!IsLinkNotice(e)) {
      EXPECT_EQ(e.thread, "live_pusher_tid") << e.plugin << "." << e.call;
    }
  }
  std::vector<uint32_t> ids;
  const auto events = callback_.Events();
  for (size_t i = events_from; i < events.size(); ++i) ids.push_back(events[i].id);
  // Events of the whole run in order, from preview start to preview stop. PreviewCases, where the
  // fake publisher also announces, sees 0xF0030902 as well.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0xF003020C, 0xF0030202, 0xF0030207, 0xF003020D, 0xF0030203}));
}

// The expected second value fits GOP seconds times fps plus one, with a floor of 100 for RTMP:
// 4x30 gives 121, 2x25 gives 51 and is raised to 100, 1x15 gives 16 and is raised too. The bolt
// URL has no floor and keeps 51.
TEST_F(PushTest, PublisherValuesAndColumns) {
  struct Case {
    int gop, fps;
    const char* url;
    int expected;
  };
  for (const Case& c : {Case{2, 25, "rtmp://h/a/b", 100}, Case{4, 30, "rtmp://h/a/b", 121},
                        Case{1, 15, "rtmp://h/a/b", 100}, Case{2, 25, "bolt://h/a/b", 51}}) {
    SCOPED_TRACE(std::to_string(c.gop) + "x" + std::to_string(c.fps) + " " + c.url);
    config_.videoGOPSize = c.gop;
    config_.fps = c.fps;
    Ready();
    ASSERT_EQ(engine_->StartPush(c.url, true), 0);
    // The URL scheme decides which publisher slot is filled, so the request has to be read from
    // the matching one.
    const avcore::PusherInitReq req = c.url[0] == 'r' ? Rtmp()->last_request()
                                                       : Bolt()->last_request();
    EXPECT_EQ(req.publisher_values[1], c.expected);
    EXPECT_EQ(req.publisher_values[2], c.fps);
    // The computed value is also written back into the engine's own configuration.
    EXPECT_EQ(peer_->config()->publisherValues[1], c.expected);
    // Needed before the next Ready: MakeEngine replaces engine_ first, and a peer left over would
    // for a moment point to a destroyed engine.
    peer_.reset();
    engine_.reset();
  }
}

// Three rounds on the audio rate: a real-time push raises 32000 to 44100, leaves 48000 as it is,
// and an RTMP push keeps 32000.
TEST_F(PushTest, RealTimeRequestAndSampleRate) {
  config_.audioSample = 32000;
  Ready();
  ASSERT_EQ(engine_->StartPush("bolt://h/a/b", true), 0);
  const avcore::PusherInitReq req = Bolt()->last_request();
  // 1536000 is 1500 x 1024, while the RTMP request in MainRoadCallTrace carries 1024 x 1024 =
  // 1048576.
  EXPECT_EQ(req.max_video_bitrate, 1536000);
  EXPECT_EQ(req.audio_sample_rate, 44100);
  EXPECT_EQ(req.audio_channels, 1);
  EXPECT_EQ(req.fps, 25);
  EXPECT_EQ(req.width, 720);
  EXPECT_EQ(req.height, 1280);
  // On this path the URL travels in the request, and PusherStartReq has no arguments; RTMP does it
  // the other way round.
  EXPECT_EQ(req.url, "bolt://h/a/b");
  // The audio process is told of the new rate once, and the engine's configuration follows it.
  EXPECT_EQ(trace_->Calls("ChangeOutAudioFormat").size(), 1u);
  EXPECT_EQ(trace_->Calls("ChangeOutAudioFormat")[0].args, "44100,1");
  EXPECT_EQ(peer_->config()->audioSample, 44100);
  EXPECT_EQ(Bolt()->identity(), "iOS.PusherSDK.v4.4.8");
  EXPECT_EQ(trace_->Calls("PusherStartReq").at(0).args, "");
  const auto audio = FakeIn<engine_testing::FakeAudioEncoderPlugin>(peer_->audio_encoder())
                         ->last_settings();
  EXPECT_EQ(audio.real_time, 1);
  EXPECT_EQ(audio.aac_profile, 2);
  EXPECT_EQ(audio.sample_rate, 44100);
  // Stop: the real-time publisher is stopped and un-initialised.
  ASSERT_EQ(StopPushNow(), 0);
  EXPECT_EQ(trace_->Count("ClearPendingFlag"), 1);
  EXPECT_EQ(trace_->Count("PusherStopReq"), 1);
  EXPECT_EQ(trace_->Count("PusherUninitReq"), 1);
  peer_.reset();
  engine_.reset();

  config_.audioSample = 48000;
  Ready();
  ASSERT_EQ(engine_->StartPush("bolt://h/a/b", true), 0);
  EXPECT_EQ(Bolt()->last_request().audio_sample_rate, 48000);
  EXPECT_EQ(trace_->Count("ChangeOutAudioFormat"), 0);
  peer_.reset();
  engine_.reset();

  config_.audioSample = 32000;
  Ready();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  EXPECT_EQ(trace_->Count("ChangeOutAudioFormat"), 0);
  EXPECT_EQ(peer_->config()->audioSample, 32000);
}

// B-frames apply to RTMP alone here: the configured 2 reaches the encoder for the RTMP push and
// becomes 0 for the bolt push. Both pushes use one engine and one encoder fake, whose last_config
// is that of the latest InitEnc.
TEST_F(PushTest, VideoEncoderSettings) {
  config_.bFrames = 2;
  config_.encoderMode = 1;
  Ready();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  auto venc = FakeIn<engine_testing::FakeVideoEncoderPlugin>(peer_->video_encoder());
  EXPECT_EQ(venc->last_config().input_format, 5u);
  EXPECT_TRUE(venc->last_config().use_software);
  EXPECT_EQ(venc->last_config().b_frames, 2u);
  ASSERT_EQ(StopPushNow(), 0);
  ASSERT_EQ(engine_->StartPush("bolt://h/a/b", true), 0);
  EXPECT_EQ(venc->last_config().b_frames, 0u);
}

// Codes for a refused start: -2 for an unusable URL, -4 when not previewing, -5 when already
// pushing. The null URL gives -2 although no preview runs either, so that check comes first.
TEST_F(PushTest, StartResults) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(engine_->StartPush(nullptr, true), -2);
  EXPECT_EQ(engine_->StartPush(kUrl, true), -4);
  {
    LogCapture log;
    // An asynchronous start returns 0 before the outcome is known; the refusal appears in the log
    // alone.
    EXPECT_EQ(engine_->StartPush(kUrl, false), 0);
    Drain();
    EXPECT_TRUE(log.Contains("StartPushInternal return invalid param"));
  }
  ASSERT_EQ(engine_->StartPreview(kView, 0, 0, true), 0);
  EXPECT_EQ(engine_->StartPush("RTMP://h/a", true), -2);
  // Nothing is stored to fall back on, which also shows that the starts refused with -4 did not
  // store kUrl.
  EXPECT_EQ(engine_->StartPush("", true), -2);
  EXPECT_EQ(trace_->Count("Made", "RtmpPusher12"), 0);
  EXPECT_FALSE(peer_->pushing());

  ASSERT_EQ(engine_->StartPush("rtmps://h/a/b", true), 0);
  EXPECT_EQ(trace_->Calls("Start", "RtmpPusher12").at(0).args, "rtmps://h/a/b");
  // A refused second start must leave the running push alone: no new Start, and the stored URL
  // unchanged.
  EXPECT_EQ(engine_->StartPush(kUrl, true), -5);
  EXPECT_EQ(trace_->Count("Start", "RtmpPusher12"), 1);
  EXPECT_EQ(peer_->push_url(), "rtmps://h/a/b");
  EXPECT_TRUE(peer_->pushing());
  ASSERT_EQ(StopPushNow(), 0);
  // An empty URL pushes again to the stored one.
  ASSERT_EQ(engine_->StartPush("", true), 0);
  EXPECT_EQ(trace_->Calls("Start", "RtmpPusher12").at(1).args, "rtmps://h/a/b");
  // The second push reuses the publisher made for the first.
  EXPECT_EQ(trace_->Count("Made", "RtmpPusher12"), 1);
}

TEST_F(PushTest, AudioOnlyAndVideoOnlyPushes) {
  config_.audioOnly = true;
  Ready();
  auto* core = engine_->micro_core();
  size_t links = core->link_count();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  EXPECT_EQ(trace_->Count("", "video_encoder5"), 0);
  // Looks at the raw entries rather than Calls(), so even a link notice to the video encoder would
  // fail the test.
  for (const auto& e : trace_->Entries()) EXPECT_NE(e.plugin, "video_encoder5") << e.call;
  EXPECT_EQ(trace_->Count("ResetStatisticsInfo"), 0);
  // Two links where a full push adds four: the video half is absent.
  EXPECT_EQ(core->link_count(), links + 2);
  EXPECT_NE(core->FindLink(peer_->audio_encoder().Get(), Rtmp(), nullptr), nullptr);
  ASSERT_EQ(StopPushNow(), 0);
  for (const auto& e : trace_->Entries()) EXPECT_NE(e.plugin, "video_encoder5") << e.call;
  EXPECT_EQ(trace_->Count("IsPaused"), 1);
  peer_.reset();
  engine_.reset();

  config_.audioOnly = false;
  config_.videoOnly = true;
  Ready();
  // The old core went with the old engine, so both the pointer and the baseline are taken again.
  core = engine_->micro_core();
  links = core->link_count();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  for (const auto& e : trace_->Entries()) EXPECT_NE(e.plugin, "a_encode3") << e.call;
  EXPECT_EQ(trace_->Count("ResetStatisticsInfo"), 1);
  EXPECT_EQ(core->link_count(), links + 2);
  EXPECT_NE(core->FindLink(peer_->render().Get(), peer_->video_encoder().Get(), nullptr),
            nullptr);
  ASSERT_EQ(StopPushNow(), 0);
  for (const auto& e : trace_->Entries()) EXPECT_NE(e.plugin, "a_encode3") << e.call;
}

// Each row makes one step of the push start fail and expects the finished steps to be undone in
// reverse. An encoder that fails to open is not closed itself, whereas a publisher whose Init
// fails still gets Uninit. The engine must end up previewing, with the old link count.
TEST_F(PushTest, PushStartRollbackRunsLastFirst) {
  struct Row {
    const char* plugin;
    const char* call;
    int code;
    std::vector<std::string> undo;  // calls after the failing one
  };
  const std::vector<Row> rows = {
      {"RtmpPusher12", "Init", -7, {"RtmpPusher12.Uninit()"}},
      {"a_encode3",
       "InitEnc",
       -8,
       {"RtmpPusher12.StopWorking()", "RtmpPusher12.Reset()", "RtmpPusher12.Uninit()"}},
      {"video_encoder5",
       "InitEnc",
       -9,
       {"a_encode3.UnInitEnc(0)", "RtmpPusher12.StopWorking()", "RtmpPusher12.Reset()",
        "RtmpPusher12.Uninit()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.plugin) + "." + row.call);
    const std::string plugin = row.plugin;
    // The publisher does not exist until StartPush, so its failure is scripted through on_rtmp_.
    // The encoders are there after Ready and are scripted directly further down.
    on_rtmp_ = [&row, plugin](FakeRtmpPusherPlugin& fake) {
      if (plugin == "RtmpPusher12") fake.core().Script(row.call, row.code);
    };
    Ready();
    if (plugin == "a_encode3") {
      FakeIn<engine_testing::FakeAudioEncoderPlugin>(peer_->audio_encoder())
          ->core()
          .Script(row.call, row.code);
    } else if (plugin == "video_encoder5") {
      FakeIn<engine_testing::FakeVideoEncoderPlugin>(peer_->video_encoder())
          ->core()
          .Script(row.call, row.code);
    }
    const size_t links = engine_->micro_core()->link_count();
    EXPECT_EQ(engine_->StartPush(kUrl, true), row.code);
    const auto calls = Calls(trace_->Entries());
    // Finds the failing call by its prefix, since its arguments vary; what follows it is the
    // rollback.
    size_t failing = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind(plugin + "." + row.call + "(", 0) == 0) failing = i;
    }
    EXPECT_EQ(Tail(calls, failing + 1), row.undo);
    EXPECT_FALSE(peer_->pushing());
    EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
    EXPECT_EQ(engine_->micro_core()->link_count(), links);
    EXPECT_EQ(peer_->push_url(), kUrl);
    // The stored URL lets a stop run the whole clean-up again.
    EXPECT_EQ(StopPushNow(), 0);
    // A failed video encoder closes the audio encoder once in the rollback and once in this stop,
    // making 2. In the other rows the audio encoder was not opened, and the 1 comes from the stop.
    EXPECT_EQ(trace_->Count("UnInitEnc", "a_encode3"), plugin == "video_encoder5" ? 2 : 1);
    peer_.reset();
    engine_.reset();
    trace_->Clear();
  }
}

// The list runs its actions when it goes out of scope, hence the inner blocks. Adding 1, null and
// 2 runs 2, then 1: the null entry is skipped. After Clear the destructor has nothing left to run,
// so 3 is not recorded.
TEST(ReverseCleanupListTest, RunsLastFirstUnlessCleared) {
  std::vector<int> ran;
  {
    ReverseCleanupList list;
    list.Add([&] { ran.push_back(1); });
    list.Add(nullptr);
    list.Add([&] { ran.push_back(2); });
  }
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  {
    ReverseCleanupList list;
    list.Add([&] { ran.push_back(3); });
    list.Clear();
  }
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(PushTest, PreviewRollbackKeepsCaptureThenRender) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  // The capture plugin is already in its slot after Init, so the failure can be scripted before
  // the preview starts.
  FakeIn<engine_testing::FakeCapturePlugin>(peer_->capture())->core().Script("CaptureStart", -3);
  trace_->Clear();
  // The caller sees -1, not the plugin's own -3.
  EXPECT_EQ(engine_->StartPreview(kView, 0, 0, true), -1);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
  const auto calls = Calls(trace_->Entries());
  // If CaptureStart were absent this would be the trace size, Tail would return an empty list and
  // the comparison would fail.
  const size_t start = std::find(calls.begin(), calls.end(), "VideoCapture4.CaptureStart(-1,41)") -
                       calls.begin();
  // The same sequence as a normal preview stop in MainRoadCallTrace, less CaptureStop, because the
  // capture did not start.
  EXPECT_EQ(Tail(calls, start + 1),
            (std::vector<std::string>{
                "VideoRender6.DestroyRenderMixFlowView(41)", "VideoCapture4.CaptureDestory()",
                "VideoRender6.Destroy()", "VideoRender6.DestroyDisplayWindow()",
                "VideoRender6.DetachGLContext()", "VideoDet13.ReleaseDetector()"}));
  EXPECT_EQ(peer_->render_initialised(), 0);
}

TEST_F(PushTest, PreviewCases) {
  // Lets the fake publisher send events of its own, which the ordering check at the end needs.
  on_rtmp_ = [](FakeRtmpPusherPlugin& fake) { fake.SetAnnounce(true); };
  Ready();
  // A second preview is refused before it touches any plugin.
  EXPECT_EQ(engine_->StartPreview(kView, 0, 0, true), -4);
  EXPECT_EQ(Calls(trace_->Entries()), std::vector<std::string>{});
  {
    LogCapture log;
    // The state is forced back to provoke a refused stop, then restored so that the engine matches
    // its running plugins again.
    peer_->SetState(NativeLivePusher::kStateInitialised);
    engine_->StopPreview();
    Drain();
    EXPECT_TRUE(log.Contains("StopPreviewInternal return invalid param"));
    peer_->SetState(NativeLivePusher::kStatePreviewing);
  }
  // Stopping the preview stops the push first: the publisher's stop event
  // comes before the preview's.
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  engine_->StopPreview();
  const auto ids = EventsSinceReady();
  const auto stopped = std::find(ids.begin(), ids.end(), 0xF0030902u);
  const auto preview = std::find(ids.begin(), ids.end(), 0xF0030203u);
  // Both ids must be found first: an end iterator in the comparison below would say nothing about
  // order.
  ASSERT_NE(stopped, ids.end());
  ASSERT_NE(preview, ids.end());
  EXPECT_LT(stopped, preview);
  EXPECT_FALSE(peer_->pushing());
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
}

// Without video a preview is a change of state and nothing more: no plugin call and no event on
// start. The stop still reports its one event.
TEST_F(PushTest, AudioOnlyPreview) {
  config_.audioOnly = true;
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Drain();
  trace_->Clear();
  const size_t from = callback_.Events().size();
  ASSERT_EQ(engine_->StartPreview(kView, 360, 640, true), 0);
  Drain();
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  EXPECT_EQ(Calls(trace_->Entries()), std::vector<std::string>{});
  EXPECT_EQ(callback_.Events().size(), from);
  engine_->StopPreview();
  Drain();
  ASSERT_EQ(callback_.Events().size(), from + 1);
  EXPECT_EQ(static_cast<uint32_t>(callback_.Events()[from].id), 0xF0030203u);
}

TEST_F(PushTest, ViewGivenToSetUpRender) {
  config_.requireGLSharedContext = true;
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  trace_->Clear();
  ASSERT_EQ(engine_->StartPreview(kView, 0, 0, true), 0);
  // With the shared GL context required, the render is already set up when the preview starts.
  // What remains is to hand over the window and start the capture.
  EXPECT_EQ(Calls(trace_->Entries()),
            (std::vector<std::string>{"VideoRender6.SetDisplayWindow(16,0)",
                                      "VideoCapture4.CaptureInit(0,720,1280,25,0,8)",
                                      "VideoCapture4.CaptureStart(-1,41)"}));
  engine_->StopPreview();
  Drain();
  trace_->Clear();
  // Render torn down by the stop: a second preview sets it up again.
  ASSERT_EQ(engine_->StartPreview(kView, 10, 20, true), 0);
  // ScreenSizeDoChange belongs to the full set-up and is missing from the short sequence above, so
  // its presence shows that the whole set-up ran.
  EXPECT_EQ(trace_->Count("ScreenSizeDoChange"), 1);
}

TEST_F(PushTest, StopCases) {
  Ready();
  {
    LogCapture log;
    EXPECT_EQ(engine_->StopPush(), 0);
    Drain();
    // Two refusals, two log texts: this one for no push running, the one below for a wrong state.
    // They differ by little and are matched letter for letter.
    EXPECT_TRUE(log.Contains("stopPush eturn invalid state"));
    EXPECT_EQ(Calls(trace_->Entries()), std::vector<std::string>{});
  }
  {
    LogCapture log;
    peer_->SetState(NativeLivePusher::kStateInitialised);
    EXPECT_EQ(engine_->StopPush(), 0);
    Drain();
    EXPECT_TRUE(log.Contains("stopPush return invalid state"));
    peer_->SetState(NativeLivePusher::kStatePreviewing);
  }
  // A paused push: the camera resumes and the push image goes before the
  // flags clear.
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  // The engine's paused flag and the camera's answer to IsPaused are separate, so the test sets
  // both.
  peer_->SetPaused(true);
  auto capture = FakeIn<engine_testing::FakeCapturePlugin>(peer_->capture());
  capture->core().Script("IsPaused", 1);
  trace_->Clear();
  EXPECT_EQ(StopPushNow(), 0);
  const auto calls = Calls(trace_->Entries());
  const size_t paused = std::find(calls.begin(), calls.end(), "VideoCapture4.IsPaused()") -
                        calls.begin();
  EXPECT_EQ(Tail(calls, paused),
            (std::vector<std::string>{"VideoCapture4.IsPaused()",
                                      "VideoRender6.DisplayPushImage(0,0)",
                                      "VideoRender6.SetPushPaused(0)",
                                      "VideoCapture4.CaptureResume()"}));
  EXPECT_FALSE(peer_->pushing());
  EXPECT_FALSE(peer_->paused());

  // A capture that cannot resume: its code, yet the push is over.
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  // The paused flag is clear this time, but IsPaused still answers 1, and that is enough for the
  // stop to call CaptureResume and return its code.
  capture->core().Script("CaptureResume", -6);
  EXPECT_EQ(StopPushNow(), -6);
  EXPECT_FALSE(peer_->pushing());
  capture->core().Script("IsPaused", 0);
  // A stop that returned an error must not block the next push.
  EXPECT_EQ(engine_->StartPush(kUrl, true), 0);
}

TEST_F(PushTest, TeardownStopsAudioThenPushThenPreview) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  trace_->Clear();
  ASSERT_EQ(engine_->UnInit(), 0);
  const auto calls = Calls(trace_->Entries());
  // Position of a call in the trace, or the trace size if it is absent. A missing call on the left
  // of a comparison therefore fails it, but one on the right does not.
  auto at = [&calls](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("audio_device0.StopCapture()"), at("audio_device0.UnInitDevice()"));
  EXPECT_LT(at("audio_device0.UnInitDevice()"), at("a_encode3.UnInitEnc(0)"));
  EXPECT_LT(at("RtmpPusher12.Uninit()"), at("VideoCapture4.CaptureStop()"));
  EXPECT_LT(at("VideoDet13.ReleaseDetector()"), at("RtmpPusher12.CommonUninit()"));
  // CommonUninit stood on the right in the check before, where an absent call would pass; this
  // line proves that it was made.
  EXPECT_LT(at("RtmpPusher12.CommonUninit()"), static_cast<long>(calls.size()));
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
  EXPECT_FALSE(peer_->pushing());
  // Unlike StopPush, UnInit empties the publisher slot.
  EXPECT_EQ(peer_->rtmp_pusher().Get(), nullptr);
}

TEST_F(PushTest, RealTimeWithoutPublisherFailsCleanly) {
  config_.audioSample = 32000;
  Ready(/*with_bolt=*/false);
  const size_t links = engine_->micro_core()->link_count();
  EXPECT_EQ(engine_->StartPush("bolt://h/a/b", true), -1);
  // The event is delivered separately from the return code, so the test waits for it.
  EXPECT_TRUE(callback_.WaitForId(static_cast<int>(0x30020909u)));
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  EXPECT_FALSE(peer_->pushing());
  EXPECT_EQ(engine_->micro_core()->link_count(), links);
  // The start fails before any encoder is opened, so there is none to close.
  EXPECT_EQ(trace_->Count("InitEnc"), 0);
  // The raise to 44100 Hz for the real-time path is undone.
  EXPECT_EQ(peer_->config()->audioSample, 32000);
  EXPECT_EQ(Calls(trace_->Calls("ChangeOutAudioFormat")),
            (std::vector<std::string>{"AudioProcess21.ChangeOutAudioFormat(44100,1)",
                                      "AudioProcess21.ChangeOutAudioFormat(32000,1)"}));
  // Asynchronous: the application still hears of it.
  const size_t from = callback_.Events().size();
  EXPECT_EQ(engine_->StartPush("bolt://h/a/b", false), 0);
  Drain();
  ASSERT_GT(callback_.Events().size(), from);
  EXPECT_EQ(static_cast<uint32_t>(callback_.Events()[from].id), 0x30020909u);
  EXPECT_EQ(peer_->config()->audioSample, 32000);

  // The next RTMP push runs at the configured rate.
  trace_->Clear();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  EXPECT_TRUE(trace_->Calls("ChangeOutAudioFormat").empty());
  EXPECT_EQ(Rtmp()->last_request().audio_sample_rate, 32000);
  const auto encoder = trace_->Calls("InitEnc");
  ASSERT_FALSE(encoder.empty());
  EXPECT_EQ(encoder[0].args.rfind("32000,", 0), 0u) << encoder[0].args;
}

// The masking depends on the key: key123 is replaced whole by ***, while streamkey99 keeps its
// first three letters as str***. The query must be gone in both cases.
TEST_F(PushTest, LogsNeverCarryTheStreamKey) {
  struct Case {
    const char* url;
    const char* shown;
    const char* hidden;
  };
  for (const Case& c : {Case{"rtmp://h/app/key123?auth_key=1700000000-0-0-abc", "rtmp://h/app/***",
                             "key123"},
                        Case{"rtmp://h/app/streamkey99?auth_key=1700000000-0-0-abc",
                             "rtmp://h/app/str***", "streamkey99"}}) {
    SCOPED_TRACE(c.url);
    // Init fails on purpose, so that the log lines of a failing start are covered as well.
    on_rtmp_ = [](FakeRtmpPusherPlugin& fake) { fake.core().Script("Init", -3); };
    Ready();
    LogCapture log;
    EXPECT_EQ(engine_->StartPush(c.url, true), -3);
    on_rtmp_ = nullptr;
    // A null output parameter makes this call fail, which produces the second log line that
    // mentions a URL.
    EXPECT_EQ(engine_->ConstructPusherInitParams(c.url, nullptr), -1);
    EXPECT_TRUE(log.Contains(c.shown));
    EXPECT_FALSE(log.Contains("auth_key"));
    EXPECT_FALSE(log.Contains(c.hidden));
    // These two checks prove that both log lines were written; without them the checks for absent
    // text would pass on an empty log.
    EXPECT_TRUE(log.Contains("StartPushInternal with url: "));
    EXPECT_TRUE(log.Contains(" contruct pusher init params failure, url="));
    peer_.reset();
    engine_.reset();
  }
}

TEST_F(PushTest, FeatureReports) {
  Ready();
  auto process = FakeIn<engine_testing::FakeAudioProcessPlugin>(peer_->audio_process());
  process->core().Script("IsDenoiseOn", 1);
  // The test fills the sharpen slot itself, with a plugin tied to this engine's core, and empties
  // it again at the end while the engine still exists.
  peer_->sharpen().Set(std::make_shared<engine_testing::FakeSharpenPlugin>(
      engine_->micro_core(), trace_));
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  Drain();
  std::vector<std::string> biz;
  for (const auto& e : callback_.Events()) {
    // The two text fields are joined, so the checks hold whichever of them carries the value.
    if (static_cast<uint32_t>(e.id) == 0xF003090Du) biz.push_back(e.data.text1 + e.data.text2);
  }
  ASSERT_EQ(biz.size(), 2u);
  EXPECT_NE(biz[0].find("bizUsed"), std::string::npos);
  EXPECT_NE(biz[0].find("1000"), std::string::npos);
  EXPECT_NE(biz[1].find("1001"), std::string::npos);
  // Sharpened screen push: the encoder takes rendered frames.
  EXPECT_EQ(FakeIn<engine_testing::FakeVideoEncoderPlugin>(peer_->video_encoder())
                ->last_config()
                .input_format,
            5u);
  peer_->sharpen().Set(nullptr);
}

// Slots, flags and links are set by hand with no Init, so that stream layouts can be tried that a
// normal push in the other tests does not build. Each stop must remove every link in the layout at
// hand.
TEST_F(PushTest, ExternalStreamStopUnlinksCanvasAndSharpenPaths) {
  MakeEngine();
  peer_->FillAllSlots();
  peer_->SetInitialised(true);
  peer_->SetState(NativeLivePusher::kStatePreviewing);
  auto* core = engine_->micro_core();
  auto custom = peer_->custom_video().Get();
  auto canvas = peer_->canvas().Get();
  auto sharpen = peer_->sharpen().Get();
  auto venc = peer_->video_encoder().Get();
  auto aenc = peer_->audio_encoder().Get();
  auto rtmp = peer_->rtmp_pusher().Get();
  auto render = peer_->render().Get();
  ASSERT_TRUE(custom && canvas && sharpen && venc && aenc && rtmp && render);
  // Refused with -4, since no push is marked as running yet.
  EXPECT_EQ(peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("S"), true,
                           [this] { return engine_->StopPushStreamInternal(); }),
            -4);

  // With a render: sharpen to encoder.
  peer_->SetPushing(true);
  peer_->SetPushUrl("rtmp://h/a/b");
  core->LinkSourceDest(sharpen, venc, nullptr);
  core->LinkSourceDest(venc, rtmp, nullptr);
  core->LinkSourceDest(aenc, rtmp, nullptr);
  // The publisher's Uninit code becomes the result of the stop, yet the clean-up runs to its end.
  // The script stays in force, so the two later stops return 3 as well.
  std::static_pointer_cast<FakeRtmpPusherPlugin>(rtmp)->core().Script("Uninit", 3);
  trace_->Clear();
  EXPECT_EQ(peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("S"), true,
                           [this] { return engine_->StopPushStreamInternal(); }),
            3);
  EXPECT_EQ(core->link_count(), 0u);
  EXPECT_FALSE(peer_->pushing());
  EXPECT_EQ(trace_->Count("Uninit", "VideoCanvas7"), 1);
  EXPECT_EQ(trace_->Count("DetachGLContext", "VideoCanvas7"), 1);
  EXPECT_EQ(trace_->Count("StopWorking", "RtmpPusher12"), 2);

  // Without a render: custom to canvas to sharpen to encoder.
  peer_->render().Set(nullptr);
  peer_->SetPushing(true);
  core->LinkSourceDest(custom, canvas, nullptr);
  core->LinkSourceDest(canvas, sharpen, nullptr);
  core->LinkSourceDest(sharpen, venc, nullptr);
  EXPECT_EQ(peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("S"), true,
                           [this] { return engine_->StopPushStreamInternal(); }),
            3);
  EXPECT_EQ(core->link_count(), 0u);
  // Third layout: with no sharpen plugin the canvas feeds the encoder directly.
  peer_->sharpen().Set(nullptr);
  peer_->SetPushing(true);
  core->LinkSourceDest(custom, canvas, nullptr);
  core->LinkSourceDest(canvas, venc, nullptr);
  EXPECT_EQ(peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("S"), true,
                           [this] { return engine_->StopPushStreamInternal(); }),
            3);
  EXPECT_EQ(core->link_count(), 0u);
  // Render and sharpen are out of their slots, where the engine's teardown no longer reaches them,
  // so the test closes them itself.
  render->CommonUninit();
  sharpen->CommonUninit();
}

// Two rounds on one engine, the first ended by UnInit and the second by destruction. Either way
// each plugin must get CommonUninit exactly once, and the number of queue threads must fall back
// to what it was before.
TEST_F(PushTest, TeardownLeavesNothingForASecondRound) {
  const size_t threads = test_support::QueueThreadNames("live_pusher_tid").size();
  Ready();
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  ASSERT_EQ(engine_->UnInit(), 0);
  EXPECT_EQ(test_support::QueueThreadNames("live_pusher_tid").size(), threads);
  for (const char* plugin : {"audio_device0", "AudioProcess21", "LivePlayerPlugin2", "a_encode3",
                             "VideoCapture4", "video_encoder5", "VideoRender6", "VideoDet13",
                             "RtmpPusher12"}) {
    SCOPED_TRACE(plugin);
    EXPECT_EQ(trace_->Count("CommonUninit", plugin), 1);
  }
  // Counting starts afresh, so a plugin left over from the first round would show up as a second
  // CommonUninit.
  trace_->Clear();
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(engine_->StartPreview(kView, 360, 640, true), 0);
  // The beauty and detector objects must be handed over again, as the first teardown released the
  // plugins that held them.
  EXPECT_EQ(trace_->Calls("SetCustomBeauty").at(0).args, "set");
  EXPECT_EQ(trace_->Calls("SetDetector").at(0).args, "set,720,1280");
  ASSERT_EQ(engine_->StartPush(kUrl, true), 0);
  // No UnInit here: destroying the engine during a push has to do the same clean-up.
  peer_.reset();
  engine_.reset();
  for (const char* plugin : {"audio_device0", "AudioProcess21", "LivePlayerPlugin2", "a_encode3",
                             "VideoCapture4", "video_encoder5", "VideoRender6", "VideoDet13",
                             "RtmpPusher12"}) {
    SCOPED_TRACE(plugin);
    EXPECT_EQ(trace_->Count("CommonUninit", plugin), 1);
  }
  EXPECT_EQ(test_support::QueueThreadNames("live_pusher_tid").size(), threads);
}

}  // namespace
}  // namespace engine
