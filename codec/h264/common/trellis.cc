#include "codec/h264/common/trellis.h"

#include "codec/h264/common/trellis_search.h"

namespace {

struct SPortable {
  static void Magnitudes(const int16_t* pSrc, uint16_t* pDst, int n) {
    for (int k = 0; k < n; ++k) {
      const int32_t v = pSrc[k];
      pDst[k] = static_cast<uint16_t>(v < 0 ? -v : v);
    }
  }
  static uint64_t One(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t L, uint32_t uiRoundSign, bool bRound) {
    uint32_t r = (L * m + 128u) >> 8;
    if (bRound) r = (r + 8u - uiRoundSign) & ~15u;
    const uint32_t d = r - uiAbsOrig;
    return static_cast<uint64_t>(w) * static_cast<uint32_t>(d * d);
  }
  static void Distortions(uint32_t m, uint32_t uiAbsOrig, uint32_t w, uint32_t uiL0, uint32_t uiL1,
                          uint32_t uiRoundSign, bool bRound, uint64_t* pOut) {
    pOut[0] = One(m, uiAbsOrig, w, uiL0, uiRoundSign, bRound);
    pOut[1] = One(m, uiAbsOrig, w, uiL1, uiRoundSign, bRound);
  }
};

}  // namespace

int32_t TrellisCabac4x4_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                          const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                          const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                          uint16_t uiLevelState1, int32_t iFirst) {
  return TrellisSearch<SPortable, 16>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, pSigState,
                                      pLastState, uiLevelState0, uiLevelState1, iFirst);
}

int32_t TrellisCabac8x8_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                          const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                          const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                          uint16_t uiLevelState1, int32_t iFieldMap) {
  return TrellisSearch<SPortable, 64>(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, pSigState,
                                      pLastState, uiLevelState0, uiLevelState1, iFieldMap);
}
