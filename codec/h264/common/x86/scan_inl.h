#pragma once
// Helpers of the scan and statistics kernels, compiled with the flags of the
// including unit (internal linkage).
#include <emmintrin.h>

#include <array>
#include <cstdint>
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

}  // namespace
