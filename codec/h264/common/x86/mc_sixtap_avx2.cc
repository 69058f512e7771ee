// Six-tap luma kernels of the AVX2 level: the SSSE3 arithmetic on 256-bit
// registers that hold two rows (or two 8-column halves of a row) at once.
// Raw buffers hold unrounded 16-bit row sums; their row 0 is block row -2.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/mc_kernels.h"
// Computes half- and quarter-sample luma predictions with the filter (1, -5, 20, 20, -5, 1).
// One-direction kernels sum, round, pack and store in a single step. The centre position takes two
// passes through a stack buffer: a raw horizontal kernel writes height + 5 rows of sums, then a
// vertical kernel using the same row stride reads six of them per output row. LumaMc_avx2 picks a
// routine from the fractional vector bits; width 16 gets single-pass templates that keep sliding
// windows in registers, other widths go through g_kpfLumaPos_avx2.
#define LUMEN_LUMA_POS_NS luma_pos_avx2
#include "codec/h264/common/x86/luma_pos_inl.h"

namespace {

using std::ptrdiff_t;

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const void* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// The memcpy keeps the read to exactly four bytes and works at any address.
inline __m128i Load4(const uint8_t* p) {
  int32_t k;
  memcpy(&k, p, 4);
  return _mm_cvtsi32_si128(k);
}
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t k = _mm_cvtsi128_si32(v);
  memcpy(p, &k, 4);
}
inline void Store8(void* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// The cast leaves the upper half undefined until the insert fills it, so both arguments always
// matter to the result.
inline __m256i Pair(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// The low byte of each word weights the even byte of a sample pair: 0x01 is 1 and 0xFB is -5 as a
// signed byte. The samples must be the first maddubs operand, which is read as unsigned, and the
// weights the second.
inline __m256i W01() { return _mm256_set1_epi16(static_cast<int16_t>(0xFB01)); }  // (1, -5)
inline __m256i W23() { return _mm256_set1_epi16(static_cast<int16_t>(0x1414)); }  // (20, 20)
inline __m256i W45() { return _mm256_set1_epi16(static_cast<int16_t>(0x01FB)); }  // (-5, 1)

// Row sums of columns 0..7 of each half, from 16 samples loaded at column -2.
inline __m256i HorSums8x2(__m256i kRows) {
  const __m256i kOuterL = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1, 2, 2, 3, 3, 4, 4,
                                           5, 5, 6, 6, 7, 7, 8);
  const __m256i kMiddle = _mm256_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                           7, 7, 8, 8, 9, 9, 10);
  const __m256i kOuterR = _mm256_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 4, 5, 5, 6, 6, 7, 7, 8,
                                           8, 9, 9, 10, 10, 11, 11, 12);
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(kRows, kOuterL), W01()),
                                           _mm256_maddubs_epi16(_mm256_shuffle_epi8(kRows, kMiddle), W23())),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(kRows, kOuterR), W45()));
}

// 2048 times the sum of the column whose six samples are bytes 8..13 of
// each half, in 32-bit lane 0 of that half.
inline __m256i OddColumnSum2048x2(__m256i kRows) {
  // The taps are the filter times -2 and the madd factor is -1024, so the signs cancel and the
  // scale is 2048. The zero taps drop bytes 0..7, 14 and 15.
  const __m256i kTaps = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -2, 10, -40, -40, 10, -2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, -2, 10, -40, -40, 10, -2, 0, 0);
  const __m256i kPairs = _mm256_madd_epi16(_mm256_maddubs_epi16(kRows, kTaps), _mm256_set1_epi16(-1024));
  // The two partial sums sit in 32-bit lanes 2 and 3; they are moved to lanes 0 and 1, and the
  // shuffle brings the second under the first for the addition.
  const __m256i kHigh = _mm256_unpackhi_epi64(kPairs, kPairs);
  return _mm256_add_epi32(kHigh, _mm256_shuffle_epi32(kHigh, 0x55));
}

// Leaves values outside 0..255 as they are; the unsigned saturating pack that follows does the
// clamping. A flat area of 100 sums to 3200, and (3200 + 16) >> 5 gives 100 back.
inline __m256i Round(__m256i v) { return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5); }

// Both halves' bytes 0..7 as (low 8, high 8) of a 128-bit value.
inline __m128i PackHalves(__m256i v) {
  // The pack works inside each 128-bit half, so the eight wanted bytes end up at the bottom of
  // both halves and have to be joined afterwards.
  const __m256i p = _mm256_packus_epi16(v, v);
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
}

// Vertical sums of 16 lanes: (row a, row b) ... pairs interleaved per lane.
inline __m256i VerSums(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), W01()),
                                           _mm256_maddubs_epi16(_mm256_unpacklo_epi8(c, d), W23())),
                          _mm256_maddubs_epi16(_mm256_unpacklo_epi8(e, f), W45()));
}

// Centre samples from six raw sums per lane, the middle sum with 17 bits.
inline __m256i CentreFromRaw(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
  const __m256i p = _mm256_add_epi16(a, f), q = _mm256_add_epi16(b, e), r = _mm256_add_epi16(c, d);
  const __m256i kThree = _mm256_set1_epi16(3);
  // This is (p - 5q) >> 2. Shifting p - q before subtracting q again keeps each step in range: the
  // result lies between -28050 and 11730.
  const __m256i kA = _mm256_sub_epi16(_mm256_srai_epi16(_mm256_sub_epi16(p, q), 2), q);
  // Carry from the two low bits of kA and r. The sum kA + r can reach 11730 + 21420 = 33150, which
  // overflows a signed lane, so both are shifted first and the lost carry is added back. kT is
  // then exactly (kA + r) >> 2.
  const __m256i kLow =
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_and_si256(kA, kThree), _mm256_and_si256(r, kThree)), 2);
  const __m256i kT = _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(kA, 2), _mm256_srai_epi16(r, 2)), kLow);
  return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(kT, r), _mm256_set1_epi16(32)), 6);
}

// The stride counts bytes, not 16-bit elements, so the pointer is stepped as bytes before casting
// back.
inline const int16_t* RawAt(const int16_t* pRaw, ptrdiff_t iStrideBytes, int32_t y) {
  return reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(pRaw) + iStrideBytes * y);
}

// Centre samples of rows y and y + 1 (halves) over 8 columns from 8-sum raw
// rows of the given stride.
inline __m256i CentreRows8(const int16_t* pRaw, ptrdiff_t iStrideBytes, int32_t y) {
  __m256i w[6];
  for (int i = 0; i < 6; ++i)
    w[i] = Pair(_mm_loadu_si128(reinterpret_cast<const __m128i*>(RawAt(pRaw, iStrideBytes, y + i))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(RawAt(pRaw, iStrideBytes, y + i + 1))));
  return CentreFromRaw(w[0], w[1], w[2], w[3], w[4], w[5]);
}

// Centre samples of one row over 16 columns from 16-sum raw rows.
inline __m256i CentreRow16(const int16_t* pRaw, ptrdiff_t iStrideBytes, int32_t y) {
  __m256i w[6];
  for (int i = 0; i < 6; ++i) w[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(RawAt(pRaw, iStrideBytes, y + i)));
  return CentreFromRaw(w[0], w[1], w[2], w[3], w[4], w[5]);
}

inline __m128i Bytes16(__m256i v) {  // 16 lanes to 16 bytes in order
  // After the pack the 64-bit parts are low, low, high, high; 0xD8 selects parts 0, 2, 1, 3, which
  // puts the 16 bytes in order at the bottom.
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8));
}

// Rows y, y + 1 of 8 (or 4) vertical half samples.
inline __m256i VerRows(const uint8_t* p, ptrdiff_t s, bool four, bool two) {
  __m128i r[7];
  for (int i = 0; i < (two ? 7 : 6); ++i) r[i] = four ? Load4(p + (i - 2) * s) : Load8(p + (i - 2) * s);
  // For a single last row the seventh slot repeats the sixth, so source row y + 4 is never read.
  // The upper half then holds values the caller must not store.
  if (!two) r[6] = r[5];
  __m256i v[6];
  for (int i = 0; i < 6; ++i) v[i] = Pair(r[i], r[i + 1]);
  return Round(VerSums(v[0], v[1], v[2], v[3], v[4], v[5]));
}

}  // namespace

// Writes exactly 5, 9 or 17 bytes per row. For width 17 every destination row must be 16-byte
// aligned, because the first 16 bytes use an aligned store.
void McHorSixTapWidthEq5Or9Or17_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                     int32_t iWidth, int32_t iHeight) {
  const ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  for (int32_t y = 0; y < iHeight; y += 2) {
    const uint8_t* s = pSrc + y * kSrc;
    uint8_t* d = pDst + y * kDst;
    const bool kTwo = y + 1 < iHeight;
    // When only one row is left the second half reloads the same row instead of reading past the
    // filter area.
    const __m256i kLeft = Pair(LoadU(s - 2), LoadU(s + (kTwo ? kSrc : 0) - 2));
    const __m128i kBytes = PackHalves(Round(HorSums8x2(kLeft)));
    if (iWidth < 9) {
      // Two overlapping four-byte stores cover columns 1..4 and 0..3, making five bytes without
      // touching a sixth.
      Store4(d + 1, _mm_srli_si128(kBytes, 1));
      Store4(d, kBytes);
      if (kTwo) {
        Store4(d + kDst + 1, _mm_srli_si128(kBytes, 9));
        Store4(d + kDst, _mm_srli_si128(kBytes, 8));
      }
      continue;
    }
    // Width 9 takes column 8 from the left load. Width 17 switches to the load at column 6, whose
    // bytes 8..13 are columns 14..19, the window of column 16.
    __m256i kOddRows = kLeft;
    __m128i kRight = _mm_setzero_si128();
    if (iWidth > 9) {
      const __m256i r = Pair(LoadU(s + 6), LoadU(s + (kTwo ? kSrc : 0) + 6));
      kRight = PackHalves(Round(HorSums8x2(r)));
      kOddRows = r;
    }
    // (2048 S + 32768) >> 16 = (S + 16) >> 5, saturated to a byte.
    const __m256i kOdd =
        _mm256_srai_epi32(_mm256_add_epi32(OddColumnSum2048x2(kOddRows), _mm256_set1_epi32(32768)), 16);
    // The signed pack to 16 bits followed by the unsigned pack to 8 clamps the value, leaving it
    // in byte 0 of each half.
    const __m256i kOddBytes = _mm256_packus_epi16(_mm256_packs_epi32(kOdd, kOdd), kOdd);
    const int32_t last = iWidth > 9 ? 16 : 8;
    for (int r = 0; r < (kTwo ? 2 : 1); ++r) {
      uint8_t* row = d + r * kDst;
      if (iWidth > 9)
        _mm_store_si128(reinterpret_cast<__m128i*>(row),
                        r == 0 ? _mm_unpacklo_epi64(kBytes, kRight) : _mm_unpackhi_epi64(kBytes, kRight));
      else
        Store8(row, r == 0 ? kBytes : _mm_srli_si128(kBytes, 8));
      row[last] = static_cast<uint8_t>(
          _mm_cvtsi128_si32(r == 0 ? _mm256_castsi256_si128(kOddBytes) : _mm256_extracti128_si256(kOddBytes, 1)));
    }
  }
}

// Writes 16, 8 or 4 bytes per row, for widths above 8, equal to 8 and below 8. The 16-byte stores
// need an aligned destination and stride.
void McHorSixTap_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                      int32_t iHeight) {
  const ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  for (int32_t y = 0; y < iHeight; y += 2) {
    const uint8_t* s = pSrc + y * kSrc;
    uint8_t* d = pDst + y * kDst;
    const bool kTwo = y + 1 < iHeight;
    // A zero step on an odd last row reloads the current row; its second result is computed but
    // not stored.
    const ptrdiff_t kNext = kTwo ? kSrc : 0;
    const __m128i kLeft = PackHalves(Round(HorSums8x2(Pair(LoadU(s - 2), LoadU(s + kNext - 2)))));
    if (iWidth > 8) {
      const __m128i kRight = PackHalves(Round(HorSums8x2(Pair(LoadU(s + 6), LoadU(s + kNext + 6)))));
      _mm_store_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(kLeft, kRight));
      if (kTwo) _mm_store_si128(reinterpret_cast<__m128i*>(d + kDst), _mm_unpackhi_epi64(kLeft, kRight));
    } else if (iWidth == 8) {
      Store8(d, kLeft);
      if (kTwo) Store8(d + kDst, _mm_srli_si128(kLeft, 8));
    } else {
      Store4(d, kLeft);
      if (kTwo) Store4(d + kDst, _mm_srli_si128(kLeft, 8));
    }
  }
}

void McVerSixTap_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                      int32_t iHeight) {
  const ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  // Widths above 8 always write 16 bytes to an aligned row. Narrower blocks handle two rows per
  // pass and write 4 or 8 bytes each.
  if (iWidth > 8) {
    // One row of 16 columns per register: columns 0..7 low, 8..15 high.
    for (int32_t y = 0; y < iHeight; ++y) {
      const uint8_t* p = pSrc + y * kSrc;
      __m256i r[6];
      for (int i = 0; i < 6; ++i) {
        const __m128i row = LoadU(p + (i - 2) * kSrc);
        // Columns 8..15 move to the bottom of the upper half because VerSums reads only the low 8
        // bytes of each half.
        r[i] = Pair(row, _mm_srli_si128(row, 8));
      }
      const __m256i v = Round(VerSums(r[0], r[1], r[2], r[3], r[4], r[5]));
      _mm_store_si128(reinterpret_cast<__m128i*>(pDst + y * kDst), PackHalves(v));
    }
    return;
  }
  const bool kFour = iWidth <= 4;
  for (int32_t y = 0; y < iHeight; y += 2) {
    const bool kTwo = y + 1 < iHeight;
    const __m128i kBytes = PackHalves(VerRows(pSrc + y * kSrc, kSrc, kFour, kTwo));
    uint8_t* d = pDst + y * kDst;
    if (kFour) {
      Store4(d, kBytes);
      if (kTwo) Store4(d + kDst, _mm_srli_si128(kBytes, 8));
    } else {
      Store8(d, kBytes);
      if (kTwo) Store8(d + kDst, _mm_srli_si128(kBytes, 8));
    }
  }
}

// Stores four sums in 8 bytes per row with no padding, the layout McVerSixTapFromRawWidthEq4_avx2
// reads. For every raw kernel iRows must count the rows above and below, so a block of height h
// needs h + 5.
void McHorSixTapRawWidthEq4_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows) {
  const ptrdiff_t kSrc = iSrcStride;
  // Starting two rows up makes raw row 0 the first tap of block row 0.
  pSrc -= 2 * kSrc;
  for (int32_t y = 0; y < iRows; ++y)
    Store8(pRaw + 4 * y, _mm256_castsi256_si128(HorSums8x2(Pair(LoadU(pSrc + y * kSrc - 2), _mm_setzero_si128()))));
}

// Rows are 16 bytes apart and the stores are unaligned, so two rows fit one 256-bit store. An odd
// last row is written alone, so nothing lands past iRows rows.
void McHorSixTapRawWidthEq8_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows) {
  const ptrdiff_t kSrc = iSrcStride;
  pSrc -= 2 * kSrc;
  int32_t y = 0;
  for (; y + 1 < iRows; y += 2)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pRaw + 8 * y),
                        HorSums8x2(Pair(LoadU(pSrc + y * kSrc - 2), LoadU(pSrc + (y + 1) * kSrc - 2))));
  if (y < iRows)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pRaw + 8 * y),
                     _mm256_castsi256_si128(HorSums8x2(Pair(LoadU(pSrc + y * kSrc - 2), _mm_setzero_si128()))));
}

// The two loads overlap: the low half yields columns 0..7 and the high half columns 8..15, in
// order. Rows are 32 bytes apart and pRaw must be 32-byte aligned.
void McHorSixTapRawWidthEq16_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows) {
  const ptrdiff_t kSrc = iSrcStride;
  pSrc -= 2 * kSrc;
  for (int32_t y = 0; y < iRows; ++y) {
    const uint8_t* s = pSrc + y * kSrc;
    _mm256_store_si256(reinterpret_cast<__m256i*>(pRaw + 16 * y), HorSums8x2(Pair(LoadU(s - 2), LoadU(s + 6))));
  }
}

void McHorSixTapRawWidthEq17_avx2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows) {
  const ptrdiff_t kSrc = iSrcStride;
  pSrc -= 2 * kSrc;
  for (int32_t y = 0; y < iRows; ++y) {
    const uint8_t* s = pSrc + y * kSrc;
    int16_t* raw = pRaw + 32 * y;  // 64-byte rows
    const __m256i kRows = Pair(LoadU(s - 2), LoadU(s + 6));
    _mm256_store_si256(reinterpret_cast<__m256i*>(raw), HorSums8x2(kRows));
    // Only the upper half, loaded at column 6, holds the window of column 16. The value is an
    // exact multiple of 2048, so the shift by 11 recovers the unrounded sum. Elements 17..31 of
    // the row stay unwritten.
    raw[16] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(OddColumnSum2048x2(kRows), 1)) >> 11);
  }
}

// Makes two output rows from seven raw rows. With an odd height the last pass also loads one raw
// row beyond the height + 5 written, and its result is dropped.
void McVerSixTapFromRawWidthEq4_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; y += 2) {
    __m256i w[6];
    for (int i = 0; i < 6; ++i) w[i] = Pair(Load8(pRaw + 4 * (y + i)), Load8(pRaw + 4 * (y + i + 1)));
    const __m128i kBytes = PackHalves(CentreFromRaw(w[0], w[1], w[2], w[3], w[4], w[5]));
    Store4(pDst + y * static_cast<ptrdiff_t>(iDstStride), kBytes);
    if (y + 1 < iHeight) Store4(pDst + (y + 1) * static_cast<ptrdiff_t>(iDstStride), _mm_srli_si128(kBytes, 8));
  }
}

// Takes eight-sum raw rows but writes five bytes per row. It steps one row at a time and uses only
// the low half of CentreRows8, so the upper half is discarded each time.
void McVerSixTapFromRawWidthEq5_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    const __m128i kBytes = PackHalves(CentreRows8(pRaw, 16, y));
    uint8_t* d = pDst + y * static_cast<ptrdiff_t>(iDstStride);
    Store4(d + 1, _mm_srli_si128(kBytes, 1));
    Store4(d, kBytes);
  }
}

void McVerSixTapFromRawWidthEq8_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; y += 2) {
    const __m128i kBytes = PackHalves(CentreRows8(pRaw, 16, y));
    Store8(pDst + y * static_cast<ptrdiff_t>(iDstStride), kBytes);
    if (y + 1 < iHeight) Store8(pDst + (y + 1) * static_cast<ptrdiff_t>(iDstStride), _mm_srli_si128(kBytes, 8));
  }
}

// Reads the 32-byte rows of McHorSixTapRawWidthEq16_avx2 and keeps 9 of the 16 results. The two
// overlapping 8-byte stores write columns 1..8 and 0..7, never a tenth byte.
void McVerSixTapFromRawWidthEq9_avx2(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    const __m128i kBytes = Bytes16(CentreRow16(pRaw, 32, y));
    uint8_t* d = pDst + y * static_cast<ptrdiff_t>(iDstStride);
    Store8(d + 1, _mm_srli_si128(kBytes, 1));
    Store8(d, kBytes);
  }
}

// iRawStride is in bytes and must match the horizontal pass: 32 for 16 sums per row, 64 when the
// seventeenth is present. An odd width enables the extra column. Destination rows must be 16-byte
// aligned.
void McVerSixTapFromRawWidthEq16Or17_avx2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                          int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    uint8_t* d = pDst + y * static_cast<ptrdiff_t>(iDstStride);
    if (iWidth & 1) {
      // The last column from the 16 bytes at its sum.
      __m128i w[6];
      // Element 16 of each raw row lands in lane 0. The other lanes may hold unwritten data, so
      // only the lowest byte of the packed result is used.
      for (int i = 0; i < 6; ++i) w[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(RawAt(pRaw, iRawStride, y + i) + 16));
      const __m256i v = CentreFromRaw(_mm256_castsi128_si256(w[0]), _mm256_castsi128_si256(w[1]),
                                      _mm256_castsi128_si256(w[2]), _mm256_castsi128_si256(w[3]),
                                      _mm256_castsi128_si256(w[4]), _mm256_castsi128_si256(w[5]));
      d[16] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(_mm256_packus_epi16(v, v))));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(d), Bytes16(CentreRow16(pRaw, iRawStride, y)));
  }
}

void McCentreHalfSample_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int32_t iWidth, int32_t iHeight) {
  // Height 17 needs 17 + 5 = 22 rows, and 22 * 32 = 704 elements fit in the 768 available. The
  // alignment is required by the aligned stores of the 16- and 17-wide raw kernels.
  alignas(32) int16_t raw[32 * 24];  // up to 22 rows of 64 bytes
  // This branch writes five columns whatever the exact width; eight sums per row are computed
  // because the vertical pass loads whole 128-bit rows.
  if (iWidth <= 8) {
    McHorSixTapRawWidthEq8_avx2(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq5_avx2(raw, pDst, iDstStride, iHeight);
  } else if (iWidth == 9) {
    McHorSixTapRawWidthEq16_avx2(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq9_avx2(raw, pDst, iDstStride, iHeight);
  } else {
    McHorSixTapRawWidthEq17_avx2(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq16Or17_avx2(raw, 64, pDst, iDstStride, iWidth, iHeight);
  }
}


#define POS_ARGS \
  const uint8_t *pSrc, int32_t iSrcStride, uint8_t *pDst, int32_t iDstStride, int32_t iWidth, int32_t iHeight

// Centre position for widths 4, 8 and 16. Each branch pairs a horizontal and a vertical kernel
// that agree on raw row spacing: 8, 16 or 32 bytes. Height 16 needs 21 rows, or 336 of the 384
// elements at the widest spacing.
void McLumaPos22_avx2(POS_ARGS) {
  alignas(32) int16_t raw[16 * 24];  // 768 bytes
  if (iWidth < 8) {
    McHorSixTapRawWidthEq4_avx2(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq4_avx2(raw, pDst, iDstStride, iHeight);
  } else if (iWidth == 8) {
    McHorSixTapRawWidthEq8_avx2(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq8_avx2(raw, pDst, iDstStride, iHeight);
  } else {
    McHorSixTapRawWidthEq16_avx2(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq16Or17_avx2(raw, 32, pDst, iDstStride, iWidth, iHeight);
  }
}

LUMEN_LUMA_POS_TABLE(g_kpfLumaPos_avx2, McHorSixTap_avx2, McVerSixTap_avx2, McLumaPos22_avx2, McLumaPos00_ssse3);

#undef POS_ARGS

namespace {

// Operands of a 16-wide position, each one row of 16 samples at block row y:
// the full samples at (0, 0), (1, 0) or (0, 1), the horizontal half samples
// of row y or y + 1, the vertical ones at column 0 or 1, and the centre.
enum class Op { kNone, kFull, kFullRight, kFullDown, kH, kHDown, kV, kVRight, kJ };

constexpr bool IsV(Op o) { return o == Op::kV || o == Op::kVRight; }

// 16 samples widened to 16-bit lanes in order.
inline __m256i Widen(const uint8_t* p) { return _mm256_cvtepu8_epi16(LoadU(p)); }

// Unrounded vertical six-tap sums from six widened rows.
inline __m256i VerSums16(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
  const __m256i kOuter = _mm256_add_epi16(a, f);
  const __m256i kInner = _mm256_mullo_epi16(_mm256_add_epi16(c, d), _mm256_set1_epi16(20));
  const __m256i kNear = _mm256_mullo_epi16(_mm256_add_epi16(b, e), _mm256_set1_epi16(5));
  return _mm256_sub_epi16(_mm256_add_epi16(kOuter, kInner), kNear);
}

// Unrounded horizontal sums of the 16 samples of the row at p.
inline __m256i HorRaw16(const uint8_t* p) { return HorSums8x2(Pair(LoadU(p - 2), LoadU(p + 6))); }

// One pass over the rows: sliding windows of six horizontal sums (for the
// centre) and six widened rows (for the vertical half samples), so every
// source row is filtered once, and the average taken before the store.
template <Op A, Op B>
void Fused16(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  constexpr bool kCentre = A == Op::kJ || B == Op::kJ;
  constexpr bool kVertical = IsV(A) || IsV(B);
  constexpr int kVCol = (A == Op::kVRight || B == Op::kVRight) ? 1 : 0;
  const ptrdiff_t kS = iSrcStride;
  // Windows of rows y - 2 .. y + 3, in separate variables so that they stay
  // in registers.
  __m256i h0{}, h1{}, h2{}, h3{}, h4{}, h5{};
  __m256i v0{}, v1{}, v2{}, v3{}, v4{}, v5{};
  if constexpr (kCentre) {
    // Slot 0 is left empty because the loop shifts before it loads: at y = 0 these five rows, -2
    // to 2, move to slots 0..4 and row 3 fills slot 5.
    h1 = HorRaw16(pSrc - 2 * kS);
    h2 = HorRaw16(pSrc - kS);
    h3 = HorRaw16(pSrc);
    h4 = HorRaw16(pSrc + kS);
    h5 = HorRaw16(pSrc + 2 * kS);
  }
  if constexpr (kVertical) {
    v1 = Widen(pSrc + kVCol - 2 * kS);
    v2 = Widen(pSrc + kVCol - kS);
    v3 = Widen(pSrc + kVCol);
    v4 = Widen(pSrc + kVCol + kS);
    v5 = Widen(pSrc + kVCol + 2 * kS);
  }
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* r = pSrc + y * kS;
    if constexpr (kCentre) {
      // The moves must run from the oldest slot up, or one row would be copied through the whole
      // window. Afterwards h2 is row y and h3 is row y + 1.
      h0 = h1, h1 = h2, h2 = h3, h3 = h4, h4 = h5;
      h5 = HorRaw16(r + 3 * kS);
    }
    if constexpr (kVertical) {
      v0 = v1, v1 = v2, v2 = v3, v3 = v4, v4 = v5;
      v5 = Widen(r + kVCol + 3 * kS);
    }
    // Operand o of row y as 16-bit lanes (full samples widened).
    auto lanes = [&](Op o) -> __m256i {
      switch (o) {
        case Op::kFull: return Widen(r);
        case Op::kFullRight: return Widen(r + 1);
        case Op::kFullDown: return Widen(r + kS);
        // With a centre operand the row's sum is already in the window, so it only needs rounding;
        // otherwise it is filtered here.
        case Op::kH: return Round(kCentre ? h2 : HorRaw16(r));
        case Op::kHDown: return Round(kCentre ? h3 : HorRaw16(r + kS));
        case Op::kV:
        case Op::kVRight: return Round(VerSums16(v0, v1, v2, v3, v4, v5));
        default: return CentreFromRaw(h0, h1, h2, h3, h4, h5);
      }
    };
    __m128i kOut;
    if constexpr (B == Op::kNone) {
      kOut = Bytes16(lanes(A));
    } else {
      // Both operands packed at once: A in the low 16 bytes, B in the high.
      const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(lanes(A), lanes(B)), 0xD8);
      kOut = _mm_avg_epu8(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + y * static_cast<ptrdiff_t>(iDstStride)), kOut);
  }
}

// Adapts the template to the table's function type; the width is ignored because 16 columns are
// always written.
template <Op A, Op B>
void Pos16(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t /*iWidth*/,
           int32_t iHeight) {
  Fused16<A, B>(pSrc, iSrcStride, pDst, iDstStride, iHeight);
}

// The 16-wide positions, indexed as g_kpfLumaPos_avx2.
const PLumaPosFunc kLumaPos16[16] = {
    McLumaPos00_ssse3,          Pos16<Op::kFull, Op::kV>,     Pos16<Op::kV, Op::kNone>, Pos16<Op::kFullDown, Op::kV>,
    Pos16<Op::kFull, Op::kH>,   Pos16<Op::kH, Op::kV>,        Pos16<Op::kV, Op::kJ>,    Pos16<Op::kHDown, Op::kV>,
    Pos16<Op::kH, Op::kNone>,   Pos16<Op::kH, Op::kJ>,        Pos16<Op::kJ, Op::kNone>, Pos16<Op::kHDown, Op::kJ>,
    Pos16<Op::kFullRight, Op::kH>, Pos16<Op::kH, Op::kVRight>, Pos16<Op::kVRight, Op::kJ>, Pos16<Op::kHDown, Op::kVRight>,
};

}  // namespace

void LumaMc_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                 int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  // Only the fractional bits are used, so pSrc must already include the whole-sample offset. The
  // mask also suits negative vectors: -1 gives 3, three quarters past the sample to the left.
  // Vector (5, 7) selects 4 * 1 + 3 = 7.
  const int kiPos = 4 * (iMvX & 3) + (iMvY & 3);
  (iWidth == 16 ? kLumaPos16 : g_kpfLumaPos_avx2)[kiPos](pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}
