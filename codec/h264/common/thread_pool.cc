#include "codec/h264/common/thread_pool.h"

namespace VaroCommon {

// ---- CVaroThread ----

CVaroThread::CVaroThread()
    : m_hThread(), m_bRunning(false), m_bEndFlag(false), m_iEventCount(1), m_kpThreadName(nullptr) {
  VaroMutexInit(&m_hMutex);
  VaroEventOpen(&m_hEvent, "VaroThreadEvent");
}

CVaroThread::~CVaroThread() {
  if (GetRunning()) {
    m_cLockStatus.Lock();
    m_bEndFlag = true;
    m_cLockStatus.Unlock();
    VaroEventSignal(&m_hEvent, &m_hMutex, &m_iEventCount);
    VaroThreadJoin(m_hThread);
  }
  VaroEventClose(&m_hEvent, "VaroThreadEvent");
  VaroMutexDestroy(&m_hMutex);
}

void* CVaroThread::TheThread(void* pArg) {
  CVaroThread* self = static_cast<CVaroThread*>(pArg);
  if (self->m_kpThreadName) VaroSetThreadName(self->m_kpThreadName);
  self->m_cLockStatus.Lock();
  self->m_bRunning = true;
  self->m_cLockStatus.Unlock();
  self->Run();
  return nullptr;
}

void CVaroThread::Run() {
  for (;;) {
    VaroEventWait(&m_hEvent, &m_hMutex, &m_iEventCount);
    // Rearm before reading the end flag: a stop signalled after the read
    // then finds the next wait already passed instead of being rearmed away.
    VaroMutexLock(&m_hMutex);
    m_iEventCount = 1;
    VaroMutexUnlock(&m_hMutex);
    if (GetEndFlag()) break;
    ExecuteTask();
  }
  m_cLockStatus.Lock();
  m_bRunning = false;
  m_cLockStatus.Unlock();
}

int32_t CVaroThread::Start() {
  if (GetRunning()) return 0;
  m_cLockStatus.Lock();
  m_bEndFlag = false;
  m_cLockStatus.Unlock();
  const int32_t err = VaroThreadCreate(&m_hThread, TheThread, this);
  if (err != 0) return err;
  while (!GetRunning()) VaroSleep(1);
  return 0;
}

void CVaroThread::Stop() {
  if (!GetRunning()) return;
  m_cLockStatus.Lock();
  m_bEndFlag = true;
  m_cLockStatus.Unlock();
  VaroEventSignal(&m_hEvent, &m_hMutex, &m_iEventCount);
  VaroThreadJoin(m_hThread);
}

bool CVaroThread::GetRunning() {
  CVaroAutoLock lock(m_cLockStatus);
  return m_bRunning;
}

bool CVaroThread::GetEndFlag() {
  CVaroAutoLock lock(m_cLockStatus);
  return m_bEndFlag;
}

void CVaroThread::SignalThread() { VaroEventSignal(&m_hEvent, &m_hMutex, &m_iEventCount); }

// ---- CVaroTaskThread ----

CVaroTaskThread::CVaroTaskThread(IVaroTaskThreadSink* pSink) : m_pSink(pSink), m_pTask(nullptr) {
  SetThreadNameOnStart("CVaroTaskThread");
}

CVaroTaskThread::~CVaroTaskThread() {
  // End the thread while this object is whole: the loop calls ExecuteTask.
  Stop();
}

int32_t CVaroTaskThread::SetTask(IVaroTask* pTask) {
  CVaroAutoLock lock(m_cLockTask);
  if (!GetRunning()) return -1;
  VaroMutexLock(EventMutex());
  m_pTask = pTask;
  VaroMutexUnlock(EventMutex());
  SignalThread();
  return 0;
}

void CVaroTaskThread::ExecuteTask() {
  CVaroAutoLock lock(m_cLockTask);
  VaroMutexLock(EventMutex());
  IVaroTask* task = m_pTask;
  VaroMutexUnlock(EventMutex());
  if (m_pSink) m_pSink->OnTaskStart(this, task);
  if (task) task->Execute();
  // Cleared first: the sink may hand over the next task (ContinueWith).
  VaroMutexLock(EventMutex());
  m_pTask = nullptr;
  VaroMutexUnlock(EventMutex());
  if (m_pSink) m_pSink->OnTaskStop(this, task);
}

void CVaroTaskThread::ContinueWith(IVaroTask* pTask) {
  VaroMutexLock(EventMutex());
  m_pTask = pTask;
  VaroMutexUnlock(EventMutex());
  // Leaves the event set, so the loop comes straight back for it.
  SignalThread();
}

// ---- CVaroThreadPool ----

CVaroThreadPool* CVaroThreadPool::m_pInstance = nullptr;
int32_t CVaroThreadPool::m_iRefCount = 0;
int32_t CVaroThreadPool::m_iMaxThreadNum = 4;

CVaroLock& CVaroThreadPool::ClassLock() {
  static CVaroLock lock;
  return lock;
}

CVaroThreadPool::CVaroThreadPool()
    : m_cWaitedTasks(nullptr), m_cIdleThreads(nullptr), m_cBusyThreads(nullptr), m_cAllThreads(nullptr) {
  SetThreadNameOnStart("CVaroThreadPool");
}

CVaroThreadPool::~CVaroThreadPool() {
  if (m_iRefCount != 0) {
    m_iRefCount = 0;
    Uninit();
  }
  Stop();
}

int32_t CVaroThreadPool::SetThreadNum(int32_t iMaxThreadNum) {
  CVaroAutoLock lock(ClassLock());
  if (m_iRefCount != 0) return -1;
  m_iMaxThreadNum = iMaxThreadNum > 0 ? iMaxThreadNum : 1;
  return 0;
}

int32_t CVaroThreadPool::GetThreadNum() {
  CVaroAutoLock lock(ClassLock());
  return m_iMaxThreadNum;
}

CVaroThreadPool* CVaroThreadPool::AddReference() {
  CVaroAutoLock lock(ClassLock());
  if (m_pInstance == nullptr) m_pInstance = new CVaroThreadPool();
  if (m_iRefCount == 0 && m_pInstance->Init() != 0) {
    m_pInstance->Uninit();
    delete m_pInstance;
    m_pInstance = nullptr;
    return nullptr;
  }
  ++m_iRefCount;
  return m_pInstance;
}

void CVaroThreadPool::RemoveInstance() {
  CVaroAutoLock lock(ClassLock());
  if (--m_iRefCount > 0) return;
  m_iRefCount = 0;
  Uninit();
  delete m_pInstance;
  m_pInstance = nullptr;
}

int32_t CVaroThreadPool::Init() {
  CVaroAutoLock lock(m_cLockPool);
  m_cWaitedTasks = new CVaroList<IVaroTask>();
  m_cIdleThreads = new CVaroList<CVaroTaskThread>();
  m_cBusyThreads = new CVaroList<CVaroTaskThread>();
  m_cAllThreads = new CVaroList<CVaroTaskThread>();
  for (int32_t i = 0; i < m_iMaxThreadNum; ++i)
    if (CreateIdleThread() != 0) return -1;
  return Start() == 0 ? 0 : -1;
}

int32_t CVaroThreadPool::CreateIdleThread() {
  CVaroTaskThread* thread = new CVaroTaskThread(this);
  if (thread->Start() != 0 || !m_cAllThreads->push_back(thread)) {
    delete thread;
    return -1;
  }
  AddThreadToIdleList(thread);
  return 0;
}

void CVaroThreadPool::AddThreadToIdleList(CVaroTaskThread* pThread) {
  CVaroAutoLock lock(m_cLockIdleTasks);
  if (!m_cIdleThreads->find(pThread)) m_cIdleThreads->push_back(pThread);
}

bool CVaroThreadPool::AllWorkersSettled() {
  {
    CVaroAutoLock lock(m_cLockBusyTasks);
    if (!m_cBusyThreads->empty()) return false;
  }
  // A worker that was handed a task but has not reported its start is in
  // neither list; wait until every running worker is idle again.
  CVaroAutoLock lock(m_cLockIdleTasks);
  for (int32_t i = 0; i < m_cAllThreads->size(); ++i) {
    CVaroTaskThread* thread = m_cAllThreads->at(i);
    if (thread->GetRunning() && !m_cIdleThreads->find(thread)) return false;
  }
  return true;
}

int32_t CVaroThreadPool::Uninit() {
  CVaroAutoLock lock(m_cLockPool);
  if (m_cAllThreads == nullptr) return 0;
  ClearWaitedTasks();
  // The dispatcher goes first so that no hand-over is in flight below.
  Stop();
  while (!AllWorkersSettled()) VaroSleep(10);
  int32_t result;
  {
    CVaroAutoLock idle(m_cLockIdleTasks);
    result = m_cIdleThreads->size() == m_iMaxThreadNum ? 0 : -1;
    while (m_cIdleThreads->pop_front() != nullptr) {
    }
  }
  while (CVaroTaskThread* thread = m_cAllThreads->pop_front()) {
    thread->Stop();
    delete thread;
  }
  delete m_cWaitedTasks;
  delete m_cIdleThreads;
  delete m_cBusyThreads;
  delete m_cAllThreads;
  m_cWaitedTasks = nullptr;
  m_cIdleThreads = nullptr;
  m_cBusyThreads = nullptr;
  m_cAllThreads = nullptr;
  return result;
}

void CVaroThreadPool::ClearWaitedTasks() {
  CVaroAutoLock lock(m_cLockWaitedTasks);
  while (IVaroTask* task = m_cWaitedTasks->pop_front())
    if (task->GetSink()) task->GetSink()->OnTaskCancelled();
}

void CVaroThreadPool::HandOver(CVaroTaskThread* pThread, IVaroTask* pTask) {
  if (pThread->SetTask(pTask) == 0) return;
  // The worker is gone: the task goes back in front of the queue.
  bool queued;
  {
    CVaroAutoLock lock(m_cLockWaitedTasks);
    queued = pTask == nullptr || m_cWaitedTasks->push_front(pTask);
  }
  if (!queued && pTask->GetSink()) pTask->GetSink()->OnTaskCancelled();
  SignalThread();
}

int32_t CVaroThreadPool::QueueTask(IVaroTask* pTask) {
  CVaroAutoLock lock(m_cLockPool);
  if (m_cWaitedTasks == nullptr) return -1;
  bool waiting;
  {
    CVaroAutoLock waited(m_cLockWaitedTasks);
    waiting = !m_cWaitedTasks->empty();
  }
  if (!waiting) {
    CVaroTaskThread* thread;
    {
      CVaroAutoLock idle(m_cLockIdleTasks);
      thread = m_cIdleThreads->pop_front();
    }
    if (thread != nullptr) {
      if (thread->SetTask(pTask) == 0) return 0;
      // Fall through: the task waits for another worker.
    }
  }
  bool added = false;
  {
    CVaroAutoLock waited(m_cLockWaitedTasks);
    if (pTask != nullptr && !m_cWaitedTasks->find(pTask)) added = m_cWaitedTasks->push_back(pTask);
  }
  if (!added) return -1;
  SignalThread();
  return 0;
}

int32_t CVaroThreadPool::OnTaskStart(CVaroTaskThread* pThread, IVaroTask* /*pTask*/) {
  CVaroAutoLock lock(m_cLockBusyTasks);
  m_cBusyThreads->push_back(pThread);
  return 0;
}

int32_t CVaroThreadPool::OnTaskStop(CVaroTaskThread* pThread, IVaroTask* pTask) {
  {
    CVaroAutoLock lock(m_cLockBusyTasks);
    m_cBusyThreads->erase(pThread);
  }
  // A worker that finishes while a task waits takes it itself: no hand-over
  // through the dispatcher, whose wake-up and the worker's own would come
  // in a row. It is in neither list until that task starts, like a worker
  // the dispatcher has just handed one.
  IVaroTask* pNext = nullptr;
  {
    CVaroAutoLock lock(m_cLockWaitedTasks);
    if (m_cWaitedTasks != nullptr) pNext = m_cWaitedTasks->pop_front();
  }
  bool waiting = false;
  if (pNext != nullptr) {
    pThread->ContinueWith(pNext);
  } else {
    AddThreadToIdleList(pThread);
    // A task queued before this worker became idle waits for the
    // dispatcher; one queued after finds this worker idle.
    CVaroAutoLock lock(m_cLockWaitedTasks);
    waiting = m_cWaitedTasks != nullptr && !m_cWaitedTasks->empty();
  }
  if (pTask != nullptr && pTask->GetSink() != nullptr) pTask->GetSink()->OnTaskExecuted();
  if (waiting) SignalThread();
  return 0;
}

void CVaroThreadPool::ExecuteTask() {
  for (;;) {
    CVaroTaskThread* thread;
    {
      CVaroAutoLock lock(m_cLockWaitedTasks);
      if (m_cWaitedTasks == nullptr || m_cWaitedTasks->empty()) return;
    }
    {
      CVaroAutoLock lock(m_cLockIdleTasks);
      thread = m_cIdleThreads->pop_front();
    }
    if (thread == nullptr) return;
    IVaroTask* task;
    {
      CVaroAutoLock lock(m_cLockWaitedTasks);
      task = m_cWaitedTasks->pop_front();
    }
    if (task != nullptr) HandOver(thread, task);
    else AddThreadToIdleList(thread);
  }
}

int32_t CVaroThreadPool::GetWaitedTaskNum() {
  CVaroAutoLock lock(m_cLockWaitedTasks);
  return m_cWaitedTasks ? m_cWaitedTasks->size() : 0;
}

int32_t CVaroThreadPool::GetIdleThreadNum() {
  CVaroAutoLock lock(m_cLockIdleTasks);
  return m_cIdleThreads ? m_cIdleThreads->size() : 0;
}

int32_t CVaroThreadPool::GetBusyThreadNum() {
  CVaroAutoLock lock(m_cLockBusyTasks);
  return m_cBusyThreads ? m_cBusyThreads->size() : 0;
}

}  // namespace VaroCommon
