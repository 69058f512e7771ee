#pragma once
// Minimal bodies of components the encoder needs before those components
// exist: the pre-processor's screen parts and the screen feature search. Each is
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
  kInterDecisionMissing = 4,
};

// Dispatch initialisers whose kernels arrive with later parts: the slots
// they own are installed empty.
void VaroInitMeFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag, bool bScreenContent);

}  // namespace VaroEnc
