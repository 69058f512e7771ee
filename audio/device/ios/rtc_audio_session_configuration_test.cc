/*
 * Checks the configuration defaults, the stored process-wide configurations and the snapshot taken
 * from the running session. The simulated platform is steered by overriding the machine name and
 * processor count and by setting up the shared plat::AudioSession. This state outlives a single
 * test, so the fixture resets the audio world before and after each one and drops the overrides at
 * the end.
 */
#include "audio/device/ios/rtc_audio_session_configuration.h"

#include <gtest/gtest.h>

#include "audio/device/ios/ios_test_util.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "platform/device/rtc_device.h"
#include "platform/audio_session/audio_session.h"
#include "platform/device/device.h"

namespace webrtc {
namespace {

class RTCAudioSessionConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { ios_test::ResetAudioWorld(); }
  void TearDown() override {
    ios_test::ResetAudioWorld();
    plat::OverrideMachineName(std::nullopt);
    plat::OverrideProcessorCount(std::nullopt);
  }
};

TEST_F(RTCAudioSessionConfigurationTest, DefaultsByDeviceClass) {
  // Either the model or the processor count can make a device slow. iPhone4,1 gets 16000 Hz
  // despite four processors, and x86_64 gets it with one processor but not with two. The iPhone8,2
  // and iPhone9,1 rows share a count of 2, so there the model alone decides.
  const struct {
    const char* machine;
    int processors;
    double rate;
    double io;
    int preferred;
  } cases[] = {
      {"x86_64", 1, 16000.0, 0.06, 16000},    {"iPhone4,1", 4, 16000.0, 0.06, 16000},
      {"iPhone8,2", 2, 16000.0, 0.06, 16000}, {"iPhone9,1", 2, 48000.0, 0.02, 48000},
      {"x86_64", 2, 48000.0, 0.02, 48000},    {"x86_64", 8, 48000.0, 0.02, 48000},
  };
  for (const auto& c : cases) {
    // The overrides must come before `config` is constructed, because the constructor picks the
    // defaults by device class.
    plat::OverrideMachineName(c.machine);
    plat::OverrideProcessorCount(c.processors);
    RTCAudioSessionConfiguration config;
    SCOPED_TRACE(std::string(c.machine) + "/" + std::to_string(c.processors));
    EXPECT_EQ(config.sampleRate, c.rate);
    EXPECT_EQ(config.ioBufferDuration, c.io);
    EXPECT_EQ(RTCAudioSessionConfiguration::GetPreferredSampleRate(), c.preferred);
    EXPECT_EQ(RTCAudioSessionConfiguration::IsLowPerformanceDevice(), c.preferred == 16000);
    EXPECT_EQ(config.category, plat::kAudioSessionCategoryPlayAndRecord);
    EXPECT_EQ(config.categoryOptions, 5u);
    EXPECT_EQ(config.mode, plat::kAudioSessionModeDefault);
    EXPECT_EQ(config.inputNumberOfChannels, 1);
    EXPECT_EQ(config.outputNumberOfChannels, 1);
  }
  EXPECT_EQ(RTCDevice::deviceTypeForMachine("iPhone4,1"), 6);
  EXPECT_EQ(RTCDevice::deviceTypeForMachine("iPhone8,2"), 16);
  EXPECT_EQ(RTCDevice::deviceTypeForMachine("iPhone9,1"), 0);
  // Known to the table, but not one of the two slow models.
  EXPECT_EQ(RTCDevice::deviceTypeForMachine("x86_64"), 50);
}

TEST_F(RTCAudioSessionConfigurationTest, StoredConfigurations) {
  auto a = RTCAudioSessionConfiguration::webRTCConfiguration();
  EXPECT_EQ(RTCAudioSessionConfiguration::webRTCConfiguration(), a);
  a->mode = plat::kAudioSessionModeVoiceChat;
  // Storing null discards the held object, and the next request builds a new one with defaults.
  // `a` still owns the old object, so the new one cannot reuse its address and the pointer
  // comparison below is meaningful.
  RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
  auto b = RTCAudioSessionConfiguration::webRTCConfiguration();
  EXPECT_NE(b, a);
  EXPECT_EQ(b->mode, plat::kAudioSessionModeDefault);

  auto user = RTCAudioSessionConfiguration::userConfiguration();
  EXPECT_EQ(user->category, plat::kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(user->categoryOptions, 5u);
  auto mine = std::make_shared<RTCAudioSessionConfiguration>();
  RTCAudioSessionConfiguration::setUserConfiguration(mine);
  EXPECT_EQ(RTCAudioSessionConfiguration::userConfiguration(), mine);
}

TEST_F(RTCAudioSessionConfigurationTest, CurrentConfigurationReportsCurrentRateAndDuration) {
  auto& s = plat::AudioSession::shared();
  // The pinned rate makes current and preferred values differ. At 44100 Hz the preferred 0.02 s is
  // 882 frames, which becomes three whole quanta of 256, or 768 frames, about 0.0174 s.
  s.pinSampleRate(44100);
  s.setIOBufferQuantum(256);
  ASSERT_TRUE(s.setCategory(plat::kAudioSessionCategoryPlayAndRecord, 1, nullptr));
  ASSERT_TRUE(s.setPreferredSampleRate(48000, nullptr));
  ASSERT_TRUE(s.setPreferredIOBufferDuration(0.02, nullptr));
  ASSERT_TRUE(s.setActive(true, 0, nullptr));
  auto c = RTCAudioSessionConfiguration::currentConfiguration();
  EXPECT_EQ(c->category, plat::kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(c->categoryOptions, 1u);
  EXPECT_EQ(c->sampleRate, 44100.0);
  EXPECT_DOUBLE_EQ(c->ioBufferDuration, 768 / 44100.0);
  EXPECT_EQ(c->inputNumberOfChannels, 1);
  EXPECT_EQ(c->outputNumberOfChannels, 2);
}

}  // namespace
}  // namespace webrtc
