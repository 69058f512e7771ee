#pragma once
// Threads that sleep on an event and do one unit of work per wake-up, task
// workers, and the process-wide worker pool shared by every encoder.
#include <cstdint>

#include "codec/h264/common/varo_list.h"
#include "codec/h264/common/varo_thread.h"

namespace VaroCommon {

class IVaroTaskSink {
 public:
  virtual int32_t OnTaskExecuted() = 0;
  virtual int32_t OnTaskCancelled() = 0;

 protected:
  ~IVaroTaskSink() = default;
};

class IVaroTask {
 public:
  explicit IVaroTask(IVaroTaskSink* pSink = nullptr) : m_pSink(pSink) {}
  virtual ~IVaroTask() = default;
  virtual int32_t Execute() = 0;

  IVaroTaskSink* GetSink() const { return m_pSink; }
  void SetSink(IVaroTaskSink* pSink) { m_pSink = pSink; }

 protected:
  IVaroTaskSink* m_pSink;
};

class CVaroTaskThread;

class IVaroTaskThreadSink {
 public:
  virtual int32_t OnTaskStart(CVaroTaskThread* pThread, IVaroTask* pTask) = 0;
  virtual int32_t OnTaskStop(CVaroTaskThread* pThread, IVaroTask* pTask) = 0;

 protected:
  ~IVaroTaskThreadSink() = default;
};

class CVaroThread {
 public:
  CVaroThread();
  virtual ~CVaroThread();

  virtual void Run();
  virtual void ExecuteTask() = 0;
  virtual int32_t Start();
  virtual void Stop();

  bool GetRunning();
  void SignalThread();

 protected:
  // Name the thread gives itself when it starts (null: keeps the inherited one).
  void SetThreadNameOnStart(const char* kpName) { m_kpThreadName = kpName; }
  bool GetEndFlag();
  VARO_MUTEX* EventMutex() { return &m_hMutex; }

 private:
  static void* TheThread(void* pArg);

  VARO_MUTEX m_hMutex;
  VARO_THREAD_HANDLE m_hThread;
  VARO_EVENT m_hEvent;
  CVaroLock m_cLockStatus;
  bool m_bRunning;
  bool m_bEndFlag;
  int32_t m_iEventCount;
  const char* m_kpThreadName;

  CVaroThread(const CVaroThread&) = delete;
  CVaroThread& operator=(const CVaroThread&) = delete;
};

class CVaroTaskThread : public CVaroThread {
 public:
  explicit CVaroTaskThread(IVaroTaskThreadSink* pSink);
  ~CVaroTaskThread() override;

  void ExecuteTask() override;
  // 0 when the worker runs and was handed the task; -1 when it is not running.
  int32_t SetTask(IVaroTask* pTask);
  // From the sink's OnTaskStop on this worker's own thread: the next task,
  // run as soon as the current one returns, without the worker sleeping.
  void ContinueWith(IVaroTask* pTask);

 private:
  CVaroLock m_cLockTask;
  IVaroTaskThreadSink* m_pSink;
  IVaroTask* m_pTask;
};

class CVaroThreadPool : public CVaroThread, public IVaroTaskThreadSink {
 public:
  // Workers of the next pool; 0 while no reference is held, else -1.
  static int32_t SetThreadNum(int32_t iMaxThreadNum);
  static int32_t GetThreadNum();
  // The process-wide pool, created on first use; null when it cannot start.
  static CVaroThreadPool* AddReference();
  // Drops a reference; the last one cancels waiting tasks, lets running
  // ones finish, and ends and deletes the pool.
  void RemoveInstance();

  int32_t QueueTask(IVaroTask* pTask);

  int32_t OnTaskStart(CVaroTaskThread* pThread, IVaroTask* pTask) override;
  int32_t OnTaskStop(CVaroTaskThread* pThread, IVaroTask* pTask) override;
  void ExecuteTask() override;

  int32_t GetWaitedTaskNum();
  int32_t GetIdleThreadNum();
  int32_t GetBusyThreadNum();

 private:
  CVaroThreadPool();
  ~CVaroThreadPool() override;

  int32_t Init();
  int32_t Uninit();
  int32_t CreateIdleThread();
  void ClearWaitedTasks();
  void AddThreadToIdleList(CVaroTaskThread* pThread);
  void HandOver(CVaroTaskThread* pThread, IVaroTask* pTask);
  bool AllWorkersSettled();

  static CVaroLock& ClassLock();
  static CVaroThreadPool* m_pInstance;
  static int32_t m_iRefCount;
  static int32_t m_iMaxThreadNum;

  CVaroList<IVaroTask>* m_cWaitedTasks;
  CVaroList<CVaroTaskThread>* m_cIdleThreads;
  CVaroList<CVaroTaskThread>* m_cBusyThreads;
  CVaroList<CVaroTaskThread>* m_cAllThreads;  // every worker created, for teardown
  CVaroLock m_cLockPool;
  CVaroLock m_cLockWaitedTasks;
  CVaroLock m_cLockIdleTasks;
  CVaroLock m_cLockBusyTasks;
};

}  // namespace VaroCommon
