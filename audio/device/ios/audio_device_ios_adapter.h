/*
 * Overrides the iOS device's set-up, start, stop, query and reset calls so that each direction can
 * be served either by a virtual object held here or by the inherited hardware code. The choice is
 * made separately for recording and playout, and an empty pointer means that direction stays with
 * the iOS device. The adapter owns both virtual objects.
 */
#pragma once
// The platform device the module builds: the iOS device, with a virtual
// recorder and/or player in place of the hardware when configured.
#include <memory>

#include "audio/device/ios/audio_device_ios.h"
#include "audio/device/virtual_audio_device.h"

namespace webrtc {

class AudioDeviceIOSAdapter : public AudioDeviceIOS {
 public:
  AudioDeviceIOSAdapter() = default;
  ~AudioDeviceIOSAdapter() override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t PlayoutDelay(uint16_t& delay_ms) const override;
  int32_t RecordingDelay(uint16_t& delay_ms) const override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) const override;
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;
  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;

  // A borrowed pointer, null when no virtual recorder is configured; the adapter keeps ownership.
  IAudioRecorder* recorder_for_testing() const { return recorder_.get(); }
  IAudioPlayer* player_for_testing() const { return player_.get(); }

 private:
  // True when neither direction needs the hardware. With one pointer empty, the iOS device still
  // has to serve that side.
  bool both() const { return recorder_ && player_; }

  std::unique_ptr<IAudioRecorder> recorder_;
  std::unique_ptr<IAudioPlayer> player_;
  AudioDeviceBuffer* adapter_buffer_ = nullptr;
};

}  // namespace webrtc
