#pragma once
// Big-endian bit writer: bits enter a 32-bit cache at the low end and the
// cache is stored most significant byte first when full. A store that would
// pass pBufEnd is dropped and sets bOverflow, which stays set until the
// writer is initialised again; users check it when a NAL unit is closed.
#include <cstdint>
#include <cstring>

namespace VaroEnc {

struct SBitWriter {
  uint8_t* pBufStart;  // bit positions count from here
  uint8_t* pBufEnd;
  uint8_t* pOwnerPtr0;  // kept for the NAL bookkeeping, never touched here
  uint8_t* pOwnerPtr1;
  uint8_t* pBufCur;     // where the next 32-bit word goes
  uint32_t uiBitCache;  // pending bits, right-aligned
  int32_t iFreeBits;    // 32 when the cache is empty
  bool bOverflow;
};

// The NAL bookkeeping's name for the same writer.
typedef SBitWriter SBitStringAux;

// 2 * floor(log2(i + 1)) + 1: the length of ue(i).
extern const uint32_t g_kuiCavlcBitsUe[256];

inline void InitBits(SBitWriter* pBs, uint8_t* pBuf, int32_t iSize) {
  pBs->pBufStart = pBuf;
  pBs->pBufEnd = pBuf + iSize;
  pBs->pOwnerPtr0 = nullptr;
  pBs->pOwnerPtr1 = nullptr;
  pBs->pBufCur = pBuf;
  pBs->uiBitCache = 0;
  pBs->iFreeBits = 32;
  pBs->bOverflow = false;
}

inline void BsStoreWord(SBitWriter* pBs, uint32_t uiWord) {
  if (pBs->pBufEnd - pBs->pBufCur < 4) {
    pBs->bOverflow = true;
    return;
  }
  const uint32_t kuiBigEndian = __builtin_bswap32(uiWord);
  std::memcpy(pBs->pBufCur, &kuiBigEndian, 4);
  pBs->pBufCur += 4;
}

// Writes the low n bits of v (n <= 32, v < 2^n).
inline void BsWriteBits(SBitWriter* pBs, int32_t n, uint32_t v) {
  if (n < pBs->iFreeBits) {
    pBs->uiBitCache = (pBs->uiBitCache << n) | v;
    pBs->iFreeBits -= n;
    return;
  }
  const int32_t m = n - pBs->iFreeBits;
  const uint32_t kuiHigh = pBs->iFreeBits == 32 ? 0 : (pBs->uiBitCache << pBs->iFreeBits);
  BsStoreWord(pBs, kuiHigh | (m == 32 ? 0 : (v >> m)));
  pBs->uiBitCache = m == 0 ? 0 : (v & (0xFFFFFFFFu >> (32 - m)));
  pBs->iFreeBits = 32 - m;
}

inline void BsWriteOneBit(SBitWriter* pBs, uint32_t v) { BsWriteBits(pBs, 1, v); }

inline void BsWriteUE(SBitWriter* pBs, uint32_t x) {
  if (x < 256) {
    BsWriteBits(pBs, static_cast<int32_t>(g_kuiCavlcBitsUe[x]), x + 1);
    return;
  }
  const uint64_t kuiValue = static_cast<uint64_t>(x) + 1;
  const int32_t kiLeading = 63 - __builtin_clzll(kuiValue);  // floor(log2)
  if (2 * kiLeading + 1 <= 32) {
    BsWriteBits(pBs, 2 * kiLeading + 1, static_cast<uint32_t>(kuiValue));
  } else {
    BsWriteBits(pBs, kiLeading, 0);
    // kiLeading + 1 bits of the value: its top bit, then the rest.
    BsWriteBits(pBs, 1, 1);
    BsWriteBits(pBs, kiLeading, static_cast<uint32_t>(kuiValue & ((uint64_t{1} << kiLeading) - 1)));
  }
}

inline void BsWriteSE(SBitWriter* pBs, int32_t k) {
  if (k > 0) {
    BsWriteUE(pBs, static_cast<uint32_t>(2 * static_cast<int64_t>(k) - 1));
  } else {
    BsWriteUE(pBs, static_cast<uint32_t>(-2 * static_cast<int64_t>(k)));
  }
}

// te(v): one inverted bit for range 1, ue(v) for larger ranges.
inline void BsWriteTE(SBitWriter* pBs, int32_t iRange, uint32_t x) {
  if (iRange == 1) {
    BsWriteOneBit(pBs, !x);
  } else {
    BsWriteUE(pBs, x);
  }
}

// Stores the pending bits, zero-padded to the byte boundary, and empties the cache.
inline void BsFlush(SBitWriter* pBs) {
  const int32_t kiBytes = 4 - pBs->iFreeBits / 8;
  const uint32_t kuiWord = pBs->iFreeBits == 32 ? 0 : (pBs->uiBitCache << pBs->iFreeBits);
  const int32_t kiRoom = static_cast<int32_t>(pBs->pBufEnd - pBs->pBufCur);
  if (kiRoom >= 4) {
    uint8_t* p = pBs->pBufCur;
    p[0] = static_cast<uint8_t>(kuiWord >> 24);
    p[1] = static_cast<uint8_t>(kuiWord >> 16);
    p[2] = static_cast<uint8_t>(kuiWord >> 8);
    p[3] = static_cast<uint8_t>(kuiWord);
    pBs->pBufCur += kiBytes;
  } else if (kiRoom >= kiBytes) {
    for (int32_t i = 0; i < kiBytes; ++i) pBs->pBufCur[i] = static_cast<uint8_t>(kuiWord >> (24 - 8 * i));
    pBs->pBufCur += kiBytes;
  } else {
    pBs->bOverflow = true;
  }
  pBs->uiBitCache = 0;
  pBs->iFreeBits = 32;
}

// rbsp_trailing_bits(): a one bit, zero bits to the byte boundary, flushed.
inline void BsRbspTrailingBits(SBitWriter* pBs) {
  BsWriteOneBit(pBs, 1);
  BsFlush(pBs);
}

inline int32_t BsGetBitsPos(const SBitWriter* pBs) {
  return static_cast<int32_t>(pBs->pBufCur - pBs->pBufStart) * 8 + 32 - pBs->iFreeBits;
}

inline int32_t BsGetBytePos(const SBitWriter* pBs) { return BsGetBitsPos(pBs) >> 3; }

}  // namespace VaroEnc
