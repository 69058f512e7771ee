#pragma once
// The picture encoding loop and its steps: the parameter-set NAL writers,
// the parameter-set-only encoding, the forced IDR, the layer set-up, the
// per-picture mode-decision selection and slice coding by slice mode.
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

// Codes one input picture into pFbi: 0 (coded or skipped), 1 (no context,
// nothing to code into, too many layers), 2 (layer overflow), 8 (reference
// failure, IDR forced), or the code of a failed slice or NAL step.
int32_t VaroEncoderEncodeExt(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, const SSourcePicture* kpSrcPic);

// Frame type of the picture on layer *pCurDid, with the parameter sets it
// needs written as a record of their own.
int32_t PrepareEncoderFrame(sVaroEncCtx* pCtx, SLayerBSInfo*& pLayerBsInfo, int32_t iSpatialNum, int8_t& iCurDid,
                            int32_t& iCurTid, int32_t& iLayerNum, int32_t& iFrameSize, int64_t iTimeStamp);
// Parameter sets, slice headers, NAL type and planes of the current layer.
void InitCurrentLayer(sVaroEncCtx* pCtx);
// The per-picture mode-decision slots.
void SelectMdFunctions(sVaroEncCtx* pCtx);
// Partitions of size-limited slicing for iThreads threads.
void PrepareDynamicSlicing(sVaroEncCtx* pCtx, int32_t iThreads);
// The slices of one partition of a size-limited layer, one after the other.
int32_t VaroCodeOnePicPartition(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, SLayerBSInfo* pLayerBsInfo,
                                int32_t* pNalIdxInLayer, int32_t* pLayerSize, int32_t iFirstSliceIdx,
                                int32_t iEndMbIdx, int32_t iPartitionIdx);
// A prefix NAL unit before a slice of the current layer.
int32_t AddPrefixNal(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, int32_t* pNalLen, int32_t* pNalIdxInLayer,
                     int32_t iNalType, int32_t iNalRefIdc, int32_t* pPayloadSize);

}  // namespace VaroEnc
