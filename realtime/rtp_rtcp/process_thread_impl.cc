/*
 * Runs periodic modules and posted tasks from one worker loop. Each pass calls the due modules
 * with the lock held, then drains the task queue with the lock released around each task, then
 * waits on the event until the earliest next call. Registering, waking, posting and stopping
 * change the shared state under the lock first and set the event afterwards, so a sleeping loop
 * starts another pass and sees the change.
 */
#include "realtime/rtp_rtcp/process_thread_impl.h"

#include <algorithm>

#include "foundation/rtc_base/time_utils.h"

namespace webrtc_qos {
namespace {

// A wait is counted from a clock reading taken after the module answered: a
// millisecond that passes between the two readings never brings a call
// forward. A module that is due now stays due at now_ms.
int64_t NextCallback(Module* module, int64_t now_ms) {
  const int64_t wait = module->TimeUntilNextProcess();
  return wait <= 0 ? now_ms : rtc::TimeMillis() + wait;
}

}  // namespace

std::unique_ptr<ProcessThread> ProcessThread::Create(const char* thread_name) {
  return std::make_unique<ProcessThreadImpl>(thread_name);
}

ProcessThreadImpl::ProcessThreadImpl(const char* thread_name)
    : ProcessThreadImpl(thread_name,
                        std::unique_ptr<webrtc::EventWrapper>(webrtc::EventWrapper::Create())) {}

ProcessThreadImpl::ProcessThreadImpl(const char* thread_name,
                                     std::unique_ptr<webrtc::EventWrapper> wake_up)
    : wake_up_(std::move(wake_up)), thread_name_(thread_name) {}

ProcessThreadImpl::~ProcessThreadImpl() {
  // The owner stops the thread first; be safe when it did not.
  Stop();
}

bool ProcessThreadImpl::Run(void* obj) { return static_cast<ProcessThreadImpl*>(obj)->Process(); }

void ProcessThreadImpl::Start() {
  if (thread_) return;
  // Modules registered before the start learn of their thread here, before the worker can call
  // them; later ones are told in RegisterModule.
  for (ModuleEntry& entry : modules_) entry.module->ProcessThreadAttached(this);
  thread_ = std::make_unique<rtc::PlatformThread>(&ProcessThreadImpl::Run, this, thread_name_);
  thread_->Start();
}

void ProcessThreadImpl::Stop() {
  if (!thread_) return;
  {
    rtc::CritScope lock(&lock_);
    // Must be set before the event: a pass woken first could still read false and wait again, up
    // to a minute.
    stop_ = true;
  }
  wake_up_->Set();
  thread_->Stop();
  {
    rtc::CritScope lock(&lock_);
    // Cleared once the worker has ended, so that a later Start gets a loop that runs.
    stop_ = false;
  }
  thread_.reset();
  for (ModuleEntry& entry : modules_) entry.module->ProcessThreadAttached(nullptr);
}

void ProcessThreadImpl::WakeUp(Module* module) {
  {
    rtc::CritScope lock(&lock_);
    for (ModuleEntry& entry : modules_) {
      if (entry.module == module) entry.next_callback = -1;
    }
  }
  wake_up_->Set();
}

void ProcessThreadImpl::PostTask(std::unique_ptr<rtc::QueuedTask> task) {
  {
    rtc::CritScope lock(&lock_);
    queue_.push_back(std::move(task));
  }
  wake_up_->Set();
}

void ProcessThreadImpl::RegisterModule(Module* module, const rtc::Location& from) {
  if (!module) return;
  if (thread_) module->ProcessThreadAttached(this);
  {
    rtc::CritScope lock(&lock_);
    // The 0 makes the next pass ask for the wait instead of calling at once: an answer of 1000
    // puts the first call a second after that pass.
    modules_.push_back({module, 0, from});
  }
  wake_up_->Set();
}

void ProcessThreadImpl::DeRegisterModule(Module* module) {
  {
    rtc::CritScope lock(&lock_);
    // The worker holds this lock while it calls modules, so removal from another thread waits for
    // a running Process call to finish.
    modules_.remove_if([module](const ModuleEntry& entry) { return entry.module == module; });
  }
  if (module) module->ProcessThreadAttached(nullptr);
}

bool ProcessThreadImpl::Process() {
  const int64_t now = rtc::TimeMillis();
  int64_t next_checkpoint = now + kMaxWaitMs;
  {
    rtc::CritScope lock(&lock_);
    if (stop_) return false;
    for (ModuleEntry& entry : modules_) {
      // A wait of 0 yields now, so the check below calls the module in this same pass.
      if (entry.next_callback == 0) entry.next_callback = NextCallback(entry.module, now);
      if (entry.next_callback <= now || entry.next_callback == -1) {
        entry.module->Process();
        entry.next_callback = NextCallback(entry.module, rtc::TimeMillis());
      }
      next_checkpoint = std::min(next_checkpoint, entry.next_callback);
    }
    while (!queue_.empty()) {
      std::unique_ptr<rtc::QueuedTask> task = std::move(queue_.front());
      queue_.pop_front();
      // With the lock free, a task or another thread can post meanwhile; such a task joins the
      // queue and still runs in this loop, before the wait.
      lock_.Leave();
      // A task that returns false has taken over its own lifetime.
      if (!task->Run()) task.release();
      task.reset();
      lock_.Enter();
    }
  }
  // The clock is read again because modules and tasks took time: with the next call at 1005 and
  // the work done at 1003, 2 ms remain. At 0 or less the next pass follows without a wait.
  const int64_t time_to_wait = next_checkpoint - rtc::TimeMillis();
  if (time_to_wait > 0) wake_up_->Wait(static_cast<uint32_t>(time_to_wait));
  return true;
}

}  // namespace webrtc_qos
