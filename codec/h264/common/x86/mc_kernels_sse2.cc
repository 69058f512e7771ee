// Motion-compensation kernels with 128-bit registers: the 16-wide copy, the
// 8-wide chroma interpolation, the six-tap half-sample filters and the two
// passes of the centre half sample.
#include <emmintrin.h>

#include <cstddef>

#include "codec/h264/common/x86/mc_kernels.h"

namespace {

inline __m128i Load8(const uint8_t* p) {  // 8 samples widened to 16 bits
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store4(uint8_t* p, __m128i v) {
  const int32_t k = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &k, 4);
}

// a + f - 5(b + e) + 20(c + d) over 8-bit samples, exact in 16 bits.
inline __m128i SixTap(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  const __m128i kP = _mm_add_epi16(a, f);
  const __m128i kQ = _mm_add_epi16(b, e);
  const __m128i kR = _mm_add_epi16(c, d);
  // 20R - 5Q is 5(4R - Q), done with shifts and adds. For 8-bit samples T stays in -510..2040 and
  // the final sum in -2550..10710.
  const __m128i kT = _mm_sub_epi16(_mm_slli_epi16(kR, 2), kQ);
  return _mm_add_epi16(kP, _mm_add_epi16(_mm_slli_epi16(kT, 2), kT));
}

// Clip1((sum + 16) >> 5), packed to bytes in the low half.
inline __m128i RoundHalf(__m128i sum) {
  // The shift must keep the sign, as sums go down to -2550. The saturating pack does the clipping:
  // 10710 becomes 335 and then 255, and -2550 becomes -80 and then 0.
  const __m128i v = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(v, v);
}

// Unrounded six-tap sums of output columns 0..7 of the row at p.
inline __m128i HorSums8(const uint8_t* p) {
  // The six 8-byte loads together read p - 2 to p + 10, whatever number of columns the caller
  // stores.
  return SixTap(Load8(p - 2), Load8(p - 1), Load8(p), Load8(p + 1), Load8(p + 2), Load8(p + 3));
}

// Centre sample Clip1((p - 5q + 20r + 512) >> 10) from raw sums a..f, with
// every intermediate inside 16 bits: floor((A + r) / 4) is formed from the
// quarters and the low bits of A and r, as A + r may need 17 bits.
inline __m128i CentreFromRaw(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  const __m128i kP = _mm_add_epi16(a, f);
  const __m128i kQ = _mm_add_epi16(b, e);
  const __m128i kR = _mm_add_epi16(c, d);
  const __m128i kThree = _mm_set1_epi16(3);
  // A is floor((P - 5Q) / 4). Taking P - Q first keeps the difference within +-26520 for sums in
  // -2550..10710, where 5Q alone could overflow. The nested floor shifts lose nothing against one
  // final shift by 10.
  const __m128i kA = _mm_sub_epi16(_mm_srai_epi16(_mm_sub_epi16(kP, kQ), 2), kQ);
  // The carry out of the two low-bit pairs, 0 or 1. Without it the sum of the separate quarters
  // could be one short of floor((A + R) / 4).
  const __m128i kLow = _mm_srai_epi16(_mm_add_epi16(_mm_and_si128(kA, kThree), _mm_and_si128(kR, kThree)), 2);
  const __m128i kT = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(kA, 2), _mm_srai_epi16(kR, 2)), kLow);
  // R + T is floor((P - 5Q + 20R) / 16), so adding 32 and shifting by 6 equals adding 512 and
  // shifting by 10. With P = R = 21420 and Q = -5100, A is 11730 and A + R would be 33150, but T =
  // 2932 + 5355 + 0 = 8287 and the result 464 clamps to 255.
  const __m128i v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(kR, kT), _mm_set1_epi16(32)), 6);
  return _mm_packus_epi16(v, v);
}

// The stride counts bytes, not entries: 48 moves on by 24 int16_t values. Adding it to the int16_t
// pointer directly would go twice as far.
inline const int16_t* RawRow(const int16_t* p, std::ptrdiff_t iStrideBytes, int y) {
  return reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(p) + y * iStrideBytes);
}
inline int16_t* RawRow(int16_t* p, std::ptrdiff_t iStrideBytes, int y) {
  return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(p) + y * iStrideBytes);
}

// The aligned form faults on an address that is not a multiple of 16, so both the raw pointer and
// the raw stride must be multiples of 16 when kAligned is true.
template <bool kAligned>
inline __m128i LoadRaw(const int16_t* p) {
  return kAligned ? _mm_load_si128(reinterpret_cast<const __m128i*>(p))
                  : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One strip of the second pass: 8 columns computed, kStore of them stored.
template <bool kAligned, int kStore>
void CentreStrip(const int16_t* pRaw, std::ptrdiff_t iRawStride, uint8_t* pDst, std::ptrdiff_t iDstStride,
                 int32_t iHeight) {
  // Raw row 0 belongs to two rows above the first output row, so the strip needs iHeight + 5 raw
  // rows. Five are loaded here and each pass of the loop adds one.
  __m128i r0 = LoadRaw<kAligned>(RawRow(pRaw, iRawStride, 0));
  __m128i r1 = LoadRaw<kAligned>(RawRow(pRaw, iRawStride, 1));
  __m128i r2 = LoadRaw<kAligned>(RawRow(pRaw, iRawStride, 2));
  __m128i r3 = LoadRaw<kAligned>(RawRow(pRaw, iRawStride, 3));
  __m128i r4 = LoadRaw<kAligned>(RawRow(pRaw, iRawStride, 4));
  pRaw = RawRow(pRaw, iRawStride, 5);
  do {
    const __m128i r5 = LoadRaw<kAligned>(pRaw);
    const __m128i v = CentreFromRaw(r0, r1, r2, r3, r4, r5);
    // kStore limits only what is written; a 4-column strip still loads 8 raw entries per row.
    if (kStore == 8)
      Store8(pDst, v);
    else
      Store4(pDst, v);
    // The window slides down one row, with r0 always the top tap and r4 the fifth. The order
    // matters, since each register must be passed on before it is overwritten.
    r0 = r1;
    r1 = r2;
    r2 = r3;
    r3 = r4;
    r4 = r5;
    pRaw = RawRow(pRaw, iRawStride, 1);
    pDst += iDstStride;
  } while (--iHeight > 0);
}

// One strip of the rounded vertical filter: 8 columns computed.
template <int kStore>
void VerStrip(const uint8_t* pSrc, std::ptrdiff_t iSrcStride, uint8_t* pDst, std::ptrdiff_t iDstStride,
              int32_t iHeight) {
  // The taps span rows -2 to +3 around each output row, so the strip reads rows -2 to iHeight + 2.
  // Each load takes 8 columns even when kStore is 4.
  __m128i r0 = Load8(pSrc - 2 * iSrcStride);
  __m128i r1 = Load8(pSrc - iSrcStride);
  __m128i r2 = Load8(pSrc);
  __m128i r3 = Load8(pSrc + iSrcStride);
  __m128i r4 = Load8(pSrc + 2 * iSrcStride);
  pSrc += 3 * iSrcStride;
  do {
    const __m128i r5 = Load8(pSrc);
    const __m128i v = RoundHalf(SixTap(r0, r1, r2, r3, r4, r5));
    if (kStore == 8)
      Store8(pDst, v);
    else
      Store4(pDst, v);
    r0 = r1;
    r1 = r2;
    r2 = r3;
    r3 = r4;
    r4 = r5;
    pSrc += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

}  // namespace

// Two rows are copied per pass, so iHeight must be even and positive; a height of 3 would write 4
// rows. Neither pointer needs alignment.
void McCopyWidthEq16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride, kDst = iDstStride;
  do {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + kSrc));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + kDst), b);
    pSrc += 2 * kSrc;
    pDst += 2 * kDst;
    iHeight -= 2;
  } while (iHeight > 0);
}

void McChromaWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                           const uint8_t* pWeights, int32_t iHeight) {
  const __m128i kA = _mm_set1_epi16(pWeights[0]), kB = _mm_set1_epi16(pWeights[1]);
  const __m128i kC = _mm_set1_epi16(pWeights[2]), kD = _mm_set1_epi16(pWeights[3]);
  const __m128i k32 = _mm_set1_epi16(32);
  // The loop keeps the upper row in registers and loads only the lower one, so iHeight + 1 rows of
  // 9 columns are read. One row is produced per pass, so odd heights work too.
  __m128i top0 = Load8(pSrc), top1 = Load8(pSrc + 1);
  do {
    pSrc += iSrcStride;
    const __m128i kBot0 = Load8(pSrc), kBot1 = Load8(pSrc + 1);
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(top0, kA), _mm_mullo_epi16(top1, kB));
    v = _mm_add_epi16(v, _mm_add_epi16(_mm_mullo_epi16(kBot0, kC), _mm_mullo_epi16(kBot1, kD)));
    v = _mm_srli_epi16(_mm_add_epi16(v, k32), 6);
    Store8(pDst, _mm_packus_epi16(v, v));
    top0 = kBot0;
    top1 = kBot1;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

void McHorSixTapWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iHeight) {
  do {
    Store8(pDst, RoundHalf(HorSums8(pSrc)));
    pSrc += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

void McHorSixTapWidthEq16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                               int32_t iHeight) {
  do {
    const __m128i kLo = _mm_srai_epi16(_mm_add_epi16(HorSums8(pSrc), _mm_set1_epi16(16)), 5);
    const __m128i kHi = _mm_srai_epi16(_mm_add_epi16(HorSums8(pSrc + 8), _mm_set1_epi16(16)), 5);
    // Both halves are rounded as 16-bit values first, so that one pack clamps and joins them in
    // column order for a single store. The two halves together read columns -2 to 18.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), _mm_packus_epi16(kLo, kHi));
    pSrc += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

void McHorSixTapWidthEq9Or17_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                  int32_t iWidth, int32_t iHeight) {
  // Only 9 selects the narrow form; any other width writes 17 columns.
  if (iWidth == 9) {
    do {
      Store4(pDst, RoundHalf(HorSums8(pSrc)));
      // Overlapping stores cover the odd width without writing past it: the first gives columns
      // 0..3, this one 1..8. Columns 1..3 get the same values twice.
      Store8(pDst + 1, RoundHalf(HorSums8(pSrc + 1)));
      pSrc += iSrcStride;
      pDst += iDstStride;
    } while (--iHeight > 0);
  } else {
    do {
      Store8(pDst, RoundHalf(HorSums8(pSrc)));
      // This store is needed only for column 8; its columns 9..11 are written again by the next
      // store, which covers 9..16.
      Store4(pDst + 8, RoundHalf(HorSums8(pSrc + 8)));
      Store8(pDst + 9, RoundHalf(HorSums8(pSrc + 9)));
      pSrc += iSrcStride;
      pDst += iDstStride;
    } while (--iHeight > 0);
  }
}

// Writes 5 columns whatever iWidth says, as columns 0..3 and then 1..4. The second call of
// HorSums8 still computes 8 columns, so source column 11 is read although the filter needs only up
// to 7.
void McHorSixTapWidthEq5_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight) {
  (void)iWidth;
  do {
    Store4(pDst, RoundHalf(HorSums8(pSrc)));
    Store4(pDst + 1, RoundHalf(HorSums8(pSrc + 1)));
    pSrc += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}

void McVerSixTapWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iHeight) {
  VerStrip<8>(pSrc, iSrcStride, pDst, iDstStride, iHeight);
}

void McVerSixTapWidthEq8Or16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                  int32_t iWidth, int32_t iHeight) {
  VerStrip<8>(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  // Any width other than 16 writes just the first 8 columns.
  if (iWidth == 16) VerStrip<8>(pSrc + 8, iSrcStride, pDst + 8, iDstStride, iHeight);
}

void McVerSixTapWidthEq4Or8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iWidth, int32_t iHeight) {
  VerStrip<4>(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  // This strip loads 8 columns from column 4, so at width 8 the source is read up to column 11.
  if (iWidth == 8) VerStrip<4>(pSrc + 4, iSrcStride, pDst + 4, iDstStride, iHeight);
}

// First pass of the centre sample: stores unrounded sums for a later vertical pass. iHeight counts
// raw rows, so 8 output rows need 13. The aligned store requires pRaw and iRawStride to be
// multiples of 16.
void McHorSixTapRawWidthEq8_sse2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                 int32_t iHeight) {
  const std::ptrdiff_t kSrc = iSrcStride;
  // The caller passes the block address minus 2 columns; this returns to the block column and goes
  // up two rows to the first vertical tap.
  pSrc += 2 - 2 * kSrc;  // window column 0 is sum column 0's first tap
  do {
    _mm_store_si128(reinterpret_cast<__m128i*>(pRaw), HorSums8(pSrc));
    pSrc += kSrc;
    pRaw = RawRow(pRaw, iRawStride, 1);
  } while (--iHeight > 0);
}

void McHorSixTapRawWidthEq9_sse2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                 int32_t iWidth, int32_t iHeight) {
  (void)iWidth;
  const std::ptrdiff_t kSrc = iSrcStride;
  pSrc += 2 - 2 * kSrc;
  do {
    const __m128i kFirst = HorSums8(pSrc);
    const int32_t k01 = _mm_cvtsi128_si32(kFirst);
    // Stores sums 0 and 1; the unaligned store that follows writes 1..8, so exactly 9 entries are
    // filled per row. A 5-wide block uses all 9, as its second passes load 8 entries from 0 and
    // from 1.
    __builtin_memcpy(pRaw, &k01, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pRaw + 1), HorSums8(pSrc + 1));
    pSrc += kSrc;
    pRaw = RawRow(pRaw, iRawStride, 1);
  } while (--iHeight > 0);
}

void McHorSixTapRawWidthEq9Or17_sse2(const uint8_t* pSrc, int32_t iSrcStride, int16_t* pRaw, int32_t iRawStride,
                                     int32_t iWidth, int32_t iHeight) {
  // The call comes before pSrc is moved because the callee applies the same offset itself. Any
  // width other than 9 stores 17 sums.
  if (iWidth == 9) {
    McHorSixTapRawWidthEq9_sse2(pSrc, iSrcStride, pRaw, iRawStride, iWidth, iHeight);
    return;
  }
  const std::ptrdiff_t kSrc = iSrcStride;
  pSrc += 2 - 2 * kSrc;
  do {
    _mm_store_si128(reinterpret_cast<__m128i*>(pRaw), HorSums8(pSrc));
    // Entries 8 and 9 come from here and the last store covers 9..16, so the row ends exactly at
    // entry 16.
    const int32_t k89 = _mm_cvtsi128_si32(HorSums8(pSrc + 8));
    __builtin_memcpy(pRaw + 8, &k89, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pRaw + 9), HorSums8(pSrc + 9));
    pSrc += kSrc;
    pRaw = RawRow(pRaw, iRawStride, 1);
  } while (--iHeight > 0);
}

void McVerSixTapFromRawWidthEq8Or16_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                         int32_t iWidth, int32_t iHeight) {
  CentreStrip<true, 8>(pRaw, iRawStride, pDst, iDstStride, iHeight);
  // 8 entries are 16 bytes, so the second strip keeps the alignment of the first.
  if (iWidth == 16) CentreStrip<true, 8>(pRaw + 8, iRawStride, pDst + 8, iDstStride, iHeight);
}

// For strips that start off a 16-byte boundary, such as the last 8 columns of a 9- or 17-wide
// block, which begin at raw entry 1 or 9.
void McVerSixTapFromRawUnalignedWidthEq8Or16_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst,
                                                  int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  CentreStrip<false, 8>(pRaw, iRawStride, pDst, iDstStride, iHeight);
  if (iWidth == 16) CentreStrip<false, 8>(pRaw + 8, iRawStride, pDst + 8, iDstStride, iHeight);
}

void McVerSixTapFromRawWidthEq4_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst, int32_t iDstStride,
                                     int32_t iWidth, int32_t iHeight) {
  (void)iWidth;
  CentreStrip<true, 4>(pRaw, iRawStride, pDst, iDstStride, iHeight);
}

void McVerSixTapFromRawUnalignedWidthEq4Or8_sse2(const int16_t* pRaw, int32_t iRawStride, uint8_t* pDst,
                                                 int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  CentreStrip<false, 4>(pRaw, iRawStride, pDst, iDstStride, iHeight);
  // Entry 4 lies 8 bytes further on, so at least one of the two strips is misaligned and the
  // unaligned loads are required.
  if (iWidth == 8) CentreStrip<false, 4>(pRaw + 4, iRawStride, pDst + 4, iDstStride, iHeight);
}
