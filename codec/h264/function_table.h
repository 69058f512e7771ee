#pragma once
// The encoder's dispatch table set-up, and the per-picture bookkeeping of the
// encoding loop: frame-type decision, frame_num / POC / NAL type, frame_num
// roll-back, output reset and the reconstruction dump.
#include <cstdint>

#include "codec/h264/common/cpu.h"

struct SPicture;

namespace VaroEnc {

struct sVaroEncCtx;
struct SDqLayer;
struct SVaroSvcCodingParam;

// Fills pCtx->pFuncList from the feature word and the parameters and creates
// the parameter-set strategy; 0, or 1 when the strategy cannot be made.
int32_t InitFunctionPointers(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam, VaroCpuFlags uiCpuFlag);

// IDR (1), P (3) or skip (4) for layer iDidx of a picture coding
// iSpatialNum spatial layers.
int32_t VaroDecideFrameType(sVaroEncCtx* pCtx, int8_t iSpatialNum, int32_t iDidx, bool bSkipFrameFlag);
// Advances the layer's frame counters and sets slice type, NAL type and priority.
void VaroInitFrameCoding(sVaroEncCtx* pCtx, int32_t eFrameType, int32_t iDidx);
// Takes back the frame_num step of a picture that is dropped after all.
void VaroRollbackFrameNum(sVaroEncCtx* pCtx, int32_t iDidx);
// Write position, NAL index and layer count 0; the frame writer rewound.
void VaroResetOutputBitstream(sVaroEncCtx* pCtx);
// Appends (or starts) the layer's dump file with the picture, cropped as its
// sequence parameter set says. An empty name is "rec<layer>.yuv".
void VaroDumpReconstruction(const SPicture* kpPic, const char* kpFileName, int32_t iDid, bool bAppend,
                            const SDqLayer* kpDqLayer, bool bSimulcastAVC);

}  // namespace VaroEnc
