#pragma once
// Minimal bodies of components the encoder needs before those components
// exist: the pre-processor's screen parts, the
// screen feature search, the CABAC engine and the trellis quantiser. Each is
// replaced by its real implementation and removed from here.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/func_list.h"

struct SPicture;

namespace VaroEnc {

struct sVaroEncCtx;
struct SVaroSvcCodingParam;
struct SDqLayer;
struct SSlice;
class IVaroReferenceStrategy;

// Results of coding steps whose component is missing.
enum : int32_t {
  kCabacUnavailable = 4,
  kInterDecisionMissing = 4,
};

// Screen feature search: no feature store and no search preparation yet.
constexpr int32_t kScreenFeatureStorageFlags = 0;
bool VaroFmeSwitchFlag(const SDqLayer* pLayer);
uint8_t* VaroFmeGoodFrameCount(SDqLayer* pLayer);
void VaroResetMeThresholdsForIbc(sVaroEncCtx* pCtx);

// Screen reference selection: no candidate reference exists yet, so a
// screen picture compared by scene change is a large change (IDR).
// CVaroPreProcessScreen::SceneChangeDetect lives in stand_ins.cc.


// Trellis quantisation of a block (16 or 64 coefficients): plain
// quantisation until the trellis search exists. 1 when a level is non-zero.
int32_t VaroTrellisQuantBlock(sVaroEncCtx* pCtx, SSlice* pSlice, int16_t* pCoeff, const uint16_t* pMF,
                              const uint16_t* pFF, int32_t iQp, int32_t iCategory, int32_t iLambda, int32_t iCount);

// Dispatch initialisers whose kernels arrive with later parts: the slots
// they own are installed empty.
void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, bool bScreenContent);
void VaroInitSCDPskipFunc(SVaroFuncPtrList* pFuncList, bool bScreenContentSceneChange);

}  // namespace VaroEnc
