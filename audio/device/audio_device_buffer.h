#pragma once
// Meeting point of the platform device and the registered audio transport:
// 10 ms frames in both directions, statistics every 5 s on its own queue, and
// the anomaly detector fed from them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/common/push_resampler.h"
#include "foundation/rtc_base/buffer.h"
#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/task_queue.h"
#include "audio/device/audio_device_anomaly_detector.h"
#include "audio/device/audio_device_defines.h"

namespace webrtc {

class AudioDeviceBuffer {
 public:
  enum LogState { LOG_START = 0, LOG_STOP = 1, LOG_ACTIVE = 2 };
  // Channel selection of a stereo recording (left, right, both).
  enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };

  AudioDeviceBuffer();
  virtual ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  // Data path, on the audio thread of each direction.
  virtual int32_t SetRecordedBuffer(const void* audio_buffer, size_t samples_per_channel);
  virtual void SetVQEData(int play_delay_ms, int rec_delay_ms, int clock_drift);
  virtual int32_t DeliverRecordedData();
  virtual int32_t RequestPlayoutData(size_t samples_per_channel);
  virtual int32_t GetPlayoutData(void* audio_buffer);

  // The transport may be replaced or cleared while both directions run;
  // UnRegisterAudioCallback returns only when no data call still uses it.
  int32_t RegisterAudioCallback(AudioTransport* audio_callback);
  int32_t UnRegisterAudioCallback(AudioTransport* audio_callback);
  int32_t RegistDataOberver(int type, AudioCapturedObserver* observer);
  int32_t UnRegistDataOberver(int type);

  void StartPlayout();
  void StartRecording();
  void StopPlayout();
  void StopRecording();

  int32_t SetRecordingSampleRate(uint32_t fsHz);
  int32_t SetPlayoutSampleRate(uint32_t fsHz);
  int32_t RecordingSampleRate() const;
  int32_t PlayoutSampleRate() const;
  int32_t SetRecordingChannels(size_t channels);
  int32_t SetPlayoutChannels(size_t channels);
  size_t RecordingChannels() const;
  size_t PlayoutChannels() const;
  int32_t SetRecordingChannel(ChannelType channel);
  int32_t RecordingChannel(ChannelType& channel) const;

  int32_t StartInputFileRecording(const char* file_name);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char* file_name);
  int32_t StopOutputFileRecording();

  void SetVirtualRecording(bool enable);
  void SetVirtualPlayout(bool enable);

  void CollectAudioDeviceEvents(int type, int result, int64_t cost_ms);
  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold);

  // Test hooks.
  // Runs the statistics task once on the timer queue and waits for it.
  void RunLogStatsForTesting(LogState state);
  // Waits until the timer queue has run what was posted before.
  void FlushTimerQueueForTesting();
  uint32_t NewMicLevelForTesting() const { return new_mic_level_; }
  size_t EncoderChannelsForTesting() const { return encoder_channels_; }
  uint32_t EncoderSampleRateForTesting() const { return encoder_sample_rate_; }
  int ResamplerInitializationsForTesting() const { return resampler_.initializations(); }
  AudioDeviceAnomalyDetector* DetectorForTesting() const { return detector_.get(); }

 private:
  // Counts the data calls of one direction that may hold the transport.
  struct TransportUse {
    std::atomic<uint64_t> entered{0};
    std::atomic<uint64_t> exited{0};
  };
  class ScopedTransport;

  void PostStatsTask(LogState state);
  void LogStats(LogState state);
  void ResetPlayStats();
  void ResetRecStats();
  static void WaitForTransportRelease(const TransportUse& use, uint64_t entered);

  rtc::CriticalSection stats_lock_;
  std::atomic<AudioTransport*> audio_transport_{nullptr};
  TransportUse rec_use_;
  TransportUse play_use_;
  AudioCapturedObserver* captured_observer_ = nullptr;
  bool observer_enabled_ = false;

  uint32_t rec_sample_rate_ = 0;
  uint32_t play_sample_rate_ = 0;
  uint32_t encoder_sample_rate_ = 16000;
  size_t rec_channels_ = 0;
  size_t play_channels_ = 0;
  size_t encoder_channels_ = 1;
  bool playing_ = false;
  bool recording_ = false;

  rtc::BufferT<int16_t> play_buffer_;
  rtc::BufferT<int16_t> conversion_buffer_;
  rtc::BufferT<int16_t> transport_play_buffer_;
  PushResampler<int16_t> resampler_;
  rtc::BufferT<int16_t> rec_buffer_;

  uint32_t current_mic_level_ = 0;
  uint32_t new_mic_level_ = 0;
  bool typing_status_ = false;
  int play_delay_ms_ = 0;
  int rec_delay_ms_ = 0;
  int clock_drift_ = 0;

  size_t num_stat_reports_ = 0;
  int64_t last_timer_task_time_ = 0;
  int16_t rec_stat_count_ = 0;
  int16_t play_stat_count_ = 0;
  int64_t play_start_time_ = 0;
  int64_t rec_start_time_ = 0;
  AudioDeviceStats stats_;
  std::shared_ptr<AudioDeviceAnomalyDetector> detector_;
  AudioDeviceStats last_stats_;
  bool only_silence_recorded_ = true;
  bool log_stats_ = false;
  bool virtual_recording_ = false;
  bool virtual_playout_ = false;
  uint32_t channel_mismatch_count_ = 0;
  std::atomic<int64_t> last_deliver_start_{0};
  std::atomic<int64_t> last_request_start_{0};
  bool first_rec_frame_seen_ = false;
  bool first_play_frame_seen_ = false;

  // Declared last so that it goes first: its destruction waits for a running
  // statistics task (which may still post to it) and drops the others, while
  // everything the tasks read is still there.
  rtc::TaskQueue task_queue_;
};

}  // namespace webrtc
