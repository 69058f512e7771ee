#pragma once
// A worker thread that calls every due module, then runs the posted tasks,
// then sleeps until the earliest module is due (at most a minute) or until
// woken.
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/platform_thread.h"
#include "foundation/system_wrappers/event_wrapper.h"
#include "realtime/rtp_rtcp/process_thread.h"

namespace webrtc_qos {

class ProcessThreadImpl : public ProcessThread {
 public:
  static constexpr int64_t kMaxWaitMs = 60000;

  explicit ProcessThreadImpl(const char* thread_name);
  // With the event the loop waits on (tests watch the waits).
  ProcessThreadImpl(const char* thread_name, std::unique_ptr<webrtc::EventWrapper> wake_up);
  ~ProcessThreadImpl() override;
  ProcessThreadImpl(const ProcessThreadImpl&) = delete;
  ProcessThreadImpl& operator=(const ProcessThreadImpl&) = delete;

  void Start() override;
  void Stop() override;
  void WakeUp(Module* module) override;
  void PostTask(std::unique_ptr<rtc::QueuedTask> task) override;
  void RegisterModule(Module* module, const rtc::Location& from) override;
  void DeRegisterModule(Module* module) override;

  // One pass of the loop; false once stopped.
  bool Process();

 private:
  struct ModuleEntry {
    Module* module = nullptr;
    int64_t next_callback = 0;  // 0: not computed yet, -1: at the next pass
    rtc::Location location;
  };

  static bool Run(void* obj);

  rtc::CriticalSection lock_;
  std::unique_ptr<webrtc::EventWrapper> wake_up_;
  std::unique_ptr<rtc::PlatformThread> thread_;
  std::list<ModuleEntry> modules_;
  std::deque<std::unique_ptr<rtc::QueuedTask>> queue_;
  bool stop_ = false;
  const char* const thread_name_;
};

}  // namespace webrtc_qos
