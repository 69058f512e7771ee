#pragma once
// Waitable event with auto or manual reset.
#include <pthread.h>

namespace rtc {

class Event {
 public:
  static constexpr int kForever = -1;

  Event(bool manual_reset, bool initially_signaled);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to `milliseconds` (kForever: no limit, 0: poll). True when
  // signalled; an auto-reset event is consumed by the waiter that gets it.
  // Deadlines run on the monotonic clock, so wall-clock steps do not move them.
  bool Wait(int milliseconds);

 private:
  pthread_mutex_t event_mutex_;
  pthread_cond_t event_cond_;
  const bool is_manual_reset_;
  bool event_status_;
};

}  // namespace rtc
