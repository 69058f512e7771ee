/*
 * Routes picture pre-processing calls to one strategy object per method and hands the whole out
 * either as a C++ object or as a table of plain functions. A call's type word is reduced to a slot
 * by MethodIndex, and the strategy in that slot runs while m_cLock is held, so calls from several
 * threads take turns. Process first vets copies of the picture records. The table functions only
 * test their context and forward to the same methods, so both forms behave alike.
 */
#include "codec/h264/preprocess/vp_framework.h"

#include <new>

#include "codec/h264/common/cpu.h"
#include "codec/h264/param_svc.h"

namespace VaroVP {

namespace {

// A null first plane marks a picture as absent; Process then skips that picture's checks but still
// passes its record to the strategy.
bool HasLuma(const SPixelMap& kMap) { return kMap.pPlane[0] != nullptr; }

}  // namespace

EVpResult CheckPixelMap(const SPixelMap& kMap) {
  if (kMap.iRectWidth < 1 || kMap.iRectHeight < 1) return VP_RESULT_INVALID_PARAM;
  // In 64 bits: a product that wraps in 32 must not pass.
  if (static_cast<int64_t>(kMap.iRectWidth) * kMap.iRectHeight > MAX_PICTURE_LUMA_SAMPLES) {
    return VP_RESULT_INVALID_PARAM;
  }
  // The offsets are compared with the size itself, so a left of 64 in a picture 64 wide is
  // refused.
  if (kMap.iRectTop >= kMap.iRectHeight || kMap.iRectLeft >= kMap.iRectWidth) return VP_RESULT_INVALID_PARAM;
  if (kMap.iRectWidth > kMap.iStride[0]) return VP_RESULT_INVALID_PARAM;
  return VP_RESULT_SUCCESS;
}

CVpFrameWork::CVpFrameWork(uint32_t /*uiThreadsNum*/, EVpResult& eResult) {
  int32_t iCores = 1;
  const uint32_t kuiCpuFlag = VaroCPUFeatureDetect(&iCores);
  // MakeStrategy may leave a slot null, which is why every user of a slot tests it.
  for (int32_t iId = 1; iId <= VP_METHOD_COUNT; ++iId) m_pStrategies[iId - 1] = MakeStrategy(iId, kuiCpuFlag);
  eResult = VP_RESULT_SUCCESS;
}

CVpFrameWork::~CVpFrameWork() {
  for (IStrategy*& pStrategy : m_pStrategies) {
    if (pStrategy == nullptr) continue;
    // Uninit finds the strategy again through its own id, so that id has to map to the slot it
    // sits in. It also takes the lock itself, so none is held here.
    Uninit(pStrategy->MethodId());
    delete pStrategy;
    pStrategy = nullptr;
  }
}

int32_t CVpFrameWork::MethodIndex(int32_t iType) {
  // The mask also makes negative words harmless: the result stays within 1 to VP_METHOD_COUNT, so
  // subtracting 1 gives a valid array index. For example, 0x10C gives 12, 0x100 gives 0 and then
  // 1, and 255 is cut to 12.
  int32_t iId = iType & 0xFF;
  if (iId == 0) iId = VP_METHOD_RESERVED;
  if (iId > VP_METHOD_COUNT) iId = VP_METHOD_COUNT;
  return iId;
}

EVpResult CVpFrameWork::Init(int32_t iType, void* pCfg) {
  // Uninit acquires and releases m_cLock on its own, so it has to come before the lock below.
  Uninit(iType);
  VaroCommon::CVaroAutoLock cLock(m_cLock);
  IStrategy* pStrategy = m_pStrategies[MethodIndex(iType) - 1];
  return pStrategy != nullptr ? pStrategy->Init(0, pCfg) : VP_RESULT_SUCCESS;
}

EVpResult CVpFrameWork::Uninit(int32_t iType) {
  VaroCommon::CVaroAutoLock cLock(m_cLock);
  IStrategy* pStrategy = m_pStrategies[MethodIndex(iType) - 1];
  return pStrategy != nullptr ? pStrategy->Uninit(0) : VP_RESULT_SUCCESS;
}

EVpResult CVpFrameWork::Flush(int32_t) { return VP_RESULT_SUCCESS; }

EVpResult CVpFrameWork::SpecialFeature(int32_t, void*, void*) { return VP_RESULT_SUCCESS; }

EVpResult CVpFrameWork::Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) {
  const int32_t kiId = MethodIndex(iType);
  // Strategies get pointers to these local copies, never null: a missing picture becomes a zeroed
  // record. Changes a strategy makes to the record are not seen by the caller, while the planes it
  // points to are shared.
  SPixelMap sSrc = pSrc != nullptr ? *pSrc : SPixelMap{};
  SPixelMap sDst = pDst != nullptr ? *pDst : SPixelMap{};
  // The reserved method skips the format tests, so an empty slot answers VP_RESULT_NOT_SUPPORTED
  // even for an unknown format; the size checks below still apply to it.
  if (kiId != VP_METHOD_RESERVED && HasLuma(sSrc)) {
    if (sSrc.eFormat != VP_FORMAT_I420 && sSrc.eFormat != VP_FORMAT_PLANAR_ALT) return VP_RESULT_INVALID_PARAM;
    if (HasLuma(sDst) && sDst.eFormat != sSrc.eFormat) return VP_RESULT_INVALID_PARAM;
  }
  if (HasLuma(sSrc) && CheckPixelMap(sSrc) != VP_RESULT_SUCCESS) return VP_RESULT_INVALID_PARAM;
  if (HasLuma(sDst) && CheckPixelMap(sDst) != VP_RESULT_SUCCESS) return VP_RESULT_INVALID_PARAM;

  VaroCommon::CVaroAutoLock cLock(m_cLock);
  IStrategy* pStrategy = m_pStrategies[kiId - 1];
  // Only Process reports an empty slot; Init, Uninit, Get and Set answer success for it.
  if (pStrategy == nullptr) return VP_RESULT_NOT_SUPPORTED;
  return pStrategy->Process(0, &sSrc, &sDst);
}

EVpResult CVpFrameWork::Get(int32_t iType, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  VaroCommon::CVaroAutoLock cLock(m_cLock);
  IStrategy* pStrategy = m_pStrategies[MethodIndex(iType) - 1];
  return pStrategy != nullptr ? pStrategy->Get(0, pParam) : VP_RESULT_SUCCESS;
}

EVpResult CVpFrameWork::Set(int32_t iType, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  VaroCommon::CVaroAutoLock cLock(m_cLock);
  IStrategy* pStrategy = m_pStrategies[MethodIndex(iType) - 1];
  return pStrategy != nullptr ? pStrategy->Set(0, pParam) : VP_RESULT_SUCCESS;
}

void CVpFrameWork::ReplaceStrategyForTesting(int32_t iMethodId, IStrategy* pStrategy) {
  VaroCommon::CVaroAutoLock cLock(m_cLock);
  IStrategy*& pSlot = m_pStrategies[MethodIndex(iMethodId) - 1];
  // The old strategy is deleted without an Uninit, and under the lock so that no call is still
  // running in it. A null pStrategy empties the slot.
  delete pSlot;
  pSlot = pStrategy;
}

// ---- creation forms ----

namespace {

CVpFrameWork* AsFrameWork(void* pCtx) { return static_cast<CVpFrameWork*>(pCtx); }

EVpResult TableInit(void* pCtx, int32_t iType, void* pCfg) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->Init(iType, pCfg) : VP_RESULT_INVALID_PARAM;
}
EVpResult TableUninit(void* pCtx, int32_t iType) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->Uninit(iType) : VP_RESULT_INVALID_PARAM;
}
EVpResult TableFlush(void* pCtx, int32_t iType) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->Flush(iType) : VP_RESULT_INVALID_PARAM;
}
EVpResult TableProcess(void* pCtx, int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->Process(iType, pSrc, pDst) : VP_RESULT_INVALID_PARAM;
}
EVpResult TableGet(void* pCtx, int32_t iType, void* pParam) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->Get(iType, pParam) : VP_RESULT_INVALID_PARAM;
}
EVpResult TableSet(void* pCtx, int32_t iType, void* pParam) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->Set(iType, pParam) : VP_RESULT_INVALID_PARAM;
}
EVpResult TableSpecialFeature(void* pCtx, int32_t iType, void* pIn, void* pOut) {
  return pCtx != nullptr ? AsFrameWork(pCtx)->SpecialFeature(iType, pIn, pOut) : VP_RESULT_INVALID_PARAM;
}

CVpFrameWork* CreateVpFrameWorkObject() {
  EVpResult eResult = VP_RESULT_SUCCESS;
  return new (std::nothrow) CVpFrameWork(1, eResult);
}

SVpFunctionTable* CreateVpFunctionTable() {
  SVpFunctionTable* pTable = new (std::nothrow) SVpFunctionTable();
  if (pTable == nullptr) return nullptr;
  // If this allocation fails the context stays null, and each table function then answers
  // VP_RESULT_INVALID_PARAM.
  pTable->pCtx = CreateVpFrameWorkObject();
  pTable->pfInit = TableInit;
  pTable->pfUninit = TableUninit;
  pTable->pfFlush = TableFlush;
  pTable->pfProcess = TableProcess;
  pTable->pfGet = TableGet;
  pTable->pfSet = TableSet;
  pTable->pfSpecialFeature = TableSpecialFeature;
  return pTable;
}

void DestroyVpFunctionTable(SVpFunctionTable* pTable) {
  delete AsFrameWork(pTable->pCtx);
  delete pTable;
}

}  // namespace

EVpResult VaroCreateVpInterface(void** ppCtx, int32_t iVersion) {
  if (ppCtx == nullptr) return VP_RESULT_INVALID_PARAM;
  if ((iVersion & kVpVersionObjectBit) != 0) {
    *ppCtx = static_cast<IVaroVP*>(CreateVpFrameWorkObject());
    return VP_RESULT_SUCCESS;
  }
  // Only the low 15 bits count for the table form: 0x0101 is accepted, while 0x10000 leaves 0 and
  // is refused with *ppCtx untouched.
  if ((iVersion & 0x7FFF) == 0) return VP_RESULT_INVALID_PARAM;
  *ppCtx = CreateVpFunctionTable();
  return VP_RESULT_SUCCESS;
}

// iVersion must select the same form as at creation, because it alone decides which type pCtx is
// cast to.
EVpResult VaroDestroyVpInterface(void* pCtx, int32_t iVersion) {
  if ((iVersion & kVpVersionObjectBit) != 0) {
    // The pointer was stored as an IVaroVP*, so it must be cast back to that type before the
    // virtual destructor runs; null is accepted.
    delete static_cast<IVaroVP*>(pCtx);
    return VP_RESULT_SUCCESS;
  }
  if ((iVersion & 0x7FFF) == 0) return VP_RESULT_INVALID_PARAM;
  if (pCtx != nullptr) DestroyVpFunctionTable(static_cast<SVpFunctionTable*>(pCtx));
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
