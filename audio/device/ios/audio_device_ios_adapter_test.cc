// Routing of the device adapter with and without the virtual devices.
#include "audio/device/ios/device_test_fixture.h"
#include "audio/device/ios/rtc_audio_session.h"

namespace webrtc {
namespace ios_test {
namespace {

class IosAdapterTest : public DeviceFixture {
 protected:
  // Starts from the current config and changes the two switches, so the fixture's other settings
  // stay as they are. The config goes in before Init, which then runs with the virtual devices
  // already chosen.
  void Use(bool recorder, bool player) {
    AudioDeviceConfig config = device_->config();
    config.use_external_audio_recorder = recorder;
    config.use_external_audio_player = player;
    Configure(config);
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
  }
};

TEST_F(IosAdapterTest, NeitherVirtualDeviceBehavesAsTheIosDevice) {
  Use(false, false);
  EXPECT_EQ(device_->recorder_for_testing(), nullptr);
  EXPECT_EQ(device_->player_for_testing(), nullptr);
  EXPECT_TRUE(On([this] { return device_->Initialized(); }));
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  EXPECT_NE(On([this] { return device_->audio_unit_for_testing(); }), nullptr);
}

TEST_F(IosAdapterTest, BothVirtualDevicesLeaveTheSessionAlone) {
  Use(true, true);
  // Forgets the calls made during set-up, so the empty trace checked below covers just the steps
  // from here on.
  plat::AudioSession::shared().clearTrace();
  EXPECT_TRUE(On([this] { return device_->Initialized(); }));
  // The qualified name bypasses the override and asks the base class, which shows that the
  // hardware side was left uninitialized while the adapter reports true.
  EXPECT_FALSE(On([this] { return device_->AudioDeviceIOS::Initialized(); }));
  ASSERT_EQ(On([this] { return device_->InitRecording(); }), 0);
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  EXPECT_TRUE(On([this] { return device_->PlayoutIsInitialized(); }));
  EXPECT_TRUE(On([this] { return device_->RecordingIsInitialized(); }));
  EXPECT_EQ(On([this] { return device_->audio_unit_for_testing(); }), nullptr);
  EXPECT_EQ(On([this] { return device_->SetDeviceVolumeType(1); }), 0);
  EXPECT_EQ(logs_.Count("ResetRecording"), 0);
  EXPECT_TRUE(plat::AudioSession::shared().trace().empty());
  // Ending one of the two virtual devices is enough: the adapter counts as initialized while both
  // are.
  On([this] { device_->recorder_for_testing()->Terminate(); });
  EXPECT_FALSE(On([this] { return device_->Initialized(); }));
}

TEST_F(IosAdapterTest, RecorderOnly) {
  Use(true, false);
  ASSERT_EQ(On([this] { return device_->InitRecording(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartRecording(); }), 0);
  EXPECT_TRUE(device_->recorder_for_testing()->Recording());
  // Virtual recording alone creates no audio unit. It appears once playout is set up, and then
  // with its input switched off.
  EXPECT_EQ(On([this] { return device_->audio_unit_for_testing(); }), nullptr);
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
  EXPECT_FALSE(On([this] { return device_->audio_unit_for_testing()->enable_input(); }));
  // The two resets part ways here: the recording one stops at the virtual device with a log line,
  // while the playout one reaches the iOS code and leaves the unit running.
  EXPECT_EQ(On([this] { return device_->ResetRecording(); }), 0);
  EXPECT_EQ(logs_.Count("ResetRecording virtual device, no need to reset."), 1);
  EXPECT_EQ(On([this] { return device_->ResetPlayout(); }), 0);
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::AudioDeviceIOS::ResetPlayout begin..."), 1);
  EXPECT_TRUE(On([this] { return device_->Playing(); }));
  EXPECT_EQ(UnitState(), VoiceProcessingAudioUnit::kStarted);
}

TEST_F(IosAdapterTest, PlayerOnlyLeavesLoudspeakerQueriesAlone) {
  Use(false, true);
  // Both values are tried, because a call that wrote a fixed result would pass with one of them.
  for (bool value : {true, false}) {
    bool out = value;
    EXPECT_EQ(On([&] { return device_->GetLoudspeakerStatus(out); }), 0);
    EXPECT_EQ(out, value);
  }
  plat::AudioSession::shared().clearTrace();
  EXPECT_EQ(On([this] { return device_->SetLoudspeakerStatus(true); }), 0);
  EXPECT_TRUE(plat::AudioSession::shared().trace().empty());
  // The ones are markers. The call reports success but leaves the caller's struct as it was, so
  // sample_rate is still 1.
  AudioParameters p{1, 1, 1, 1};
  EXPECT_EQ(On([&] { return device_->GetPlayoutAudioParameters(&p); }), 0);
  EXPECT_EQ(p.sample_rate, 1);
}

TEST_F(IosAdapterTest, PlayoutDevicesIsNotImplemented) {
  // A call that is not implemented answers 1 and logs, rather than 0.
  EXPECT_EQ(On([this] { return device_->PlayoutDevices(); }), 1);
  EXPECT_EQ(logs_.Count("PlayoutDevices: Not implemented"), 1);
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
