// Denoising filters on eight pixels in unsigned 16-bit lanes: every sum
// stays within 256 x 255.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/preprocess/x86/downsample_kernels.h"

namespace VaroVP {

namespace {

inline __m128i Widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Bytes q[0..11] in lanes 0..11, the rest 0: the twelve columns the
// filter needs for eight outputs, and nothing past them.
inline __m128i Load12(const uint8_t* q) {
  int32_t iTail;
  std::memcpy(&iTail, q + 8, 4);
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), _mm_cvtsi32_si128(iTail));
}

}  // namespace

// out = (256 c + sum (n - c) w) >> 8, the same value as
// ((256 - sum w) c + sum n w) >> 8: it lies in 0..65280, so 16-bit lanes
// that wrap give it exactly; each (n - c) w is within 8 x 152 in magnitude.
namespace {

// 256 c + sum (n - c) w over the neighbours in n[] (16-bit lanes that wrap:
// the true value of the whole sum lies in 0..65280).
template <int32_t kN>
inline __m128i BilateralSum(__m128i c, const __m128i (&n)[kN]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k32 = _mm_set1_epi16(32);
  __m128i acc[2] = {_mm_slli_epi16(c, 8), zero};
  for (int32_t i = 0; i < kN; ++i) {
    const __m128i dn = _mm_sub_epi16(n[i], c);
    const __m128i d = _mm_max_epi16(dn, _mm_sub_epi16(zero, dn));
    const __m128i t = _mm_subs_epu16(k32, d);  // 32 - d, or 0 beyond 32
    const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(t, t), 5);
    acc[i & 1] = _mm_add_epi16(acc[i & 1], _mm_mullo_epi16(dn, w));
  }
  return _mm_add_epi16(acc[0], acc[1]);
}

}  // namespace

// out = (256 c + sum (n - c) w) >> 8, the same value as
// ((256 - sum w) c + sum n w) >> 8: it lies in 0..65280, so 16-bit lanes
// that wrap give it exactly; each (n - c) w is within 8 x 152 in magnitude.
void BilateralLumaFilter8_sse2(uint8_t* p, int32_t iStride) {
  const std::ptrdiff_t s = iStride;
  const __m128i c = Widen8(p);
  // The left neighbours are the centre moved by one lane with p[-1] read
  // alone: the caller has just written p[-8 .. -1], and a wider read across
  // that store would wait for it. Eight-byte reads only elsewhere: nothing
  // past the last neighbour is touched.
  const __m128i left = _mm_insert_epi16(_mm_slli_si128(c, 2), p[-1], 0);
  const __m128i n[8] = {Widen8(p - s - 1), Widen8(p - s), Widen8(p - s + 1), left,
                        Widen8(p + 1),     Widen8(p + s - 1), Widen8(p + s), Widen8(p + s + 1)};
  const __m128i out = _mm_srli_epi16(BilateralSum(c, n), 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(out, out));
}

// Groups of eight in a row: the first output of a group takes the last
// output of the group before as its left neighbour, and only that output
// depends on it. Each group is summed with that neighbour equal to the
// centre (a zero term), and its term is added afterwards from the previous
// group's sums, so that no group waits for the one before.
void BilateralLumaFilterRow_sse2(uint8_t* p, int32_t iStride, int32_t iGroups) {
  if (iGroups <= 0) return;
  const std::ptrdiff_t s = iStride;
  const __m128i zero = _mm_setzero_si128();
  const __m128i k32 = _mm_set1_epi16(32);
  const __m128i kLane0 = _mm_cvtsi32_si128(0xFFFF);
  __m128i prev = _mm_cvtsi32_si128(p[-1]);  // the left neighbour in lane 0
  for (int32_t g = 0; g < iGroups; ++g, p += 8) {
    const __m128i c = Widen8(p);
    // Within a group the left neighbour of lane i is the centre of lane
    // i - 1: its term is minus the right term of lane i - 1 (the same weight,
    // the opposite difference). Lane 0 gets a zero term here.
    const __m128i drn = _mm_sub_epi16(Widen8(p + 1), c);
    const __m128i dr = _mm_max_epi16(drn, _mm_sub_epi16(zero, drn));
    const __m128i tr = _mm_subs_epu16(k32, dr);
    const __m128i right = _mm_mullo_epi16(drn, _mm_srli_epi16(_mm_mullo_epi16(tr, tr), 5));
    const __m128i n[6] = {Widen8(p - s - 1), Widen8(p - s), Widen8(p - s + 1),
                          Widen8(p + s - 1), Widen8(p + s), Widen8(p + s + 1)};
    const __m128i acc =
        _mm_add_epi16(BilateralSum(c, n), _mm_sub_epi16(right, _mm_slli_si128(right, 2)));
    // Lane 7 of a group has its whole sum here: the next group's neighbour.
    const __m128i next = _mm_srli_si128(_mm_srli_epi16(acc, 8), 14);
    const __m128i dn = _mm_and_si128(_mm_sub_epi16(prev, c), kLane0);
    const __m128i d = _mm_max_epi16(dn, _mm_sub_epi16(zero, dn));
    const __m128i t = _mm_subs_epu16(k32, d);
    const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(t, t), 5);
    const __m128i out = _mm_srli_epi16(_mm_add_epi16(acc, _mm_mullo_epi16(dn, w)), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(out, out));
    prev = next;
  }
}

namespace {

// One row's weighted columns -2 .. 2 around eight outputs; v holds the
// row's columns -2 .. 9 as bytes.
inline __m128i ChromaRowTerm(__m128i v, const int16_t* w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c0 = _mm_unpacklo_epi8(v, zero);
  const __m128i c1 = _mm_unpacklo_epi8(_mm_srli_si128(v, 1), zero);
  const __m128i c2 = _mm_unpacklo_epi8(_mm_srli_si128(v, 2), zero);
  const __m128i c3 = _mm_unpacklo_epi8(_mm_srli_si128(v, 3), zero);
  const __m128i c4 = _mm_unpacklo_epi8(_mm_srli_si128(v, 4), zero);
  __m128i sum = _mm_mullo_epi16(_mm_add_epi16(c0, c4), _mm_set1_epi16(w[0]));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_add_epi16(c1, c3), _mm_set1_epi16(w[1])));
  return _mm_add_epi16(sum, _mm_mullo_epi16(c2, _mm_set1_epi16(w[2])));
}

// The centre row's weights: outer, inner and centre column.
constexpr int16_t kChromaCentreW[3] = {2, 4, 20};

// Rows a and b, which share their weights (1, 1, 2 for the outer pair, 1, 2,
// 4 for the inner one, outer to centre column), summed before weighting.
// Each row is read as columns -2 .. 9 (twelve bytes).
inline __m128i ChromaRowPairTerm(const uint8_t* a, const uint8_t* b, bool bOuter) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i va = Load12(a), vb = Load12(b);
  // Columns -2 .. 5 and 6 .. 9 of the sum.
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
  const __m128i c1 = _mm_or_si128(_mm_srli_si128(lo, 2), _mm_slli_si128(hi, 14));
  const __m128i c2 = _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12));
  const __m128i c3 = _mm_or_si128(_mm_srli_si128(lo, 6), _mm_slli_si128(hi, 10));
  const __m128i c4 = _mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8));
  const __m128i e = _mm_add_epi16(lo, c4), m = _mm_add_epi16(c1, c3);
  return bOuter ? _mm_add_epi16(_mm_add_epi16(e, m), _mm_slli_epi16(c2, 1))
                : _mm_add_epi16(_mm_add_epi16(e, _mm_slli_epi16(m, 1)), _mm_slli_epi16(c2, 2));
}

// Sum of rows -2, -1, 1 and 2 (columns -2 .. 9, read as twelve bytes).
inline __m128i ChromaOuterRows(const uint8_t* p, std::ptrdiff_t s) {
  return _mm_add_epi16(ChromaRowPairTerm(p - 2 * s - 2, p + 2 * s - 2, true),
                       ChromaRowPairTerm(p - s - 2, p + s - 2, false));
}

}  // namespace

void WaverageChromaFilter8_sse2(uint8_t* p, int32_t iStride) {
  const std::ptrdiff_t s = iStride;
  const __m128i sum = _mm_add_epi16(ChromaOuterRows(p, s), ChromaRowTerm(Load12(p - 2), kChromaCentreW));
  const __m128i out = _mm_srli_epi16(sum, 6);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(out, out));
}

// Groups of eight in a row: the first two outputs of a group take the last
// two of the group before as their left neighbours (weights 2, 4 and 2).
// Each group is summed with those neighbours as zero and their terms added
// from the previous group's sums, so that no group waits for the one before.
// Reads columns -2 .. 9 of each group's five rows, as the one-group form.
void WaverageChromaFilterRow_sse2(uint8_t* p, int32_t iStride, int32_t iGroups) {
  if (iGroups <= 0) return;
  const std::ptrdiff_t s = iStride;
  const __m128i kOuter = _mm_setr_epi16(2, 2, 0, 0, 0, 0, 0, 0);
  // Columns -2 and -1 in lanes 0 and 1.
  __m128i prev = _mm_setr_epi16(p[-2], p[-1], 0, 0, 0, 0, 0, 0);
  for (int32_t g = 0; g < iGroups; ++g, p += 8) {
    int16_t iTail;
    std::memcpy(&iTail, p + 8, 2);
    // Columns 0 .. 9 of the centre row from byte 2, zero in bytes 0 and 1.
    const __m128i centre = _mm_slli_si128(
        _mm_insert_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), iTail, 4), 2);
    const __m128i sum = _mm_add_epi16(ChromaOuterRows(p, s), ChromaRowTerm(centre, kChromaCentreW));
    // Lanes 6 and 7 have their whole sums: the next group's neighbours.
    const __m128i next = _mm_srli_si128(_mm_srli_epi16(sum, 6), 12);
    // Lane 0: 2 x column -2 + 4 x column -1; lane 1: 2 x column -1.
    const __m128i fix = _mm_add_epi16(_mm_mullo_epi16(prev, kOuter), _mm_slli_epi16(_mm_srli_si128(prev, 2), 2));
    const __m128i out = _mm_srli_epi16(_mm_add_epi16(sum, fix), 6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(out, out));
    prev = next;
  }
}

}  // namespace VaroVP
