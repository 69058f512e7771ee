#pragma once
// Steps of the picture encoding loop: the parameter-set NAL writers, the
// parameter-set-only encoding and the forced IDR.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"

namespace VaroEnc {

struct sVaroEncCtx;

// Writer results beyond the NAL packing's own (1 destination too small, 4
// negative size).
enum : int32_t {
  kParasetMissingArgument = 4,
  kParasetBufferOverflow = 32,
};

// One NAL unit of type 7 (8) with priority 3 appended to pFrameBs; *pNalSize
// gets its packed length. 0 or a writer code.
int32_t WriteSpsNal(sVaroEncCtx* pCtx, int32_t iSpsIdx, int32_t* pNalSize);
int32_t WriteSubsetSpsNal(sVaroEncCtx* pCtx, int32_t iSubsetSpsIdx, int32_t* pNalSize);
int32_t WritePpsNal(sVaroEncCtx* pCtx, int32_t iPpsIdx, int32_t* pNalSize);
// Every SPS, subset SPS and PPS (only the PPSs while iInsertPPS is set), with
// the strategy's ids. One length per unit into pNalLen.
int32_t WriteFrameParasets(sVaroEncCtx* pCtx, int32_t* pNalLen, int32_t* pNumNal, int32_t* pTotalLength);
// All parameter sets as the only, non-VCL, layer of the record; 4 for a
// missing argument.
int32_t VaroEncoderEncodeParameterSets(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi);
// The next picture of layer iLayerId (simulcast), or of every layer, is an
// IDR. 1 for a null context, else 0.
int32_t ForceCodingIDR(sVaroEncCtx* pCtx, int32_t iLayerId);

}  // namespace VaroEnc
