#pragma once
// The options of the encoder object that act on a running context.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"

namespace VaroEnc {

struct sVaroEncCtx;

// Applies one option to a running context; 0 or a result code of the object.
// An option that re-creates the context replaces *ppCtx (null when the new
// context could not be made).
int32_t VaroEncoderSetOption(sVaroEncCtx** ppCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* pLogCtx);
// Reads one option; 1 for an option that cannot be read.
int32_t VaroEncoderGetOption(sVaroEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* pLogCtx);

}  // namespace VaroEnc
