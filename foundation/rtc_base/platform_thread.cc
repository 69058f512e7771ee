/*
 * Runs a caller's function over and over on a pthread of its own. Start passes the object to
 * StartThread, which enters the Run loop. Stop raises stop_flag_, joins the thread and clears both
 * fields, so Start can be called again. When the function ends the loop by returning false,
 * thread_ stays set, and Stop is still needed to join.
 */
#include "foundation/rtc_base/platform_thread.h"

#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/event_tracer.h"
#include "foundation/rtc_base/thread_identity.h"

namespace rtc {
namespace {
SchedulerHooks g_hooks;
}  // namespace

PlatformThread::PlatformThread(ThreadRunFunction func, void* obj, const char* thread_name)
    : run_function_(func), obj_(obj), name_(thread_name ? thread_name : "webrtc") {}

PlatformThread::~PlatformThread() { Stop(); }

void* PlatformThread::StartThread(void* param) {
  static_cast<PlatformThread*>(param)->Run();
  return nullptr;
}

void PlatformThread::Start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  RTC_CHECK(0 == pthread_create(&thread_, &attr, &StartThread, this));
  pthread_attr_destroy(&attr);
}

void PlatformThread::Run() {
  SetCurrentThreadName(name_.c_str());
  const unsigned char* category = webrtc::EventTracer::GetCategoryEnabled("webrtc");
  for (;;) {
    if (*category) {
      webrtc::EventTracer::AddTraceEvent('B', category, "PlatformThread::Run", 0, 0, nullptr,
                                         nullptr, nullptr, 0);
    }
    bool again = run_function_(obj_);
    if (*category) {
      webrtc::EventTracer::AddTraceEvent('E', category, "PlatformThread::Run", 0, 0, nullptr,
                                         nullptr, nullptr, 0);
    }
    if (!again) break;
    sched_yield();
    // Read after the function, so the function runs at least once even if Stop comes first. Stop
    // in turn waits for the call in progress to return.
    if (stop_flag_.load() != 0) break;
  }
}

void PlatformThread::Stop() {
  if (thread_ == 0) return;
  // The flag must go from 0 to 1; a second Stop during the join fails this check.
  RTC_CHECK(1 == ++stop_flag_);
  RTC_CHECK(0 == pthread_join(thread_, nullptr));
  stop_flag_ = 0;
  thread_ = 0;
}

int PlatformThread::FifoPriority(ThreadPriority priority, int min, int max) {
  // For the range 1 to 99 the five levels give 2, 49, 96, 97 and 98. The smallest accepted range,
  // 1 to 4, gives 2, 2, 2, 2 and 3, so min and max themselves stay unused in both.
  if (min == -1 || max == -1 || max - min < 3) return -1;
  switch (priority) {
    case kLowPriority:
      return min + 1;
    case kNormalPriority:
      return (min + max - 1) / 2;
    case kHighPriority:
      return max - 3 > min ? max - 3 : min + 1;
    case kHighestPriority:
      return max - 2 > min ? max - 2 : min + 1;
    case kRealtimePriority:
      return max - 1;
  }
  return -1;
}

bool PlatformThread::SetPriority(ThreadPriority priority) {
  const int policy = SCHED_FIFO;
  int min = g_hooks.priority_min(policy);
  int max = g_hooks.priority_max(policy);
  int value = FifoPriority(priority, min, max);
  if (value == -1) return false;
  sched_param param{};
  param.sched_priority = value;
  return g_hooks.set_param(thread_, policy, &param) == 0;
}

void PlatformThread::SetSchedulerHooksForTesting(const SchedulerHooks& hooks) { g_hooks = hooks; }

void PlatformThread::ResetSchedulerHooksForTesting() { g_hooks = SchedulerHooks(); }

}  // namespace rtc
