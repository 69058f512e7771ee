#pragma once
// Thin wrappers over POSIX mutexes, condition variables and threads, the
// counting event built from them, and a mutex object.
#include <pthread.h>

#include <cstdint>

typedef pthread_mutex_t VARO_MUTEX;
typedef pthread_cond_t VARO_EVENT;
typedef pthread_t VARO_THREAD_HANDLE;
typedef void* (*PVaroThreadRoutine)(void*);

int32_t VaroMutexInit(VARO_MUTEX* pMutex);
int32_t VaroMutexLock(VARO_MUTEX* pMutex);
int32_t VaroMutexUnlock(VARO_MUTEX* pMutex);
int32_t VaroMutexDestroy(VARO_MUTEX* pMutex);

int32_t VaroEventOpen(VARO_EVENT* pEvent, const char* kpName);
int32_t VaroEventClose(VARO_EVENT* pEvent, const char* kpName);
// Counts down; wakes one waiter when the count drops below 1.
int32_t VaroEventSignal(VARO_EVENT* pEvent, VARO_MUTEX* pMutex, int32_t* pCount);
// Waits while the count is above 0.
int32_t VaroEventWait(VARO_EVENT* pEvent, VARO_MUTEX* pMutex, int32_t* pCount);

// Joinable thread with default scheduling.
int32_t VaroThreadCreate(VARO_THREAD_HANDLE* pThread, PVaroThreadRoutine pRoutine, void* pArg);
int32_t VaroThreadJoin(VARO_THREAD_HANDLE hThread);
// Names the calling thread.
int32_t VaroSetThreadName(const char* kpName);
void VaroSleep(uint32_t uiMilliseconds);

// Test hook: after `iSuccesses` more successful VaroThreadCreate calls, the
// next one fails with EAGAIN; a negative value turns the hook off.
void VaroFailThreadCreateAfterForTesting(int32_t iSuccesses);

namespace VaroCommon {

class CVaroLock {
 public:
  CVaroLock() { VaroMutexInit(&m_cMutex); }
  ~CVaroLock() { VaroMutexDestroy(&m_cMutex); }
  int32_t Lock() { return VaroMutexLock(&m_cMutex); }
  int32_t Unlock() { return VaroMutexUnlock(&m_cMutex); }
  VARO_MUTEX* GetMutex() { return &m_cMutex; }

 private:
  CVaroLock(const CVaroLock&) = delete;
  CVaroLock& operator=(const CVaroLock&) = delete;
  VARO_MUTEX m_cMutex;
};

class CVaroAutoLock {
 public:
  explicit CVaroAutoLock(CVaroLock& cLock) : m_cLock(cLock) { m_cLock.Lock(); }
  ~CVaroAutoLock() { m_cLock.Unlock(); }

 private:
  CVaroAutoLock(const CVaroAutoLock&) = delete;
  CVaroAutoLock& operator=(const CVaroAutoLock&) = delete;
  CVaroLock& m_cLock;
};

}  // namespace VaroCommon
