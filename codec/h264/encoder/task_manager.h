#pragma once
// Slice tasks and the per-encoder task manager that runs a layer's slices
// on the process-wide worker pool and waits until each has reported back.
//
// Lock order, outermost first:
//   pool lock -> worker task lock -> manager m_cPendingLock -> m_hAllDoneMutex.
// The pool hands a task to a worker (SetTask) under its pool lock, and a
// worker reports to the manager's sink while it holds its task lock, so the
// manager never holds m_cPendingLock or m_hAllDoneMutex while it calls
// QueueTask. The encoder's own mutexes (worker buffers, slice boundary,
// list growth, encoder error) are each taken alone inside a task.
#include <cstdint>

#include "codec/h264/common/thread_pool.h"
#include "codec/h264/common/varo_list.h"
#include "codec/h264/common/varo_thread.h"
#include "codec/h264/encoder/slice.h"

namespace VaroEnc {

struct sVaroEncCtx;

class CVaroBaseTask : public VaroCommon::IVaroTask {
 public:
  explicit CVaroBaseTask(VaroCommon::IVaroTaskSink* pSink) : IVaroTask(pSink) {}
  // 0 slice task, 1 macroblock-map task.
  virtual int32_t GetTaskKind() const = 0;
};

class CVaroSliceEncodingTask : public CVaroBaseTask {
 public:
  CVaroSliceEncodingTask(VaroCommon::IVaroTaskSink* pSink, sVaroEncCtx* pCtx, int32_t iSliceIdx);
  int32_t Execute() override;
  int32_t GetTaskKind() const override { return 0; }
  virtual int32_t InitTask();
  virtual int32_t ExecuteTask();
  virtual int32_t FinishTask();

  int32_t SliceIdx() const { return m_iSliceIdx; }
  int32_t Result() const { return m_iResult; }
  int32_t ThreadIdx() const { return m_iThreadIdx; }

 protected:
  // Takes the lowest free worker buffer; false when none is free.
  bool ClaimWorkerBuffer();
  void ReleaseWorkerBuffer();
  // Gives the slice record the worker buffer and starts its bit writer.
  void StartSliceBitstream(SSlice* pSlice);
  // Prefix unit, slice unit and the slice's coding.
  int32_t CodeSliceUnits(SSlice* pSlice);

  int32_t m_iResult = 0;
  sVaroEncCtx* m_pEncCtx;
  int32_t m_eNalType = 0;
  int32_t m_eNalRefIdc = 0;
  bool m_bPrefixNal = false;
  SSlice* m_pSlice = nullptr;
  SSliceBs* m_pSliceBs = nullptr;
  int32_t m_iSliceIdx;
  int32_t m_iSliceSize = 0;
  int32_t m_iThreadIdx = -1;
};

class CVaroLoadBalancingSlicingEncodingTask : public CVaroSliceEncodingTask {
 public:
  using CVaroSliceEncodingTask::CVaroSliceEncodingTask;
  int32_t InitTask() override;
  int32_t FinishTask() override;

 protected:
  int64_t m_iStartTimeUs = 0;
};

class CVaroConstrainedSizeSlicingEncodingTask : public CVaroLoadBalancingSlicingEncodingTask {
 public:
  using CVaroLoadBalancingSlicingEncodingTask::CVaroLoadBalancingSlicingEncodingTask;
  int32_t ExecuteTask() override;
};

// Refreshes the neighbour flags of one slice's macroblocks.
class CVaroUpdateMbMapTask : public CVaroBaseTask {
 public:
  CVaroUpdateMbMapTask(VaroCommon::IVaroTaskSink* pSink, sVaroEncCtx* pCtx, int32_t iSliceIdx)
      : CVaroBaseTask(pSink), m_pEncCtx(pCtx), m_iSliceIdx(iSliceIdx) {}
  int32_t Execute() override;
  int32_t GetTaskKind() const override { return 1; }

 private:
  sVaroEncCtx* m_pEncCtx;
  int32_t m_iSliceIdx;
};

class IVaroTaskManage {
 public:
  virtual ~IVaroTaskManage() = default;
  virtual int32_t Init(sVaroEncCtx* pCtx) = 0;
  virtual void Uninit() = 0;
  virtual int32_t ExecuteMbMapTasks(int32_t iDid) = 0;
  // Runs the tasks of `kind` of spatial layer iDid; returns when every one
  // has run.
  virtual int32_t ExecuteTasks(int32_t iKind, int32_t iDid) = 0;
  virtual int32_t GetPoolThreadCount() = 0;
};

class CVaroTaskManageBase : public IVaroTaskManage, public VaroCommon::IVaroTaskSink {
 public:
  CVaroTaskManageBase();
  ~CVaroTaskManageBase() override;

  int32_t Init(sVaroEncCtx* pCtx) override;
  void Uninit() override;
  int32_t ExecuteMbMapTasks(int32_t iDid) override;
  int32_t ExecuteTasks(int32_t iKind, int32_t iDid) override;
  int32_t GetPoolThreadCount() override;

  int32_t OnTaskExecuted() override;
  int32_t OnTaskCancelled() override;

  int32_t TaskCount(int32_t iDid) const { return iDid >= 0 && iDid < 4 ? m_iTaskCount[iDid] : 0; }
  VaroCommon::IVaroTask* Task(int32_t iKind, int32_t iDid, int32_t i) const;

  // Test hook: the pool hand-over of the iNth task (0-based) of every batch
  // is refused as an out-of-memory pool would refuse it; negative turns it off.
  static void RefuseQueueAtForTesting(int32_t iNth);

 protected:
  virtual int32_t CreateLayerTasks(sVaroEncCtx* pCtx, int32_t iDid);

 private:
  int32_t Report();
  // Worker output buffers of the encoder: at most this many of its tasks
  // run at once.
  int32_t WorkerBufferCount() const;

  sVaroEncCtx* m_pEncCtx = nullptr;
  VaroCommon::CVaroThreadPool* m_pThreadPool = nullptr;
  VaroCommon::CVaroList<VaroCommon::IVaroTask>* m_pTaskLists[2][4] = {};
  VaroCommon::CVaroList<VaroCommon::IVaroTask>* m_pSliceTaskList[4] = {};
  VaroCommon::CVaroList<VaroCommon::IVaroTask>* m_pMbMapTaskList[4] = {};
  int32_t m_iTaskCount[4] = {};
  int32_t m_iThreadNum = 0;
  int32_t m_iPendingTasks = 0;
  VARO_EVENT m_hAllDone;
  VARO_MUTEX m_hAllDoneMutex;
  VaroCommon::CVaroLock m_cPendingLock;
  int32_t m_iCurDid = 0;
  bool m_bUninitDone = false;

  CVaroTaskManageBase(const CVaroTaskManageBase&) = delete;
  CVaroTaskManageBase& operator=(const CVaroTaskManageBase&) = delete;
};

// The manager of an encoder, or null when it cannot join the pool or build
// its tasks.
CVaroTaskManageBase* VaroCreateTaskManager(sVaroEncCtx* pCtx, int32_t iSpatialLayerNum, bool bNeedLock);

// Test hook: InitTask of slice iSliceIdx fails (after it claimed its
// worker buffer); negative turns it off.
void VaroFailSliceTaskInitForTesting(int32_t iSliceIdx);

}  // namespace VaroEnc
