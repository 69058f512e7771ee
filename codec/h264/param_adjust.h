#pragma once
// Parameter changes of a running encoder: in place when the context fits the
// new record, else by re-creating the context.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SVaroSvcCodingParam;

// 0; 1 for a missing argument or a failed re-creation (then *ppCtx is null);
// 2 for a usage change; or the code of the validation or thread decision.
int32_t VaroEncoderParamAdjust(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pNewParam);

// True when the new record cannot run in the existing context.
bool VaroParamChangeNeedsNewContext(SVaroLogContext* pLogCtx, const SVaroSvcCodingParam* kpOld,
                                    const SVaroSvcCodingParam* kpNew);

// Long-term references on or off, with the reference counts they need.
int32_t VaroEncoderApplyLTR(SVaroLogContext* pLogCtx, sVaroEncCtx** ppCtx, const SLTRConfig* kpLtr);
// The reference count the long-term setting of a record requires, storing
// its iLTRRefNum.
int32_t VaroLtrRequiredRefNum(SVaroSvcCodingParam* pParam);

// Layer 0..3: checks that layer's bitrate; 4: spreads iTargetBitrate over the
// layers in proportion to their bitrates. 0 or 2.
int32_t VaroEncoderApplyBitRate(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iLayer);
// Caps each layer's maximum bitrate at its bitrate plus the percentage. 0 or 2.
int32_t VaroEncoderApplyBitVaryRang(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, int32_t iPercent);
// Moves every layer's input rate to fMaxFrameRate, keeping output/input.
void VaroUpdateLayerFrameRates(SVaroSvcCodingParam* pParam);

}  // namespace VaroEnc
