#pragma once
// Interfaces between the audio device module and the code around it.
#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioFrame;
struct AudioDeviceEventMessage;

// Audio data callback: recorded 10 ms chunks leave the device through it and
// playout chunks enter. Samples are 16-bit, interleaved for two channels.
class AudioTransport {
 public:
  // -1 is failure; on any other result the caller takes `newMicLevel`.
  virtual int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                          size_t nBytesPerSample, size_t nChannels,
                                          uint32_t samplesPerSec, uint32_t totalDelayMS,
                                          int32_t clockDrift, uint32_t currentMicLevel,
                                          bool keyPressed, uint32_t& newMicLevel) = 0;
  // Extra recorded frame for further record transports; null when none.
  virtual AudioFrame* GetRecordedAudioFrame() = 0;
  virtual int32_t AudioTransportReserved1() = 0;
  virtual int32_t AudioTransportReserved2() = 0;
  virtual int32_t AudioTransportReserved3() = 0;
  // 0 is success.
  virtual int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                   int64_t* elapsed_time_ms, int64_t* ntp_time_ms) = 0;
  virtual void AudioTransportReserved4() = 0;
  virtual void AudioTransportReserved5() = 0;
  virtual ~AudioTransport() = default;
};

// Warnings and errors polled by the module's Process.
class AudioDeviceEventObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };

  virtual void OnErrorIsReported(const ErrorCode error) = 0;
  virtual void OnWarningIsReported(const WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceEventObserver() = default;
};

// Route and device events of the platform device; the module implements it.
class IAudioDeviceEventListener {
 public:
  virtual ~IAudioDeviceEventListener() = default;
  virtual void OnAudioDeviceChanged(int32_t device_type) = 0;
  virtual void OnAudioDeviceInterrupted(bool interrupted) = 0;
  virtual void OnAudioSourceChanged() = 0;
  virtual void OnAudioDeviceReserved1(int32_t value) = 0;
  virtual void OnAudioDeviceReserved2(int32_t value) = 0;
  virtual void IOSAudioRouteChangeCallback(int32_t device_type) = 0;
};

// Device and recovery events for the module's user.
class AudioDeviceListenerInterface {
 public:
  virtual ~AudioDeviceListenerInterface() = default;
  virtual void OnCollectAudioDeviceEvent(AudioDeviceEventMessage* message) = 0;
  virtual void OnAudioDeviceInterruptedEvent(bool interrupted) = 0;
  virtual void OnAudioDeviceChangedEvent(int32_t device_type) = 0;
  virtual void OnAudioDeviceResetEvent() = 0;
  virtual void OnAudioSourceChangedEvent() = 0;
  virtual void OnAudioDeviceReservedEvent1(int32_t value) = 0;
  virtual void OnAudioDeviceReservedEvent2(int32_t value) = 0;
  virtual void OnIOSAudioRouteChangeEvent(int32_t device_type) = 0;
};

// Receives every recorded frame (type 0 of RegistDataOberver).
class AudioCapturedObserver {
 public:
  virtual ~AudioCapturedObserver() = default;
  virtual void OnAudioCaptured(const int16_t* samples, size_t samples_per_channel,
                               size_t bytes_per_frame, size_t channels, uint32_t sample_rate) = 0;
};

// Filled by the platform device.
struct AudioParameters {
  int sample_rate = 0;
  size_t channels = 0;
  size_t frames_per_buffer = 0;
  size_t frames_per_10ms_buffer = 0;
};

}  // namespace webrtc
