// Interleaved chroma prediction on 256-bit vectors: rows y and y + 1 side by
// side, two rows per pass.
#include <immintrin.h>

#include "codec/h264/common/x86/chroma_interleaved_inl.h"
#include "codec/h264/common/x86/chroma_interleaved_kernels.h"

// Weights each sample with its right, lower and diagonal neighbours. Each pass produces rows y and
// y + 1 in separate 128-bit lanes, so iHeight must be even.
LUMEN_MC_CHROMA_INTERLEAVED(McChromaInterleaved_avx2) {
  using chroma_interleaved::Store4;
  int dx, dy;
  const uint8_t* p = chroma_interleaved::Position(pSrc, iSrcStride, iMvx, iMvy, &dx, &dy);
  const __m256i pattern = _mm256_broadcastsi128_si256(chroma_interleaved::PairPattern(0));
  // Each word holds the left weight in its low byte and the right in its high byte. For dx 3, dy 2
  // they are 30 and 18 here, 10 and 6 below, 64 in total, so sums peak at 16320 and fit 16 bits.
  const __m256i top = _mm256_set1_epi16(static_cast<int16_t>(((8 - dx) * (8 - dy)) | ((dx * (8 - dy)) << 8)));
  const __m256i bottom = _mm256_set1_epi16(static_cast<int16_t>(((8 - dx) * dy) | ((dx * dy) << 8)));
  const __m256i k512 = _mm256_set1_epi16(512);
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  auto rows = [&](const uint8_t* q) {
    return _mm256_shuffle_epi8(
        _mm256_inserti128_si256(_mm256_castsi128_si256(load(q)), load(q + iSrcStride), 1), pattern);
  };
  const int halves = iWidth == 8 ? 2 : 1;
  for (int y = 0; y < iHeight; y += 2) {
    const uint8_t* row = p + static_cast<intptr_t>(y) * iSrcStride;
    for (int h = 0; h < halves; ++h) {
      // Lower holds rows y + 1 and y + 2, so the last pass reads row iHeight even when dy is 0.
      const __m256i upper = rows(row + 8 * h), lower = rows(row + iSrcStride + 8 * h);
      // Multiplying by 512 with rounding equals (sum + 32) >> 6: 96 gives 2.
      const __m256i v = _mm256_mulhrs_epi16(
          _mm256_add_epi16(_mm256_maddubs_epi16(upper, top), _mm256_maddubs_epi16(lower, bottom)), k512);
      // Packing stays within lanes, leaving U0..U3 V0..V3 per row.
      const __m256i b = _mm256_packus_epi16(v, v);
      const __m128i r0 = _mm256_castsi256_si128(b), r1 = _mm256_extracti128_si256(b, 1);
      const intptr_t at = static_cast<intptr_t>(y) * iDstStride + 4 * h;
      Store4(pDstU + at, static_cast<uint32_t>(_mm_cvtsi128_si32(r0)));
      Store4(pDstV + at, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r0, 4))));
      Store4(pDstU + at + iDstStride, static_cast<uint32_t>(_mm_cvtsi128_si32(r1)));
      Store4(pDstV + at + iDstStride, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r1, 4))));
    }
  }
  _mm256_zeroupper();
}
