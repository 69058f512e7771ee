#pragma once
// Watchdog and event reporter of the audio device module. It connects to the
// device buffer's anomaly and event signals while the module is initialised.
#include <cstdint>
#include <mutex>

#include "foundation/rtc_base/message_queue.h"
#include "media_core/common/audio/audio_device/audio_device_anomaly_detector.h"
#include "media_core/common/audio/audio_device/audio_device_defines.h"

namespace rtc {
class Thread;
}

namespace webrtc {

class AudioDeviceModule;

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

 private:
  AudioDeviceModule* adm_ = nullptr;
  std::mutex lock_;
  uint32_t pending_errors_ = 0;
  int32_t last_record_error_ = 0;
  int32_t last_playout_error_ = 0;
  uint32_t record_reset_count_ = 0;
  uint32_t playout_reset_count_ = 0;
  bool record_initialized_ = true;
  bool playout_initialized_ = true;
  bool interrupted_ = false;
  AudioDeviceListenerInterface* listener_ = nullptr;
  rtc::Thread* control_thread_;
  bool EnableResetAudioDevice_ = true;
  uint32_t AudioDeviceErrorMaxResetCount_ = 1;
};

}  // namespace webrtc
