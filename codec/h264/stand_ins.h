#pragma once
// Minimal bodies of components the encoder context needs before those
// components exist: rate control, the reference strategy, the pre-processor,
// slice-threading resources, the screen feature search and the dispatch
// initialisers whose kernels come with the coding layer. Each is replaced by
// its real implementation and removed from here.
#include <cstdint>

#include "codec/h264/common/func_list.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SVaroSvcCodingParam;
class IVaroReferenceStrategy;

// Rate control: off. The context's copy of iRCMode becomes RC_OFF_MODE.
int32_t VaroRcInitModule(sVaroEncCtx* pCtx, int32_t iRcMode);
void VaroRcInitFuncPointers(sVaroEncCtx* pCtx, int32_t iRcMode);
void VaroRcFreeMemory(sVaroEncCtx* pCtx);

// An I-only strategy: every picture is reconstructed into the first pool
// picture and no reference is kept. Null when it cannot be made.
IVaroReferenceStrategy* CreateReferenceStrategy(sVaroEncCtx* pCtx, int32_t iUsageType, bool bLtrEnabled);

// The pre-processor: holds nothing yet; pictures are copied in by the loop.
class CVaroPreProcess {
 public:
  // Null when it cannot be made.
  static CVaroPreProcess* CreatePreProcess(sVaroEncCtx* pCtx);
  virtual ~CVaroPreProcess() = default;
  int32_t AllocSpatialPictures(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam);
  void FreeSpatialPictures(sVaroEncCtx* pCtx);

 protected:
  explicit CVaroPreProcess(sVaroEncCtx* pCtx) : m_pEncCtx(pCtx) {}
  sVaroEncCtx* m_pEncCtx;
};

// Slice threading: never requested while the encoder runs one thread.
int32_t RequestMtResource(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pParam, int32_t iCountBsLen,
                          int32_t iMaxSliceBufferSize, bool bDynamicSlice);
void ReleaseMtResource(sVaroEncCtx** ppCtx);

// Screen feature search: no feature store and no search preparation yet.
constexpr int32_t kScreenFeatureStorageFlags = 0;

// Dispatch initialisers whose kernels arrive with the coding layer: the slots
// they own are installed empty.
void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, bool bScreenContent);
void InitBackgroundFuncs(SVaroFuncPtrList* pFuncList, bool bEnableBackgroundDetection);
void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool bScreenContentSceneChange);
void InitIntraAnalysisVaaInfo(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag);
void InitCoeffFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, int32_t iEntropyCodingModeFlag);
void InitFillNeighborCacheInterFunc(SVaroFuncPtrList* pFuncList, bool bEnableBackgroundDetection);

}  // namespace VaroEnc
