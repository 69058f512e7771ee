#pragma once
// The picture encoding loop and its steps: the parameter-set NAL writers,
// the parameter-set-only encoding, the forced IDR, the layer set-up, the
// per-picture mode-decision selection and slice coding by slice mode.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SSpatialLayerInternal;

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
// nothing to code into, too many layers), 2 (layer overflow), 4 (padding
// failure), 8 (reference or source-window failure, IDR forced), 16 (input
// picture refused: nothing coded, the encoder goes on), or the code of a
// failed slice or NAL step.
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
// Test hook: the fewest macroblocks per partition before the picture falls
// back to one partition (2; 0 restores it).
void VaroSetMinPartitionMbsForTesting(int32_t iMbs);
// The slices of one partition of a size-limited layer, one after the other.
int32_t VaroCodeOnePicPartition(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, SLayerBSInfo* pLayerBsInfo,
                                int32_t* pNalIdxInLayer, int32_t* pLayerSize, int32_t iFirstSliceIdx,
                                int32_t iEndMbIdx, int32_t iPartitionIdx);
// nal_ref_idc of a picture: 3 for temporal id 0 and intra slices, else 0 for
// the layer's highest temporal id, 1 for the next lower one, 3 below.
int32_t VaroNalPriority(int32_t iTemporalId, int32_t iHighestTemporalId, bool bIntraSlice);
// Largest picture in bytes a level allows a width x height layer: 3/4 of the
// samples, 3/8 for levels 3.1, 3.2 and 4.0.
int64_t VaroLevelSizeLimit(int32_t iLevelIdc, int32_t iWidth, int32_t iHeight);
// The temporal id of a coding index (0xFF: not coded).
int32_t GetTemporalLevel(const SSpatialLayerInternal* kpLayer, int32_t iCodingIdx, int32_t iGopSize);
// Adds adaptive_ref_pic_marking_mode_flag 0 to a slice written without
// marking: a 0 bit at iMarkPos, the bits up to iEndPos one later. When
// iEndPos is byte aligned a byte (0xFF CABAC, 0x00 CAVLC) is inserted there
// first and *pSize grows by one. iEndPos is the end of the header (CABAC)
// or one past the stop bit (CAVLC). False, with nothing changed, when the
// positions do not fit the payload or there is no room.
bool VaroInsertRefMarkingBit(uint8_t* pPayload, int32_t* pSize, int32_t iCapacity, int32_t iMarkPos, int32_t iEndPos,
                             bool bCabac);
// A filler NAL unit of iLen bytes 0xFF; 32 when there is no room.
int32_t WritePadding(sVaroEncCtx* pCtx, int32_t iLen, int32_t* pSize);
// The SPS and then the PPS of layer iIdx, each a non-VCL record; 1 when the
// records run out.
int32_t WriteSavcParaset(sVaroEncCtx* pCtx, int32_t iIdx, SLayerBSInfo*& pLayerBsInfo, int32_t& iLayerNum,
                         int32_t& iFrameSize, int32_t eFrameType);
// Listing strategies: per spatial picture a record of every SPS, then per
// picture a record of every PPS; 4 when the records run out.
int32_t WriteSavcParasetListing(sVaroEncCtx* pCtx, int32_t iSpatialNum, SLayerBSInfo*& pLayerBsInfo,
                                int32_t& iLayerNum, int32_t& iFrameSize, int32_t eFrameType);
// A prefix NAL unit before a slice of the current layer.
int32_t AddPrefixNal(sVaroEncCtx* pCtx, SLayerBSInfo* pLayerBsInfo, int32_t* pNalLen, int32_t* pNalIdxInLayer,
                     int32_t iNalType, int32_t iNalRefIdc, int32_t* pPayloadSize);

}  // namespace VaroEnc
