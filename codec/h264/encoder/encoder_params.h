#pragma once
// Defaults of the caller's parameter records and their translation into the
// internal coding parameters.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"
#include "codec/h264/param_svc.h"

namespace VaroEnc {

// Temporal id of each coding index 0..8 of a GOP, by log2 of the GOP size.
extern const uint8_t kTemporalIdTable[4][MAX_GOP_SIZE + 1];

// Every field zero, then the caller defaults.
void FillDefaultParams(SEncParamExt* pParam);

// Both start from coding parameters holding the defaults; they clamp and
// derive, never fail, and return 0.
int32_t ParamBaseTranscode(SVaroSvcCodingParam* pCodingParam, const SEncParamBase* pParam);
int32_t ParamTranscode(SVaroSvcCodingParam* pCodingParam, const SEncParamExt* pParam);

// Per spatial layer, the temporal id of each coding index from the frame-rate
// ratios. 0, or 16 when a ratio is not a power of two or needs more temporal
// levels than the GOP has.
int32_t DetermineTemporalSettings(SVaroSvcCodingParam* pCodingParam);

// One info line with the stream settings, then one per spatial layer.
void TraceParamInfo(SVaroLogContext* pLogCtx, const SEncParamExt* pParam);

}  // namespace VaroEnc
