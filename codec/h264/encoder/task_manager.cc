/*
 * Codes the slices of a picture as tasks on a shared thread pool and waits until they are done. At
 * Init the manager builds, per spatial layer, a list of slice tasks and a list of neighbour-map
 * tasks that are run again for later pictures. A slice task claims a worker bitstream buffer,
 * codes into it, hands the bytes to WriteSliceBs and gives the buffer back. Tasks read the picture
 * from the shared encoder context, so that must be set up before ExecuteTasks. Slice failures
 * reach the caller through iEncoderError in that context, not through ExecuteTasks, which returns
 * 0.
 */
#include "codec/h264/encoder/task_manager.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_coding.h"
#include "codec/h264/encoder/slice_threading.h"
#include "codec/h264/encoder_context.h"
#include "platform/clock/clock.h"

namespace VaroEnc {
namespace {

// Both hooks are compared with indices counted from 0, so -1 matches nothing. They are atomic
// because a test may set them while workers run.
std::atomic<int32_t> g_iFailInitAt{-1};
std::atomic<int32_t> g_iRefuseQueueAt{-1};

// Microseconds, rounded down: 2500999 ns gives 2500. Only differences between two readings mean
// anything.
int64_t NowUs() { return plat::MonotonicNanos() / 1000; }

int32_t CodingIndex(const sVaroEncCtx* pCtx) {
  return pCtx->pSvcParam->sDependencyLayers[pCtx->uiDependencyId].iCodingIndex;
}

char SliceTypeChar(const sVaroEncCtx* pCtx) { return pCtx->eSliceType == I_SLICE ? 'I' : 'P'; }

}  // namespace

// The chosen slice fails in InitTask after it has claimed its buffer, so the give-back path is
// exercised. Stays in force until set again; -1 turns it off.
void VaroFailSliceTaskInitForTesting(int32_t iSliceIdx) { g_iFailInitAt = iSliceIdx; }

// iNth is the position in the queueing loop, for either kind of task. When the caller codes the
// last of 4 tasks itself, only 0 to 2 have an effect.
void CVaroTaskManageBase::RefuseQueueAtForTesting(int32_t iNth) { g_iRefuseQueueAt = iNth; }

// ---- slice tasks ----

CVaroSliceEncodingTask::CVaroSliceEncodingTask(VaroCommon::IVaroTaskSink* pSink, sVaroEncCtx* pCtx,
                                               int32_t iSliceIdx)
    : CVaroBaseTask(pSink), m_pEncCtx(pCtx), m_iSliceIdx(iSliceIdx) {}

// Runs the three steps in order. A failed InitTask skips both ExecuteTask and FinishTask, which is
// why this branch must release the buffer and record the error itself.
int32_t CVaroSliceEncodingTask::Execute() {
  m_iResult = InitTask();
  if (m_iResult != 0) {
    // Whatever the set-up claimed goes back, and the picture fails.
    ReleaseWorkerBuffer();
    VaroMutexLock(&m_pEncCtx->mutexEncoderError);
    // Several workers may fail at once. The OR keeps every bit already set, and the mutex keeps
    // one read-modify-write from losing another.
    m_pEncCtx->iEncoderError |= m_iResult;
    VaroMutexUnlock(&m_pEncCtx->mutexEncoderError);
    return m_iResult;
  }
  m_iResult = ExecuteTask();
  FinishTask();
  return m_iResult;
}

// Takes the lowest free slot that has a buffer and does not wait: with none free, m_iThreadIdx
// stays -1. Search and marking share one lock, so two tasks cannot take the same slot. The index
// names a buffer slot, not a pool thread.
bool CVaroSliceEncodingTask::ClaimWorkerBuffer() {
  SSliceThreading* pSmt = m_pEncCtx->pSmt;
  m_iThreadIdx = -1;
  VaroMutexLock(&pSmt->mutexBsBufferInUse);
  for (int32_t i = 0; i < MAX_THREADS_NUM; ++i) {
    if (!pSmt->bThreadBsBufferInUse[i] && pSmt->pThreadBsBuffer[i] != nullptr) {
      pSmt->bThreadBsBufferInUse[i] = true;
      m_iThreadIdx = i;
      break;
    }
  }
  VaroMutexUnlock(&pSmt->mutexBsBufferInUse);
  return m_iThreadIdx >= 0;
}

// Harmless when nothing is held, and on a second call, because the index goes back to -1. Idle
// tasks and failed claims rely on this.
void CVaroSliceEncodingTask::ReleaseWorkerBuffer() {
  if (m_iThreadIdx < 0) return;
  SSliceThreading* pSmt = m_pEncCtx->pSmt;
  VaroMutexLock(&pSmt->mutexBsBufferInUse);
  pSmt->bThreadBsBufferInUse[m_iThreadIdx] = false;
  VaroMutexUnlock(&pSmt->mutexBsBufferInUse);
  m_iThreadIdx = -1;
}

// Needs a claimed buffer, since m_iThreadIdx is used as an index unchecked. The slice record only
// borrows the buffer: once it is released, another task may write there.
void CVaroSliceEncodingTask::StartSliceBitstream(SSlice* pSlice) {
  SSliceThreading* pSmt = m_pEncCtx->pSmt;
  SSliceBs& bs = pSlice->sSliceBs;
  bs.pBsBuffer = pSmt->pThreadBsBuffer[m_iThreadIdx];
  bs.uiBsPos = 0;
  bs.iNalIndex = 0;
  // The smaller limit wins: a record size of 60000 with a 50000-byte worker buffer gives the
  // writer 50000.
  const int32_t kiSize = std::min(static_cast<int32_t>(bs.uiSize), pSmt->iThreadBsBufferSize);
  InitBits(&bs.sBsWrite, bs.pBsBuffer, kiSize);
  pSlice->pBsWriter = &bs.sBsWrite;
  pSlice->uiThreadIdx = m_iThreadIdx;
}

// Returns 0 when ready or idle and 4 on failure. With per-thread lists, 2 partitions and 4 tasks,
// tasks 2 and 3 return 0 without a buffer; a partition count of 0 is treated as 1, so task 0 still
// runs.
int32_t CVaroSliceEncodingTask::InitTask() {
  sVaroEncCtx* pCtx = m_pEncCtx;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  m_eNalType = pCtx->eNalType;
  m_eNalRefIdc = pCtx->eNalRefIdc;
  m_bPrefixNal = pCtx->bNeedPrefixNal;
  // Cleared before the first return, because tasks are reused: a null slice is how the later steps
  // recognise an idle task, and a pointer from the last picture would hide that.
  m_pSlice = nullptr;
  m_pSliceBs = nullptr;
  m_iSliceSize = 0;
  // A picture of fewer partitions than tasks leaves the extra tasks idle:
  // they claim nothing, so the partitions' workers are the first lists.
  if (pLayer->bThreadSlcBufferFlag && m_iSliceIdx >= std::max<int32_t>(pCtx->iPartitionNum, 1)) return 0;
  // The record of this slice index drops last picture's bytes before
  // anything can fail, so a failed set-up never re-sends them.
  if (!pLayer->bThreadSlcBufferFlag) {
    if (m_iSliceIdx >= pLayer->iMaxSliceNum || pLayer->ppSliceInLayer[m_iSliceIdx] == nullptr) return 4;
    pLayer->ppSliceInLayer[m_iSliceIdx]->sSliceBs.uiBsPos = 0;
  }
  // The result is read from m_iThreadIdx below, after the log line, which then shows -1 for a
  // failed claim.
  ClaimWorkerBuffer();
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "[MT] CVaroSliceEncodingTask()InitTask for m_iSliceIdx %d, lock thread %d",
          m_iSliceIdx, m_iThreadIdx);
  if (m_iThreadIdx < 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "[MT] CVaroSliceEncodingTask InitTask(), Cannot find available thread for m_iSliceIdx = %d", m_iSliceIdx);
    return 4;
  }
  if (g_iFailInitAt.load() == m_iSliceIdx) return 4;

  SSlice* pSlice;
  if (pLayer->bThreadSlcBufferFlag) {
    // The list belongs to the claimed buffer slot, not to the slice index. Holding the slot is
    // what lets this task use the list without a lock; the record taken is the first one not yet
    // counted as coded.
    SSliceThreadInfo& info = pLayer->sSliceThreadInfo[m_iThreadIdx];
    if (info.pSliceBuffer == nullptr || info.iCodedSliceNum >= info.iMaxSliceNum) return 4;
    pSlice = &info.pSliceBuffer[info.iCodedSliceNum];
  } else {
    pSlice = pLayer->ppSliceInLayer[m_iSliceIdx];
  }
  pSlice->iSliceIdx = m_iSliceIdx;
  StartSliceBitstream(pSlice);
  m_pSlice = pSlice;
  m_pSliceBs = &pSlice->sSliceBs;
  // Only slices with a fixed record get their bounds here. In the per-thread case the size-limited
  // task takes them from its partition.
  if (!pLayer->bThreadSlcBufferFlag && SetSliceBoundaryInfo(pLayer, pSlice, m_iSliceIdx) != 0) return 4;
  return 0;
}

// Writes an optional prefix unit and then the slice unit into the same buffer, in that order. An
// early return leaves the slice unit open, so callers must not pass the bytes on after an error.
int32_t CVaroSliceEncodingTask::CodeSliceUnits(SSlice* pSlice) {
  SSliceBs* pBs = &pSlice->sSliceBs;
  if (m_bPrefixNal) {
    VaroLoadNal(pBs, NAL_UNIT_PREFIX, m_eNalRefIdc);
    // With a reference idc of 0 the prefix unit is still written, but gets no payload here.
    if (m_eNalRefIdc != 0) {
      VaroWritePrefixNalPayload(&pBs->sBsWrite, m_eNalRefIdc, m_eNalType == NAL_UNIT_CODED_SLICE_IDR);
    }
    VaroUnloadNal(pBs);
  }
  VaroLoadNal(pBs, m_eNalType, m_eNalRefIdc);
  const int32_t kiRet = VaroCodeOneSlice(m_pEncCtx, pSlice, m_eNalType);
  if (kiRet != 0) return kiRet;
  VaroUnloadNal(pBs);
  // Tested once the unit is closed, so a slice that outgrew its buffer becomes an error before
  // WriteSliceBs sees it.
  if (pBs->sBsWrite.bOverflow) return ENC_RETURN_SLICE_BUFFER_OVERFLOW;
  return 0;
}

// Everything that needs the claimed buffer happens here, because FinishTask gives it away.
// Deblocking comes last and is skipped when coding or WriteSliceBs fails.
int32_t CVaroSliceEncodingTask::ExecuteTask() {
  sVaroEncCtx* pCtx = m_pEncCtx;
  if (m_pSlice == nullptr) return 4;
  int32_t iRet = CodeSliceUnits(m_pSlice);
  if (iRet != 0) return iRet;
  m_iSliceSize = 0;
  iRet = WriteSliceBs(pCtx, m_pSliceBs, m_iSliceIdx, &m_iSliceSize);
  if (iRet != 0) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
            "[MT] CVaroSliceEncodingTask ExecuteTask(), WriteSliceBs not successful: coding_idx %d, um_iSliceIdx %d",
            CodingIndex(pCtx), m_iSliceIdx);
    return iRet;
  }
  SVaroFuncPtrList* f = pCtx->pFuncList;
  f->sDeblockingFunc.pfDeblockingFilterSlice(pCtx->pCurDqLayer, f, m_iSliceIdx);
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DETAIL, "@pSlice=%-6d sliceType:%c idc:%d size:%-6d", m_iSliceIdx,
          SliceTypeChar(pCtx), m_eNalRefIdc, m_iSliceSize);
  return 0;
}

int32_t CVaroSliceEncodingTask::FinishTask() {
  sVaroEncCtx* pCtx = m_pEncCtx;
  // Saved for the log line, since the release resets the index to -1.
  const int32_t kiThread = m_iThreadIdx;
  ReleaseWorkerBuffer();
  VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "[MT] CVaroSliceEncodingTask()FinishTask for m_iSliceIdx %d, unlock thread %d",
          m_iSliceIdx, kiThread);
  // Merges the coding error into the picture's error. The return value stays 0; Execute returns
  // m_iResult instead.
  if (m_iResult != 0) {
    VaroMutexLock(&pCtx->mutexEncoderError);
    pCtx->iEncoderError |= m_iResult;
    VaroMutexUnlock(&pCtx->mutexEncoderError);
  }
  return 0;
}

int32_t CVaroLoadBalancingSlicingEncodingTask::InitTask() {
  const int32_t kiRet = CVaroSliceEncodingTask::InitTask();
  if (kiRet == 0) {
    // Taken after the set-up succeeded, so the time spent claiming a buffer is not counted as
    // slice time.
    m_iStartTimeUs = NowUs();
    VaroLog(&m_pEncCtx->sLogCtx, VARO_LOG_DEBUG,
            "[MT] CVaroLoadBalancingSlicingEncodingTask()InitTask for m_iSliceIdx %d at time=%lld", m_iSliceIdx,
            static_cast<long long>(m_iStartTimeUs));
  }
  return kiRet;
}

int32_t CVaroLoadBalancingSlicingEncodingTask::FinishTask() {
  CVaroSliceEncodingTask::FinishTask();
  const int64_t kiNow = NowUs();
  // An idle task has no slice to time. A slice whose coding failed still gets a time.
  if (m_pSlice == nullptr) return 0;
  // Start 1000000 and end 1004200 store 4200. The 32-bit field holds about 71 minutes of
  // microseconds.
  m_pSlice->uiSliceConsumeTime = static_cast<uint32_t>(kiNow - m_iStartTimeUs);
  VaroLog(&m_pEncCtx->sLogCtx, VARO_LOG_DEBUG,
          "[MT] CVaroLoadBalancingSlicingEncodingTask()FinishTask, coding_idx %d, um_iSliceIdx %d, uiSliceConsumeTime "
          "%d, m_iSliceSize %d, iFirstMbInSlice %d, count_num_mb_in_slice %d at time=%lld",
          CodingIndex(m_pEncCtx), m_iSliceIdx, static_cast<int32_t>(m_pSlice->uiSliceConsumeTime), m_iSliceSize,
          m_pSlice->sSliceHeader.iFirstMbInSlice, m_pSlice->iCountMbNumInSlice, static_cast<long long>(kiNow));
  return 0;
}

// Codes one partition as a run of slices in the claimed slot's list. Slice numbers step by the
// partition count, so workers number slices without a shared counter: with 3 partitions, partition
// 1 produces 1, 4, 7 and so on.
int32_t CVaroConstrainedSizeSlicingEncodingTask::ExecuteTask() {
  sVaroEncCtx* pCtx = m_pEncCtx;
  SDqLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t P = std::max<int32_t>(pCtx->iPartitionNum, 1);
  if (m_pSlice == nullptr) return 0;  // no partition for this task
  const int32_t p = m_iSliceIdx;
  const int32_t kiFirst = pLayer->FirstMbIdxOfPartition[p];
  const int32_t kiEnd = pLayer->EndMbIdxOfPartition[p];
  SSliceThreadInfo& w = pLayer->sSliceThreadInfo[m_iThreadIdx];
  m_pSlice->sSliceHeader.iFirstMbInSlice = kiFirst;
  // A partition is empty only when its last macroblock lies before its
  // first: a one-macroblock partition is coded.
  if (kiEnd < kiFirst) {
    // For example, first 40 and end 39 is empty, while first 40 and end 40 is one macroblock. The
    // record is marked unused and iCodedSliceNum is not raised.
    m_pSlice->iSliceIdx = -1;
    return 0;
  }
  int32_t s = m_iSliceIdx;
  for (;;) {
    // Grows before the last entry is used: with room for 10, the list grows once 9 slices are
    // coded. The mutex lets one worker grow its list at a time.
    if (w.iCodedSliceNum >= w.iMaxSliceNum - 1) {
      VaroMutexLock(&pCtx->pSmt->mutexSliceBufferGrow);
      const int32_t kiRet = GrowThreadSliceList(pCtx, pLayer, pCtx->uiDependencyId, m_iThreadIdx);
      VaroMutexUnlock(&pCtx->pSmt->mutexSliceBufferGrow);
      if (kiRet != 0) return kiRet;
    }
    // The list may have moved: the record is looked up again.
    SSlice* pSlice = &w.pSliceBuffer[w.iCodedSliceNum];
    pSlice->iSliceIdx = s;
    // Each slice starts again at position 0 of the same worker buffer, so WriteSliceBs must have
    // finished with the previous slice first.
    StartSliceBitstream(pSlice);
    m_pSlice = pSlice;
    m_pSliceBs = &pSlice->sSliceBs;
    int32_t iRet = CodeSliceUnits(pSlice);
    if (iRet != 0) return iRet;
    iRet = WriteSliceBs(pCtx, m_pSliceBs, s, &m_iSliceSize);
    if (iRet != 0) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING,
              "[MT] CVaroConstrainedSizeSlicingEncodingTask ExecuteTask(), WriteSliceBs not successful: coding_idx %d, "
              "uiLocalSliceIdx %d, BufferSize %d, m_iSliceSize %d, iPayloadSize %d",
              CodingIndex(pCtx), s, static_cast<int32_t>(m_pSliceBs->uiSize), m_iSliceSize,
              m_pSliceBs->sNalList[0].iPayloadSize);
      return iRet;
    }
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DETAIL, "@pSlice=%-6d sliceType:%c idc:%d size:%-6d\n", s, SliceTypeChar(pCtx),
            m_eNalRefIdc, m_iSliceSize);
    VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG,
            "[MT] CVaroConstrainedSizeSlicingEncodingTask(), coding_idx %d, iPartitionId %d, m_iThreadIdx %d, "
            "iLocalSliceIdx %d, m_iSliceSize %d, ParamValidationExt(), invalid uiMaxNalSizeiEndMbInPartition %d, "
            "pCurDq->LastCodedMbIdxOfPartition[%d] %d\n",
            CodingIndex(pCtx), p, m_iThreadIdx, s, m_iSliceSize, kiEnd, p, pLayer->LastCodedMbIdxOfPartition[p]);
    // Raised only after the slice was coded and written, so a failed slice is not counted.
    ++w.iCodedSliceNum;
    // Apart from errors this is the only way out, so the coding call must move the last coded
    // index forward. With end 99, a value of 57 starts another slice and 99 stops.
    if (kiEnd <= pLayer->LastCodedMbIdxOfPartition[p]) return 0;
    s += P;
  }
}

// Replaces the whole three-step sequence: no worker buffer is claimed and no error is recorded.
int32_t CVaroUpdateMbMapTask::Execute() {
  SDqLayer* pLayer = m_pEncCtx->pCurDqLayer;
  VaroUpdateSliceMbNeighborAvail(pLayer, pLayer->pMbList, m_iSliceIdx);
  return 0;
}

// ---- the manager ----

CVaroTaskManageBase::CVaroTaskManageBase() {
  for (int32_t d = 0; d < 4; ++d) {
    // The constructor cannot report a failed allocation, so Init checks these pointers for null.
    m_pSliceTaskList[d] = new (std::nothrow) VaroCommon::CVaroList<VaroCommon::IVaroTask>();
    m_pMbMapTaskList[d] = new (std::nothrow) VaroCommon::CVaroList<VaroCommon::IVaroTask>();
  }
  VaroEventOpen(&m_hAllDone, "m_hAllDone");
  VaroMutexInit(&m_hAllDoneMutex);
}

CVaroTaskManageBase::~CVaroTaskManageBase() { Uninit(); }

// Nonzero means the manager is unusable. Whatever was built by then is freed by Uninit through the
// destructor.
int32_t CVaroTaskManageBase::Init(sVaroEncCtx* pCtx) {
  m_pEncCtx = pCtx;
  m_iThreadNum = pCtx->pSvcParam->iMultipleThreadIdc;
  // A refused thread count is only worth a warning: the shared pool is used with the count it
  // already has.
  const bool kbAccepted = VaroCommon::CVaroThreadPool::SetThreadNum(m_iThreadNum) == 0;
  m_pThreadPool = VaroCommon::CVaroThreadPool::AddReference();
  if (!kbAccepted) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "Set Thread Num to %d did not succeed, current thread num in use: %d",
            m_iThreadNum, VaroCommon::CVaroThreadPool::GetThreadNum());
  }
  if (m_pThreadPool == nullptr) return 1;
  int32_t iRet = 0;
  for (int32_t d = 0; d < 4; ++d) {
    m_pTaskLists[0][d] = m_pSliceTaskList[d];
    m_pTaskLists[1][d] = m_pMbMapTaskList[d];
    if (m_pSliceTaskList[d] == nullptr || m_pMbMapTaskList[d] == nullptr) return 1;
    // A failure in one layer does not stop the loop, but the OR keeps the result nonzero.
    iRet |= CreateLayerTasks(pCtx, d);
  }
  return iRet;
}

// Size-limited slicing gets one task per thread, from 1 up to MAX_THREADS_NUM, so a thread setting
// of 0 still gives one. Other multi-slice modes get one task per configured slice. Single-slice
// mode gets none, and ExecuteTasks then returns at once.
int32_t CVaroTaskManageBase::CreateLayerTasks(sVaroEncCtx* pCtx, int32_t iDid) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  if (iDid >= kpParam->iSpatialLayerNum) return 0;
  const SSliceArgument& kArg = kpParam->sSpatialLayers[iDid].sSliceArgument;
  const bool kbSizeLimited = kArg.uiSliceMode == SM_SIZELIMITED_SLICE;
  int32_t n = 0;
  if (kbSizeLimited) {
    n = std::min(std::max<int32_t>(kpParam->iMultipleThreadIdc, 1), MAX_THREADS_NUM);
  } else if (kArg.uiSliceMode != SM_SINGLE_SLICE) {
    n = static_cast<int32_t>(kArg.uiSliceNum);
  }
  m_iTaskCount[iDid] = n;
  if (n < 1) return 0;
  for (int32_t i = 0; i < n; ++i) {
    CVaroBaseTask* pTask = new (std::nothrow) CVaroUpdateMbMapTask(this, pCtx, i);
    // The list owns a task once push_back succeeds. A task that was not taken is deleted here;
    // those already listed are left for Uninit.
    if (pTask == nullptr || !m_pMbMapTaskList[iDid]->push_back(pTask)) {
      delete pTask;
      return 1;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    CVaroBaseTask* pTask;
    if (kbSizeLimited) {
      pTask = new (std::nothrow) CVaroConstrainedSizeSlicingEncodingTask(this, pCtx, i);
    } else if (kpParam->bLoadBalancing) {
      pTask = new (std::nothrow) CVaroLoadBalancingSlicingEncodingTask(this, pCtx, i);
    } else {
      pTask = new (std::nothrow) CVaroSliceEncodingTask(this, pCtx, i);
    }
    if (pTask == nullptr || m_pSliceTaskList[iDid]->find(pTask) || !m_pSliceTaskList[iDid]->push_back(pTask)) {
      delete pTask;
      return 1;
    }
  }
  return 0;
}

// Deletes the tasks before dropping the pool reference, so none may be queued or running when this
// is called. The flag makes a second call, such as the destructor's, do nothing.
void CVaroTaskManageBase::Uninit() {
  if (m_bUninitDone) return;
  m_bUninitDone = true;
  for (int32_t d = 0; d < 4; ++d) {
    for (VaroCommon::CVaroList<VaroCommon::IVaroTask>* pList : {m_pSliceTaskList[d], m_pMbMapTaskList[d]}) {
      if (pList == nullptr) continue;
      while (VaroCommon::IVaroTask* pTask = pList->pop_front()) delete pTask;
    }
    m_iTaskCount[d] = 0;
    m_pTaskLists[0][d] = nullptr;
    m_pTaskLists[1][d] = nullptr;
  }
  if (m_pThreadPool != nullptr) {
    m_pThreadPool->RemoveInstance();
    m_pThreadPool = nullptr;
  }
  for (int32_t d = 0; d < 4; ++d) {
    delete m_pSliceTaskList[d];
    delete m_pMbMapTaskList[d];
    m_pSliceTaskList[d] = nullptr;
    m_pMbMapTaskList[d] = nullptr;
  }
  VaroEventClose(&m_hAllDone, "m_hAllDone");
  VaroMutexDestroy(&m_hAllDoneMutex);
}

// Kind 0 is slice tasks and kind 1 is map tasks. Kind and layer are checked here; the index i is
// passed to the list unchecked.
VaroCommon::IVaroTask* CVaroTaskManageBase::Task(int32_t iKind, int32_t iDid, int32_t i) const {
  if (iKind < 0 || iKind > 1 || iDid < 0 || iDid > 3 || m_pTaskLists[iKind][iDid] == nullptr) return nullptr;
  return m_pTaskLists[iKind][iDid]->at(i);
}

// The neighbour maps are rebuilt only when the slice map changed; otherwise the old ones stay in
// use.
int32_t CVaroTaskManageBase::ExecuteMbMapTasks(int32_t iDid) {
  m_iCurDid = iDid;
  if (!m_pEncCtx->pCurDqLayer->bSliceMapChanged) return 0;
  return ExecuteTasks(1, iDid);
}

// Blocks until every task of the layer has run. The pending count and event are shared by both
// kinds, so two calls must not overlap.
int32_t CVaroTaskManageBase::ExecuteTasks(int32_t iKind, int32_t iDid) {
  if (iDid < 0 || iDid > 3 || iKind < 0 || iKind > 1 || m_pTaskLists[iKind][iDid] == nullptr) return 0;
  m_iCurDid = iDid;
  const int32_t n = m_iTaskCount[iDid];
  if (n == 0) return 0;
  // When every task can hold a worker buffer at once, the calling thread
  // codes the last one itself instead of sleeping: one hand-over and one
  // wake-up fewer, and its processor works too.
  const bool kbCallerRuns = iKind == 0 && n >= 2 && n <= WorkerBufferCount();
  // With 4 tasks and 4 buffers, 3 are queued and the caller codes the fourth. With 3 buffers all 4
  // are queued, because a claim does not wait and the caller could find no buffer free.
  const int32_t kiToQueue = kbCallerRuns ? n - 1 : n;
  // Only tasks the pool accepted are waited for; the count is raised before
  // each hand-over, outside every manager lock (see the lock order above).
  int32_t iRefused = n;
  for (int32_t i = 0; i < kiToQueue; ++i) {
    VaroCommon::IVaroTask* pTask = m_pTaskLists[iKind][iDid]->at(i);
    // A worker may finish and report before QueueTask even returns, so the count must already
    // include the task.
    VaroMutexLock(&m_hAllDoneMutex);
    ++m_iPendingTasks;
    VaroMutexUnlock(&m_hAllDoneMutex);
    // The test hook is checked first, so a task refused by it never reaches the pool.
    const bool kbRefused = g_iRefuseQueueAt.load() == i || m_pThreadPool->QueueTask(pTask) != 0;
    if (kbRefused) {
      VaroMutexLock(&m_hAllDoneMutex);
      // No report will come for a refused task; left in the count, it would keep the wait below
      // from ending.
      --m_iPendingTasks;
      VaroMutexUnlock(&m_hAllDoneMutex);
      iRefused = i;
      break;
    }
  }
  // This task is not in the pending count and runs without a report. After a refusal it is left to
  // the loop below: with 4 tasks and a refusal at 1, the caller runs 1, 2 and 3.
  if (kbCallerRuns && iRefused == n) m_pTaskLists[iKind][iDid]->at(n - 1)->Execute();
  VaroEventWait(&m_hAllDone, &m_hAllDoneMutex, &m_iPendingTasks);
  // A report still inside its critical section finishes before the caller
  // may release the manager.
  m_cPendingLock.Lock();
  m_cPendingLock.Unlock();
  if (iRefused < n) {
    VaroLog(&m_pEncCtx->sLogCtx, VARO_LOG_WARNING,
            "[MT] ExecuteTasks(), the pool refused task %d of %d: the rest run on the calling thread", iRefused, n);
    // The workers are idle now, so the tasks find their buffers free.
    for (int32_t i = iRefused; i < n; ++i) m_pTaskLists[iKind][iDid]->at(i)->Execute();
  }
  return 0;
}

// Counts allocated buffers, whether in use or not. Without a context or threading data the result
// is 0, which keeps the caller from coding a task itself.
int32_t CVaroTaskManageBase::WorkerBufferCount() const {
  const SSliceThreading* kpSmt = m_pEncCtx != nullptr ? m_pEncCtx->pSmt : nullptr;
  if (kpSmt == nullptr) return 0;
  int32_t iCount = 0;
  for (int32_t i = 0; i < MAX_THREADS_NUM; ++i) iCount += kpSmt->pThreadBsBuffer[i] != nullptr ? 1 : 0;
  return iCount;
}

int32_t CVaroTaskManageBase::GetPoolThreadCount() { return VaroCommon::CVaroThreadPool::GetThreadNum(); }

// Called once for each queued task that ends. The signal gets the pending count, and nothing else
// here lowers it for a finished task. The lock is held throughout so that ExecuteTasks can wait
// for this call to leave.
int32_t CVaroTaskManageBase::Report() {
  VaroCommon::CVaroAutoLock lock(m_cPendingLock);
  VaroEventSignal(&m_hAllDone, &m_hAllDoneMutex, &m_iPendingTasks);
  return 0;
}

int32_t CVaroTaskManageBase::OnTaskExecuted() { return Report(); }

// A cancelled task must report too, or the wait in ExecuteTasks would not end.
int32_t CVaroTaskManageBase::OnTaskCancelled() { return Report(); }

// Returns a ready manager, owned by the caller, or null. The last two parameters are ignored: the
// layer count is read from the context's coding parameters.
CVaroTaskManageBase* VaroCreateTaskManager(sVaroEncCtx* pCtx, int32_t /*iSpatialLayerNum*/, bool /*bNeedLock*/) {
  if (pCtx == nullptr) return nullptr;
  CVaroTaskManageBase* pManager = new (std::nothrow) CVaroTaskManageBase();
  if (pManager == nullptr) return nullptr;
  if (pManager->Init(pCtx) != 0) {
    delete pManager;
    return nullptr;
  }
  return pManager;
}

}  // namespace VaroEnc
