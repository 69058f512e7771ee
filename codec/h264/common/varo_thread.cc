/*
 * Forwards mutex, condition variable and thread calls to pthreads, passing their error codes back
 * as return values, and builds a counting event on top. The event's state is the caller's counter,
 * guarded by the caller's mutex: VaroEventSignal lowers it and VaroEventWait blocks while it is
 * positive. Thread creation first consults an atomic countdown that can force a failure.
 */
#include "codec/h264/common/varo_thread.h"

#include <cerrno>
#include <ctime>
#include <atomic>

#include "platform/thread/thread.h"

namespace {
// Negative means off; zero means the next VaroThreadCreate fails.
std::atomic<int32_t> g_create_failure_countdown{-1};
}  // namespace

int32_t VaroMutexInit(VARO_MUTEX* pMutex) { return pthread_mutex_init(pMutex, nullptr); }
int32_t VaroMutexLock(VARO_MUTEX* pMutex) { return pthread_mutex_lock(pMutex); }
int32_t VaroMutexUnlock(VARO_MUTEX* pMutex) { return pthread_mutex_unlock(pMutex); }
int32_t VaroMutexDestroy(VARO_MUTEX* pMutex) { return pthread_mutex_destroy(pMutex); }

int32_t VaroEventOpen(VARO_EVENT* pEvent, const char* /*kpName*/) { return pthread_cond_init(pEvent, nullptr); }
int32_t VaroEventClose(VARO_EVENT* pEvent, const char* /*kpName*/) { return pthread_cond_destroy(pEvent); }

int32_t VaroEventSignal(VARO_EVENT* pEvent, VARO_MUTEX* pMutex, int32_t* pCount) {
  pthread_mutex_lock(pMutex);
  --(*pCount);
  // Decided under the mutex. From a count of 2, the first signal leaves 1 and wakes nobody; the
  // second leaves 0 and wakes a waiter.
  const bool wake = *pCount < 1;
  pthread_mutex_unlock(pMutex);
  return wake ? pthread_cond_signal(pEvent) : 0;
}

int32_t VaroEventWait(VARO_EVENT* pEvent, VARO_MUTEX* pMutex, int32_t* pCount) {
  // Stays 0 when the count is already below 1 and no wait happens.
  int32_t result = 0;
  pthread_mutex_lock(pMutex);
  while (*pCount > 0) result = pthread_cond_wait(pEvent, pMutex);
  pthread_mutex_unlock(pMutex);
  return result;
}

int32_t VaroThreadCreate(VARO_THREAD_HANDLE* pThread, PVaroThreadRoutine pRoutine, void* pArg) {
  int32_t countdown = g_create_failure_countdown.load();
  while (countdown >= 0) {
    // A failed exchange reloads countdown, so concurrent creators each take a distinct step.
    // Starting at 2, two calls proceed and the third sees 0, stores -1 and returns EAGAIN.
    if (g_create_failure_countdown.compare_exchange_weak(countdown, countdown - 1)) {
      if (countdown == 0) return EAGAIN;
      break;
    }
  }
  pthread_attr_t attr;
  int32_t err = pthread_attr_init(&attr);
  if (err != 0) return err;
  err = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (err == 0) err = pthread_create(pThread, &attr, pRoutine, pArg);
  pthread_attr_destroy(&attr);
  return err;
}

int32_t VaroThreadJoin(VARO_THREAD_HANDLE hThread) { return pthread_join(hThread, nullptr); }

int32_t VaroSetThreadName(const char* kpName) {
  plat::SetCurrentThreadName(kpName);
  return 0;
}

void VaroSleep(uint32_t uiMilliseconds) {
  timespec ts;
  ts.tv_sec = uiMilliseconds / 1000;
  ts.tv_nsec = static_cast<long>(uiMilliseconds % 1000) * 1000000L;
  // An interrupting signal leaves the unslept time in ts, so the loop resumes with the remainder
  // instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void VaroFailThreadCreateAfterForTesting(int32_t iSuccesses) {
  g_create_failure_countdown.store(iSuccesses < 0 ? -1 : iSuccesses);
}
