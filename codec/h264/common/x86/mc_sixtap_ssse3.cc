// Six-tap luma kernels of the SSSE3 level on byte-pair multiply-adds: the
// rounded horizontal and vertical half samples, and the centre sample in two
// passes through a buffer of raw (unrounded 16-bit) row sums whose row 0 is
// block row -2.
#include <pmmintrin.h>
#include <tmmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/mc_kernels.h"
// Computes H.264 luma half samples with the taps (1, -5, 20, 20, -5, 1), eight 16-bit sums at a
// time. The rounded horizontal and vertical kernels go from sums through (S + 16) >> 5 to
// saturated bytes. Centre samples need two passes: unrounded horizontal sums are stored for five
// more rows than the block has, then filtered vertically and rounded once at the end. The passes
// meet only in the caller's raw buffer, so the raw pass has to run first and both must use the
// same row stride. LumaMc_ssse3 selects a kernel by the quarter-sample fractions of the vector.
#define LUMEN_LUMA_POS_NS luma_pos_ssse3
#include "codec/h264/common/x86/luma_pos_inl.h"

namespace {

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Goes through memcpy because p may have any alignment; the upper 12 bytes of the result are zero.
inline __m128i Load4(const uint8_t* p) {
  int32_t k;
  memcpy(&k, p, 4);
  return _mm_cvtsi32_si128(k);
}
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t k = _mm_cvtsi128_si32(v);
  memcpy(p, &k, 4);
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// The three weight vectors hold a signed byte pair per 16-bit lane, low byte first, so they must
// be the second operand of maddubs, whose first operand is the unsigned samples. The largest pair,
// 20 * 255 * 2 = 10200, is far from its 16-bit saturation.
inline __m128i W01() { return _mm_set1_epi16(static_cast<int16_t>(0xFB01)); }  // (1, -5)
inline __m128i W23() { return _mm_set1_epi16(static_cast<int16_t>(0x1414)); }  // (20, 20)
inline __m128i W45() { return _mm_set1_epi16(static_cast<int16_t>(0x01FB)); }  // (-5, 1)

// Row sums of columns 0..7 from 16 samples loaded at column -2.
inline __m128i HorSums8(__m128i kRow) {
  // Each lane takes two neighbouring samples. Lane 0 (column 0) gets bytes 0,1 then 2,3 then 4,5
  // from the three shuffles, which are columns -2..3. Lane 7 ends at byte 12, so bytes 13..15 are
  // loaded but not used here. A sum lies in -2550..10710 and fits 16 bits.
  const __m128i kOuterL = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
  const __m128i kMiddle = _mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10);
  const __m128i kOuterR = _mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12);
  return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(kRow, kOuterL), W01()),
                                     _mm_maddubs_epi16(_mm_shuffle_epi8(kRow, kMiddle), W23())),
                       _mm_maddubs_epi16(_mm_shuffle_epi8(kRow, kOuterR), W45()));
}

// The sum of the one column whose six samples are bytes 8..13 of kRow,
// times 2048, in the low 32-bit lane: a multiply-add by -2 times the taps,
// then of the 16-bit pairs by -1024.
inline __m128i OddColumnSum2048(__m128i kRow) {
  // The -2 in the taps and the -1024 cancel in sign and multiply to 2048. Bytes 14 and 15 have
  // weight zero, so the last 16-bit pair adds nothing to lane 3.
  const __m128i kTaps = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -2, 10, -40, -40, 10, -2, 0, 0);
  const __m128i kPairs = _mm_madd_epi16(_mm_maddubs_epi16(kRow, kTaps), _mm_set1_epi16(-1024));
  const __m128i kHigh = _mm_unpackhi_epi64(kPairs, kPairs);  // lanes 2, 3
  // Lane 2 holds the first four taps and lane 3 the last two; 0x55 repeats lane 3 so that the low
  // lane becomes the whole sum. Its largest value, 10710 * 2048 = 21934080, fits 32 bits.
  return _mm_add_epi32(kHigh, _mm_shuffle_epi32(kHigh, 0x55));
}

// The rounded sample of that column in the low byte: the upper half of
// 2048 (S + 16) is (S + 16) >> 5.
inline uint8_t OddColumnSample(__m128i kRow) {
  // 32768 is 16 * 2048, the rounding term at this scale. Six samples of 255 give S = 8160, and
  // (8160 + 16) >> 5 = 255. The two packs then clamp to 0..255.
  const __m128i v = _mm_srai_epi32(_mm_add_epi32(OddColumnSum2048(kRow), _mm_set1_epi32(32768)), 16);
  return static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), v)));
}

// The exact raw sum of that column.
inline int16_t OddColumnRaw(__m128i kRow) {
  // The low 11 bits are zero because the value is a multiple of 2048, so the arithmetic shift is
  // an exact division for negative sums too.
  return static_cast<int16_t>(_mm_cvtsi128_si32(OddColumnSum2048(kRow)) >> 11);
}

// The result can still lie outside 0..255: S = -2550 gives -80 and S = 10710 gives 335. Callers
// rely on the unsigned saturation of packus to clamp it.
inline __m128i Round(__m128i kSums) { return _mm_srai_epi16(_mm_add_epi16(kSums, _mm_set1_epi16(16)), 5); }

// Vertical sums of 8 columns from rows p - 2s .. p + 3s, 8 bytes each.
inline __m128i VerSums8(const uint8_t* p, std::ptrdiff_t s) {
  // Interleaving two rows puts vertically adjacent samples into one byte pair, so the same weights
  // serve as in the horizontal case.
  return _mm_add_epi16(
      _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(Load8(p - 2 * s), Load8(p - s)), W01()),
                    _mm_maddubs_epi16(_mm_unpacklo_epi8(Load8(p), Load8(p + s)), W23())),
      _mm_maddubs_epi16(_mm_unpacklo_epi8(Load8(p + 2 * s), Load8(p + 3 * s)), W45()));
}

// As VerSums8 but reading 4 bytes per row, so nothing right of a 4-wide block is touched; the sums
// are in lanes 0..3.
inline __m128i VerSums4(const uint8_t* p, std::ptrdiff_t s) {
  return _mm_add_epi16(
      _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(Load4(p - 2 * s), Load4(p - s)), W01()),
                    _mm_maddubs_epi16(_mm_unpacklo_epi8(Load4(p), Load4(p + s)), W23())),
      _mm_maddubs_epi16(_mm_unpacklo_epi8(Load4(p + 2 * s), Load4(p + 3 * s)), W45()));
}

// Centre samples from six raw sums per lane (rows y-2 .. y+3): the
// three-step second pass, its middle sum formed with 17 bits through the
// quarters and low bits of its two parts.
inline __m128i CentreFromRaw(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // The taps are symmetric, so rows are added in mirrored pairs. A pair of raw sums lies in
  // -5100..21420 and fits 16 bits. The steps below amount to (p - 5q + 20r + 512) >> 10, since
  // each floor shift nests exactly.
  const __m128i p = _mm_add_epi16(a, f), q = _mm_add_epi16(b, e), r = _mm_add_epi16(c, d);
  const __m128i kThree = _mm_set1_epi16(3);
  // kA is (p - 5q) >> 2, built as ((p - q) >> 2) - q so that 5q is never formed, which could reach
  // 107100.
  const __m128i kA = _mm_sub_epi16(_mm_srai_epi16(_mm_sub_epi16(p, q), 2), q);
  // kA + r can overflow 16 bits: p = r = 21420 and q = -5100 give 11730 + 21420 = 33150. Shifting
  // both parts first and adding the carry of their low two bits yields the same floor, here 2932 +
  // 5355 + 0 = 8287.
  const __m128i kLow = _mm_srai_epi16(_mm_add_epi16(_mm_and_si128(kA, kThree), _mm_and_si128(r, kThree)), 2);
  const __m128i kT = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(kA, 2), _mm_srai_epi16(r, 2)), kLow);
  // For a flat area of 255 the raw sums are 8160, p = q = r = 16320, kT is 0, and (16320 + 32) >>
  // 6 = 255. Out-of-range results are left to the caller's packus.
  return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(kT, r), _mm_set1_epi16(32)), 6);
}

// iRawStride counts bytes, not sums, hence the trip through a byte pointer; 48 means 24 sums per
// row.
inline const int16_t* RawRow(const int16_t* pRaw, int32_t iRawStride, int32_t y) {
  return reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(pRaw) +
                                          static_cast<std::ptrdiff_t>(iRawStride) * y);
}
inline int16_t* RawRow(int16_t* pRaw, int32_t iRawStride, int32_t y) {
  return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(pRaw) + static_cast<std::ptrdiff_t>(iRawStride) * y);
}

// Centre samples of 8 columns of rows 0..h-1 from raw rows 0..h+4.
void CentreStrip8(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride, int32_t iHeight,
                  int32_t iColumns) {
  // The window in separate variables, so that it stays in registers.
  auto row = [&](int32_t i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(RawRow(pRaw, iRawStride, i))); };
  // The loads are aligned, so pRaw must be 16-byte aligned and the raw stride a multiple of 16.
  // Five rows are primed here and one more is loaded per output row.
  __m128i w0 = row(0), w1 = row(1), w2 = row(2), w3 = row(3), w4 = row(4);
  for (int32_t y = 0; y < iHeight; ++y) {
    const __m128i w5 = row(y + 5);
    const __m128i v = CentreFromRaw(w0, w1, w2, w3, w4, w5);
    const __m128i kBytes = _mm_packus_epi16(v, v);
    uint8_t* d = pDst + static_cast<std::ptrdiff_t>(y) * iDstStride;
    // Any column count other than 8 is treated as 5. Two overlapping 4-byte stores cover it
    // without writing bytes 5..7, which an 8-byte store would do.
    if (iColumns == 8) {
      Store8(d, kBytes);
    } else {  // 5 columns: 1..4, then 0..3
      Store4(d + 1, _mm_srli_si128(kBytes, 1));
      Store4(d, kBytes);
    }
    // The window slides up one row; the assignments must run in this order, as each takes its
    // neighbour's value before that is replaced.
    w0 = w1, w1 = w2, w2 = w3, w3 = w4, w4 = w5;
  }
}

}  // namespace

void McHorSixTapWidthEq5Or9Or17_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                      int32_t iWidth, int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  // Handled as width 5: two 4-byte stores that overlap in columns 1..3. Rows go one at a time, so
  // odd heights work, but the loop tests at the end and needs a height of at least 1.
  if (iWidth < 9) {
    do {
      const __m128i v = Round(HorSums8(LoadU(pSrc - 2)));
      const __m128i kBytes = _mm_packus_epi16(v, v);
      Store4(pDst, kBytes);
      Store4(pDst + 1, _mm_srli_si128(kBytes, 1));
      pSrc += kSrc;
      pDst += kDst;
    } while (--iHeight > 0);
    return;
  }
  if (iWidth == 9) {
    do {
      // Rows are done in pairs here and for width 17, so the height must be even and positive; an
      // odd one would write an extra row.
      for (int r = 0; r < 2; ++r) {
        const __m128i kRow = LoadU(pSrc + r * kSrc - 2);
        const __m128i v = Round(HorSums8(kRow));
        Store8(pDst + r * kDst, _mm_packus_epi16(v, v));
        // Bytes 8..13 of a row loaded at column -2 are columns 6..11, the six taps of column 8, so
        // no second load is needed.
        pDst[r * kDst + 8] = OddColumnSample(kRow);
      }
      pSrc += 2 * kSrc;
      pDst += 2 * kDst;
      iHeight -= 2;
    } while (iHeight > 0);
    return;
  }
  do {
    for (int r = 0; r < 2; ++r) {
      const __m128i kLeft = LoadU(pSrc + r * kSrc - 2);
      const __m128i kRight = LoadU(pSrc + r * kSrc + 6);
      // An aligned store: for width 17 the destination and its stride must be multiples of 16.
      _mm_store_si128(reinterpret_cast<__m128i*>(pDst + r * kDst),
                      _mm_packus_epi16(Round(HorSums8(kLeft)), Round(HorSums8(kRight))));
      // kRight starts at column 6, so its bytes 8..13 are columns 14..19, the taps of column 16.
      pDst[r * kDst + 16] = OddColumnSample(kRight);
    }
    pSrc += 2 * kSrc;
    pDst += 2 * kDst;
    iHeight -= 2;
  } while (iHeight > 0);
}

void McVerSixTap_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  if (iWidth <= 4) {
    for (int32_t y = 0; y < iHeight; ++y) {
      const __m128i v = Round(VerSums4(pSrc + y * kSrc, kSrc));
      Store4(pDst + y * kDst, _mm_packus_epi16(v, v));
    }
    return;
  }
  // Works in whole strips of 8 columns, so widths above 4 must be multiples of 8, or bytes right
  // of the block are written. Two rows above and three below the block are read.
  for (int32_t x = 0; x < iWidth; x += 8)
    for (int32_t y = 0; y < iHeight; ++y) {
      const __m128i v = Round(VerSums8(pSrc + y * kSrc + x, kSrc));
      Store8(pDst + y * kDst + x, _mm_packus_epi16(v, v));
    }
}

void McHorSixTapRawWidthEq8_ssse3(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                  int32_t iRows) {
  const std::ptrdiff_t kSrc = iSrcStride;
  // The vertical pass needs two rows above the block and three below, so callers ask for height +
  // 5 rows. The raw rows must be 16-byte aligned.
  pSrc -= 2 * kSrc;
  for (int32_t y = 0; y < iRows; ++y)
    _mm_store_si128(reinterpret_cast<__m128i*>(RawRow(pRaw, iRawStride, y)), HorSums8(LoadU(pSrc + y * kSrc - 2)));
}

void McHorSixTapRawWidthEq9Or17_ssse3(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                      int32_t iWidth, int32_t iRows) {
  const std::ptrdiff_t kSrc = iSrcStride;
  pSrc -= 2 * kSrc;
  for (int32_t y = 0; y < iRows; ++y) {
    int16_t* raw = RawRow(pRaw, iRawStride, y);
    const __m128i kLeft = LoadU(pSrc + y * kSrc - 2);
    _mm_store_si128(reinterpret_cast<__m128i*>(raw), HorSums8(kLeft));
    if (iWidth == 9) {
      // Written singly so that a row ends at sum 8; the same holds for sum 16 below. Any width
      // other than 9 takes the 17 path.
      raw[8] = OddColumnRaw(kLeft);
    } else {
      const __m128i kRight = LoadU(pSrc + y * kSrc + 6);
      _mm_store_si128(reinterpret_cast<__m128i*>(raw + 8), HorSums8(kRight));
      raw[16] = OddColumnRaw(kRight);
    }
  }
}

void McVerSixTapFromRawWidthEq5_ssse3(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                      int32_t iHeight) {
  CentreStrip8(pRaw, iRawStride, pDst, iDstStride, iHeight, 5);
}

void McVerSixTapFromRaw_ssse3(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight) {
  // For widths 9 and 17, x is 8 or 16, so raw + x stays 16-byte aligned. Lane 0 alone is kept, and
  // the width left over is a multiple of 8 for the strips below.
  if (iWidth & 1) {
    // The last column alone, from the aligned load at its sum.
    const int32_t x = iWidth - 1;
    for (int32_t y = 0; y < iHeight; ++y) {
      __m128i w[6];
      for (int i = 0; i < 6; ++i)
        w[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(RawRow(pRaw, iRawStride, y + i) + x));
      const __m128i v = CentreFromRaw(w[0], w[1], w[2], w[3], w[4], w[5]);
      pDst[static_cast<std::ptrdiff_t>(y) * iDstStride + x] =
          static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
    }
    --iWidth;
  }
  for (int32_t x = 0; x < iWidth; x += 8) CentreStrip8(pRaw + x, iRawStride, pDst + x, iDstStride, iHeight, 8);
}

void McCentreHalfSample_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight) {
  // Row length 48 is the smallest multiple of 16 that holds 17 sums (34 bytes). 24 rows cover
  // height 17 plus 5, and limit the height to 19.
  alignas(16) int16_t raw[24 * 24];  // 48-byte rows
  if (iWidth < 6) {
    McHorSixTapRawWidthEq8_ssse3(pSrc, iSrcStride, raw, 48, iHeight + 5);
    McVerSixTapFromRawWidthEq5_ssse3(raw, 48, pDst, iDstStride, iHeight);
  } else {
    McHorSixTapRawWidthEq9Or17_ssse3(pSrc, iSrcStride, raw, 48, iWidth, iHeight + 5);
    McVerSixTapFromRaw_ssse3(raw, 48, pDst, iDstStride, iWidth, iHeight);
  }
}

void McHorSixTap_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* s = pSrc + y * kSrc;
    uint8_t* d = pDst + y * kDst;
    const __m128i v = Round(HorSums8(LoadU(s - 2)));
    if (iWidth > 8) {
      // The widest form stores aligned, so the destination rows must be 16-byte aligned; the 8 and
      // 4 forms have no such need.
      _mm_store_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, Round(HorSums8(LoadU(s + 6)))));
    } else if (iWidth == 8) {
      Store8(d, _mm_packus_epi16(v, v));
    } else {
      Store4(d, _mm_packus_epi16(v, v));
    }
  }
}

void McHorSixTapRawWidthEq4_ssse3(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRows) {
  const std::ptrdiff_t kSrc = iSrcStride;
  pSrc -= 2 * kSrc;
  // Rows are packed 4 sums (8 bytes) apart with no padding; the upper four sums are dropped.
  // McVerSixTapFromRawWidthEq4_ssse3 depends on this layout.
  for (int32_t y = 0; y < iRows; ++y) Store8(reinterpret_cast<uint8_t*>(pRaw + 4 * y), HorSums8(LoadU(pSrc + y * kSrc - 2)));
}

void McVerSixTapFromRawWidthEq4_ssse3(const int16_t* pRaw, uint8_t* pDst, int32_t iDstStride, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    __m128i w[6];
    for (int i = 0; i < 6; ++i) w[i] = Load8(reinterpret_cast<const uint8_t*>(pRaw + 4 * (y + i)));
    const __m128i v = CentreFromRaw(w[0], w[1], w[2], w[3], w[4], w[5]);
    Store4(pDst + static_cast<std::ptrdiff_t>(y) * iDstStride, _mm_packus_epi16(v, v));
  }
}

#define POS_ARGS \
  const uint8_t *pSrc, int32_t iSrcStride, uint8_t *pDst, int32_t iDstStride, int32_t iWidth, int32_t iHeight

void McLumaPos22_ssse3(POS_ARGS) {
  // Room for 22 rows of 8 sums; a 16-high block uses 21. Width 16 runs as two strips that reuse
  // the buffer, each finishing both passes before the next overwrites it.
  alignas(16) int16_t raw[176];  // 352 bytes
  if (iWidth < 8) {
    McHorSixTapRawWidthEq4_ssse3(pSrc, iSrcStride, raw, iHeight + 5);
    McVerSixTapFromRawWidthEq4_ssse3(raw, pDst, iDstStride, iHeight);
    return;
  }
  for (int32_t x = 0; x < iWidth; x += 8) {
    McHorSixTapRawWidthEq8_ssse3(pSrc + x, iSrcStride, raw, 16, iHeight + 5);
    McVerSixTapFromRaw_ssse3(raw, 16, pDst + x, iDstStride, 8, iHeight);
  }
}

void McLumaPos00_ssse3(POS_ARGS) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  if (iWidth == 16) {
    McCopyWidthEq16_sse3(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else if (iWidth == 8) {
    McCopyWidthEq8_mmx(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else {
    // Any width other than 16, 8 or 4 copies 2 bytes per row.
    const int n = iWidth == 4 ? 4 : 2;
    for (int32_t y = 0; y < iHeight; ++y) memcpy(pDst + y * kDst, pSrc + y * kSrc, n);
  }
}

LUMEN_LUMA_POS_TABLE(g_kpfLumaPos_ssse3, McHorSixTap_ssse3, McVerSixTap_ssse3, McLumaPos22_ssse3, McLumaPos00_ssse3);

#undef POS_ARGS

void LumaMc_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iMvX,
                  int32_t iMvY, int32_t iWidth, int32_t iHeight) {
  // Only the fractions are used, so pSrc must already point at the whole-sample position. Masking
  // also works for negative vectors: iMvX = 6 and iMvY = -1 give 4 * 2 + 3 = 11.
  g_kpfLumaPos_ssse3[4 * (iMvX & 3) + (iMvY & 3)](pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}
