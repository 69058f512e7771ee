/*
 * Declares a lock that many readers or one writer can hold, and its pthread implementation. The
 * thread that acquires it must also release it, with the call of the same kind.
 */
#pragma once
#include <pthread.h>

namespace webrtc {

class RWLockWrapper {
 public:
  // Null when the lock cannot be made. The caller owns the result.
  static RWLockWrapper* CreateRWLock();
  virtual ~RWLockWrapper() = default;
  virtual void AcquireLockExclusive() = 0;
  virtual void ReleaseLockExclusive() = 0;
  virtual void AcquireLockShared() = 0;
  virtual void ReleaseLockShared() = 0;
};

class RWLockPosix : public RWLockWrapper {
 public:
  static RWLockPosix* Create();
  ~RWLockPosix() override;
  void AcquireLockExclusive() override;
  void ReleaseLockExclusive() override;
  void AcquireLockShared() override;
  void ReleaseLockShared() override;

 private:
  // Private, so that objects come from Create, which checks Init.
  RWLockPosix() = default;
  bool Init();

  pthread_rwlock_t lock_;
  bool initialized_ = false;
};

}  // namespace webrtc
