/*
 * Declares the abstract interface through which callers drive audio capture and playout: device
 * choice, start and stop, volumes, sample rates, built-in effects and resets. Three classes stack
 * up: work run on a process thread, then reference counting, then the audio calls themselves. Many
 * calls return an int32_t status and hand their value back through a pointer. The audio device
 * monitor attaches itself here as an anomaly slot and uses the interface to reset or restart
 * recording and playout.
 */
#pragma once
// The audio device module interface.
#include <cstdint>

#include "audio/device/audio_device_anomaly_detector.h"
#include "audio/device/audio_device_config.h"
#include "audio/device/audio_device_defines.h"

namespace webrtc {

// A forward declaration is enough because the type appears here only as a pointer.
class ProcessThread;

class Module {
 public:
  virtual int64_t TimeUntilNextProcess() = 0;
  virtual void Process() = 0;
  virtual void ProcessThreadAttached(ProcessThread* process_thread) = 0;

 protected:
  // Protected, so code holding a Module pointer cannot delete the object through it.
  virtual ~Module() = default;
};

// Lifetime is shared through AddRef and Release. Both are const, so a holder of a pointer to const
// can still take and drop references, and the protected destructor keeps outside code from
// bypassing the count with delete.
class RefCountedModule : public Module {
 public:
  virtual int32_t AddRef() const = 0;
  virtual int32_t Release() const = 0;

 protected:
  ~RefCountedModule() override = default;
};

// Sizes, in chars, of the buffers that the device name calls expect from their caller. Raising
// either one means that callers with hard-coded buffer sizes must grow them too.
constexpr int kAdmMaxDeviceNameSize = 128;
constexpr int kAdmMaxGuidSize = 128;

// Every method is pure virtual, so adding one leaves each concrete implementation abstract until
// it overrides the new method. Inserting or reordering methods also changes the virtual table, so
// callers and implementations must be rebuilt together.
class AudioDeviceModule : public RefCountedModule {
 public:
  enum AudioLayer : int32_t { kPlatformDefaultAudio = 0 };
  enum ErrorCode : int32_t { kAdmErrNone = 0, kAdmErrArgument = 1 };
  enum BufferType : int32_t { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };
  enum ChannelType : int32_t { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };
  // Device chosen by kind rather than by index.
  enum DeviceKind : int32_t { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };

  // Audio layer, errors, callbacks, configuration and initialisation.
  virtual int32_t ActiveAudioLayer(AudioLayer* audio_layer) = 0;
  virtual int32_t LastError() = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceEventObserver* event_callback) = 0;
  virtual int32_t RegisterAudioCallback(AudioTransport* audio_callback) = 0;
  virtual int32_t UnRegisterAudioCallback(AudioTransport* audio_callback) = 0;
  virtual void SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) = 0;
  virtual int32_t SetConfig(const AudioDeviceConfig& config) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() = 0;

  // Device enumeration and selection.
  virtual int16_t PlayoutDevices() = 0;
  // The count is signed while the selection calls take an unsigned index. Check for a negative
  // return before converting it, since -1 as a uint16_t becomes 65535.
  virtual int16_t RecordingDevices() = 0;
  // The array bounds are documentation only: both parameters decay to char pointers, so the
  // compiler does not reject a shorter buffer.
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t PlayoutDeviceReserved(int32_t value) = 0;
  virtual int32_t RecordingDeviceReserved(int32_t value) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  // A plain integer does not convert implicitly to DeviceKind, so passing a literal -1 picks the
  // index overload and wraps to 65535. Pass kDefaultCommunicationDevice by name to reach this one.
  virtual int32_t SetPlayoutDevice(DeviceKind device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(DeviceKind device) = 0;

  // Transport initialisation and control.
  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  // The monitor restarts playout in the order StopPlayout, InitPlayout, StartPlayout, and goes on
  // to the start only when this returns 0.
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  // Recording follows the same order as playout: the monitor calls StopRecording first and skips
  // StartRecording when this returns a nonzero status.
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() = 0;
  virtual int32_t RegistDataOberver(int32_t type, AudioCapturedObserver* observer) = 0;
  // Takes just the type, so the caller cannot say which observer it means; the type alone
  // identifies the registration.
  virtual int32_t UnRegistDataOberver(int32_t type) = 0;

  // Gain control, wave-out volume and mixer initialisation.
  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() = 0;
  virtual int32_t SetWaveOutVolume(uint16_t volume_left, uint16_t volume_right) = 0;
  virtual int32_t WaveOutVolume(uint16_t* volume_left, uint16_t* volume_right) = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() = 0;

  // Speaker and microphone volume, mute and boost.
  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* max_volume) = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* min_volume) = 0;
  // The step is 16 bits wide while the volumes and their limits are 32 bits, so do step arithmetic
  // in uint32_t.
  virtual int32_t SpeakerVolumeStepSize(uint16_t* step_size) = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* max_volume) = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* min_volume) = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* step_size) = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool* enabled) = 0;
  virtual int32_t MicrophoneBoostLevel(float* level) = 0;
  virtual int32_t MicrophoneBoostLevelRange(float* min_level, float* max_level,
                                            float* step) = 0;
  virtual int32_t SetMicrophoneBoostLevel(float level) = 0;

  // Stereo and recording channel.
  virtual int32_t StereoPlayoutIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) = 0;
  // The const on a by-value parameter is not part of the function type, so an override may leave
  // it out and still match.
  virtual int32_t SetRecordingChannel(const ChannelType channel) = 0;
  virtual int32_t RecordingChannel(ChannelType* channel) = 0;

  // Playout buffer, delays, load, raw files and sample rates.
  virtual int32_t SetPlayoutBuffer(const BufferType type, uint16_t size_ms) = 0;
  virtual int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) = 0;
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) = 0;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) = 0;
  virtual int32_t CPULoad(uint16_t* load) = 0;
  virtual int32_t StartRawOutputFileRecording(const char* file_name) = 0;
  virtual int32_t StopRawOutputFileRecording() = 0;
  virtual int32_t StartRawInputFileRecording(const char* file_name) = 0;
  virtual int32_t StopRawInputFileRecording() = 0;
  virtual int32_t SetRecordingSampleRate(const uint32_t samples_per_sec) = 0;
  // The monitor ignores the status and sets its variable to 0 beforehand, so a call that writes
  // nothing is reported as a rate of 0.
  virtual int32_t RecordingSampleRate(uint32_t* samples_per_sec) = 0;
  virtual int32_t SetPlayoutSampleRate(const uint32_t samples_per_sec) = 0;
  virtual int32_t PlayoutSampleRate(uint32_t* samples_per_sec) = 0;

  // Mobile device, built-in effects, ear-back and route.
  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool* enabled) = 0;
  virtual bool BuiltInAECIsAvailable() = 0;
  virtual bool BuiltInAGCIsAvailable() = 0;
  virtual bool BuiltInNSIsAvailable() = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable) = 0;
  virtual int32_t EnableBuiltInNS(bool enable) = 0;
  virtual bool IsHardwareEarbackSupported() = 0;
  virtual int32_t EnableHardwareEarback(bool enable) = 0;
  virtual int32_t SetHardwareEarbackVolume(int32_t volume) = 0;
  virtual int32_t GetPlayoutAudioParameters(AudioParameters* params) = 0;
  virtual int32_t GetRecordAudioParameters(AudioParameters* params) = 0;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) = 0;
  virtual int32_t EnableSpeakerphone(bool enable) = 0;
  virtual int32_t ResetSpeakerphone(bool enable) = 0;
  virtual bool IsSpeakerphoneEnabled() = 0;
  virtual int32_t SetAudioSessionOperationRestriction(int32_t restriction) = 0;
  virtual int32_t SetDeviceVolumeType(int32_t type) = 0;
  virtual void SetBackgroundState(bool is_background) = 0;

  // Anomaly slot, resets and events.
  virtual void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) = 0;
  // Takes the same slot pointer that was given to the connect call. The monitor calls this with
  // its state lock released, because its error handlers need that lock.
  virtual void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) = 0;
  virtual void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold) = 0;
  // The monitor does not call this from its error handler; it posts a message and makes the call
  // on its control thread.
  virtual int32_t ResetRecording() = 0;
  virtual int32_t ResetPlayout() = 0;
  // The parameters match the monitor's onAudioDeviceEventReported in type and order; there a
  // negative result means failure.
  virtual void CollectAudioDeviceEvents(int32_t type, int32_t result, int64_t cost_ms) = 0;

 protected:
  // Still protected at this level, so users of the full interface also end their use through
  // Release.
  ~AudioDeviceModule() override = default;
};

}  // namespace webrtc
