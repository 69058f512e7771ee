// Creation against the real engine, with recording plugins behind its
// plugin factory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/live_pusher_engine.h"
#include "api/pusher_for_call.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/log_capture.h"
#include "api/testing/recording_delegates.h"
#include "api/testing/recording_frame_delegates.h"
#include "api/testing/temp_home.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/live_custom_filter.h"
#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "platform/image/image.h"
#include "platform/thread/thread.h"
#include "platform/view/gl_layer.h"
#include "platform/view/view.h"
#include "testing/process_threads.h"

namespace {

// Builds each pusher on the native engine with fake plugins. Plugin calls land in trace_, engine
// events in events_, and the newest render and bolt publisher are kept so that a test can drive
// them directly.
class TovaLivePusherRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
    api::SetLivePusherEngineFactoryForTesting([this] {
      engine::PluginFactory factory = engine_testing::MakeFakePluginFactory(trace_);
      // The publisher announces push start and stop, as the real one does.
      auto rtmp = factory.rtmp_pusher;
      // The previous creator is copied into rtmp first; the replacement calls that copy, since
      // calling factory.rtmp_pusher from here would lead back to itself.
      factory.rtmp_pusher = [rtmp](avcore::MicroCoreHandler* h, uint32_t id,
                                   const std::string& identity)
          -> std::shared_ptr<avcore::RtmpPusherPluginInterface> {
        auto plugin = rtmp(h, id, identity);
        // A plugin of another type gives null here and is passed on unchanged.
        if (auto fake = std::dynamic_pointer_cast<engine_testing::FakeRtmpPusherPlugin>(plugin)) {
          fake->SetAnnounce(true);
        }
        return plugin;
      };
      auto render = factory.render;
      factory.render = [this, render](avcore::MicroCoreHandler* h, uint32_t id) {
        auto plugin = render(h, id);
        // Taken only after the plugin is built, so lock_ is not held while the fake's creator
        // runs.
        std::lock_guard<std::mutex> l(lock_);
        render_ = std::dynamic_pointer_cast<engine_testing::FakeRenderPlugin>(plugin);
        return plugin;
      };
      auto bolt = factory.bolt_pusher;
      factory.bolt_pusher = [this, bolt](avcore::MicroCoreHandler* h, uint32_t id,
                                         const std::string& identity) {
        auto plugin = bolt(h, id, identity);
        std::lock_guard<std::mutex> l(lock_);
        bolt_ = std::dynamic_pointer_cast<engine_testing::FakeBoltPusherPlugin>(plugin);
        return plugin;
      };
      return api::CreateNativeLivePusherEngine(std::move(factory));
    });
    TovaLivePusher::setEngineEventObserverForTesting([this](TovaLivePusher* pusher, int event) {
      std::lock_guard<std::mutex> l(lock_);
      // The thread name is read inside the callback, so it names the thread that delivers the
      // event and not the one that later inspects the record.
      events_.push_back({pusher, event, plat::CurrentThreadName()});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The observer and the factory both capture this fixture, so they are removed before its
    // members go away.
    TovaLivePusher::setEngineEventObserverForTesting(nullptr);
    api::SetLivePusherEngineFactoryForTesting(nullptr);
    // The wait comes before the reset, so that a fetch still running does not write its result
    // into a manager that was already reset.
    avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000);
    avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
    avcore::CommonParams::GetInstance()->ResetForTesting();
  }

  struct Seen {
    // Kept only to compare addresses; the record can outlive the pusher, so it must not be
    // dereferenced.
    TovaLivePusher* pusher;
    int event;
    std::string thread;
  };
  // Looks through everything recorded so far, so an event that arrived before the call counts too.
  // Gives false after 10 s without a match.
  bool WaitForEvent(int event) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& s : events_) {
        if (s.event == event) return true;
      }
      return false;
    });
  }

  api_testing::TempHome home_;
  std::shared_ptr<engine_testing::CallTrace> trace_ = std::make_shared<engine_testing::CallTrace>();
  // Guards events_, render_ and bolt_, which are written from callbacks and read by the test
  // thread.
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Seen> events_;
  // The last render created. Being shared, it stays usable for a test even if the engine lets go
  // of its own reference.
  std::shared_ptr<engine_testing::FakeRenderPlugin> render_;
  std::shared_ptr<engine_testing::FakeBoltPusherPlugin> bolt_;
};

// The facade's filter and detector functions, its audio observer and its
// messages reach the engine's bridges and plugins.
TEST_F(TovaLivePusherRealEngine, CallbacksAndMessagesReachTheEngine) {
  api_testing::LogCapture log;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  // This local reference has to last as long as the calls are expected, because registering the
  // recorder does not keep it alive.
  auto delegates = std::make_shared<api_testing::RecordingDelegates>();
  pusher->setInfoDelegate(delegates);
  auto view = plat::View::Create(plat::MakeRect(0, 0, 544, 960));
  ASSERT_EQ(pusher->startPreview(view), 0);
  ASSERT_TRUE(delegates->WaitFor("onPreviewStarted"));
  std::shared_ptr<engine_testing::FakeRenderPlugin> render;
  {
    // Only the pointer is copied under the lock; the checks below run without it, so callbacks
    // that need lock_ are not held up.
    std::lock_guard<std::mutex> l(lock_);
    render = render_;
  }
  ASSERT_TRUE(render);
  auto filter = std::dynamic_pointer_cast<avcore::CustomFilter>(render->custom_beauty());
  ASSERT_TRUE(filter);
  // Stored with the facade as the context: the registration answered 0.
  EXPECT_EQ(filter->context(), api::CallContext(pusher.get()));

  trace_->Clear();
  // Even a null delegate registers the engine's observer, once; the trace was cleared just before,
  // so registrations made during creation or preview do not count.
  pusher->setAudioSampleDelegate(nullptr);
  EXPECT_EQ(trace_->Count("RegisterAudioDataObserver", "audio_device0"), 1);

  ASSERT_EQ(pusher->startPushWithURL("rtmp://127.0.0.1:1935/live/s"), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushStarted"));
  trace_->Clear();
  EXPECT_EQ(pusher->sendMessage("hi", 3, 20, true), 0);
  EXPECT_EQ(trace_->Count("PusherAddSeiInfoReq", "RtmpPusher12"), 1);

  // The pusher is torn down before the log is searched, so messages logged during teardown are
  // covered as well.
  pusher.reset();
  for (const char* name : {"SetCustomFilterCallbacks", "SetCustomDetectorCallbacks",
                           "SetAudioDataObserver", "AddSeiInfo"}) {
    EXPECT_EQ(log.Count(std::string(name) + " is not available in this engine build"), 0) << name;
  }
}

// A real-time push of the application's stream; an application reconnect
// waits on the engine queue (the fake publisher holds it 10 s unless told
// otherwise, as its wait between attempts would) when an error lets the
// application stop. stopPush, whose stream stop runs on that queue, returns
// within 200 ms, measured on the test's clock.
TEST_F(TovaLivePusherRealEngine, StopPushDuringARealTimeReconnectReturnsAtOnce) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setExternMainStream(true);
  auto pusher = TovaLivePusher::initWithStreamingConfig(config);
  ASSERT_TRUE(pusher);
  const std::string url = "bolt://127.0.0.1/live/s";
  ASSERT_EQ(pusher->startPushWithURL(url), 0);
  std::shared_ptr<engine_testing::FakeBoltPusherPlugin> bolt;
  {
    std::lock_guard<std::mutex> l(lock_);
    bolt = bolt_;
  }
  ASSERT_TRUE(bolt);
  // Set before the reconnect is requested; otherwise the reconnect could pass through the
  // publisher before the hold applies.
  bolt->HoldReconnects(std::chrono::seconds(10));
  // The status is fed in by hand, because the fixture switches on announcements for the RTMP fake
  // only. 5 is the status the preview-and-push test reads after onPushStarted.
  pusher->pusherTypeChangedWithStatus(5);  // the push runs
  ASSERT_EQ(pusher->reconnectPushAsync(url), 0);
  // The stop must find the reconnect already occupying the engine queue. Without this wait
  // stopPush could get there first and the timing would prove nothing.
  ASSERT_TRUE(bolt->WaitUntilReconnectHeld(std::chrono::seconds(10)));
  pusher->pusherTypeChangedWithStatus(11);  // an error meanwhile
  // The stop's work: this thread's, the engine queue's, whose held
  // reconnect ends before it runs the stream stop, and the publisher's
  // queue's.
  const test_support::OwnTimeStopwatch watch(
      test_support::ThreadsNamedAnyOf({"live_pusher_tid", "BoltPusher11_tid"}));
  // Both named threads must have been found, or the measurement would leave out part of the stop's
  // work.
  ASSERT_GE(watch.Threads().size(), 2u);
  EXPECT_EQ(pusher->stopPush(), 0);
  EXPECT_LT(watch.UnexcusedMs(), 200) << watch.Text();
  // The two counts belong together: the held reconnect was aborted once, and the stream stop
  // queued behind it still ran, also once.
  EXPECT_EQ(trace_->Count("AbortReconnect", "BoltPusher11"), 1);
  EXPECT_EQ(trace_->Count("PusherStopReq", "BoltPusher11"), 1);
  pusher->destory();
}

// A pusher that has only been created: its status and the common parameters are there as soon as
// initWithConfig returns, while the initialised event comes later on the engine's thread and has
// to be waited for.
TEST_F(TovaLivePusherRealEngine, CreationReachesStatusOneAndTheInitialisedEvent) {
  api_testing::LogCapture log;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  EXPECT_EQ(peer.statusMonitor()->pushStatus(), 1);
  EXPECT_EQ(log.Count("[TovaLivePusher]TovaLivePusher Init"), 1);
  // The process-wide common parameters got the crash directory and the
  // application's properties.
  const avcore::CommonParams* common = avcore::CommonParams::GetInstance();
  EXPECT_EQ(common->GetCacheLogPath(), home_.path() + "/Library/Caches/TovaLivePusher_Crash");
  const auto params = common->GetParams();
  for (const char* key : {"unique_id", "device_id", "app_id", "app_n", "app_v", "osn", "osv",
                          "brand", "den", "build_info"}) {
    EXPECT_EQ(params.count(key), 1u) << key;
  }
  // at() throws for an absent key, and the EXPECT in the loop above does not end the test, so a
  // missing osv shows up here as an exception.
  EXPECT_EQ(params.at("osv"), "16.0");
  // Created, not previewing: the engine leaves the record as made.
  const auto stats = pusher->getLivePushStatusInfo();
  ASSERT_TRUE(stats);
  // The whole string is compared, so adding, renaming or reordering an entry breaks this test.
  // Only lach, laprf, lvgs and lvect start with something other than 0.
  EXPECT_EQ(stats->reportSlsStr,
            "lisp:0,lpause:0,lvsr:0,lvbr:0,lvcfps:0,lrps:0,lvfps:0,lvps:0,lvw:0,lvh:0,lasr:0,"
            "labr:0,laspr:0,lach:1,laprf:2,ldvf:0,ldaf:0,luvf:0,luaf:0,llvf:0,llaf:0,ltgop:0,"
            "lcrtr:0,ldisc:0,lvfq:0,lafq:0,lmxvp:0,lmxap:0,lvcud:0,lacud:0,lvupts:0,laupts:0,"
            "laps:0,lttus:0,ltsus:0,lvaint:0,lkpts:0,lvgs:2,lvqp:0,lvpt:0,lvet:0,"
            "lvect:h264_hard,lvebn:0,laect:0,lrtt:0,lvls:0,lals:0,lvrsr:0,larsr:0,lacv:0,lamv:0,"
            "lcapdelay:0,lencdelay:0,lsenddelay:0,ltotaldelay:0");
  EXPECT_EQ(stats->videoGop, 2);
  EXPECT_EQ(stats->channel, 1);
  // The literal does not fit a 32-bit int and is therefore unsigned; the cast gives -268238335,
  // the form in which the int event arrives.
  const int initialised = static_cast<int>(0xF0030201);
  ASSERT_TRUE(WaitForEvent(initialised));
  {
    std::lock_guard<std::mutex> l(lock_);
    // Each initialised event is checked, not just the first, so a repeat from another thread or
    // pusher would fail as well.
    for (const auto& s : events_) {
      if (s.event != initialised) continue;
      EXPECT_EQ(s.pusher, pusher.get());
      EXPECT_EQ(s.thread, "live_pusher_tid");
    }
  }
  pusher.reset();
}

// Another application thread still holds the engine (inside an operation)
// while the pusher is torn down during an event's delivery: the teardown
// returns only after that delivery, so no delegate call comes later.
TEST_F(TovaLivePusherRealEngine, TeardownWaitsForTheEventBeingDelivered) {
  api_testing::LogCapture log;
  const int initialised = static_cast<int>(0xF0030201);
  // Three signals order the two sides: entered says the delivery has begun, release lets it go on,
  // and finished says it has noted whether the teardown had already returned.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  std::atomic<bool> torn_down{false};
  std::atomic<bool> delivered_after_teardown{false};
  std::atomic<int> held_events{0};
  // Replaces the fixture's observer, so events_ stays empty in this test. It captures locals by
  // reference, which is why the test must not return before finished is set.
  TovaLivePusher::setEngineEventObserverForTesting([&](TovaLivePusher*, int event) {
    // Other events return before the counter is touched. A second initialised event must return as
    // well, since setting a promise twice throws.
    if (event != initialised || held_events++ > 0) return;
    entered.set_value();
    released.wait();
    delivered_after_teardown = torn_down.load();
    finished.set_value();
  });
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  entered.get_future().wait();
  // With this second owner, destory() cannot run the engine's destructor by dropping the last
  // reference, so a wait seen below belongs to the teardown itself.
  std::shared_ptr<api::LivePusherEngine> held = TovaLivePusherTestPeer(pusher.get()).sharedEngine();
  // On a thread of its own because destory() is expected to block until the delivery ends, and the
  // delivery ends only when this thread releases it.
  std::thread application([&] {
    pusher->destory();
    torn_down = true;
  });
  // Released once the teardown returned or is seen waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a teardown that neither returns nor logs its wait from hanging the test:
  // after 10 s the delivery is released anyway.
  while (!torn_down.load() && log.Count("waits for the event delivery in flight") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  release.set_value();
  application.join();
  finished.get_future().wait();
  // If destory() returned early, torn_down would be true before the release and the observer would
  // have stored true. If it waits, torn_down is still false when the observer reads it, because
  // destory() returns only after the observer does.
  EXPECT_FALSE(delivered_after_teardown.load());
  pusher.reset();
  // The engine's last outside reference is dropped after the pusher has gone.
  held.reset();
}

// The main road through the real engine: preview, push, stop, teardown,
// with the confirmations reaching the delegates on the engine's thread.
TEST_F(TovaLivePusherRealEngine, PreviewAndPushControlWithDelegateCalls) {
  api_testing::LogCapture log;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  auto delegates = std::make_shared<api_testing::RecordingDelegates>();
  // One recorder takes all three roles, so its call list gives a single order across info, network
  // and error calls.
  pusher->setInfoDelegate(delegates);
  pusher->setNetworkDelegate(delegates);
  pusher->setErrorDelegate(delegates);
  auto view = plat::View::Create(plat::MakeRect(0, 0, 544, 960));

  // A result of 0 means only that the request was accepted. The status is read after the matching
  // delegate call, here and at each later step: 3 previewing, 5 pushing, 3 again, 1 when the
  // preview has stopped and 0 once destroyed.
  ASSERT_EQ(pusher->startPreview(view), 0);
  ASSERT_TRUE(delegates->WaitFor("onPreviewStarted"));
  EXPECT_EQ(pusher->getLiveStatus(), 3);
  TovaLivePusherTestPeer peer(pusher.get());
  auto display = peer.displayView();
  ASSERT_TRUE(display);
  // The pusher draws into a view of its own placed inside the application's view; its drawable is
  // 544 wide, the same as the view created above.
  EXPECT_EQ(display->superview(), view);
  ASSERT_TRUE(display->layer().glLayer);
  EXPECT_EQ(display->layer().glLayer->drawable_width(), 544);

  api_testing::NetworkTimeSandbox network_time;  // the push carries auth_key
  const std::string url = "rtmp://127.0.0.1:1935/live/stream1?auth_key=1700000000-0-0-abc";
  ASSERT_EQ(pusher->startPushWithURL(url), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushStarted"));
  EXPECT_EQ(pusher->getLiveStatus(), 5);
  EXPECT_TRUE(pusher->isPushing());
  // Pushing: the engine fills the record.
  const auto stats = pusher->getLivePushStatusInfo();
  ASSERT_TRUE(stats);
  // A starts-with check: lisp is now 1, where a pusher that was only created reports 0. The rest
  // of the record varies during a push and is left alone.
  EXPECT_EQ(stats->reportSlsStr.rfind("lisp:1,lpause:0,", 0), 0u) << stats->reportSlsStr;
  EXPECT_EQ(stats->publishType, 1);
  // The application gets back the full URL, auth_key included; the masking checked at the end
  // concerns the log only.
  EXPECT_EQ(pusher->getPushURL(), url);

  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushStoped"));
  EXPECT_EQ(pusher->getLiveStatus(), 3);
  EXPECT_FALSE(pusher->isPushing());
  ASSERT_EQ(pusher->stopPreview(), 0);
  ASSERT_TRUE(delegates->WaitFor("onPreviewStoped"));
  EXPECT_EQ(pusher->getLiveStatus(), 1);
  for (const auto& c : delegates->Calls()) {
    EXPECT_EQ(c.thread, "live_pusher_tid") << c.method;
    EXPECT_EQ(c.pusher, pusher.get());
  }
  // The complete list is compared, so an unexpected error or network call on the same recorder
  // fails the test too.
  EXPECT_EQ(delegates->Methods(), (std::vector<std::string>{"onPreviewStarted", "onPushStarted",
                                                            "onPushStoped", "onPreviewStoped"}));
  // No real-time push: no trace id.
  EXPECT_EQ(pusher->getTraceId(), "");

  pusher->destory();
  EXPECT_EQ(pusher->getLiveStatus(), 0);
  EXPECT_FALSE(pusher->isPushing());
  // After destory() the object may still be called: queries give their idle values and operations
  // are refused with -4.
  EXPECT_EQ(pusher->startPreview(view), -4);
  // Searched after destory(), so the lines written by start, stop and teardown are all covered.
  // Neither the key nor the stream name may appear in them.
  for (const auto& e : log.Entries()) {
    EXPECT_EQ(e.text.find("auth_key"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("stream1"), std::string::npos) << e.text;
  }
}

// Restart, pause, resume, reconnect and the trace id reach the engine, whose
// plugin calls show in the fakes' trace.
TEST_F(TovaLivePusherRealEngine, RunTimeControlsReachTheEngine) {
  api_testing::LogCapture log;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  auto delegates = std::make_shared<api_testing::RecordingDelegates>();
  pusher->setInfoDelegate(delegates);
  auto view = plat::View::Create(plat::MakeRect(0, 0, 544, 960));
  ASSERT_EQ(pusher->startPreview(view), 0);
  ASSERT_TRUE(delegates->WaitFor("onPreviewStarted"));
  const std::string url = "rtmp://127.0.0.1:1935/live/s";
  ASSERT_EQ(pusher->startPushWithURL(url), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushStarted"));
  auto count = [this](const std::string& call, const std::string& plugin) {
    return trace_->Count(call, plugin);
  };

  // Cleared before each operation, so the counts that follow belong to that operation alone.
  trace_->Clear();
  EXPECT_EQ(pusher->restartPush(), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushRestart"));
  // The publisher may be told to stop more than once during a restart, so only a minimum is
  // checked; the capture stop and the new start must each happen exactly once.
  EXPECT_GE(count("StopWorking", "RtmpPusher12"), 1);
  EXPECT_EQ(count("CaptureStop", "VideoCapture4"), 1);
  EXPECT_EQ(count("Start", "RtmpPusher12"), 1);

  trace_->Clear();
  EXPECT_EQ(pusher->pause(), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushPaused"));
  EXPECT_EQ(count("CapturePause", "VideoCapture4"), 1);
  // at(0) throws when no such call was traced, so a pause that never reaches the render fails here
  // instead of reading past the end.
  EXPECT_EQ(trace_->Calls("DisplayPushImage", "VideoRender6").at(0).args, "1,0");

  trace_->Clear();
  EXPECT_EQ(pusher->resume(), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushResumed"));
  EXPECT_EQ(count("SwitchEncoderType", "video_encoder5"), 1);
  EXPECT_EQ(count("CaptureResume", "VideoCapture4"), 1);

  trace_->Clear();
  EXPECT_EQ(pusher->reconnectPushAsync(url), 0);
  // reconnectPushAsync can return before the publisher is called, and no delegate call is awaited
  // for it, so the test waits on the trace itself.
  ASSERT_TRUE(trace_->WaitUntil([](const std::vector<engine_testing::TraceEntry>& entries) {
    for (const auto& e : entries) {
      if (e.call == "Reconnect") return true;
    }
    return false;
  }));
  EXPECT_EQ(trace_->Calls("Reconnect", "RtmpPusher12").at(0).args, url);

  // The push is still running here, but over RTMP, and the trace id stays empty.
  EXPECT_EQ(pusher->getTraceId(), "");
  pusher.reset();
  // Other operations of this engine build may still be missing.
  for (const char* name : {"ReconnectPush", "Restart", "Pause", "Resume", "GetTraceId"}) {
    EXPECT_EQ(log.Count(std::string(name) + " is not available in this engine build"), 0) << name;
  }
  // Shows that the empty id above was a real answer and not a refusal for being asked in the wrong
  // state.
  EXPECT_EQ(log.Count("GetTraceId invalid state"), 0);
}

// A watermark added before any preview is counted although the engine
// refuses it (and frees its pixels); while previewing it reaches the render,
// and so do snapshot requests, whose pictures come back as images.
TEST_F(TovaLivePusherRealEngine, WatermarksAndSnapshotsReachTheRender) {
  api_testing::LogCapture log;
  auto image = plat::Image::Create(64, 32);
  const std::string png = home_.path() + "/mark.png";
  ASSERT_TRUE(image->WritePng(png));
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  // The result is 0 and the count goes up although the engine turns the watermark down; only the
  // log tells of the refusal.
  EXPECT_EQ(pusher->addWatermarkWithPath(png, 0.1, 0.1, 0.2), 0);
  EXPECT_EQ(TovaLivePusherTestPeer(pusher.get()).watermarkCount(), 1);
  EXPECT_GE(log.Count("AddWaterMarkBuffer() invalid state"), 1);

  auto delegates = std::make_shared<api_testing::RecordingDelegates>();
  auto frames = std::make_shared<api_testing::RecordingFrameDelegates>();
  pusher->setInfoDelegate(delegates);
  pusher->setSnapshotDelegate(frames);
  auto view = plat::View::Create(plat::MakeRect(0, 0, 544, 960));
  ASSERT_EQ(pusher->startPreview(view), 0);
  ASSERT_TRUE(delegates->WaitFor("onPreviewStarted"));
  // Cleared once the preview runs, so the single buffer expected below is that of the second
  // watermark.
  trace_->Clear();
  EXPECT_EQ(pusher->addWatermarkWithPath(png, 0.1, 0.1, 0.2), 0);
  const auto buffers = trace_->Calls("AddWatermarkByBuffer", "VideoRender6");
  ASSERT_EQ(buffers.size(), 1u);
  // Only the first nine characters are compared: 64,32 is the size of the image written above, and
  // what follows the third number is not checked.
  EXPECT_EQ(buffers[0].args.substr(0, 9), "64,32,64,");
  pusher->setWatermarkVisible(false);
  EXPECT_EQ(trace_->Count("SetWaterMarkVisible", "VideoRender6"), 1);

  pusher->snapshot(2, 100);
  EXPECT_EQ(trace_->Calls("Snapshot", "VideoRender6").at(0).args, "2,100");
  std::shared_ptr<engine_testing::FakeRenderPlugin> render;
  {
    std::lock_guard<std::mutex> l(lock_);
    render = render_;
  }
  ASSERT_TRUE(render);
  // Stands in for a picture read back by the render: four bytes a pixel, so a row takes 544 * 4 =
  // 2176 bytes and 960 rows take 2088960.
  auto picture = std::make_shared<avcore::SnapshotImage>();
  picture->width = 544;
  picture->height = 960;
  picture->stride = 544 * 4;
  picture->rgba.assign(544u * 4 * 960, 0x7f);
  ASSERT_TRUE(render->DeliverSnapshot(std::move(picture)));
  // The image arrives on another thread than the one that delivers it here, so the test has to
  // wait before reading the recorder.
  ASSERT_TRUE(frames->WaitFor("onSnapshot", 1));
  EXPECT_EQ(frames->Texts(), (std::vector<std::string>{"onSnapshot 544x960"}));
  EXPECT_EQ(frames->Calls()[0].thread, "global_queue");
  frames->Clear();
  pusher->stopPreview();
  pusher.reset();
}

// A push start from the initialised status previews without a view first.
TEST_F(TovaLivePusherRealEngine, PushWithoutPreviewStartsAViewlessPreview) {
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  auto delegates = std::make_shared<api_testing::RecordingDelegates>();
  pusher->setInfoDelegate(delegates);
  // No view was ever given, so the pusher has to start the preview by itself before it can push.
  ASSERT_EQ(pusher->startPushWithURL("rtmp://127.0.0.1:1935/live/s"), 0);
  ASSERT_TRUE(delegates->WaitFor("onPushStarted"));
  ASSERT_EQ(pusher->stopPush(), 0);
  // Only stopPush was called, yet the preview ends as well, because the push had started it. The
  // status therefore falls back to 1, not to 3 as it does when the application started the preview
  // itself.
  ASSERT_TRUE(delegates->WaitFor("onPreviewStoped"));
  // The engine's preview stop ends the push first.
  EXPECT_EQ(delegates->Methods(), (std::vector<std::string>{"onPreviewStarted", "onPushStarted",
                                                            "onPushStoped", "onPreviewStoped"}));
  EXPECT_EQ(pusher->getLiveStatus(), 1);
  pusher.reset();
}

}  // namespace
