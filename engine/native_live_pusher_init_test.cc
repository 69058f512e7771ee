/*
 * Drives a live pusher engine built on recording fake plugins through initialisation, refusal,
 * failure, teardown and re-initialisation, and checks the plugin calls, events, links and looper
 * counts that result. The fixture points HOME at a temporary directory, uses up the cloud config
 * fetch, and then builds the engine from a factory whose makers note their work in one shared
 * trace. A test usually fills config_, calls Init(), and compares a slice of the trace cut out
 * with IndexOf() and Calls(). The derived helper fixture instead fills the plugin slots directly,
 * so that single engine steps can be run without an initialisation. Several checks read
 * process-wide state such as the dispatcher or the signal table, so they compare against a
 * baseline taken first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash/tova_crash_sdk_impl.h"
#include "diagnostics/crash/tova_signal_interrupt_capture.h"
#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "foundation/pusher_event_code.h"
#include "foundation/task_base_dispatcher.h"
#include "foundation/utils/biz_event.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace engine {
namespace {

using engine_testing::CallTrace;
using engine_testing::LogCapture;
using engine_testing::RecordingCallback;
using engine_testing::TraceEntry;

// Names under which the fakes appear in the trace. They are matched literally, so a renamed or
// renumbered fake breaks the expected call lists.
constexpr char kDevice[] = "audio_device0";
constexpr char kProcess[] = "AudioProcess21";
constexpr char kRender[] = "VideoRender6";
constexpr char kDetect[] = "VideoDet13";
constexpr char kCapture[] = "VideoCapture4";

// Checks the condition before the deadline, so one that already holds returns at once without
// sleeping. The steady clock keeps the ten seconds unaffected by changes of the system time.
bool PollUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Calls (as "plugin.call(args)") of the trace, leaving out the link notices,
// which run later on the plugins' own threads.
std::vector<std::string> Calls(const std::vector<TraceEntry>& entries, size_t from = 0,
                               size_t to = SIZE_MAX) {
  std::vector<std::string> out;
  // The bounds count raw trace entries, before link notices are dropped, so a position from
  // IndexOf() or Entries().size() can be passed directly. The upper bound is exclusive.
  for (size_t i = from; i < entries.size() && i < to; ++i) {
    const TraceEntry& e = entries[i];
    // The search is case-sensitive, hence two patterns: "OnDestLink" holds "Link", while a name
    // with "Unlink" has a small l and would slip past the first one.
    if (e.call.rfind("On", 0) == 0 && (e.call.find("Link") != std::string::npos ||
                                       e.call.find("Unlink") != std::string::npos)) {
      continue;
    }
    out.push_back(e.plugin + "." + e.call + "(" + e.args + ")");
  }
  return out;
}

// Returns SIZE_MAX when nothing matches. Used as the upper bound of Calls() that means up to the
// end; with 1 added it wraps to 0, so a slice after a missing marker starts at the beginning.
size_t IndexOf(const std::vector<TraceEntry>& entries, const std::string& plugin,
               const std::string& call, size_t from = 0) {
  for (size_t i = from; i < entries.size(); ++i) {
    if (entries[i].plugin == plugin && entries[i].call == call) return i;
  }
  return SIZE_MAX;
}

// Owns one engine that is built but not yet initialised, together with what its fakes and callback
// write to. Tests may call TearDown() and SetUp() themselves to get a fresh engine in the middle
// of a test.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    home_ = std::filesystem::temp_directory_path() /
            ("lumen_engine_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the value.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    // The wait comes before the reset, so that a fetch left running by an earlier test ends before
    // the manager's state is cleared.
    avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000);
    avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
    avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
    // The process's one fetch is done: engines made here neither fetch nor
    // report it.
    avcore::CloudConfigManagerImpl::GetInstance().FetchConfig(avcore::CloudConfigRequest(), 300);
    avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000);
    // The engine is made after the fetch above has ended. The peer is built from the engine's raw
    // pointer, so it has to be rebuilt whenever the engine is replaced.
    engine_ = MakeEngine();
    peer_ = std::make_unique<NativeLivePusherTestPeer>(engine_.get());
  }
  void TearDown() override {
    // The peer goes before the engine it points to. The fetch is then waited for before the
    // manager is reset and the home directory removed, and a timeout there fails the test.
    peer_.reset();
    engine_.reset();
    EXPECT_TRUE(avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000));
    avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // Fakes behind the factory; each creation is recorded as "Made".
  std::unique_ptr<NativeLivePusher> MakeEngine() {
    PluginFactory f = engine_testing::MakeFakePluginFactory(trace_);
    // Generic because the makers return different plugin types. The wrapper keeps the maker's
    // signature and records "Made" after the maker returns and before the engine gets the plugin,
    // so the entry precedes the engine's first call on it. A null plugin leaves no entry.
    auto wrap = [this](auto maker) {
      return [this, maker](avcore::MicroCoreHandler* h, uint32_t id) {
        auto plugin = maker(h, id);
        if (plugin) trace_->Record(plugin->full_name(), "Made", "");
        return plugin;
      };
    };
    // The maker is captured by value, so a slot can be overwritten with its own wrapper without
    // the wrapper calling itself.
    f.audio_device = wrap(f.audio_device);
    f.audio_process = wrap(f.audio_process);
    f.live_player = wrap(f.live_player);
    f.audio_encoder = wrap(f.audio_encoder);
    f.capture = wrap(f.capture);
    f.video_encoder = wrap(f.video_encoder);
    f.render = wrap(f.render);
    // The flag is read at creation time, not when the factory is built, so a test can make one
    // initialisation fail and let the next succeed on the same engine. The return type is spelled
    // out because nullptr and the maker's result would deduce differently.
    f.detect = [this, maker = wrap(f.detect)](avcore::MicroCoreHandler* h, uint32_t id)
        -> std::shared_ptr<avcore::VideoDetectPluginInterface> {
      if (detect_null_.load()) return nullptr;
      return maker(h, id);
    };
    return std::make_unique<NativeLivePusher>(std::move(f));
  }

  // Hands over the fixture's current config_, so changes to it must be made before this call.
  int Init() { return engine_->InitWithConfig(config_, callback_.function(), callback_.context()); }

  // Returns after everything posted to the engine queue so far has run.
  void Drain() {
    peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("Drain"), true, [] { return 0; });
  }

  // Gives null when the slot is empty or holds another type, which is why tests assert the result
  // before using it.
  template <typename Fake, typename Slot>
  std::shared_ptr<Fake> FakeIn(Slot& slot) {
    return std::dynamic_pointer_cast<Fake>(slot.Get());
  }

  std::filesystem::path home_;
  std::string old_home_;
  // Shared with the fakes and kept across engines, so counts add up over re-initialisations unless
  // a test clears it.
  std::shared_ptr<CallTrace> trace_ = std::make_shared<CallTrace>();
  std::atomic<bool> detect_null_{false};
  avcore::LivePusherConfig config_;
  RecordingCallback callback_;
  // Declared after the trace, the detect switch and the callback, and before the peer. Members are
  // destroyed in reverse, so the peer goes first and the engine goes before the things it still
  // uses.
  std::unique_ptr<NativeLivePusher> engine_;
  std::unique_ptr<NativeLivePusherTestPeer> peer_;
};

// Checks two orders at once: the sequence in which plugins are created, and that CommonInit
// directly follows each creation with no other plugin call in between.
TEST_F(InitTest, CreatesPluginsInOrderEachWithItsCommonInit) {
  ASSERT_EQ(Init(), 0);
  std::vector<std::string> made;
  const std::vector<std::string> calls = Calls(trace_->Entries());
  for (size_t i = 0; i < calls.size(); ++i) {
    // The text before ".Made(" is the plugin name: "VideoRender6.Made()" gives "VideoRender6".
    const size_t dot = calls[i].find(".Made(");
    if (dot == std::string::npos) continue;
    made.push_back(calls[i].substr(0, dot));
    // Stops the test before the next line could read past the end, should the last recorded call
    // be a creation.
    ASSERT_LT(i + 1, calls.size());
    EXPECT_EQ(calls[i + 1], made.back() + ".CommonInit()");
  }
  EXPECT_EQ(made, (std::vector<std::string>{kProcess, kDevice, kCapture, "LivePlayerPlugin2",
                                            kRender, kDetect, "a_encode3", "video_encoder5"}));
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
  EXPECT_TRUE(engine_->initialised());
}

TEST_F(InitTest, StartsAudioCaptureBetweenAudioDeviceAndCapture) {
  ASSERT_EQ(Init(), 0);
  // One snapshot serves both positions and the slice, so entries added later by plugin threads
  // cannot shift them.
  const auto entries = trace_->Entries();
  const size_t from = IndexOf(entries, kDevice, "CommonInit") + 1;
  const size_t to = IndexOf(entries, kCapture, "Made");
  EXPECT_EQ(Calls(entries, from, to),
            (std::vector<std::string>{
                "AudioProcess21.Create(32000,1)", "audio_device0.InitDevice(32000,1,0,1,0)",
                "audio_device0.StartCapture()", "AudioProcess21.Create(32000,1)",
                "AudioProcess21.AddAudioSource(0,1)", "audio_device0.AcquirePlayout(2)",
                "AudioProcess21.GetAudioTransport()", "audio_device0.RegisterAudioTransport(set)"}));
  auto device = FakeIn<engine_testing::FakeAudioDevicePlugin>(peer_->audio_device());
  auto process = FakeIn<engine_testing::FakeAudioProcessPlugin>(peer_->audio_process());
  ASSERT_TRUE(device && process);
  // The mixer source added during the start is handed to the device as the source of its captured
  // audio. The same id 7 comes back in RemoveAudioSource(7) at teardown.
  EXPECT_EQ(device->capture_source_id(), 7);
  EXPECT_EQ(device->transport(), process->transport_handle());
}

// The count of three together with the three lookups proves that initialisation adds no further
// link, so neither encoder is linked yet.
TEST_F(InitTest, LinksAudioAndVideoPathsOnly) {
  ASSERT_EQ(Init(), 0);
  auto* core = engine_->micro_core();
  EXPECT_EQ(core->link_count(), 3u);
  EXPECT_NE(core->FindLink(peer_->audio_device().Get(), peer_->audio_process().Get(), nullptr),
            nullptr);
  EXPECT_NE(core->FindLink(peer_->capture().Get(), peer_->detect().Get(), nullptr), nullptr);
  EXPECT_NE(core->FindLink(peer_->detect().Get(), peer_->render().Get(), nullptr), nullptr);
}

TEST_F(InitTest, AnnouncesInitialisationOnEngineQueueAndStartsOneLooper) {
  // The dispatcher is shared by the whole process, so the test checks the difference from this
  // count and not an absolute number.
  const size_t loopers = avcore::TaskBaseDispatcher::Instance()->looper_count();
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(callback_.WaitForCount(1));
  const auto first = callback_.Events()[0];
  // The id is signed in the event and this value has its top bit set, so it is compared as
  // unsigned.
  EXPECT_EQ(static_cast<uint32_t>(first.id), 0xF0030201u);
  EXPECT_EQ(first.thread, "live_pusher_tid");
  // The OR is zero only when the five parameters are zero.
  EXPECT_EQ(first.data.param0 | first.data.param1 | first.data.param2 | first.data.param3 |
                first.data.param4,
            0u);
  EXPECT_EQ(first.data.value, 0u);
  EXPECT_TRUE(first.data.text1.empty() && first.data.text2.empty());
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers + 1);
  EXPECT_NE(peer_->periodic_task(), nullptr);
}

TEST_F(InitTest, Refusals) {
  {
    LogCapture log;
    // The missing callback is refused before any plugin is made: the state stays created and the
    // trace stays empty.
    EXPECT_EQ(engine_->InitWithConfig(config_, nullptr, callback_.context()), -2);
    EXPECT_TRUE(log.Contains("initial with empty callback"));
    EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
    EXPECT_EQ(trace_->Entries().size(), 0u);
  }
  ASSERT_EQ(Init(), 0);
  // Work that the first initialisation posted to the engine queue must finish before the baselines
  // are taken, or it would look like an effect of the refused second call.
  Drain();
  const size_t calls = Calls(trace_->Entries()).size();
  const size_t loopers = avcore::TaskBaseDispatcher::Instance()->looper_count();
  avcore::LivePusherConfig other;
  // Differs from the 720 of the first configuration, so a refused call that still stored its
  // configuration would show up as 1280 below.
  other.width = 1280;
  LogCapture log;
  EXPECT_EQ(engine_->InitWithConfig(other, callback_.function(), callback_.context()), -4);
  EXPECT_TRUE(log.Contains("initial, but status is illegal ."));
  EXPECT_EQ(Calls(trace_->Entries()).size(), calls);
  EXPECT_EQ(peer_->config()->width, 720);
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers);
}

TEST_F(InitTest, ConfigurationRewrites) {
  // With this profile the requested 48000 becomes 44100, both in the stored configuration and in
  // what the audio device is opened with. The encoding size follows width and height, here 1280 by
  // 720.
  config_.audioEncoderProfile = 23;
  config_.audioSample = 48000;
  config_.width = 1280;
  config_.height = 720;
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(trace_->Calls("InitDevice")[0].args, "44100,1,0,1,0");
  EXPECT_EQ(peer_->config()->audioSample, 44100);
  EXPECT_EQ(peer_->config()->videoEncodingWidht, 1280);
  EXPECT_EQ(peer_->config()->videoEncodingHeight, 720);
}

TEST_F(InitTest, QualityPresetAtInit) {
  struct Case {
    int32_t mode;
    int32_t fps, min, max, initial, override_fps;
  };
  // Mode 0 also sets the frame rate override, to its own 20, while mode 2 leaves it at 0 although
  // its preset rate is 25.
  for (const Case& c : {Case{0, 20, 600, 2000, 1500, 20}, Case{2, 25, 300, 1500, 800, 0}}) {
    SCOPED_TRACE(c.mode);
    // An initialised engine refuses another InitWithConfig, so each case starts on a new one. The
    // first round replaces the engine the framework's own SetUp() made.
    TearDown();
    SetUp();
    config_.qualityMode = c.mode;
    ASSERT_EQ(Init(), 0);
    const auto& config = *peer_->config();
    EXPECT_EQ(config.qualityMode, c.mode);
    EXPECT_EQ(config.fps, c.fps);
    EXPECT_EQ(config.minBitrate, c.min);
    EXPECT_EQ(config.maxBitrate, c.max);
    EXPECT_EQ(config.initialBitrate, c.initial);
    EXPECT_EQ(peer_->frame_rate_override(), c.override_fps);
  }
}

TEST_F(InitTest, SetQualityModeAppliesPresetOfEncodingSize) {
  struct Case {
    int32_t mode, width, height;
    int32_t fps, min, max, initial;
  };
  // In mode 1 the 720 by 1280 encoding size gets a preset, while 1920 by 1080 does not. Mode 2
  // does not change the values at 720 by 1280 either, although it does set them at initialisation.
  for (const Case& c : {Case{1, 720, 1280, 25, 300, 1200, 1000},
                        Case{1, 1920, 1080, 11, 1, 2, 3}, Case{2, 720, 1280, 11, 1, 2, 3}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.width));
    auto& config = *peer_->config();
    config.videoEncodingWidht = c.width;
    config.videoEncodingHeight = c.height;
    // Marker values that match no preset in this test: finding 11, 1, 2 and 3 afterwards shows
    // that the numbers were left alone, even though the mode itself was stored.
    config.fps = 11;
    config.minBitrate = 1;
    config.maxBitrate = 2;
    config.initialBitrate = 3;
    engine_->SetQualityMode(c.mode);
    EXPECT_EQ(config.qualityMode, c.mode);
    EXPECT_EQ(config.fps, c.fps);
    EXPECT_EQ(config.minBitrate, c.min);
    EXPECT_EQ(config.maxBitrate, c.max);
    EXPECT_EQ(config.initialBitrate, c.initial);
  }
  // While pushing the capture takes the preset frame rate.
  peer_->FillAllSlots();
  // Marks the engine as pushing without a real push. The slots are filled first because the new
  // rate is expected at the capture plugin; the flag is cleared again before teardown.
  peer_->SetPushing(true);
  peer_->config()->videoEncodingWidht = 720;
  peer_->config()->videoEncodingHeight = 1280;
  engine_->SetQualityMode(0);
  EXPECT_EQ(trace_->Calls("SetFrameRate", kCapture).back().args, "20");
  peer_->SetPushing(false);
}

TEST_F(InitTest, RenderUntouchedWithoutSharedContext) {
  ASSERT_EQ(Init(), 0);
  Drain();
  // Reads the raw entries because the link notice to the render may come at any time and is
  // allowed here. Any other call would mean the render was set up too early.
  for (const TraceEntry& e : trace_->Entries()) {
    if (e.plugin != kRender) continue;
    EXPECT_TRUE(e.call == "Made" || e.call == "CommonInit" || e.call == "OnDestLink") << e.call;
  }
  EXPECT_EQ(peer_->render_initialised(), 0);
}

TEST_F(InitTest, RenderInitialisedAtInitWithSharedContext) {
  config_.requireGLSharedContext = true;
  ASSERT_EQ(Init(), 0);
  const auto entries = trace_->Entries();
  std::vector<std::string> render;
  // video_encoder5 is the last plugin made, so what follows its CommonInit is the render setup.
  for (const std::string& call : Calls(entries, IndexOf(entries, "video_encoder5", "CommonInit") + 1)) {
    render.push_back(call);
  }
  EXPECT_EQ(render, (std::vector<std::string>{
                        "VideoRender6.CreateGLContext()", "VideoRender6.RenderOnce()",
                        "VideoRender6.AttachGLContext(0)", "VideoRender6.SetCustomBeauty(set)",
                        "VideoRender6.SetSnapshotCallback(set)", "VideoRender6.Initial(720,1280,3,1,1)",
                        "VideoRender6.SetFrameRate(20)", "VideoRender6.AddFrameView(0,1,-1)",
                        "VideoRender6.SetDisplayWindow(0,0)", "VideoRender6.SwitchOutputMirror()",
                        "VideoRender6.SwitchPreviewMirror()", "VideoDet13.SetDetector(set,720,1280)",
                        "VideoRender6.SetDisplayMode(1)"}));
  // The view returned by AddFrameView is kept under key 4, where the video capture start later
  // looks for it.
  EXPECT_EQ(peer_->frame_view_map().at(4), 41);
  EXPECT_EQ(peer_->render_initialised(), 1);
  ASSERT_TRUE(callback_.WaitForCount(2));
  const auto events = callback_.Events();
  // With a shared context the context event comes before the initialisation event, and its value
  // carries the context pointer.
  EXPECT_EQ(static_cast<uint32_t>(events[0].id), 0xF003020Cu);
  auto render_fake = FakeIn<engine_testing::FakeRenderPlugin>(peer_->render());
  EXPECT_EQ(events[0].data.value, reinterpret_cast<uintptr_t>(render_fake->gl_context()));
  EXPECT_EQ(static_cast<uint32_t>(events[1].id), 0xF0030201u);
}

// Puts plugins into the slots without InitWithConfig and then clears the trace, so a test sees
// just the calls made by the engine step it runs.
class HelperTest : public InitTest {
 protected:
  void SetUp() override {
    InitTest::SetUp();
    peer_->FillAllSlots();
    trace_->Clear();
  }
};

// The render steps count as done when the configuration is audio only: they return 0 and touch no
// plugin, although the slots are filled.
TEST_F(HelperTest, AudioOnlySkipsRender) {
  peer_->config()->audioOnly = true;
  EXPECT_EQ(engine_->InitVideoRender(true), 0);
  EXPECT_EQ(engine_->UnInitVideoRender(), 0);
  EXPECT_EQ(trace_->Entries().size(), 0u);
}

TEST_F(HelperTest, RenderInitOnceAndFailsWithoutGlContext) {
  ASSERT_EQ(engine_->InitVideoRender(false), 0);
  const size_t calls = trace_->Entries().size();
  // A second call on an initialised render succeeds without a single plugin call. After
  // UnInitVideoRender() the mark is back at 0, so the later call really tries again.
  EXPECT_EQ(engine_->InitVideoRender(false), 0);
  EXPECT_EQ(trace_->Entries().size(), calls);
  EXPECT_EQ(engine_->UnInitVideoRender(), 0);
  EXPECT_EQ(peer_->render_initialised(), 0);
  EXPECT_EQ(Calls(trace_->Entries(), calls),
            (std::vector<std::string>{"VideoRender6.Destroy()", "VideoRender6.DestroyDisplayWindow()",
                                      "VideoRender6.DetachGLContext()",
                                      "VideoDet13.ReleaseDetector()"}));

  auto render = FakeIn<engine_testing::FakeRenderPlugin>(peer_->render());
  ASSERT_TRUE(render);
  // The same fake is still in the slot, since undoing the render setup does not release the
  // plugin. Without a context the setup must fail with -1 and leave the mark at 0.
  render->set_gl_context(nullptr);
  LogCapture log;
  EXPECT_EQ(engine_->InitVideoRender(false), -1);
  EXPECT_TRUE(log.Contains(" attach gl context ailure ."));
  EXPECT_EQ(peer_->render_initialised(), 0);
}

TEST_F(HelperTest, VideoCaptureFrameViews) {
  EXPECT_EQ(engine_->StartVideoCapture(), 0);
  // The second argument is the view stored under key 4, or -1 when the map has none. With view 41
  // stored, the next start passes "-1,41".
  EXPECT_EQ(trace_->Calls("CaptureStart")[0].args, "-1,-1");
  peer_->SetFrameView(4, 41);
  EXPECT_EQ(engine_->StartVideoCapture(), 0);
  EXPECT_EQ(trace_->Calls("CaptureStart")[1].args, "-1,41");
  EXPECT_EQ(engine_->UnInitVideoCapture(), 0);
  EXPECT_EQ(trace_->Calls("DestroyRenderMixFlowView")[0].args, "41");
  EXPECT_TRUE(peer_->frame_view_map().empty());

  // Without a render plugin the map is left as it is.
  peer_->SetFrameView(4, 42);
  // Take() empties the slot, so the engine will no longer shut this plugin down and the test has
  // to. The trace is cleared afterwards to keep that call out of the comparison.
  peer_->render().Take()->CommonUninit();
  trace_->Clear();
  EXPECT_EQ(engine_->UnInitVideoCapture(), 0);
  EXPECT_EQ(Calls(trace_->Entries()), (std::vector<std::string>{"VideoCapture4.CaptureDestory()"}));
  EXPECT_EQ(peer_->frame_view_map().at(4), 42);
}

// The four audio steps report success on a video-only configuration, so callers need no check of
// their own before running them.
TEST_F(HelperTest, VideoOnlySkipsAudioSteps) {
  peer_->config()->videoOnly = true;
  EXPECT_EQ(engine_->InitAudioCapture(), 0);
  EXPECT_EQ(engine_->StartAudioCapture(true, true), 0);
  EXPECT_EQ(engine_->StopAudioCapture(), 0);
  EXPECT_EQ(engine_->UninitAudioCapture(), 0);
  EXPECT_EQ(trace_->Entries().size(), 0u);
}

TEST_F(HelperTest, AudioCaptureWithoutPlayoutAndWithoutSource) {
  // With the second argument false, capture still starts but playout is not acquired and no
  // transport is registered.
  EXPECT_EQ(engine_->StartAudioCapture(true, false), 0);
  EXPECT_EQ(trace_->Count("AcquirePlayout"), 0);
  EXPECT_EQ(trace_->Count("RegisterAudioTransport"), 0);
  EXPECT_EQ(trace_->Count("StartCapture"), 1);

  auto process = FakeIn<engine_testing::FakeAudioProcessPlugin>(peer_->audio_process());
  ASSERT_TRUE(process);
  process->core().Script("AddAudioSource", -111);
  // The scripted failure of AddAudioSource is turned into the engine's own code, not passed on as
  // -111. The playout count is still 0, so the start gave up before acquiring it.
  EXPECT_EQ(engine_->StartAudioCapture(true, true), 0x10005005);
  EXPECT_EQ(trace_->Count("AcquirePlayout"), 0);
}

TEST_F(HelperTest, UninitAudioCaptureResult) {
  auto process = FakeIn<engine_testing::FakeAudioProcessPlugin>(peer_->audio_process());
  auto device = FakeIn<engine_testing::FakeAudioDevicePlugin>(peer_->audio_device());
  ASSERT_TRUE(process && device);
  // A failure of the device alone does not change the result. A failing process Destroy does, and
  // its 3 is reported as -1.
  device->core().Script("UnInitDevice", 5);
  EXPECT_EQ(engine_->UninitAudioCapture(), 0);  // the process outcome counts
  process->core().Script("Destroy", 3);
  EXPECT_EQ(engine_->UninitAudioCapture(), -1);
}

TEST_F(InitTest, TeardownStopsAudioThenReleasesPlugins) {
  ASSERT_EQ(Init(), 0);
  Drain();
  // Marks where teardown begins in the raw trace. Draining first keeps late initialisation calls
  // on the other side of it.
  const size_t from = trace_->Entries().size();
  EXPECT_EQ(engine_->UnInit(), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
  // The first call put the state back to created, so a second one is refused with -4.
  EXPECT_EQ(engine_->UnInit(), -4);
  EXPECT_EQ(peer_->periodic_task(), nullptr);
  std::vector<std::string> calls;
  for (const std::string& c : Calls(trace_->Entries(), from)) {
    // Transport lookups are left out, so the comparison does not depend on how often or when
    // teardown asks for the transport.
    if (c.find("GetAudioTransport") == std::string::npos) calls.push_back(c);
  }
  // The music stop comes first; it stops the idle player and gives up the
  // music's playout reason.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "LivePlayerPlugin2.Stop()", "LivePlayerPlugin2.UnInitPlay()",
                       "audio_device0.ReleasePlayout(1)",
                       "audio_device0.StopCapture()", "audio_device0.ReleasePlayout(2)",
                       "AudioProcess21.RemoveAudioSource(7)",
                       "audio_device0.UnRegisterAudioDataObserver()",
                       "audio_device0.UnInitDevice()", "AudioProcess21.Destroy()",
                       "AudioProcess21.Destroy()", "audio_device0.CommonUninit()",
                       "AudioProcess21.CommonUninit()", "LivePlayerPlugin2.CommonUninit()",
                       "a_encode3.CommonUninit()", "VideoCapture4.CommonUninit()",
                       "video_encoder5.CommonUninit()", "VideoRender6.CommonUninit()",
                       "VideoDet13.CommonUninit()"}));
}

TEST_F(InitTest, ReinitialisationKeepsOneLooperAndReleasesEveryPlugin) {
  const size_t loopers = avcore::TaskBaseDispatcher::Instance()->looper_count();
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(engine_->UnInit(), 0);
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers + 1);
  // Dropping the engine without UnInit() must release the second set of plugins as well, which
  // brings the counts to two for each.
  engine_.reset();
  peer_.reset();
  for (const char* plugin : {kDevice, kProcess, "LivePlayerPlugin2", "a_encode3", kCapture,
                             "video_encoder5", kRender, kDetect}) {
    SCOPED_TRACE(plugin);
    EXPECT_EQ(trace_->Count("Made", plugin), 2);
    EXPECT_EQ(trace_->Count("CommonUninit", plugin), 2);
  }
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers);
}

TEST_F(InitTest, ReinitialisationHandsNewBridges) {
  // With a shared context the render is set up during initialisation, which hands the custom
  // filter to the render and the custom detector to the detect plugin.
  config_.requireGLSharedContext = true;
  ASSERT_EQ(Init(), 0);
  auto first_filter = FakeIn<engine_testing::FakeRenderPlugin>(peer_->render())->custom_beauty();
  auto first_detector = FakeIn<engine_testing::FakeDetectPlugin>(peer_->detect())->detector();
  ASSERT_TRUE(first_filter && first_detector);
  ASSERT_EQ(engine_->UnInit(), 0);
  ASSERT_EQ(Init(), 0);
  auto render = FakeIn<engine_testing::FakeRenderPlugin>(peer_->render());
  auto detect = FakeIn<engine_testing::FakeDetectPlugin>(peer_->detect());
  ASSERT_TRUE(render && detect);
  EXPECT_NE(render->custom_beauty(), nullptr);
  EXPECT_NE(detect->detector(), nullptr);
  EXPECT_NE(render->custom_beauty(), first_filter);
  EXPECT_NE(detect->detector(), first_detector);
  // Being different from the first ones is not enough: the plugins must hold the very objects the
  // engine has now.
  EXPECT_EQ(render->custom_beauty(), peer_->custom_filter());
  EXPECT_EQ(detect->detector(), peer_->custom_detector());
}

TEST_F(InitTest, FailedVideoLinkUndoesTheInitialisation) {
  const size_t threads_before = test_support::QueueThreadNames("live_pusher_tid").size();
  const size_t loopers = avcore::TaskBaseDispatcher::Instance()->looper_count();
  // The factory returns no detect plugin, so the link between capture and detect cannot be made,
  // at a point where audio capture is already running.
  detect_null_ = true;
  {
    LogCapture log;
    // As a signed int this code is -2147483546, and the log line is expected to show that decimal
    // form.
    EXPECT_EQ(Init(), static_cast<int>(0x80000066));
    EXPECT_TRUE(log.Contains("InitWithConfig() LinkSourceDest is fail. ret " +
                             std::to_string(static_cast<int>(0x80000066))));
  }
  EXPECT_FALSE(engine_->initialised());
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
  EXPECT_FALSE(peer_->audio_device() || peer_->audio_process() || peer_->live_player() ||
               peer_->audio_encoder() || peer_->capture() || peer_->video_encoder() ||
               peer_->render() || peer_->detect());
  EXPECT_EQ(engine_->micro_core()->link_count(), 0u);
  // A thread may stay in the process's list for a moment after it is told to end, so the count is
  // polled and not read once.
  EXPECT_TRUE(PollUntil([&] { return test_support::QueueThreadNames("live_pusher_tid").size() == threads_before; }));
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers);
  // Audio capture was stopped and released.
  EXPECT_EQ(trace_->Count("StopCapture", kDevice), 1);
  EXPECT_EQ(trace_->Count("UnInitDevice", kDevice), 1);

  // The same engine must be usable after the rollback; three links show that no remnant of the
  // failed attempt was kept.
  detect_null_ = false;
  EXPECT_EQ(Init(), 0);
  EXPECT_EQ(engine_->micro_core()->link_count(), 3u);
}

// The fetch's business event goes through the sink installed when it ends.
TEST_F(InitTest, CloudConfigReportReachesTheEngineAlive) {
  plat::testing::TestServer server(plat::testing::TestServer::Kind::kHttps);
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> requests{0};
  server.server().Post(avcore::CloudConfigManagerImpl::kServicePath,
                       [&requests](const httplib::Request&, httplib::Response& res) {
                         ++requests;
                         // The delay leaves time to destroy engine A and initialise engine B while
                         // the request is still open.
                         std::this_thread::sleep_for(std::chrono::milliseconds(800));
                         res.set_content("{\"code\":0,\"msg\":\"\",\"config\":{}}", "text/plain");
                       });
  server.Start();
  // Both the certificate file and the service host have to be set before Init(), because that call
  // starts the fetch.
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  avcore::CloudConfigManagerImpl::SetServiceHosts("127.0.0.1:" + std::to_string(server.port()),
                                                  "");
  // SetUp() already used up the process's one fetch. The reset allows another, which engine A then
  // starts.
  avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
  ASSERT_EQ(Init(), 0);
  peer_.reset();
  engine_.reset();  // engine A gone before the answer
  // Engine B neither fetches again nor waits.
  RecordingCallback callback_b;
  auto engine_b = MakeEngine();
  // The init's work: this thread's and engine B's queue's (engine A and
  // its queue are gone).
  const test_support::OwnTimeStopwatch watch(test_support::AwaitThreadsNamed({"live_pusher_tid"}, 1));
  // Confirms that just this thread and one engine queue are measured; a queue left over from
  // engine A would distort the time.
  ASSERT_EQ(watch.Threads().size(), 2u);
  ASSERT_EQ(engine_b->InitWithConfig(config_, callback_b.function(), callback_b.context()), 0);
  // The limit lies well below the 800 milliseconds the server takes to answer.
  EXPECT_LT(watch.UnexcusedMs(), 250) << watch.Text();
  ASSERT_TRUE(callback_b.WaitForId(static_cast<int>(kBizEventId), std::chrono::seconds(10)));
  EXPECT_EQ(requests.load(), 1);
  for (const auto& event : callback_b.Events()) {
    // Narrowing to 32 bits first stops sign extension: an id such as 0xF0030201 would otherwise
    // widen to 0xFFFFFFFFF0030201 and not match.
    if (static_cast<uint64_t>(static_cast<uint32_t>(event.id)) != kBizEventId) continue;
    EXPECT_EQ(event.data.text1, "cloudConfig");
    EXPECT_NE(event.data.text2.find("\"config_url\":\"https:"), std::string::npos);
  }
  engine_b.reset();
  EXPECT_TRUE(avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(10000));

  // No engine left when the answer comes: the report goes nowhere.
  avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
  // The reset allows one more fetch. This engine starts it and is destroyed at once, and the fetch
  // must still end properly with no engine to report to.
  engine_ = MakeEngine();
  peer_ = std::make_unique<NativeLivePusherTestPeer>(engine_.get());
  ASSERT_EQ(Init(), 0);
  peer_.reset();
  engine_.reset();
  EXPECT_TRUE(avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(10000));
  server.Stop();
  // These settings are process-wide, so they are put back for the tests that follow.
  plat::SetHttpCaFile("");
  avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
}

// The SIGSEGV action, as (handler, flags).
std::pair<void*, int> SegvAction() {
  struct sigaction a {};
  // A null new action makes this a pure query that leaves the handler in place.
  sigaction(SIGSEGV, nullptr, &a);
  // The two handler fields may share storage, and SA_SIGINFO tells which one is in use.
  return {(a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction)
                                    : reinterpret_cast<void*>(a.sa_handler),
          a.sa_flags & SA_SIGINFO};
}

TEST_F(InitTest, CrashCaptureFollowsTheCloudSwitch) {
  avcore::CommonParams::GetInstance()->ResetForTesting();
  avbase::crash::CrashSDK::GetInstance()->ResetForTesting();
  avcore::CommonParams::GetInstance()->SetParams({{"app_id", "com.example"}, {"device_id", "d"}});
  avcore::CommonParams::GetInstance()->SetCacheLogPath(home_.string());
  // The handler found here may belong to the test runtime, so later checks compare with it and not
  // with the system default.
  const auto before = SegvAction();
  const void* ours = reinterpret_cast<void*>(&avbase::crash::TovaSignalHandler);

  // Switch off (the default): nothing changes.
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(SegvAction(), before);
  EXPECT_FALSE(std::filesystem::exists(home_ / "crash"));
  ASSERT_EQ(engine_->UnInit(), 0);

  // Feeds the switch in directly, without a fetch. It is read at the next initialisation, so the
  // engine was shut down first.
  ASSERT_TRUE(avcore::CloudConfigManagerImpl::GetInstance().ParseConfig(
      "{\"code\":0,\"msg\":\"\",\"config\":{\"sdk_config\":{\"crash_sdk_enabled\":true}}}",
      false));
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(SegvAction().first, ours);
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "crash"));
  ASSERT_EQ(engine_->UnInit(), 0);
  // Shutting down must put back the earlier action, flag included, not merely remove the capture's
  // own handler.
  EXPECT_EQ(SegvAction(), before);

  // Both objects are process-wide, and other tests must not inherit the identifiers or the log
  // path set here.
  avbase::crash::CrashSDK::GetInstance()->ResetForTesting();
  avcore::CommonParams::GetInstance()->ResetForTesting();
}

}  // namespace
}  // namespace engine
