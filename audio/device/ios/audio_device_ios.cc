#include "audio/device/ios/audio_device_ios.h"

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session.h"

namespace webrtc {

#define LOGI() RTC_LOG(LS_INFO) << "AudioDeviceIOS::"
#define NOT_IMPLEMENTED(name) RTC_LOG(LS_WARNING) << name << ": " << "Not implemented"

// ---- Session scene ----

bool AudioDeviceIOS::IsHighQualityWiredHeadset() {
  return rtc::PropertyDatabase::Instance()->GetInt(true, "speaker.iPortType", 0) == 3 &&
         config_.enable_high_quality_with_wired_headset;
}

int32_t AudioDeviceIOS::GetAudioSessionScene(bool recording) {
  int32_t base;
  if (config_.enable_voip_mode)
    base = (!recording && config_.is_interactive_mode) ? 1 : 0;
  else
    base = 1;
  int32_t scene;
  if (device_volume_type_ == 2)
    scene = 0;
  else if (device_volume_type_ == 1)
    scene = 1;
  else
    scene = IsHighQualityWiredHeadset() ? 1 : base;
  if (config_.enable_media_player_mode && !recording) scene = 2;
  return scene;
}

void AudioDeviceIOS::UpdateAudioSessionScene(int32_t scene) {
  LOGI() << "UpdateAudioSessionScene: " << scene;
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  RTCAudioSessionError error;
  session->configureAudioSessionWithScene(scene, &error);
  session->unlockForConfiguration();
}

bool AudioDeviceIOS::ResetAudioSessionConfiguration() {
  if (record_requested_ == 0) {
    IOS_AUDIO_LOG(LS_INFO, "ResetAudioSessionConfiguration")
        << "No need reset audio session configuration.";
    return true;
  }
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  const bool result = session->resetAudioSessionConfiguration(nullptr);
  session->unlockForConfiguration();
  if (!result) {
    IOS_AUDIO_LOG(LS_INFO, "ResetAudioSessionConfiguration")
        << "Failed to reset audio session configuration.";
  }
  return result;
}

// ---- Speaker routing ----

bool AudioDeviceIOS::CanChangeSpeakerStats() {
  static const char* const kExternal[] = {
      plat::kAudioSessionPortBluetoothA2DP, plat::kAudioSessionPortBluetoothLE,
      plat::kAudioSessionPortBluetoothHFP, plat::kAudioSessionPortUSBAudio,
      plat::kAudioSessionPortHeadphones};
  auto route = RTCAudioSession::sharedInstance()->currentRoute();
  for (const auto& port : route.outputs) {
    for (const char* type : kExternal) {
      if (port.portType == type) {
        IOS_AUDIO_LOG(LS_INFO, "CanChangeSpeakerStats")
            << IosLogFormat("CanChangeSpeakerStats type:%s, %s, ret=%d ", port.portType.c_str(),
                            port.portName.c_str(), 1);
        return false;
      }
    }
  }
  return true;
}

void AudioDeviceIOS::UpdateSpeakerStats() {
  if (!CanChangeSpeakerStats()) return;
  // A virtual player leaves the state unwritten: it then reads as off.
  bool current = false;
  GetLoudspeakerStatus(current);
  IOS_AUDIO_LOG(LS_INFO, "UpdateSpeakerStats")
      << IosLogFormat("UpdateSpeakerStats target:%d current:%d,", loudspeaker_target_ ? 1 : 0,
                      current ? 1 : 0);
  if (current != loudspeaker_target_) SetLoudspeakerStatus(loudspeaker_target_);
}

int32_t AudioDeviceIOS::SetLoudspeakerStatus(bool enable) {
  LOGI() << "SetLoudspeakerStatus(" << (enable ? 1 : 0) << ")";
  loudspeaker_target_ = enable;
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  const bool result = session->enableSpeaker(enable);
  session->unlockForConfiguration();
  if (enable) {
    RTC_LOG(LS_INFO) << "[audio]:when handle data source was changed, we will reinit the corvan aec.";
  }
  return result ? 0 : -1;
}

int32_t AudioDeviceIOS::GetLoudspeakerStatus(bool& enabled) const {
  LOGI() << "GetLoudspeakerStatus";
  enabled = RTCAudioSession::sharedInstance()->isSpeakerEnabled();
  return 0;
}

int32_t AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  LOGI() << "SetDefaultAudioRouteToSpeakerphone" << " - " << enable;
  loudspeaker_target_ = enable;
  return 0;
}

int32_t AudioDeviceIOS::EnableSpeakerphone(bool enable) {
  if (CanChangeSpeakerStats()) return SetLoudspeakerStatus(enable);
  return 0;
}

int32_t AudioDeviceIOS::ResetSpeakerphone(bool enable) {
  if (!CanChangeSpeakerStats()) return 0;
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  const bool result = session->resetSpeaker(enable);
  session->unlockForConfiguration();
  return result ? 0 : -1;
}

bool AudioDeviceIOS::IsSpeakerphoneEnabled() const { return loudspeaker_target_; }

int32_t AudioDeviceIOS::SetAudioSessionOperationRestriction(int32_t restriction) {
  LOGI() << "SetAudioSessionOperationRestriction" << " - " << restriction;
  if (restriction < 0) {
    RTC_LOG(LS_ERROR) << "SetAudioSessionOperationRestriction"
                      << ": restriction beyond boundary";
    return -1;
  }
  return RTCAudioSession::sharedInstance()->setAudioSessionOperationRestriction(restriction);
}

int32_t AudioDeviceIOS::SetDeviceVolumeType(int32_t type) {
  LOGI() << "SetDeviceVolumeType" << " - " << type;
  if (type == device_volume_type_) return 0;
  device_volume_type_ = type;
  return ResetRecording();
}

// ---- Fixed results ----

int32_t AudioDeviceIOS::ActiveAudioLayer(AudioLayer& audio_layer) const {
  audio_layer = static_cast<AudioLayer>(0);
  return 0;
}
int16_t AudioDeviceIOS::PlayoutDevices() {
  NOT_IMPLEMENTED("PlayoutDevices");
  return 1;
}
int16_t AudioDeviceIOS::RecordingDevices() {
  NOT_IMPLEMENTED("RecordingDevices");
  return 1;
}
int32_t AudioDeviceIOS::PlayoutDeviceName(uint16_t, char[kAdmMaxDeviceNameSize],
                                          char[kAdmMaxGuidSize]) {
  return -1;
}
int32_t AudioDeviceIOS::RecordingDeviceName(uint16_t, char[kAdmMaxDeviceNameSize],
                                            char[kAdmMaxGuidSize]) {
  return -1;
}
int32_t AudioDeviceIOS::PlayoutDeviceReserved(int32_t) { return 0; }
int32_t AudioDeviceIOS::RecordingDeviceReserved(int32_t) { return 0; }
int32_t AudioDeviceIOS::SetPlayoutDevice(uint16_t) {
  NOT_IMPLEMENTED("SetPlayoutDevice");
  return 0;
}
int32_t AudioDeviceIOS::SetPlayoutDevice(DeviceKind) { return -1; }
int32_t AudioDeviceIOS::SetRecordingDevice(uint16_t) {
  NOT_IMPLEMENTED("SetRecordingDevice");
  return 0;
}
int32_t AudioDeviceIOS::SetRecordingDevice(DeviceKind) { return -1; }
int32_t AudioDeviceIOS::PlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceIOS::RecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceIOS::SetAGC(bool) { return -1; }
bool AudioDeviceIOS::AGC() const { return false; }
int32_t AudioDeviceIOS::SetWaveOutVolume(uint16_t, uint16_t) { return -1; }
int32_t AudioDeviceIOS::WaveOutVolume(uint16_t&, uint16_t&) const { return -1; }
int32_t AudioDeviceIOS::InitSpeaker() { return 0; }
bool AudioDeviceIOS::SpeakerIsInitialized() const { return true; }
int32_t AudioDeviceIOS::InitMicrophone() { return 0; }
bool AudioDeviceIOS::MicrophoneIsInitialized() const { return true; }
int32_t AudioDeviceIOS::SpeakerVolumeIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetSpeakerVolume(uint32_t) { return -1; }
int32_t AudioDeviceIOS::SpeakerVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceIOS::MaxSpeakerVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceIOS::MinSpeakerVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceIOS::SpeakerVolumeStepSize(uint16_t&) const { return -1; }
int32_t AudioDeviceIOS::MicrophoneVolumeIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t AudioDeviceIOS::MicrophoneVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceIOS::MaxMicrophoneVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceIOS::MinMicrophoneVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceIOS::MicrophoneVolumeStepSize(uint16_t&) const { return -1; }
int32_t AudioDeviceIOS::SpeakerMuteIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetSpeakerMute(bool) { return -1; }
int32_t AudioDeviceIOS::SpeakerMute(bool&) const { return -1; }
int32_t AudioDeviceIOS::MicrophoneMuteIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetMicrophoneMute(bool) { return -1; }
int32_t AudioDeviceIOS::MicrophoneMute(bool&) const { return -1; }
int32_t AudioDeviceIOS::MicrophoneBoostIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetMicrophoneBoost(bool) { return -1; }
int32_t AudioDeviceIOS::MicrophoneBoost(bool& enabled) const {
  enabled = false;
  return 0;
}
int32_t AudioDeviceIOS::MicrophoneBoostLevel(float&) const { return -1; }
int32_t AudioDeviceIOS::MicrophoneBoostLevelRange(float&, float&, float&) const { return -1; }
int32_t AudioDeviceIOS::SetMicrophoneBoostLevel(float) { return -1; }
int32_t AudioDeviceIOS::StereoPlayoutIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetStereoPlayout(bool) {
  NOT_IMPLEMENTED("SetStereoPlayout");
  return -1;
}
int32_t AudioDeviceIOS::StereoPlayout(bool& enabled) const {
  enabled = false;
  return 0;
}
int32_t AudioDeviceIOS::StereoRecordingIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceIOS::SetStereoRecording(bool) {
  NOT_IMPLEMENTED("SetStereoRecording");
  return -1;
}
int32_t AudioDeviceIOS::StereoRecording(bool& enabled) const {
  enabled = false;
  return 0;
}
int32_t AudioDeviceIOS::SetPlayoutBuffer(const BufferType, uint16_t) { return -1; }
int32_t AudioDeviceIOS::PlayoutBuffer(BufferType&, uint16_t&) const { return -1; }
int32_t AudioDeviceIOS::PlayoutDelay(uint16_t& delay_ms) const {
  delay_ms = 30;
  return 0;
}
int32_t AudioDeviceIOS::RecordingDelay(uint16_t& delay_ms) const {
  delay_ms = 30;
  return 0;
}
int32_t AudioDeviceIOS::CPULoad(uint16_t&) const { return -1; }
int32_t AudioDeviceIOS::ReservedDeviceControl(int32_t) { return -1; }
bool AudioDeviceIOS::BuiltInAECIsAvailable() const { return config_.enable_voip_mode; }
int32_t AudioDeviceIOS::EnableBuiltInAEC(bool) { return 0; }
bool AudioDeviceIOS::HasPlayoutWarning() const { return false; }
bool AudioDeviceIOS::HasPlayoutError() const { return false; }
bool AudioDeviceIOS::HasRecordingWarning() const { return false; }
bool AudioDeviceIOS::HasRecordingError() const { return false; }
void AudioDeviceIOS::ClearPlayoutWarning() {}
void AudioDeviceIOS::ClearPlayoutError() {}
void AudioDeviceIOS::ClearRecordingWarning() {}
void AudioDeviceIOS::ClearRecordingError() {}

}  // namespace webrtc
