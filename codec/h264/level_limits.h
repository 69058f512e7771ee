#pragma once
// H.264 level limits and the reference-count rules tied to them.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"

namespace VaroEnc {

struct SVaroSvcCodingParam;

// One row of H.264 Table A-1.
struct SLevelLimits {
  uint32_t uiLevelIdc;   // level 1b is 9
  uint32_t uiMaxMBPS;    // macroblocks per second
  uint32_t uiMaxFS;      // macroblocks per frame
  uint32_t uiMaxDPBMbs;  // macroblocks in the decoded picture buffer
  uint32_t uiMaxBR;      // units of 1200 bit/s (Baseline, Main, Extended)
  uint32_t uiMaxCPB;
  int16_t iMinVmv;       // vertical MV range in quarter samples
  int16_t iMaxVmv;
  uint16_t uiMinCR;
  uint16_t uiMaxMvsPer2Mb;  // 32767: no limit
};

#define LEVEL_NUMBER 17
#define MAX_BIT_RATE_LEVEL_5_2 288000000

// Rows in the order 10, 9, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42,
// 50, 51, 52; searches stop after the row of level 52.
extern const SLevelLimits g_kLevelLimits[LEVEL_NUMBER];

// The row of a level_idc, or null for a value the table does not hold.
const SLevelLimits* VaroFindLevelLimits(int32_t iLevelIdc);

// Raises the layer's uiLevelIdc to the first row from pCurLevel on whose
// maximum bitrate holds iMaxSpatialBitrate. 0 when found, 1 (level kept) when not.
int32_t VaroAdjustLevelByMaxBitrate(SSpatialLayerConfig* pLayer, const SLevelLimits* pCurLevel);

// Long-term and short-term reference need; 0, or 2 in strict mode when a
// requested iNumRefFrame is too small (counts unchanged then).
int32_t VaroCheckNumRefSetting(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam, bool bStrictCheck);
int32_t VaroCheckRefFrameLimitationNumRefFirst(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam);
int32_t VaroCheckRefFrameLimitationLevelIdcFirst(SVaroLogContext* pLogCtx, SVaroSvcCodingParam* pParam);

}  // namespace VaroEnc
