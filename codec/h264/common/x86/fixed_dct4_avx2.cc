// Fixed-stride 4x4 transforms selected by no dispatch: two block pairs a
// 256-bit register.
#include "codec/h264/common/x86/fixed4x4_inl.h"
#include "codec/h264/common/x86/recon_kernels.h"

// Transforms residuals of 4x4 blocks and adds inverse transforms or DC values back to samples in
// 256-bit registers. Each template call takes two block pairs, so an 8x8 area needs one call and a
// 16x16 area four. A zeroupper ends each function so that later SSE code pays no transition
// penalty.
void VaroSubDct8x8Four4x4_avx2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  Fixed4x4SubDct<2>(pDct, pSrc, pPred, kFixed4x4Pairs8x8);
  _mm256_zeroupper();
}
void VaroSubDct16x16Four4x4_avx2(int16_t* pDct, const uint8_t* pSrc, const uint8_t* pPred) {
  for (int i = 0; i < 8; i += 2) Fixed4x4SubDct<2>(pDct, pSrc, pPred, kFixed4x4Pairs16x16 + i);
  _mm256_zeroupper();
}
void VaroIDct8x8Four4x4Add_avx2(uint8_t* pRec, const int16_t* pDct) {
  Fixed4x4IDctAdd<2>(pRec, pDct, kFixed4x4Pairs8x8);
  _mm256_zeroupper();
}
void VaroIDct16x16Four4x4Add_avx2(uint8_t* pRec, const int16_t* pDct) {
  for (int i = 0; i < 8; i += 2) Fixed4x4IDctAdd<2>(pRec, pDct, kFixed4x4Pairs16x16 + i);
  _mm256_zeroupper();
}
void VaroIDctDc16x16Add_avx2(uint8_t* pRec, const int16_t* pDc) {
  const __m256i zero = _mm256_setzero_si256();
  for (int by = 0; by < 4; ++by) {
    alignas(32) int16_t delta[16];
    for (int bx = 0; bx < 4; ++bx) {
      // The sum wraps to 16 bits before the shift, so 32767 gives -512.
      const int16_t d = static_cast<int16_t>(static_cast<int16_t>(pDc[4 * by + bx] + 32) >> 6);
      for (int x = 0; x < 4; ++x) delta[4 * bx + x] = d;
    }
    const __m256i dv = _mm256_load_si256(reinterpret_cast<const __m256i*>(delta));
    for (int y = 0; y < 4; ++y) {
      __m128i* p = reinterpret_cast<__m128i*>(pRec + 32 * (4 * by + y));
      const __m256i sum = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p)), dv);
      // The pack works inside each 128-bit lane and leaves the samples in quadwords 0 and 2;
      // selector 0x08 joins them in the low half.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, zero), 0x08);
      _mm_storeu_si128(p, _mm256_castsi256_si128(packed));
    }
  }
  _mm256_zeroupper();
}
