/*
 * Runs the wrapper against a simulated audio layer that writes each unit call as a line of text
 * and fails calls on request. The tests read three things together: the trace for which calls were
 * made and in what order, the captured log for messages, and the getters for the resulting state.
 * Failures are armed just before the call they should hit, and traces are cleared after setup so
 * that comparisons start at the step under test.
 */
#include "audio/device/ios/voice_processing_audio_unit.h"

#include <gtest/gtest.h>

#include "audio/device/ios/ios_test_util.h"
#include "platform/audio_unit/audio_unit.h"

namespace webrtc {
namespace {

using plat::AudioIo;

// Returns status 0 from both callbacks and counts them. The counts start at zero in each test,
// because gtest builds a new fixture object every time.
class CountingObserver : public VoiceProcessingAudioUnitObserver {
 public:
  OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                                 UInt32, AudioBufferList*) override {
    ++recorded;
    return 0;
  }
  OSStatus OnGetPlayoutData(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                            AudioBufferList*) override {
    ++played;
    return 0;
  }
  int recorded = 0;
  int played = 0;
};

class VoiceProcessingAudioUnitTest : public ::testing::Test {
 protected:
  // The simulated layer is reached through static functions, so its traces and armed failures
  // would otherwise leak from one test into the next.
  void SetUp() override { ios_test::ResetAudioWorld(); }
  void TearDown() override { ios_test::ResetAudioWorld(); }

  std::vector<std::string> Errors() const {
    return logs.Messages("Initialize");
  }

  ios_test::LogCapture logs;
  CountingObserver observer;
};

TEST_F(VoiceProcessingAudioUnitTest, InitSetsTheEightStepsAndInitializeTheFormats) {
  VoiceProcessingAudioUnit unit(&observer);
  // Must come before Init, which picks the unit type from the stored flags.
  EXPECT_EQ(unit.EnableInput(true, true, true), 0);
  AudioIo::clearTrace();
  ASSERT_TRUE(unit.Init());
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kUninitialized);
  // Comparing the whole vector pins the order and also rejects additional calls.
  EXPECT_EQ(AudioIo::trace(),
            (std::vector<std::string>{"InstanceNew vpio", "SetProperty 2003 1 1 1",
                                      "SetProperty 2003 2 0 1", "SetProperty 23 1 0 callback",
                                      "SetProperty 51 2 1 0", "SetProperty 2005 1 1 callback"}));
  EXPECT_EQ(logs.Count("<Audio> [IOS] [Func:Init_audiounit] [audio]:audio_unit use "
                       "kAudioUnitSubType_VoiceProcessingIO."),
            1);
  AudioIo::clearTrace();
  ASSERT_TRUE(unit.Initialize(48000.0, 1, 48000.0, 1));
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kInitialized);
  // Both formats are set before the unit is initialised, and the AGC state is read after it. In
  // "48000/1" the parts are sample rate and channel count.
  EXPECT_EQ(AudioIo::trace(),
            (std::vector<std::string>{"SetProperty 8 2 1 48000/1", "SetProperty 8 1 0 48000/1",
                                      "Initialize", "GetProperty 2101 0 1"}));
  EXPECT_EQ(logs.Count("[Func:Initialize] Initializing audio unit with rsp: 48000.000000 rc:1 "
                       "psp:48000.000000 pc:1"),
            1);
  EXPECT_EQ(logs.Count("[Func:GetAGCState] VPIO unit AGC: 1"), 1);
  ASSERT_EQ(unit.Start(), 0);
  // Each tick drives both directions once, so two ticks give two recorded and two played
  // callbacks.
  AudioIo::tick(2);
  EXPECT_EQ(observer.recorded, 2);
  EXPECT_EQ(observer.played, 2);
}

TEST_F(VoiceProcessingAudioUnitTest, BypassAndAgcEnableOnVoiceProcessingUnit) {
  VoiceProcessingAudioUnit unit(&observer);
  unit.EnableInput(true, true, /*voice_processing_on=*/false);
  ASSERT_TRUE(unit.Init());
  AudioIo::clearTrace();
  ASSERT_TRUE(unit.Initialize(16000.0, 1, 16000.0, 1));
  const auto trace = AudioIo::trace();
  // Looks just at the last call: a call added after the bypass would fail here, one added before
  // it would not.
  EXPECT_EQ(trace.back(), "SetProperty 2100 0 1 1");
  EXPECT_EQ(logs.Count("[Func:Initialize] Enable BypassVoiceProcessing "), 1);
}

// Five attempts have four pauses between them, since the last failure gives up at once. The unit
// is kept, so Initialize can be called again without another Init.
TEST_F(VoiceProcessingAudioUnitTest, InitializeRetriesFiveTimesThenGivesUp) {
  VoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  AudioIo::failInitialize(-66635, 5);
  EXPECT_FALSE(unit.Initialize(48000.0, 1, 48000.0, 1));
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kUninitialized);
  EXPECT_EQ(logs.Count("[Func:Initialize] Failed to initialize the Voice Processing I/O unit. "
                       "Error=-66635."),
            5);
  EXPECT_EQ(logs.Count("Pause 100ms and try audio unit initialization again..."), 4);
  EXPECT_EQ(logs.Count("[Func:Initialize] Too many initialization attempts."), 1);
  EXPECT_TRUE(unit.has_audio_unit());

  // Cleared so that the counts below cover the second run alone. Two failures give two pauses and
  // the third attempt succeeds, which also shows that attempts are counted afresh per call.
  logs.Clear();
  AudioIo::failInitialize(-66635, 2);
  EXPECT_TRUE(unit.Initialize(48000.0, 1, 48000.0, 1));
  EXPECT_EQ(logs.Count("Failed to initialize the Voice Processing I/O unit."), 2);
  EXPECT_EQ(logs.Count("Pause 100ms and try audio unit initialization again..."), 2);
  EXPECT_EQ(logs.Count("Too many initialization attempts."), 0);
}

TEST_F(VoiceProcessingAudioUnitTest, ZeroRateIsRefusedWithoutAUnitCall) {
  VoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  AudioIo::clearTrace();
  EXPECT_FALSE(unit.Initialize(0.0, 1, 48000.0, 1));
  // The second refusal uses a rate that is tiny but not equal to zero, so an exact comparison with
  // 0.0 would let it through. The two calls also cover the recording and the playout rate
  // separately.
  EXPECT_FALSE(unit.Initialize(48000.0, 1, 1e-16, 1));
  EXPECT_TRUE(AudioIo::trace().empty());
}

TEST_F(VoiceProcessingAudioUnitTest, EnableInputBeforeInitKeepsOrStoresTheFlags) {
  VoiceProcessingAudioUnit unit(&observer);
  // The call reports success but is ignored. Its last two arguments differ from the defaults, so
  // the checks on those two flags are the ones that prove nothing was stored.
  EXPECT_EQ(unit.EnableInput(false, true, false), 0);
  EXPECT_FALSE(unit.enable_input());
  EXPECT_FALSE(unit.use_voice_processing_io());
  EXPECT_TRUE(unit.voice_processing_on());
  EXPECT_EQ(unit.EnableInput(true, true, true), 0);
  // Counted after both calls: a total of one means that the enabling call did not take the
  // ignoring path.
  EXPECT_EQ(logs.Count("[Func:EnableInput] Voice Processing current state is kInitRequired, "
                       "ignore reset."),
            1);
  EXPECT_EQ(logs.Count("[Func:EnableInput] VoiceProcessingAudioUnit::EnableInput: 1"), 1);
  AudioIo::clearTrace();
  ASSERT_TRUE(unit.Init());
  const auto trace = AudioIo::trace();
  // Init now builds the voice-processing unit, proving that the second call's flags were stored.
  EXPECT_EQ(trace[0], "InstanceNew vpio");
  EXPECT_EQ(trace[1], "SetProperty 2003 1 1 1");
}

TEST_F(VoiceProcessingAudioUnitTest, EnableInputWhileStartedRebuildsToStarted) {
  VoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  // An unusual format on purpose: EnableInput is given none, so 44100/2 in the trace below can
  // come only from what this call left behind.
  ASSERT_TRUE(unit.Initialize(44100.0, 2, 44100.0, 2));
  ASSERT_EQ(unit.Start(), 0);
  AudioIo::clearTrace();
  EXPECT_EQ(unit.EnableInput(true, true, true), 0);
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kStarted);
  // Teardown runs in the reverse order of setup, then the new unit goes through the full sequence
  // again. The old unit was remote I/O; the new one follows the flags just passed.
  const std::vector<std::string> want{"Stop",
                                      "Uninitialize",
                                      "Dispose",
                                      "InstanceNew vpio",
                                      "SetProperty 2003 1 1 1",
                                      "SetProperty 2003 2 0 1",
                                      "SetProperty 23 1 0 callback",
                                      "SetProperty 51 2 1 0",
                                      "SetProperty 2005 1 1 callback",
                                      "SetProperty 8 2 1 44100/2",
                                      "SetProperty 8 1 0 44100/2",
                                      "Initialize",
                                      "GetProperty 2101 0 1",
                                      "Start"};
  EXPECT_EQ(AudioIo::trace(), want);
  AudioIo::tick(1);
  // Shows that the callbacks were installed on the new unit too.
  EXPECT_EQ(observer.recorded, 1);
  // A failing start is the result.
  AudioIo::failStart(plat::kAudioIoErr_CannotStartRecording);
  EXPECT_EQ(unit.EnableInput(false, false, true), plat::kAudioIoErr_CannotStartRecording);
  // The rebuild got as far as initialising, so the state stays one step below started and the
  // caller receives the start status.
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kInitialized);
}

TEST_F(VoiceProcessingAudioUnitTest, RemoteIOLogsTheAgcReadFailureAndStillInitializes) {
  VoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  EXPECT_EQ(logs.Count("[audio]:audio_unit use kAudioUnitSubType_RemoteIO."), 1);
  EXPECT_TRUE(unit.Initialize(48000.0, 1, 48000.0, 1));
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kInitialized);
  // An unreadable AGC state is logged and reported as 0, but does not make Initialize fail.
  EXPECT_EQ(logs.Count("[Func:Initialize] Failed to get AGC state (1st attempt). Error=-10879."), 1);
  EXPECT_EQ(logs.Count("[Func:GetAGCState] VPIO unit AGC: 0"), 1);
}

TEST_F(VoiceProcessingAudioUnitTest, FailuresOfStartStopAndInitSteps) {
  VoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  ASSERT_TRUE(unit.Initialize(48000.0, 1, 48000.0, 1));
  // An armed start failure is used up by one call, which is why the second Start succeeds without
  // a reset.
  AudioIo::failStart(plat::kAudioIoErr_CannotStartPlaying);
  EXPECT_EQ(unit.Start(), plat::kAudioIoErr_CannotStartPlaying);
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kInitialized);
  // The log prints the status in decimal, so this number is the value of the constant armed above.
  EXPECT_EQ(logs.Count("[Func:Start] Failed to start audio unit. Error=561015905"), 1);
  ASSERT_EQ(unit.Start(), 0);
  AudioIo::failStop(-4);
  EXPECT_FALSE(unit.Stop());
  // A failed stop leaves the state unchanged, so disposal tries to stop again.
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kStarted);
  AudioIo::failUninitialize(-5);
  unit.DisposeAudioUnit();  // stop, then uninitialise (fails), then dispose
  EXPECT_FALSE(unit.has_audio_unit());
  // The second stop worked and moved the state down to initialised; the failed uninitialise then
  // left it there. Disposal still released the handle, so the state alone does not tell whether a
  // unit exists.
  EXPECT_EQ(unit.GetState(), VoiceProcessingAudioUnit::kInitialized);
  EXPECT_EQ(logs.Count("[Func:Uninitialize] Failed to uninitialize audio unit. Error=-5"), 1);
  unit.DisposeAudioUnit();  // idempotent
  EXPECT_EQ(AudioIo::liveUnits(), 0);

  AudioIo::failInstanceNew(-7);
  EXPECT_FALSE(unit.Init());
  EXPECT_EQ(logs.Count("[Func:Init] AudioComponentInstanceNew failed. Error=-7."), 1);
  // A failed creation must leave no handle behind.
  EXPECT_FALSE(unit.has_audio_unit());
}

TEST_F(VoiceProcessingAudioUnitTest, RenderFailureIsLoggedAndReturned) {
  VoiceProcessingAudioUnit unit(&observer);
  AudioTimeStamp ts{};
  // No unit has been created here. The test asks just for a nonzero status and leaves the exact
  // code open.
  EXPECT_NE(unit.Render(nullptr, &ts, 1, 10, nullptr), 0);
  EXPECT_EQ(logs.Count("[Func:Render] Failed to render audio unit. Error="), 1);
}

}  // namespace
}  // namespace webrtc
