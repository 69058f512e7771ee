#pragma once
// Watchdog and event reporter of the audio device module. It connects to the
// device buffer's anomaly and event signals while the module is initialised.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/rtc_base/message_queue.h"
#include "audio/device/audio_device_anomaly_detector.h"
#include "audio/device/audio_device_defines.h"

namespace rtc {
class Thread;
}

namespace webrtc {

class AudioDeviceModule;

// What the listener learns of one audio device event (code 6: an error).
struct AudioDeviceEventMessage {
  uint32_t code = 0;
  uint32_t direction = 0;  // 1 recording, 2 playout
  int32_t audio_layer = 0;
  int32_t result = 0;  // in an error message: the error kind
  int64_t time_cost = 0;
  int32_t error_code = 0;
  int32_t mic_port_type = 0;
  int32_t speaker_port_type = 0;
  std::string mic_port_name;
  std::string speaker_port_name;
  uint32_t recording_sample_rate = 0;
  uint32_t playout_sample_rate = 0;
};

class AudioDeviceMonitor : public AudioDeviceAnomalySlot, public rtc::MessageHandler {
 public:
  explicit AudioDeviceMonitor(rtc::Thread* control_thread);
  ~AudioDeviceMonitor() override;
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  void onRecordErrorReported(int code) override;
  void onPlayoutErrorReported(int code) override;
  void onAudioDeviceEventReported(int type, int result, int64_t cost_ms) override;
  void OnMessage(rtc::Message* msg) override;

  // Connects to the module's anomaly slot once; a second call does nothing.
  void startMonitor(AudioDeviceModule* adm);
  void closeMonitor();

  void SetListener(AudioDeviceListenerInterface* listener) { listener_ = listener; }
  AudioDeviceListenerInterface* listener() const { return listener_; }
  AudioDeviceModule* module() const { return adm_; }

  uint32_t record_reset_count_for_testing() const { return record_reset_count_; }
  uint32_t playout_reset_count_for_testing() const { return playout_reset_count_; }
  uint32_t pending_errors_for_testing() const { return pending_errors_; }
  bool interrupted_for_testing() const { return interrupted_; }

 private:
  void ProcessRecordError_iOS(int code);
  void ProcessPlayoutError_iOS(int code);
  void ProcessError(int code, bool recording);
  void ReportMessage(int type, AudioDeviceEventMessage* message);
  void ReportErrorMessage(int type, AudioDeviceEventMessage* message);
  AudioDeviceEventMessage BaseMessage() const;
  // Runs `f` on the control thread and waits; inline when already there.
  template <typename F>
  void RunOnControlThread(F&& f);

  // Read on the audio thread by first-frame events as well: atomics.
  std::atomic<AudioDeviceModule*> adm_{nullptr};
  std::mutex connect_lock_;
  std::mutex lock_;
  std::atomic<uint32_t> pending_errors_{0};
  std::atomic<int32_t> last_record_error_{0};
  std::atomic<int32_t> last_playout_error_{0};
  std::atomic<uint32_t> record_reset_count_{0};
  std::atomic<uint32_t> playout_reset_count_{0};
  std::atomic<bool> record_initialized_{true};
  std::atomic<bool> playout_initialized_{true};
  std::atomic<bool> interrupted_{false};
  std::atomic<AudioDeviceListenerInterface*> listener_{nullptr};
  rtc::Thread* control_thread_;
  bool EnableResetAudioDevice_ = true;
  uint32_t AudioDeviceErrorMaxResetCount_ = 1;
};

}  // namespace webrtc
