// The external-stream mode on the recording fakes: the graph InitStream
// builds, preview, push and stop, the four inputs, destroy, and the
// rollbacks of failed starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/extern_video_packet_info.h"
#include "engine/testing/bitrate_monitor_test_peer.h"
#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"
#include "foundation/task_base_dispatcher.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace engine {
namespace {

using engine_testing::CallTrace;
using engine_testing::EngineFixture;
using engine_testing::FakeAudioProcessPlugin;
using engine_testing::FakeCustomVideoPlugin;
using engine_testing::LogCapture;

// Full names as the trace records them and scripts_ keys them. The final digits give the plugin's
// id, the number Links prints: CustomVideo9 is the 9 in "9->5". AudioProcess21 has id 1, not 21;
// it is the mixer of "0->1" and "1->3".
constexpr char kProcess[] = "AudioProcess21";
constexpr char kCustom[] = "CustomVideo9";
constexpr char kRender[] = "VideoRender6";
constexpr char kRtmp[] = "RtmpPusher12";

// Threads end after their queue stopped; waits for that (bounded).
bool PollUntil(const std::function<bool()>& done) {
  // The steady clock keeps the limit at 10 s even if the wall clock is set meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The deadline is looked at only after done() said no, so a condition that already holds
    // returns at once, and the last sleep is followed by one more try.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A malloc'd block with defined bytes to hand to an engine input. The tests do not free it: the
// pointer goes over with the call, whether the input takes or refuses the data.
uint8_t* Block(size_t size) {
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  std::memset(block, 0x5A, size);
  return block;
}

// Fixture for the stream mode on fakes. The order matters: fill config_, scripts_ and no_bolt_,
// then MakeStreamEngine, then InitStream, because the factory and the scripts are read while
// plugins are made. To start over inside a test, reset peer_ before engine_, since the peer was
// built on that engine's pointer.
class StreamTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base sets up first, so the values below have the last word on config_.
    EngineFixture::SetUp();
    config_.width = 368;
    config_.height = 640;
    config_.audioSample = 48000;
    config_.audioChannel = 1;
    config_.useSharpForScreenPush = false;
    config_.audioFromExternal = false;
    config_.requireGLSharedContext = false;
    config_.orientaion = 0;
    config_.videoFormat = 5;
  }

  // Fakes behind the factory; each creation is recorded as "Made" and gets
  // the scripts given for its name.
  void MakeStreamEngine() {
    engine::PluginFactory f = engine_testing::MakeFakePluginFactory(trace_);
    // Takes the maker by value and the inner lambda keeps its own copy. The result is assigned
    // over the same factory field, so a reference to that field would end up calling itself.
    auto wrap = [this](auto maker) {
      return [this, maker](avcore::MicroCoreHandler* h, uint32_t id) {
        auto plugin = maker(h, id);
        // A maker that returns null is passed through unrecorded, and the engine sees the null.
        if (plugin) {
          trace_->Record(plugin->full_name(), "Made", "");
          // Scripts go in before the engine gets the plugin, so even its first call on it returns
          // the scripted code.
          ApplyScripts(plugin);
        }
        return plugin;
      };
    };
    f.audio_device = wrap(f.audio_device);
    f.audio_process = wrap(f.audio_process);
    f.audio_encoder = wrap(f.audio_encoder);
    f.video_encoder = wrap(f.video_encoder);
    f.render = wrap(f.render);
    f.canvas = wrap(f.canvas);
    f.custom_video = wrap(f.custom_video);
    f.sharpen = wrap(f.sharpen);
    // The RTMP maker takes a third argument, so wrap does not fit it. It also records no "Made",
    // which is why RtmpPusher12 is missing from the lists Made() returns after a push start.
    auto rtmp = f.rtmp_pusher;
    f.rtmp_pusher = [this, rtmp](avcore::MicroCoreHandler* h, uint32_t id,
                                 const std::string& identity) {
      auto plugin = rtmp(h, id, identity);
      ApplyScripts(plugin);
      return plugin;
    };
    // With an empty maker the engine has no way to get a real-time publisher;
    // RealTimePushWithoutPublisherFailsCleanly relies on this.
    if (no_bolt_) f.bolt_pusher = nullptr;
    // The factory moves into the engine, and its lambdas hold this fixture's pointer, so the
    // fixture has to outlive the engine.
    engine_ = std::make_unique<engine::NativeLivePusher>(std::move(f));
    peer_ = std::make_unique<engine::NativeLivePusherTestPeer>(engine_.get());
  }
  // Copies the codes scripted for this plugin's full name into its fake core, one per call name.
  // It runs once, at creation: a later change to scripts_ reaches only plugins made after it, and
  // an existing one is changed through core().Script.
  template <typename P>
  void ApplyScripts(const std::shared_ptr<P>& plugin) {
    // find rather than operator[], so that looking up an unscripted plugin adds no empty entry to
    // the map.
    auto it = scripts_.find(plugin->full_name());
    if (it == scripts_.end()) return;
    auto* core = FakeCoreOf(plugin.get());
    for (const auto& [call, code] : it->second) core->Script(call, code);
  }
  // Finds the core of a fake by trying each fake type in turn; the first matching cast returns. A
  // plugin of another type gives null, which ApplyScripts does not check, so a new fake has to be
  // added to this list before it can be scripted.
  static engine_testing::FakeCore* FakeCoreOf(avcore::PluginInterface* plugin) {
// Expands to an if with its own return, so the uses below form a chain of attempts. It is
// undefined right after them to keep the name local.
#define LUMEN_FAKE_CORE(T) \
  if (auto* p = dynamic_cast<engine_testing::T*>(plugin)) return &p->core();
    LUMEN_FAKE_CORE(FakeAudioDevicePlugin)
    LUMEN_FAKE_CORE(FakeAudioProcessPlugin)
    LUMEN_FAKE_CORE(FakeAudioEncoderPlugin)
    LUMEN_FAKE_CORE(FakeVideoEncoderPlugin)
    LUMEN_FAKE_CORE(FakeRenderPlugin)
    LUMEN_FAKE_CORE(FakeCanvasPlugin)
    LUMEN_FAKE_CORE(FakeCustomVideoPlugin)
    LUMEN_FAKE_CORE(FakeSharpenPlugin)
    LUMEN_FAKE_CORE(FakeRtmpPusherPlugin)
#undef LUMEN_FAKE_CORE
    return nullptr;
  }

  // Initialises with the fixture's callback and, on success, stops the periodic check so that its
  // runs add no calls or events to what a test counts. Tests that look at the periodic task itself
  // call engine_->InitStream directly.
  int InitStream() {
    const int result = engine_->InitStream(config_, callback_.function(), callback_.context());
    // Only after success: a failed initialisation leaves no periodic task, as
    // FailedAudioDeviceInitUndoesTheInitialisation checks.
    if (result == 0) peer_->StopPeriodicCheck();
    return result;
  }
  // Initialised and previewing without a view (the push-only road).
  void StreamReady() {
    // A failed ASSERT in this helper returns from the helper only; the calling test runs on with
    // the failure recorded.
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    ASSERT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), 0);
    // From here on the trace shows only what the test itself causes, not the set-up.
    Mark();
  }
  // Initialised and pushing to RTMP without a preview.
  void StreamPushing() {
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    // The start from the initialised state moves the engine to previewing by itself, so the inputs
    // are open after this helper without StartPreviewStream.
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    Mark();
  }

  // Names of the plugins made, in order.
  std::vector<std::string> Made() {
    // Read from the trace, not from the engine's slots, so plugins that a rollback has already
    // destroyed are still listed. After Mark it holds only the plugins made since.
    std::vector<std::string> out;
    for (const auto& e : trace_->Calls("Made")) out.push_back(e.plugin);
    return out;
  }
  // Every link between the engine's plugins as "source->destination" ids.
  std::vector<std::string> Links() {
    // Asks the link manager about each ordered pair of plugins, as links have a direction: "9->5"
    // does not imply "5->9".
    std::vector<std::string> out;
    const auto plugins = engine_->GetAllPlugins();
    for (const auto& s : plugins) {
      for (const auto& d : plugins) {
        // Empty slots come back as null, and a plugin is not paired with itself.
        if (!s || !d || s == d) continue;
        if (engine_->micro_core()->FindLink(s, d, nullptr)) {
          out.push_back(std::to_string(s->id()) + "->" + std::to_string(d->id()));
        }
      }
    }
    // Sorted as text, not by number: "14->5" comes before "3->12". Expected lists go through
    // Sorted for the same order.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::shared_ptr<FakeCustomVideoPlugin> Custom() {
    return FakeIn<FakeCustomVideoPlugin>(peer_->custom_video());
  }
  std::shared_ptr<FakeAudioProcessPlugin> Process() {
    return FakeIn<FakeAudioProcessPlugin>(peer_->audio_process());
  }

  // Plugin full name to call name to the code that call shall return. Fill it before the plugin is
  // made; for example scripts_["audio_device0"]["StartCapture"] = 7 makes the capture start fail
  // with 7.
  std::map<std::string, std::map<std::string, int32_t>> scripts_;
  // Set before MakeStreamEngine to leave the engine without a maker for the real-time publisher.
  bool no_bolt_ = false;
};

// Initialises a fresh engine for each variant and compares the plugins made, the links, the
// request to the custom video input and the one event reported.
TEST_F(StreamTest, InitStreamBuildsTheGraphOfEachVariant) {
  struct Case {
    const char* name;
    bool sharpen;
    bool shared_gl;
    bool external_audio;
    int32_t format;
    // In the order of creation, which is compared as it stands.
    std::vector<std::string> made;
    std::vector<std::string> links;
    // The texture id expected in InitReq, or -1 where no texture is created.
    int32_t texture;
  };
  // The video path grows with the options: 9->5 plain, 9->14->5 with sharpening, 9->6 with a
  // shared context. In the shared context case without sharpening nothing feeds encoder 5 yet; the
  // link 6->5 comes with the push start. The audio device is made last, and not at all when the
  // application supplies the audio.
  const std::vector<Case> cases = {
      {"plain", false, false, false, 5,
       {kProcess, kCustom, "a_encode3", "video_encoder5", "audio_device0"},
       {"0->1", "1->3", "9->5"}, -1},
      {"sharpen", true, false, false, 5,
       {kProcess, kCustom, "a_encode3", "video_encoder5", "VideoSharp14", "audio_device0"},
       {"0->1", "1->3", "14->5", "9->14"}, -1},
      {"shared gl", false, true, false, 15,
       {kProcess, kCustom, "a_encode3", "video_encoder5", kRender, "audio_device0"},
       {"0->1", "1->3", "9->6"}, 5},
      {"shared gl with sharpen", true, true, false, 14,
       {kProcess, kCustom, "a_encode3", "video_encoder5", "VideoSharp14", kRender,
        "audio_device0"},
       {"0->1", "1->3", "14->5", "6->14", "9->6"}, 5},
      {"shared gl, raw frames", false, true, false, 5,
       {kProcess, kCustom, "a_encode3", "video_encoder5", kRender, "audio_device0"},
       {"0->1", "1->3", "9->6"}, -1},
      {"audio from the application", false, false, true, 5,
       {kProcess, kCustom, "a_encode3", "video_encoder5"}, {"1->3", "9->5"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous engine goes before the looper count is taken below, otherwise its own looper
    // would be part of the baseline.
    peer_.reset();
    engine_.reset();
    trace_->Clear();
    config_.useSharpForScreenPush = c.sharpen;
    config_.requireGLSharedContext = c.shared_gl;
    config_.audioFromExternal = c.external_audio;
    config_.videoFormat = c.format;
    // A rotated picture, yet no expected list has a canvas: that plugin is made at push start, as
    // CanvasPushForARotatedPictureWithoutRender shows.
    config_.orientaion = 1;
    const size_t loopers = avcore::TaskBaseDispatcher::Instance()->looper_count();
    // callback_ is shared by all rounds and keeps earlier events, so the count below starts from
    // here.
    const size_t events_before = callback_.Events().size();
    MakeStreamEngine();
    // Called on the engine rather than through the helper, because the helper would stop the
    // periodic task before it can be checked.
    ASSERT_EQ(engine_->InitStream(config_, callback_.function(), callback_.context()), 0);
    EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers + 1);
    EXPECT_TRUE(peer_->periodic_task());
    peer_->StopPeriodicCheck();
    EXPECT_EQ(Made(), c.made);
    EXPECT_EQ(Links(), Sorted(c.links));
    EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
    EXPECT_TRUE(engine_->initialised());
    // Texture id 5 comes from the render fake's CreateTexture.
    if (c.texture != -1) {
      // The argument is 15 in both texture cases, with config format 15 and with 14, so it does
      // not follow the configured format.
      EXPECT_EQ(CallsOf("CreateTexture"), std::vector<std::string>{"VideoRender6.CreateTexture(15)"});
    } else {
      EXPECT_EQ(trace_->Count("CreateTexture"), 0);
    }
    const std::string texture = std::to_string(c.texture);
    // Only the format and the texture id differ between the cases. For "shared gl" the middle
    // reads "15,0,5", for "plain" it reads "5,0,-1".
    EXPECT_EQ(CallsOf("InitReq"),
              std::vector<std::string>{"CustomVideo9.InitReq(0,368,640,368,25,1," +
                                       std::to_string(c.format) + ",0," + texture +
                                       ",0.5,0.5,0.3,0.3,1)"});
    // at(0) throws if the mixer was not created, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(CallsOf("Create", kProcess).at(0), "AudioProcess21.Create(48000,1)");
    if (c.shared_gl) {
      auto render = Render();
      ASSERT_TRUE(render);
      ASSERT_TRUE(render->last_init_request());
      EXPECT_TRUE(render->last_init_request()->shared_gl_context);
    }
    // Lets events still on their way arrive before they are counted.
    Drain();
    const auto events = callback_.Events();
    int inits = 0;
    for (size_t i = events_before; i < events.size(); ++i) {
      // The id has its top bit set and would be negative as a signed int, so it is compared
      // unsigned.
      if (static_cast<uint32_t>(events[i].id) != 0xF0030201u) continue;
      const auto& d = events[i].data;
      EXPECT_EQ(d.param0 + d.param1 + d.param2 + d.param3 + d.param4, 0u);
      EXPECT_EQ(d.value, 0u);
      EXPECT_TRUE(d.text1.empty() && d.text2.empty());
      ++inits;
    }
    // One event for each initialisation; two would mean that the success was reported twice.
    EXPECT_EQ(inits, 1);
  }
}

TEST_F(StreamTest, InitStreamRunsAacProfile23At44100) {
  // With this profile the configured 32000 is replaced by 44100, both in the engine's config and
  // in the rate the mixer is created with.
  config_.audioEncoderProfile = 23;
  config_.audioSample = 32000;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  EXPECT_EQ(peer_->config()->audioSample, 44100);
  EXPECT_EQ(CallsOf("Create", kProcess).at(0), "AudioProcess21.Create(44100,1)");
}

// The application's size with an odd side is pushed at the even size below.
TEST_F(StreamTest, InitStreamTakesTheEvenSizeBelowAnOddOne) {
  config_.width = 367;
  config_.height = 641;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  // 367x641 becomes 366x640. The encoding size is checked as well as the push size, since the two
  // are separate fields and have to agree here.
  EXPECT_EQ(peer_->config()->width, 366);
  EXPECT_EQ(peer_->config()->height, 640);
  EXPECT_EQ(peer_->config()->videoEncodingWidht, 366);
  EXPECT_EQ(peer_->config()->videoEncodingHeight, 640);
  const std::vector<std::string> init = CallsOf("InitReq");
  ASSERT_EQ(init.size(), 1u);
  // rfind with position 0 is a starts-with test: the sizes at the front matter, the rest of the
  // request is checked elsewhere.
  EXPECT_EQ(init[0].rfind("CustomVideo9.InitReq(0,366,640,366,", 0), 0u) << init[0];
}

TEST_F(StreamTest, InitStreamRefusals) {
  MakeStreamEngine();
  {
    LogCapture log;
    // A missing callback is refused with -2 before a plugin is made, so the same engine can still
    // be initialised below.
    EXPECT_EQ(engine_->InitStream(config_, nullptr, nullptr), -2);
    EXPECT_TRUE(log.Contains("InitStream initial with empty callback"));
  }
  EXPECT_TRUE(Made().empty());
  ASSERT_EQ(InitStream(), 0);
  const auto made = Made();
  const auto links = Links();
  auto custom = peer_->custom_video().Get();
  {
    LogCapture log;
    // A different width makes an overwritten config visible: after the refusal the engine still
    // has to report 368.
    avcore::LivePusherConfig other = config_;
    other.width = 720;
    // A second initialisation is a state error. It must leave plugins, links and config untouched,
    // which the comparisons below check against the copies taken before it.
    EXPECT_EQ(engine_->InitStream(other, callback_.function(), callback_.context()), -4);
    EXPECT_TRUE(log.Contains("InitVideoStream return invalid state"));
  }
  EXPECT_EQ(Made(), made);
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(peer_->custom_video().Get(), custom);
  EXPECT_EQ(peer_->config()->width, 368);
}

// A failed initialisation undoes what it made; a later one starts clean.
TEST_F(StreamTest, FailedAudioDeviceInitUndoesTheInitialisation) {
  // Both baselines are taken before the engine exists, so a leftover thread or looper of the
  // failed initialisation shows up as a difference.
  const size_t threads_before = test_support::QueueThreadNames("live_pusher_tid").size();
  const size_t loopers = avcore::TaskBaseDispatcher::Instance()->looper_count();
  config_.useSharpForScreenPush = true;
  // The device is the last plugin made, so its failure leaves the most to undo: six plugins, their
  // links, the looper and the engine thread.
  scripts_["audio_device0"]["InitDevice"] = 0x10005009;
  MakeStreamEngine();
  Mark();
  {
    LogCapture log;
    EXPECT_EQ(InitStream(), 0x10005009);
    EXPECT_TRUE(log.Contains("InitStream InitAudioCapture return " + std::to_string(0x10005009)));
  }
  EXPECT_FALSE(engine_->initialised());
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
  // The list keeps its length and has null in each emptied slot, so the entries are tested and not
  // the size.
  for (const auto& plugin : engine_->GetAllPlugins()) EXPECT_FALSE(plugin);
  EXPECT_EQ(engine_->micro_core()->link_count(), 0u);
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers);
  EXPECT_FALSE(peer_->periodic_task());
  // The event for a finished initialisation must not be reported by one that failed.
  EXPECT_EQ(CountEvent(0xF0030201), 0);
  const auto made = Made();
  EXPECT_EQ(made.size(), 6u);
  for (const auto& plugin : made) {
    SCOPED_TRACE(plugin);
    // The undo has to reach each plugin exactly once; a second un-initialisation would be as wrong
    // as none.
    EXPECT_EQ(trace_->Count("CommonUninit", plugin), 1);
  }
  EXPECT_EQ(trace_->Count("UnInitDevice", "audio_device0"), 1);
  EXPECT_EQ(trace_->Count("Destroy", kProcess), 1);
  EXPECT_TRUE(PollUntil([&] { return test_support::QueueThreadNames("live_pusher_tid").size() == threads_before; }));

  // The same engine initialises again once the device does.
  scripts_.clear();
  trace_->Clear();
  // The retry makes new plugins, and clearing scripts_ is enough to let them succeed because
  // scripts are read at creation.
  ASSERT_EQ(engine_->InitStream(config_, callback_.function(), callback_.context()), 0);
  EXPECT_EQ(avcore::TaskBaseDispatcher::Instance()->looper_count(), loopers + 1);
  EXPECT_TRUE(peer_->periodic_task());
  peer_->StopPeriodicCheck();
  EXPECT_TRUE(engine_->initialised());
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
  EXPECT_EQ(Made().size(), 6u);
  // The same graph a first-time initialisation with sharpening builds, with no link missing or
  // left over.
  EXPECT_EQ(Links(), Sorted({"0->1", "1->3", "9->14", "14->5"}));
  EXPECT_EQ(CountEvent(0xF0030201), 1);
  EXPECT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
}

TEST_F(StreamTest, FailedCaptureStartUndoesTheInitialisation) {
  // Fails one step later than InitDevice: the device is already initialised, so the undo has to
  // call StopCapture and UnInitDevice, both counted below.
  scripts_["audio_device0"]["StartCapture"] = 7;
  MakeStreamEngine();
  {
    LogCapture log;
    // The plugin's own code comes back unchanged as the result of InitStream.
    EXPECT_EQ(InitStream(), 7);
    EXPECT_TRUE(log.Contains("InitStream startAudioCapture(playout only) return 7"));
  }
  EXPECT_FALSE(engine_->initialised());
  for (const auto& plugin : engine_->GetAllPlugins()) EXPECT_FALSE(plugin);
  EXPECT_EQ(engine_->micro_core()->link_count(), 0u);
  EXPECT_EQ(trace_->Count("StopCapture", "audio_device0"), 1);
  EXPECT_EQ(trace_->Count("UnInitDevice", "audio_device0"), 1);
}

// Walks the preview through its states. A start needs the initialised state and a stop needs the
// previewing one; anything else gives -4 with a log line and changes nothing.
TEST_F(StreamTest, PreviewStartAndStop) {
  MakeStreamEngine();
  {
    LogCapture log;
    EXPECT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), -4);
    EXPECT_TRUE(log.Contains("StartPreviewStream return invalid state"));
  }
  ASSERT_EQ(InitStream(), 0);
  {
    LogCapture log;
    EXPECT_EQ(engine_->StopPreviewStream(), -4);
    EXPECT_TRUE(log.Contains("StopPreviewStream return invalid param"));
  }
  Mark();
  // Push-only road: no view, the render made here.
  EXPECT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  ASSERT_TRUE(Render());
  EXPECT_FALSE(Render()->last_init_request()->shared_gl_context);
  // The preview puts the new render into the path: 9->6 replaces the direct 9->5 that InitStream
  // had made.
  EXPECT_EQ(Links(), Sorted({"0->1", "1->3", "9->6"}));
  EXPECT_EQ(CountEvent(0xF0030202), 1);
  {
    LogCapture log;
    // A second start while previewing is refused like one before initialisation.
    EXPECT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), -4);
    EXPECT_TRUE(log.Contains("StartPreviewStream return invalid state"));
  }
  EXPECT_EQ(engine_->StopPreviewStream(), 0);
  // Back to initialised rather than created, so a new preview or push can follow without another
  // InitStream.
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
}

TEST_F(StreamTest, PreviewWithCameraStartSetsTheRenderUp) {
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  Mark();
  // An invented non-null address stands for the view. With a view and the last argument true the
  // render gets its full set-up, unlike the road with a null view.
  EXPECT_EQ(engine_->StartPreviewStream(reinterpret_cast<void*>(16), 360, 640, true), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  // Each step of the set-up has to run once; a missing one and a repeated one both fail.
  for (const char* call : {"CreateGLContext", "RenderOnce", "AttachGLContext", "SetCustomBeauty",
                           "SetSnapshotCallback", "Initial", "SetFrameRate", "ScreenSizeDoChange",
                           "AddFrameView", "SetDisplayWindow", "SetDisplayMode"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(trace_->Count(call, kRender), 1);
  }
  // True here and false on the road without a view, see PreviewStartAndStop.
  EXPECT_TRUE(Render()->last_init_request()->shared_gl_context);
  EXPECT_EQ(CountEvent(0xF0030202), 1);
  // The capture steps answered 0 with an empty slot.
  EXPECT_FALSE(peer_->capture().Get());
}

TEST_F(StreamTest, AudioOnlyPreviewTouchesNoPlugin) {
  // The state changes as usual, but no plugin is called, even though the last argument asks for
  // the camera.
  config_.audioOnly = true;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  Mark();
  EXPECT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, true), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
  EXPECT_TRUE(trace_->Entries().empty());
}

// With a shared context the render exists and is linked already: the
// preview's links are refused by the manager without effect.
TEST_F(StreamTest, PreviewRelinksWithoutEffectWhenLinked) {
  config_.requireGLSharedContext = true;
  config_.useSharpForScreenPush = true;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  const auto links = Links();
  auto render = peer_->render().Get();
  EXPECT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), 0);
  // Neither a doubled nor a rerouted link, and below the same render object rather than a second
  // one.
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(peer_->render().Get(), render);
}

TEST_F(StreamTest, PushStartRefusals) {
  MakeStreamEngine();
  {
    LogCapture log;
    // Sent before InitStream on purpose: -2 and not -4 shows that the URL is checked before the
    // state.
    EXPECT_EQ(engine_->StartPushStream(nullptr), -2);
    EXPECT_TRUE(log.Contains("StartPushStream return invalid param"));
  }
  {
    LogCapture log;
    EXPECT_EQ(engine_->StartPushStream(kRtmpUrl), -4);
    EXPECT_TRUE(log.Contains("StartPushStream return invalid state: init=0, pushing=0"));
  }
  ASSERT_EQ(InitStream(), 0);
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  // A push that is already running has its own code, -5, apart from the -4 of the wrong state.
  EXPECT_EQ(engine_->StartPushStream(kRtmpUrl), -5);
}

// A push straight from state 2: the RTMP steps, the links and the monitor.
TEST_F(StreamTest, RtmpPushFromInitialisedState) {
  struct Case {
    const char* name;
    bool sharpen;
    bool render;
    std::vector<std::string> links;
  };
  // The push adds 3->12 and 5->12, both encoders to the publisher. With a render it also closes
  // the gap InitStream left: 6->5 without sharpening, while 6->14 already exists with it.
  const std::vector<Case> cases = {
      {"plain", false, false, {"0->1", "1->3", "3->12", "5->12", "9->5"}},
      {"sharpen", true, false, {"0->1", "1->3", "14->5", "3->12", "5->12", "9->14"}},
      {"render", false, true, {"0->1", "1->3", "3->12", "5->12", "6->5", "9->6"}},
      {"render and sharpen", true, true,
       {"0->1", "1->3", "14->5", "3->12", "5->12", "6->14", "9->6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    engine_.reset();
    config_.useSharpForScreenPush = c.sharpen;
    config_.requireGLSharedContext = c.render;
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    // Marked after InitStream, so the call order and events below belong to the push alone.
    Mark();
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    // The push moves the engine to previewing although no preview was started, which is why
    // StopPreviewStream is accepted after it.
    EXPECT_EQ(engine_->state(), NativeLivePusher::kStatePreviewing);
    EXPECT_TRUE(engine_->pushing());
    const int init = trace_->IndexOf("Init", kRtmp);
    const int start = trace_->IndexOf("Start", kRtmp);
    const int audio = trace_->IndexOf("InitEnc", "a_encode3");
    const int video = trace_->IndexOf("InitEnc", "video_encoder5");
    // Init must be found at all; the strictly rising positions below then show that the other
    // three calls happened too, in the order publisher, audio encoder, video encoder.
    EXPECT_GE(init, 0);
    EXPECT_LT(init, start);
    EXPECT_LT(start, audio);
    EXPECT_LT(audio, video);
    EXPECT_FALSE(AudioEncoder()->last_settings().real_time);
    EXPECT_EQ(Links(), Sorted(c.links));
    // The monitor must follow the publisher that is in use, and only that one.
    BitrateMonitorTestPeer monitor(peer_->bitrate_monitor().get());
    EXPECT_EQ(monitor.rtmp(), peer_->rtmp_pusher().Get());
    EXPECT_FALSE(monitor.bolt());
    EXPECT_EQ(peer_->active_rtmp(), peer_->rtmp_pusher().Get());
    int biz_used = 0;
    for (const auto& e : EventsSinceMark()) {
      if (static_cast<uint32_t>(e.id) == 0xF003090Du &&
          (e.data.text1 + e.data.text2).find("1000") != std::string::npos) {
        ++biz_used;
      }
    }
    // With sharpening one event carries 1000 in its text, without it none does.
    EXPECT_EQ(biz_used, c.sharpen ? 1 : 0);
  }
}

// With a rotated picture and no render the push routes the video through the canvas: 9->7->5, or
// 9->7->14->5 with sharpening. The direct link from InitStream (9->5 or 9->14) must be gone while
// pushing.
TEST_F(StreamTest, CanvasPushForARotatedPictureWithoutRender) {
  for (bool sharpen : {false, true}) {
    SCOPED_TRACE(sharpen);
    peer_.reset();
    engine_.reset();
    config_.useSharpForScreenPush = sharpen;
    config_.orientaion = 1;
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    Mark();
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    // Since Mark only the canvas has been made; the other plugins date from InitStream.
    EXPECT_EQ(Made(), std::vector<std::string>{"VideoCanvas7"});
    EXPECT_EQ(trace_->Count("Initial", "VideoCanvas7"), 1);
    const std::vector<std::string> pushing =
        sharpen ? Sorted({"0->1", "1->3", "3->12", "5->12", "9->7", "7->14", "14->5"})
                : Sorted({"0->1", "1->3", "3->12", "5->12", "9->7", "7->5"});
    EXPECT_EQ(Links(), pushing);
    // The stop takes the canvas path down; the next push builds all of it
    // again, the sharpen plugin's link to the encoder included.
    ASSERT_EQ(engine_->StopPushStream(), 0);
    EXPECT_EQ(trace_->Count("Uninit", "VideoCanvas7"), 1);
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    // Still one canvas after the second push: the same plugin is initialised again, which is why
    // "Initial" is now counted twice.
    EXPECT_EQ(Made(), std::vector<std::string>{"VideoCanvas7"});
    EXPECT_EQ(trace_->Count("Initial", "VideoCanvas7"), 2);
    EXPECT_EQ(Links(), pushing);
  }
  // The screen flag keeps the canvas out.
  peer_.reset();
  engine_.reset();
  config_.useSharpForScreenPush = false;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  // Set after InitStream and before the push start, where the canvas would be chosen. orientaion
  // is still 1 from the loop, so the flag alone keeps 9->5 direct.
  engine_->SetIosScreenPusherFlag();
  Mark();
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  EXPECT_TRUE(Made().empty());
  EXPECT_EQ(Links(), Sorted({"0->1", "1->3", "3->12", "5->12", "9->5"}));
}

// A push without a preview of its own is stopped with the preview (as the
// facade stops it), which takes down the render InitStream set up for a
// shared context: the next push sets it up again and links it to the
// encoder.
TEST_F(StreamTest, PushAfterAPreviewStopSetsTheSharedContextRenderUpAgain) {
  for (bool sharpen : {false, true}) {
    SCOPED_TRACE(sharpen);
    peer_.reset();
    engine_.reset();
    config_.useSharpForScreenPush = sharpen;
    config_.requireGLSharedContext = true;
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    Mark();
    // The starting point: InitStream itself has set the render up for the shared context.
    ASSERT_EQ(peer_->render_initialised(), 1);
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    const std::vector<std::string> pushing = Links();
    // The link that feeds the encoder: from the sharpen plugin if there is one, else straight from
    // the render. Without it the push would send no picture.
    EXPECT_NE(std::find(pushing.begin(), pushing.end(), sharpen ? "14->5" : "6->5"), pushing.end());
    ASSERT_EQ(engine_->StopPushStream(), 0);
    // Accepted although no preview was started, because the push had moved the engine to
    // previewing.
    ASSERT_EQ(engine_->StopPreviewStream(), 0);
    EXPECT_EQ(peer_->render_initialised(), 0);
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    EXPECT_EQ(peer_->render_initialised(), 1);
    // Counted since Mark, which came after InitStream, so this 1 is the second set-up.
    EXPECT_EQ(trace_->Count("Initial", "VideoRender6"), 1);
    EXPECT_EQ(Links(), pushing);
    // A render already set up is left as it is.
    ASSERT_EQ(engine_->StopPushStream(), 0);
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    // No preview stop came between these two pushes, so the count must stay at 1.
    EXPECT_EQ(trace_->Count("Initial", "VideoRender6"), 1);
  }
}

// The stop unlinks the mixer from the audio encoder: a second push links it
// again, or it would send no audio.
TEST_F(StreamTest, SecondPushLinksTheMixerToTheAudioEncoderAgain) {
  StreamPushing();
  ASSERT_EQ(engine_->StopPushStream(), 0);
  // The stop removes 1->3, 3->12 and 5->12 but keeps the device on the mixer and the custom video
  // input on the encoder.
  EXPECT_EQ(Links(), Sorted({"0->1", "9->5"}));
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  EXPECT_EQ(Links(), Sorted({"0->1", "1->3", "3->12", "5->12", "9->5"}));
}

TEST_F(StreamTest, StopPushStream) {
  MakeStreamEngine();
  {
    LogCapture log;
    // Refused before initialisation, and again below once the push has been stopped.
    EXPECT_EQ(engine_->StopPushStream(), -4);
    EXPECT_TRUE(log.Contains("StopPushStream return invalid state"));
  }
  ASSERT_EQ(InitStream(), 0);
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  {
    LogCapture log;
    EXPECT_EQ(engine_->StopPushStream(), 0);
    EXPECT_TRUE(log.Contains("StopPushStream success"));
  }
  EXPECT_FALSE(engine_->pushing());
  EXPECT_FALSE(peer_->active_rtmp());
  EXPECT_EQ(engine_->StopPushStream(), -4);
  // A publisher that fails to un-initialise fails the stop.
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  // Scripted on the live plugin through its core, as scripts_ is read only when a plugin is made.
  Rtmp()->core().Script("Uninit", 3);
  {
    LogCapture log;
    // The result is -1, not the publisher's 3; the cause is found only in the log.
    EXPECT_EQ(engine_->StopPushStream(), -1);
    EXPECT_TRUE(log.Contains("StopPushStream return post msg failed"));
  }
}

// An encoder failure after the publisher started undoes the start, last
// step first.
TEST_F(StreamTest, FailedEncoderStartStopsThePublisher) {
  // The video encoder is the last of the four steps, so the publisher and the audio encoder are
  // already running when it fails.
  scripts_["video_encoder5"]["InitEnc"] = 9;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  Mark();
  EXPECT_EQ(engine_->StartPushStream(kRtmpUrl), 9);
  std::vector<std::string> undo;
  // Keeps only the undo calls, in trace order, so the list can be compared as a whole.
  for (const auto& e : trace_->Entries()) {
    if ((e.plugin == "a_encode3" && e.call == "UnInitEnc") ||
        (e.plugin == kRtmp && (e.call == "StopWorking" || e.call == "Reset" || e.call == "Uninit"))) {
      undo.push_back(e.plugin + "." + e.call);
    }
  }
  // The start ran publisher first, then audio encoder; the undo takes the audio encoder down
  // before the publisher, so nothing feeds a publisher that is gone.
  EXPECT_EQ(undo, (std::vector<std::string>{"a_encode3.UnInitEnc", "RtmpPusher12.StopWorking",
                                            "RtmpPusher12.Reset", "RtmpPusher12.Uninit"}));
  EXPECT_FALSE(engine_->pushing());
  EXPECT_FALSE(peer_->active_rtmp());
  // The encoder survived the failed start, so its script has to be cleared on the object itself;
  // changing scripts_ would not reach it.
  Encoder()->core().Script("InitEnc", 0);
  EXPECT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  EXPECT_TRUE(engine_->pushing());
}

TEST_F(StreamTest, UrlOfNeitherKindIsRefusedBeforeAnythingChanges) {
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  Mark();
  {
    LogCapture log;
    // Neither kind of URL: refused with -2 before the URL is stored, an encoder started or the
    // state moved, as the checks below show.
    EXPECT_EQ(engine_->StartPushStream("http://h/a"), -2);
    EXPECT_TRUE(log.Contains("url is not rtmp or bolt: "));
  }
  EXPECT_EQ(peer_->push_url(), "");
  EXPECT_EQ(trace_->Count("InitEnc"), 0);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
  EXPECT_FALSE(engine_->pushing());
}

// Without a real-time publisher the push fails cleanly; the active
// publisher of an earlier push is not revived.
TEST_F(StreamTest, RealTimePushWithoutPublisherFailsCleanly) {
  no_bolt_ = true;
  // Differs from the 44100 that the real-time start switches the mixer to, so both the switch and
  // the way back are visible.
  config_.audioSample = 32000;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  // A complete RTMP push first, so that a publisher exists which the failing start could wrongly
  // pick up.
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  ASSERT_EQ(engine_->StopPushStream(), 0);
  const auto links = Links();
  const int32_t state = engine_->state();
  Mark();
  EXPECT_EQ(engine_->StartPushStream(kBoltUrl), -1);
  EXPECT_EQ(CountEvent(0x30020909), 1);
  EXPECT_EQ(engine_->state(), state);
  EXPECT_FALSE(engine_->pushing());
  EXPECT_EQ(Links(), links);
  EXPECT_FALSE(peer_->active_rtmp());
  EXPECT_FALSE(peer_->active_bolt());
  // The URL is already stored when the start fails, unlike with a URL of neither kind.
  EXPECT_EQ(peer_->push_url(), kBoltUrl);
  EXPECT_EQ(peer_->config()->audioSample, 32000);
  // The format is changed to 44100 for the real-time push and set back to the configured 32000
  // when the push fails.
  EXPECT_EQ(CallsOf("ChangeOutAudioFormat"),
            (std::vector<std::string>{"AudioProcess21.ChangeOutAudioFormat(44100,1)",
                                      "AudioProcess21.ChangeOutAudioFormat(32000,1)"}));
  // Encoded input reaches no publisher, not even once the earlier push's
  // publisher has run what was queued to it.
  {
    LogCapture log;
    // Refused because no push is running, even though the earlier push's publisher plugin still
    // exists.
    engine_->InputEncodedVideoData(Block(16), 16, 0, 0, 5, 368, 640);
    EXPECT_TRUE(log.Contains("InputEncodedVideoData return invalid state"));
  }
  auto rtmp = Rtmp();
  ASSERT_TRUE(rtmp);
  rtmp->GetTaskQueue()->Flush(true, true);
  EXPECT_TRUE(rtmp->received().packets().empty());
}

TEST_F(StreamTest, RawFramesReachTheCustomVideoInputOnlyWhenFitting) {
  struct Case {
    const char* name;
    bool preview;      // else initialised only
    bool audio_only;
    bool render;       // a render plugin exists
    int32_t width, height;
    bool passes;
    const char* line;  // logged refusal, or ""
  };
  // Without a render the frame has to match the encoding size after rounding odd sides down:
  // 369x641 counts as 368x640 and passes. With a render other sizes pass too, but a side of 1
  // would round to 0 and is refused. An audio-only push drops frames without a log line.
  const std::vector<Case> cases = {
      {"state 2", false, false, false, 368, 640, false, "InputStreamVideoData return invalid state"},
      {"audio only", true, true, false, 368, 640, false, ""},
      {"other size without render", true, false, false, 640, 368, false,
       "InputStreamVideoData refused a 640x368 I420 picture: the push is 368x640"},
      {"other size with render", true, false, true, 640, 368, true, ""},
      {"encoding size", true, false, false, 368, 640, true, ""},
      // An odd side is pushed as the even one below it.
      {"odd, of the encoding size", true, false, false, 369, 641, true, ""},
      {"a side of 1", true, false, true, 1, 640, false,
       "InputStreamVideoData refused a 1x640 I420 picture: a side below 2 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    engine_.reset();
    config_.audioOnly = c.audio_only;
    config_.requireGLSharedContext = c.render;
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    if (c.preview) {
      // The push start opens the input, as it moves the engine to previewing.
      ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    }
    Mark();
    LogCapture log;
    // I420 with chroma sides rounded up. 368x640 needs 235520 + 2 * 184 * 320 = 353280 bytes;
    // 369x641 needs 236529 + 2 * 185 * 321 = 355299.
    const int32_t size = c.width * c.height + 2 * ((c.width + 1) / 2) * ((c.height + 1) / 2);
    uint8_t* block = Block(static_cast<size_t>(size));
    engine_->InputStreamVideoData(block, size, 123456, c.width, c.height, c.width, 90);
    Drain();
    // A frame handed on is processed on the plugin's own thread.
    if (c.passes) {
      EXPECT_TRUE(PollUntil([&] { return Custom()->frames() == 1; }));
    }
    EXPECT_EQ(Custom()->frames(), c.passes ? 1 : 0);
    if (*c.line) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    if (!c.passes) continue;
    const auto f = Custom()->last_frame();
    // The very pointer the caller gave: the pixels reach the plugin without a copy.
    EXPECT_EQ(f.data, block);
    EXPECT_EQ(f.size, size);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.stride, c.width);
    EXPECT_EQ(f.rotation, 90);
    EXPECT_EQ(f.pts, 123456);
    // Set only where no render exists, the same cases in which the size rule applies.
    EXPECT_EQ(f.keep_stream_size, !c.render);
    EXPECT_EQ(f.pixel_buffer, nullptr);
  }
  config_.audioOnly = false;
}

TEST_F(StreamTest, RawFramesTooSmallForTheirLayoutAreRefused) {
  StreamReady();
  LogCapture log;
  // 100 bytes where 368x640 needs 353280. The next call has the right size but no data; each must
  // be logged once and reach no plugin.
  engine_->InputStreamVideoData(Block(100), 100, 0, 368, 640, 368, 0);
  engine_->InputStreamVideoData(nullptr, 368 * 640 * 3 / 2, 0, 368, 640, 368, 0);
  Drain();
  EXPECT_EQ(Custom()->frames(), 0);
  EXPECT_EQ(log.Count("InputStreamVideoData invalid frame"), 2);
}

TEST_F(StreamTest, PixelBuffersPassUnlessSwappedWithoutRightAngle) {
  config_.width = 720;
  config_.height = 1280;
  StreamReady();
  // The preview made a render: take it away for the size rule.
  peer_->render().Set(nullptr);
  struct Case {
    int32_t width, height, rotation;
    bool passes;
  };
  // The push is 720x1280. A buffer with the sides swapped, 1280x720, passes only when a right
  // angle turns it back: refused at 45, taken at 90. 640x480 is not the swapped size and passes.
  // 1281x721 rounds down to 1280x720 and follows the same rule.
  const std::vector<Case> cases = {
      {1280, 720, 45, false}, {1280, 720, 90, true}, {640, 480, 0, true}, {720, 1280, 0, true},
      // An odd side counts as the even one below, as it is pushed.
      {1281, 721, 45, false}, {1281, 721, 90, true}};
  int passed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " rotation " +
                 std::to_string(c.rotation));
    plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, c.width, c.height);
    ASSERT_TRUE(buffer);
    const int32_t strides[4] = {c.width, c.width / 2, 0, 0};
    plat::PixelBufferRetain(buffer);  // the caller's reference for the engine
    engine_->InputStreamPixelBuffer(buffer, c.width, c.height, strides, 777, c.rotation);
    // Adds 1 for a passing case and 0 for a refused one.
    passed += c.passes;
    EXPECT_TRUE(PollUntil([&] { return Custom()->frames() == passed; }));
    EXPECT_EQ(Custom()->frames(), passed);
    if (c.passes) {
      const auto f = Custom()->last_frame();
      // The buffer travels as itself, so the raw-data fields data, size and stride stay empty and
      // only strides is filled.
      EXPECT_EQ(f.pixel_buffer, buffer);
      EXPECT_EQ(f.data, nullptr);
      EXPECT_EQ(f.size, 0);
      EXPECT_EQ(f.stride, 0);
      EXPECT_EQ(f.strides[0], c.width);
      EXPECT_EQ(f.strides[1], c.width / 2);
      EXPECT_EQ(f.pts, 777);
      EXPECT_FALSE(f.keep_stream_size);
    }
    // The engine gives its reference back in either case, leaving the one from Create. After a
    // pass this happens on another thread, hence the polling.
    EXPECT_TRUE(PollUntil([&] { return buffer->RetainCount() == 1; }));
    plat::PixelBufferRelease(buffer);
    // A buffer that passes, after which the input has seen every frame of
    // the case: a wrongly passed one is counted by then.
    plat::PixelBuffer* fence = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
    ASSERT_TRUE(fence);
    const int32_t fence_strides[4] = {64, 32, 0, 0};
    // Differs in each round because passed keeps growing, and starts at 1000, clear of the 777
    // used for the case's own buffer.
    const int64_t fence_pts = 1000 + passed;
    // Gets the reference from Create and no extra one: the test does not touch the fence again.
    // 64x64 is not the swapped size, so it passes.
    engine_->InputStreamPixelBuffer(fence, 64, 64, fence_strides, fence_pts, 0);
    ++passed;
    EXPECT_TRUE(PollUntil([&] { return Custom()->last_frame().pts == fence_pts; }));
    EXPECT_EQ(Custom()->frames(), passed);
  }
}

TEST_F(StreamTest, PixelBuffersAreReleasedInTheWrongState) {
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 368, 640);
  ASSERT_TRUE(buffer);
  const int32_t strides[4] = {368, 184, 0, 0};
  LogCapture log;
  plat::PixelBufferRetain(buffer);
  // Initialised but neither previewing nor pushing, so the input is closed.
  engine_->InputStreamPixelBuffer(buffer, 368, 640, strides, 0, 0);
  EXPECT_TRUE(log.Contains("InputStreamPixelBuffer return invalid state"));
  // Checked without polling: a refusal has to give the reference back before the call returns.
  EXPECT_EQ(buffer->RetainCount(), 1);
  plat::PixelBufferRelease(buffer);
}

TEST_F(StreamTest, EncodedVideoGoesStraightToTheActivePublisher) {
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  ASSERT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), 0);
  {
    LogCapture log;
    // A preview alone is not enough for encoded video; it needs a running push.
    engine_->InputEncodedVideoData(Block(8), 8, 0, 0, 5, 368, 640);
    EXPECT_TRUE(log.Contains("InputEncodedVideoData return invalid state"));
  }
  // Creates the record of external video packets that is fetched below and that must count the
  // packet at the end.
  engine_->SetIosScreenPusherFlag();
  auto info = peer_->bitrate_monitor()->extern_video_packet_info();
  ASSERT_TRUE(info);
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  uint8_t* block = Block(32);
  for (int i = 0; i < 32; ++i) block[i] = static_cast<uint8_t>(i);
  // A fixed clock makes the packet's age exact.
  clock_.SetTimeMillis(1700000000000);
  // dts is now minus 40000 us and pts lies 1999 us after it. In whole milliseconds pts is
  // 1699999999961, so the expected encode cost is 39 ms.
  const int64_t pts = 1700000000000LL * 1000 - 40000 + 1999;  // 40 ms old
  const int64_t dts = pts - 1999;
  engine_->InputEncodedVideoData(block, 32, pts, dts, 5, 368, 640);
  // The packet is handed over on the publisher's side, so its arrival is waited for.
  ASSERT_TRUE(PollUntil([&] { return Rtmp()->received().packets().size() == 1; }));
  const auto packets = Rtmp()->received().packets();
  ASSERT_EQ(packets.size(), 1u);
  const auto& p = *packets[0];
  ASSERT_EQ(p.size, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p.data[i], i);
  EXPECT_EQ(p.frame_type, 5u);
  // The packet's pts field carries the dts; the distance between the two goes into cts in whole
  // milliseconds, 1999 / 1000 = 1.
  EXPECT_EQ(p.pts, dts);
  EXPECT_EQ(p.dts, dts);
  EXPECT_EQ(p.cts, 1);
  EXPECT_EQ(p.width, 368u);
  EXPECT_EQ(p.height, 640u);
  EXPECT_EQ(p.pts_ms, pts / 1000);
  EXPECT_EQ(p.encode_input_ms, pts / 1000);
  EXPECT_EQ(p.output_ms, 1700000000000);
  EXPECT_EQ(p.encode_cost_ms, 1700000000000 - pts / 1000);
  EXPECT_EQ(p.codec, 1u);
  // The record saw this one packet.
  EXPECT_EQ(info->GetRealtimeInfo().total_frames, 1);
}

TEST_F(StreamTest, PcmInput) {
  MakeStreamEngine();
  config_.audioFromExternal = true;
  peer_.reset();
  engine_.reset();
  // The first engine is replaced so that the new one runs with the external audio setting.
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  {
    LogCapture log;
    // PCM needs more than an initialised engine. The false result tells the caller, unlike the
    // other three inputs, whose results the tests do not read.
    EXPECT_FALSE(engine_->InputStreamAudioData(Block(3840), 3840, 48000, 2, 0));
    EXPECT_TRUE(log.Contains("InputStreamAudioData return invalid state"));
  }
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  Mark();
  // 3840 bytes are 3840 / (2 channels * 2 bytes) = 960 samples per channel, 20 ms at 48000. The
  // mono block of 1920 bytes has 960 samples too, as DataProcess shows below.
  EXPECT_TRUE(engine_->InputStreamAudioData(Block(3840), 3840, 48000, 2, 1000));
  EXPECT_TRUE(engine_->InputStreamAudioData(Block(1920), 1920, 48000, 1, 2000));
  // The source is added by the first block and reused by the second, even though the channel count
  // changed.
  EXPECT_EQ(CallsOf("AddAudioSource"),
            std::vector<std::string>{"AudioProcess21.AddAudioSource(2," +
                                     std::to_string(config_.audioScene) + ")"});
  EXPECT_EQ(peer_->extern_audio_source_id(), 7);
  ASSERT_TRUE(PollUntil([&] { return trace_->Count("DataProcess", kProcess) == 2; }));
  EXPECT_EQ(CallsOf("DataProcess", kProcess),
            (std::vector<std::string>{"AudioProcess21.DataProcess(7,960,2,48000,3840)",
                                      "AudioProcess21.DataProcess(7,960,1,48000,1920)"}));
  // A refused hand-over.
  peer_->audio_process().Get()->GetTaskQueue()->Stop();
  // With the mixer's queue stopped the block cannot be handed over, and the caller is told so.
  EXPECT_FALSE(engine_->InputStreamAudioData(Block(3840), 3840, 48000, 2, 3000));
}

TEST_F(StreamTest, PcmOfBadFormatIsRefusedBeforeASourceIsMade) {
  config_.audioFromExternal = true;
  StreamPushing();
  struct Case {
    int32_t size, rate, channels;
  };
  // Zero and negative counts, and sizes that do not fill whole 16-bit frames: 3 bytes with a mono
  // frame of 2, and 2 bytes with a stereo frame of 4.
  for (const Case& c : std::vector<Case>{{3840, 48000, 0},
                                         {3840, 0, 2},
                                         {3, 48000, 1},
                                         {2, 48000, 2},
                                         {3840, 48000, -1},
                                         {-4, 48000, 1}}) {
    SCOPED_TRACE(std::to_string(c.size) + "," + std::to_string(c.rate) + "," +
                 std::to_string(c.channels));
    LogCapture log;
    // The block has only 8 bytes whatever size is claimed, so the refusal has to come before any
    // sample is read.
    EXPECT_FALSE(engine_->InputStreamAudioData(Block(8), c.size, c.rate, c.channels, 0));
    EXPECT_TRUE(log.Contains("InputStreamAudioData invalid format"));
  }
  EXPECT_EQ(trace_->Count("AddAudioSource"), 0);
  // Still -1: no source was made for data that could not be used.
  EXPECT_EQ(peer_->extern_audio_source_id(), -1);
}

TEST_F(StreamTest, VideoOnlyRefusesPcm) {
  config_.videoOnly = true;
  StreamPushing();
  // The push is running and the format is good, so only the video-only setting can cause the
  // refusal.
  EXPECT_FALSE(engine_->InputStreamAudioData(Block(3840), 3840, 48000, 2, 0));
  EXPECT_EQ(trace_->Count("AddAudioSource"), 0);
}

TEST_F(StreamTest, DestroyStream) {
  MakeStreamEngine();
  {
    LogCapture log;
    engine_->DestroyStream();
    EXPECT_TRUE(log.Contains("DestroyStream return invalid state"));
  }
  config_.useSharpForScreenPush = true;
  // Sharpening and rotation together give the longest video path, 9->7->14->5, so the teardown has
  // the most links to remove.
  config_.orientaion = 1;
  peer_.reset();
  engine_.reset();
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  ASSERT_TRUE(peer_->crash_manager());
  Mark();
  engine_->DestroyStream();
  EXPECT_FALSE(engine_->pushing());
  EXPECT_EQ(trace_->Count("Uninit", kRtmp), 1);
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
  // The engine still counts as initialised although its state is back to created. This separates a
  // destroyed stream from an engine that was not initialised: the second DestroyStream below logs
  // another message than the first.
  EXPECT_TRUE(engine_->initialised());
  EXPECT_FALSE(peer_->crash_manager());
  // The device keeps feeding the mixer.
  EXPECT_EQ(Links(), std::vector<std::string>{"0->1"});
  // The plugins stay until the engine goes.
  const auto plugins = engine_->GetAllPlugins();
  ASSERT_EQ(plugins.size(), 13u);
  // Positions in the list, not ids. The two differ towards the end: position 10 holds id 12 and
  // position 12 holds id 14, as checked below.
  const std::vector<int> present = {0, 1, 3, 5, 7, 9, 10, 12};  // slot positions
  for (size_t i = 0; i < plugins.size(); ++i) {
    SCOPED_TRACE(i);
    const bool filled =
        std::find(present.begin(), present.end(), static_cast<int>(i)) != present.end();
    EXPECT_EQ(static_cast<bool>(plugins[i]), filled);
  }
  EXPECT_EQ(plugins[9]->id(), 9u);
  EXPECT_EQ(plugins[10]->id(), 12u);
  EXPECT_EQ(plugins[12]->id(), 14u);

  // Every input is refused from now on.
  LogCapture log;
  engine_->InputStreamVideoData(Block(16), 16, 0, 368, 640, 368, 0);
  engine_->InputEncodedVideoData(Block(16), 16, 0, 0, 5, 368, 640);
  const int32_t strides[4] = {368, 184, 0, 0};
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 368, 640);
  plat::PixelBufferRetain(buffer);
  engine_->InputStreamPixelBuffer(buffer, 368, 640, strides, 0, 0);
  // Refused in the wrong state, the buffer's extra reference comes back before the call returns.
  EXPECT_EQ(buffer->RetainCount(), 1);
  plat::PixelBufferRelease(buffer);
  EXPECT_FALSE(engine_->InputStreamAudioData(Block(16), 16, 48000, 1, 0));
  Drain();
  // One line for each of the four inputs.
  EXPECT_EQ(log.Count("return invalid state"), 4);
  {
    LogCapture second;
    engine_->DestroyStream();
    EXPECT_TRUE(second.Contains("uninit return invalid state"));
  }
}

TEST_F(StreamTest, GetAllPluginsListsEverySlotInOrder) {
  MakeEngine();
  peer_->FillAllSlots();
  const auto plugins = engine_->GetAllPlugins();
  // 99 marks an empty slot, an id no plugin in the expected list has.
  std::vector<uint32_t> ids;
  for (const auto& p : plugins) ids.push_back(p ? p->id() : 99u);
  // The ids do not simply rise: position 8 holds id 11, between 7 and 9. Code that reads the list
  // by position depends on this order.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 11, 9, 12, 13, 14}));
  peer_->UninitAllPlugins();
  for (const auto& p : engine_->GetAllPlugins()) EXPECT_FALSE(p);
}

// Inputs on a feeding thread while another thread starts and stops pushes
// and destroys the stream: nothing crashes, races or leaks.
TEST_F(StreamTest, InputsRaceWithPushCyclesAndDestroy) {
  config_.audioFromExternal = true;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const int32_t strides[4] = {368, 184, 0, 0};
    const int32_t frame = 368 * 640 * 3 / 2;
    while (!stop.load()) {
      engine_->InputStreamVideoData(Block(frame), frame, 0, 368, 640, 368, 0);
      engine_->InputEncodedVideoData(Block(64), 64, 0, 0, 1, 368, 640);
      // The reference from Create goes to the engine with the call, so the feeder keeps and
      // releases nothing.
      plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 368, 640);
      engine_->InputStreamPixelBuffer(buffer, 368, 640, strides, 0, 0);
      engine_->InputStreamAudioData(Block(960), 960, 48000, 1, 0);
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
    ASSERT_EQ(engine_->StopPushStream(), 0);
  }
  // The feeder is still running here, so the inputs also meet the teardown and the state after it.
  engine_->DestroyStream();
  stop.store(true);
  // Joined before the test ends, as the thread uses the test's local variables and the engine.
  feeder.join();
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
}

// Caller threads read the screen-push record (live information) and the
// encoding size (the pixel-buffer size rule) while the resolution step
// changes the size on the engine queue and another caller turns screen push
// on: every read takes a whole record (checked by the sanitizer builds), and
// the size rule follows the last step.
TEST_F(StreamTest, CallerReadsDuringResolutionStepsAndTheScreenFlag) {
  StreamReady();
  peer_->render().Set(nullptr);  // the size rule applies without a render
  // The encoding size 368x640 with its sides swapped, sent at 45 degrees, so each call has to read
  // the encoding size to decide.
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 640, 368);
  ASSERT_TRUE(buffer);
  std::atomic<bool> stepping{true};
  // The resolution steps and the screen flag wait for 50 reads, so that the readers are really
  // running when the changes begin.
  std::atomic<int> reads{0};
  std::thread pixels([&] {
    const int32_t strides[4] = {640, 320, 0, 0};
    while (stepping.load()) {
      plat::PixelBufferRetain(buffer);  // the engine's reference
      engine_->InputStreamPixelBuffer(buffer, 640, 368, strides, 0, 45);
      ++reads;
    }
  });
  std::thread info([&] {
    while (stepping.load()) {
      avcore::LivePushInfo live;
      EXPECT_EQ(engine_->GetLiveInfo(live), 0);
      ++reads;
    }
  });
  std::thread screen([&] {
    while (reads.load() < 50) std::this_thread::yield();
    engine_->SetIosScreenPusherFlag();
  });
  while (reads.load() < 50) std::this_thread::yield();
  // Alternates between 2 and 1. The last round is i = 399, which is odd, so the size left behind
  // is that of step 1.
  for (int i = 0; i < 400; ++i) peer_->AutoChangeResolution(i % 2 == 0 ? 2 : 1);
  stepping.store(false);
  pixels.join();
  info.join();
  screen.join();
  // The record exists once the flag was set, even while other threads were reading it.
  EXPECT_TRUE(peer_->bitrate_monitor()->extern_video_packet_info());

  // The size of the last step, swapped: refused at 45 degrees, taken at 90.
  const int32_t width = peer_->config()->videoEncodingWidht;
  const int32_t height = peer_->config()->videoEncodingHeight;
  auto custom = peer_->custom_video().Get();
  // Lets the input work off what the pixel thread sent, so those frames fall into the baseline and
  // not into the result.
  custom->GetTaskQueue()->Flush(true, true);
  const int before = Custom()->frames();
  const int32_t swapped_strides[4] = {height, height / 2, 0, 0};
  // The time stamps tell the two apart: only the one at 90 degrees, with pts 2, may arrive.
  for (const auto& [rotation, pts] : {std::pair{45, 1}, std::pair{90, 2}}) {
    plat::PixelBuffer* swapped =
        plat::PixelBuffer::Create(plat::PixelFormat::kNV12, height, width);
    ASSERT_TRUE(swapped);
    engine_->InputStreamPixelBuffer(swapped, height, width, swapped_strides, pts, rotation);
  }
  custom->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(Custom()->frames(), before + 1);
  EXPECT_EQ(Custom()->last_frame().pts, 2);
  // The reference from Create, which the test kept so that the buffer outlived the pixel thread.
  plat::PixelBufferRelease(buffer);
}

// The stream push's stops are invoked on the engine queue: issued while an
// application reconnect of the real-time push waits there (held 10 s by the
// fake unless told otherwise), each tells the publisher first and returns at
// once. Measured on the test's clock.
TEST_F(StreamTest, StopsDuringARealTimeReconnectReturnAtOnce) {
  struct Case {
    const char* name;
    std::function<void(NativeLivePusher*)> stop;
  };
  const Case cases[] = {
      {"StopPushStream", [](NativeLivePusher* e) { EXPECT_EQ(e->StopPushStream(), 0); }},
      {"StopPreviewStream", [](NativeLivePusher* e) { EXPECT_EQ(e->StopPreviewStream(), 0); }},
      {"DestroyStream", [](NativeLivePusher* e) { e->DestroyStream(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    engine_.reset();
    MakeStreamEngine();
    ASSERT_EQ(InitStream(), 0);
    ASSERT_EQ(engine_->StartPushStream(kBoltUrl), 0);
    auto bolt = Bolt();
    ASSERT_TRUE(bolt);
    // Far above the 200 ms limit below, so a stop that waited for the reconnect could not pass.
    bolt->HoldReconnects(std::chrono::seconds(10));
    Mark();
    // Returns at once with 0; the reconnect itself waits on the engine queue.
    ASSERT_EQ(engine_->ReconnectPush(kBoltUrl, false), 0);
    // Without this wait the stop could arrive before the reconnect blocks the queue, and the test
    // would measure nothing.
    ASSERT_TRUE(bolt->WaitUntilReconnectHeld(std::chrono::seconds(10)));
    // The stop's work: this thread's, the engine queue's, whose held
    // reconnect ends before it runs the stop, and the publisher's queue's.
    const test_support::OwnTimeStopwatch watch(
        test_support::ThreadsNamedAnyOf({"live_pusher_tid", "BoltPusher11_tid"}));
    // Guards the measurement: thread names that matched nothing would leave out the very work the
    // limit is meant for.
    ASSERT_GE(watch.Threads().size(), 2u);
    c.stop(engine_.get());
    EXPECT_LT(watch.UnexcusedMs(), 200) << watch.Text();
    EXPECT_FALSE(engine_->pushing());
    // The abort is what ends the held reconnect, and one is enough for each stop.
    EXPECT_EQ(trace_->Count("AbortReconnect", "BoltPusher11"), 1);
  }
}

TEST_F(StreamTest, RawFramesArePostedAsTheirOwnTask) {
  StreamReady();
  std::vector<std::string> names;
  std::mutex lock;
  // Locked because tasks can be posted from other threads than the test's.
  peer_->SetTaskObserver([&](const avcore::CoreTask& task) {
    std::lock_guard<std::mutex> guard(lock);
    names.push_back(task.name());
  });
  // 16 bytes are too few for this size, yet the task is posted all the same: the layout does not
  // decide whether a task is made.
  engine_->InputStreamVideoData(Block(16), 16, 0, 368, 640, 368, 0);
  // Removed before names and lock go out of scope, as the observer refers to both.
  peer_->SetTaskObserver(nullptr);
  EXPECT_EQ(names, std::vector<std::string>{"InputStreamVideoData"});
}

// The preview stop ends a running stream push with the stream's own stop,
// which also takes the canvas path down.
TEST_F(StreamTest, PreviewStopEndsARunningStreamPush) {
  config_.orientaion = 1;
  MakeStreamEngine();
  ASSERT_EQ(InitStream(), 0);
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  // Makes sure that the push really took the canvas path; otherwise the count of its "Uninit"
  // below would say nothing about it.
  ASSERT_TRUE(peer_->canvas().Get());
  Mark();
  EXPECT_EQ(engine_->StopPreviewStream(), 0);
  EXPECT_FALSE(engine_->pushing());
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateInitialised);
  EXPECT_EQ(trace_->Count("Uninit", "VideoCanvas7"), 1);
  EXPECT_EQ(trace_->Count("Uninit", kRtmp), 1);
  EXPECT_FALSE(peer_->active_rtmp());
  // Only the device still feeds the mixer. With the canvas path taken down, no video link is left.
  EXPECT_EQ(Links(), Sorted({"0->1"}));
}

TEST_F(StreamTest, PixelBufferReferenceComesBackOnRefusedPaths) {
  // Two different refusals: the audio-only setting, and a custom video input whose queue no longer
  // takes tasks.
  for (const bool audio_only : {true, false}) {
    SCOPED_TRACE(audio_only);
    peer_.reset();
    engine_.reset();
    config_.audioOnly = audio_only;
    StreamPushing();
    // A custom video input whose queue refuses the hand-over.
    if (!audio_only) peer_->custom_video().Get()->GetTaskQueue()->Stop();
    plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 368, 640);
    ASSERT_TRUE(buffer);
    const int32_t strides[4] = {368, 184, 0, 0};
    plat::PixelBufferRetain(buffer);
    engine_->InputStreamPixelBuffer(buffer, 368, 640, strides, 0, 0);
    // Checked right after the call: when the hand-over fails, the reference has to be returned
    // there, since no later task would do it.
    EXPECT_EQ(buffer->RetainCount(), 1);
    plat::PixelBufferRelease(buffer);
  }
  config_.audioOnly = false;
}

}  // namespace
}  // namespace engine
