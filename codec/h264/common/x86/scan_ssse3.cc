// Zigzag scans with byte shuffles: each output register ORs the shuffled
// words of the input registers that feed it.
#include <tmmintrin.h>

#include "codec/h264/common/scan_order.h"
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/scan_inl.h"

namespace {

constexpr ShuffleMasks<2> kMasks4x4 = MakeShuffleMasks<2>(kVaroZigzag4x4);
constexpr ShuffleMasks<8> kMasks8x8 = MakeShuffleMasks<8>(kVaroZigzag8x8);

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

}  // namespace

void VaroScan4x4DcAc_ssse3(int16_t* pLevel, const int16_t* pDct) { Scan<2>(pLevel, pDct, kMasks4x4); }

void VaroScan8x8_ssse3(int16_t* pLevel, const int16_t* pDct) { Scan<8>(pLevel, pDct, kMasks8x8); }
