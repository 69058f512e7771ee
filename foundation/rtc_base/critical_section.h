#pragma once
// Recursive lock that spins briefly with sched_yield, then blocks on a semaphore.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace rtc {

class CriticalSection {
 public:
  // Yield rounds before a contending thread blocks.
  static constexpr int kSpinRounds = 3000;

  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const;
  bool TryEnter() const;
  void Leave() const;

 private:
  // Acquisitions in force (re-entries included) plus queued threads.
  mutable std::atomic<int32_t> lock_queue_{0};
  // Written only by the owner.
  mutable int32_t recursion_ = 0;
  mutable sem_t semaphore_;
  // 0 while free. Compared by contenders, written only by the owner.
  mutable std::atomic<pthread_t> owning_thread_{0};
};

// Holds a lock for the lifetime of the scope.
class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const CriticalSection* const cs_;
};

}  // namespace rtc
