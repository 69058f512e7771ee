#pragma once
// 4x4 transforms of fixed-stride blocks (source stride 16, prediction and
// reconstruction stride 32, coefficients at 4h + v) on vectors of one, two or
// four 128-bit lanes, compiled with the flags of the including unit. Each
// lane holds two horizontally neighbouring 4x4 blocks: A in words 0..3, B in
// words 4..7; B's coefficients follow A's (16 values later).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

template <int kLanes>
struct Fixed4x4Ops;

template <>
struct Fixed4x4Ops<1> {
  using V = __m128i;
  static constexpr int kLanes = 1;
  static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
  static __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
  template <int kShift>
  static __m128i Sra(__m128i a) { return _mm_srai_epi16(a, kShift); }
  static __m128i Lo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
  static __m128i Hi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
  static __m128i Lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
  static __m128i Hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
  static __m128i Lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
  static __m128i Hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
  static __m128i Make(const __m128i* lanes) { return lanes[0]; }
  static void Split(__m128i v, __m128i* lanes) { lanes[0] = v; }
};

#if defined(__AVX2__)
template <>
struct Fixed4x4Ops<2> {
  using V = __m256i;
  static constexpr int kLanes = 2;
  static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
  static __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
  template <int kShift>
  static __m256i Sra(__m256i a) { return _mm256_srai_epi16(a, kShift); }
  static __m256i Lo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
  static __m256i Hi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
  static __m256i Lo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
  static __m256i Hi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
  static __m256i Lo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
  static __m256i Hi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }
  static __m256i Make(const __m128i* lanes) { return _mm256_set_m128i(lanes[1], lanes[0]); }
  static void Split(__m256i v, __m128i* lanes) {
    lanes[0] = _mm256_castsi256_si128(v);
    lanes[1] = _mm256_extracti128_si256(v, 1);
  }
};
#endif

#if defined(__AVX512BW__)
template <>
struct Fixed4x4Ops<4> {
  using V = __m512i;
  static constexpr int kLanes = 4;
  static __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi16(a, b); }
  static __m512i Sub(__m512i a, __m512i b) { return _mm512_sub_epi16(a, b); }
  template <int kShift>
  static __m512i Sra(__m512i a) { return _mm512_srai_epi16(a, kShift); }
  static __m512i Lo16(__m512i a, __m512i b) { return _mm512_unpacklo_epi16(a, b); }
  static __m512i Hi16(__m512i a, __m512i b) { return _mm512_unpackhi_epi16(a, b); }
  static __m512i Lo32(__m512i a, __m512i b) { return _mm512_unpacklo_epi32(a, b); }
  static __m512i Hi32(__m512i a, __m512i b) { return _mm512_unpackhi_epi32(a, b); }
  static __m512i Lo64(__m512i a, __m512i b) { return _mm512_unpacklo_epi64(a, b); }
  static __m512i Hi64(__m512i a, __m512i b) { return _mm512_unpackhi_epi64(a, b); }
  static __m512i Make(const __m128i* lanes) {
    __m512i v = _mm512_castsi128_si512(lanes[0]);
    v = _mm512_inserti64x2(v, lanes[1], 1);
    v = _mm512_inserti64x2(v, lanes[2], 2);
    return _mm512_inserti64x2(v, lanes[3], 3);
  }
  static void Split(__m512i v, __m128i* lanes) {
    lanes[0] = _mm512_castsi512_si128(v);
    lanes[1] = _mm512_extracti64x2_epi64(v, 1);
    lanes[2] = _mm512_extracti64x2_epi64(v, 2);
    lanes[3] = _mm512_extracti64x2_epi64(v, 3);
  }
};
#endif

// Rows of the two blocks of each lane to columns (per lane).
template <int kL>
inline void Fixed4x4Transpose(typename Fixed4x4Ops<kL>::V r[4]) {
  using O = Fixed4x4Ops<kL>;
  using V = typename O::V;
  const V a01 = O::Lo16(r[0], r[1]), b01 = O::Hi16(r[0], r[1]);
  const V a23 = O::Lo16(r[2], r[3]), b23 = O::Hi16(r[2], r[3]);
  const V aLo = O::Lo32(a01, a23), aHi = O::Hi32(a01, a23);
  const V bLo = O::Lo32(b01, b23), bHi = O::Hi32(b01, b23);
  r[0] = O::Lo64(aLo, bLo);
  r[1] = O::Hi64(aLo, bLo);
  r[2] = O::Lo64(aHi, bHi);
  r[3] = O::Hi64(aHi, bHi);
}

template <int kL>
inline void Fixed4x4Forward(typename Fixed4x4Ops<kL>::V x[4]) {
  using O = Fixed4x4Ops<kL>;
  using V = typename O::V;
  const V s03 = O::Add(x[0], x[3]), s12 = O::Add(x[1], x[2]);
  const V d03 = O::Sub(x[0], x[3]), d12 = O::Sub(x[1], x[2]);
  x[0] = O::Add(s03, s12);
  x[1] = O::Add(O::Add(d03, d03), d12);
  x[2] = O::Sub(s03, s12);
  x[3] = O::Sub(O::Sub(d03, d12), d12);
}

template <int kL>
inline void Fixed4x4Inverse(typename Fixed4x4Ops<kL>::V s[4]) {
  using O = Fixed4x4Ops<kL>;
  using V = typename O::V;
  const V e0 = O::Add(s[0], s[2]), e1 = O::Sub(s[0], s[2]);
  const V e2 = O::Sub(O::template Sra<1>(s[1]), s[3]);
  const V e3 = O::Add(s[1], O::template Sra<1>(s[3]));
  s[0] = O::Add(e0, e3);
  s[1] = O::Add(e1, e2);
  s[2] = O::Sub(e1, e2);
  s[3] = O::Sub(e0, e3);
}

// Where lane L's block pair lies: its top-left sample (column x, row y of
// the area) and the index of block A among the 16-value output blocks.
struct SFixed4x4Pair {
  int x, y, block;
};

// Forward transforms of source minus prediction for kLanes block pairs.
template <int kL>
inline void Fixed4x4SubDct(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred, const SFixed4x4Pair* pairs) {
  using O = Fixed4x4Ops<kL>;
  using V = typename O::V;
  const __m128i zero = _mm_setzero_si128();
  V r[4];
  for (int i = 0; i < 4; ++i) {
    __m128i lanes[O::kLanes];
    for (int l = 0; l < O::kLanes; ++l) {
      const uint8_t* s = pSrc + 16 * (pairs[l].y + i) + pairs[l].x;
      const uint8_t* p = pPred + 32 * (pairs[l].y + i) + pairs[l].x;
      lanes[l] = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero),
                               _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero));
    }
    r[i] = O::Make(lanes);
  }
  Fixed4x4Forward<kL>(r);  // vertical
  Fixed4x4Transpose<kL>(r);
  Fixed4x4Forward<kL>(r);  // horizontal: r[h], words v of A then of B
  for (int h = 0; h < 4; ++h) {
    __m128i lanes[O::kLanes];
    O::Split(r[h], lanes);
    for (int l = 0; l < O::kLanes; ++l) {
      int16_t* a = pDct + 16 * pairs[l].block + 4 * h;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(a), lanes[l]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(a + 16), _mm_unpackhi_epi64(lanes[l], lanes[l]));
    }
  }
}

// Inverse transforms of kLanes block pairs added to a stride-32 area; the
// coefficients are only read.
template <int kL>
inline void Fixed4x4IDctAdd(uint8_t* pRec, const int16_t* pDct, const SFixed4x4Pair* pairs) {
  using O = Fixed4x4Ops<kL>;
  using V = typename O::V;
  const __m128i zero = _mm_setzero_si128();
  V s[4];
  for (int h = 0; h < 4; ++h) {
    __m128i lanes[O::kLanes];
    for (int l = 0; l < O::kLanes; ++l) {
      const int16_t* a = pDct + 16 * pairs[l].block + 4 * h;
      lanes[l] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 16)));
    }
    s[h] = O::Make(lanes);
  }
  Fixed4x4Inverse<kL>(s);  // horizontal: s[x], words v
  const __m128i round128 = _mm_setr_epi16(32, 0, 0, 0, 32, 0, 0, 0);
  __m128i roundLanes[O::kLanes];
  for (auto& l : roundLanes) l = round128;
  const V round = O::Make(roundLanes);
  for (auto& v : s) v = O::Add(v, round);
  Fixed4x4Transpose<kL>(s);  // s[v], words x
  Fixed4x4Inverse<kL>(s);    // vertical: s[y]
  for (int y = 0; y < 4; ++y) {
    __m128i lanes[O::kLanes];
    O::Split(O::template Sra<6>(s[y]), lanes);
    for (int l = 0; l < O::kLanes; ++l) {
      __m128i* p = reinterpret_cast<__m128i*>(pRec + 32 * (pairs[l].y + y) + pairs[l].x);
      const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(p), zero);
      _mm_storel_epi64(p, _mm_packus_epi16(_mm_add_epi16(pred, lanes[l]), zero));
    }
  }
}

// Block pairs of an 8x8 area and of a 16x16 area (blocks quadrant by
// quadrant, each quadrant's in raster order).
constexpr SFixed4x4Pair kFixed4x4Pairs8x8[2] = {{0, 0, 0}, {0, 4, 2}};
constexpr SFixed4x4Pair kFixed4x4Pairs16x16[8] = {{0, 0, 0},  {0, 4, 2},  {8, 0, 4},   {8, 4, 6},
                                                  {0, 8, 8}, {0, 12, 10}, {8, 8, 12}, {8, 12, 14}};

}  // namespace

namespace {

// One 4x4 block: reads and writes exactly its 4 columns.
inline __m128i Fixed4x4Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline void Fixed4x4SubDctOne(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  const __m128i zero = _mm_setzero_si128();
  __m128i r[4];
  for (int i = 0; i < 4; ++i)
    r[i] = _mm_sub_epi16(_mm_unpacklo_epi8(Fixed4x4Load4(pSrc + 16 * i), zero),
                         _mm_unpacklo_epi8(Fixed4x4Load4(pPred + 32 * i), zero));
  Fixed4x4Forward<1>(r);
  Fixed4x4Transpose<1>(r);
  Fixed4x4Forward<1>(r);
  for (int h = 0; h < 4; ++h) _mm_storel_epi64(reinterpret_cast<__m128i*>(pDct + 4 * h), r[h]);
}

inline void Fixed4x4IDctAddOne(uint8_t* pRec, const int16_t* pDct) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s[4];
  for (int h = 0; h < 4; ++h) s[h] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDct + 4 * h));
  Fixed4x4Inverse<1>(s);
  for (auto& v : s) v = _mm_add_epi16(v, _mm_setr_epi16(32, 0, 0, 0, 0, 0, 0, 0));
  Fixed4x4Transpose<1>(s);
  Fixed4x4Inverse<1>(s);
  for (int y = 0; y < 4; ++y) {
    uint8_t* p = pRec + 32 * y;
    const __m128i pred = _mm_unpacklo_epi8(Fixed4x4Load4(p), zero);
    const int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(pred, _mm_srai_epi16(s[y], 6)), zero));
    std::memcpy(p, &v, 4);
  }
}

// DC-only reconstruction: (d + 32) >> 6 in 16 bits added to each sample of
// its 4x4 block, clipped. kW is 8 or 16; the DC values are in raster order
// of the area's blocks (kW / 4 a row).
template <int kW>
inline void Fixed4x4DcAdd(uint8_t* pRec, const int16_t* pDc) {
  constexpr int kCols = kW / 4;
  const __m128i zero = _mm_setzero_si128();
  for (int by = 0; by < kCols; ++by) {
    alignas(16) int16_t delta[16];
    for (int bx = 0; bx < kCols; ++bx) {
      const int16_t d = static_cast<int16_t>(static_cast<int16_t>(pDc[kCols * by + bx] + 32) >> 6);
      for (int x = 0; x < 4; ++x) delta[4 * bx + x] = d;
    }
    for (int g = 0; g < kW / 8; ++g) {
      const __m128i dv = _mm_load_si128(reinterpret_cast<const __m128i*>(delta + 8 * g));
      for (int y = 0; y < 4; ++y) {
        __m128i* p = reinterpret_cast<__m128i*>(pRec + 32 * (4 * by + y) + 8 * g);
        const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(p), zero);
        _mm_storel_epi64(p, _mm_packus_epi16(_mm_add_epi16(pred, dv), zero));
      }
    }
  }
}

}  // namespace

namespace {

// 4-point Hadamard across four vectors (rows of [1 1 1 1], [1 1 -1 -1],
// [1 -1 -1 1], [1 -1 1 -1]), 32-bit lanes.
inline void FixedHadamard4Epi32(__m128i r[4]) {
  const __m128i s01 = _mm_add_epi32(r[0], r[1]), d01 = _mm_sub_epi32(r[0], r[1]);
  const __m128i s23 = _mm_add_epi32(r[2], r[3]), d23 = _mm_sub_epi32(r[2], r[3]);
  r[0] = _mm_add_epi32(s01, s23);
  r[1] = _mm_sub_epi32(s01, s23);
  r[2] = _mm_sub_epi32(d01, d23);
  r[3] = _mm_add_epi32(d01, d23);
}

// 4x4 Hadamard of 16 DC values (raster) in 32 bits, stored transposed
// (element 4j + i holds row i, column j), halved with rounding when kRound,
// saturated to 16 bits.
template <bool kRound>
inline void FixedHadamard4x4Dc(int16_t* pDc) {
  __m128i r[4];
  for (int i = 0; i < 4; ++i)
    r[i] = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDc + 4 * i))),
                          16);
  FixedHadamard4Epi32(r);  // r[i], lanes the columns
  const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
  __m128i c[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                  _mm_unpackhi_epi64(t1, t3)};  // c[j], lanes the rows
  FixedHadamard4Epi32(c);  // c[j], lanes i: element 4j + i
  if constexpr (kRound) {
    const __m128i one = _mm_set1_epi32(1);
    for (auto& v : c) v = _mm_srai_epi32(_mm_add_epi32(v, one), 1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pDc), _mm_packs_epi32(c[0], c[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pDc + 8), _mm_packs_epi32(c[2], c[3]));
}

// Transform of a 2-wide, 4-tall array of DC values (raster d[2i + j]):
// pairs across, the 4-point Hadamard down; 16-bit lanes; output raster.
inline __m128i FixedDc2x4(__m128i d) {
  // Even and odd columns to the low four words of two vectors.
  const __m128i ev = _mm_shufflelo_epi16(_mm_shufflehi_epi16(d, 0x08), 0x08);  // d0 d2 . . d4 d6 . .
  const __m128i od = _mm_shufflelo_epi16(_mm_shufflehi_epi16(d, 0x0D), 0x0D);  // d1 d3 . . d5 d7 . .
  const __m128i e = _mm_shuffle_epi32(ev, 0x08), o = _mm_shuffle_epi32(od, 0x08);
  // Row i of the pair step is the 32-bit lane i: (d2i + d2i+1, d2i - d2i+1).
  const __m128i h = _mm_unpacklo_epi16(_mm_add_epi16(e, o), _mm_sub_epi16(e, o));
  const __m128i r0 = _mm_shuffle_epi32(h, 0x00), r1 = _mm_shuffle_epi32(h, 0x55);
  const __m128i r2 = _mm_shuffle_epi32(h, 0xAA), r3 = _mm_shuffle_epi32(h, 0xFF);
  const __m128i s01 = _mm_add_epi16(r0, r1), d01 = _mm_sub_epi16(r0, r1);
  const __m128i s23 = _mm_add_epi16(r2, r3), d23 = _mm_sub_epi16(r2, r3);
  const __m128i c01 = _mm_unpacklo_epi32(_mm_add_epi16(s01, s23), _mm_sub_epi16(s01, s23));
  const __m128i c23 = _mm_unpacklo_epi32(_mm_sub_epi16(d01, d23), _mm_add_epi16(d01, d23));
  return _mm_unpacklo_epi64(c01, c23);
}

// Transform of a 2x2 array (raster d0..d3 in the low words): output raster.
inline __m128i FixedDc2x2(__m128i d) {
  const __m128i sw = _mm_shufflelo_epi16(d, 0xB1);  // d1 d0 d3 d2
  const __m128i s = _mm_add_epi16(d, sw), df = _mm_sub_epi16(d, sw);
  const __m128i h = _mm_unpacklo_epi16(s, df);  // (d0+d1, d0-d1), ., (d2+d3, d2-d3), .
  const __m128i top = h, bottom = _mm_shuffle_epi32(h, 0x02);
  return _mm_unpacklo_epi32(_mm_add_epi16(top, bottom), _mm_sub_epi16(top, bottom));
}

// Sums of source minus prediction over the two 4x4 blocks of rows
// y0..y0+3 of an 8-wide area, in the two 32-bit lanes 0 and 2.
inline __m128i FixedDcRowSums(const uint8_t* pSrc, const uint8_t* pPred, int y0) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s = zero, p = zero;
  for (int y = y0; y < y0 + 4; ++y) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + 16 * y));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pPred + 32 * y));
    s = _mm_add_epi64(s, _mm_sad_epu8(_mm_unpacklo_epi32(a, zero), zero));
    p = _mm_add_epi64(p, _mm_sad_epu8(_mm_unpacklo_epi32(b, zero), zero));
  }
  return _mm_sub_epi32(s, p);
}

// DC sums of the 4x4 blocks of an 8-wide area of kRows rows (raster, 16-bit).
template <int kRows>
inline __m128i FixedDcSums(const uint8_t* pSrc, const uint8_t* pPred) {
  __m128i v[4];
  for (int b = 0; b < kRows / 4; ++b) {
    const __m128i s = FixedDcRowSums(pSrc, pPred, 4 * b);
    v[b] = _mm_shuffle_epi32(s, 0x08);  // the two sums in lanes 0 and 1
  }
  if constexpr (kRows == 8) {
    const __m128i pairs = _mm_unpacklo_epi64(v[0], v[1]);
    return _mm_packs_epi32(pairs, pairs);
  } else {
    return _mm_packs_epi32(_mm_unpacklo_epi64(v[0], v[1]), _mm_unpacklo_epi64(v[2], v[3]));
  }
}

}  // namespace
