/*
 * Classifies macroblocks as background or foreground in two passes over per-macroblock records.
 * The first pass condenses the 8x8 statistics and decides each block alone; the second revises the
 * flags in raster order from the neighbours and, in doubtful cases, the chroma edges, and writes
 * the map. The second pass works in place, so its result depends on the scan order. Set must
 * supply the map and statistics before Process, and the records are kept between calls and grown
 * when needed.
 */
#include "codec/h264/preprocess/background_detection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace VaroVP {

namespace {

constexpr int32_t kSmallSad = 128;  // at most this: always background
// Limit for the absolute sum of eight differences, so an edge counts as changed when its mean
// shift exceeds 4.
constexpr int32_t kEdgeChange = 32;

}  // namespace

int32_t BgdFirstDecision(const SBgdBlockRecord& kRec) {
  const int32_t kiSad = kRec.iSad;
  if (kRec.iMaxMad > 63 || kiSad > 1023) return 0;
  // SAD is at most 1023 here, so SAD / 8 is at most 127 and the largest spread that passes is 128.
  if (!(kRec.iSdSpread <= (kiSad >> 3) || kRec.iSdSpread < 129)) return 0;
  if (kiSad <= kSmallSad) return 1;
  // The signed sum must stay below three quarters of the SAD, and below half from 512 on: SAD 200
  // passes with 149 but not 150, SAD 600 with 299 but not 300.
  if (kiSad <= 511) return kRec.iAbsSd < ((3 * kiSad) >> 2) ? 1 : 0;
  return 2 * kRec.iAbsSd < kiSad ? 1 : 0;
}

CBackgroundDetection::CBackgroundDetection(uint32_t) : IStrategy(VP_METHOD_BACKGROUND), m_sParam{} {}

// The alignment must match the one given to operator new[]; a null pointer is accepted.
CBackgroundDetection::~CBackgroundDetection() { ::operator delete[](m_pRecords, std::align_val_t(16)); }

EVpResult CBackgroundDetection::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  m_sParam = *static_cast<const SVpBackgroundParam*>(pParam);
  return VP_RESULT_SUCCESS;
}

bool CBackgroundDetection::ChromaEdgeChanged(const SPixelMap& kCur, const SPixelMap& kRef, int32_t x, int32_t y,
                                             bool bLeft, bool bRight, bool bTop, bool bBottom) const {
  // One stride for both chroma planes of both pictures.
  const int32_t kiStride = kCur.iStride[1];
  // Each macroblock covers 8x8 samples in a chroma plane.
  const int64_t kiOffset = 8 * static_cast<int64_t>(x) + 8 * static_cast<int64_t>(y) * kiStride;
  for (int32_t k = 1; k <= 2; ++k) {
    const uint8_t* kpCur = kCur.pPlane[k] + kiOffset;
    const uint8_t* kpRef = kRef.pPlane[k] + kiOffset;
    auto column = [&](int32_t c) {
      int32_t iSum = 0;
      // Differences keep their sign, so changes in opposite directions cancel and only a common
      // shift along the edge counts.
      for (int32_t i = 0; i < 8; ++i) iSum += kpCur[i * kiStride + c] - kpRef[i * kiStride + c];
      return std::abs(iSum) > kEdgeChange;
    };
    auto row = [&](int32_t r) {
      int32_t iSum = 0;
      for (int32_t i = 0; i < 8; ++i) iSum += kpCur[r * kiStride + i] - kpRef[r * kiStride + i];
      return std::abs(iSum) > kEdgeChange;
    };
    if (bLeft && column(0)) return true;
    if (bRight && column(7)) return true;
    if (bTop && row(0)) return true;
    if (bBottom && row(7)) return true;
  }
  return false;
}

EVpResult CBackgroundDetection::Process(int32_t, SPixelMap* pCur, SPixelMap* pRef) {
  if (pCur == nullptr || pRef == nullptr || m_sParam.pBackgroundMap == nullptr || m_sParam.pVaaInfo == nullptr) {
    return VP_RESULT_INVALID_PARAM;
  }
  const SVaaCalcResult* kpVaa = m_sParam.pVaaInfo;
  const int32_t kiWidth = pCur->iRectWidth;
  const int32_t kiHeight = pCur->iRectHeight;
  const int64_t kiSamples = static_cast<int64_t>(kiWidth) * kiHeight;
  // Records are reused for any picture of no larger area, whatever its shape. The count is rounded
  // up to at least area / 256, while the whole macroblocks of the new picture number at most its
  // area / 256, so they fit.
  if (m_pRecords == nullptr || kiSamples > m_iRecordSamples) {
    ::operator delete[](m_pRecords, std::align_val_t(16));
    // Cleared before the new allocation, so a failure leaves no dangling pointer and the next call
    // tries again.
    m_pRecords = nullptr;
    m_iRecordSamples = 0;
    const size_t kuiCount = static_cast<size_t>((kiHeight + 15) / 16) * static_cast<size_t>((kiWidth + 15) / 16);
    m_pRecords = static_cast<SBgdBlockRecord*>(
        ::operator new[](std::max<size_t>(kuiCount, 1) * sizeof(SBgdBlockRecord), std::align_val_t(16), std::nothrow));
    if (m_pRecords == nullptr) return VP_RESULT_INVALID_PARAM;
    std::memset(m_pRecords, 0, std::max<size_t>(kuiCount, 1) * sizeof(SBgdBlockRecord));
    m_iRecordSamples = kiSamples;
  }
  if (kiHeight < 16 || kiWidth < 16) return VP_RESULT_SUCCESS;

  const int32_t kiMbW = kiWidth >> 4;
  const int32_t kiMbH = kiHeight >> 4;
  // The statistics hold the whole macroblocks row by row, as method 6
  // writes them; the map has a byte for every macroblock, partial ones too.
  const int32_t kiMapStride = (kiWidth + 15) >> 4;
  uint8_t* pMap = m_sParam.pBackgroundMap;

  for (int32_t y = 0; y < kiMbH; ++y) {
    for (int32_t x = 0; x < kiMbW; ++x) {
      const int32_t kiStat = y * kiMbW + x;
      const int32_t* kpSad = kpVaa->pSad8x8 + 4 * kiStat;
      const int32_t* kpSd = kpVaa->pSumOfDiff8x8 + 4 * kiStat;
      const uint8_t* kpMad = kpVaa->pMad8x8 + 4 * kiStat;
      SBgdBlockRecord& r = m_pRecords[y * kiMbW + x];
      r.iSad = kpSad[0] + kpSad[1] + kpSad[2] + kpSad[3];
      r.iAbsSd = std::abs(kpSd[0] + kpSd[1] + kpSd[2] + kpSd[3]);
      r.iMaxMad = std::max({kpMad[0], kpMad[1], kpMad[2], kpMad[3]});
      r.iMinMad = std::min({kpMad[0], kpMad[1], kpMad[2], kpMad[3]});
      // Opposite signs cancel in iAbsSd but not here: 100, -100, 0, 0 sum to 0 yet spread over
      // 200.
      r.iSdSpread = std::max({kpSd[0], kpSd[1], kpSd[2], kpSd[3]}) - std::min({kpSd[0], kpSd[1], kpSd[2], kpSd[3]});
      r.iFlag = BgdFirstDecision(r);
    }
  }

  auto at = [&](int32_t x, int32_t y) -> SBgdBlockRecord& { return m_pRecords[y * kiMbW + x]; };
  for (int32_t y = 0; y < kiMbH; ++y) {
    for (int32_t x = 0; x < kiMbW; ++x) {
      // Left and top neighbours already carry revised flags, right and bottom ones still their
      // first decision; this is why the first pass has to finish before this one starts.
      SBgdBlockRecord& r = at(x, y);
      // Left, right, top, bottom; the block itself stands in at an edge.
      const SBgdBlockRecord* kpNb[4] = {&at(x > 0 ? x - 1 : x, y), &at(x + 1 < kiMbW ? x + 1 : x, y),
                                        &at(x, y > 0 ? y - 1 : y), &at(x, y + 1 < kiMbH ? y + 1 : y)};
      // n counts background neighbours. A background block at a picture edge counts itself, so one
      // in a corner has n of at least 2.
      int32_t n = 0, iFgMax = 0, iBgMax = 0, iBgSadSum = 0;
      for (const SBgdBlockRecord* kp : kpNb) {
        if (kp->iFlag == 1) {
          ++n;
          iBgMax = std::max(iBgMax, kp->iMaxMad);
          iBgSadSum += kp->iSad;
        } else {
          iFgMax = std::max(iFgMax, kp->iMaxMad);
        }
      }
      if (r.iFlag == 1) {
        if (r.iSad > kSmallSad) {
          bool bDecided = false;
          if (n <= 1) {
            r.iFlag = 0;
            bDecided = true;
          } else if (n == 4) {
            bDecided = true;
          } else if (r.iMaxMad > 2 * r.iMinMad) {
            if (iFgMax > 4 * r.iMinMad ||
                (r.iMaxMad > 2 * iBgMax && r.iMaxMad <= ((3 * iFgMax) >> 1))) {
              r.iFlag = 0;
              bDecided = true;
            }
          }
          // Blocks still undecided lose their flag if a chroma edge facing a foreground neighbour
          // changed.
          if (!bDecided) {
            r.iFlag = ChromaEdgeChanged(*pCur, *pRef, x, y, kpNb[0]->iFlag == 0, kpNb[1]->iFlag == 0,
                                        kpNb[2]->iFlag == 0, kpNb[3]->iFlag == 0)
                          ? 0
                          : 1;
          }
        }
      } else if (r.iSdSpread < 129 && static_cast<int64_t>(r.iSad) * n <= ((3 * static_cast<int64_t>(iBgSadSum)) >> 1)) {
        // The SAD is at most 1.5 times the mean SAD of the background neighbours, compared without
        // dividing by n. With n = 0 the comparison holds as 0 <= 0, but no branch below then
        // applies.
        if (n == 4) {
          r.iFlag = 1;
        } else if ((kpNb[0]->iFlag == 1 && kpNb[1]->iFlag == 1) || (kpNb[2]->iFlag == 1 && kpNb[3]->iFlag == 1)) {
          // Background on two opposite sides is required here, and a foreground block standing in
          // for itself at an edge cannot supply one.
          if (r.iMaxMad <= 2 * r.iMinMad) {
            r.iFlag = 1;
          } else if (iFgMax > 4 * r.iMinMad) {
            r.iFlag = 0;
          } else if (r.iMaxMad <= 2 * iBgMax) {
            r.iFlag = 1;
          } else {
            // At a picture edge iFgMax includes the block's own MAD, which cannot exceed 1.5 times
            // itself, so the block stays foreground.
            r.iFlag = r.iMaxMad > ((3 * iFgMax) >> 1) ? 1 : 0;
          }
        }
      }
      pMap[y * kiMapStride + x] = static_cast<uint8_t>(r.iFlag);

      // Erosion of the block above: a background block with a large SAD and
      // fewer than two background neighbours turns foreground.
      if (y >= 2 && x > 0 && x + 1 < kiMbW) {
        // Erosion waits until the block below is revised. The conditions give the candidate four
        // real neighbours, so blocks on the picture's border, the last row included, are not
        // eroded.
        SBgdBlockRecord& t = at(x, y - 1);
        if (t.iFlag == 1 && t.iSad > kSmallSad) {
          const int32_t kiBg = at(x - 1, y - 1).iFlag + at(x + 1, y - 1).iFlag + at(x, y - 2).iFlag + r.iFlag;
          if (kiBg < 2) {
            // Both copies change: the map byte was written one row earlier, and the record is read
            // when the next block to the right is tested.
            t.iFlag = 0;
            pMap[(y - 1) * kiMapStride + x] = 0;
          }
        }
      }
    }
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
