// 16-wide average over the sample planes from aligned 16-byte loads only:
// one body per pair of source offsets, entered once per call.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/plane_kernels.h"

namespace {

inline __m128i LoadA(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// The 16 bytes at a + M from the aligned blocks at a and a + 16.
template <int M>
inline __m128i RowAt(const uint8_t* a) {
  if constexpr (M == 0)
    return LoadA(a);
  else
    return _mm_alignr_epi8(LoadA(a + 16), LoadA(a), M);
}

// Body k: the first source lies k / 2 bytes past A1, the second
// (k / 2 + k % 2) mod 16 past A2.
template <int K>
void AlignedRows16(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pA1, intptr_t iSrcStride, const uint8_t* pA2,
                   int32_t iHeight) {
  constexpr int kM1 = K / 2;
  constexpr int kM2 = (K / 2 + K % 2) % 16;
  do {
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst), _mm_avg_epu8(RowAt<kM1>(pA1), RowAt<kM2>(pA2)));
    pA1 += iSrcStride;
    pA2 += iSrcStride;
    pDst += iDstStride;
  } while (--iHeight > 0);
}


}  // namespace

// The bodies read the aligned blocks that hold each row (up to 15 bytes
// before it and after it), inside the plane borders but outside the row:
// within the plane's allocation, so they stay visible to address checking.
const PPixelAvg2AlignedBody g_kpfPixelAvg2AlignedRows16_ssse3[32] = {
#define B4(k) AlignedRows16<k>, AlignedRows16<k + 1>, AlignedRows16<k + 2>, AlignedRows16<k + 3>
    B4(0), B4(4), B4(8), B4(12), B4(16), B4(20), B4(24), B4(28)
#undef B4
};

LUMEN_PIXEL_AVG2(PixelAvg2Width16Cache64_ssse3) {
  const uintptr_t k1 = reinterpret_cast<uintptr_t>(pSrc1), k2 = reinterpret_cast<uintptr_t>(pSrc2);
  g_kpfPixelAvg2AlignedRows16_ssse3[(k1 + k2) & 31](pDst, iDstStride, pSrc1 - (k1 & 15), iSrcStride,
                                                     pSrc2 - (k2 & 15), iHeight);
}
