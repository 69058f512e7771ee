// Half-resolution planes with the two-source byte permute.
#include <x86intrin.h>

// Builds the half-resolution planes by handing XOP byte permutes to the shared HalfRes16 template.
// The namespace macro has to be defined before the include, because the entry at the end calls the
// template through that namespace.
#define LUMEN_LOOKAHEAD_NS lookahead_xop
#include "codec/h264/common/x86/lookahead_inl.h"
#include "codec/h264/common/x86/lookahead_kernels.h"

namespace {

struct PermuteSplit {
  static __m128i Even(__m128i a, __m128i b) {
    // Selectors 0 to 15 pick from a and 16 to 31 from b, so one permute gathers the even bytes of
    // both.
    return _mm_perm_epi8(a, b, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30));
  }
  static __m128i Odd(__m128i a, __m128i b) {
    return _mm_perm_epi8(a, b, _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31));
  }
  static __m128i Next(__m128i kept, __m128i cur) { return _mm_alignr_epi8(kept, cur, 1); }
};

}  // namespace

void BuildHalfResPlanes_xop(const uint8_t* pSrc, uint8_t* pFull, uint8_t* pHor, uint8_t* pVer, uint8_t* pCen,
                            intptr_t iSrcStride, int32_t iDstStride, int32_t iWidth, int32_t iHeight) {
  lookahead_xop::HalfRes16<PermuteSplit>(pSrc, pFull, pHor, pVer, pCen, iSrcStride, iDstStride, iWidth, iHeight);
}
