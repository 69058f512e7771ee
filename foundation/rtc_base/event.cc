/*
 * Builds a waitable event from a mutex, a condition variable and a flag. Set and Reset change the
 * flag under the mutex, and Wait sleeps until the flag is true or its deadline passes.
 */
#include "foundation/rtc_base/event.h"

#include <time.h>

#include <cstdint>

#include "foundation/rtc_base/checks.h"

namespace rtc {

Event::Event(bool manual_reset, bool initially_signaled)
    : is_manual_reset_(manual_reset), event_status_(initially_signaled) {
  RTC_CHECK(pthread_mutex_init(&event_mutex_, nullptr) == 0);
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  RTC_CHECK(pthread_cond_init(&event_cond_, &cond_attr) == 0);
  pthread_condattr_destroy(&cond_attr);
}

Event::~Event() {
  pthread_mutex_destroy(&event_mutex_);
  pthread_cond_destroy(&event_cond_);
}

void Event::Set() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = true;
  // Every waiter wakes, but in auto-reset mode the first to retake the mutex clears the flag and
  // the others go back to waiting.
  pthread_cond_broadcast(&event_cond_);
  pthread_mutex_unlock(&event_mutex_);
}

void Event::Reset() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
}

bool Event::Wait(int milliseconds) {
  timespec deadline{};
  if (milliseconds != kForever) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    // tv_nsec must stay below one second or the timed wait is rejected. For 1999 ms from 0.5 s,
    // 1499000000 ns becomes one more second and 499000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }

  int error = 0;
  pthread_mutex_lock(&event_mutex_);
  // Rechecking the flag absorbs spurious wakeups.
  while (!event_status_ && error == 0) {
    if (milliseconds == kForever) {
      error = pthread_cond_wait(&event_cond_, &event_mutex_);
    } else {
      error = pthread_cond_timedwait(&event_cond_, &event_mutex_, &deadline);
    }
  }
  if (error == 0 && !is_manual_reset_) event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
  return error == 0;
}

}  // namespace rtc
