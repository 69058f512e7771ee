/*
 * Declares the module that sits between callers and one platform audio device. A call passes
 * through a helper that logs it, may refuse it while the module is not initialised, and then runs
 * a callable against the device or the buffer. The module owns the device, the buffer shared with
 * it and the monitor; the observer and the listener are raw pointers that callers keep alive. In
 * the other direction the device raises events on the module, which relays them to the listener.
 * Guarded calls need Init first, while SetConfig and the listener and slot registrations work
 * without it.
 */
#pragma once
// The audio device module: checks its state, forwards to the platform device
// or the device buffer, logs every call and publishes timed device events.
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/audio_device_generic.h"
#include "audio/device/audio_device_module.h"
#include "audio/device/audio_device_monitor.h"

namespace rtc {
class Thread;
}

namespace webrtc {

// Makes the platform device of every module created afterwards.
using PlatformAudioDeviceFactory = std::function<std::unique_ptr<AudioDeviceGeneric>()>;

// Process-wide; returns the factory it replaces.
PlatformAudioDeviceFactory SetPlatformAudioDeviceFactory(PlatformAudioDeviceFactory factory);

// Reference counted: the destructor is protected, so an instance ends through Release rather than
// delete, and callers hold it in the scoped_refptr from Create. The second base is how the device
// reports back; Init hands this object to it as its listener.
class AudioDeviceModuleImpl : public AudioDeviceModule, public IAudioDeviceEventListener {
 public:
  // `id` and `flag` have no effect; `audio_layer` is only logged; the monitor
  // does its recovery work on `worker_thread`.
  static rtc::scoped_refptr<AudioDeviceModule> Create(int32_t id, int32_t audio_layer,
                                                      rtc::Thread* worker_thread, bool flag);

  AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread* worker_thread);

  // Module.
  int64_t TimeUntilNextProcess() override;
  // Polls the device for warnings and errors, tells the observer if there is one, and clears the
  // condition even without one.
  void Process() override;
  void ProcessThreadAttached(ProcessThread* process_thread) override;

  int32_t ActiveAudioLayer(AudioLayer* audio_layer) override;
  int32_t LastError() override;
  int32_t RegisterEventObserver(AudioDeviceEventObserver* event_callback) override;
  int32_t RegisterAudioCallback(AudioTransport* audio_callback) override;
  int32_t UnRegisterAudioCallback(AudioTransport* audio_callback) override;
  // Keeps the listener for the relays further down and hands the same pointer to the monitor.
  void SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;
  // A second call returns 0 without touching the device. A device code such as 2 comes back as -1,
  // while the histogram keeps the 2, and the monitor is then not given the module.
  int32_t Init() override;
  // Returns 0 at once when not initialised. If the device fails, the module stays initialised so
  // the call can be repeated, but the monitor has already let go of it.
  int32_t Terminate() override;
  bool Initialized() override;

  // Finding no device is also published as an event with result -1, although the caller just gets
  // the count 0.
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;
  int32_t PlayoutDeviceReserved(int32_t value) override;
  int32_t RecordingDeviceReserved(int32_t value) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(DeviceKind device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(DeviceKind device) override;

  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() override;
  int32_t RegistDataOberver(int32_t type, AudioCapturedObserver* observer) override;
  int32_t UnRegistDataOberver(int32_t type) override;

  int32_t SetAGC(bool enable) override;
  bool AGC() override;
  int32_t SetWaveOutVolume(uint16_t volume_left, uint16_t volume_right) override;
  int32_t WaveOutVolume(uint16_t* volume_left, uint16_t* volume_right) override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() override;

  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) override;
  int32_t MaxSpeakerVolume(uint32_t* max_volume) override;
  int32_t MinSpeakerVolume(uint32_t* min_volume) override;
  int32_t SpeakerVolumeStepSize(uint16_t* step_size) override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) override;
  int32_t MaxMicrophoneVolume(uint32_t* max_volume) override;
  int32_t MinMicrophoneVolume(uint32_t* min_volume) override;
  int32_t MicrophoneVolumeStepSize(uint16_t* step_size) override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) override;
  int32_t MicrophoneBoostIsAvailable(bool* available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool* enabled) override;
  int32_t MicrophoneBoostLevel(float* level) override;
  int32_t MicrophoneBoostLevelRange(float* min_level, float* max_level, float* step) override;
  int32_t SetMicrophoneBoostLevel(float level) override;

  int32_t StereoPlayoutIsAvailable(bool* available) override;
  // Refused once playout is initialised. On success the buffer's playout channel count follows, 2
  // for true and 1 for false, so device and buffer agree on the layout.
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) override;
  int32_t StereoRecordingIsAvailable(bool* available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) override;
  int32_t SetRecordingChannel(const ChannelType channel) override;
  int32_t RecordingChannel(ChannelType* channel) override;

  // Only the fixed type has a range, 10 to 250 ms inclusive; an adaptive size such as 5000 goes
  // through. Refused once playout is initialised.
  int32_t SetPlayoutBuffer(const BufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) override;
  int32_t PlayoutDelay(uint16_t* delay_ms) override;
  int32_t RecordingDelay(uint16_t* delay_ms) override;
  int32_t CPULoad(uint16_t* load) override;
  int32_t StartRawOutputFileRecording(const char* file_name) override;
  int32_t StopRawOutputFileRecording() override;
  int32_t StartRawInputFileRecording(const char* file_name) override;
  int32_t StopRawInputFileRecording() override;
  int32_t SetRecordingSampleRate(const uint32_t samples_per_sec) override;
  int32_t RecordingSampleRate(uint32_t* samples_per_sec) override;
  // Returns -1 even when initialised, while PlayoutSampleRate answers from the rate kept in the
  // buffer.
  int32_t SetPlayoutSampleRate(const uint32_t samples_per_sec) override;
  int32_t PlayoutSampleRate(uint32_t* samples_per_sec) override;

  int32_t ResetAudioDevice() override;
  // A device result of 5 reaches the caller as -1, unlike the calls that hand the device's number
  // back unchanged.
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) override;
  bool BuiltInAECIsAvailable() override;
  bool BuiltInAGCIsAvailable() override;
  bool BuiltInNSIsAvailable() override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  bool IsHardwareEarbackSupported() override;
  int32_t EnableHardwareEarback(bool enable) override;
  int32_t SetHardwareEarbackVolume(int32_t volume) override;
  int32_t GetPlayoutAudioParameters(AudioParameters* params) override;
  int32_t GetRecordAudioParameters(AudioParameters* params) override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  bool IsSpeakerphoneEnabled() override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;
  void SetBackgroundState(bool is_background) override;

  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) override;
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) override;
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold) override;
  // Not recording counts as a failure here: -1 and an event, with no device call. ResetPlayout
  // differs and returns 0 silently when nothing plays.
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  // The first event published after Init brings a second one of type 0 that carries the cost of
  // Init; later events come alone.
  void CollectAudioDeviceEvents(int32_t type, int32_t result, int64_t cost_ms) override;

  // IAudioDeviceEventListener, raised by the platform device.
  void OnAudioDeviceChanged(int32_t device_type) override;
  void OnAudioDeviceInterrupted(bool interrupted) override;
  void OnAudioSourceChanged() override;
  void OnAudioDeviceReserved1(int32_t value) override;
  void OnAudioDeviceReserved2(int32_t value) override;
  void IOSAudioRouteChangeCallback(int32_t device_type) override;

  // Test access to the owned objects.
  AudioDeviceBuffer* BufferForTesting() { return &audio_device_buffer_; }
  AudioDeviceMonitor* MonitorForTesting() { return monitor_.get(); }
  AudioDeviceGeneric* DeviceForTesting() { return _ptrAudioDevice.get(); }

 protected:
  ~AudioDeviceModuleImpl() override;

 private:
  // Shape of the line written after the call: none, "output: 1", the name run into it as in
  // "EnableBuiltInAECoutput: 2", or an output line without the usual module prefix. The tests
  // match this text exactly.
  enum class ResultLine { kNone, kOutput, kNameOutput, kBareOutput };
  // Picks the call that Timed runs and measures. Each has its own histogram and event type, 2 to 4
  // for recording and 9 to 11 for playout.
  enum TimedOp {
    kInitPlayoutOp,
    kInitRecordingOp,
    kStartPlayoutOp,
    kStartRecordingOp,
    kStopPlayoutOp,
    kStopRecordingOp,
  };

  void CreatePlatformSpecificObjects(rtc::Thread* worker_thread);
  void AttachAudioBuffer();

  void LogEntry(const char* name);
  template <class... A>
  void LogEntryArgs(const char* name, const A&... args);
  template <class T>
  void LogResult(const char* name, ResultLine kind, const T& value);

  // Entry line, optional guard, the call, optional result line.
  template <class R, class F>
  R Forward(const char* name, bool guarded, R refused, ResultLine result, F&& call);
  // Like Forward, but the entry line lists the arguments, as in "SetWaveOutVolume(100, 200)". It
  // is written even when the guard refuses the call.
  template <class R, class F, class... A>
  R ForwardArgs(const char* name, bool guarded, R refused, ResultLine result, F&& call,
                const A&... args);
  // Guarded query into a zeroed local, stored only on success.
  template <class T, class F>
  int32_t ForwardOut(const char* name, T* dest, bool logged, const char* failure, F&& call);

  // InitPlayout on an initialised direction returns 0 with no event or sample. StopPlayout on an
  // uninitialised one still stops device and buffer and takes a sample, but publishes no event.
  int32_t Timed(TimedOp op);
  // A null device_name is refused and sets the last error; a null guid is accepted and just drops
  // the guid line from the log.
  int32_t DeviceName(const char* name, uint16_t index, char* device_name, char* guid,
                     bool playout);
  // Silent on success; a device error logs `failure` and leaves *delay_ms as it was.
  int32_t DelayQuery(uint16_t* delay_ms, const char* failure, bool playout);
  int32_t RawFile(const char* name, const char* file_name, bool output, bool start);

  rtc::CriticalSection crit_sect_event_cb_;
  AudioDeviceEventObserver* event_observer_ = nullptr;
  std::unique_ptr<AudioDeviceGeneric> _ptrAudioDevice;
  // Held by value, and the device keeps its address after AttachAudioBuffer, so that pointer is
  // good only while this module exists.
  AudioDeviceBuffer audio_device_buffer_;
  std::unique_ptr<AudioDeviceMonitor> monitor_;
  // Not owned. Null until a caller sets it, and events raised before then are logged and dropped.
  AudioDeviceListenerInterface* listener_ = nullptr;
  int32_t audio_layer_;
  int64_t last_process_time_;
  bool initialized_ = false;
  int32_t last_error_ = kAdmErrNone;
  int64_t init_cost_ms_ = 0;
  // Keeps the type 0 event from being published more than once for the same Init.
  bool init_cost_reported_ = false;
};

}  // namespace webrtc
