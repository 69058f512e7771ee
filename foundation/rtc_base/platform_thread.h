#pragma once
// A worker thread that calls a function until it returns false or Stop is
// called; 1 MiB stack, optional SCHED_FIFO priority.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace rtc {

enum ThreadPriority {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

// Scheduler calls used by SetPriority; tests replace them.
struct SchedulerHooks {
  int (*priority_min)(int policy) = &sched_get_priority_min;
  int (*priority_max)(int policy) = &sched_get_priority_max;
  int (*set_param)(pthread_t thread, int policy, const sched_param* param) =
      &pthread_setschedparam;
};

class PlatformThread {
 public:
  using ThreadRunFunction = bool (*)(void*);
  static constexpr size_t kStackSize = 0x100000;

  PlatformThread(ThreadRunFunction func, void* obj, const char* thread_name);
  virtual ~PlatformThread();
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  void Start();
  bool IsRunning() const { return thread_ != 0; }
  void Stop();
  // False when SCHED_FIFO has no usable range or the system refuses
  // (without CAP_SYS_NICE). Call after Start.
  bool SetPriority(ThreadPriority priority);

  // SCHED_FIFO priority for `priority` within [min, max]; -1 when the range
  // is too small.
  static int FifoPriority(ThreadPriority priority, int min, int max);

  static void SetSchedulerHooksForTesting(const SchedulerHooks& hooks);
  static void ResetSchedulerHooksForTesting();

  const std::string& name() const { return name_; }

 private:
  static void* StartThread(void* param);
  void Run();

  ThreadRunFunction run_function_;
  void* obj_;
  std::string name_;
  std::atomic<uint32_t> stop_flag_{0};
  pthread_t thread_ = 0;
};

}  // namespace rtc
