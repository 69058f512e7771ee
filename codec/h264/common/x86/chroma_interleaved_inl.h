#pragma once
// Shared parts of the interleaved chroma prediction forms.
#include <cstdint>
#include <cstring>

namespace chroma_interleaved {

// Moves the source by the vector's integer part (a 32-bit offset) and
// returns the fractions.
inline const uint8_t* Position(const uint8_t* src, intptr_t stride, int32_t mvx, int32_t mvy, int* dx, int* dy) {
  const int32_t off = static_cast<int32_t>(static_cast<uint32_t>(mvy >> 3) * static_cast<uint32_t>(stride) +
                                           2u * static_cast<uint32_t>(mvx >> 3));
  *dx = mvx & 7;
  *dy = mvy & 7;
  return src + off;
}

inline void Store4(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace chroma_interleaved

#if defined(__SSSE3__)
#include <tmmintrin.h>

namespace chroma_interleaved {

// Gathers (x, x + 1) sample pairs of positions 0..3, U then V, from a row
// loaded k bytes before the wanted position.
inline __m128i PairPattern(int k) {
  const char b = static_cast<char>(k);
  return _mm_setr_epi8(b + 0, b + 2, b + 2, b + 4, b + 4, b + 6, b + 6, b + 8, b + 1, b + 3, b + 3, b + 5, b + 5,
                       b + 7, b + 7, b + 9);
}

// Byte multiply-add form, two rows per pass. kAligned loads from the
// position rounded down to 8 bytes.
template <bool kAligned>
void ShuffleForm(uint8_t* du, uint8_t* dv, intptr_t ds, const uint8_t* src, intptr_t ss, int32_t mvx, int32_t mvy,
                 int32_t width, int32_t height) {
  int dx, dy;
  const uint8_t* p = Position(src, ss, mvx, mvy, &dx, &dy);
  int k = 0;
  if (kAligned) {
    k = static_cast<int>(reinterpret_cast<uintptr_t>(p) & 7);
    p -= k;
  }
  const __m128i pattern = PairPattern(k);
  const __m128i top = _mm_set1_epi16(static_cast<int16_t>(((8 - dx) * (8 - dy)) | ((dx * (8 - dy)) << 8)));
  const __m128i bottom = _mm_set1_epi16(static_cast<int16_t>(((8 - dx) * dy) | ((dx * dy) << 8)));
  const __m128i k512 = _mm_set1_epi16(512);
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const int halves = width == 8 ? 2 : 1;
  __m128i g[2][2];  // gathered rows: [row parity][half]
  for (int h = 0; h < halves; ++h) g[0][h] = _mm_shuffle_epi8(load(p + 8 * h), pattern);
  for (int y = 0; y < height; y += 2) {
    for (int r = 0; r < 2; ++r) {
      const uint8_t* below = p + static_cast<intptr_t>(y + r + 1) * ss;
      for (int h = 0; h < halves; ++h) {
        const __m128i lower = _mm_shuffle_epi8(load(below + 8 * h), pattern);
        const __m128i v = _mm_mulhrs_epi16(
            _mm_add_epi16(_mm_maddubs_epi16(g[r][h], top), _mm_maddubs_epi16(lower, bottom)), k512);
        const __m128i b = _mm_packus_epi16(v, v);  // U0..U3 V0..V3
        const intptr_t at = static_cast<intptr_t>(y + r) * ds + 4 * h;
        Store4(du + at, static_cast<uint32_t>(_mm_cvtsi128_si32(b)));
        Store4(dv + at, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(b, 4))));
        g[r ^ 1][h] = lower;
      }
    }
  }
}

}  // namespace chroma_interleaved
#endif
