// Session events scripted through the simulator: interruptions, route and
// device changes, media resets, play-or-record changes and rate changes.
#include <atomic>

#include "audio/device/ios/device_test_fixture.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "audio/device/ios/rtc_audio_session_delegate_adapter.h"
#include "foundation/rtc_base/time_utils.h"
#include "platform/notify/notify.h"

namespace webrtc {
namespace ios_test {
namespace {

using plat::AudioSessionPortDescription;
using plat::AudioSessionRouteDescription;

// Scripts platform events against a device and checks four kinds of result: the state of the audio
// unit, the event types published to slot_, the log lines and the property keys. The fixture tests
// mostly start both directions, raise an event on the simulated session and call Flush() so that
// the device thread has handled it before anything is asserted. Device state is read through On(),
// which runs the lambda on that thread. Two plain tests need no running device: one checks how
// ports map to a route type, the other how adapter notifications become observer calls.
// ExpectFramesFlow() after a recovery proves that audio moves again, beyond what the state value
// shows.
class IosDeviceEventTest : public DeviceFixture {
 protected:
  plat::AudioSession& sim() { return plat::AudioSession::shared(); }
  bool Has(int type) {
    auto t = slot_.Types();
    return std::find(t.begin(), t.end(), type) != t.end();
  }
};

// An interruption takes the unit down to initialised but leaves Playing() and Recording() true.
// Those flags hold what the caller asked for, and they are why both directions are running again
// after the end without another start call.
TEST_F(IosDeviceEventTest, InterruptionBeginAndEndRestartTheUnit) {
  StartBoth();
  ExpectFramesFlow();
  // Drops the events that starting published, so the exact list comparisons below see only those
  // of the interruption.
  slot_.Clear();
  sim().beginInterruption();
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kInitialized);
  EXPECT_EQ(slot_.Types(), std::vector<int>{19});
  EXPECT_TRUE(On([this] { return device_->Playing() && device_->Recording(); }));
  EXPECT_TRUE(Db()->GetBool(true, "mic.bInterrupt", false));

  sim().endInterruption(true);
  Flush();
  EXPECT_EQ(logs_.Count("VPAU state: Initialized"), 1);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  // The fallback is the opposite of the expected value, so an absent key fails the check rather
  // than passing it.
  EXPECT_FALSE(Db()->GetBool(true, "mic.bInterrupt", true));
  EXPECT_TRUE(On([this] { return device_->Playing() && device_->Recording(); }));
  EXPECT_EQ(slot_.Types(), (std::vector<int>{19, 20}));
  ExpectFramesFlow();
}

TEST_F(IosDeviceEventTest, EndWhileKeyStillSetIsHandledASecondLater) {
  StartBoth();
  sim().beginInterruption();
  Flush();
  // The device thread's delays run on a clock the test steps; set and read
  // on that thread.
  std::atomic<int64_t> now_ms{0};
  On([&] {
    now_ms = rtc::TimeMillis();
    thread_.SetClockForTesting([&now_ms] { return now_ms.load(); });
  });
  // The session's end reaches the device while the key still says interrupted.
  On([this] {
    // The key is set and the end delivered in one task on the device thread, so no other message
    // can clear the key in between.
    Db()->SetBool(true, "mic.bInterrupt", true);
    device_->OnInterruptionEnd();
  });
  EXPECT_EQ(logs_.Count("Did not received Interruption ended notification, wait 1000ms. "), 1);
  // A due message runs once the thread looks again: two flushes.
  now_ms += 999;
  Flush();
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kInitialized);
  // 999 + 1 completes the 1000 ms wait. The check before this step shows that the unit does not
  // restart a millisecond early.
  now_ms += 1;
  Flush();
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  // The clock lambda holds a reference to the local now_ms, so it has to be removed before this
  // test returns.
  On([this] { thread_.SetClockForTesting(nullptr); });
  ExpectFramesFlow();
}

TEST_F(IosDeviceEventTest, SilenceHintAndAppActiveActAsInterruption) {
  StartBoth();
  sim().setSilenceSecondaryAudioHint(true);
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kInitialized);
  sim().setSilenceSecondaryAudioHint(false);
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  ExpectFramesFlow();

  sim().beginInterruption();
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kInitialized);
  // The platform never ends it; the application becoming active does.
  Db()->SetBool(true, "mic.bInterrupt", false);
  // No end was sent by the simulator. The key was cleared by hand, and the expected log line
  // reports the change from 1 to 0 that the device finds when this notification arrives.
  plat::NotificationCenter::defaultCenter().Post(plat::kApplicationDidBecomeActiveNotification,
                                                 nullptr);
  Flush();
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  EXPECT_EQ(logs_.Count("Treating as interruption  end. isInterrupted changed from 1 to 0."), 1);
  ExpectFramesFlow();
}

// Input and output decide the type together: headphones give 3 with a headset microphone but 6
// with the built-in one. A route without outputs, or with an output such as line out, falls back
// to 0.
TEST(RouteTypeTest, Classification) {
  auto port = [](const char* t) { return AudioSessionPortDescription{t, t, t}; };
  const struct {
    std::vector<const char*> in, out;
    int32_t type;
  } rows[] = {
      {{plat::kAudioSessionPortBuiltInMic}, {plat::kAudioSessionPortBuiltInSpeaker}, 5},
      {{plat::kAudioSessionPortHeadsetMic}, {plat::kAudioSessionPortHeadphones}, 3},
      {{plat::kAudioSessionPortBuiltInMic}, {plat::kAudioSessionPortHeadphones}, 6},
      {{plat::kAudioSessionPortBluetoothHFP}, {plat::kAudioSessionPortBluetoothHFP}, 1},
      {{plat::kAudioSessionPortBuiltInMic}, {plat::kAudioSessionPortBluetoothA2DP}, 7},
      {{plat::kAudioSessionPortHeadsetMic}, {plat::kAudioSessionPortBuiltInReceiver}, 4},
      {{plat::kAudioSessionPortBuiltInMic}, {}, 0},
      {{plat::kAudioSessionPortBuiltInMic}, {plat::kAudioSessionPortLineOut}, 0},
  };
  for (const auto& r : rows) {
    AudioSessionRouteDescription route;
    for (auto t : r.in) route.inputs.push_back(port(t));
    for (auto t : r.out) route.outputs.push_back(port(t));
    EXPECT_EQ(RTCAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(route), r.type)
        << route.description();
  }
}

// Turns callbacks into strings with the argument appended, so one vector comparison checks which
// calls came, in what order and with what value. A bool goes through std::to_string as an integer,
// so true is recorded as "can1".
class RecordingObserver : public AudioSessionObserver {
 public:
  void OnInterruptionBegin() override { calls.push_back("begin"); }
  void OnInterruptionEnd() override { calls.push_back("end"); }
  void OnValidRouteChange(int32_t t) override { calls.push_back("valid" + std::to_string(t)); }
  void OnDeviceChange(int32_t t) override { calls.push_back("device" + std::to_string(t)); }
  void OnCanPlayOrRecordChange(bool v) override { calls.push_back("can" + std::to_string(v)); }
  void OnChangedOutputVolume() override { calls.push_back("volume"); }
  void OnRouteConfigurationChange(int32_t t) override {
    calls.push_back("config" + std::to_string(t));
  }
  void OnMediaServerReset() override { calls.push_back("reset"); }
  std::vector<std::string> calls;
};

TEST(DelegateAdapterTest, RouteReasonsMapToObserverCalls) {
  RecordingObserver observer;
  RTCAudioSessionDelegateAdapter adapter(&observer);
  // Built-in microphone with built-in speaker is type 5 in the classification table, hence the 5
  // at the end of the expected strings.
  AudioSessionRouteDescription speaker;
  speaker.inputs.push_back({plat::kAudioSessionPortBuiltInMic, "m", "m"});
  speaker.outputs.push_back({plat::kAudioSessionPortBuiltInSpeaker, "s", "s"});
  // Indexed by the route change reason, where nullptr means that no observer call may follow.
  // Reason 1 must give "device5" and reason 8 "config5", while reasons 5 and 9 must stay silent.
  const char* want[] = {"valid5", "device5", "device5", "valid5", "valid5",
                        nullptr,  "valid5",  "valid5",  "config5", nullptr};
  for (uint64_t reason = 0; reason <= 9; ++reason) {
    observer.calls.clear();
    adapter.audioSessionDidChangeRoute(nullptr, reason, speaker);
    if (want[reason]) {
      EXPECT_EQ(observer.calls, std::vector<std::string>{want[reason]}) << reason;
    } else {
      EXPECT_TRUE(observer.calls.empty()) << reason;
    }
  }
  // Seven notifications go in and five calls come out: the terminated media server and the playout
  // glitch are not passed on. The end is reported even though its flag is false.
  observer.calls.clear();
  adapter.audioSessionDidBeginInterruption(nullptr);
  adapter.audioSessionDidEndInterruption(nullptr, false);
  adapter.audioSessionMediaServerTerminated(nullptr);
  adapter.audioSessionMediaServerReset(nullptr);
  adapter.audioSessionDidChangeCanPlayOrRecord(nullptr, true);
  adapter.audioSessionDidChangeOutputVolume(nullptr, 0.5f);
  adapter.audioSessionDidDetectPlayoutGlitch(nullptr, 3);
  EXPECT_EQ(observer.calls,
            (std::vector<std::string>{"begin", "end", "reset", "can1", "volume"}));
}

// Losing the media services must not touch the device; the restart waits for the reset
// notification. With both directions running the restart goes through ResetRecording().
TEST_F(IosDeviceEventTest, MediaResetRestartsTheRunningDirectionAndLossLeavesItAlone) {
  StartBoth();
  sim().mediaServicesWereLost();
  Flush();
  EXPECT_EQ(logs_.Count("ResetRecording begin..."), 0);
  EXPECT_EQ(logs_.Count("ResetPlayout begin..."), 0);
  sim().mediaServicesWereReset();
  Flush();
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::AudioDeviceIOS::ResetRecording begin..."), 1);
  ExpectFramesFlow();
  // With recording stopped only playout is left, so the next media reset has to take the
  // ResetPlayout() path.
  ASSERT_EQ(On([this] { return device_->StopRecording(); }), 0);
  sim().mediaServicesWereReset();
  Flush();
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::AudioDeviceIOS::ResetPlayout begin..."), 1);
  EXPECT_TRUE(On([this] { return device_->Playing(); }));
}

TEST_F(IosDeviceEventTest, CanPlayOrRecordFollowsTheTransitionTable) {
  StartBoth();
  auto notify = [&](bool can) {
    // Notifies through the shared session, so the call reaches the device by way of the delegate
    // that InitPlayOrRecord() registered.
    RTCAudioSession::sharedInstance()->notifyDidChangeCanPlayOrRecord(can);
    Flush();
  };
  notify(true);  // started, can: nothing
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  notify(false);  // started, cannot: stop, uninitialise, unconfigure
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kUninitialized);
  EXPECT_EQ(logs_.Count("Uninitializing audio unit for UpdateAudioUnit"), 1);
  // The flags survive even when the unit is uninitialised, which lets a later notify(true) bring
  // both directions back.
  EXPECT_TRUE(On([this] { return device_->Playing() && device_->Recording(); }));
  notify(false);  // uninitialised, cannot: nothing
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kUninitialized);
  notify(true);  // uninitialised, can: configure, initialise, start
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  ExpectFramesFlow();
  // Initialised and cannot: uninitialise; initialised and can with nothing requested: stays.
  On([this] { device_->audio_unit_for_testing()->Stop(); });
  notify(false);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kUninitialized);
  // The direct Stop() above did not clear the play and record flags, so permission to play finds
  // both still wanted and starts the unit.
  notify(true);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
}

TEST_F(IosDeviceEventTest, SampleRateChangeWhileStartedRebuildsTheBuffers) {
  StartBoth();
  Flush();
  logs_.Clear();
  sim().postRouteChange(0);
  Flush();
  EXPECT_EQ(logs_.Count("Ignoring sample rate change since audio parameters are intact."), 1);
  // Pinning the rate changes nothing in the device by itself. The new rate is picked up with the
  // next route change, which is why the success count is still 0 before that.
  sim().pinSampleRate(44100);
  Flush();
  EXPECT_EQ(logs_.Count("Successfully handled sample rate change."), 0);
  sim().postRouteChange(0);
  Flush();
  EXPECT_EQ(logs_.Count("Stopping and uninitializing audio unit to adjust buffers."), 1);
  EXPECT_EQ(logs_.Count("Successfully handled sample rate change."), 1);
  AudioParameters p;
  On([&] { return device_->GetPlayoutAudioParameters(&p); });
  EXPECT_EQ(p.sample_rate, 44100);
  // 44100 / 100 = 441 frames for 10 ms.
  EXPECT_EQ(p.frames_per_10ms_buffer, 441u);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  const int64_t before = transport_.frames;
  plat::AudioIo::tick(10);
  EXPECT_GE(transport_.frames - before, 19);
  EXPECT_EQ(transport_.last_rate, 44100u);
}

TEST_F(IosDeviceEventTest, PortKeysAndRouteEvents) {
  StartBoth();
  ASSERT_EQ(On([this] { return device_->SetLoudspeakerStatus(false); }), 0);
  Flush();
  const int32_t before = On([this] { return device_->last_route_type_for_testing(); });
  EXPECT_EQ(before, 4);  // built-in microphone and receiver
  slot_.Clear();
  listener_.changed.clear();
  listener_.route.clear();
  sim().plug(plat::AudioSessionDevice::kUSBAudio);  // a device change
  Flush();
  EXPECT_EQ(Db()->GetInt(true, "mic.iPortType", -1), 2);
  EXPECT_EQ(Db()->GetInt(true, "speaker.iPortType", -1), 2);
  EXPECT_EQ(Db()->GetString(true, "speaker.sPortName", ""), "USB Audio");
  // A device change publishes 16 first and then 15, whereas the plain route change at the end of
  // this test publishes 16 alone.
  EXPECT_EQ(slot_.Types(), (std::vector<int>{16, 15}));
  EXPECT_EQ(listener_.changed, std::vector<int32_t>{0});  // USB: no known route class
  sim().unplug();
  sim().plug(plat::AudioSessionDevice::kHeadphones);
  Flush();
  EXPECT_EQ(Db()->GetInt(true, "mic.iPortType", -1), 0);
  EXPECT_EQ(Db()->GetInt(true, "speaker.iPortType", -1), 3);
  // The lists keep growing across the steps: 0 from the USB device, 4 when unplugging returns to
  // the receiver, and 6 for headphones with the built-in microphone.
  EXPECT_EQ(listener_.changed, (std::vector<int32_t>{0, 4, 6}));
  EXPECT_EQ(listener_.route, (std::vector<int32_t>{0, 4, 6}));
  slot_.Clear();
  sim().postRouteChange(0);  // same route type: no listener call, but event 16
  Flush();
  EXPECT_EQ(slot_.Types(), std::vector<int>{16});
  EXPECT_EQ(listener_.changed.size(), 3u);
  ExpectFramesFlow();
}

TEST_F(IosDeviceEventTest, FirstValidRouteChangePublishesNoEvent) {
  std::unique_ptr<AudioDeviceIOS> d;
  On([&] {
    // Constructed on the device thread because the constructor keeps rtc::Thread::Current() as the
    // thread of the device.
    d = std::make_unique<AudioDeviceIOS>();
    d->AttachAudioBuffer(buffer_.get());
  });
  slot_.Clear();
  d->OnValidRouteChange(5);
  Flush();
  EXPECT_TRUE(slot_.Types().empty());
  // From the second call on, a valid route change publishes 16 and a device change publishes 16
  // and 15, which gives the list of three below.
  d->OnValidRouteChange(5);
  d->OnDeviceChange(5);
  Flush();
  EXPECT_EQ(slot_.Types(), (std::vector<int>{16, 16, 15}));
  On([&] { d.reset(); });
}

// Mended: a unit that does not stop keeps the buffers its callbacks use.
TEST_F(IosDeviceEventTest, SampleRateChangeKeepsBuffersWhenTheUnitDoesNotStop) {
  StartBoth();
  Flush();
  sim().pinSampleRate(44100);
  Flush();
  FineAudioBuffer* before = On([this] { return device_->fine_buffer_for_testing(); });
  // Makes stopping the unit fail for the route change that follows. It is restored before the
  // checks, so that teardown can stop the unit normally.
  plat::AudioIo::failStop(-50, -1);
  sim().postRouteChange(0);
  Flush();
  plat::AudioIo::failStop(0, 0);
  EXPECT_EQ(logs_.Count("Failed to stop the audio unit; buffers kept."), 1);
  EXPECT_EQ(logs_.Count("Successfully handled sample rate change."), 0);
  // The same pointer shows that the buffer was not replaced, and the playout rate stays at 48000
  // although the session is pinned to 44100.
  EXPECT_EQ(On([this] { return device_->fine_buffer_for_testing(); }), before);
  AudioParameters p;
  On([&] { return device_->GetPlayoutAudioParameters(&p); });
  EXPECT_EQ(p.sample_rate, 48000);
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
