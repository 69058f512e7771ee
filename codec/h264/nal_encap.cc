/*
 * Records where raw NAL payloads lie in a shared bit buffer, then turns such a record into an
 * Annex B unit. A load call opens the record at iNalIndex, the caller writes payload bits, and the
 * unload call measures them and advances the index, so loads and unloads must alternate.
 * VaroEncodeNal reads a finished record and writes start code, header and escaped payload to a
 * separate destination.
 */
#include "codec/h264/nal_encap.h"

#include <cstring>

namespace VaroEnc {
namespace {

void OpenRecord(SVaroNalRaw* pNal, const SBitStringAux* pBs, uint8_t* pBuf, int32_t iNalType, int32_t iNalRefIdc) {
  const int32_t kiPos = BsGetBytePos(pBs);
  pNal->eNalUnitType = static_cast<uint32_t>(iNalType);
  pNal->uiNalRefIdc = static_cast<uint8_t>(iNalRefIdc);
  pNal->iStartPos = kiPos;
  pNal->pRawData = pBuf + kiPos;
  pNal->iPayloadSize = 0;
}

// Positions are whole bytes, so the payload should be byte aligned, normally by its trailing bits,
// before closing.
void CloseRecord(SVaroNalRaw* pNal, const SBitStringAux* pBs) { pNal->iPayloadSize = BsGetBytePos(pBs) - pNal->iStartPos; }

}  // namespace

void VaroLoadOutputNal(SVaroEncoderOutput* pOut, int32_t iNalType, int32_t iNalRefIdc) {
  OpenRecord(&pOut->sNalList[pOut->iNalIndex], &pOut->sBsWrite, pOut->pBsBuffer, iNalType, iNalRefIdc);
}

void VaroUnloadOutputNal(SVaroEncoderOutput* pOut) {
  CloseRecord(&pOut->sNalList[pOut->iNalIndex], &pOut->sBsWrite);
  ++pOut->iNalIndex;
}

void VaroLoadNal(SVaroSliceBs* pSliceBs, int32_t iNalType, int32_t iNalRefIdc) {
  OpenRecord(&pSliceBs->sNalList[pSliceBs->iNalIndex], &pSliceBs->sBsWrite, pSliceBs->pBsBuffer, iNalType,
             iNalRefIdc);
}

void VaroUnloadNal(SVaroSliceBs* pSliceBs) {
  CloseRecord(&pSliceBs->sNalList[pSliceBs->iNalIndex], &pSliceBs->sBsWrite);
  ++pSliceBs->iNalIndex;
}

int32_t VaroEncodeNal(const SVaroNalRaw* pRawNal, const SNalUnitHeaderExt* pExt, int32_t iDstBufferLen,
                      uint8_t* pDst, int32_t* pDstLen) {
  const uint32_t kuiType = pRawNal->eNalUnitType;
  const bool kbSvcHeader = kuiType == NAL_UNIT_PREFIX || kuiType == NAL_UNIT_CODED_SLICE_EXT;
  // 64-bit arithmetic keeps these sums from overflowing for payload sizes near the int32_t limit.
  const int64_t kiSize = static_cast<int64_t>(pRawNal->iPayloadSize) + (kbSvcHeader ? 7 : 4);
  if (kiSize < 0 || pRawNal->iPayloadSize < 0) return kNalNegativeSize;
  // Zeros can need one escape per two bytes, so a 100-byte payload with a plain header needs 104 +
  // 1 + 52 = 157 bytes. A refusal leaves pDst and pDstLen untouched.
  if (kiSize + 1 + ((kiSize + 1) >> 1) > iDstBufferLen) return kNalDestinationTooSmall;

  uint8_t* pOut = pDst;
  *pOut++ = 0;
  *pOut++ = 0;
  *pOut++ = 0;
  *pOut++ = 1;
  *pOut++ = static_cast<uint8_t>(((pRawNal->uiNalRefIdc & 3) << 5) | (kuiType & 31));
  if (kbSvcHeader) {
    const SNalUnitHeaderExt kZero = {};
    const SNalUnitHeaderExt& e = pExt != nullptr ? *pExt : kZero;
    *pOut++ = static_cast<uint8_t>(0x80 | ((e.bIdrFlag ? 1 : 0) << 6));
    *pOut++ = static_cast<uint8_t>(0x80 | ((e.uiDependencyId & 7) << 4));
    *pOut++ = static_cast<uint8_t>(((e.uiTemporalId & 7) << 5) | ((e.bDiscardableFlag ? 1 : 0) << 3) | 0x04 | 0x03);
  }

  const uint8_t* pSrc = pRawNal->pRawData;
  const int32_t kiLen = pRawNal->iPayloadSize;
  int32_t iZeros = 0;
  int32_t i = 0;
  while (i < kiLen) {
    const uint8_t kuiByte = pSrc[i];
    // The count restarts after an escape and the current byte is then counted, so four zeros
    // become 00 00 03 00 00. Zeros that end the payload get no escape.
    if (iZeros == 2 && kuiByte < 4) {
      *pOut++ = 3;
      iZeros = 0;
    }
    if (kuiByte == 0) {
      *pOut++ = 0;
      ++iZeros;
      ++i;
      continue;
    }
    // A run of non-zero bytes needs no escape after its first byte: copy it
    // eight bytes at a time. The worst-case capacity leaves room for the
    // whole word stored at the end of a run.
    *pOut++ = kuiByte;
    ++i;
    iZeros = 0;
    while (i + 8 <= kiLen) {
      uint64_t uiWord;
      std::memcpy(&uiWord, pSrc + i, 8);
      // Sets the top bit of zero bytes. A borrow can also flag a 01 above a real zero, so only the
      // lowest flag is exact; in a little-endian load that is the first zero in memory.
      const uint64_t kuiZeroMask = (uiWord - 0x0101010101010101ull) & ~uiWord & 0x8080808080808080ull;
      std::memcpy(pOut, &uiWord, 8);
      if (kuiZeroMask == 0) {
        pOut += 8;
        i += 8;
        continue;
      }
      const int32_t kiNonZero = __builtin_ctzll(kuiZeroMask) >> 3;  // bytes before the first zero
      pOut += kiNonZero;
      i += kiNonZero;
      break;
    }
    if (i + 8 > kiLen) {
      while (i < kiLen && pSrc[i] != 0) *pOut++ = pSrc[i++];
    }
  }
  *pDstLen = static_cast<int32_t>(pOut - pDst);
  return kNalOk;
}

int32_t VaroWritePrefixNalPayload(SBitStringAux* pBs, int32_t iNalRefIdc, bool /*bIdrFlag*/) {
  if (iNalRefIdc < 1) return 0;
  BsWriteOneBit(pBs, 0);  // store_ref_base_pic_flag
  BsWriteOneBit(pBs, 0);  // additional_prefix_nal_unit_extension_flag
  // Two zero bits, the stop bit and the alignment zeros give the single byte 0x20.
  BsRbspTrailingBits(pBs);
  return 0;
}

}  // namespace VaroEnc
