/*
 * Turns per-macroblock luma statistics into texture weights, QP deltas and, on request,
 * propagation QP offsets. Set copies a parameter record whose pointers name both the statistics
 * and the output arrays, so these must stay valid through Process. Process leaves its average
 * texture ratio in that copy for Get, and a later Set overwrites it.
 */
#include "codec/h264/preprocess/adaptive_quant.h"

#include <algorithm>
#include <cmath>

namespace VaroVP {

namespace {

// Added to every texture value, so a flat macroblock still gives the logarithm a positive
// argument.
constexpr float kFlatTexture = 58.5225f;
constexpr float kMinRatio = 0.3f;
constexpr float kMaxRatio = 3.0f;

}  // namespace

float PropagationQpOffset(float a, float b, float fStrength) {
  if (a <= 0.0f) return 0.0f;
  const float kfGain = std::max(0.0f, a - b);
  // For b from a down to 0 the quotient runs from 1 to 2, so its log2 is the share of fStrength
  // used: a = 100, b = 50 gives 1.5 and about -0.585 x fStrength.
  const float kfQuotient = (kfGain + a) / a;
  return static_cast<float>(-(std::log2(static_cast<double>(kfQuotient)) * static_cast<double>(fStrength)));
}

CAdaptiveQuantization::CAdaptiveQuantization(uint32_t) : IStrategy(VP_METHOD_ADAPTIVE_QUANT), m_sParam{} {}

EVpResult CAdaptiveQuantization::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  m_sParam = *static_cast<const SVpAqParam*>(pParam);
  return VP_RESULT_SUCCESS;
}

EVpResult CAdaptiveQuantization::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  static_cast<SVpAqParam*>(pParam)->fAverageTextureRatio = m_sParam.fAverageTextureRatio;
  return VP_RESULT_SUCCESS;
}

EVpResult CAdaptiveQuantization::Process(int32_t, SPixelMap* pSrc, SPixelMap*) {
  SVaaCalcResult* pVaa = m_sParam.pVaaInfo;
  if (pSrc == nullptr || pVaa == nullptr || m_sParam.pMotionTextureUnit == nullptr) return VP_RESULT_INVALID_PARAM;
  const int32_t kiWidth = pSrc->iRectWidth;
  const int32_t kiHeight = pSrc->iRectHeight;
  // Partial macroblocks are dropped and the arrays are packed kiMbW to a row: 40x24 gives 2 x 1.
  const int32_t kiMbW = kiWidth >> 4;
  const int32_t kiMbH = kiHeight >> 4;
  // No whole macroblock: the averages would divide by 0.
  if (kiMbW < 1 || kiMbH < 1) return VP_RESULT_INVALID_PARAM;
  const int32_t kiMbs = kiMbW * kiMbH;
  const float kfMbs = static_cast<float>(kiMbs);

  // Texture weights against the geometric mean of all macroblocks.
  float fLogSum = 0.0f;
  for (int32_t m = 0; m < kiMbs; ++m) {
    // The sum can reach 256 x 255 = 65280, whose square needs 64 bits. The result below is 256
    // times the variance: half the samples 0 and half 20 give 51200 - 25600 = 25600.
    const int64_t kiSum = pVaa->pSum16x16[m];
    const uint32_t kuiVar =
        static_cast<uint32_t>(static_cast<int64_t>(pVaa->pSumOfSquare16x16[m]) - ((kiSum * kiSum) / 256));
    m_sParam.pMotionTextureUnit[m].uiTextureIndex = kuiVar;
    // The shift returns to the variance: 25600 >> 8 = 100, so x = 258.5225.
    const float kfX = static_cast<float>(2 * (kuiVar >> 8)) + kFlatTexture;
    // Holds the raw value until the second loop, which needs the mean of all macroblocks first.
    pVaa->pLambdaFactor[m] = kfX;
    fLogSum = static_cast<float>(static_cast<double>(fLogSum) + std::log(static_cast<double>(kfX)));
  }
  const float kfMean = static_cast<float>(std::exp(static_cast<double>(fLogSum / kfMbs)));
  float fRatioSum = 0.0f;
  for (int32_t m = 0; m < kiMbs; ++m) {
    float fRatio = pVaa->pLambdaFactor[m] / kfMean;
    fRatio = fRatio < kMinRatio ? kMinRatio : std::min(fRatio, kMaxRatio);
    pVaa->pLambdaFactor[m] = fRatio;
    pVaa->pDeltaQp[m] = fRatio * 0.5f;
    fRatioSum += fRatio * 0.5f;
  }
  m_sParam.fAverageTextureRatio = fRatioSum / kfMbs;

  if (pVaa->iIntraEstimate == 0) return VP_RESULT_SUCCESS;

  // Propagation offsets: negative where inter prediction is much cheaper
  // than intra coding.
  const float kfStrength = pVaa->fMbtreeStrength;
  float fQpSum = 0.0f;
  for (int32_t m = 0; m < kiMbs; ++m) {
    const int32_t* kpSad = pVaa->pSad8x8 + 4 * m;
    float fQp;
    // The logarithm makes the block sizes differ: intra 4 x 100 against inter 0, 0, 100, 100 gives
    // about -0.585 as one block but -0.5 as the mean of four, at strength 1.
    if (pVaa->iIntraBlockSize == 16) {
      const int32_t kiInter = kpSad[0] + kpSad[1] + kpSad[2] + kpSad[3];
      fQp = PropagationQpOffset(static_cast<float>(pVaa->pIntraSad16x16[m]), static_cast<float>(kiInter), kfStrength);
    } else {
      const int32_t* kpIntra = pVaa->pIntraSad8x8 + 4 * m;
      float fSum = 0.0f;
      for (int32_t b = 0; b < 4; ++b) {
        fSum += PropagationQpOffset(static_cast<float>(kpIntra[b]), static_cast<float>(kpSad[b]), kfStrength);
      }
      fQp = fSum * 0.25f;
    }
    pVaa->pMbtreeQp[m] = fQp;
    fQpSum += fQp;
  }
  // Each whole 2x2 group shares its mean; an odd last row or column keeps its own offsets.
  if (kiWidth >= 32 && kiHeight >= 32) {
    float* pQp = pVaa->pMbtreeQp;
    for (int32_t i = 0; i < kiMbH / 2; ++i) {
      for (int32_t j = 0; j < kiMbW / 2; ++j) {
        float* pTop = pQp + (2 * i) * kiMbW + 2 * j;
        float* pBottom = pTop + kiMbW;
        const float kfMeanQp = (pTop[0] + pTop[1] + pBottom[0] + pBottom[1]) * 0.25f;
        pTop[0] = pTop[1] = pBottom[0] = pBottom[1] = kfMeanQp;
      }
    }
  }
  pVaa->fMbtreeQpAverage = fQpSum / kfMbs;
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
