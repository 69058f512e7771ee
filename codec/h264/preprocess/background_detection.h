#pragma once
// Method 7: marks each macroblock background (1) or foreground (0) from the
// 8x8 difference statistics of method 6, refined in one raster pass with its
// neighbours and the chroma edges that face foreground.
#include <cstdint>

#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

struct SBgdBlockRecord {
  int32_t iFlag;  // 1 background
  int32_t iSad;
  int32_t iAbsSd;
  int32_t iMaxMad;
  int32_t iMinMad;
  int32_t iSdSpread;
};

// The first decision of one macroblock from its own statistics.
int32_t BgdFirstDecision(const SBgdBlockRecord& kRec);

class CBackgroundDetection : public IStrategy {
 public:
  explicit CBackgroundDetection(uint32_t uiCpuFlag);
  ~CBackgroundDetection() override;

  // Set with an SVpBackgroundParam; -2 for a null record.
  EVpResult Set(int32_t iType, void* pParam) override;
  // Rewrites the map for every whole macroblock. -2 when no Set gave the
  // map and statistics or the working records cannot be allocated.
  EVpResult Process(int32_t iType, SPixelMap* pCur, SPixelMap* pRef) override;

  // The working records of the last Process, row by row (whole macroblocks).
  const SBgdBlockRecord* RecordsForTesting() const { return m_pRecords; }

 private:
  CBackgroundDetection(const CBackgroundDetection&) = delete;
  CBackgroundDetection& operator=(const CBackgroundDetection&) = delete;

  bool ChromaEdgeChanged(const SPixelMap& kCur, const SPixelMap& kRef, int32_t x, int32_t y, bool bLeft,
                         bool bRight, bool bTop, bool bBottom) const;

  SVpBackgroundParam m_sParam;
  SBgdBlockRecord* m_pRecords = nullptr;
  int64_t m_iRecordSamples = 0;  // width x height the records were made for
};

}  // namespace VaroVP
