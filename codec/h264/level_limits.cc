/*
 * Holds the H.264 level table and uses it to fit a layer's level to its bitrate and the encoder's
 * reference counts to its GOP, long-term and level settings. VaroFindLevelLimits gives a row from
 * which VaroAdjustLevelByMaxBitrate can walk upward, and from which the level-first check takes
 * the picture buffer size. Both reference checks go through VaroCheckNumRefSetting, one strictly
 * and the other leniently. Results are written back into the parameter structs, where -1 in a
 * count means that it is chosen automatically.
 */
#include "codec/h264/level_limits.h"

#include "codec/h264/param_svc.h"

namespace VaroEnc {

// uiMaxBR never falls from one row to the next, and the bitrate search depends on that to stop at
// the lowest level that fits.
const SLevelLimits g_kLevelLimits[LEVEL_NUMBER] = {
    {LEVEL_1_0, 1485, 99, 396, 64, 175, -256, 255, 2, 0x7fff},
    {LEVEL_1_B, 1485, 99, 396, 128, 350, -256, 255, 2, 0x7fff},
    {LEVEL_1_1, 3000, 396, 900, 192, 500, -512, 511, 2, 0x7fff},
    {LEVEL_1_2, 6000, 396, 2376, 384, 1000, -512, 511, 2, 0x7fff},
    {LEVEL_1_3, 11880, 396, 2376, 768, 2000, -512, 511, 2, 0x7fff},
    {LEVEL_2_0, 11880, 396, 2376, 2000, 2000, -512, 511, 2, 0x7fff},
    {LEVEL_2_1, 19800, 792, 4752, 4000, 4000, -1024, 1023, 2, 0x7fff},
    {LEVEL_2_2, 20250, 1620, 8100, 4000, 4000, -1024, 1023, 2, 0x7fff},
    {LEVEL_3_0, 40500, 1620, 8100, 10000, 10000, -1024, 1023, 2, 32},
    {LEVEL_3_1, 108000, 3600, 18000, 14000, 14000, -2048, 2047, 4, 16},
    {LEVEL_3_2, 216000, 5120, 20480, 20000, 20000, -2048, 2047, 4, 16},
    {LEVEL_4_0, 245760, 8192, 32768, 20000, 25000, -2048, 2047, 4, 16},
    {LEVEL_4_1, 245760, 8192, 32768, 50000, 62500, -2048, 2047, 2, 16},
    {LEVEL_4_2, 522240, 8704, 34816, 50000, 62500, -2048, 2047, 2, 16},
    {LEVEL_5_0, 589824, 22080, 110400, 135000, 135000, -2048, 2047, 2, 16},
    {LEVEL_5_1, 983040, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
    {LEVEL_5_2, 2073600, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
};

// Compares for equality instead of by order, since level 1b (9) sits after level 10.
const SLevelLimits* VaroFindLevelLimits(int32_t iLevelIdc) {
  for (const SLevelLimits& row : g_kLevelLimits) {
    if (static_cast<int32_t>(row.uiLevelIdc) == iLevelIdc) return &row;
    if (row.uiLevelIdc == LEVEL_5_2) break;
  }
  return nullptr;
}

int32_t VaroAdjustLevelByMaxBitrate(SSpatialLayerConfig* pLayer, const SLevelLimits* pCurLevel) {
  if (pLayer == nullptr || pCurLevel == nullptr) return 1;
  const SLevelLimits* pEnd = g_kLevelLimits + LEVEL_NUMBER;
  for (const SLevelLimits* pRow = pCurLevel; pRow < pEnd; ++pRow) {
    // The product is compared as a signed 64-bit value. For 20000000 bit/s from level 3.1, 14000 *
    // 1200 = 16800000 is too small and level 3.2 with 24000000 is taken.
    if (static_cast<int64_t>(pRow->uiMaxBR) * 1200 >= pLayer->iMaxSpatialBitrate) {
      pLayer->uiLevelIdc = static_cast<int32_t>(pRow->uiLevelIdc);
      return 0;
    }
    if (pRow->uiLevelIdc == LEVEL_5_2) break;
  }
  return 1;
}

namespace {

// Number of bits needed to write v (0 for 0).
int32_t BitLength(uint32_t v) {
  int32_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

// Settles the long-term count first because the need is built from it, then compares the need with
// the request. A strict refusal can therefore still leave iLTRRefNum changed.
int32_t VaroCheckNumRefSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, bool bStrictCheck) {
  const bool kbScreen = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  const int32_t kiSupportedLtrNum = (kbScreen && pParam->bIsLosslessLink) ? 4 : 2;
  int32_t iLtrNum = 0;
  if (pParam->bEnableLongTermReference) {
    if (pParam->iLTRRefNum != kiSupportedLtrNum) {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "iLTRRefNum(%d) does not equal to currently supported %d, will be reset",
              pParam->iLTRRefNum, kiSupportedLtrNum);
      pParam->iLTRRefNum = kiSupportedLtrNum;
    }
    iLtrNum = pParam->iLTRRefNum;
  } else {
    pParam->iLTRRefNum = 0;
  }

  int32_t iShortNeed;
  if (kbScreen && pParam->bEnableLongTermReference && pParam->bIsLosslessLink && !pParam->bEncInitiativeLTR) {
    // Here the short-term need grows with the bit length of half the GOP: 8 gives 4, binary 100,
    // so 3 pictures instead of 4.
    iShortNeed = BitLength(pParam->uiGopSize >> 1);
    if (iShortNeed < 1) iShortNeed = 1;
  } else {
    iShortNeed = static_cast<int32_t>(pParam->uiGopSize >> 1);
    if (iShortNeed < 1) iShortNeed = 1;
  }

  int32_t iNeeded;
  // With each picture intra coded, GOP size and long-term count add nothing.
  if (pParam->uiIntraPeriod == 1) {
    iNeeded = 1;
  } else {
    iNeeded = iLtrNum + iShortNeed;
    const int32_t kiCap = (kbScreen && pParam->bIsLosslessLink) ? MAX_REFERENCE_NUM_SCREEN : MAX_REFERENCE_NUM_CAMERA;
    if (iNeeded > kiCap) iNeeded = kiCap;
  }

  if (pParam->iNumRefFrame != -1 && pParam->iNumRefFrame < iNeeded) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "iNumRefFrame(%d) setting does not support the temporal and LTR setting, will be reset to %d",
            pParam->iNumRefFrame, iNeeded);
    if (bStrictCheck) return kParamInvalid;
    // Going back to -1 sends the request through the automatic branch below.
    pParam->iNumRefFrame = -1;
  }
  if (pParam->iNumRefFrame == -1) {
    pParam->iNumRefFrame = iNeeded;
    if (pParam->iMaxNumRefFrame < iNeeded) pParam->iMaxNumRefFrame = iNeeded;
  } else {
    // The request must reach iMaxNumRefFrame before the need overwrites it: 5 requested with a
    // need of 2 leaves a maximum of 5 and 2 in use.
    if (pParam->iMaxNumRefFrame < pParam->iNumRefFrame) pParam->iMaxNumRefFrame = pParam->iNumRefFrame;
    pParam->iNumRefFrame = iNeeded;
  }
  return kParamOk;
}

int32_t VaroCheckRefFrameLimitationNumRefFirst(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam) {
  return VaroCheckNumRefSetting(pLogCtx, pParam, true) != kParamOk ? kParamInvalid : kParamOk;
}

int32_t VaroCheckRefFrameLimitationLevelIdcFirst(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam) {
  // Automatic counts have no request to limit, so they pass unchanged.
  if (pParam->iNumRefFrame == -1 || pParam->iMaxNumRefFrame == -1) return kParamOk;
  VaroCheckNumRefSetting(pLogCtx, pParam, false);

  for (int32_t i = 0; i < pParam->iSpatialLayerNum && i < MAX_SPATIAL_LAYER_NUM; ++i) {
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[i];
    if (kLayer.uiLevelIdc == 0) continue;
    const SLevelLimits* pRow = VaroFindLevelLimits(kLayer.uiLevelIdc);
    // Rounds up to whole macroblocks: 1280x720 is 80 * 45 = 3600.
    const int32_t kiFrameMbs = ((kLayer.iVideoWidth + 15) >> 4) * ((kLayer.iVideoHeight + 15) >> 4);
    // Also keeps zero out of the division below.
    if (pRow == nullptr || kiFrameMbs <= 0) continue;
    const int32_t kiLevelRefs = static_cast<int32_t>(pRow->uiMaxDPBMbs / static_cast<uint32_t>(kiFrameMbs));
    if (kiLevelRefs < pParam->iMaxNumRefFrame) {
      VaroLog(pLogCtx, VARO_LOG_WARNING, "iMaxNumRefFrame(%d) adjusted to %d because of limitation from uiLevelIdc=%d",
              pParam->iMaxNumRefFrame, kiLevelRefs, kLayer.uiLevelIdc);
      pParam->iMaxNumRefFrame = kiLevelRefs;
      if (kiLevelRefs < pParam->iNumRefFrame) {
        VaroLog(pLogCtx, VARO_LOG_WARNING, "iNumRefFrame(%d) adjusted to %d because of limitation from uiLevelIdc=%d",
                pParam->iNumRefFrame, kiLevelRefs, kLayer.uiLevelIdc);
        pParam->iNumRefFrame = kiLevelRefs;
      }
    } else {
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "iMaxNumRefFrame(%d) adjusted to %d because of uiLevelIdc=%d -- under level-idc first strategy ",
              pParam->iMaxNumRefFrame, kiLevelRefs, kLayer.uiLevelIdc);
      pParam->iMaxNumRefFrame = kiLevelRefs;
    }
  }
  return kParamOk;
}

}  // namespace VaroEnc
