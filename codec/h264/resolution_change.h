#pragma once
// A new input size for a running single-layer encoder without re-creating
// its context.
#include <cstdint>

namespace VaroEnc {

struct sVaroEncCtx;

// 0; 1 when no picture was coded yet or memory ran out. After a failure
// midway the context refuses pictures until a parameter change re-creates it.
int32_t VaroEncoderResolutionChange(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight);

}  // namespace VaroEnc
