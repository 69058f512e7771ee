/*
 * Implements a recursive lock in which lock_queue_ counts the owner's entries plus queued threads,
 * so 0 means free. Enter spins for a while trying to move the count from 0 to 1, then joins the
 * queue and sleeps on the semaphore until Leave posts it.
 */
#include "foundation/rtc_base/critical_section.h"

#include <errno.h>
#include <sched.h>

#include "foundation/rtc_base/checks.h"

namespace rtc {

CriticalSection::CriticalSection() {
  RTC_CHECK(sem_init(&semaphore_, 0, 0) == 0);
}

CriticalSection::~CriticalSection() { sem_destroy(&semaphore_); }

void CriticalSection::Enter() const {
  const pthread_t self = pthread_self();
  for (int round = 0; round < kSpinRounds; ++round) {
    if (pthread_equal(owning_thread_.load(std::memory_order_relaxed), self)) {
      lock_queue_.fetch_add(1);
      ++recursion_;
      return;
    }
    // Read before the CAS so spinners do not write the line while it is held.
    if (lock_queue_.load(std::memory_order_acquire) == 0) {
      int32_t expected = 0;
      if (lock_queue_.compare_exchange_strong(expected, 1)) {
        owning_thread_.store(self, std::memory_order_relaxed);
        ++recursion_;
        return;
      }
    }
    sched_yield();
  }
  // A result of 1 means the lock was freed meanwhile and is ours.
  if (lock_queue_.fetch_add(1) + 1 > 1) {
    // A signal handler can interrupt sem_wait without a post, so EINTR means waiting again.
    while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
    }
  }
  owning_thread_.store(self, std::memory_order_relaxed);
  ++recursion_;
}

bool CriticalSection::TryEnter() const {
  const pthread_t self = pthread_self();
  if (pthread_equal(owning_thread_.load(std::memory_order_relaxed), self)) {
    lock_queue_.fetch_add(1);
  } else {
    int32_t expected = 0;
    if (!lock_queue_.compare_exchange_strong(expected, 1)) return false;
    owning_thread_.store(self, std::memory_order_relaxed);
  }
  ++recursion_;
  return true;
}

void CriticalSection::Leave() const {
  // The owner is cleared before the count drops, because afterwards another thread may already
  // have stored its own id.
  const bool released = --recursion_ == 0;
  if (released) owning_thread_.store(0, std::memory_order_relaxed);
  // With three entries and one waiter the count goes 4, 3, 2, 1, and only the last step posts.
  if (lock_queue_.fetch_sub(1) - 1 > 0 && released) sem_post(&semaphore_);
}

}  // namespace rtc
