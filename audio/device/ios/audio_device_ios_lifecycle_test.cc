// Initialisation, start and stop of the iOS device over the simulator and the
// virtual unit on the manual clock.
#include "foundation/system_wrappers/metrics.h"
#include "audio/device/ios/device_test_fixture.h"
#include "audio/device/ios/rtc_audio_session.h"

namespace webrtc {
namespace ios_test {
namespace {

// Compares whole strings, so a longer trace entry that merely contains "Start" is not counted.
int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

using IosDeviceLifecycleTest = DeviceFixture;

// InitPlayout alone builds a unit without input. InitRecording then finds that unit and only marks
// recording as enabled. Input goes on later, when StartRecording restarts the unit under the
// running playout.
TEST_F(IosDeviceLifecycleTest, InitRecordingAfterInitPlayoutLeavesSessionAndStartTurnsInputOn) {
  ASSERT_EQ(On([this] { return device_->Init(); }), 0);
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  EXPECT_FALSE(On([this] { return device_->audio_unit_for_testing()->enable_input(); }));
  // Cleared after InitPlayout, so that the two empty-trace checks below cover InitRecording alone.
  plat::AudioSession::shared().clearTrace();
  plat::AudioIo::clearTrace();
  ASSERT_EQ(On([this] { return device_->InitRecording(); }), 0);
  EXPECT_TRUE(plat::AudioSession::shared().trace().empty());
  EXPECT_TRUE(plat::AudioIo::trace().empty());
  EXPECT_TRUE(On([this] { return device_->record_enabled_for_testing(); }));
  // Playout must be running before StartRecording, because the restart message expected below
  // belongs to that order.
  ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartRecording(); }), 0);
  EXPECT_TRUE(On([this] { return device_->audio_unit_for_testing()->enable_input(); }));
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  EXPECT_EQ(logs_.Count("StartRecording, current is playing, should restart audio unit."), 1);
}

TEST_F(IosDeviceLifecycleTest, StartPlayoutWhileRecordingDoesNotStartTheUnitAgain) {
  ASSERT_EQ(On([this] { return device_->Init(); }), 0);
  ASSERT_EQ(On([this] { return device_->InitRecording(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartRecording(); }), 0);
  // Drops the "Start" that StartRecording caused, so the count of 0 below speaks for StartPlayout
  // only.
  plat::AudioIo::clearTrace();
  // 77 stands in for callbacks left from earlier. StartPlayout has to zero the counter even though
  // it joins a unit that is already running, and a counter that began at 0 would not show that.
  device_->set_glitch_count_for_testing(0, 77);
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  EXPECT_EQ(Count(plat::AudioIo::trace(), "Start"), 0);
  EXPECT_TRUE(On([this] { return device_->Playing(); }));
  EXPECT_EQ(device_->playout_callbacks_for_testing(), 0);
}

// The first stop only takes the microphone away from the unit. The second leaves neither direction
// active, so the unit is disposed of and the session is given back.
TEST_F(IosDeviceLifecycleTest, StopRecordingWhilePlayingKeepsUnitThenStopPlayoutShutsDown) {
  StartBoth();
  ASSERT_EQ(On([this] { return device_->StopRecording(); }), 0);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  EXPECT_FALSE(On([this] { return device_->audio_unit_for_testing()->enable_input(); }));
  EXPECT_FALSE(On([this] { return device_->Recording(); }));
  EXPECT_TRUE(On([this] { return device_->Playing(); }));
  ASSERT_EQ(On([this] { return device_->StopPlayout(); }), 0);
  // UnitState gives -1 when the device has no unit at all, which differs from a unit that exists
  // but is stopped.
  EXPECT_EQ(UnitState(), -1);
  EXPECT_FALSE(On([this] { return device_->PlayoutIsInitialized(); }));
  EXPECT_EQ(plat::AudioIo::liveUnits(), 0);
  EXPECT_EQ(RTCAudioSession::sharedInstance()->webRTCSessionCount(), 0);
}

// The two resets differ in how they build the unit again: ResetPlayout leaves input off when only
// playout ran, while ResetRecording turns it on. Neither one changes what Playing and Recording
// report.
TEST_F(IosDeviceLifecycleTest, ResetPlayoutAndResetRecordingWhenOnlyPlayoutRuns) {
  ASSERT_EQ(On([this] { return device_->Init(); }), 0);
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  ASSERT_EQ(On([this] { return device_->ResetPlayout(); }), 0);
  EXPECT_FALSE(On([this] { return device_->audio_unit_for_testing()->enable_input(); }));
  EXPECT_TRUE(On([this] { return device_->Playing(); }));
  EXPECT_FALSE(On([this] { return device_->Recording(); }));
  ASSERT_EQ(On([this] { return device_->ResetRecording(); }), 0);
  // Re-initialised with InitRecording: the new unit has its microphone on.
  EXPECT_TRUE(On([this] { return device_->audio_unit_for_testing()->enable_input(); }));
  EXPECT_TRUE(On([this] { return device_->Playing(); }));
  EXPECT_FALSE(On([this] { return device_->Recording(); }));
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::AudioDeviceIOS::ResetRecording end...record_rc:0 play_rc:0"), 1);
}

// With the interrupt flag set, ResetRecording recovers by itself and has the unit started by the
// time it returns. The end of the interruption is handled separately, about one second later.
TEST_F(IosDeviceLifecycleTest, ResetRecordingWhileMicInterruptedHandlesTheEndASecondLater) {
  StartBoth();
  Db()->SetBool(true, "mic.bInterrupt", true);
  // Taken before the call, so the measured span cannot come out shorter than the delay itself. The
  // bound of 950 ms leaves 50 ms of slack below one second.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(On([this] { return device_->ResetRecording(); }), 0);
  EXPECT_EQ(logs_.Count("did not received interruption end notification, try to recover. "), 1);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  // Checked straight after the reset: a count of 0 here and 1 later shows that the handling is
  // deferred, not done inside ResetRecording.
  EXPECT_EQ(logs_.Count("Interruption ended. IsInterrupted"), 0);
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("Interruption ended. IsInterrupted") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
}

// Terminate on a device that was never initialised returns 0 without passing through the stop
// calls. TearDown calls Terminate once more, so a repeated call has to be harmless too.
TEST_F(IosDeviceLifecycleTest, TerminateBeforeInitStopsNothing) {
  EXPECT_EQ(On([this] { return device_->Terminate(); }), 0);
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::StopPlayout"), 0);
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::StopRecording"), 0);
}

class IosDeviceBufferSetupTest : public DeviceFixture {
 protected:
  // Brings up playout at a given hardware rate and I/O quantum and compares the resulting sizes. A
  // pinned_rate of 0 leaves the simulator's own rate. frames_10ms is rate / 100, so 48000 gives
  // 480 and 44100 gives 441.
  void Check(double pinned_rate, int quantum, int rate, size_t frames, size_t frames_10ms) {
    if (pinned_rate) plat::AudioSession::shared().pinSampleRate(pinned_rate);
    plat::AudioSession::shared().setIOBufferQuantum(quantum);
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
    AudioParameters p;
    On([&] { return device_->GetPlayoutAudioParameters(&p); });
    EXPECT_EQ(p.sample_rate, rate);
    EXPECT_EQ(p.frames_per_buffer, frames);
    EXPECT_EQ(p.frames_per_10ms_buffer, frames_10ms);
    EXPECT_EQ(logs_.Count(" frames per I/O buffer: " + std::to_string(frames)), 1);
    // Two bytes per frame, 16-bit mono: 960 frames are 1920 bytes and 1023 frames are 2046.
    EXPECT_EQ(logs_.Count(" bytes per I/O buffer: " + std::to_string(2 * frames)), 1);
  }
};

TEST_F(IosDeviceBufferSetupTest, At48000For20Ms) {
  Check(0, 0, 48000, 960, 480);
  // Capacity of two I/O buffers: 3840 bytes take two whole blocks, not more.
  std::vector<int8_t> block(2 * 960);
  // The size is passed in bytes: each call asks for 1920, one 20 ms I/O buffer, and both together
  // reach 3840.
  On([&] {
    device_->fine_buffer_for_testing()->GetPlayoutData(block.data(), block.size());
    device_->fine_buffer_for_testing()->GetPlayoutData(block.data(), block.size());
  });
}

// 1023 frames at 44100 Hz last about 23.2 ms, which is no whole number of 441-frame blocks.
TEST_F(IosDeviceBufferSetupTest, At44100For23Ms) { Check(44100, 1023, 44100, 1023, 441); }

// The same refusal from the unit is reported differently by circumstance: 6 in the background, 5
// during an interruption, 0 otherwise.
TEST_F(IosDeviceLifecycleTest, StartRefusedWithCannotPlayClassifiesTheFailure) {
  struct Row {
    bool background;
    bool interrupted;
    int code;
  } rows[] = {{true, false, 6}, {false, true, 5}, {false, false, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
    Db()->SetBool(true, "app.bBackground", r.background);
    Db()->SetBool(true, "mic.bInterrupt", r.interrupted);
    plat::AudioIo::failStart(plat::kAudioIoErr_CannotStartPlaying);
    EXPECT_EQ(On([this] { return device_->StartPlayout(); }), -1);
    // The row that expects 0 follows one that expects 5, so a stale code from the row before would
    // fail here.
    EXPECT_EQ(Db()->GetInt(true, "speaker.iErrorCode", -1), r.code);
    EXPECT_FALSE(On([this] { return device_->Playing(); }));
    // The properties live in a process-wide database, so they are put back before the next row.
    // Stopping and terminating lets that row begin with a fresh Init.
    Db()->SetBool(true, "app.bBackground", false);
    Db()->SetBool(true, "mic.bInterrupt", false);
    On([this] {
      device_->StopPlayout();
      device_->Terminate();
    });
  }
}

// StopPlayout records callbacks divided by glitches: 1000 / 3 gives 333. With no glitches there is
// nothing to divide by, and the histogram's maximum of 100000 is recorded.
TEST_F(IosDeviceLifecycleTest, PlayoutGlitchHistogramOnStop) {
  const char kName[] = "WebRTC.Audio.AveragePlayoutCallbacksBetweenGlitches";
  metrics::ResetSamples();
  struct Row {
    int64_t glitches, callbacks;
    int average;
  } rows[] = {{3, 1000, 333}, {0, 1000, 100000}};
  for (const auto& r : rows) {
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
    ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
    // Set after StartPlayout, which zeroes the callback counter and would wipe the values.
    device_->set_glitch_count_for_testing(r.glitches, r.callbacks);
    ASSERT_EQ(On([this] { return device_->StopPlayout(); }), 0);
    EXPECT_EQ(metrics::NumEvents(kName, r.average), 1) << r.average;
  }
  metrics::HistogramInfo info;
  ASSERT_TRUE(metrics::GetHistogramInfo(kName, &info));
  EXPECT_EQ(info.min, 1);
  EXPECT_EQ(info.max, 100000);
  EXPECT_EQ(info.bucket_count, 50);
}

// Mended: no unit, a unit that cannot be initialised, and a failed restart
// are reported as failures.
TEST_F(IosDeviceLifecycleTest, FailuresWithoutAWorkingUnitAreReported) {
  ASSERT_EQ(On([this] { return device_->Init(); }), 0);
  // Init does not create a unit; InitPlayout or InitRecording does. Both starts must therefore
  // fail here.
  EXPECT_EQ(On([this] { return device_->StartPlayout(); }), -1);
  EXPECT_EQ(On([this] { return device_->StartRecording(); }), -1);
  EXPECT_EQ(logs_.Count("StartPlayout without an audio unit."), 1);
  EXPECT_EQ(logs_.Count("StartRecording without an audio unit."), 1);

  plat::AudioIo::failInitialize(-50, -1);
  EXPECT_EQ(On([this] { return device_->InitPlayout(); }), -1);
  // A failed InitPlayout must not leave the device marked as initialised; the retry below has to
  // build a unit and succeed.
  EXPECT_FALSE(On([this] { return device_->PlayoutIsInitialized(); }));
  plat::AudioIo::failInitialize(0, 0);

  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  plat::AudioIo::failInitialize(-50, -1);
  // The reset tears down a working unit and cannot start its replacement, so Playing must turn
  // false along with the -1.
  EXPECT_EQ(On([this] { return device_->ResetPlayout(); }), -1);
  EXPECT_FALSE(On([this] { return device_->Playing(); }));
  plat::AudioIo::failInitialize(0, 0);
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
