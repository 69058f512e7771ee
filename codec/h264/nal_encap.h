#pragma once
// NAL unit bookkeeping on the bitstream holders and Annex B packing with
// emulation prevention, the SVC header extension and the prefix payload.
#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"

namespace VaroEnc {

enum EVaroNalUnitType {
  NAL_UNIT_CODED_SLICE = 1,
  NAL_UNIT_CODED_SLICE_IDR = 5,
  NAL_UNIT_SEI = 6,
  NAL_UNIT_SPS = 7,
  NAL_UNIT_PPS = 8,
  NAL_UNIT_PREFIX = 14,
  NAL_UNIT_SUBSET_SPS = 15,
  NAL_UNIT_CODED_SLICE_EXT = 20,
};

enum EVaroNalRefIdc {
  NRI_PRI_LOWEST = 0,
  NRI_PRI_LOW = 1,
  NRI_PRI_HIGH = 2,
  NRI_PRI_HIGHEST = 3,
};

// Results of VaroEncodeNal.
enum : int32_t {
  kNalOk = 0,
  kNalDestinationTooSmall = 1,
  kNalNegativeSize = 4,
};

// Start code plus header byte; types 14 and 20 add three extension bytes.
constexpr int32_t kNalHeaderAvcLen = 5;
constexpr int32_t kNalHeaderSvcLen = 8;

struct SVaroNalRaw {
  uint8_t* pRawData;     // first payload byte in the holder's buffer
  int32_t iPayloadSize;  // payload bytes
  uint8_t uiNalRefIdc;
  uint32_t eNalUnitType;
  int32_t iStartPos;  // byte position of the payload in the buffer
};

// The SVC part of the NAL header of the layer being coded.
struct SNalUnitHeaderExt {
  uint8_t bIdrFlag;
  uint8_t uiDependencyId;
  uint8_t uiTemporalId;
  uint8_t bDiscardableFlag;
};

// Frame-level output: parameter sets and single-threaded slices.
struct SVaroEncoderOutput {
  uint8_t* pBsBuffer;
  uint32_t uiSize;
  SBitStringAux sBsWrite;
  SVaroNalRaw* sNalList;
  int32_t* pNalLen;
  int32_t iCountNals;  // entries of sNalList
  int32_t iNalIndex;   // records in use
  int32_t iLayerBsIndex;
};

// One slice's own bitstream: an optional prefix NAL and the slice NAL. The
// raw payloads are written into pBsBuffer (the worker's buffer) and packed
// into pBs.
struct SVaroSliceBs {
  uint8_t* pBs;         // packed Annex-B output of the slice
  uint32_t uiBsPos;     // bytes in pBs; 0 contributes nothing to the frame
  uint8_t* pBsBuffer;   // the worker's buffer the raw payloads go into
  uint32_t uiSize;      // bytes of pBs and of pBsRawNal
  uint8_t* pBsRawNal;   // raw copy of the slice NAL kept for rewriting
  int32_t iBsRawNalLen;
  SBitStringAux sBsWrite;
  SVaroNalRaw sNalList[2];
  int32_t iNalLen[2];
  int32_t iNalIndex;
};
typedef SVaroSliceBs SSliceBs;

void VaroLoadOutputNal(SVaroEncoderOutput* pOut, int32_t iNalType, int32_t iNalRefIdc);
void VaroUnloadOutputNal(SVaroEncoderOutput* pOut);
void VaroLoadNal(SVaroSliceBs* pSliceBs, int32_t iNalType, int32_t iNalRefIdc);
void VaroUnloadNal(SVaroSliceBs* pSliceBs);

// Packs one NAL unit as 00 00 00 01, header, payload with emulation
// prevention. pExt is read for types 14 and 20 only (null there writes zeros).
int32_t VaroEncodeNal(const SVaroNalRaw* pRawNal, const SNalUnitHeaderExt* pExt, int32_t iDstBufferLen,
                      uint8_t* pDst, int32_t* pDstLen);

// Payload of prefix_nal_unit_svc() for a reference picture; nothing for ref idc 0.
int32_t VaroWritePrefixNalPayload(SBitStringAux* pBs, int32_t iNalRefIdc, bool bIdrFlag);

}  // namespace VaroEnc
