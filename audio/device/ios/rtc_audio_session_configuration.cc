/*
 * Builds default audio settings suited to the device, takes snapshots of the live session's
 * settings, and keeps two process-wide configurations, each created on first request. The getters
 * and setters of these two share one mutex, which covers the slot pointers but not the fields of
 * the objects they point to.
 */
#include "audio/device/ios/rtc_audio_session_configuration.h"

#include <mutex>

#include "audio/device/ios/rtc_audio_session.h"
#include "platform/device/rtc_device.h"
#include "platform/audio_session/audio_session.h"
#include "platform/device/device.h"

namespace {

// Not recursive, and held while a getter constructs a default object. The constructor must
// therefore never call those getters or setters, or the thread would block on itself.
std::mutex& ClassLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
// Never destroyed: audio threads may still read them while the process exits.
std::shared_ptr<RTCAudioSessionConfiguration>& WebRtcSlot() {
  static auto* slot = new std::shared_ptr<RTCAudioSessionConfiguration>();
  return *slot;
}
std::shared_ptr<RTCAudioSessionConfiguration>& UserSlot() {
  static auto* slot = new std::shared_ptr<RTCAudioSessionConfiguration>();
  return *slot;
}

}  // namespace

RTCAudioSessionConfiguration::RTCAudioSessionConfiguration()
    : category(plat::kAudioSessionCategoryPlayAndRecord),
      categoryOptions(plat::kAudioSessionCategoryOptionMixWithOthers |
                      plat::kAudioSessionCategoryOptionAllowBluetooth),
      mode(plat::kAudioSessionModeDefault) {
  // Both branches give 960 frames per buffer: 16000 * 0.06 and 48000 * 0.02. Changing a rate or a
  // duration alone alters that size.
  const int64_t type = RTCDevice::deviceType();
  if (plat::ProcessorCount() < 2 || type == 6 || type == 16) {
    sampleRate = 16000.0;
    ioBufferDuration = 0.06;
  } else {
    sampleRate = 48000.0;
    ioBufferDuration = 0.02;
  }
  inputNumberOfChannels = 1;
  outputNumberOfChannels = 1;
}

bool RTCAudioSessionConfiguration::IsLowPerformanceDevice() {
  // A single core settles the answer before the machine name is fetched.
  if (plat::ProcessorCount() == 1) return true;
  const std::string machine = plat::MachineName();
  return machine == "iPhone4,1" || machine == "iPhone8,2";
}

int RTCAudioSessionConfiguration::GetPreferredSampleRate() {
  return IsLowPerformanceDevice() ? 16000 : 48000;
}

std::shared_ptr<RTCAudioSessionConfiguration> RTCAudioSessionConfiguration::currentConfiguration() {
  auto session = RTCAudioSession::sharedInstance();
  // The defaults set by the constructor are all overwritten below. The values come from separate
  // reads, so a change in between can mix old and new settings.
  auto c = std::make_shared<RTCAudioSessionConfiguration>();
  c->category = session->category();
  c->categoryOptions = session->categoryOptions();
  c->mode = session->mode();
  c->sampleRate = session->sampleRate();
  c->ioBufferDuration = session->IOBufferDuration();
  c->inputNumberOfChannels = session->inputNumberOfChannels();
  c->outputNumberOfChannels = session->outputNumberOfChannels();
  return c;
}

std::shared_ptr<RTCAudioSessionConfiguration> RTCAudioSessionConfiguration::webRTCConfiguration() {
  std::lock_guard<std::mutex> lock(ClassLock());
  // An empty slot is filled here, so storing null through the setter makes the next call build
  // fresh defaults. Callers share the returned object, and an edit to its fields is seen by all of
  // them.
  if (!WebRtcSlot()) WebRtcSlot() = std::make_shared<RTCAudioSessionConfiguration>();
  return WebRtcSlot();
}

void RTCAudioSessionConfiguration::setWebRTCConfiguration(
    std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(ClassLock());
  // Swaps only the pointer: callers that fetched the earlier object keep it unchanged.
  WebRtcSlot() = std::move(configuration);
}

std::shared_ptr<RTCAudioSessionConfiguration> RTCAudioSessionConfiguration::userConfiguration() {
  std::lock_guard<std::mutex> lock(ClassLock());
  // Independent of the other slot, so replacing one configuration leaves the other as it was.
  if (!UserSlot()) UserSlot() = std::make_shared<RTCAudioSessionConfiguration>();
  return UserSlot();
}

void RTCAudioSessionConfiguration::setUserConfiguration(
    std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(ClassLock());
  UserSlot() = std::move(configuration);
}
