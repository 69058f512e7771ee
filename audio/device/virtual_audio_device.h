#pragma once
// Stand-ins for the microphone and the speaker that keep the device buffer at
// a steady 10 ms pace: the recorder delivers silence, the player requests
// playout frames and drops them. Each runs its own real-time thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/platform_thread.h"

namespace webrtc {

class AudioDeviceBuffer;

class IAudioPlayer {
 public:
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t PlayerReserved1() { return 0; }
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t PlayerReserved2() { return 0; }
  virtual int32_t PlayerReserved3() { return -1; }
  virtual int32_t PlayerReserved4() { return -1; }
  virtual int32_t PlayerReserved5() { return -1; }
  virtual int32_t PlayerReserved6() { return -1; }
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
  virtual bool Initialized() const = 0;
  virtual ~IAudioPlayer() = default;
};

class IAudioRecorder {
 public:
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t RecorderReserved1() { return 0; }
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual int32_t RecorderReserved2() { return 0; }
  virtual int32_t RecorderReserved3() { return 0; }
  virtual int32_t RecorderReserved4() { return 0; }
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
  virtual bool Initialized() const = 0;
  virtual ~IAudioRecorder() = default;
};

// Pacing shared by both directions: one frame per 10 ms tick, with up to three
// extra frames when a tick comes late.
class VirtualAudioPacer {
 public:
  // Time source in ms; rtc::TimeMillis when null.
  using TimeSource = int64_t (*)();
  void SetTimeSourceForTesting(TimeSource source) { time_source_ = source; }

 protected:
  int64_t Now() const;
  void ResetPacing();
  // One tick: calls `produce` with `lock` held, plus catch-up calls when late.
  // `owner` and the texts only feed the log lines.
  template <typename ProduceFn>
  bool PaceTick(rtc::CriticalSection& lock, const void* owner, const char* func,
                const char* total_msg, const char* add_msg, ProduceFn produce);

  TimeSource time_source_ = nullptr;
  bool first_tick_ = true;
  int64_t last_tick_time_ = 0;
  int32_t tick_index_ = 0;
  int64_t second_start_ = 0;
  int64_t base_time_ = 0;
};

class VirtualAudioPlayer : public IAudioPlayer, public VirtualAudioPacer {
 public:
  VirtualAudioPlayer(uint32_t sample_rate, int32_t channels);
  ~VirtualAudioPlayer() override;

  int32_t Init() override;
  int32_t Terminate() override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;
  bool Initialized() const override { return initialized_; }

  // One tick of the worker thread; false ends the thread.
  bool PlayThreadProcess();
  // Playing without the worker thread: the test calls the ticks itself.
  void StartTicksForTesting();
  int64_t stops_for_testing() const { return stops_; }
  int64_t thread_starts_for_testing() const { return thread_starts_; }

 private:
  static bool Run(void* obj) { return static_cast<VirtualAudioPlayer*>(obj)->PlayThreadProcess(); }
  void ProduceLocked();

  AudioDeviceBuffer* buffer_ = nullptr;
  mutable rtc::CriticalSection lock_;
  size_t samples_per_10ms_ = 0;
  std::unique_ptr<rtc::PlatformThread> thread_;
  bool initialized_ = false;
  bool playout_initialized_ = false;
  bool playing_ = false;
  uint32_t sample_rate_;
  int32_t channels_;
  int64_t stops_ = 0;
  int64_t thread_starts_ = 0;
};

class VirtualAudioRecorder : public IAudioRecorder, public VirtualAudioPacer {
 public:
  VirtualAudioRecorder(uint32_t sample_rate, int32_t channels);
  ~VirtualAudioRecorder() override;

  int32_t Init() override;
  int32_t Terminate() override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;
  bool Initialized() const override { return initialized_; }

  bool RecThreadProcess();
  void StartTicksForTesting();
  int64_t stops_for_testing() const { return stops_; }
  int64_t thread_starts_for_testing() const { return thread_starts_; }

 private:
  static bool Run(void* obj) {
    return static_cast<VirtualAudioRecorder*>(obj)->RecThreadProcess();
  }
  // Called with the lock held; releases it around the delivery.
  void Produce();

  AudioDeviceBuffer* buffer_ = nullptr;
  std::vector<int16_t> silent_frame_;
  mutable rtc::CriticalSection lock_;
  size_t samples_per_10ms_ = 0;
  std::unique_ptr<rtc::PlatformThread> thread_;
  bool initialized_ = false;
  bool recording_initialized_ = false;
  bool recording_ = false;
  uint32_t sample_rate_;
  int32_t channels_;
  int64_t stops_ = 0;
  int64_t thread_starts_ = 0;
};

}  // namespace webrtc
