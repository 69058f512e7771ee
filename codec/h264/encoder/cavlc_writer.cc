/*
 * Turns one macroblock's modes, motion vectors, coded-block pattern, QP delta and quantized levels
 * into H.264 CAVLC bits. VaroWriteMbSyntaxCavlc drives it: the header goes through the slice's
 * SBitWriter, then the residual runs on an SBitAcc, a local copy of that writer which is stored
 * back at the end. While the copy is live the SBitWriter is stale, so nothing else may write to
 * it. Each residual block is reduced to its non-zero levels, zero count and run codes before its
 * bits are emitted. The slice carries the skip run and last QP from one macroblock to the next.
 */
#include "codec/h264/encoder/cavlc_writer.h"

#include <cstring>

#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// Predicts a block's coefficient count from its neighbours, which selects the coeff_token table.
// The count cache has 8 entries per row, so iPos - 8 is the block above, and 0xFF marks a
// neighbour that is not available. With both present the mean rounds up: left 3 and top 4 give (3
// + 4 + 1) >> 1 = 4.
inline int32_t BlockNc(const uint8_t* pNzc, int32_t iPos) {
  const uint8_t kuiLeft = pNzc[iPos - 1];
  const uint8_t kuiTop = pNzc[iPos - 8];
  const bool kbLeft = kuiLeft != 0xFF;
  const bool kbTop = kuiTop != 0xFF;
  if (kbLeft && kbTop) return (kuiLeft + kuiTop + 1) >> 1;
  if (kbLeft) return kuiLeft;
  if (kbTop) return kuiTop;
  return 0;
}

inline void WriteRefIdx(SBitWriter* pBs, uint32_t uiActiveRefs, int8_t iRef) {
  // With exactly two references the syntax is a single inverted bit, so reference 0 is sent as 1
  // and reference 1 as 0. Callers omit the index when only one reference is active.
  if (uiActiveRefs == 2) {
    BsWriteOneBit(pBs, iRef == 0 ? 1 : 0);
  } else {
    BsWriteUE(pBs, static_cast<uint32_t>(iRef));
  }
}

// Sends the horizontal difference before the vertical one, each as signed Exp-Golomb, against the
// predictor the caller picked.
inline void WriteMvd(SBitWriter* pBs, const SMVUnitXY& kMv, const SMVUnitXY& kMvp) {
  BsWriteSE(pBs, kMv.iMvX - kMvp.iMvX);
  BsWriteSE(pBs, kMv.iMvY - kMvp.iMvY);
}

inline uint8_t ChromaQp(int32_t iLumaQp, int32_t iOffset) {
  int32_t q = iLumaQp + iOffset;
  // The offset can push the sum past either end of the QP range, so it is clamped to 0..51 before
  // it indexes the table. Luma QP 50 with offset 4 looks up entry 51.
  if (q < 0) q = 0;
  if (q > 51) q = 51;
  return g_kuiChromaQpTable[q];
}

// Checked after a macroblock is written: overflow is reported when a write was already dropped, or
// when fewer than kMbWriterReserveBytes would remain for what follows.
inline int32_t ReserveResult(const SBitWriter* pBs) {
  if (pBs->bOverflow || pBs->pBufEnd - pBs->pBufCur - 1 < kMbWriterReserveBytes) {
    return ENC_RETURN_SLICE_BUFFER_OVERFLOW;
  }
  return ENC_RETURN_SUCCESS;
}


}  // namespace

namespace {

// Bit i set when level i is non-zero, i <= iEndIdx. The block is read in whole
// groups of four levels, which every level buffer holds.
inline uint32_t NonZeroMask(const int16_t* pCoffLevel, int32_t iEndIdx) {
  uint32_t uiMask = 0;
  // An iEndIdx of 14 still loads four groups, 16 levels in all, so the buffer has to be readable
  // up to index 15. The lane order relies on a little-endian load, which puts the first level in
  // the lowest 16 bits.
  for (int32_t g = 0; g <= iEndIdx; g += 4) {
    uint64_t v;
    std::memcpy(&v, pCoffLevel + g, 8);
    // Bit 0 of each 16-bit lane set when the lane is non-zero, then the four
    // lane bits gathered into bits 48..51 by one multiply.
    const uint64_t kuiLanes =
        ((((v & 0x7FFF7FFF7FFF7FFFull) + 0x7FFF7FFF7FFF7FFFull) | v) >> 15) & 0x0001000100010001ull;
    // The multiply moves lane bits 0, 16, 32 and 48 to 48, 49, 50 and 51. The other products land
    // below bit 48 or fall off the top, so the shift leaves just the four flags.
    uiMask |= static_cast<uint32_t>((kuiLanes * 0x0001000200040008ull) >> 48) << g;
  }
  // Drops flags past iEndIdx that came in with the last group: for 14 the mask is 0x7FFF, so
  // whatever lies at index 15 is ignored.
  return uiMask & ((2u << iEndIdx) - 1);
}

// Walks the non-zero levels upwards and stores them backwards from
// pLevel[15] / pRun[15], so the levels in reverse scan order start at
// index 16 - TotalCoeff. Returns total_zeros.
inline int32_t ParamCalToEnd(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                             int32_t iEndIdx) {
  uint32_t uiMask = NonZeroMask(pCoffLevel, iEndIdx);
  int32_t iPrev = -1;
  int32_t k = 16;
  while (uiMask != 0) {
    const int32_t j = __builtin_ctz(uiMask);
    uiMask &= uiMask - 1;
    --k;
    pLevel[k] = pCoffLevel[j];
    pRun[k] = static_cast<uint8_t>(j - iPrev - 1);
    iPrev = j;
  }
  *pTotalCoeff = 16 - k;
  return iPrev + 1 - (16 - k);
}

}  // namespace

// Moves the results to the front of the caller's arrays, highest level first. Entries from
// *pTotalCoeff on are left unwritten. Any routine used in its place must deliver the same layout,
// since RunCodes and BlockCodes read from index 0.
int32_t CavlcParamCal_c(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                        int32_t iEndIdx) {
  int16_t iLevel[16];
  uint8_t uiRun[16];
  const int32_t kiTotalZeros = ParamCalToEnd(pCoffLevel, uiRun, iLevel, pTotalCoeff, iEndIdx);
  const int32_t kiFirst = 16 - *pTotalCoeff;
  for (int32_t i = 0; i < *pTotalCoeff; ++i) {
    pLevel[i] = iLevel[kiFirst + i];
    pRun[i] = uiRun[kiFirst + i];
  }
  return kiTotalZeros;
}

namespace {

// The slice writer's state held in registers for a run of writes: a 64-bit
// accumulator whose low iBits (< 32 between writes) bits are pending. Words
// are stored exactly as BsWriteBits stores them.
struct SBitAcc {
  uint64_t uiAcc;
  int32_t iBits;
  uint8_t* pCur;
  uint8_t* pEnd;
  bool bOverflow;

  explicit SBitAcc(const SBitWriter* pBs)
      : uiAcc(pBs->uiBitCache),
        iBits(32 - pBs->iFreeBits),
        pCur(pBs->pBufCur),
        pEnd(pBs->pBufEnd),
        bOverflow(pBs->bOverflow) {}

  void Store(SBitWriter* pBs) const {
    // Bits above iBits in the accumulator have already been stored or dropped, so they are masked
    // off before the cache goes back to the writer.
    pBs->uiBitCache = iBits == 0 ? 0 : static_cast<uint32_t>(uiAcc & ((uint64_t{1} << iBits) - 1));
    pBs->iFreeBits = 32 - iBits;
    pBs->pBufCur = pCur;
    pBs->bOverflow = bOverflow;
  }

  // The low n bits of v, n <= 32, v < 2^n. With room for a word the top 32
  // pending bits are stored every time and the cursor moves only when they
  // are complete: no branch on the bit count. The bytes past the cursor are
  // free, as BsFlush's whole-word store assumes too.
  // kbRoomKnown: the caller has made sure that the buffer has room.
  template <bool kbRoomKnown>
  __attribute__((always_inline)) inline void Put(int32_t n, uint32_t v) {
    // Old bits above the pending ones are simply shifted up and out. With fewer than 32 pending
    // and n at most 32, the pending bits always fit in the 64-bit accumulator.
    uiAcc = (uiAcc << n) | v;
    iBits += n;
    if (kbRoomKnown || __builtin_expect(pEnd - pCur >= 4, 1)) {
      // With 30 bits pending and 5 added, iBits is 35: one word is complete, 3 bits stay pending
      // and the word is uiAcc >> 3. When no word is complete, the stored bytes are scratch and the
      // next store overwrites them, as the cursor has not moved.
      const int32_t kiFull = iBits >> 5;  // iBits <= 63
      iBits &= 31;
      const uint32_t kuiWord = __builtin_bswap32(static_cast<uint32_t>(uiAcc >> iBits));
      std::memcpy(pCur, &kuiWord, 4);
      pCur += 4 * kiFull;
    } else if (iBits >= 32) {
      iBits -= 32;
      bOverflow = true;
    }
  }

  template <bool kbRoomKnown>
  inline void Put(const SVlcCode16& k) {
    Put<kbRoomKnown>(k.uiLen, k.uiCode);
  }
  template <bool kbRoomKnown>
  inline void Put(const SVlcCode& k) {
    Put<kbRoomKnown>(k.uiLen, k.uiCode);
  }
};

// One level at any suffixLength, with levelCode already adjusted; false when
// its escape suffix passes 2047.
template <bool kbRoomKnown>
__attribute__((always_inline)) inline bool PutLevel(SBitAcc* pAcc, int32_t iLevelCode, int32_t iSuffixLength) {
  if (iSuffixLength == 0) {
    // At suffixLength 0, codes 0..13 are plain unary: code 3 is three zeros and a one, 4 bits.
    // Codes 14..29 share prefix 14 with a 4-bit suffix, and codes from 30 up use prefix 15 with a
    // 12-bit suffix.
    if (iLevelCode < 14) {
      pAcc->template Put<kbRoomKnown>(iLevelCode + 1, 1);
    } else if (iLevelCode < 30) {
      pAcc->template Put<kbRoomKnown>(15 + 4, 0x10 | static_cast<uint32_t>(iLevelCode - 14));
    } else {
      if (iLevelCode - 15 > 2047) return false;
      pAcc->template Put<kbRoomKnown>(16 + 12, (1u << 12) | static_cast<uint32_t>(iLevelCode - 30));
    }
    return true;
  }
  // The quotient is sent in unary, then the remainder in iSuffixLength bits. Code 7 at
  // suffixLength 1 has prefix 3 and suffix 1, so 5 bits hold the value 3: 00011.
  const int32_t kiPrefix = iLevelCode >> iSuffixLength;
  if (kiPrefix < 15) {
    pAcc->template Put<kbRoomKnown>(
        kiPrefix + 1 + iSuffixLength,
        (1u << iSuffixLength) | (static_cast<uint32_t>(iLevelCode) & ((1u << iSuffixLength) - 1)));
    return true;
  }
  // Prefix 15 is the escape, so its suffix counts from the first code that the shorter prefixes
  // cannot reach. The range test comes before the Put, so a refused level adds no bits of its own.
  const int32_t e = iLevelCode - (15 << iSuffixLength);
  if (e > 2047) return false;
  pAcc->template Put<kbRoomKnown>(16 + 12, (1u << 12) | static_cast<uint32_t>(e));
  return true;
}

// Levels in reverse scan order ending at pLevel[15] (the first at
// 16 - TotalCoeff) and the block's run_before codes. A level's zerosLeft is
// the count of zeros below it, so each code is known on the upward walk; the
// lowest level has none, nor has a level with no zeros below. All the codes
// of a block fit in 25 bits, the most any set of positions needs.
__attribute__((always_inline)) inline void LevelsAndRunCodes(const int16_t* pCoffLevel, int32_t iEndIdx,
                                                             int16_t* pLevel, int32_t* pTotalCoeff,
                                                             int32_t* pTotalZeros, uint32_t* pRunBits,
                                                             int32_t* pRunLen) {
  uint32_t uiMask = NonZeroMask(pCoffLevel, iEndIdx);
  uint32_t uiRunBits = 0;
  int32_t iRunLen = 0;
  int32_t iPrev = -1;
  int32_t k = 16;
  if (uiMask != 0) {
    // The lowest level gets no run code because the decoder infers its run from the zeros still
    // left.
    iPrev = __builtin_ctz(uiMask);
    uiMask &= uiMask - 1;
    pLevel[--k] = pCoffLevel[iPrev];
    while (uiMask != 0) {
      const int32_t j = __builtin_ctz(uiMask);
      uiMask &= uiMask - 1;
      --k;
      pLevel[k] = pCoffLevel[j];
      // After the decrement, 15 - k levels lie below position j, so j - (15 - k) of the positions
      // below are zeros. With levels at 0 and 3, the second one has j = 3 and k = 14, which gives
      // zerosLeft 2 and run 2.
      const uint32_t kuiCode = g_kRunBeforeByZeros.uiCode[j - (15 - k)][j - iPrev - 1];  // zerosLeft, run
      // A table entry holds the code above its 4-bit length. Codes must be sent from the highest
      // level down, but the walk goes up, so each new code is placed above those already
      // collected.
      uiRunBits |= (kuiCode >> 4) << iRunLen;
      iRunLen += static_cast<int32_t>(kuiCode & 15);
      iPrev = j;
    }
  }
  *pTotalCoeff = 16 - k;
  *pTotalZeros = iPrev + 1 - (16 - k);
  *pRunBits = uiRunBits;
  *pRunLen = iRunLen;
}

// The same codes from runs in reverse scan order.
inline void RunCodes(const uint8_t* pRun, int32_t iTotalCoeff, int32_t iTotalZeros, uint32_t* pRunBits,
                     int32_t* pRunLen) {
  uint32_t uiRunBits = 0;
  int32_t iRunLen = 0;
  int32_t iZerosLeft = iTotalZeros;
  // Stops before the last level and as soon as no zeros remain, since run_before is not sent in
  // either case. Zero counts above 7 share one table row.
  for (int32_t r = 0; r < iTotalCoeff - 1 && iZerosLeft > 0; ++r) {
    const SVlcCode16& kCode = g_kRunBefore[iZerosLeft > 7 ? 7 : iZerosLeft][pRun[r]];
    // This walk is already in sending order, so earlier codes are shifted up. The packed result
    // matches what LevelsAndRunCodes builds from the other end.
    uiRunBits = (uiRunBits << kCode.uiLen) | kCode.uiCode;
    iRunLen += kCode.uiLen;
    iZerosLeft -= pRun[r];
  }
  *pRunBits = uiRunBits;
  *pRunLen = iRunLen;
}

// Level codes at suffixLength 1..6 for |level| <= kLevelTableHalf, levels
// past the first: bits 0-4 the length, 5-7 the next suffixLength, 8 up the
// code (prefix zeros, a one, the suffix).
constexpr int32_t kLevelTableHalf = 32;

// Levels 1, -1, 2, -2 map to codes 0, 1, 2, 3. At suffixLength 1, level 4 has code 6, prefix 3,
// length 5 and bits value 2; as 4 exceeds 3 << 0, the next suffixLength is 2 and the entry is (2
// << 8) | (2 << 5) | 5 = 581.
constexpr uint32_t LevelEntry(int32_t iSuffixLength, int32_t L) {
  const int32_t kiAbs = L < 0 ? -L : L;
  const int32_t kiLevelCode = L > 0 ? 2 * L - 2 : -2 * L - 1;
  const int32_t kiPrefix = kiLevelCode >> iSuffixLength;
  uint32_t uiLen = 0;
  uint32_t uiCode = 0;
  if (kiPrefix < 15) {
    uiLen = static_cast<uint32_t>(kiPrefix + 1 + iSuffixLength);
    uiCode = (1u << iSuffixLength) | (static_cast<uint32_t>(kiLevelCode) & ((1u << iSuffixLength) - 1));
  } else {
    uiLen = 16 + 12;
    uiCode = (1u << 12) | static_cast<uint32_t>(kiLevelCode - (15 << iSuffixLength));
  }
  const int32_t kiNext = iSuffixLength + ((iSuffixLength < 6 && kiAbs > (3 << (iSuffixLength - 1))) ? 1 : 0);
  return (uiCode << 8) | (static_cast<uint32_t>(kiNext) << 5) | uiLen;
}

struct SLevelTable {
  uint32_t uiEntry[7][2 * kLevelTableHalf + 1];  // [suffixLength][level + kLevelTableHalf], row 0 unused
};

constexpr SLevelTable MakeLevelTable() {
  SLevelTable t{};
  for (int32_t sl = 1; sl <= 6; ++sl) {
    for (int32_t L = -kLevelTableHalf; L <= kLevelTableHalf; ++L) {
      // Zero has no level code. Its slot is only padding that keeps the index a plain offset, as
      // the levels coded are non-zero.
      t.uiEntry[sl][L + kLevelTableHalf] = L == 0 ? 0 : LevelEntry(sl, L);
    }
  }
  return t;
}

constexpr SLevelTable kLevelTable = MakeLevelTable();

// residual_block_cavlc() from levels in reverse scan order (pLevel[0] the
// highest) with the zero run below each.
template <bool kbRoomKnown>
__attribute__((always_inline)) inline int32_t BlockCodes(SBitAcc* pAcc, const int16_t* pLevel, int32_t iTotalCoeff,
                                                         int32_t iTotalZeros, uint32_t uiRunBits, int32_t iRunLen,
                                                         int32_t iEndIdx, int32_t iBlockKind, int32_t iNc) {
  // The neighbour prediction selects the code table, then TotalCoeff the row and the trailing-ones
  // count the column. An empty block consists of this token alone.
  const SVlcCode16* pTokens = g_kCoeffToken[g_kuiNcMapTable[iNc]][iTotalCoeff];
  if (iTotalCoeff == 0) {
    pAcc->template Put<kbRoomKnown>(pTokens[0]);
    return ENC_RETURN_SUCCESS;
  }

  // TrailingOnes and their sign bits go out with coeff_token.
  int32_t iTrailingOnes = 0;
  uint32_t uiSignBits = 0;
  const int32_t kiMaxOnes = iTotalCoeff < 3 ? iTotalCoeff : 3;
  // The unsigned compare accepts -1, 0 and 1 in one test, and the second condition removes 0. The
  // scan stops at the first larger level, so ones found later are coded as ordinary levels.
  while (iTrailingOnes < kiMaxOnes && static_cast<uint32_t>(pLevel[iTrailingOnes] + 1) <= 2u &&
         pLevel[iTrailingOnes] != 0) {
    // The sign of the highest-frequency one ends up as the top bit, so levels 1, -1 give sign bits
    // 01.
    uiSignBits = (uiSignBits << 1) | (pLevel[iTrailingOnes] < 0 ? 1u : 0u);
    ++iTrailingOnes;
  }
  const SVlcCode16& kToken = pTokens[iTrailingOnes];
  pAcc->template Put<kbRoomKnown>(kToken.uiLen + iTrailingOnes,
                                  (static_cast<uint32_t>(kToken.uiCode) << iTrailingOnes) | uiSignBits);

  int32_t i = iTrailingOnes;
  // Blocks with many coefficients tend to have larger levels, so coding starts with a one-bit
  // suffix, unless three trailing ones point to small values.
  int32_t iSuffixLength = (iTotalCoeff > 10 && iTrailingOnes < 3) ? 1 : 0;
  if (i < iTotalCoeff) {
    // The first level after the trailing ones, at suffixLength 0 or 1.
    const int32_t L = pLevel[i];
    const int32_t kiSign = L >> 31;
    const int32_t kiAbs = (L ^ kiSign) - kiSign;
    // With fewer than three trailing ones this level cannot be 1 or -1, or it would have been
    // counted among them, so the code is lowered by 2. Level -2 after one trailing one gives 4 - 2
    // + 1 - 2 = 1.
    const int32_t kiLevelCode = 2 * kiAbs - 2 - kiSign - (iTrailingOnes < 3 ? 2 : 0);
    if (!PutLevel<kbRoomKnown>(pAcc, kiLevelCode, iSuffixLength)) return ENC_RETURN_VLCOVERFLOWFOUND;
    // The step from 0 to 1 is unconditional and is followed by the size test, so a first level of
    // 5 moves from suffixLength 0 straight to 2. From here on it is at least 1, which is why the
    // table's row 0 is not needed.
    if (iSuffixLength == 0) iSuffixLength = 1;
    if (kiAbs > (3 << (iSuffixLength - 1))) ++iSuffixLength;
    ++i;
  }
  for (; i < iTotalCoeff; ++i) {
    const int32_t L = pLevel[i];
    const uint32_t kuiIndex = static_cast<uint32_t>(L + kLevelTableHalf);
    // The unsigned index covers both ends with one compare: level -33 wraps to a huge value and
    // level 33 gives 65, so both take the computed path below.
    if (__builtin_expect(kuiIndex <= 2 * kLevelTableHalf, 1)) {
      const uint32_t e = kLevelTable.uiEntry[iSuffixLength][kuiIndex];
      pAcc->template Put<kbRoomKnown>(static_cast<int32_t>(e & 31), e >> 8);
      iSuffixLength = static_cast<int32_t>((e >> 5) & 7);
      continue;
    }
    const int32_t kiSign = L >> 31;
    const int32_t kiAbs = (L ^ kiSign) - kiSign;
    if (!PutLevel<kbRoomKnown>(pAcc, 2 * kiAbs - 2 - kiSign, iSuffixLength)) return ENC_RETURN_VLCOVERFLOWFOUND;
    // The same growth rule as in the table, so a large level leaves the suffixLength in step for
    // the lookups that follow. It stops growing at 6.
    iSuffixLength += (iSuffixLength < 6) & (kiAbs > (3 << (iSuffixLength - 1)));
  }

  // A full block has no zeros to report: 16 levels with iEndIdx 15, or 15 with iEndIdx 14, send no
  // total_zeros.
  if (iTotalCoeff <= iEndIdx) {
    pAcc->template Put<kbRoomKnown>(iBlockKind == CHROMA_DC ? g_kChromaDcTotalZeros[iTotalCoeff][iTotalZeros]
                                                            : g_kTotalZeros[iTotalCoeff][iTotalZeros]);
  }

  // With no run codes this is a zero-length write of value 0, which adds nothing, so no branch is
  // needed.
  pAcc->template Put<kbRoomKnown>(iRunLen, uiRunBits);
  return ENC_RETURN_SUCCESS;
}

template <bool kbRoomKnown>
__attribute__((always_inline)) inline int32_t WriteResidualBlock(PCavlcParamCalFunc pfCavlcParamCal,
                                                                 const int16_t* pCoffLevel, int32_t iEndIdx,
                                                                 bool bCoded, int32_t iBlockKind, int32_t iNc,
                                                                 SBitAcc* pAcc) {
  int16_t iLevel[16];
  int32_t iTotalCoeff = 0;
  int32_t iTotalZeros = 0;
  uint32_t uiRunBits = 0;
  int32_t iRunLen = 0;
  const int16_t* pLevel = iLevel;
  // A block flagged as not coded skips the level scan and keeps its zero counts, yet BlockCodes
  // still writes its coeff_token.
  if (bCoded) {
    if (pfCavlcParamCal == CavlcParamCal_c) {
      // The portable routine inlined, with the run_before codes on the way.
      LevelsAndRunCodes(pCoffLevel, iEndIdx, iLevel, &iTotalCoeff, &iTotalZeros, &uiRunBits, &iRunLen);
      // The inlined walk fills iLevel from the end, so the first level to send is at 16 -
      // TotalCoeff. The function-pointer path leaves it at index 0.
      pLevel += 16 - iTotalCoeff;
    } else {
      uint8_t uiRun[16];
      iTotalZeros = pfCavlcParamCal(pCoffLevel, uiRun, iLevel, &iTotalCoeff, iEndIdx);
      RunCodes(uiRun, iTotalCoeff, iTotalZeros, &uiRunBits, &iRunLen);
    }
  }
  return BlockCodes<kbRoomKnown>(pAcc, pLevel, iTotalCoeff, iTotalZeros, uiRunBits, iRunLen, iEndIdx, iBlockKind, iNc);
}

}  // namespace

// Writes a single block with a room check on each write. The accumulator is stored back even when
// a level is refused, so bits written before the refusal stay in the stream.
int32_t VaroCavlcWriteResidualBlock(PCavlcParamCalFunc pfCavlcParamCal, const int16_t* pCoffLevel, int32_t iEndIdx,
                                    bool bCoded, int32_t iBlockKind, int32_t iNc, SBitWriter* pBs) {
  SBitAcc sAcc(pBs);
  const int32_t kiRet = WriteResidualBlock<false>(pfCavlcParamCal, pCoffLevel, iEndIdx, bCoded, iBlockKind, iNc, &sAcc);
  sAcc.Store(pBs);
  return kiRet;
}

void VaroCavlcMbHeader(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  SMbCache* pCache = &pSlice->sMbCache;
  const int32_t kiSliceType = pSlice->sSliceHeader.eSliceType;
  if (kiSliceType != I_SLICE && kiSliceType != P_SLICE) return;
  // In P slices the first five mb_type values belong to inter types, so intra types are numbered
  // from 5. The inter cases below write their number without an offset.
  const uint32_t kuiOffset = kiSliceType == P_SLICE ? 5 : 0;
  const uint32_t kuiActiveRefs = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  const uint32_t kuiType = pCurMb->uiMbType;

  switch (kuiType) {
    case MB_TYPE_INTRA4x4: {
      BsWriteUE(pBs, kuiOffset);
      if (pCtx->pSvcParam->bEnableTransform8x8) BsWriteOneBit(pBs, pCurMb->bTransformSize8x8);
      for (int32_t i = 0; i < 16; ++i) {
        const int8_t kiFlag = pCache->pPrevIntra4x4PredModeFlag[i];
        BsWriteOneBit(pBs, kiFlag ? 1 : 0);
        // The 3-bit mode is present only when the predicted mode was not taken, so a block costs
        // either 1 or 4 bits.
        if (!kiFlag) BsWriteBits(pBs, 3, static_cast<uint32_t>(pCache->pRemIntra4x4PredModeFlag[i]) & 7);
      }
      BsWriteUE(pBs, g_kuiChromaModeToSyntax[pCache->uiChmaI8x8Mode]);
      break;
    }
    case MB_TYPE_INTRA16x16: {
      const uint32_t kuiCbp = pCurMb->uiCbp;
      // For 16x16 intra, mb_type itself carries the coded-block pattern. In a P slice, mode syntax
      // 2 with uiCbp 0x1F gives 5 + 1 + 2 + 4 + 12 = 24. Luma is all or nothing here: any luma bit
      // counts as all four quadrants.
      BsWriteUE(pBs, kuiOffset + 1 + g_kuiI16ModeToSyntax[pCache->uiLumaI16x16Mode] + 4 * (kuiCbp >> 4) +
                         ((kuiCbp & 15) != 0 ? 12 : 0));
      BsWriteUE(pBs, g_kuiChromaModeToSyntax[pCache->uiChmaI8x8Mode]);
      break;
    }
    case MB_TYPE_16x16:
      BsWriteUE(pBs, 0);
      if (kuiActiveRefs > 1) WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[0]);
      WriteMvd(pBs, pCurMb->sMv[0], pCache->sMbMvp[0]);
      break;
    case MB_TYPE_16x8:
      BsWriteUE(pBs, 1);
      // Both reference indices come before the first motion vector difference, as the syntax
      // requires.
      if (kuiActiveRefs > 1) {
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[0]);
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[2]);
      }
      WriteMvd(pBs, pCurMb->sMv[0], pCache->sMbMvp[0]);
      // Motion vectors are stored per 4x4 block in raster order, so index 8 starts the lower half,
      // while the predictors for this type are packed by partition number. For 8x16 the right half
      // starts at index 2.
      WriteMvd(pBs, pCurMb->sMv[8], pCache->sMbMvp[1]);
      break;
    case MB_TYPE_8x16:
      BsWriteUE(pBs, 2);
      if (kuiActiveRefs > 1) {
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[0]);
        WriteRefIdx(pBs, kuiActiveRefs, pCurMb->pRefIndex[1]);
      }
      WriteMvd(pBs, pCurMb->sMv[0], pCache->sMbMvp[0]);
      WriteMvd(pBs, pCurMb->sMv[2], pCache->sMbMvp[1]);
      break;
    default:
      break;
  }
}

// Writes the four sub-types first, then the references, then the motion vectors. These are three
// separate loops because the decoder expects each group complete before the next.
void VaroCavlcMbHeaderP8x8(SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  const SMbCache* pCache = &pSlice->sMbCache;
  const uint32_t kuiActiveRefs = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  const int8_t* pRef = pCurMb->pRefIndex;
  // The mb_type value 4 states that all four quadrants use reference 0, so the indices can be left
  // out below.
  const bool kbAllRef0 = pRef[0] == 0 && pRef[1] == 0 && pRef[2] == 0 && pRef[3] == 0;
  BsWriteUE(pBs, kbAllRef0 ? 4 : 3);

  for (int32_t i = 0; i < 4; ++i) {
    switch (pCurMb->uiSubMbType[i]) {
      case SUB_MB_TYPE_8x8:
        BsWriteUE(pBs, 0);
        break;
      case SUB_MB_TYPE_8x4:
        BsWriteUE(pBs, 1);
        break;
      case SUB_MB_TYPE_4x8:
        BsWriteUE(pBs, 2);
        break;
      case SUB_MB_TYPE_4x4:
        BsWriteUE(pBs, 3);
        break;
      default:
        break;
    }
  }
  if (!kbAllRef0 && kuiActiveRefs >= 2) {
    for (int32_t i = 0; i < 4; ++i) WriteRefIdx(pBs, kuiActiveRefs, pRef[i]);
  }
  for (int32_t i = 0; i < 4; ++i) {
    // Maps the four 4x4 blocks of quadrant i to raster positions: entry 1 is used for the right
    // half and entry 2 for the lower half. Unlike the larger partitions, predictors here are
    // indexed by raster position too.
    const uint8_t* pRaster = &g_kuiBlockToRaster[4 * i];
    switch (pCurMb->uiSubMbType[i]) {
      case SUB_MB_TYPE_8x8:
        WriteMvd(pBs, pCurMb->sMv[pRaster[0]], pCache->sMbMvp[pRaster[0]]);
        break;
      case SUB_MB_TYPE_8x4:
        WriteMvd(pBs, pCurMb->sMv[pRaster[0]], pCache->sMbMvp[pRaster[0]]);
        WriteMvd(pBs, pCurMb->sMv[pRaster[2]], pCache->sMbMvp[pRaster[2]]);
        break;
      case SUB_MB_TYPE_4x8:
        WriteMvd(pBs, pCurMb->sMv[pRaster[0]], pCache->sMbMvp[pRaster[0]]);
        WriteMvd(pBs, pCurMb->sMv[pRaster[1]], pCache->sMbMvp[pRaster[1]]);
        break;
      case SUB_MB_TYPE_4x4:
        for (int32_t k = 0; k < 4; ++k) WriteMvd(pBs, pCurMb->sMv[pRaster[k]], pCache->sMbMvp[pRaster[k]]);
        break;
      default:
        break;
    }
  }
}

namespace {

template <bool kbRoomKnown>
__attribute__((always_inline)) inline int32_t WriteMbBlocks(const sVaroEncCtx* pCtx, const SMbCache* pCache,
                                                            const SMB* pCurMb, SBitAcc* pAcc) {
  // The counts must be filled in before this call, for this macroblock and its neighbours: they
  // decide whether a block has levels and also feed the table choice of the blocks after it.
  const uint8_t* pNzc = pCache->iNonZeroCoeffCount;
  const int16_t* pDct = pCache->pDct;
  const SVaroFuncPtrList* kpFuncs = pCtx->pFuncList;
  const PCavlcParamCalFunc pfCal =
      kpFuncs != nullptr && kpFuncs->pfCavlcParamCal != nullptr ? kpFuncs->pfCavlcParamCal : CavlcParamCal_c;
  const uint32_t kuiCbp = pCurMb->uiCbp;

  if (pCurMb->uiMbType == MB_TYPE_INTRA16x16) {
    // The luma DC block sits after the 256 luma levels and is sent even when uiCbp is 0. It uses
    // the neighbour prediction of luma block 0.
    if (WriteResidualBlock<kbRoomKnown>(pfCal, pDct + 256, 15, true, LUMA_4x4, BlockNc(pNzc, g_kuiLumaBlockCachePos[0]),
                                        pAcc)) {
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
    if (kuiCbp & 15) {
      for (int32_t n = 0; n < 16; ++n) {
        const int32_t kiPos = g_kuiLumaBlockCachePos[n];
        // The DC level is already sent, so each block has 15 levels and iEndIdx is 14.
        if (WriteResidualBlock<kbRoomKnown>(pfCal, pDct + 16 * n, 14, pNzc[kiPos] > 0, I16_LUMA_AC,
                                            BlockNc(pNzc, kiPos), pAcc)) {
          return ENC_RETURN_VLCOVERFLOWFOUND;
        }
      }
    }
  } else {
    for (int32_t b8 = 0; b8 < 4; ++b8) {
      // A clear bit leaves out all four blocks of the quadrant. In a quadrant with its bit set, an
      // empty block still needs its token.
      if (!(kuiCbp & (1u << b8))) continue;
      for (int32_t n = 4 * b8; n < 4 * b8 + 4; ++n) {
        const int32_t kiPos = g_kuiLumaBlockCachePos[n];
        if (WriteResidualBlock<kbRoomKnown>(pfCal, pDct + 16 * n, 15, pNzc[kiPos] > 0, LUMA_4x4, BlockNc(pNzc, kiPos),
                                            pAcc)) {
          return ENC_RETURN_VLCOVERFLOWFOUND;
        }
      }
    }
  }

  // Chroma DC goes out for both planes whenever any chroma is coded, and before any chroma AC.
  // Each plane has four levels, starting at 400 and 404.
  if (kuiCbp >= 16) {
    for (int32_t c = 0; c < 2; ++c) {
      if (WriteResidualBlock<kbRoomKnown>(pfCal, pDct + 400 + 4 * c, 3, true, CHROMA_DC, kCavlcChromaDcNc, pAcc)) {
        return ENC_RETURN_VLCOVERFLOWFOUND;
      }
    }
  }
  if (kuiCbp & 32) {
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t kiPos = g_kuiChromaAcCachePos[k];
      // Four blocks of 16 per plane, the first plane at 272 and the second at 336: k = 5 reads
      // from 352.
      const int16_t* pLevels = pDct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4));
      if (WriteResidualBlock<kbRoomKnown>(pfCal, pLevels, 14, pNzc[kiPos] > 0, CHROMA_AC, BlockNc(pNzc, kiPos), pAcc)) {
        return ENC_RETURN_VLCOVERFLOWFOUND;
      }
    }
  }
  return ENC_RETURN_SUCCESS;
}

// A residual takes at most 27 blocks of at most 501 bits (coeff_token and
// signs 19, levels 16 * 28, total_zeros 9, run_before 25); with this much room
// no write needs its own room check.
constexpr int64_t kResidualRoomBytes = 2048;

int32_t WriteMbResidual(const sVaroEncCtx* pCtx, const SMbCache* pCache, const SMB* pCurMb, SBitAcc& rAcc) {
  // Stays in registers: stores into the byte buffer cannot alias a local.
  SBitAcc sAcc = rAcc;
  // The choice is made once per macroblock; near the end of the buffer the version with a check on
  // each write takes over and produces the same bits.
  const int32_t kiRet = sAcc.pEnd - sAcc.pCur >= kResidualRoomBytes ? WriteMbBlocks<true>(pCtx, pCache, pCurMb, &sAcc)
                                                                    : WriteMbBlocks<false>(pCtx, pCache, pCurMb, &sAcc);
  rAcc = sAcc;
  return kiRet;
}

}  // namespace

// The residual on one register-held copy of the slice writer; the bits of a
// refused block stay written, as with every other write.
int32_t VaroCavlcMbResidual(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SBitAcc sAcc(pSlice->pBsWriter);
  const int32_t kiRet = WriteMbResidual(pCtx, &pSlice->sMbCache, pCurMb, sAcc);
  sAcc.Store(pSlice->pBsWriter);
  return kiRet;
}

int32_t VaroWriteMbSyntaxCavlc(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pCurMb) {
  SBitWriter* pBs = pSlice->pBsWriter;
  const uint32_t kuiType = pCurMb->uiMbType;
  const int32_t kiChromaOffset = pCtx->pCurDqLayer && pCtx->pCurDqLayer->pPps
                                     ? pCtx->pCurDqLayer->pPps->uiChromaQpIndexOffset
                                     : 0;

  // A skipped macroblock writes nothing and is only counted, taking over the last QP as the
  // decoder will. Skips that end a slice stay in iMbSkipRun, since the run is written here only
  // ahead of a coded macroblock.
  if (kuiType == MB_TYPE_SKIP) {
    pCurMb->uiLumaQp = pSlice->uiLastMbQp;
    pCurMb->uiChromaQp = ChromaQp(pSlice->uiLastMbQp, kiChromaOffset);
    ++pSlice->iMbSkipRun;
    return ENC_RETURN_SUCCESS;
  }

  // The run is written even when it is 0, because P-slice syntax has it before each coded
  // macroblock.
  if (pCtx->eSliceType == P_SLICE) {
    BsWriteUE(pBs, static_cast<uint32_t>(pSlice->iMbSkipRun));
    pSlice->iMbSkipRun = 0;
  }

  if (kuiType == MB_TYPE_8x8) {
    VaroCavlcMbHeaderP8x8(pSlice, pCurMb);
  } else {
    VaroCavlcMbHeader(pCtx, pSlice, pCurMb);
  }

  const bool kbInter = IS_INTER(kuiType);
  // Intra and inter use different mappings from pattern to code number. The 16x16 intra type
  // already carries its pattern in mb_type.
  if (kuiType != MB_TYPE_INTRA16x16) {
    BsWriteUE(pBs, kbInter ? g_kuiCbpInterToCodeNum[pCurMb->uiCbp] : g_kuiCbpIntraToCodeNum[pCurMb->uiCbp]);
  }

  // Inter macroblocks send the transform flag after the pattern, while 4x4 intra sent it in the
  // header. Without luma levels the flag is not sent and the decoder takes it as 0, so the stored
  // value is cleared to agree.
  if (pCtx->pSvcParam->bEnableTransform8x8 && kbInter && pCurMb->bTransform8x8Allowed) {
    if (pCurMb->uiCbp & 15) {
      BsWriteOneBit(pBs, pCurMb->bTransformSize8x8);
    } else {
      pCurMb->bTransformSize8x8 = 0;
    }
  }

  // With no residual no QP delta is sent and the decoder keeps the previous QP, so the
  // macroblock's own QP is replaced by the last one.
  if (pCurMb->uiCbp == 0 && kuiType != MB_TYPE_INTRA16x16) {
    pCurMb->uiLumaQp = pSlice->uiLastMbQp;
    pCurMb->uiChromaQp = ChromaQp(pSlice->uiLastMbQp, kiChromaOffset);
    return ReserveResult(pBs);
  }

  // The delta is taken before the slice's last QP is overwritten. The casts allow a negative
  // result: QP 20 after 26 gives -6.
  const int32_t kiDelta = static_cast<int32_t>(pCurMb->uiLumaQp) - static_cast<int32_t>(pSlice->uiLastMbQp);
  pSlice->uiLastMbQp = pCurMb->uiLumaQp;
  BsWriteSE(pBs, VaroWrapQpDelta(kiDelta));

  // On a refused level the header bits, the last QP and the reset skip run have already changed,
  // so coding this macroblock again needs the writer and both slice fields put back first.
  if (VaroCavlcMbResidual(pCtx, pSlice, pCurMb) != ENC_RETURN_SUCCESS) return ENC_RETURN_VLCOVERFLOWFOUND;
  return ReserveResult(pBs);
}

}  // namespace VaroEnc
