#pragma once
// Periodic modules and the thread that drives them.
#include <cstdint>
#include <memory>

#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/task_queue.h"

namespace webrtc_qos {

class ProcessThread;

// Something that wants Process called every so often.
class Module {
 public:
  // Milliseconds until the next Process call; negative counts as 0.
  virtual int64_t TimeUntilNextProcess() = 0;
  virtual void Process() = 0;
  // The thread that now drives the module, or null when detached.
  virtual void ProcessThreadAttached(ProcessThread* /*process_thread*/) {}
  virtual ~Module() = default;
};

class ProcessThread {
 public:
  // `thread_name` must outlive the thread.
  static std::unique_ptr<ProcessThread> Create(const char* thread_name);

  virtual ~ProcessThread() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Makes `module` due at the next pass and ends the current wait.
  virtual void WakeUp(Module* module) = 0;
  virtual void PostTask(std::unique_ptr<rtc::QueuedTask> task) = 0;
  // A module registered twice runs twice per due time. Not to be called
  // from a Process call of this thread.
  virtual void RegisterModule(Module* module, const rtc::Location& from) = 0;
  // Removes every entry of `module`.
  virtual void DeRegisterModule(Module* module) = 0;
};

}  // namespace webrtc_qos
