#include "codec/h264/encoder_options.h"

#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_stats.h"

namespace VaroEnc {

int32_t VaroEncoderSetOption(sVaroEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* pLogCtx) {
  if (pCtx == nullptr || pOption == nullptr || pCtx->pSvcParam == nullptr) return 1;
  switch (eOptionId) {
    case ENCODER_OPTION_GET_STATISTICS:
      VaroLog(pLogCtx, VARO_LOG_WARNING,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_GET_STATISTICS: this option is get-only!");
      return 0;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL: {
      const int32_t kiInterval = *static_cast<const int32_t*>(pOption);
      VaroSetStatisticsLogInterval(pCtx, kiInterval);
      VaroLog(pLogCtx, VARO_LOG_INFO,
              "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_STATISTICS_LOG_INTERVAL,iStatisticsLogInterval = %d",
              kiInterval);
      return 0;
    }
    case ENCODER_OPTION_DUMP_FILE: {
      // Only the four layer records exist.
      const SDumpLayer* kpDump = static_cast<const SDumpLayer*>(pOption);
      if (kpDump->pFileName == nullptr || kpDump->iLayer < 0 || kpDump->iLayer >= MAX_SPATIAL_LAYER_NUM) return 1;
      VaroStrncpy(pCtx->pSvcParam->sDependencyLayers[kpDump->iLayer].sRecFileName, 256, kpDump->pFileName);
      return 0;
    }
    default:
      return 1;
  }
}

int32_t VaroEncoderGetOption(sVaroEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* /*pLogCtx*/) {
  if (pCtx == nullptr || pOption == nullptr || pCtx->pSvcParam == nullptr) return 1;
  switch (eOptionId) {
    case ENCODER_OPTION_GET_STATISTICS:
      VaroGetStatistics(pCtx, static_cast<SEncoderStatistics*>(pOption));
      return 0;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      *static_cast<int32_t*>(pOption) = static_cast<int32_t>(pCtx->iStatisticsLogInterval);
      return 0;
    default:
      return 1;
  }
}

}  // namespace VaroEnc
