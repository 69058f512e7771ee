#pragma once
// The platform audio device over the voice-processing audio unit and the
// audio session: lifecycle, real-time callbacks, session events, scene and
// speaker routing, and the operations with fixed results.
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/rtc_base/message_queue.h"
#include "audio/device/audio_device_config.h"
#include "audio/device/audio_device_generic.h"
#include "audio/device/ios/fine_audio_buffer.h"
#include "audio/device/ios/rtc_audio_session_delegate_adapter.h"
#include "audio/device/ios/voice_processing_audio_unit.h"

namespace rtc {
class Thread;
}

namespace webrtc {

class AudioDeviceIOS : public AudioDeviceGeneric,
                       public AudioSessionObserver,
                       public VoiceProcessingAudioUnitObserver,
                       public rtc::MessageHandler {
 public:
  // Posted message ids.
  enum : uint32_t {
    kMessageInterruptionBegin = 0,
    kMessageInterruptionEnd = 1,
    kMessageValidRouteChange = 2,
    kMessageDeviceChange = 3,
    kMessageCanPlayOrRecordChange = 4,
    kMessagePlayoutGlitchDetected = 5,
    kMessageOutputVolumeChange = 6,
    kMessageRouteConfigurationChange = 7,
    kMessageMediaServerReset = 8,
  };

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
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;

  // Session events (any thread): each posts a message to the owner thread.
  void OnInterruptionBegin() override;
  void OnInterruptionEnd() override;
  void OnValidRouteChange(int32_t route_type) override;
  void OnDeviceChange(int32_t route_type) override;
  void OnCanPlayOrRecordChange(bool can_play_or_record) override;
  void OnChangedOutputVolume() override;
  void OnRouteConfigurationChange(int32_t route_type) override;
  void OnMediaServerReset() override;
  void OnMessage(rtc::Message* msg) override;

  // Real-time callbacks of the audio unit.
  OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags* flags,
                                 const AudioTimeStamp* time_stamp, UInt32 bus_number,
                                 UInt32 num_frames, AudioBufferList* io_data) override;
  OSStatus OnGetPlayoutData(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp,
                            UInt32 bus_number, UInt32 num_frames,
                            AudioBufferList* io_data) override;
  void UpdateMediaVolume();

  // Session scene and speaker routing.
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  bool IsSpeakerphoneEnabled() const override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;

  int32_t GetAudioSessionScene(bool recording);
  bool IsHighQualityWiredHeadset();
  void UpdateAudioSessionScene(int32_t scene);
  bool ResetAudioSessionConfiguration();
  void UpdateSpeakerStats();
  bool CanChangeSpeakerStats();

  // Fixed results.
  int32_t ActiveAudioLayer(AudioLayer& audio_layer) const override;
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
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t SetAGC(bool enable) override;
  bool AGC() const override;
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
  int32_t MicrophoneBoostLevelRange(float& min_level, float& max_level,
                                    float& step) const override;
  int32_t SetMicrophoneBoostLevel(float level) override;
  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool& enabled) const override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool& enabled) const override;
  int32_t SetPlayoutBuffer(const BufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(BufferType& type, uint16_t& size_ms) const override;
  int32_t PlayoutDelay(uint16_t& delay_ms) const override;
  int32_t RecordingDelay(uint16_t& delay_ms) const override;
  int32_t CPULoad(uint16_t& load) const override;
  int32_t ReservedDeviceControl(int32_t value) override;
  bool BuiltInAECIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  bool HasPlayoutWarning() const override;
  bool HasPlayoutError() const override;
  bool HasRecordingWarning() const override;
  bool HasRecordingError() const override;
  void ClearPlayoutWarning() override;
  void ClearPlayoutError() override;
  void ClearRecordingWarning() override;
  void ClearRecordingError() override;

  const AudioDeviceConfig& config() const { return config_; }
  VoiceProcessingAudioUnit* audio_unit_for_testing() const { return audio_unit_.get(); }
  FineAudioBuffer* fine_buffer_for_testing() const { return fine_audio_buffer_.get(); }
  int64_t glitch_count_for_testing() const { return num_detected_playout_glitches_; }
  int64_t playout_callbacks_for_testing() const { return num_playout_callbacks_; }
  bool interrupted_for_testing() const { return is_interrupted_; }
  bool record_enabled_for_testing() const { return record_enabled_; }
  int32_t last_route_type_for_testing() const { return last_route_type_; }
  rtc::Thread* owner_thread() const { return thread_; }
  // Test hooks of the glitch and volume paths.
  void set_glitch_count_for_testing(int64_t glitches, int64_t callbacks) {
    num_detected_playout_glitches_ = glitches;
    num_playout_callbacks_ = callbacks;
  }
  std::atomic<uint32_t>* record_guard_for_testing() { return &record_callback_guard_; }
  std::atomic<uint32_t>* playout_guard_for_testing() { return &playout_callback_guard_; }
  int32_t device_volume_type() const { return device_volume_type_; }
  bool loudspeaker_target() const { return loudspeaker_target_; }
  void set_record_requested_for_testing(int32_t requested) { record_requested_ = requested; }

 protected:
  // Session-event handling on the owner thread.
  void HandleInterruptionBegin();
  void HandleInterruptionEnd();
  void HandleValidRouteChange(int32_t route_type);
  void HandleDeviceChange(int32_t route_type);
  void HandleCanPlayOrRecordChange(bool can_play_or_record);
  void HandlePlayoutGlitchDetected();
  void HandleOutputVolumeChange();
  void HandleRouteConfigurationChange(int32_t route_type);
  void HandleMediaServerReset();
  void UpdateAudioUnit(bool can_play_or_record);
  void HandleSampleRateChange(float sample_rate);
  void UpdateAudioSessionPortInfo();

  // Preparation.
  void UpdateAudioDevicebuffer();
  bool InitPlayOrRecord();
  bool CreateAudioUnit();
  bool ConfigureAudioSession();
  void UnconfigureAudioSession();
  void SetupAudioBuffersForActiveAudioSession();
  void ShutdownPlayOrRecord();
  void PublishDeviceEvent(int type, int64_t cost_ms);
  // Stops both directions and brings them back; `playout` picks the re-init path and logs.
  int32_t ResetDevice(bool playout);

  AudioDeviceConfig config_;
  std::atomic<uint32_t> record_callback_guard_{0};
  std::atomic<uint32_t> playout_callback_guard_{0};
  rtc::Thread* const thread_;
  AudioDeviceBuffer* audio_device_buffer_ = nullptr;
  AudioParameters playout_parameters_;
  AudioParameters record_parameters_;
  std::unique_ptr<VoiceProcessingAudioUnit> audio_unit_;
  std::unique_ptr<FineAudioBuffer> fine_audio_buffer_;
  // Recorded samples rendered by the unit; grows with headroom, never shrinks.
  struct RecordBuffer {
    size_t size = 0;
    size_t capacity = 0;
    std::unique_ptr<int8_t[]> data;
    void GrowTo(size_t needed);
  } record_audio_buffer_;
  std::atomic<int32_t> recording_{0};
  std::atomic<int32_t> playing_{0};
  std::atomic<int32_t> record_requested_{0};
  std::atomic<int32_t> playout_requested_{0};
  std::atomic<int32_t> is_resetting_{0};
  bool initialized_ = false;
  bool audio_is_initialized_ = false;
  bool is_interrupted_ = false;
  std::shared_ptr<RTCAudioSessionDelegateAdapter> audio_session_observer_;
  bool has_configured_session_ = false;
  int64_t num_detected_playout_glitches_ = 0;
  int64_t last_playout_time_ = 0;
  std::atomic<int64_t> num_playout_callbacks_{0};
  bool loudspeaker_target_ = true;
  std::atomic<int64_t> last_output_volume_change_time_{0};
  bool is_first_route_change_ = true;
  bool headset_high_quality_ = false;
  bool media_volume_adjusted_ = false;
  bool record_enabled_ = false;
  int32_t device_volume_type_ = 0;
  int32_t last_route_type_ = 0;
};

}  // namespace webrtc
