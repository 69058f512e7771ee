// In-loop deblocking edge filters, sixteen lines per register: luma edges
// take 16 lines, chroma edges the 8 lines of Cb and the 8 of Cr together.
// Vertical edges are transposed into rows, filtered as horizontal edges and
// transposed back; only the samples the filter may change are stored.
#include <tmmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/common/x86/deblocking_kernels_x86.h"

namespace {

struct Half {
  __m128i lo, hi;  // 16-bit lanes of samples 0..7 and 8..15
};

// Zero extension gives the filters room for signed differences and for sums of up to 8 * 255 + 4 =
// 2044 before the final shift.
inline Half Widen(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  return {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
}

inline __m128i Narrow(__m128i lo, __m128i hi) { return _mm_packus_epi16(lo, hi); }

inline __m128i AbsDiff(__m128i a, __m128i b) { return _mm_abs_epi16(_mm_sub_epi16(a, b)); }

// The comparison is strict, so a limit of 0 is never met by an absolute difference and switches
// the filter off.
inline __m128i Less(__m128i a, __m128i limit) { return _mm_cmpgt_epi16(limit, a); }

// The upper bound is applied last, so with lo > hi the result is hi. That happens for a negative
// tc, in lanes the mask discards.
inline __m128i Clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }

// Works bit by bit, so mask lanes must be all ones or all zeros, as the compares produce.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Rows of a horizontal edge: p3 p2 p1 p0 q0 q1 q2 q3 as 16 samples each.
struct Lines {
  // v[i] is the row at offset i - 4 from the edge: v[3] is p0 and v[4] is q0. The bS < 4 path
  // neither reads nor writes v[0] and v[7].
  __m128i v[8];
};

// One 8-lane half of the bS < 4 luma filter; tc0 is -1 where a segment is off.
inline void LumaLt4Half(__m128i* p2, __m128i* p1, __m128i* p0, __m128i* q0, __m128i* q1, __m128i* q2, __m128i alpha,
                        __m128i beta, __m128i tc0) {
  const __m128i zero = _mm_setzero_si128();
  // A lane is filtered if the step across the edge is below alpha, the steps beside it are below
  // beta, and tc0 is at least 0. A tc0 of 0 still passes: p1 and q1 then stay put, but p0 and q0
  // can move by up to 2.
  const __m128i mask = _mm_and_si128(
      _mm_and_si128(Less(AbsDiff(*p0, *q0), alpha), Less(AbsDiff(*p1, *p0), beta)),
      _mm_and_si128(Less(AbsDiff(*q1, *q0), beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1))));
  const __m128i ap = Less(AbsDiff(*p2, *p0), beta), aq = Less(AbsDiff(*q2, *q0), beta);
  // True lanes of ap and aq are -1, so subtracting them adds 1 for each smooth side: tc0 = 2 with
  // both sides smooth gives tc = 4.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
  const __m128i ntc = _mm_sub_epi16(zero, tc), ntc0 = _mm_sub_epi16(zero, tc0);
  // For p1 = p0 = 60 and q0 = q1 = 70 this is (40 - 10 + 4) >> 3 = 4. With tc = 4, p0 becomes 64
  // and q0 becomes 66; with tc = 3 they would become 63 and 67.
  const __m128i d = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(*q0, *p0), 2), _mm_sub_epi16(*p1, *q1)),
                    _mm_set1_epi16(4)),
      3);
  const __m128i delta = Clamp(d, ntc, tc);
  // Rounds up, as (p0 + q0 + 1) >> 1: 60 and 71 give 66.
  const __m128i avg = _mm_avg_epu16(*p0, *q0);
  // Moves p1 towards the mean of p2 and avg by at most tc0, and by 0 where ap is false. With p2 =
  // p1 = 60, avg = 65 and tc0 = 2 the change is 5 >> 1 = 2. In filtered lanes the result lies
  // between p1 and that mean, so it needs no clamp to 0..255.
  const __m128i dp1 = _mm_and_si128(
      Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(*p2, avg), _mm_slli_epi16(*p1, 1)), 1), ntc0, tc0), ap);
  const __m128i dq1 = _mm_and_si128(
      Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(*q2, avg), _mm_slli_epi16(*q1, 1)), 1), ntc0, tc0), aq);
  // p0 and q0 do need the clamp: p1 = 255, p0 = 254, q0 = 255, q1 = 240 gives d = 23 >> 3 = 2,
  // which would take p0 to 256. The deltas above all come from unfiltered samples, so the order of
  // the writes below doesn't matter.
  const __m128i k255 = _mm_set1_epi16(255);
  *p1 = Select(mask, _mm_add_epi16(*p1, dp1), *p1);
  *q1 = Select(mask, _mm_add_epi16(*q1, dq1), *q1);
  *p0 = Select(mask, Clamp(_mm_add_epi16(*p0, delta), zero, k255), *p0);
  *q0 = Select(mask, Clamp(_mm_sub_epi16(*q0, delta), zero, k255), *q0);
}

inline void LumaLt4(Lines* l, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  const __m128i alpha = _mm_set1_epi16(static_cast<int16_t>(iAlpha));
  const __m128i beta = _mm_set1_epi16(static_cast<int16_t>(iBeta));
  const __m128i tcLo = _mm_setr_epi16(pTc[0], pTc[0], pTc[0], pTc[0], pTc[1], pTc[1], pTc[1], pTc[1]);
  const __m128i tcHi = _mm_setr_epi16(pTc[2], pTc[2], pTc[2], pTc[2], pTc[3], pTc[3], pTc[3], pTc[3]);
  Half h[6];
  // h[0..5] are p2 p1 p0 q0 q1 q2, taken from v[1..6].
  for (int i = 0; i < 6; ++i) h[i] = Widen(l->v[i + 1]);
  LumaLt4Half(&h[0].lo, &h[1].lo, &h[2].lo, &h[3].lo, &h[4].lo, &h[5].lo, alpha, beta, tcLo);
  LumaLt4Half(&h[0].hi, &h[1].hi, &h[2].hi, &h[3].hi, &h[4].hi, &h[5].hi, alpha, beta, tcHi);
  // p2 and q2 merely steer the decisions, so just p1, p0, q0 and q1 go back, to v[2..5].
  for (int i = 1; i < 5; ++i) l->v[i + 1] = Narrow(h[i].lo, h[i].hi);
}

// One 8-lane half of the bS = 4 luma filter over p3..q3 (x[0..7]).
inline void LumaEq4Half(__m128i x[8], __m128i alpha, __m128i beta) {
  // Working from copies keeps the formulas on unfiltered samples while x is overwritten at the
  // end.
  const __m128i p3 = x[0], p2 = x[1], p1 = x[2], p0 = x[3], q0 = x[4], q1 = x[5], q2 = x[6], q3 = x[7];
  const __m128i d = AbsDiff(p0, q0);
  const __m128i mask = _mm_and_si128(_mm_and_si128(Less(d, alpha), Less(AbsDiff(p1, p0), beta)),
                                     Less(AbsDiff(q1, q0), beta));
  // Strong smoothing needs a small step across the edge as well: alpha = 40 gives a limit of 12,
  // so a step of 10 qualifies and one of 12 doesn't.
  const __m128i strong = Less(d, _mm_add_epi16(_mm_srai_epi16(alpha, 2), _mm_set1_epi16(2)));
  // Each side is judged by its own p2 or q2, so one side may get the strong filter while the other
  // gets the weak one.
  const __m128i sp = _mm_and_si128(strong, Less(AbsDiff(p2, p0), beta));
  const __m128i sq = _mm_and_si128(strong, Less(AbsDiff(q2, q0), beta));
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const __m128i p0q0 = _mm_add_epi16(p0, q0);
  // Strong p side.
  const __m128i sp0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2, _mm_slli_epi16(p1, 1)), _mm_slli_epi16(p0q0, 1)),
                    _mm_add_epi16(q1, four)),
      3);
  // With the p samples at 60 and the q samples at 70, sp2, sp1, sp0 come to 61, 63, 64 and sq0,
  // sq1, sq2 to 66, 68, 69, turning the step into a ramp.
  const __m128i sp1 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2, p1), _mm_add_epi16(p0q0, two)), 2);
  const __m128i sp2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_add_epi16(_mm_slli_epi16(p2, 1), p2)),
                    _mm_add_epi16(_mm_add_epi16(p1, p0q0), four)),
      3);
  // The weak form changes p0 alone; the same samples give (120 + 60 + 70 + 2) >> 2 = 63.
  const __m128i wp0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
  // Strong q side.
  const __m128i sq0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q2, _mm_slli_epi16(q1, 1)), _mm_slli_epi16(p0q0, 1)),
                    _mm_add_epi16(p1, four)),
      3);
  const __m128i sq1 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(q2, q1), _mm_add_epi16(p0q0, two)), 2);
  const __m128i sq2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1), _mm_add_epi16(_mm_slli_epi16(q2, 1), q2)),
                    _mm_add_epi16(_mm_add_epi16(q1, p0q0), four)),
      3);
  const __m128i wq0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  // p1, p2, q1 and q2 change only where the edge is filtered and their side is strong, whereas p0
  // and q0 change wherever mask holds, by one formula or the other.
  const __m128i mp = _mm_and_si128(mask, sp), mq = _mm_and_si128(mask, sq);
  x[3] = Select(mask, Select(sp, sp0, wp0), p0);
  x[2] = Select(mp, sp1, p1);
  x[1] = Select(mp, sp2, p2);
  x[4] = Select(mask, Select(sq, sq0, wq0), q0);
  x[5] = Select(mq, sq1, q1);
  x[6] = Select(mq, sq2, q2);
}

inline void LumaEq4(Lines* l, int32_t iAlpha, int32_t iBeta) {
  const __m128i alpha = _mm_set1_epi16(static_cast<int16_t>(iAlpha));
  const __m128i beta = _mm_set1_epi16(static_cast<int16_t>(iBeta));
  __m128i lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    const Half h = Widen(l->v[i]);
    lo[i] = h.lo;
    hi[i] = h.hi;
  }
  LumaEq4Half(lo, alpha, beta);
  LumaEq4Half(hi, alpha, beta);
  // p3 and q3 are inputs only, so v[0] and v[7] keep their original bytes.
  for (int i = 1; i < 7; ++i) l->v[i] = Narrow(lo[i], hi[i]);
}

// Chroma filters over p1 p0 q0 q1 (x[0..3]) of one 8-lane half; tc <= 0 is off.
inline void ChromaHalf(__m128i x[4], __m128i alpha, __m128i beta, __m128i tc, bool bStrong) {
  const __m128i p1 = x[0], p0 = x[1], q0 = x[2], q1 = x[3];
  __m128i mask = _mm_and_si128(_mm_and_si128(Less(AbsDiff(p0, q0), alpha), Less(AbsDiff(p1, p0), beta)),
                               Less(AbsDiff(q1, q0), beta));
  const __m128i two = _mm_set1_epi16(2);
  // The strong form returns before tc is looked at, so its value is irrelevant there. For 60, 60,
  // 70, 70 it gives p0 = 63 and q0 = 68.
  if (bStrong) {
    x[1] = Select(mask, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2), p0);
    x[2] = Select(mask, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2), q0);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  // Unlike luma, a tc of 0 switches the lane off here, because tc isn't raised by any side
  // condition and the clamp would leave no room for change.
  mask = _mm_and_si128(mask, _mm_cmpgt_epi16(tc, zero));
  const __m128i d = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1)), _mm_set1_epi16(4)),
      3);
  // For 60, 60, 70, 70 d is 4; with tc = 2 it is clamped to 2, giving p0 = 62 and q0 = 68.
  const __m128i delta = Clamp(d, _mm_sub_epi16(zero, tc), tc);
  const __m128i k255 = _mm_set1_epi16(255);
  x[1] = Select(mask, Clamp(_mm_add_epi16(p0, delta), zero, k255), p0);
  x[2] = Select(mask, Clamp(_mm_sub_epi16(q0, delta), zero, k255), q0);
}

// Lines 0..7 Cb, 8..15 Cr; v[0..3] = p1 p0 q0 q1.
inline void Chroma(__m128i v[4], int32_t iAlpha, int32_t iBeta, const int8_t* pTc, bool bStrong) {
  const __m128i alpha = _mm_set1_epi16(static_cast<int16_t>(iAlpha));
  const __m128i beta = _mm_set1_epi16(static_cast<int16_t>(iBeta));
  // pTc isn't read for the strong filter, so callers may pass null with bStrong. Otherwise one
  // value covers two chroma lines.
  const __m128i tc = bStrong ? _mm_setzero_si128()
                             : _mm_setr_epi16(pTc[0], pTc[0], pTc[1], pTc[1], pTc[2], pTc[2], pTc[3], pTc[3]);
  __m128i lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    const Half h = Widen(v[i]);
    lo[i] = h.lo;
    hi[i] = h.hi;
  }
  // The low half holds Cb and the high half Cr, so both planes get the same tc vector.
  ChromaHalf(lo, alpha, beta, tc, bStrong);
  ChromaHalf(hi, alpha, beta, tc, bStrong);
  v[1] = Narrow(lo[1], hi[1]);
  v[2] = Narrow(lo[2], hi[2]);
}

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreU(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// 16 rows of 8 samples (starting at p) to 8 registers of 16 (one a column).
inline void Transpose16x8(const uint8_t* p, std::ptrdiff_t s, __m128i col[8]) {
  __m128i b[8];
  // b[j] pairs rows 2j and 2j + 1 byte by byte: row 0 column 0, row 1 column 0, row 0 column 1,
  // and so on. Later unpacks double the run of rows per column to 4, 8 and then 16.
  for (int j = 0; j < 8; ++j) b[j] = _mm_unpacklo_epi8(Load8(p + 2 * j * s), Load8(p + (2 * j + 1) * s));
  __m128i c[4], d[4];
  for (int k = 0; k < 4; ++k) {
    c[k] = _mm_unpacklo_epi16(b[2 * k], b[2 * k + 1]);  // columns 0..3 of rows 4k..4k+3
    d[k] = _mm_unpackhi_epi16(b[2 * k], b[2 * k + 1]);  // columns 4..7
  }
  const __m128i* halves[2] = {c, d};
  for (int h = 0; h < 2; ++h) {
    const __m128i* x = halves[h];
    // e0 holds columns 0 and 1 of rows 0..7 and e1 the same of rows 8..15 (columns 4 and 5 when h
    // is 1); joining their 64-bit halves completes a column.
    const __m128i e0 = _mm_unpacklo_epi32(x[0], x[1]), e1 = _mm_unpacklo_epi32(x[2], x[3]);
    const __m128i f0 = _mm_unpackhi_epi32(x[0], x[1]), f1 = _mm_unpackhi_epi32(x[2], x[3]);
    col[4 * h + 0] = _mm_unpacklo_epi64(e0, e1);
    col[4 * h + 1] = _mm_unpackhi_epi64(e0, e1);
    col[4 * h + 2] = _mm_unpacklo_epi64(f0, f1);
    col[4 * h + 3] = _mm_unpackhi_epi64(f0, f1);
  }
}

// The inverse: 8 columns of 16 to 16 rows of 8 in out[16][8].
inline void Transpose8x16(const __m128i col[8], uint8_t out[16][8]) {
  for (int half = 0; half < 2; ++half) {
    __m128i b[4];
    for (int j = 0; j < 4; ++j) {
      b[j] = half == 0 ? _mm_unpacklo_epi8(col[2 * j], col[2 * j + 1]) : _mm_unpackhi_epi8(col[2 * j], col[2 * j + 1]);
    }
    // b[j]: word r = columns 2j, 2j+1 of row 8 * half + r.
    const __m128i c0 = _mm_unpacklo_epi16(b[0], b[1]), c1 = _mm_unpacklo_epi16(b[2], b[3]);
    const __m128i d0 = _mm_unpackhi_epi16(b[0], b[1]), d1 = _mm_unpackhi_epi16(b[2], b[3]);
    // A 16-byte store fills two consecutive 8-byte rows of out, hence the step of 2; the last one,
    // at out[14], ends exactly at the end of the array.
    StoreU(out[8 * half + 0], _mm_unpacklo_epi32(c0, c1));
    StoreU(out[8 * half + 2], _mm_unpackhi_epi32(c0, c1));
    StoreU(out[8 * half + 4], _mm_unpacklo_epi32(d0, d1));
    StoreU(out[8 * half + 6], _mm_unpackhi_epi32(d0, d1));
  }
}

}  // namespace

void FilterLumaHorEdgeBsLt4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  const std::ptrdiff_t s = iStride;
  Lines l;
  // Row 4 is pPix itself, so the reads span three rows on either side of the edge, p2 to q2.
  for (int i = 1; i < 7; ++i) l.v[i] = LoadU(pPix + (i - 4) * s);
  LumaLt4(&l, iAlpha, iBeta, pTc);
  for (int i = 2; i < 6; ++i) StoreU(pPix + (i - 4) * s, l.v[i]);
}

void FilterLumaHorEdgeBs4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  const std::ptrdiff_t s = iStride;
  Lines l;
  for (int i = 0; i < 8; ++i) l.v[i] = LoadU(pPix + (i - 4) * s);
  LumaEq4(&l, iAlpha, iBeta);
  // Six rows, p2 to q2, are written back; the Bs4 filter can change all of them.
  for (int i = 1; i < 7; ++i) StoreU(pPix + (i - 4) * s, l.v[i]);
}

void FilterLumaVerEdgeBsLt4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  Lines l;
  // Starting four samples left of the edge puts column i in v[i], the same layout the horizontal
  // filters use.
  Transpose16x8(pPix - 4, iStride, l.v);
  LumaLt4(&l, iAlpha, iBeta, pTc);
  uint8_t out[16][8];
  Transpose8x16(l.v, out);
  // Bytes 2..5 of a row are p1 p0 q0 q1. Copying just these leaves the pixels further from the
  // edge unwritten.
  for (int y = 0; y < 16; ++y) std::memcpy(pPix + static_cast<std::ptrdiff_t>(y) * iStride - 2, &out[y][2], 4);
}

void FilterLumaVerEdgeBs4_ssse3(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  Lines l;
  Transpose16x8(pPix - 4, iStride, l.v);
  LumaEq4(&l, iAlpha, iBeta);
  uint8_t out[16][8];
  Transpose8x16(l.v, out);
  // Bytes 1..6 are p2 to q2, so the copy starts three samples left of the edge.
  for (int y = 0; y < 16; ++y) std::memcpy(pPix + static_cast<std::ptrdiff_t>(y) * iStride - 3, &out[y][1], 6);
}

namespace {

// Cb and Cr rows of a horizontal chroma edge: 8 samples of each per register.
inline void ChromaHor(uint8_t* pCb, uint8_t* pCr, std::ptrdiff_t s, int32_t iAlpha, int32_t iBeta, const int8_t* pTc,
                      bool bStrong) {
  __m128i v[4];
  // The planes share one stride. Cb fills the low eight bytes and Cr the high eight, matching the
  // halves that Chroma widens.
  for (int i = 0; i < 4; ++i) v[i] = _mm_unpacklo_epi64(Load8(pCb + (i - 2) * s), Load8(pCr + (i - 2) * s));
  Chroma(v, iAlpha, iBeta, pTc, bStrong);
  for (int i = 1; i < 3; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pCb + (i - 2) * s), v[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pCr + (i - 2) * s), _mm_unpackhi_epi64(v[i], v[i]));
  }
}

inline __m128i Load4Rows(const uint8_t* p, std::ptrdiff_t s) {
  int32_t r[4];
  // memcpy reads exactly four bytes per row and allows any alignment.
  for (int i = 0; i < 4; ++i) std::memcpy(&r[i], p + i * s, 4);
  return _mm_setr_epi32(r[0], r[1], r[2], r[3]);
}

// Vertical chroma edge: 8 rows of Cb then 8 of Cr, p1 p0 q0 q1 each.
inline void ChromaVer(uint8_t* pCb, uint8_t* pCr, std::ptrdiff_t s, int32_t iAlpha, int32_t iBeta, const int8_t* pTc,
                      bool bStrong) {
  // Gathers byte 0 of the four rows, then byte 1, and so on, so each 32-bit group becomes one
  // column: p1, p0, q0, q1.
  const __m128i byColumn = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m128i m[4];
  m[0] = _mm_shuffle_epi8(Load4Rows(pCb - 2, s), byColumn);
  m[1] = _mm_shuffle_epi8(Load4Rows(pCb - 2 + 4 * s, s), byColumn);
  m[2] = _mm_shuffle_epi8(Load4Rows(pCr - 2, s), byColumn);
  m[3] = _mm_shuffle_epi8(Load4Rows(pCr - 2 + 4 * s, s), byColumn);
  const __m128i e0 = _mm_unpacklo_epi32(m[0], m[1]), e1 = _mm_unpacklo_epi32(m[2], m[3]);
  const __m128i f0 = _mm_unpackhi_epi32(m[0], m[1]), f1 = _mm_unpackhi_epi32(m[2], m[3]);
  __m128i v[4] = {_mm_unpacklo_epi64(e0, e1), _mm_unpackhi_epi64(e0, e1), _mm_unpacklo_epi64(f0, f1),
                  _mm_unpackhi_epi64(f0, f1)};
  Chroma(v, iAlpha, iBeta, pTc, bStrong);
  // p0 q0 pairs, one 16-bit word per line.
  const __m128i lo = _mm_unpacklo_epi8(v[1], v[2]), hi = _mm_unpackhi_epi8(v[1], v[2]);
  uint16_t w[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), hi);
  for (int y = 0; y < 8; ++y) {
    // A word holds p0 in its first byte in memory and q0 in its second, so two bytes from one
    // sample left of the edge replace just the pair that can change.
    std::memcpy(pCb + y * s - 1, &w[y], 2);
    std::memcpy(pCr + y * s - 1, &w[8 + y], 2);
  }
}

}  // namespace

void FilterChromaHorEdgeBsLt4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                    const int8_t* pTc) {
  ChromaHor(pPixCb, pPixCr, iStride, iAlpha, iBeta, pTc, false);
}

void FilterChromaHorEdgeBs4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  // The null pTc is allowed because Chroma substitutes zero when bStrong is set.
  ChromaHor(pPixCb, pPixCr, iStride, iAlpha, iBeta, nullptr, true);
}

void FilterChromaVerEdgeBsLt4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                    const int8_t* pTc) {
  ChromaVer(pPixCb, pPixCr, iStride, iAlpha, iBeta, pTc, false);
}

void FilterChromaVerEdgeBs4_ssse3(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  ChromaVer(pPixCb, pPixCr, iStride, iAlpha, iBeta, nullptr, true);
}
