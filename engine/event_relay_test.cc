// The engine's event relay, driven by fake plugins raising messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/native_live_pusher.h"
#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "foundation/pusher_event_code.h"
#include "foundation/pusher_msgs.h"

namespace engine {
namespace {

using engine_testing::CallTrace;
using engine_testing::FakeAudioDevicePlugin;
using engine_testing::FakeCapturePlugin;
using engine_testing::FakeLivePlayerPlugin;
using engine_testing::FakeRtmpPusherPlugin;
using engine_testing::FakeVideoEncoderPlugin;
using engine_testing::LogCapture;
using engine_testing::MakeFakePluginFactory;
using engine_testing::RecordingCallback;

// Event codes are unsigned while the callback reports ids as int, so comparisons go through this
// cast.
constexpr int Id(uint32_t code) { return static_cast<int>(code); }

// An event context that holds its delivery until released and notes whether
// it was used after its owner freed it.
struct HeldContext {
  NativeLivePusher* engine = nullptr;
  bool reset_inside = false;  // resets the context from within the delivery
  std::promise<void> entered;
  std::promise<void> release;
  // Built from the promise above, so it must stay declared after `release`.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> freed{false};
  std::atomic<bool> used_after_free{false};
  std::atomic<int> deliveries{0};

  // Runs as the engine's event callback. The first delivery either resets the context from inside
  // or parks until the test releases it.
  static void OnEvent(int, avcore::LivePusherCallbackData&, void* context) {
    auto* self = static_cast<HeldContext*>(context);
    // Later deliveries are just counted. Going on would call set_value on `entered` a second time,
    // which throws.
    if (self->deliveries++ > 0) return;
    if (self->reset_inside) {
      self->engine->ResetEventNotifyContext();
      return;
    }
    self->entered.set_value();
    self->released.wait();
    // `freed` is a flag rather than a real deallocation, so it can still be read here after the
    // owner has "freed" the context.
    self->used_after_free = self->freed.load();
  }
};

// Builds an engine whose plugins are fakes, registers `events_` as its callback and keeps a typed
// pointer to each fake so that tests can raise messages as that plugin. What the engine does to
// the plugins is read back from `trace_`, what it reports to the application from `events_`.
class EventRelayTest : public ::testing::Test {
 protected:
  EventRelayTest()
      : trace_(std::make_shared<CallTrace>()),
        engine_(std::make_unique<NativeLivePusher>(MakeFakePluginFactory(trace_))),
        peer_(engine_.get()) {
    engine_->InitEventNotify(events_.function(), events_.context());
    peer_.FillAllSlots();
    // These casts are unchecked: each slot must hold the fake type named here, which is why the
    // engine is built with the fake factory.
    device_ = std::static_pointer_cast<FakeAudioDevicePlugin>(peer_.audio_device().Get());
    capture_ = std::static_pointer_cast<FakeCapturePlugin>(peer_.capture().Get());
    encoder_ = std::static_pointer_cast<FakeVideoEncoderPlugin>(peer_.video_encoder().Get());
    rtmp_ = std::static_pointer_cast<FakeRtmpPusherPlugin>(peer_.rtmp_pusher().Get());
    player_ = std::static_pointer_cast<FakeLivePlayerPlugin>(peer_.live_player().Get());
  }
  // Lets go of the fixture's plugin references first, so that they do not keep a fake alive past
  // the engine.
  ~EventRelayTest() override {
    device_.reset();
    capture_.reset();
    encoder_.reset();
    rtmp_.reset();
    player_.reset();
    engine_.reset();
  }

  // Returns after everything posted to the engine queue so far has run.
  void Drain() {
    // The task is posted behind whatever is already queued and waited for, so its return means the
    // earlier work is done. Work posted later by another thread is not covered.
    peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Drain"), true, [] { return 0; });
  }
  // The ids pile up over a whole test. Reading them removes nothing, so later checks see the
  // earlier events too.
  std::vector<int> DrainedIds() {
    Drain();
    return events_.Ids();
  }

  // Member order matters: `engine_` is built from `trace_` and `peer_` from `engine_`. `events_`
  // comes first and so is destroyed last, after the engine that holds its context.
  RecordingCallback events_;
  std::shared_ptr<CallTrace> trace_;
  std::unique_ptr<NativeLivePusher> engine_;
  NativeLivePusherTestPeer peer_;
  std::shared_ptr<FakeAudioDevicePlugin> device_;
  std::shared_ptr<FakeCapturePlugin> capture_;
  std::shared_ptr<FakeVideoEncoderPlugin> encoder_;
  std::shared_ptr<FakeRtmpPusherPlugin> rtmp_;
  std::shared_ptr<FakeLivePlayerPlugin> player_;
};

TEST_F(EventRelayTest, EventsArriveInOrderOnTheEngineQueue) {
  // Raised from two plugin queues and the test thread, one at a time.
  for (uint32_t i = 0; i < 30; ++i) {
    // Ten events from each of three sources, interleaved, so a relay that kept order just within
    // one plugin would fail the check below.
    switch (i % 3) {
      case 0:
        capture_->RaiseExEvent(avcore::kPreviewStarted, i, i + 1, 5, "a", "b");
        break;
      case 1:
        rtmp_->RaiseEventNotify(avcore::kPushStarted, i);
        break;
      default:
        device_->RaiseCaptureEvent(avcore::kMicrophoneOpened);
        break;
    }
  }
  const auto ids = DrainedIds();
  ASSERT_EQ(ids.size(), 30u);
  const auto got = events_.Events();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].thread, "live_pusher_tid");
    // The order of this array mirrors the switch above: remainder 0 is the capture event, 1 the
    // publisher's, 2 the device's.
    const int expected[] = {Id(avcore::kPreviewStarted), Id(avcore::kPushStarted),
                            Id(avcore::kMicrophoneOpened)};
    EXPECT_EQ(got[i].id, expected[i % 3]) << i;
  }
  // An event message carries its parameters, value and texts.
  EXPECT_EQ(got[3].data.param0, 3u);
  // Index 3 is the second capture event (3 % 3 is 0), raised with i = 3, hence param0 is 3 and
  // param1 is i + 1 = 4.
  EXPECT_EQ(got[3].data.param1, 4u);
  EXPECT_EQ(got[3].data.value, 5u);
  EXPECT_EQ(got[3].data.text1, "a");
  EXPECT_EQ(got[3].data.text2, "b");
}

TEST_F(EventRelayTest, PublisherEventsCarryTheirParameters) {
  // The first frame's send delays (audio, video) reach the callback.
  rtmp_->Raise(std::make_shared<avcore::EventNotifyReq>(avcore::kFirstFrameSent, 120, 340, 7, 8));
  // Asserted rather than expected, because the next line indexes the first event.
  ASSERT_EQ(DrainedIds(), std::vector<int>{Id(avcore::kFirstFrameSent)});
  const auto got = events_.Events()[0].data;
  EXPECT_EQ(got.param0, 120u);
  EXPECT_EQ(got.param1, 340u);
  EXPECT_EQ(got.param2, 7u);
  EXPECT_EQ(got.param3, 8u);
}

TEST_F(EventRelayTest, DeliveriesAreNamedTasks) {
  std::vector<std::pair<std::string, std::string>> built;
  // Records the name and origin of the tasks the observer is shown. Drain posts a task as well,
  // yet one entry is expected, so that one must not show up here.
  peer_.SetTaskObserver([&](const avcore::CoreTask& task) {
    built.emplace_back(task.name(), task.location());
  });
  rtmp_->RaiseEventNotify(avcore::kPushStarted);
  Drain();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].first, "ExternMsgProcess");
  // rfind with position 0 tests for a prefix, which leaves the line number after the colon free to
  // change.
  EXPECT_EQ(built[0].second.rfind("PluginMsgProcess@native_live_pusher.cc:", 0), 0u)
      << built[0].second;
}

TEST_F(EventRelayTest, EventsFromPluginThreadsArriveOnTheEngineQueue) {
  rtmp_->RaiseOnQueue(std::make_shared<avcore::EventNotifyReq>(avcore::kConnectionLost));
  // The message is raised on the plugin's own queue, so a Drain here could finish before the event
  // has even been posted. Waiting for the id avoids that race.
  ASSERT_TRUE(events_.WaitForId(Id(avcore::kConnectionLost)));
  EXPECT_EQ(events_.Events()[0].thread, "live_pusher_tid");
}

TEST_F(EventRelayTest, MessageTypesWithoutEvent) {
  LogCapture log;
  // Accepted with 0 although no event comes of it, unlike the two messages below, which are
  // refused with -2.
  EXPECT_EQ(device_->Raise(std::make_shared<avcore::AudioEncoderStateRsp>(5)), 0);
  EXPECT_EQ(rtmp_->RaiseBoltQosBitrateUpdate(), -2);
  // Counted before the next raise, so the figure covers just the two messages above.
  EXPECT_EQ(log.Count("msg type is unknow!"), 1);
  // Another type without handler.
  EXPECT_EQ(device_->Raise(std::make_shared<avcore::PluginMsg>(16)), -2);
  EXPECT_TRUE(log.Contains("event callback, evt.id=65534"));
  // The log line above is no proof of a delivery: the callback must have received nothing from the
  // three messages.
  EXPECT_TRUE(DrainedIds().empty());
}

TEST_F(EventRelayTest, NullMessage) {
  LogCapture log;
  EXPECT_EQ(engine_->PluginMsgProcess(nullptr), -2);
  EXPECT_EQ(engine_->micro_core()->SendExternMsg(nullptr), -2);
  // Both entry points refuse null with -2, but the two calls together may log this line just once.
  EXPECT_EQ(log.Count("input is error in PluginMsgProcess"), 1);
}

// Uses no fixture, since EventRelayTest registers a callback in its constructor. The context is
// non-null, so it is the missing function that turns the -2 this message type gets in
// MessageTypesWithoutEvent into 0.
TEST(EventRelayNoCallbackTest, TypeFifteenWithoutCallbackIsSilent) {
  auto trace = std::make_shared<CallTrace>();
  NativeLivePusher engine(MakeFakePluginFactory(trace));
  int context = 0;
  engine.InitEventNotify(nullptr, &context);
  LogCapture log;
  EXPECT_EQ(engine.PluginMsgProcess(std::make_shared<avcore::BoltQosBitrateUpdateMsg>()), 0);
  EXPECT_FALSE(log.Contains("msg type is unknow!"));
}

// Walks through what a restart lets through. Swallowed events leave the restarting flag set, while
// an event of the live-push range is delivered and clears it. The flag is therefore checked after
// each step, and set again before the next one that needs it.
TEST_F(EventRelayTest, RestartFiltering) {
  peer_.SetRestarting(true);
  device_->RaiseCaptureEvent(avcore::kMicrophoneOpenFailed);
  EXPECT_TRUE(DrainedIds().empty());
  EXPECT_TRUE(peer_.restarting());
  // Below the live-push range and above it: swallowed.
  capture_->RaiseEventNotify(avcore::kCameraClosed);
  rtmp_->RaiseEventNotify(avcore::kReconnectStarted);
  EXPECT_TRUE(DrainedIds().empty());
  EXPECT_TRUE(peer_.restarting());

  // A failed reconnect passes under its own id and ends the restart.
  rtmp_->RaiseEventNotify(avcore::kPushReconnectFailed);
  EXPECT_EQ(DrainedIds(), std::vector<int>{Id(avcore::kPushReconnectFailed)});
  EXPECT_FALSE(peer_.restarting());

  peer_.SetRestarting(true);
  // During a restart the start of the push is reported as kPushRestarted instead. The first id in
  // the expected list is left over from the step before.
  rtmp_->RaiseEventNotify(avcore::kPushStarted);
  EXPECT_EQ(DrainedIds(),
            (std::vector<int>{Id(avcore::kPushReconnectFailed), Id(avcore::kPushRestarted)}));
  EXPECT_FALSE(peer_.restarting());

  // A capture event of the live-push range also ends the restart.
  peer_.SetRestarting(true);
  device_->RaiseCaptureEvent(avcore::kRtmpNetworkBase);
  EXPECT_EQ(DrainedIds().back(), Id(avcore::kRtmpNetworkBase));
  EXPECT_FALSE(peer_.restarting());

  // Outside a restart everything passes unchanged.
  rtmp_->RaiseEventNotify(avcore::kPushStarted);
  device_->RaiseCaptureEvent(avcore::kMicrophoneOpenFailed);
  const auto ids = DrainedIds();
  // Compares the last two ids, as the list still holds those of the earlier steps.
  EXPECT_EQ(std::vector<int>(ids.end() - 2, ids.end()),
            (std::vector<int>{Id(avcore::kPushStarted), Id(avcore::kMicrophoneOpenFailed)}));
}

// The event that passes in the other tests is dropped while the engine's state is still
// kStateConstructing.
TEST_F(EventRelayTest, PublisherEventsNeedAConstructedEngine) {
  peer_.SetState(NativeLivePusher::kStateConstructing);
  rtmp_->RaiseEventNotify(avcore::kPushStarted);
  EXPECT_TRUE(DrainedIds().empty());
}

TEST_F(EventRelayTest, FrameRateRequests) {
  struct Case {
    uint32_t target;
    int32_t capture_fps;
    int32_t min_fps;
    bool paused;
    int32_t set_fps;  // -1: no change
    std::vector<int> ids;
  };
  const int changed = Id(avcore::kFrameRateChanged);
  const int low = Id(avcore::kLowPerformance);
  // The rows fit one rule: the new rate is the smaller of target and capture rate, less 2, and
  // nothing happens when that is not positive. Target 30 with capture 25 gives 23, target 4 gives
  // 2, and target 2 gives 0, so no change. kLowPerformance comes first when the new rate is below
  // minFps, as with 23 against 24, unless the engine is paused. A rate equal to minFps (2 against
  // 2) does not raise it.
  const Case cases[] = {
      {30, 25, 15, false, 23, {changed}},
      {30, 25, 24, false, 23, {low, changed}},
      {30, 25, 24, true, 23, {changed}},
      {20, 25, 15, false, 18, {changed}},
      {4, 25, 2, false, 2, {changed}},
      {4, 25, 15, false, 2, {low, changed}},
      {2, 25, 15, false, -1, {}},
      {30, 4, 1, false, 2, {changed}},
      {0, 25, 15, false, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "target " << c.target << " capture " << c.capture_fps
                                      << " minFps " << c.min_fps << " paused " << c.paused);
    // The trace is emptied for each row so that its counts and positions belong to that row. The
    // events cannot be treated this way, so their number is remembered instead.
    trace_->Clear();
    const size_t before = DrainedIds().size();
    capture_->core().Script("GetCaptureFps", c.capture_fps);
    peer_.config()->minFps = c.min_fps;
    peer_.SetPaused(c.paused);
    // The request is answered with 0 in each row, including those that change nothing.
    EXPECT_EQ(encoder_->RaiseVideoEncoderState(avcore::kVideoEncoderFrameRateRequest, c.target,
                                               0),
              0);
    Drain();
    const auto got = events_.Events();
    std::vector<int> ids;
    for (size_t i = before; i < got.size(); ++i) ids.push_back(got[i].id);
    EXPECT_EQ(ids, c.ids);
    const auto set = trace_->Calls("SetFrameRate", "VideoCapture4");
    if (c.set_fps < 0) {
      EXPECT_TRUE(set.empty());
      EXPECT_EQ(trace_->Count("ClearFrameQueue"), 0);
      // Without a change there is no new event, and got.back() below would belong to an earlier
      // row.
      continue;
    }
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args, std::to_string(c.set_fps));
    // The encoder's queued frames must be dropped before the capture rate changes, not after.
    EXPECT_LT(trace_->IndexOf("ClearFrameQueue", "video_encoder5"),
              trace_->IndexOf("SetFrameRate"));
    const auto& last = got.back();
    EXPECT_EQ(last.id, changed);
    // The change event carries the old rate and then the new one, 25 and 23 in the first row.
    EXPECT_EQ(last.data.param0, static_cast<uint32_t>(c.capture_fps));
    EXPECT_EQ(last.data.param1, static_cast<uint32_t>(c.set_fps));
    EXPECT_EQ(last.thread, "live_pusher_tid");
  }
}

TEST_F(EventRelayTest, FrameRateRequestWithoutCaptureOrEncoder) {
  // Empties the engine's slot. The fixture's own pointer keeps the fake alive, so it can still
  // raise messages.
  peer_.video_encoder().Set(nullptr);
  capture_->core().Script("GetCaptureFps", 25);
  encoder_->RaiseVideoEncoderState(avcore::kVideoEncoderFrameRateRequest, 30, 0);
  EXPECT_EQ(DrainedIds(), std::vector<int>{Id(avcore::kFrameRateChanged)});
  EXPECT_EQ(trace_->Count("ClearFrameQueue"), 0);
  // The missing encoder costs just the queue clearing; the capture rate is still changed and
  // reported.
  EXPECT_EQ(trace_->Count("SetFrameRate"), 1);

  peer_.capture().Set(nullptr);
  encoder_->RaiseVideoEncoderState(avcore::kVideoEncoderFrameRateRequest, 30, 0);
  // Still the one event from above: with no capture there is no rate to change, so nothing is
  // reported.
  EXPECT_EQ(DrainedIds().size(), 1u);
}

TEST_F(EventRelayTest, EncoderErrorBecomesABusinessEvent) {
  LogCapture log;
  // The last argument, 4242, is the encoder's return code and must turn up as encoderErrorRet in
  // the event's JSON text.
  encoder_->RaiseVideoEncoderState(avcore::kVideoEncoderInterrupted, 0, 4242);
  const auto ids = DrainedIds();
  ASSERT_EQ(ids, std::vector<int>{Id(avcore::kBizEvent)});
  const auto got = events_.Events()[0];
  EXPECT_EQ(got.data.text1, "videoEncoderError");
  EXPECT_EQ(got.data.value, 2u);
  EXPECT_EQ(got.data.text2, "{\"encoderErrorRet\":\"4242\",\"errCode\":\"268447750\"}");
  EXPECT_EQ(got.thread, "live_pusher_tid");
  EXPECT_TRUE(log.Contains("Video  Encode Error with H264"));

  // The log names the codec from the configuration at the time of the error: H264 before this
  // line, H265 once the value is 1.
  peer_.config()->videoHardEncoderCodec = 1;
  encoder_->RaiseVideoEncoderState(avcore::kVideoEncoderInterrupted, 0, 1);
  Drain();
  EXPECT_TRUE(log.Contains("Video  Encode Error with H265"));
}

TEST_F(EventRelayTest, RealtimeFallbackAlsoReportsBusinessEvent) {
  rtmp_->RaiseEventNotify(avcore::kRealtimePushUnavailable, 7);
  const auto ids = DrainedIds();
  // The business event comes first, ahead of the event that caused it. Its errCode is the 7 passed
  // to the raise.
  ASSERT_EQ(ids, (std::vector<int>{Id(avcore::kBizEvent), Id(avcore::kRealtimePushUnavailable)}));
  const auto got = events_.Events();
  EXPECT_EQ(got[0].data.text1, "lynxDownToRtmp");
  EXPECT_EQ(got[0].data.value, 2u);
  EXPECT_EQ(got[0].data.text2, "{\"errCode\":\"7\"}");

  // Reported even while a restart swallows the event itself.
  peer_.SetRestarting(true);
  peer_.SetState(NativeLivePusher::kStateCreated);
  rtmp_->RaiseEventNotify(avcore::kRealtimePushUnavailable, 8);
  // The list still holds the two ids of the first raise, so this one added two more.
  EXPECT_EQ(DrainedIds().size(), 4u);
}

TEST_F(EventRelayTest, BackgroundMusicPlayoutRequests) {
  // Not playing: only the format is recorded.
  device_->RaiseBgmRequest(1, 44100, 1764);
  Drain();
  EXPECT_EQ(peer_.bgm_channels(), 1);
  EXPECT_EQ(peer_.bgm_sample_rate(), 44100);
  EXPECT_EQ(trace_->Count("NeedMorePlayData"), 0);

  // From here on a request is also passed to the player, on the engine queue, with its three
  // numbers unchanged.
  peer_.SetBgmPlaying(true);
  EXPECT_EQ(device_->RaiseBgmRequest(2, 48000, 3840), 0);
  Drain();
  const auto calls = trace_->Calls("NeedMorePlayData", "LivePlayerPlugin2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "2,48000,3840");
  EXPECT_EQ(calls[0].thread, "live_pusher_tid");
  EXPECT_EQ(peer_.bgm_channels(), 2);
  EXPECT_EQ(peer_.bgm_sample_rate(), 48000);

  // Without a player the format is still recorded.
  peer_.live_player().Set(nullptr);
  device_->RaiseBgmRequest(1, 16000, 320);
  Drain();
  EXPECT_EQ(peer_.bgm_sample_rate(), 16000);
  // Still the single call from the playing step, since the trace is not cleared in this test.
  EXPECT_EQ(trace_->Count("NeedMorePlayData"), 1);
  EXPECT_TRUE(events_.Events().empty());
}

// With this option set the request is accepted but leaves no mark: even the format stays at 0,
// whereas the test above records it without a player.
TEST_F(EventRelayTest, BackgroundMusicIgnoredWithOutsidePlayer) {
  peer_.config()->useZenoPlayerForBGM = true;
  peer_.SetBgmPlaying(true);
  EXPECT_EQ(device_->RaiseBgmRequest(2, 48000, 3840), 0);
  Drain();
  EXPECT_EQ(trace_->Count("NeedMorePlayData"), 0);
  EXPECT_EQ(peer_.bgm_channels(), 0);
  EXPECT_EQ(peer_.bgm_sample_rate(), 0);
}

TEST_F(EventRelayTest, EngineRaisedEventsUseTheRelay) {
  // Five parameters come first, then the value: the fifth argument after the code lands in param4
  // and the sixth in `value`. The texts may be null.
  engine_->NotifyEvent(avcore::kEngineInitialised, 1, 2, 3, 4, 5, 6, nullptr, nullptr);
  ASSERT_EQ(DrainedIds(), std::vector<int>{Id(avcore::kEngineInitialised)});
  const auto got = events_.Events()[0];
  EXPECT_EQ(got.data.param4, 5u);
  EXPECT_EQ(got.data.value, 6u);
  EXPECT_EQ(got.data.text1, "");
}

TEST_F(EventRelayTest, ContextResetStopsQueuedDeliveries) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  // Occupies the engine queue so that whatever is raised next has to wait behind it. The captured
  // locals stay valid because Drain below returns after this task has run.
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Block"), false, [&] {
    blocking.set_value();
    released.wait();
    return 0;
  });
  // Makes sure the blocker is running before the events are raised.
  blocking.get_future().wait();
  capture_->RaiseExEvent(avcore::kPreviewStarted);
  rtmp_->RaiseEventNotify(avcore::kPushStarted);
  device_->RaiseCaptureEvent(avcore::kMicrophoneOpened);
  // The queue is still blocked here, so the reset must return without waiting for it. If it waited
  // for queued deliveries, the release below would never be reached.
  engine_->ResetEventNotifyContext();
  release.set_value();
  Drain();
  EXPECT_TRUE(events_.Events().empty());

  // Plugin events are still handled.
  capture_->core().Script("GetCaptureFps", 25);
  // Losing the callback must not stop the engine's own reaction: the capture rate is still set,
  // but nobody is told.
  encoder_->RaiseVideoEncoderState(avcore::kVideoEncoderFrameRateRequest, 30, 0);
  Drain();
  ASSERT_EQ(trace_->Count("SetFrameRate"), 1);
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(EventRelayTest, QueuedDeliveriesDoNotOutliveAContextReset) {
  // Deliveries still queued when the engine is destroyed run in its final
  // flush; after a context reset they must not reach the facade.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is captured by value, so the task needs nothing from the test's stack while the
  // engine is being destroyed.
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Block"), false, [released] {
    released.wait();
    return 0;
  });
  for (int i = 0; i < 3; ++i) capture_->RaiseExEvent(avcore::kPreviewStarted);
  engine_->ResetEventNotifyContext();
  // Released once the destruction has begun (its UnInit has logged).
  LogCapture log;
  // A separate thread has to release the queue, because this one is busy destroying the engine.
  // The deadline lets the release happen even if the log line never comes, so the test cannot hang
  // here.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.Contains("UnInit return invalid state") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    release.set_value();
  });
  // The fixture's references go first, as in its destructor, which then finds these pointers
  // already empty.
  capture_.reset();
  device_.reset();
  encoder_.reset();
  rtmp_.reset();
  player_.reset();
  engine_.reset();
  releaser.join();
  EXPECT_TRUE(events_.Events().empty());
}

// The facade frees its context once the reset returns, even while another
// application thread still holds the engine: a delivery already running
// must have finished by then.
TEST_F(EventRelayTest, ContextResetWaitsForTheDeliveryInFlight) {
  LogCapture log;
  HeldContext held;
  // Replaces the recording callback the fixture registered.
  engine_->InitEventNotify(&HeldContext::OnEvent, &held);
  capture_->RaiseExEvent(avcore::kPreviewStarted);
  // Without this wait the reset could run before the delivery starts, and there would be nothing
  // in flight to wait for.
  held.entered.get_future().wait();
  std::atomic<bool> reset{false};
  // The reset is expected to block until the delivery ends, so it needs its own thread. `freed` is
  // set before `reset`, so once the loop below sees `reset`, the delivery will see `freed` too.
  std::thread facade([&] {
    engine_->ResetEventNotifyContext();
    held.freed = true;
    reset = true;
  });
  // Released once the reset returned or is seen waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reset.load() && !log.Contains("waits for the event delivery in flight") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // If the reset came back too early, `freed` is already true when the delivery wakes, and
  // used_after_free records it.
  held.release.set_value();
  facade.join();
  // Lets the callback finish its last store before the flags are read and `held` leaves scope.
  Drain();
  EXPECT_FALSE(held.used_after_free.load());
  EXPECT_EQ(held.deliveries.load(), 1);
}

// The reset runs on the engine queue as part of the delivery itself, so waiting for the delivery
// in flight would be waiting for itself. This test would then hang.
TEST_F(EventRelayTest, ContextResetFromInsideTheDeliveryReturnsAtOnce) {
  HeldContext held;
  // Set before registering, as a delivery may use it as soon as an event is raised.
  held.engine = engine_.get();
  held.reset_inside = true;
  engine_->InitEventNotify(&HeldContext::OnEvent, &held);
  capture_->RaiseExEvent(avcore::kPreviewStarted);
  capture_->RaiseExEvent(avcore::kPreviewStarted);
  Drain();
  // Whether the second event was raised before or after the reset, it must not be delivered.
  EXPECT_EQ(held.deliveries.load(), 1);
}

}  // namespace
}  // namespace engine
