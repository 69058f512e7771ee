/*
 * Keeps one running record per spatial layer and turns it into rates, log lines and a copy for
 * callers. Each picture goes through VaroUpdateStatistics, which adds its type, size, encode time
 * and bytes to the records in the context. Once enough time and pictures have gathered since the
 * last log, it derives the recent rates, writes the records through VaroLogStatistics and restarts
 * the byte count. VaroGetStatistics reads the same records between pictures. No lock is taken, so
 * an update must not overlap another call on the same context.
 */
#include "codec/h264/encoder_stats.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "codec/h264/encoder_context.h"

namespace VaroEnc {

void VaroLogStatistics(const sVaroEncCtx* kpCtx, int64_t iTimeStamp, int32_t iMaxSpatialId,
                       SVaroLogContext* pLogCtx) {
  if (kpCtx == nullptr) return;
  // iMaxSpatialId is inclusive: 0 logs one line and -1 logs none. The second condition keeps the
  // index inside the record array.
  for (int32_t i = 0; i <= iMaxSpatialId && i < MAX_SPATIAL_LAYER_NUM; ++i) {
    const SEncoderStatistics& s = kpCtx->sEncoderStatistics[i];
    VaroLog(pLogCtx, VARO_LOG_INFO,
            "EncoderStatistics: SpatialId = %d,%dx%d, SpeedInMs: %f, fAverageFrameRate=%f, LastFrameRate=%f, "
            "LatestBitRate=%d, LastFrameQP=%d, uiInputFrameCount=%d, uiSkippedFrameCount=%d, "
            "uiResolutionChangeTimes=%d, uIDRReqNum=%d, uIDRSentNum=%d, uLTRSentNum=NA, iTotalEncodedBytes=%lu at "
            "Ts = %lld",
            i, s.uiWidth, s.uiHeight, s.fAverageFrameSpeedInMs, s.fAverageFrameRate, s.fLatestFrameRate, s.uiBitRate,
            s.uiAverageFrameQP, s.uiInputFrameCount, s.uiSkippedFrameCount, s.uiResolutionChangeTimes, s.uIDRReqNum,
            s.uIDRSentNum, static_cast<unsigned long>(s.iTotalEncodedBytes), static_cast<long long>(iTimeStamp));
  }
}

void VaroUpdateStatistics(sVaroEncCtx* pCtx, const SFrameBSInfo* kpBsInfo, int64_t iEncodeTimeMs,
                          SVaroLogContext* pLogCtx) {
  if (pCtx == nullptr || kpBsInfo == nullptr || pCtx->pSvcParam == nullptr) return;
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int64_t kiTs = kpBsInfo->uiTimeStamp;
  // Stored ahead of the layer count check, so the last time stamp moves on even when there are no
  // layers to update.
  pCtx->iLastFrameTs = kiTs;
  const int32_t kiLayerNum = kpParam->iSpatialLayerNum < MAX_SPATIAL_LAYER_NUM ? kpParam->iSpatialLayerNum
                                                                               : MAX_SPATIAL_LAYER_NUM;
  if (kiLayerNum <= 0) return;

  // Taken once before the loop, because the reporting branch below overwrites
  // iLastStatisticsLogTs.
  const int64_t kiSpanMs = kiTs - pCtx->iLastStatisticsLogTs;
  const double kdSpanS = static_cast<double>(kiSpanMs) / 1000.0;
  const int64_t kiInterval = pCtx->iStatisticsLogInterval < 1 ? 1 : pCtx->iStatisticsLogInterval;
  const int32_t kiOutLayers =
      kpBsInfo->iLayerNum < 0 ? 0 : (kpBsInfo->iLayerNum > MAX_LAYER_NUM_OF_FRAME ? MAX_LAYER_NUM_OF_FRAME
                                                                                 : kpBsInfo->iLayerNum);
  for (int32_t i = 0; i < kiLayerNum; ++i) {
    SEncoderStatistics& s = pCtx->sEncoderStatistics[i];
    // Skip is the starting value, so a layer without a video coding entry in the output counts as
    // skipped with zero bytes.
    int32_t iFrameType = VIDEO_FRAME_TYPE_SKIP;
    uint32_t uiBytes = 0;
    for (int32_t l = 0; l < kiOutLayers; ++l) {
      const SLayerBSInfo& kLayer = kpBsInfo->sLayerInfo[l];
      // Entries of another type add no bytes. If several entries match the layer, their bytes add
      // up and the type of the last one stands.
      if (kLayer.uiLayerType != VIDEO_CODING_LAYER || kLayer.uiSpatialId != i) continue;
      iFrameType = kLayer.eFrameType;
      if (kLayer.iNalCount > 0 && kLayer.pNalLengthInByte != nullptr) {
        for (int32_t n = 0; n < kLayer.iNalCount; ++n) uiBytes += static_cast<uint32_t>(kLayer.pNalLengthInByte[n]);
      }
    }

    const uint32_t kuiActualWidth = static_cast<uint32_t>(kpParam->sDependencyLayers[i].iActualWidth);
    const uint32_t kuiActualHeight = static_cast<uint32_t>(kpParam->sDependencyLayers[i].iActualHeight);
    // A stored size of zero means no picture has been recorded yet, so the first one is not a
    // change. Going from 640x360 to 1280x720 counts once, since the new size is stored right
    // after.
    if (s.uiWidth != 0 && s.uiHeight != 0 && (s.uiWidth != kuiActualWidth || s.uiHeight != kuiActualHeight)) {
      ++s.uiResolutionChangeTimes;
    }
    s.uiWidth = kuiActualWidth;
    s.uiHeight = kuiActualHeight;

    ++s.uiInputFrameCount;
    if (iFrameType == VIDEO_FRAME_TYPE_SKIP) ++s.uiSkippedFrameCount;
    const uint32_t kuiCoded = s.uiInputFrameCount - s.uiSkippedFrameCount;
    if (kuiCoded != 0 && iFrameType != VIDEO_FRAME_TYPE_SKIP) {
      // Running mean over coded pictures, which needs no stored sum: with 10 ms and then 20 ms it
      // goes 10, then 10 + (20 - 10) / 2 = 15. Skipped pictures leave it alone.
      s.fAverageFrameSpeedInMs += (static_cast<float>(iEncodeTimeMs) - s.fAverageFrameSpeedInMs) / kuiCoded;
    }

    // Zero marks the start time as unset. The average rate waits for more than 800 ms, as a
    // shorter span would give wild values; three pictures over 801 ms give about 3.75.
    if (pCtx->iStatisticsStartTs == 0) {
      pCtx->iStatisticsStartTs = kiTs;
    } else if (kiTs > pCtx->iStatisticsStartTs + 800) {
      s.fAverageFrameRate = static_cast<float>(s.uiInputFrameCount * 1000.0 / (kiTs - pCtx->iStatisticsStartTs));
    }

    if (pCtx->pVaroSvcRc != nullptr) {
      const SVaroSvcRc& kRc = pCtx->pVaroSvcRc[i];
      s.uiAverageFrameQP = static_cast<uint32_t>(kRc.iAverageFrameQp);
      s.iRcFigures[0] = static_cast<uint32_t>(kRc.iStillMbPercent);
      s.iRcFigures[1] = static_cast<uint32_t>(kRc.iFarMotionMbPercent);
      s.iRcFigures[2] = static_cast<uint32_t>(kRc.iComplexMotionMbPercent);
      s.iRcFigures[3] = static_cast<uint32_t>(kRc.iIntraMbPercent);
    }

    if (iFrameType == VIDEO_FRAME_TYPE_IDR || iFrameType == VIDEO_FRAME_TYPE_I) {
      ++s.uIDRSentNum;
    }
    if (pCtx->pLtr != nullptr && pCtx->pLtr[0].bLTRMarkingFlag) ++s.uLTRSentNum;

    s.iTotalEncodedBytes += uiBytes;

    // Pictures since the last report, skipped ones included. More than two seconds' worth at the
    // configured rate is required: at 30 fps, 60 is too few and 61 is enough.
    const int64_t kiFrames = static_cast<int64_t>(s.uiInputFrameCount) - s.iLastStatisticsFrameCount;
    // A span of zero or less (time stamps that do not advance) never reports.
    if (kiSpanMs > 0 && kiFrames > 2.0 * kpParam->fMaxFrameRate && kiSpanMs >= kiInterval) {
      s.fLatestFrameRate = static_cast<float>(kiFrames / kdSpanS);
      // The byte total restarts at each report, so this is the rate of the last span and not of
      // the whole run.
      const double kdBitRate = static_cast<double>(s.iTotalEncodedBytes) * 8.0 / kdSpanS;
      // Converting a double beyond the uint32_t range is undefined, so the value is capped first.
      s.uiBitRate = kdBitRate >= static_cast<double>(std::numeric_limits<uint32_t>::max())
                        ? std::numeric_limits<uint32_t>::max()
                        : static_cast<uint32_t>(kdBitRate);
      const float kfMaxRate = kpParam->fMaxFrameRate;
      // The cast drops the fraction, so a difference of 30.9 does not warn and 31.0 does. The
      // check below likewise starts at a full 6.
      if (static_cast<int32_t>(std::fabs(s.fLatestFrameRate - kfMaxRate)) >= 31) {
        VaroLog(pLogCtx, VARO_LOG_WARNING,
                "Actual input fLatestFrameRate = %f is quite different from framerate in setting %f, please check "
                "setting or timestamp unit (ms), cur_Ts = %lld start_Ts = %lld",
                s.fLatestFrameRate, kfMaxRate, static_cast<long long>(kiTs),
                static_cast<long long>(pCtx->iLastStatisticsLogTs));
      }
      if ((kpParam->iRCMode == RC_QUALITY_MODE || kpParam->iRCMode == RC_BITRATE_MODE) && s.fLatestFrameRate > 0 &&
          static_cast<int32_t>(std::fabs(kfMaxRate - s.fLatestFrameRate)) >= 6) {
        VaroLog(pLogCtx, VARO_LOG_WARNING,
                "Actual input framerate %f is different from framerate in setting %f, suggest to use other rate "
                "control modes",
                s.fLatestFrameRate, kfMaxRate);
      }
      s.iLastStatisticsBytes = s.iTotalEncodedBytes;
      s.iLastStatisticsFrameCount = s.uiInputFrameCount;
      pCtx->iLastStatisticsLogTs = kiTs;
      // Logging has to come before the byte total is cleared, or the line would show zero bytes.
      VaroLogStatistics(pCtx, kiTs, kiLayerNum - 1, pLogCtx);
      s.iTotalEncodedBytes = 0;
    }
  }
}

void VaroSetStatisticsLogInterval(sVaroEncCtx* pCtx, int64_t iIntervalMs) {
  if (pCtx == nullptr) return;
  pCtx->iStatisticsLogInterval = iIntervalMs < 1 ? 1 : iIntervalMs;
}

void VaroGetStatistics(const sVaroEncCtx* kpCtx, SEncoderStatistics* pStats) {
  if (kpCtx == nullptr || pStats == nullptr || kpCtx->pSvcParam == nullptr) return;
  // Layers are indexed from zero, so the top one is the count minus one, clamped to a valid record
  // when the count is out of range.
  int32_t iTop = kpCtx->pSvcParam->iSpatialLayerNum - 1;
  if (iTop < 0) iTop = 0;
  if (iTop >= MAX_SPATIAL_LAYER_NUM) iTop = MAX_SPATIAL_LAYER_NUM - 1;
  const SEncoderStatistics& kS = kpCtx->sEncoderStatistics[iTop];
  std::memset(pStats, 0, sizeof(*pStats));
  pStats->uiWidth = kS.uiWidth;
  pStats->uiHeight = kS.uiHeight;
  pStats->fAverageFrameSpeedInMs = kS.fAverageFrameSpeedInMs;
  pStats->fAverageFrameRate = kS.fAverageFrameRate;
  pStats->fLatestFrameRate = kS.fLatestFrameRate;
  pStats->uiBitRate = kS.uiBitRate;
  pStats->uiAverageFrameQP = kS.uiAverageFrameQP;
  pStats->uiInputFrameCount = kS.uiInputFrameCount;
  pStats->uiSkippedFrameCount = kS.uiSkippedFrameCount;
  pStats->uiResolutionChangeTimes = kS.uiResolutionChangeTimes;
  pStats->uIDRReqNum = kS.uIDRReqNum;
  pStats->uIDRSentNum = kS.uIDRSentNum;
  pStats->uLTRSentNum = kS.uLTRSentNum;
  std::memcpy(pStats->iRcFigures, kS.iRcFigures, sizeof(pStats->iRcFigures));
}

}  // namespace VaroEnc
