/*
 * Checks the device's decisions and fixed answers by calling it directly on the test's own thread,
 * with no audio buffer attached. A test sets the configuration, properties or simulated failures,
 * makes a call, then looks at the return value, the captured log and the state or trace of the
 * simulated session. The session, the property database and the simulator are process-wide, so the
 * fixture resets the audio world before and after each test. Where a call would restart recording,
 * a subclass counts the request instead.
 */
#include "audio/device/ios/audio_device_ios.h"

#include <gtest/gtest.h>

#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/ios_test_util.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"
#include "platform/audio_session/audio_session.h"

namespace webrtc {
namespace {

using Strings = std::vector<std::string>;

// Replaces the real restart, so that SetDeviceVolumeType can be tested without a unit and the
// number of restarts it asks for can be read.
class CountingDevice : public AudioDeviceIOS {
 public:
  int32_t ResetRecording() override {
    ++reset_recording_calls;
    return 0;
  }
  int reset_recording_calls = 0;
};

// gtest builds a new fixture for each test, so the log counts start from a new capture, while sim
// refers to the one shared simulator.
class AudioDeviceIOSTest : public ::testing::Test {
 protected:
  void SetUp() override { ios_test::ResetAudioWorld(); }
  void TearDown() override { ios_test::ResetAudioWorld(); }
  plat::AudioSession& sim = plat::AudioSession::shared();
  ios_test::LogCapture logs;
};

// Each row gives the inputs that decide a scene, with kAny for those that must not matter.
// Wildcards are expanded to both values: the first row has three, which makes 8 combinations, and
// the two values of other_type double that to 16 devices.
TEST_F(AudioDeviceIOSTest, SceneTable) {
  enum { kAny = -1 };
  const struct {
    int voip, interactive, recording, hq, volume_type, scene;
  } rows[] = {
      {0, kAny, kAny, kAny, 0, 1}, {1, 0, kAny, 0, 0, 0}, {1, 1, 0, 0, 0, 1},
      {1, 1, 1, 0, 0, 0},          {kAny, kAny, kAny, 1, 0, 1}, {kAny, kAny, kAny, kAny, 1, 1},
      {kAny, kAny, kAny, kAny, 2, 0},
  };
  // Turns a table cell into the list of values to try: kAny becomes 0 and 1, and a fixed value
  // stays alone.
  auto values = [](int v) { return v == kAny ? std::vector<int>{0, 1} : std::vector<int>{v}; };
  for (const auto& r : rows) {
    for (int voip : values(r.voip))
      for (int interactive : values(r.interactive))
        for (int recording : values(r.recording))
          for (int hq : values(r.hq))
            for (int other_type : {0, 3}) {
              // A new device for each combination, so no volume type or configuration carries
              // over. It is the counting kind because SetDeviceVolumeType may ask for a recording
              // restart.
              CountingDevice device;
              AudioDeviceConfig config;
              config.enable_voip_mode = voip;
              config.is_interactive_mode = interactive;
              config.enable_high_quality_with_wired_headset = hq;
              device.SetConfig(config);
              // The headset case needs both the flag and port type 3, so the two are switched
              // together. The test after this one takes them apart.
              rtc::PropertyDatabase::Instance()->SetInt(true, "speaker.iPortType", hq ? 3 : 0);
              // A volume type of 0 in a row means that none is forced; it is tried as 0 and as 3,
              // and both must give the same scene. Types 1 and 2 override the other inputs, giving
              // scenes 1 and 0.
              const int type = r.volume_type == 0 ? other_type : r.volume_type;
              device.SetDeviceVolumeType(type);
              SCOPED_TRACE(testing::Message() << "voip " << voip << " interactive " << interactive
                                              << " recording " << recording << " hq " << hq
                                              << " type " << type);
              EXPECT_EQ(device.GetAudioSessionScene(recording), r.scene);
              config.enable_media_player_mode = true;
              device.SetConfig(config);
              // Media player mode changes the answer only while not recording, when it gives scene
              // 2 over everything else, even a forced volume type. While recording, the row's
              // scene still holds.
              EXPECT_EQ(device.GetAudioSessionScene(recording), recording ? r.scene : 2);
            }
  }
}

// Walks through port without flag, both together, and flag without port. Only the middle case
// counts as a high quality headset.
TEST_F(AudioDeviceIOSTest, HighQualityHeadsetNeedsThePortAndTheFlag) {
  AudioDeviceIOS device;
  AudioDeviceConfig config;
  config.enable_voip_mode = true;
  device.SetConfig(config);
  rtc::PropertyDatabase::Instance()->SetInt(true, "speaker.iPortType", 3);
  EXPECT_FALSE(device.IsHighQualityWiredHeadset());
  config.enable_high_quality_with_wired_headset = true;
  device.SetConfig(config);
  EXPECT_TRUE(device.IsHighQualityWiredHeadset());
  // With VoIP on and recording true, the table above gives scene 0 for either interactive mode, so
  // the 1 here comes from the headset alone.
  EXPECT_EQ(device.GetAudioSessionScene(true), 1);
  rtc::PropertyDatabase::Instance()->SetInt(true, "speaker.iPortType", 6);
  EXPECT_FALSE(device.IsHighQualityWiredHeadset());
  EXPECT_EQ(device.GetAudioSessionScene(true), 0);
}

// A refusal by the session shows in the return value only. IsSpeakerphoneEnabled reports the
// requested state either way, so after the refused request for true it already says true.
TEST_F(AudioDeviceIOSTest, LoudspeakerStatusFollowsTheSessionsAnswer) {
  AudioDeviceIOS device;
  // Error 5 for one call: the first request is refused and the same request right after it goes
  // through.
  sim.failSetter("overrideOutputAudioPort", 5, 1);
  EXPECT_EQ(device.SetLoudspeakerStatus(false), -1);
  EXPECT_FALSE(device.IsSpeakerphoneEnabled());
  EXPECT_EQ(logs.Count("AudioDeviceIOS::SetLoudspeakerStatus(0)"), 1);
  EXPECT_EQ(device.SetLoudspeakerStatus(false), 0);
  EXPECT_EQ(logs.Count("corvan aec"), 0);
  sim.failSetter("overrideOutputAudioPort", 5, 1);
  EXPECT_EQ(device.SetLoudspeakerStatus(true), -1);
  EXPECT_TRUE(device.IsSpeakerphoneEnabled());
  EXPECT_EQ(device.SetLoudspeakerStatus(true), 0);
  // Both requests for true log this line, the refused one as well as the accepted one. The
  // requests for false logged nothing of the kind, as checked above.
  EXPECT_EQ(logs.Count("[audio]:when handle data source was changed, we will reinit the corvan aec."),
            2);
  EXPECT_EQ(sim.outputOverride(), plat::kAudioSessionPortOverrideSpeaker);
  bool enabled = false;
  EXPECT_EQ(device.GetLoudspeakerStatus(enabled), 0);
  EXPECT_TRUE(enabled);
}

// While an external output is connected the speaker calls succeed without touching the session.
// They return 0, so a caller can't tell from the result that nothing was changed.
TEST_F(AudioDeviceIOSTest, SpeakerphoneWithAnExternalOutputDoesNothing) {
  AudioDeviceIOS device;
  EXPECT_EQ(device.SetDefaultAudioRouteToSpeakerphone(false), 0);
  EXPECT_EQ(logs.Count("AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone - 0"), 1);
  sim.plug(plat::AudioSessionDevice::kBluetoothA2DP, "Buds");
  // Removes whatever plugging in the device recorded, so that the empty trace below is about the
  // speaker calls.
  sim.clearTrace();
  EXPECT_EQ(device.EnableSpeakerphone(true), 0);
  EXPECT_FALSE(device.IsSpeakerphoneEnabled());
  EXPECT_EQ(logs.Count("<Audio> [IOS] [Func:CanChangeSpeakerStats] CanChangeSpeakerStats "
                       "type:BluetoothA2DPOutput, Buds, ret=1 "),
            1);
  EXPECT_EQ(device.ResetSpeakerphone(true), 0);
  device.UpdateSpeakerStats();
  EXPECT_TRUE(sim.trace().empty());
  // With the output gone the same call reaches the session, which shows that the route was what
  // held it back.
  sim.unplug();
  EXPECT_EQ(device.EnableSpeakerphone(true), 0);
  EXPECT_TRUE(device.IsSpeakerphoneEnabled());
  EXPECT_EQ(sim.trace().back(), "overrideOutputAudioPort(1936747378)");
}

TEST_F(AudioDeviceIOSTest, UpdateSpeakerStatsAppliesTheTarget) {
  AudioDeviceIOS device;
  auto session = RTCAudioSession::sharedInstance();
  // The session's setters require the configuration lock to be held, so it is taken around the
  // change and released before the device is called.
  session->lockForConfiguration();
  ASSERT_TRUE(session->setCategory(plat::kAudioSessionCategoryPlayAndRecord, 5, nullptr));
  session->unlockForConfiguration();
  sim.clearTrace();
  device.UpdateSpeakerStats();  // receiver now, target speaker
  EXPECT_EQ(logs.Count("[Func:UpdateSpeakerStats] UpdateSpeakerStats target:1 current:0,"), 1);
  EXPECT_EQ(sim.trace(), (Strings{"overrideOutputAudioPort(1936747378)"}));
  // The route now matches the target, so a second call issues no further override and the trace
  // stays at one entry.
  device.UpdateSpeakerStats();
  EXPECT_EQ(sim.trace().size(), 1u);
}

// A negative restriction is refused and logged, while 0 and 130 are accepted and the shared
// session keeps the value as given. For the volume type, only a real change leads to a restart of
// recording.
TEST_F(AudioDeviceIOSTest, RestrictionAndVolumeType) {
  CountingDevice device;
  EXPECT_EQ(device.SetAudioSessionOperationRestriction(-1), -1);
  EXPECT_EQ(logs.Count("SetAudioSessionOperationRestriction: restriction beyond boundary"), 1);
  EXPECT_EQ(device.SetAudioSessionOperationRestriction(0), 0);
  EXPECT_EQ(device.SetAudioSessionOperationRestriction(130), 0);
  EXPECT_EQ(RTCAudioSession::sharedInstance()->audioSessionRestriction(), 130);
  EXPECT_EQ(logs.Count("AudioDeviceIOS::SetAudioSessionOperationRestriction - 130"), 1);

  EXPECT_EQ(device.SetDeviceVolumeType(1), 0);
  EXPECT_EQ(device.reset_recording_calls, 1);
  // Setting the same type again is still logged, hence the count of 2 below, but asks for no
  // second restart.
  EXPECT_EQ(device.SetDeviceVolumeType(1), 0);
  EXPECT_EQ(device.reset_recording_calls, 1);
  EXPECT_EQ(logs.Count("AudioDeviceIOS::SetDeviceVolumeType - 1"), 2);
  AudioDeviceIOS plain;
  EXPECT_EQ(plain.SetDeviceVolumeType(2), 0);  // nothing runs: nothing to restart
  EXPECT_EQ(plain.device_volume_type(), 2);
}

// Scenes are applied to the session first, then the reset is tried twice: once with nothing to
// correct, and once with both category and mode out of line and the category setter failing.
TEST_F(AudioDeviceIOSTest, SceneUpdateAndConfigurationReset) {
  AudioDeviceIOS device;
  device.UpdateAudioSessionScene(0);
  EXPECT_EQ(logs.Count("AudioDeviceIOS::UpdateAudioSessionScene: 0"), 1);
  EXPECT_EQ(sim.category(), plat::kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(sim.mode(), plat::kAudioSessionModeVoiceChat);
  device.UpdateAudioSessionScene(2);
  EXPECT_EQ(sim.category(), plat::kAudioSessionCategoryPlayback);
  // Scene 2 also leaves the session inactive, besides switching the category to Playback.
  EXPECT_FALSE(sim.isActive());

  // The session already agrees with what the device wants, so this counts as success and no setter
  // is needed.
  EXPECT_TRUE(device.ResetAudioSessionConfiguration());
  EXPECT_EQ(logs.Count("<Audio> [IOS] [Func:ResetAudioSessionConfiguration] No need reset audio "
                       "session configuration."),
            1);
  device.set_record_requested_for_testing(1);
  device.UpdateAudioSessionScene(1);  // the WebRTC configuration: PlayAndRecord / Default
  // Armed only after the scene update, which has to set its own category first.
  sim.failSetter("setCategory", 8, -1);
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  // Moves the mode away from the configured Default, so the reset has a mode to put back.
  ASSERT_TRUE(session->setMode(plat::kAudioSessionModeVoiceChat, nullptr));
  session->unlockForConfiguration();
  // Edits the shared configuration in place. The session is still on PlayAndRecord, so the reset
  // now has a category to change as well and runs into the armed failure.
  RTCAudioSessionConfiguration::webRTCConfiguration()->category = plat::kAudioSessionCategoryPlayback;
  EXPECT_FALSE(device.ResetAudioSessionConfiguration());
  EXPECT_EQ(logs.Count("[Func:ResetAudioSessionConfiguration] Failed to reset audio session "
                       "configuration."),
            1);
  // The refused category does not stop the reset early: the mode is still restored, although the
  // overall result is false.
  EXPECT_EQ(sim.mode(), plat::kAudioSessionModeDefault);
}

// Pins the answers that callers of the generic device interface get on iOS. The calls run while
// the table is being built, in row order, and the loop afterwards only compares. int64_t holds the
// bool, 16-bit and 32-bit results alike.
TEST_F(AudioDeviceIOSTest, FixedResults) {
  AudioDeviceIOS d;
  bool b = true;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  float f = 0;
  char name[kAdmMaxDeviceNameSize], guid[kAdmMaxGuidSize];
  AudioDeviceGeneric::AudioLayer layer;
  AudioDeviceGeneric::BufferType type;
  const struct {
    const char* name;
    int64_t got;
    int64_t want;
  } rows[] = {
      {"ActiveAudioLayer", d.ActiveAudioLayer(layer), 0},
      {"PlayoutDevices", d.PlayoutDevices(), 1},
      {"RecordingDevices", d.RecordingDevices(), 1},
      {"PlayoutDeviceName", d.PlayoutDeviceName(0, name, guid), -1},
      {"RecordingDeviceName", d.RecordingDeviceName(0, name, guid), -1},
      {"PlayoutDeviceReserved", d.PlayoutDeviceReserved(0), 0},
      {"RecordingDeviceReserved", d.RecordingDeviceReserved(0), 0},
      {"SetPlayoutDevice(index)", d.SetPlayoutDevice(uint16_t{0}), 0},
      {"SetRecordingDevice(index)", d.SetRecordingDevice(uint16_t{0}), 0},
      {"SetPlayoutDevice(kind)", d.SetPlayoutDevice(AudioDeviceGeneric::DeviceKind::kDefaultDevice), -1},
      {"SetRecordingDevice(kind)", d.SetRecordingDevice(AudioDeviceGeneric::DeviceKind::kDefaultDevice), -1},
      {"SetAGC", d.SetAGC(true), -1},
      {"AGC", d.AGC(), 0},
      {"SetWaveOutVolume", d.SetWaveOutVolume(1, 1), -1},
      {"WaveOutVolume", d.WaveOutVolume(u16, u16), -1},
      {"InitSpeaker", d.InitSpeaker(), 0},
      {"InitMicrophone", d.InitMicrophone(), 0},
      {"SpeakerIsInitialized", d.SpeakerIsInitialized(), 1},
      {"MicrophoneIsInitialized", d.MicrophoneIsInitialized(), 1},
      {"SetSpeakerVolume", d.SetSpeakerVolume(1), -1},
      {"SpeakerVolume", d.SpeakerVolume(u32), -1},
      {"MaxSpeakerVolume", d.MaxSpeakerVolume(u32), -1},
      {"MinSpeakerVolume", d.MinSpeakerVolume(u32), -1},
      {"SpeakerVolumeStepSize", d.SpeakerVolumeStepSize(u16), -1},
      {"SetMicrophoneVolume", d.SetMicrophoneVolume(1), -1},
      {"MicrophoneVolume", d.MicrophoneVolume(u32), -1},
      {"MaxMicrophoneVolume", d.MaxMicrophoneVolume(u32), -1},
      {"MinMicrophoneVolume", d.MinMicrophoneVolume(u32), -1},
      {"MicrophoneVolumeStepSize", d.MicrophoneVolumeStepSize(u16), -1},
      {"SetSpeakerMute", d.SetSpeakerMute(true), -1},
      {"SpeakerMute", d.SpeakerMute(b), -1},
      {"SetMicrophoneMute", d.SetMicrophoneMute(true), -1},
      {"MicrophoneMute", d.MicrophoneMute(b), -1},
      {"SetMicrophoneBoost", d.SetMicrophoneBoost(true), -1},
      {"MicrophoneBoostLevel", d.MicrophoneBoostLevel(f), -1},
      {"MicrophoneBoostLevelRange", d.MicrophoneBoostLevelRange(f, f, f), -1},
      {"SetMicrophoneBoostLevel", d.SetMicrophoneBoostLevel(1), -1},
      {"SetStereoPlayout", d.SetStereoPlayout(true), -1},
      {"SetStereoRecording", d.SetStereoRecording(true), -1},
      {"SetPlayoutBuffer", d.SetPlayoutBuffer(AudioDeviceGeneric::BufferType::kFixedBufferSize, 10), -1},
      {"PlayoutBuffer", d.PlayoutBuffer(type, u16), -1},
      {"CPULoad", d.CPULoad(u16), -1},
      {"ReservedDeviceControl", d.ReservedDeviceControl(0), -1},
      {"BuiltInAECIsAvailable", d.BuiltInAECIsAvailable(), 1},
      {"EnableBuiltInAEC", d.EnableBuiltInAEC(true), 0},
      {"HasPlayoutWarning", d.HasPlayoutWarning(), 0},
      {"HasPlayoutError", d.HasPlayoutError(), 0},
      {"HasRecordingWarning", d.HasRecordingWarning(), 0},
      {"HasRecordingError", d.HasRecordingError(), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(layer, 0);

  // Written through the output parameter.
  const struct {
    const char* name;
    // A member pointer lets one loop call these functions, which share a signature and differ only
    // in the value they write.
    int32_t (AudioDeviceIOS::*op)(bool&);
    bool want;
  } writes[] = {
      {"PlayoutIsAvailable", &AudioDeviceIOS::PlayoutIsAvailable, true},
      {"RecordingIsAvailable", &AudioDeviceIOS::RecordingIsAvailable, true},
      {"SpeakerVolumeIsAvailable", &AudioDeviceIOS::SpeakerVolumeIsAvailable, false},
      {"MicrophoneVolumeIsAvailable", &AudioDeviceIOS::MicrophoneVolumeIsAvailable, false},
      {"SpeakerMuteIsAvailable", &AudioDeviceIOS::SpeakerMuteIsAvailable, false},
      {"MicrophoneMuteIsAvailable", &AudioDeviceIOS::MicrophoneMuteIsAvailable, false},
      {"MicrophoneBoostIsAvailable", &AudioDeviceIOS::MicrophoneBoostIsAvailable, false},
      {"StereoPlayoutIsAvailable", &AudioDeviceIOS::StereoPlayoutIsAvailable, false},
      {"StereoRecordingIsAvailable", &AudioDeviceIOS::StereoRecordingIsAvailable, false},
  };
  for (const auto& w : writes) {
    // Starts from the opposite of the wanted value, so a function that returns 0 without writing
    // its output is caught.
    bool v = !w.want;
    EXPECT_EQ((d.*w.op)(v), 0) << w.name;
    EXPECT_EQ(v, w.want) << w.name;
  }
  b = true;
  EXPECT_EQ(d.MicrophoneBoost(b), 0);
  EXPECT_FALSE(b);
  for (auto op : {&AudioDeviceIOS::StereoPlayout, &AudioDeviceIOS::StereoRecording}) {
    b = true;
    EXPECT_EQ((d.*op)(b), 0);
    EXPECT_FALSE(b);
  }
  u16 = 0;
  EXPECT_EQ(d.PlayoutDelay(u16), 0);
  // The delay is a fixed 30 in both directions, even though this device was never initialised. u16
  // is cleared before each call so that the first answer can't pass for the second.
  EXPECT_EQ(u16, 30);
  u16 = 0;
  EXPECT_EQ(d.RecordingDelay(u16), 0);
  EXPECT_EQ(u16, 30);
  AudioDeviceConfig config;
  config.enable_voip_mode = false;
  d.SetConfig(config);
  // Built-in echo cancellation is offered only with VoIP mode on. The table above found it
  // available under the default configuration.
  EXPECT_FALSE(d.BuiltInAECIsAvailable());
  // The two device setters were each called through both overloads above, so a count of 1 means
  // that only one overload of each writes this line.
  for (const char* op : {"PlayoutDevices", "RecordingDevices", "SetPlayoutDevice",
                         "SetRecordingDevice", "SetStereoPlayout", "SetStereoRecording"})
    EXPECT_EQ(logs.Count(std::string(op) + ": Not implemented"), 1) << op;
}

}  // namespace
}  // namespace webrtc
