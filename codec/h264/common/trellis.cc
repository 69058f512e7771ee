/*
 * Builds the six portable `_c` kernels by giving the shared search plain scalar arithmetic for
 * magnitudes, distortion pairs, psychovisual terms and final signs.
 */
#include "codec/h264/common/trellis.h"

#include "codec/h264/common/trellis_search.h"

namespace {

struct SPortable {
  static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n) {
    for (int k = 0; k < n; ++k) {
      // Widened before negating, so -32768 becomes 32768, which still fits the unsigned output.
      const int32_t v = pSrc[k];
      pDst[k] = static_cast<uint16_t>(v < 0 ? -v : v);
    }
  }
  static uint32_t Reconstructed(uint32_t m, uint32_t L) { return (L * m + 128u) >> 8; }
  static uint64_t One(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t L, uint32_t uiRoundSign, bool bRound) {
    uint32_t r = Reconstructed(m, L);
    // Ties round upward in signed value: magnitude 24 gives 32 for a positive coefficient but 16
    // for a negative one, where uiRoundSign is 1.
    if (bRound) r = (r + 8u - uiRoundSign) & ~15u;
    // May wrap below zero; the low 32 bits of the square are still right, so a difference of -3
    // yields 9.
    const uint32_t d = r - uiAbsOrig;
    return static_cast<uint64_t>(w) * static_cast<uint32_t>(d * d);
  }
  static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t uiL0, uint32_t uiL1,
                          uint32_t uiRoundSign, bool bRound, bool /*bWideSquare*/, uint64_t* pOut) {
    pOut[0] = One(m, uiAbsOrig, w, uiL0, uiRoundSign, bRound);
    pOut[1] = One(m, uiAbsOrig, w, uiL1, uiRoundSign, bRound);
  }
  static uint64_t Psy(uint32_t m, uint32_t L, int32_t iPred, int32_t iOrig, uint32_t uiWeight) {
    const uint32_t r = Reconstructed(m, L);
    const uint32_t x = static_cast<uint32_t>(iPred) + (iOrig < 0 ? 0u - r : r);
    // Takes the magnitude through the sign bit in unsigned arithmetic: iPred -10 with r 4 and a
    // positive iOrig gives 6.
    const uint32_t kuiAbs = static_cast<int32_t>(x) < 0 ? 0u - x : x;
    return static_cast<uint64_t>(kuiAbs) * uiWeight;
  }
  static void PsyTerms(uint32_t m, uint32_t uiL0, uint32_t uiL1, int32_t iPred, int32_t iOrig, uint32_t uiWeight,
                       uint64_t* pOut) {
    pOut[0] = Psy(m, uiL0, iPred, iOrig, uiWeight);
    pOut[1] = Psy(m, uiL1, iPred, iOrig, uiWeight);
  }
  static int16_t ApplySign(int16_t iEntry, uint32_t uiLevel) {
    const int32_t L = static_cast<int32_t>(uiLevel);
    return static_cast<int16_t>(iEntry < 0 ? -L : L);
  }
};

}  // namespace

VARO_TRELLIS_FORMS(SPortable, _c)
