#pragma once
// Per-layer encoder statistics, updated after every coded picture.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"

namespace VaroEnc {

struct sVaroEncCtx;

// Updates every layer's record from the output of one picture and its encode
// time, warns about input rates that do not fit the configuration and logs
// the records at most once per log interval.
void VaroUpdateStatistics(sVaroEncCtx* pCtx, const SFrameBSInfo* kpBsInfo, int64_t iEncodeTimeMs,
                          SVaroLogContext* pLogCtx);

// One "EncoderStatistics:" line per layer 0..iMaxSpatialId.
void VaroLogStatistics(const sVaroEncCtx* kpCtx, int64_t iTimeStamp, int32_t iMaxSpatialId,
                       SVaroLogContext* pLogCtx);

// Sets the minimum time between two statistics logs; at least 1 ms.
void VaroSetStatisticsLogInterval(sVaroEncCtx* pCtx, int64_t iIntervalMs);

// The caller's view of the top layer's record: the byte counters stay zero.
void VaroGetStatistics(const sVaroEncCtx* kpCtx, SEncoderStatistics* pStats);

}  // namespace VaroEnc
