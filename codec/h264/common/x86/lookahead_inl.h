/*
 * Holds the building blocks of the look-ahead kernels: scalar fixed-point conversions, load and
 * store helpers, and templates for half-resolution planes, amount distribution and integral rows.
 * The including unit picks a template argument and wraps the result in an exported function.
 * Instruction-set guards drop the templates that the unit's flags cannot compile. Load and Store
 * require 16-byte alignment, while LoadU does not.
 */
#pragma once
// Look-ahead kernel bodies shared by several instruction-set units. Each
// unit defines LUMEN_LOOKAHEAD_NS to a name of its own before including
// this, so every unit keeps its own copies compiled with its own flags.
#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstdint>

#ifndef LUMEN_LOOKAHEAD_NS
#error "define LUMEN_LOOKAHEAD_NS before including lookahead_inl.h"
#endif

namespace LUMEN_LOOKAHEAD_NS {

// One value to big-endian 8.8: scaled, truncated toward zero, saturated.
inline uint16_t PackFix8(float x) {
  int32_t n = _mm_cvttss_si32(_mm_set_ss(x * 256.0f));  // out of range and NaN: INT32_MIN
  // Clamping must come before the narrowing cast, which would wrap: 200.0 scales to 51200 and is
  // stored as 32767, not -14336.
  n = n < -32768 ? -32768 : (n > 32767 ? 32767 : n);
  const uint16_t u = static_cast<uint16_t>(n);
  // Puts the high byte first in memory on little-endian x86: 1.5 is 0x0180, returned as 0x8001.
  return static_cast<uint16_t>((u >> 8) | (u << 8));
}

inline float UnpackFix8(uint16_t w) {
  // The signed cast must follow the swap, so that bytes FF 00 read as -256, giving -1.0, and not
  // as 65280.
  const int16_t n = static_cast<int16_t>(static_cast<uint16_t>((w >> 8) | (w << 8)));
  return static_cast<float>(n) * 0.00390625f;
}

inline __m128i Load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }

// Even and odd bytes of a:b (a first), each as 16 bytes.
inline __m128i EvenBytes(__m128i a, __m128i b) {
  const __m128i kLow = _mm_set1_epi16(0x00FF);
  // The pack saturates signed words to bytes. With the high bytes masked off, values stay within
  // 0..255 and pass unchanged.
  return _mm_packus_epi16(_mm_and_si128(a, kLow), _mm_and_si128(b, kLow));
}
inline __m128i OddBytes(__m128i a, __m128i b) { return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)); }

// Half-resolution planes, 16 outputs per step, rows bottom-up and steps
// right to left. Policy::Next(kept, cur) gives cur[1..15] then kept[0];
// Policy::Even / Odd split a:b.
template <class Policy>
inline void HalfRes16(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                      intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  const intptr_t kW = (static_cast<intptr_t>(iWidth) + 15) & ~intptr_t{15};
  for (intptr_t y = iHeight - 1; y >= 0; --y) {
    const uint8_t* r0 = pSrc + 2 * y * iSrcStride;
    const uint8_t* r1 = r0 + iSrcStride;
    const uint8_t* r2 = r1 + iSrcStride;
    const intptr_t kOut = y * iDstStride;
    __m128i kKeptU, kKeptL;
    {
      // Column 2 * kW is the right neighbour of the last output. Only the first byte of the kept
      // vectors is used later, so duplicating the input to Even does no harm.
      const __m128i a1 = Load(r1 + 2 * kW);
      const __m128i kU = _mm_avg_epu8(Load(r0 + 2 * kW), a1);
      const __m128i kL = _mm_avg_epu8(a1, Load(r2 + 2 * kW));
      kKeptU = Policy::Even(kU, kU);
      kKeptL = Policy::Even(kL, kL);
    }
    // Going right to left makes the even bytes of the right-hand step available as kKeptU and
    // kKeptL, which avoids unaligned loads.
    for (intptr_t i = kW - 16; i >= 0; i -= 16) {
      const __m128i b0 = Load(r1 + 2 * i), b1 = Load(r1 + 2 * i + 16);
      const __m128i kU0 = _mm_avg_epu8(Load(r0 + 2 * i), b0), kU1 = _mm_avg_epu8(Load(r0 + 2 * i + 16), b1);
      const __m128i kL0 = _mm_avg_epu8(b0, Load(r2 + 2 * i)), kL1 = _mm_avg_epu8(b1, Load(r2 + 2 * i + 16));
      const __m128i kEU = Policy::Even(kU0, kU1), kOU = Policy::Odd(kU0, kU1);
      const __m128i kEL = Policy::Even(kL0, kL1), kOL = Policy::Odd(kL0, kL1);
      Store(pFull + kOut + i, _mm_avg_epu8(kEU, kOU));
      // Averages source columns 2i + 1 and 2i + 2, the second being the even bytes moved on by
      // one.
      Store(pHor + kOut + i, _mm_avg_epu8(kOU, Policy::Next(kKeptU, kEU)));
      Store(pVer + kOut + i, _mm_avg_epu8(kEL, kOL));
      Store(pCen + kOut + i, _mm_avg_epu8(kOL, Policy::Next(kKeptL, kEL)));
      kKeptU = kEU;
      kKeptL = kEL;
    }
  }
}

#if defined(__SSSE3__)
// Parts of one group of 8 blocks; kExactWhole keeps a whole-weight amount
// as it is, otherwise the whole weight scales by 32767 / 32768.
template <bool kExactWhole>
inline void DistributeGroups(const int16_t* pMvs, const int16_t* pAmount, const uint16_t* pInter, int16_t* pOut,
                             int32_t iWeight, int32_t iRow, int32_t iCount) {
  // The rounding multiply divides by 32768, so 512 * w gives w / 64. Weights must stay below 64,
  // as 512 * 64 would turn negative in 16 bits.
  const __m128i kBiScale = _mm_set1_epi16(static_cast<int16_t>(512 * iWeight));
  const __m128i kFlags = _mm_set1_epi16(static_cast<int16_t>(0xC000));
  const __m128i k31 = _mm_set1_epi16(31), k32 = _mm_set1_epi16(32), kWhole = _mm_set1_epi16(1024);
  const __m128i kLow = _mm_set1_epi32(0xFFFF);
  const int16_t kR = static_cast<int16_t>(iRow);
  const __m128i kPos0 = _mm_setr_epi16(0, kR, 1, kR, 2, kR, 3, kR);
  const __m128i kPos1 = _mm_setr_epi16(4, kR, 5, kR, 6, kR, 7, kR);
  for (int32_t iBase = 0; iBase < iCount; iBase += 8, pOut += 48) {
    __m128i a = Load(pAmount + iBase);
    // Comparing with the full mask requires both flags; a block with only one set keeps its
    // amount.
    const __m128i kBi = _mm_cmpeq_epi16(_mm_and_si128(LoadU(pInter + iBase), kFlags), kFlags);
    a = _mm_or_si128(_mm_and_si128(kBi, _mm_mulhrs_epi16(a, kBiScale)), _mm_andnot_si128(kBi, a));
    const __m128i m0 = LoadU(pMvs + 2 * iBase), m1 = LoadU(pMvs + 2 * iBase + 8);
    // The 32-bit lane holds x in its low word and y in its high word, so the masked base moves
    // only x.
    const __m128i kBase = _mm_set1_epi32(iBase & 0xFFFF);
    // The arithmetic shift rounds down and the low five bits stay non-negative, so they agree for
    // negative vectors: -8 is block -1 plus 24/32.
    Store(pOut, _mm_add_epi16(_mm_srai_epi16(m0, 5), _mm_add_epi16(kPos0, kBase)));
    Store(pOut + 8, _mm_add_epi16(_mm_srai_epi16(m1, 5), _mm_add_epi16(kPos1, kBase)));
    const __m128i f0 = _mm_and_si128(m0, k31), f1 = _mm_and_si128(m1, k31);
    const __m128i fx = _mm_packs_epi32(_mm_and_si128(f0, kLow), _mm_and_si128(f1, kLow));
    const __m128i fy = _mm_packs_epi32(_mm_srli_epi32(f0, 16), _mm_srli_epi32(f1, 16));
    const __m128i cx = _mm_sub_epi16(k32, fx), cy = _mm_sub_epi16(k32, fy);
    // The four weights sum to 1024. For vector (40, -8), fx = 8 and fy = 24, giving 192, 64, 576
    // and 192.
    const __m128i kWtl = _mm_mullo_epi16(cx, cy);
    auto part = [&](__m128i w) {
      __m128i kScale = _mm_slli_epi16(w, 5);
      // A weight of 1024 shifted left by 5 wraps to -32768 and would negate the amount. The
      // comparison adds -1 there, which gives 32767; amounts above 16384 then come out one lower.
      if (!kExactWhole) kScale = _mm_add_epi16(kScale, _mm_cmpeq_epi16(w, kWhole));
      return _mm_mulhrs_epi16(a, kScale);
    };
    __m128i tl = part(kWtl);
    // Only the top-left weight can reach 1024, since the others contain a fraction of at most 31,
    // so this is the one part that needs the exact amount put back.
    if (kExactWhole) {
      const __m128i kIsWhole = _mm_cmpeq_epi16(kWtl, kWhole);
      tl = _mm_or_si128(_mm_and_si128(kIsWhole, a), _mm_andnot_si128(kIsWhole, tl));
    }
    const __m128i tr = part(_mm_mullo_epi16(fx, cy));
    const __m128i bl = part(_mm_mullo_epi16(cx, fy));
    const __m128i br = part(_mm_mullo_epi16(fx, fy));
    // Parts are rounded separately and need not add up to the amount: 1 split four ways at weight
    // 256 gives four zeros.
    Store(pOut + 16, _mm_unpacklo_epi16(tl, tr));
    Store(pOut + 24, _mm_unpackhi_epi16(tl, tr));
    Store(pOut + 32, _mm_unpacklo_epi16(bl, br));
    Store(pOut + 40, _mm_unpackhi_epi16(bl, br));
  }
}
#endif

#if defined(__SSE4_1__)
// Horizontal integral pass, 16 columns per step.
template <bool kEight>
inline void AccumulateRow16(uint16_t* pRow, const uint8_t* pPlane, intptr_t iStride) {
  const __m128i kZero = _mm_setzero_si128();
  const uint16_t* pAbove = pRow - iStride;
  for (intptr_t x = 0; x < iStride; x += 16) {
    const __m128i a = Load(pPlane + x), b = Load(pPlane + x + 16);
    // Bytes x + 8 .. x + 23, for the second eight columns. This is why the plane is read a full
    // vector past the stride.
    const __m128i kMid = _mm_alignr_epi8(b, a, 8);
    __m128i s0 = _mm_mpsadbw_epu8(a, kZero, 0), s1 = _mm_mpsadbw_epu8(kMid, kZero, 0);
    if (kEight) {
      // Selector 4 starts the sums 4 bytes later, extending the 4-wide window to 8.
      s0 = _mm_add_epi16(s0, _mm_mpsadbw_epu8(a, kZero, 4));
      s1 = _mm_add_epi16(s1, _mm_mpsadbw_epu8(kMid, kZero, 4));
    }
    Store(pRow + x, _mm_add_epi16(s0, Load(pAbove + x)));
    Store(pRow + x + 8, _mm_add_epi16(s1, Load(pAbove + x + 8)));
  }
}
#endif

}  // namespace LUMEN_LOOKAHEAD_NS
