#pragma once
// Helpers of the scan and statistics kernels, compiled with the flags of the
// including unit (internal linkage).
#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// Non-zero mask of 16 levels: bit i set when level i is non-zero.
inline uint32_t NonZeroMask16(const int16_t* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  // Signed saturation keeps every non-zero level non-zero.
  const __m128i bytes = _mm_packs_epi16(a, b);
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xFFFFu;
}

inline uint64_t NonZeroMask64(const int16_t* p) {
  return static_cast<uint64_t>(NonZeroMask16(p)) | static_cast<uint64_t>(NonZeroMask16(p + 16)) << 16 |
         static_cast<uint64_t>(NonZeroMask16(p + 32)) << 32 | static_cast<uint64_t>(NonZeroMask16(p + 48)) << 48;
}

// Eight words gathered from p at order[0..7].
template <size_t... J>
inline __m128i GatherWords(const int16_t* p, const uint8_t* order, std::index_sequence<J...>) {
  __m128i v = _mm_setzero_si128();
  ((v = _mm_insert_epi16(v, p[order[J]], static_cast<int>(J))), ...);
  return v;
}

// Byte-shuffle masks that move the words of input register i to the places
// of output register o that take them (0x80 elsewhere).
template <int kRegs>
struct ShuffleMasks {
  std::array<std::array<std::array<uint8_t, 16>, kRegs>, kRegs> mask{};
  std::array<std::array<bool, kRegs>, kRegs> used{};
};

template <int kRegs>
constexpr ShuffleMasks<kRegs> MakeShuffleMasks(const uint8_t* order) {
  ShuffleMasks<kRegs> m{};
  for (int o = 0; o < kRegs; ++o) {
    for (int i = 0; i < kRegs; ++i) {
      for (int j = 0; j < 8; ++j) {
        const int src = order[8 * o + j];
        const bool take = src / 8 == i;
        m.mask[o][i][2 * j] = take ? static_cast<uint8_t>(2 * (src % 8)) : 0x80;
        m.mask[o][i][2 * j + 1] = take ? static_cast<uint8_t>(2 * (src % 8) + 1) : 0x80;
        if (take) m.used[o][i] = true;
      }
    }
  }
  return m;
}

#if defined(__SSSE3__)
// Output register o ORs the shuffled words of the input registers feeding it.
template <int kRegs>
inline void Scan(int16_t* pLevel, const int16_t* pDct, const ShuffleMasks<kRegs>& m) {
  __m128i in[kRegs];
  for (int i = 0; i < kRegs; ++i) in[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pDct + 8 * i));
#pragma GCC unroll 8
  for (int o = 0; o < kRegs; ++o) {
    __m128i v = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int i = 0; i < kRegs; ++i) {
      if (!m.used[o][i]) continue;
      v = _mm_or_si128(v, _mm_shuffle_epi8(in[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.mask[o][i].data()))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevel + 8 * o), v);
  }
}

#endif

// Word permutation tables of the scans selected by no dispatch: entry i is
// the input index of output i.
// 8x8 field scan, coefficient (h, v) at 8h + v.
constexpr uint8_t kScanField8x8[64] = {0,  1,  2,  8,  9,  3,  4,  10, 16, 11, 5,  6,  7,  12, 17, 24,
                                       18, 13, 14, 15, 19, 25, 32, 26, 20, 21, 22, 23, 27, 33, 40, 34,
                                       28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39, 43, 49, 50, 44,
                                       45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63};
// 4x4 frame and field scans, coefficient (h, v) at 4h + v.
constexpr uint8_t kScanFrame4x4Hv[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
constexpr uint8_t kScanField4x4Hv[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The same scans read from a raster 4x4 block (sample (x, y) at 4y + x).
constexpr std::array<uint8_t, 16> RasterOf(const uint8_t* hv) {
  std::array<uint8_t, 16> r{};
  for (int i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(4 * (hv[i] & 3) + (hv[i] >> 2));
  return r;
}
constexpr std::array<uint8_t, 16> kScanFrame4x4Raster = RasterOf(kScanFrame4x4Hv);
constexpr std::array<uint8_t, 16> kScanField4x4Raster = RasterOf(kScanField4x4Hv);

// Interleave of a scanned 8x8 block for CAVLC: block k, entry j takes
// scanned value k + 4j.
constexpr std::array<uint8_t, 64> MakeCavlcInterleave() {
  std::array<uint8_t, 64> r{};
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 16; ++j) r[16 * k + j] = static_cast<uint8_t>(k + 4 * j);
  return r;
}
constexpr std::array<uint8_t, 64> kCavlcInterleave = MakeCavlcInterleave();

// Any of 16 levels non-zero.
inline uint8_t AnyNonZero16(const int16_t* p) { return NonZeroMask16(p) != 0 ? 1 : 0; }

// Flags of the four interleaved blocks at bytes 0, 1, 8 and 9.
inline void StoreCavlcFlags(uint8_t* pNz, const int16_t* pBlocks) {
  pNz[0] = AnyNonZero16(pBlocks);
  pNz[1] = AnyNonZero16(pBlocks + 16);
  pNz[8] = AnyNonZero16(pBlocks + 32);
  pNz[9] = AnyNonZero16(pBlocks + 48);
}

// A permutation of kRegs * 8 words by word inserts (no byte shuffle).
template <int kRegs>
inline void GatherScan(int16_t* pOut, const int16_t* pIn, const uint8_t* order) {
  for (int o = 0; o < kRegs; ++o)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 8 * o), GatherWords(pIn, order + 8 * o, std::make_index_sequence<8>()));
}

#if defined(__SSSE3__)
// Subtract-and-scan of a 4x4 block (source stride 16, reconstruction stride
// 32): differences source minus old reconstruction in the order of `masks`
// (over raster positions), then the source copied into the reconstruction.
// With pDc the first scanned value goes there and 0 takes its place. 1 when
// a value written to pLevel is non-zero.
inline int32_t SubScan4x4(int16_t* pLevel, const uint8_t* pSrc, uint8_t* pRec, int16_t* pDc,
                          const ShuffleMasks<2>& masks) {
  const __m128i zero = _mm_setzero_si128();
  alignas(16) int16_t diff[16];
  for (int h = 0; h < 2; ++h) {
    int32_t s0, s1, r0, r1;
    std::memcpy(&s0, pSrc + 16 * (2 * h), 4);
    std::memcpy(&s1, pSrc + 16 * (2 * h + 1), 4);
    std::memcpy(&r0, pRec + 32 * (2 * h), 4);
    std::memcpy(&r1, pRec + 32 * (2 * h + 1), 4);
    const __m128i s = _mm_unpacklo_epi32(_mm_cvtsi32_si128(s0), _mm_cvtsi32_si128(s1));
    const __m128i r = _mm_unpacklo_epi32(_mm_cvtsi32_si128(r0), _mm_cvtsi32_si128(r1));
    _mm_store_si128(reinterpret_cast<__m128i*>(diff + 8 * h),
                    _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(r, zero)));
  }
  Scan<2>(pLevel, diff, masks);
  for (int y = 0; y < 4; ++y) std::memcpy(pRec + 32 * y, pSrc + 16 * y, 4);
  if (pDc != nullptr) {
    *pDc = pLevel[0];
    pLevel[0] = 0;
  }
  return AnyNonZero16(pLevel);
}
#endif

}  // namespace
