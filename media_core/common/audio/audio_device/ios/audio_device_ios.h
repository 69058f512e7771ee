/*
 * Declares the iOS implementation of the generic audio device interface. Most of the class
 * overrides that interface, and a smaller group of methods adds session scene and speaker
 * handling. Many calls return an int32_t status and pass values out through reference or pointer
 * parameters. The state behind them is protected, so subclasses can reach it directly, and it
 * keeps what was requested apart from what is running.
 */
#pragma once
// The platform audio device over the voice-processing audio unit and the
// audio session. This unit holds the session scene and speaker routing and
// the operations with fixed results; initialisation, start and stop return
// -1 until they are built.
#include <cstdint>

#include "media_core/common/audio/audio_device/audio_device_config.h"
#include "media_core/common/audio/audio_device/audio_device_generic.h"

namespace webrtc {

class AudioDeviceIOS : public AudioDeviceGeneric {
 public:
  AudioDeviceIOS();
  ~AudioDeviceIOS() override;

  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;

  // Lifecycle.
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
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  // Fills a structure supplied by the caller, through a pointer where most other getters take a
  // reference.
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;

  // Session scene and speaker routing.
  int32_t SetLoudspeakerStatus(bool enable) override;
  // The state arrives in `enabled` and the return value is a status, so the two must not be
  // confused.
  int32_t GetLoudspeakerStatus(bool& enabled) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  // Returns the state itself, unlike GetLoudspeakerStatus.
  bool IsSpeakerphoneEnabled() const override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;

  // This method and the five after it are declared without `override`, so callers need this type
  // and not the generic interface. `recording` is a parameter, which lets a caller ask about a
  // state other than the current one.
  int32_t GetAudioSessionScene(bool recording);
  bool IsHighQualityWiredHeadset();
  void UpdateAudioSessionScene(int32_t scene);
  // The result is a bool, so it can't be tested like the int32_t status codes, where -1 means
  // failure.
  bool ResetAudioSessionConfiguration();
  void UpdateSpeakerStats();
  bool CanChangeSpeakerStats();

  // Fixed results.
  int32_t ActiveAudioLayer(AudioLayer& audio_layer) const override;
  // The result comes back directly in 16 bits, with no out-parameter.
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  // The array sizes are not enforced, since both parameters decay to char*. The caller must supply
  // buffers of at least kAdmMaxDeviceNameSize and kAdmMaxGuidSize bytes.
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;
  int32_t PlayoutDeviceReserved(int32_t value) override;
  int32_t RecordingDeviceReserved(int32_t value) override;
  // An index and a DeviceKind select different overloads, so a raw number should be given the type
  // that is meant.
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(DeviceKind device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(DeviceKind device) override;
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t SetAGC(bool enable) override;
  bool AGC() const override;
  // Left and right are set separately, and the type limits each to 0 to 65535.
  int32_t SetWaveOutVolume(uint16_t volume_left, uint16_t volume_right) override;
  int32_t WaveOutVolume(uint16_t& volume_left, uint16_t& volume_right) const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool& available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t& volume) const override;
  int32_t MaxSpeakerVolume(uint32_t& max_volume) const override;
  int32_t MinSpeakerVolume(uint32_t& min_volume) const override;
  // The step is 16 bits wide while the volumes are 32, so widen it before doing arithmetic on
  // both.
  int32_t SpeakerVolumeStepSize(uint16_t& step_size) const override;
  int32_t MicrophoneVolumeIsAvailable(bool& available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t& volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t& max_volume) const override;
  int32_t MinMicrophoneVolume(uint32_t& min_volume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t& step_size) const override;
  int32_t SpeakerMuteIsAvailable(bool& available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool& enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool& available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool& enabled) const override;
  int32_t MicrophoneBoostIsAvailable(bool& available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool& enabled) const override;
  int32_t MicrophoneBoostLevel(float& level) const override;
  // Passes out the two limits and the step together, in floating point like the level itself.
  int32_t MicrophoneBoostLevelRange(float& min_level, float& max_level,
                                    float& step) const override;
  int32_t SetMicrophoneBoostLevel(float level) override;
  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool& enabled) const override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool& enabled) const override;
  // The size is in whole milliseconds, and its type caps it at 65535.
  int32_t SetPlayoutBuffer(const BufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(BufferType& type, uint16_t& size_ms) const override;
  // The delay is in whole milliseconds, so a fraction can't be reported.
  int32_t PlayoutDelay(uint16_t& delay_ms) const override;
  int32_t RecordingDelay(uint16_t& delay_ms) const override;
  int32_t CPULoad(uint16_t& load) const override;
  int32_t ReservedDeviceControl(int32_t value) override;
  bool BuiltInAECIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  // Warnings and errors have separate queries and clears for each direction. The clears return
  // nothing, so a caller has to query again to see their effect.
  bool HasPlayoutWarning() const override;
  bool HasPlayoutError() const override;
  bool HasRecordingWarning() const override;
  bool HasRecordingError() const override;
  void ClearPlayoutWarning() override;
  void ClearPlayoutError() override;
  void ClearRecordingWarning() override;
  void ClearRecordingError() override;

  // Returns a reference into this object: it reflects later changes and must not be used after the
  // device is gone.
  const AudioDeviceConfig& config() const { return config_; }
  int32_t device_volume_type() const { return device_volume_type_; }
  bool loudspeaker_target() const { return loudspeaker_target_; }
  // Sets the request without going through the start path, so a test can reach code that depends
  // on it. Elsewhere this would put it out of step with recording_.
  void set_record_requested_for_testing(int32_t requested) { record_requested_ = requested; }

 protected:
  // Held by value, so it doesn't depend on the lifetime of the object given to SetConfig.
  AudioDeviceConfig config_;
  // Null by default, so code that can run before a buffer is attached has to check it.
  AudioDeviceBuffer* audio_device_buffer_ = nullptr;
  // Each direction has its own parameters, so playout and recording may differ in format.
  AudioParameters playout_parameters_;
  AudioParameters record_parameters_;
  int32_t recording_ = 0;
  int32_t playing_ = 0;
  // Kept apart from recording_ and playing_, so a request can stand while the stream is not
  // running.
  int32_t record_requested_ = 0;
  int32_t playout_requested_ = 0;
  bool initialized_ = false;
  // Defaults to true, unlike initialized_, so the loudspeaker is the target before any routing
  // call.
  bool loudspeaker_target_ = true;
  int32_t device_volume_type_ = 0;
};

}  // namespace webrtc
