/*
 * Filters whole rows of 8-bit samples into horizontal, vertical and centre half-sample planes in
 * one pass, sixteen aligned columns at a time. Build moves its pointers back to a 16-byte
 * boundary, then slides a window of three blocks along the row, so each block's vertical sums are
 * formed once per row. Those unrounded sums give the vertical plane and are filtered again
 * horizontally for the centre plane, while the source row itself gives the horizontal plane.
 * Output uses non-temporal stores, fenced once at the end.
 */
#pragma once
// Whole-row builder of the three half-sample planes on 16-column blocks,
// shared by the SSE2 (shifts and adds), SSSE3 and AVX (byte-pair
// multiply-adds) forms. Each unit includes it once with its own flags.
#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <cstddef>
#include <cstdint>

namespace LUMEN_HSP_NS {

// Bytes lo[N..15] followed by hi[0..N-1].
template <int N>
inline __m128i Align(__m128i hi, __m128i lo) {
#if defined(__SSSE3__)
  return _mm_alignr_epi8(hi, lo, N);
#else
  // Both shifts fill with zeros, so the OR only joins: for N = 2, lo[2..15] land in bytes 0..13
  // and hi[0..1] in bytes 14 and 15.
  return _mm_or_si128(_mm_srli_si128(lo, N), _mm_slli_si128(hi, 16 - N));
#endif
}

inline __m128i LoadA(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
// Needs a 16-byte aligned address and is weakly ordered; Build's closing fence orders these
// stores.
inline void Stream(uint8_t* p, __m128i v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }

// q0 + q5 - 5 (q1 + q4) + 20 (q2 + q3) from the pair sums p1, p2, p3.
inline __m128i TapsFromPairs(__m128i p1, __m128i p2, __m128i p3) {
  // p1 - p2 - 4 (p2 - p3) + 16 p3 equals p1 - 5 p2 + 20 p3 without a multiply. From bytes the
  // result spans -2550..10710, well inside 16 bits.
  return _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(p1, p2), _mm_slli_epi16(_mm_sub_epi16(p2, p3), 2)),
                       _mm_slli_epi16(p3, 4));
}

inline __m128i Round5(__m128i v) {
#if defined(__SSSE3__)
  // The rounding high multiply gives (v * 1024 + 2^14) >> 15, which is (v + 16) >> 5; v = 48 gives
  // 2 in either form.
  return _mm_mulhrs_epi16(v, _mm_set1_epi16(1024));
#else
  return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
#endif
}

// Vertical six-tap sums of a 16-column block: columns 0..7 and 8..15.
struct Sums {
  // Kept signed, unrounded and unclipped, because the centre samples are rounded only once, after
  // the second filter.
  __m128i lo, hi;
};

inline Sums Vertical(const uint8_t* p, std::ptrdiff_t s) {
  const __m128i a = LoadA(p - 2 * s), b = LoadA(p - s), c = LoadA(p), d = LoadA(p + s), e = LoadA(p + 2 * s),
                f = LoadA(p + 3 * s);
#if defined(__SSSE3__)
  // The low byte multiplies the first sample of each interleaved pair and the high byte the
  // second, so a gets 1 and b gets -5. The largest pair sum, 2 * 20 * 255 = 10200, cannot
  // saturate.
  const __m128i kW01 = _mm_set1_epi16(static_cast<int16_t>(0xFB01));  // (1, -5)
  const __m128i kW23 = _mm_set1_epi16(static_cast<int16_t>(0x1414));  // (20, 20)
  const __m128i kW45 = _mm_set1_epi16(static_cast<int16_t>(0x01FB));  // (-5, 1)
  Sums v;
  v.lo = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), kW01),
                                     _mm_maddubs_epi16(_mm_unpacklo_epi8(c, d), kW23)),
                       _mm_maddubs_epi16(_mm_unpacklo_epi8(e, f), kW45));
  v.hi = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), kW01),
                                     _mm_maddubs_epi16(_mm_unpackhi_epi8(c, d), kW23)),
                       _mm_maddubs_epi16(_mm_unpackhi_epi8(e, f), kW45));
  return v;
#else
  const __m128i z = _mm_setzero_si128();
  auto half = [&](auto unpack) {
    const __m128i p1 = _mm_add_epi16(unpack(a, z), unpack(f, z));
    const __m128i p2 = _mm_add_epi16(unpack(b, z), unpack(e, z));
    const __m128i p3 = _mm_add_epi16(unpack(c, z), unpack(d, z));
    return TapsFromPairs(p1, p2, p3);
  };
  return Sums{half([](__m128i x, __m128i y) { return _mm_unpacklo_epi8(x, y); }),
              half([](__m128i x, __m128i y) { return _mm_unpackhi_epi8(x, y); })};
#endif
}

// Centre samples of 8 columns from the sums a (8 before), b (these) and c
// (8 after). t1 - p2 + p3 may leave 16 bits, so its quarter is formed from
// the quarters and low bits of (t1 - p2) and p3.
inline __m128i Centre8(__m128i a, __m128i b, __m128i c) {
  // Word shifts pair column i - 2 with i + 3, i - 1 with i + 2, and i with i + 1, borrowing two
  // columns from a and three from c.
  const __m128i p1 = _mm_add_epi16(Align<12>(b, a), Align<6>(c, b));
  const __m128i p2 = _mm_add_epi16(Align<14>(b, a), Align<4>(c, b));
  const __m128i p3 = _mm_add_epi16(b, Align<2>(c, b));
  const __m128i kThree = _mm_set1_epi16(3);
  // (p1 - 5 p2 + 20 p3) / 16 is rewritten as ((p1 - p2) / 4 - p2 + p3) / 4 + p3, so the
  // intermediates fit. A flat 255 block has sums of 8160 and pairs of 16320: kA is -16320, kT3 is
  // 16320, and the result is 255.
  const __m128i kA = _mm_sub_epi16(_mm_srai_epi16(_mm_sub_epi16(p1, p2), 2), p2);
  // Restores the carry lost by quartering kA and p3 apart: with both 3, the quarters are 0 and 0,
  // the low bits give 6 >> 2 = 1.
  const __m128i kLow = _mm_srai_epi16(_mm_add_epi16(_mm_and_si128(kA, kThree), _mm_and_si128(p3, kThree)), 2);
  const __m128i kT3 =
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(kA, 2), _mm_srai_epi16(p3, 2)), kLow), p3);
#if defined(__SSSE3__)
  return _mm_mulhrs_epi16(kT3, _mm_set1_epi16(512));
#else
  return _mm_srai_epi16(_mm_add_epi16(kT3, _mm_set1_epi16(32)), 6);
#endif
}

// Horizontal half samples of the 16 columns of r, with the blocks before
// (l) and after (n) it.
inline __m128i Horizontal16(__m128i l, __m128i r, __m128i n) {
#if defined(__SSSE3__)
  // Multiply-add works on adjacent byte pairs, so one pass yields just the even columns; the odd
  // ones repeat it with every input shifted one byte further.
  const __m128i kW01 = _mm_set1_epi16(static_cast<int16_t>(0xFB01));
  const __m128i kW23 = _mm_set1_epi16(static_cast<int16_t>(0x1414));
  const __m128i kW45 = _mm_set1_epi16(static_cast<int16_t>(0x01FB));
  const __m128i kEven = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(Align<14>(r, l), kW01),
                                                    _mm_maddubs_epi16(r, kW23)),
                                      _mm_maddubs_epi16(Align<2>(n, r), kW45));
  const __m128i kOdd = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(Align<15>(r, l), kW01),
                                                   _mm_maddubs_epi16(Align<1>(n, r), kW23)),
                                     _mm_maddubs_epi16(Align<3>(n, r), kW45));
  const __m128i kPacked = _mm_packus_epi16(Round5(kEven), Round5(kOdd));
  // Packing leaves even columns in bytes 0..7 and odd ones in 8..15; the shuffle interleaves them
  // back into column order.
  return _mm_shuffle_epi8(kPacked, _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
#else
  const __m128i z = _mm_setzero_si128();
  const __m128i kL = _mm_unpackhi_epi8(l, z), kR0 = _mm_unpacklo_epi8(r, z), kR1 = _mm_unpackhi_epi8(r, z),
                kN = _mm_unpacklo_epi8(n, z);
  auto eight = [](__m128i a, __m128i b, __m128i c) {
    const __m128i p1 = _mm_add_epi16(Align<12>(b, a), Align<6>(c, b));
    const __m128i p2 = _mm_add_epi16(Align<14>(b, a), Align<4>(c, b));
    const __m128i p3 = _mm_add_epi16(b, Align<2>(c, b));
    return Round5(TapsFromPairs(p1, p2, p3));
  };
  return _mm_packus_epi16(eight(kL, kR0, kR1), eight(kR0, kR1, kN));
#endif
}

inline void Build(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                  int32_t iWidth, int32_t iHeight) {
  // The offset of pSrc is applied to all four pointers, so the three outputs must share its
  // alignment, and the stride must be a multiple of 16. With m = 8 and width 20, (20 + 8 + 15) >>
  // 4 = 2 blocks are written whole, including columns outside the requested width.
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(reinterpret_cast<uintptr_t>(pSrc) & 15);
  const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(iStride);
  const int32_t kBlocks = static_cast<int32_t>((iWidth + m + 15) >> 4);
  pHor -= m;
  pVer -= m;
  pCentre -= m;
  pSrc -= m;
  const __m128i z = _mm_setzero_si128();
  do {
    Sums prev{z, z}, cur = Vertical(pSrc, s);
    __m128i prevRow = z, curRow = LoadA(pSrc);
    Stream(pVer, _mm_packus_epi16(Round5(cur.lo), Round5(cur.hi)));
    for (int32_t k = 0; k < kBlocks; ++k) {
      const std::ptrdiff_t x = 16 * static_cast<std::ptrdiff_t>(k);
      Sums next{z, z};
      __m128i nextRow = z;
      // The last block has no successor to load, which keeps reads inside the rounded-up span.
      if (k + 1 < kBlocks) {
        next = Vertical(pSrc + x + 16, s);
        nextRow = LoadA(pSrc + x + 16);
        Stream(pVer + x + 16, _mm_packus_epi16(Round5(next.lo), Round5(next.hi)));
      }
      Stream(pCentre + x, _mm_packus_epi16(Centre8(prev.hi, cur.lo, cur.hi), Centre8(cur.lo, cur.hi, next.lo)));
      Stream(pHor + x, Horizontal16(prevRow, curRow, nextRow));
      prev = cur;
      cur = next;
      prevRow = curRow;
      curRow = nextRow;
    }
    pHor += s;
    pVer += s;
    pCentre += s;
    pSrc += s;
  } while (--iHeight > 0);
  // Makes the streamed planes visible before any store that follows.
  _mm_sfence();
}

}  // namespace LUMEN_HSP_NS
