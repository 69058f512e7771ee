/*
 * Ties the monitor to one audio device module at a time by registering it in the module's anomaly
 * slot. Starting and closing check and change the module pointer under the same mutex, which keeps
 * connects and disconnects paired. The error, event and message handlers do nothing with what they
 * receive.
 */
#include "media_core/common/audio/audio_device/audio_device_monitor.h"

#include "foundation/rtc_base/logging.h"
#include "media_core/common/audio/audio_device/audio_device_module.h"

namespace webrtc {

#define MONITOR_LOG(func) \
  RTC_LOG(LS_INFO) << "<A> [" << static_cast<const void*>(this) << "] [Func:" << (func) << "] "

AudioDeviceMonitor::AudioDeviceMonitor(rtc::Thread* control_thread)
    : control_thread_(control_thread) {}

AudioDeviceMonitor::~AudioDeviceMonitor() {
  listener_ = nullptr;
  // Calls into the module if monitoring is still on, so the module must outlive the monitor or
  // closeMonitor must have run earlier.
  closeMonitor();
  disconnect_all();
}

void AudioDeviceMonitor::startMonitor(AudioDeviceModule* adm) {
  MONITOR_LOG("startMonitor") << "startMonitor, adm: " << static_cast<const void*>(adm);
  std::lock_guard<std::mutex> lock(lock_);
  // A second module is ignored until closeMonitor clears the first.
  if (adm_ != nullptr || adm == nullptr) return;
  adm_ = adm;
  MONITOR_LOG("startMonitor") << "ConnectAudioDeviceAnomalySlot, adm: "
                              << static_cast<const void*>(adm);
  // Runs with the lock held, so the module must not call startMonitor or closeMonitor from here:
  // std::mutex is not recursive.
  adm_->ConnectAudioDeviceAnomalySlot(this);
  pending_errors_ = 0;
}

void AudioDeviceMonitor::closeMonitor() {
  MONITOR_LOG("closeMonitor") << "closeMonitor, adm: " << static_cast<const void*>(adm_);
  std::lock_guard<std::mutex> lock(lock_);
  // Lets the destructor close again after an explicit close.
  if (adm_ == nullptr) return;
  MONITOR_LOG("closeMonitor") << "DisconnectAudioDeviceAnomalySlot, begin: ";
  adm_->DisconnectAudioDeviceAnomalySlot(this);
  adm_ = nullptr;
  MONITOR_LOG("closeMonitor") << "DisconnectAudioDeviceAnomalySlot, end: ";
}

// The recovery and reporting behind these handlers comes with the monitor's
// error processing; until then the events stop here.
void AudioDeviceMonitor::onRecordErrorReported(int) {}

void AudioDeviceMonitor::onPlayoutErrorReported(int) {}

void AudioDeviceMonitor::onAudioDeviceEventReported(int, int, int64_t) {}

void AudioDeviceMonitor::OnMessage(rtc::Message*) {}

#undef MONITOR_LOG

}  // namespace webrtc
