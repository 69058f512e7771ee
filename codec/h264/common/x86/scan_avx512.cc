// Scans and the CAVLC interleave selected by no dispatch, by word
// permutations across one or two 512-bit registers.
#include <immintrin.h>

#include <array>

#include "codec/h264/common/scan_order.h"
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

namespace {

// Reorders blocks of 16 or 64 words with one word permutation per output register. The byte scan
// orders are widened at compile time to the 16-bit indexes that the permutes take, entry i naming
// the input word of output i. The interleave then derives its four flags from the blocks it has
// just written.
template <size_t N>
constexpr std::array<int16_t, N> WordIndexes(const uint8_t* order) {
  std::array<int16_t, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = order[i];
  return r;
}
constexpr auto kIdxZigzag8x8 = WordIndexes<64>(kVaroZigzag8x8);
constexpr auto kIdxField8x8 = WordIndexes<64>(kScanField8x8);
constexpr auto kIdxFrame4x4 = WordIndexes<16>(kScanFrame4x4Hv);
constexpr auto kIdxField4x4 = WordIndexes<16>(kScanField4x4Hv);
constexpr auto kIdxCavlc = WordIndexes<64>(kCavlcInterleave.data());

inline void Permute64(int16_t* pOut, const int16_t* pIn, const std::array<int16_t, 64>& idx) {
  const __m512i a = _mm512_loadu_si512(pIn), b = _mm512_loadu_si512(pIn + 32);
  // Index bits 0..4 pick a word and bit 5 picks b over a, so an index of 0..63 is a position in
  // pIn: 40 is word 8 of b.
  const __m512i lo = _mm512_permutex2var_epi16(a, _mm512_loadu_si512(idx.data()), b);
  const __m512i hi = _mm512_permutex2var_epi16(a, _mm512_loadu_si512(idx.data() + 32), b);
  // Both results are complete before the first store, so pOut may be pIn.
  _mm512_storeu_si512(pOut, lo);
  _mm512_storeu_si512(pOut + 32, hi);
}

inline void Permute16(int16_t* pOut, const int16_t* pIn, const std::array<int16_t, 16>& idx) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pIn));
  // Frame entry 1 is 4, so output 1 takes input word 4.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut),
                      _mm256_permutexvar_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx.data())), v));
}

}  // namespace

void VaroScan8x8_avx512(int16_t* pLevel, const int16_t* pDct) {
  Permute64(pLevel, pDct, kIdxZigzag8x8);
  // Clears the upper register parts so that later SSE code pays no transition penalty.
  _mm256_zeroupper();
}
void VaroScan8x8Field_avx512(int16_t* pLevel, const int16_t* pDct) {
  Permute64(pLevel, pDct, kIdxField8x8);
  _mm256_zeroupper();
}
void VaroScan4x4Frame_avx512(int16_t* pLevel, const int16_t* pDct) {
  Permute16(pLevel, pDct, kIdxFrame4x4);
  _mm256_zeroupper();
}
void VaroScan4x4Field_avx512(int16_t* pLevel, const int16_t* pDct) {
  Permute16(pLevel, pDct, kIdxField4x4);
  _mm256_zeroupper();
}
void VaroInterleave8x8Cavlc_avx512(int16_t* pBlocks, const int16_t* pScanned, uint8_t* pNz) {
  Permute64(pBlocks, pScanned, kIdxCavlc);
  _mm256_zeroupper();
  // Reads pBlocks back, so it must follow the permute.
  StoreCavlcFlags(pNz, pBlocks);
}
