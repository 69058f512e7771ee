/*
 * Declares what a platform device must implement and what it may leave to the base class. Calls go
 * down into the device, mostly with a status as the return value and the answer in a reference
 * parameter. Events travel back through the stored listener, while warnings and errors wait as
 * flags that the caller reads and clears.
 */
#pragma once
// Interface of a platform audio device, the object that really records and
// plays. A few operations have defaults that report "Not supported".
#include <cstdint>

#include "audio/device/audio_device_config.h"
#include "audio/device/audio_device_defines.h"
#include "audio/device/audio_device_module.h"

namespace webrtc {

// A forward declaration is enough, because only a pointer to the buffer is used here.
class AudioDeviceBuffer;

// The aliases reuse the module's own types, so values pass between module and device without
// conversion.
class AudioDeviceGeneric {
 public:
  using AudioLayer = AudioDeviceModule::AudioLayer;
  using BufferType = AudioDeviceModule::BufferType;
  using DeviceKind = AudioDeviceModule::DeviceKind;

  // Has to be spelled out: declaring the copy constructor, even as deleted, suppresses the
  // implicit default constructor that derived devices need.
  AudioDeviceGeneric() = default;
  AudioDeviceGeneric(const AudioDeviceGeneric&) = delete;
  AudioDeviceGeneric& operator=(const AudioDeviceGeneric&) = delete;

  virtual int32_t ActiveAudioLayer(AudioLayer& audio_layer) const = 0;
  // event_listener_ is private, so an override must call this base version, or event_listener()
  // keeps returning the old pointer.
  virtual void SetAudioDeviceEventListener(IAudioDeviceEventListener* listener);
  // Takes the whole record, not a change to it. A fresh AudioDeviceConfig with only audio_mode set
  // also carries audio_sample_rate 16000 and the other defaults, so start from the current
  // settings to alter one field.
  virtual int32_t SetConfig(const AudioDeviceConfig& config) = 0;
  // 0 success; 1 to 3 failure kinds.
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  // The count is signed while the index parameters are uint16_t. A result of -1 converted to
  // uint16_t would become 65535, so test the sign before using it as a loop bound.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // The array sizes in the signature are not enforced, since array parameters decay to pointers.
  // The caller must provide buffers of the full kAdmMaxDeviceNameSize and kAdmMaxGuidSize.
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t PlayoutDeviceReserved(int32_t value) = 0;
  virtual int32_t RecordingDeviceReserved(int32_t value) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  // The argument's type picks the overload. Both are pure, so a platform has to implement
  // selection by index and by kind.
  virtual int32_t SetPlayoutDevice(DeviceKind device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(DeviceKind device) = 0;

  // Gives two answers: the return value tells whether the query worked, `available` what it found.
  // Check the status first.
  virtual int32_t PlayoutIsAvailable(bool& available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool& available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;

  // Separate from EnableBuiltInAGC below: this one is pure and every platform must answer it,
  // whereas that one fails by default.
  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() const = 0;
  virtual int32_t SetWaveOutVolume(uint16_t volume_left, uint16_t volume_right) = 0;
  virtual int32_t WaveOutVolume(uint16_t& volume_left, uint16_t& volume_right) const = 0;

  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;

  virtual int32_t SpeakerVolumeIsAvailable(bool& available) = 0;
  // The interface fixes no volume range; read it from MinSpeakerVolume and MaxSpeakerVolume. As
  // volumes are unsigned, a failure can show only in the status, not in the volume itself.
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t& volume) const = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t& max_volume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t& min_volume) const = 0;
  virtual int32_t SpeakerVolumeStepSize(uint16_t& step_size) const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t& volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t& max_volume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t& min_volume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t& step_size) const = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool& enabled) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool& enabled) const = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool& enabled) const = 0;
  // Negative results are failures.
  virtual int32_t MicrophoneBoostLevel(float& level) const = 0;
  virtual int32_t MicrophoneBoostLevelRange(float& min_level, float& max_level,
                                            float& step) const = 0;
  virtual int32_t SetMicrophoneBoostLevel(float level) = 0;

  virtual int32_t StereoPlayoutIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool& enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool& enabled) const = 0;

  virtual int32_t SetPlayoutBuffer(const BufferType type, uint16_t size_ms) = 0;
  virtual int32_t PlayoutBuffer(BufferType& type, uint16_t& size_ms) const = 0;
  virtual int32_t PlayoutDelay(uint16_t& delay_ms) const = 0;
  virtual int32_t RecordingDelay(uint16_t& delay_ms) const = 0;
  virtual int32_t CPULoad(uint16_t& load) const = 0;

  // Optional for a platform. Without an override, asking for 48000 returns -1 and changes nothing,
  // so callers must cope with a refusal.
  virtual int32_t SetRecordingSampleRate(const uint32_t samples_per_sec);
  virtual int32_t SetPlayoutSampleRate(const uint32_t samples_per_sec);
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool& enable) const = 0;
  virtual int32_t ReservedDeviceControl(int32_t value) = 0;
  virtual int32_t ResetRecording() = 0;
  virtual int32_t ResetPlayout() = 0;
  // Default arguments of a virtual method come from the static type of the call. An override that
  // declared other defaults would receive different values through a base pointer than through its
  // own type.
  virtual int32_t SoundDeviceControl(unsigned int par1 = 0, unsigned int par2 = 0,
                                     unsigned int par3 = 0, unsigned int par4 = 0);

  // Pure, unlike the AGC and NS queries: a new platform must state its echo canceller support, but
  // can inherit "no" for the other two.
  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual bool BuiltInAGCIsAvailable() const;
  virtual bool BuiltInNSIsAvailable() const;
  // The three earback defaults agree with each other: the query says false and both setters return
  // -1. Override them together to keep that agreement.
  virtual bool IsHardwareEarbackSupported() const;
  virtual int32_t EnableHardwareEarback(bool enable);
  virtual int32_t SetHardwareEarbackVolume(int32_t volume);
  virtual void SetBackgroundState(bool is_background);
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable);
  virtual int32_t EnableBuiltInNS(bool enable);

  virtual int32_t GetPlayoutAudioParameters(AudioParameters* params) const = 0;
  virtual int32_t GetRecordAudioParameters(AudioParameters* params) const = 0;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) = 0;
  virtual int32_t EnableSpeakerphone(bool enable) = 0;
  virtual int32_t ResetSpeakerphone(bool enable) = 0;
  // The speakerphone state last asked for.
  virtual bool IsSpeakerphoneEnabled() const = 0;
  virtual int32_t SetAudioSessionOperationRestriction(int32_t restriction) = 0;
  virtual int32_t SetDeviceVolumeType(int32_t type) = 0;

  // The flags carry no count, so several errors between two polls read as one. The queries are
  // const and the clearing is a separate call, made once the condition has been handled.
  virtual bool HasPlayoutWarning() const = 0;
  virtual bool HasPlayoutError() const = 0;
  virtual bool HasRecordingWarning() const = 0;
  virtual bool HasRecordingError() const = 0;
  virtual void ClearPlayoutWarning() = 0;
  virtual void ClearPlayoutError() = 0;
  virtual void ClearRecordingWarning() = 0;
  virtual void ClearRecordingError() = 0;

  // Passes a raw pointer, with no transfer of ownership in the signature.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) = 0;

  // Virtual so that deleting a device through a base pointer runs the platform's destructor.
  virtual ~AudioDeviceGeneric() = default;

 protected:
  // Null before a listener is set and after it is cleared, so derived classes must check it before
  // each event. They can read the pointer here but change it only through
  // SetAudioDeviceEventListener.
  IAudioDeviceEventListener* event_listener() const { return event_listener_; }

 private:
  IAudioDeviceEventListener* event_listener_ = nullptr;
};

}  // namespace webrtc
