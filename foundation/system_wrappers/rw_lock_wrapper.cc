/*
 * Implements the lock over a pthread read-write lock. Create hands out only locks whose
 * initialisation succeeded, so acquire and release do not check for it.
 */
#include "foundation/system_wrappers/rw_lock_wrapper.h"

namespace webrtc {

RWLockWrapper* RWLockWrapper::CreateRWLock() { return RWLockPosix::Create(); }

RWLockPosix* RWLockPosix::Create() {
  auto* lock = new RWLockPosix();
  if (!lock->Init()) {
    delete lock;
    return nullptr;
  }
  return lock;
}

bool RWLockPosix::Init() {
  initialized_ = pthread_rwlock_init(&lock_, nullptr) == 0;
  return initialized_;
}

RWLockPosix::~RWLockPosix() {
  // After a failed Init there is no lock to destroy, and destroying it would be undefined.
  if (initialized_) pthread_rwlock_destroy(&lock_);
}

void RWLockPosix::AcquireLockExclusive() { pthread_rwlock_wrlock(&lock_); }
void RWLockPosix::ReleaseLockExclusive() { pthread_rwlock_unlock(&lock_); }
void RWLockPosix::AcquireLockShared() { pthread_rwlock_rdlock(&lock_); }
void RWLockPosix::ReleaseLockShared() { pthread_rwlock_unlock(&lock_); }

}  // namespace webrtc
