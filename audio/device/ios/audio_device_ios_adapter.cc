#include "audio/device/ios/audio_device_ios_adapter.h"

#include "foundation/rtc_base/logging.h"

namespace webrtc {

AudioDeviceIOSAdapter::~AudioDeviceIOSAdapter() {
  recorder_.reset();
  player_.reset();
}

void AudioDeviceIOSAdapter::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  adapter_buffer_ = audio_buffer;
  if (both()) return;
  AudioDeviceIOS::AttachAudioBuffer(audio_buffer);
}

int32_t AudioDeviceIOSAdapter::Init() {
  if (config_.use_external_audio_recorder) {
    recorder_ = std::make_unique<VirtualAudioRecorder>(
        static_cast<uint32_t>(config_.external_audio_record_samplerate),
        config_.external_audio_record_channels);
    recorder_->AttachAudioBuffer(adapter_buffer_);
    recorder_->Init();
  }
  if (config_.use_external_audio_player) {
    player_ = std::make_unique<VirtualAudioPlayer>(
        static_cast<uint32_t>(config_.external_audio_play_samplerate),
        config_.external_audio_play_channels);
    player_->AttachAudioBuffer(adapter_buffer_);
    player_->Init();
  }
  if (both()) return 0;
  AudioDeviceIOS::Init();
  return 0;
}

int32_t AudioDeviceIOSAdapter::Terminate() {
  if (recorder_) recorder_->Terminate();
  if (player_) player_->Terminate();
  if (both()) return 0;
  AudioDeviceIOS::Terminate();
  return 0;
}

bool AudioDeviceIOSAdapter::Initialized() const {
  const bool virtual_ok =
      (!recorder_ || recorder_->Initialized()) && (!player_ || player_->Initialized());
  if (both()) return virtual_ok;
  return virtual_ok && AudioDeviceIOS::Initialized();
}

#define PLAYER_OR_IOS(call) return player_ ? player_->call : AudioDeviceIOS::call
#define RECORDER_OR_IOS(call) return recorder_ ? recorder_->call : AudioDeviceIOS::call

int32_t AudioDeviceIOSAdapter::InitPlayout() { PLAYER_OR_IOS(InitPlayout()); }
bool AudioDeviceIOSAdapter::PlayoutIsInitialized() const { PLAYER_OR_IOS(PlayoutIsInitialized()); }
int32_t AudioDeviceIOSAdapter::StartPlayout() { PLAYER_OR_IOS(StartPlayout()); }
int32_t AudioDeviceIOSAdapter::StopPlayout() { PLAYER_OR_IOS(StopPlayout()); }
bool AudioDeviceIOSAdapter::Playing() const { PLAYER_OR_IOS(Playing()); }
int32_t AudioDeviceIOSAdapter::InitRecording() { RECORDER_OR_IOS(InitRecording()); }
bool AudioDeviceIOSAdapter::RecordingIsInitialized() const {
  RECORDER_OR_IOS(RecordingIsInitialized());
}
int32_t AudioDeviceIOSAdapter::StartRecording() { RECORDER_OR_IOS(StartRecording()); }
int32_t AudioDeviceIOSAdapter::StopRecording() { RECORDER_OR_IOS(StopRecording()); }
bool AudioDeviceIOSAdapter::Recording() const { RECORDER_OR_IOS(Recording()); }

#undef PLAYER_OR_IOS
#undef RECORDER_OR_IOS

int32_t AudioDeviceIOSAdapter::SetLoudspeakerStatus(bool enable) {
  return player_ ? 0 : AudioDeviceIOS::SetLoudspeakerStatus(enable);
}
int32_t AudioDeviceIOSAdapter::GetLoudspeakerStatus(bool& enabled) const {
  return player_ ? 0 : AudioDeviceIOS::GetLoudspeakerStatus(enabled);
}
int32_t AudioDeviceIOSAdapter::PlayoutDelay(uint16_t& delay_ms) const {
  return player_ ? 0 : AudioDeviceIOS::PlayoutDelay(delay_ms);
}
int32_t AudioDeviceIOSAdapter::GetPlayoutAudioParameters(AudioParameters* params) const {
  return player_ ? 0 : AudioDeviceIOS::GetPlayoutAudioParameters(params);
}
int32_t AudioDeviceIOSAdapter::EnableSpeakerphone(bool enable) {
  return player_ ? 0 : AudioDeviceIOS::EnableSpeakerphone(enable);
}
int32_t AudioDeviceIOSAdapter::RecordingDelay(uint16_t& delay_ms) const {
  return recorder_ ? 0 : AudioDeviceIOS::RecordingDelay(delay_ms);
}
int32_t AudioDeviceIOSAdapter::GetRecordAudioParameters(AudioParameters* params) const {
  return recorder_ ? 0 : AudioDeviceIOS::GetRecordAudioParameters(params);
}
int32_t AudioDeviceIOSAdapter::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  return both() ? 0 : AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(enable);
}
int32_t AudioDeviceIOSAdapter::SetAudioSessionOperationRestriction(int32_t restriction) {
  return both() ? 0 : AudioDeviceIOS::SetAudioSessionOperationRestriction(restriction);
}
int32_t AudioDeviceIOSAdapter::SetDeviceVolumeType(int32_t type) {
  return both() ? 0 : AudioDeviceIOS::SetDeviceVolumeType(type);
}

int32_t AudioDeviceIOSAdapter::ResetRecording() {
  if (recorder_) {
    RTC_LOG(LS_INFO) << "ResetRecording" << " virtual device, no need to reset.";
    return 0;
  }
  return AudioDeviceIOS::ResetRecording();
}

int32_t AudioDeviceIOSAdapter::ResetPlayout() {
  if (player_) {
    RTC_LOG(LS_INFO) << "ResetPlayout" << " virtual device, no need to reset.";
    return 0;
  }
  return AudioDeviceIOS::ResetPlayout();
}

}  // namespace webrtc
