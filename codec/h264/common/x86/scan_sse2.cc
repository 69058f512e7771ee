// Scans, counts, last-level finders and run scores with SSE2.
#include <emmintrin.h>

#include <array>

#include "codec/h264/common/scan_order.h"
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

namespace {

// Reorders coefficients into levels by word inserts, and gathers statistics on levels from bit
// maps in which bit i marks a non-zero level i. Counts and 4x4 scores look the map up a byte at a
// time in tables built at compile time, while last-level finders use bit scans. The 8x8 score
// first rules out magnitudes above 1 and then walks the map from run to run.
constexpr std::array<uint8_t, 256> MakeBitCounts() {
  std::array<uint8_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    int n = 0;
    for (int b = 0; b < 8; ++b) n += (x >> b) & 1;
    t[x] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

// Weight of a level by the zeros before it, 4x4 and 8x8 blocks.
constexpr uint8_t kRunWeight4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kRunWeight8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Score of each 8-level pattern as a block of its own (low), and without
// the term of its lowest level (high).
struct RunScoreTables {
  // The high table leaves out the lowest level because its run may start in the byte below, which
  // the pattern alone cannot show.
  std::array<uint8_t, 256> low{}, high{};
};
constexpr RunScoreTables MakeRunScoreTables() {
  RunScoreTables t{};
  for (int x = 0; x < 256; ++x) {
    int score = 0, previous = -1, first = -1;
    for (int b = 0; b < 8; ++b) {
      if (!((x >> b) & 1)) continue;
      // The index is the number of zeros since the previous level. Pattern 0x24, levels 2 and 5,
      // has runs 2 and 2: low is 2 + 2 = 4 and high is 2.
      const int w = kRunWeight4[b - previous - 1];
      score += w;
      if (first < 0) first = w;
      previous = b;
    }
    t.low[x] = static_cast<uint8_t>(score);
    t.high[x] = static_cast<uint8_t>(first < 0 ? 0 : score - first);
  }
  return t;
}
constexpr RunScoreTables kRunScore = MakeRunScoreTables();

}  // namespace

void VaroScan4x4DcAc_sse2(int16_t* pLevel, const int16_t* pDct) {
  // This half is stored before the second gather reads pDct, so the two arrays must not overlap.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevel), GatherWords(pDct, kVaroZigzag4x4, std::make_index_sequence<8>()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevel + 8),
                   GatherWords(pDct, kVaroZigzag4x4 + 8, std::make_index_sequence<8>()));
}

void VaroScan4x4Ac_sse2(int16_t* pLevel, const int16_t* pDct) {
  // Levels 1..15 of the zigzag order, then a zero.
  static constexpr uint8_t kAc[16] = {1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15, 0};
  // Seven inserts leave lane 7 at zero, so the last entry of kAc is not read. Gathering this half
  // before the first store keeps the result right even when pLevel is pDct.
  const __m128i hi = GatherWords(pDct, kAc + 8, std::make_index_sequence<7>());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevel), GatherWords(pDct, kAc, std::make_index_sequence<8>()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevel + 8), hi);
}

void VaroScan8x8_sse2(int16_t* pLevel, const int16_t* pDct) {
  for (int o = 0; o < 64; o += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevel + o),
                     GatherWords(pDct, kVaroZigzag8x8 + o, std::make_index_sequence<8>()));
  }
}

int32_t VaroGetNoneZeroCount_sse2(const int16_t* pLevel) {
  const uint32_t m = NonZeroMask16(pLevel);
  // The map has 16 bits, so both table indexes stay below 256.
  return kBitCounts[m & 0xFF] + kBitCounts[m >> 8];
}

int32_t VaroGetLastNonZero16_sse2(const int16_t* pLevel) {
  const uint32_t m = NonZeroMask16(pLevel);
  // The zero test is needed because __builtin_clz is undefined for 0.
  return m == 0 ? -1 : 31 - __builtin_clz(m);
}

int32_t VaroGetLastNonZero64_sse2(const int16_t* pLevel) {
  const uint64_t m = NonZeroMask64(pLevel);
  return m == 0 ? -1 : 63 - __builtin_clzll(m);
}

int32_t VaroCalculateSingleCtr4x4_sse2(const int16_t* pLevel) {
  const uint32_t m = NonZeroMask16(pLevel);
  // Bit 0 can be left out because q is 0 with or without it. If the low byte is empty, the run is
  // taken one too short, but p is at least 8 and both weights are then 0.
  const uint32_t lower = m & 0xFE;  // bits 1..7
  const int q = lower == 0 ? 0 : 31 - __builtin_clz(lower);
  const uint32_t upper = m & 0xFF00;
  // With no upper level, p = 16 makes the index at least 8, where the weight is 0.
  const int p = upper == 0 ? 16 : __builtin_ctz(upper);
  // The first term is the weight of the lowest upper level, whose run may cross the byte boundary.
  // Levels 0, 6 and 9 give low = 3 + 1, a run of 2 between 6 and 9 worth 2, and high = 0, in total
  // 6.
  return static_cast<uint8_t>(kRunWeight4[p - q - 1] + kRunScore.low[m & 0xFF] + kRunScore.high[m >> 8]);
}

int32_t VaroDecimateScore64_sse2(const int16_t* pLevel) {
  const __m128i one = _mm_set1_epi16(1), minus_one = _mm_set1_epi16(-1);
  __m128i big = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pLevel + i));
    // Two signed compares avoid an absolute value, which would wrap for -32768.
    big = _mm_or_si128(big, _mm_or_si128(_mm_cmpgt_epi16(c, one), _mm_cmpgt_epi16(minus_one, c)));
  }
  if (_mm_movemask_epi8(big) != 0) return 9;
  uint64_t m = NonZeroMask64(pLevel);
  int32_t iScore = 0;
  while (m != 0) {
    const int run = __builtin_ctzll(m);
    iScore += kRunWeight8[run];
    // A running score of 6 or more ends as 9, so results are 0..5 or 9.
    if (iScore >= 6) return 9;
    // Split in two because run + 1 can be 64, an undefined shift count.
    m = (m >> run) >> 1;
  }
  return iScore;
}

void VaroInterleave8x8Cavlc_sse2(int16_t* pBlocks, const int16_t* pScanned, uint8_t* pNz) {
  GatherScan<8>(pBlocks, pScanned, kCavlcInterleave.data());
  StoreCavlcFlags(pNz, pBlocks);
}
