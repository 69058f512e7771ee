/*
 * Compares a picture with a reference to grade scene changes and to find vertical scrolling. Both
 * strategies work on a parameter record: Set copies it in, Process updates its results, and Get
 * copies it out, so they have to be called in that order. Scene change detection counts 8x8 luma
 * blocks that differ strongly and grades the count against ratios held by its detector. Its screen
 * variant also marks each block in a map owned by the caller, and can use a scroll offset passed
 * in the record. Scroll detection looks for a textured row of the source in the reference and
 * confirms a match with the rows around it.
 */
#include "codec/h264/preprocess/scene_change.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/h264/common/cpu.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/distortion_kernels.h"
#endif

namespace VaroVP {

int32_t SceneChangeThreshold(float fRatio, int32_t iBlockCount) {
  // Adding 0.5 rounds to nearest: ratio 0.5 with 5 blocks gives 3.0, so 3. The tiny amount added
  // below keeps a value that float arithmetic left just under a whole number from dropping to the
  // one before.
  const float kfValue = fRatio * static_cast<float>(iBlockCount) + 0.5f;
  return static_cast<int32_t>(static_cast<double>(kfValue) + 0.000001);
}

CSceneChangeDetectorVideo::CSceneChangeDetectorVideo(uint32_t uiCpuFlag, SVpSceneChangeParam* pParam)
    : m_pfSad8x8(SampleSad8x8_c), m_pParam(pParam), m_fLargeRatio(0.85f), m_fMediumRatio(0.5f) {
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE2) m_pfSad8x8 = SampleSad8x8_sse2;
#else
  (void)uiCpuFlag;
#endif
}

CSceneChangeDetectorScreen::CSceneChangeDetectorScreen(uint32_t uiCpuFlag, SVpSceneChangeParam* pParam)
    : CSceneChangeDetectorVideo(uiCpuFlag, pParam) {
  // The base constructor has already set both ratios; only the large one differs for screen
  // content, and the medium one stays 0.5.
  m_fLargeRatio = 0.8f;
}

CSceneChangeDetection::CSceneChangeDetection(uint32_t uiCpuFlag, bool bScreen)
    : IStrategy(bScreen ? VP_METHOD_SCENE_CHANGE_SCREEN : VP_METHOD_SCENE_CHANGE_VIDEO),
      m_bScreen(bScreen),
      m_sParam{} {
  if (bScreen) {
    // The detector keeps a pointer into this object, so the object must stay where it is. If the
    // allocation fails the pointer is null, and Process reports invalid parameters.
    m_pDetector = new (std::nothrow) CSceneChangeDetectorScreen(uiCpuFlag, &m_sParam);
  } else {
    m_pDetector = new (std::nothrow) CSceneChangeDetectorVideo(uiCpuFlag, &m_sParam);
  }
}

CSceneChangeDetection::~CSceneChangeDetection() { delete m_pDetector; }

EVpResult CSceneChangeDetection::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  // This copies the pointer to the block map, not the map, so the caller's map must stay valid
  // until Process has returned.
  m_sParam = *static_cast<const SVpSceneChangeParam*>(pParam);
  return VP_RESULT_SUCCESS;
}

EVpResult CSceneChangeDetection::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  *static_cast<SVpSceneChangeParam*>(pParam) = m_sParam;
  return VP_RESULT_SUCCESS;
}

EVpResult CSceneChangeDetection::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  if (m_pDetector == nullptr || pSrc == nullptr || pRef == nullptr || pSrc->pPlane[0] == nullptr ||
      pRef->pPlane[0] == nullptr) {
    return VP_RESULT_INVALID_PARAM;
  }
  const int32_t kiWidth = std::max(pSrc->iRectWidth, 0);
  const int32_t kiHeight = std::max(pSrc->iRectHeight, 0);
  // The map is required only when there is at least one whole block to write.
  if (m_bScreen && kiHeight >= 8 && kiWidth >= 8 && m_sParam.pBlockStaticMap == nullptr) {
    return VP_RESULT_INVALID_PARAM;
  }
  m_iWidth = kiWidth;
  m_iHeight = kiHeight;
  // Columns and rows beyond the last whole block are ignored: a width of 100 gives 12 blocks and
  // leaves 4 columns out.
  m_iBlockWidth = kiWidth / 8;
  m_iBlockHeight = kiHeight / 8;
  // The record outlives the call, so old results must be cleared before the counters are raised
  // again.
  m_sParam.iSceneChangeLevel = 0;
  m_sParam.iChangedBlockCount = 0;
  m_sParam.iChangedSadSum = 0;
  if (m_bScreen) {
    ProcessScreen(*pSrc, *pRef);
  } else {
    ProcessVideo(*pSrc, *pRef);
  }
  Grade();
  return VP_RESULT_SUCCESS;
}

// Only the block count is gathered here; iChangedSadSum stays 0 for video.
void CSceneChangeDetection::ProcessVideo(const SPixelMap& kSrc, const SPixelMap& kRef) {
  if (m_iHeight < 8) return;
  const PSampleSadSatdCostFunc kpfSad = m_pDetector->Sad8x8();
  const int32_t kiSrcStride = kSrc.iStride[0];
  const int32_t kiRefStride = kRef.iStride[0];
  for (int32_t j = 0; j < m_iBlockHeight; ++j) {
    const uint8_t* pS = kSrc.pPlane[0] + static_cast<int64_t>(8 * j) * kiSrcStride;
    const uint8_t* pR = kRef.pPlane[0] + static_cast<int64_t>(8 * j) * kiRefStride;
    for (int32_t i = 0; i < m_iBlockWidth; ++i) {
      if (kpfSad(pS + 8 * i, kiSrcStride, pR + 8 * i, kiRefStride) > kSceneChangeBlockSad) {
        ++m_sParam.iChangedBlockCount;
      }
    }
  }
}

// Writes one map byte per block in raster order: 1 for identical in place, 2 for identical at the
// scroll offset, 0 for changed. The map must therefore hold m_iBlockWidth * m_iBlockHeight bytes.
void CSceneChangeDetection::ProcessScreen(const SPixelMap& kSrc, const SPixelMap& kRef) {
  if (m_iBlockHeight < 1) return;
  const PSampleSadSatdCostFunc kpfSad = m_pDetector->Sad8x8();
  const int32_t kiSrcStride = kSrc.iStride[0];
  const int32_t kiRefStride = kRef.iStride[0];
  const SVpScrollParam& kScroll = m_sParam.sScroll;
  // An offset along both axes at once is ignored.
  const bool kbScroll = kScroll.bScrollFound && (kScroll.iScrollX == 0 || kScroll.iScrollY == 0);
  uint8_t* pMap = m_sParam.pBlockStaticMap;
  for (int32_t j = 0; j < m_iBlockHeight; ++j) {
    const int32_t y = 8 * j;
    for (int32_t i = 0; i < m_iBlockWidth; ++i) {
      const int32_t x = 8 * i;
      const uint8_t* pS = kSrc.pPlane[0] + static_cast<int64_t>(y) * kiSrcStride + x;
      const int32_t s = kpfSad(pS, kiSrcStride, kRef.pPlane[0] + static_cast<int64_t>(y) * kiRefStride + x,
                               kiRefStride);
      uint8_t uiIdc = 0;
      if (s == 0) {
        // The test in place comes first, so a block that matches both ways is marked as still, not
        // as scrolled.
        uiIdc = 1;
      } else if (kbScroll && static_cast<int64_t>(x) + kScroll.iScrollX >= 0 &&
                 static_cast<int64_t>(x) + kScroll.iScrollX <= m_iWidth - 8 &&
                 static_cast<int64_t>(y) + kScroll.iScrollY >= 0 &&
                 static_cast<int64_t>(y) + kScroll.iScrollY <= m_iHeight - 8) {
        const uint8_t* pR = kRef.pPlane[0] + static_cast<int64_t>(y + kScroll.iScrollY) * kiRefStride + x +
                            kScroll.iScrollX;
        if (kpfSad(pS, kiSrcStride, pR, kiRefStride) == 0) uiIdc = 2;
      }
      if (uiIdc == 0) {
        // The sum takes the difference at the same position, even if the scrolled position was
        // tried too. Small differences add to the sum without raising the block count.
        m_sParam.iChangedSadSum += s;
        if (s > kSceneChangeBlockSad) ++m_sParam.iChangedBlockCount;
      }
      *pMap++ = uiIdc;
    }
  }
}

void CSceneChangeDetection::Grade() {
  // A 320x240 picture has 40 * 30 = 1200 blocks: video reaches level 2 at 1020 changed blocks,
  // screen content at 960, and both reach level 1 at 600. With no whole block the thresholds are
  // 0, so the level is 2.
  const int32_t kiBlocks = m_iBlockWidth * m_iBlockHeight;
  const int32_t kiLarge = SceneChangeThreshold(m_pDetector->LargeRatio(), kiBlocks);
  const int32_t kiMedium = SceneChangeThreshold(m_pDetector->MediumRatio(), kiBlocks);
  if (m_sParam.iChangedBlockCount >= kiLarge) {
    m_sParam.iSceneChangeLevel = 2;
  } else if (m_sParam.iChangedBlockCount >= kiMedium) {
    m_sParam.iSceneChangeLevel = 1;
  }
}

// ---- scroll detection ----

bool IsTexturedRow(const uint8_t* pRow, int32_t iLength) {
  if (iLength <= 0) return false;
  bool bSeen[256] = {};
  int32_t iDistinct = 0;
  int32_t iTransitions = 0;
  for (int32_t i = 0; i < iLength; ++i) {
    if (!bSeen[pRow[i]]) {
      bSeen[pRow[i]] = true;
      ++iDistinct;
    }
    if (i > 0 && pRow[i] != pRow[i - 1]) ++iTransitions;
  }
  // Flat rows would match almost anywhere and make poor anchors. The row 5 5 9 9 9 has two values
  // and one transition and fails, while 5 9 5 9 5 has four transitions and passes.
  return iDistinct >= 4 || (iDistinct >= 2 && iTransitions > 3);
}

namespace {

// Narrower rows never count as equal, so a band under 13 columns finds no scroll.
constexpr int32_t kMinRowLength = 13;
constexpr int32_t kMaxOffset = 511;
constexpr int32_t kVerifyRows = 50;
constexpr int32_t kVerifyHalf = 25;

// Both pictures are addressed with one stride and one column range. Row numbers are not checked
// here; callers have to keep them inside the picture.
struct SRows {
  const uint8_t* pSrc;
  const uint8_t* pRef;
  int64_t iStride;
  int32_t iX;
  int32_t iW;
  bool Equal(int32_t iSrcRow, int32_t iRefRow) const {
    if (iW < kMinRowLength) return false;
    return std::memcmp(pSrc + iSrcRow * iStride + iX, pRef + iRefRow * iStride + iX, static_cast<size_t>(iW)) == 0;
  }
  bool AllEqual(int32_t iSrcRow, int32_t iRefRow, int32_t n) const {
    for (int32_t k = 0; k < n; ++k) {
      if (!Equal(iSrcRow + k, iRefRow + k)) return false;
    }
    return true;
  }
};

}  // namespace

bool ScrollSearchBand(const uint8_t* pSrc, const uint8_t* pRef, int32_t iStride, int32_t iRefHeight, int32_t iX,
                      int32_t iW, int32_t iY, int32_t iH, int32_t* pScrollY) {
  // A band may start above the picture or end below it; the rows compared are limited to the part
  // inside.
  const int32_t kiTop = std::max(iY, 0);
  const int32_t kiBottom = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(iY) + iH, iRefHeight));
  const int32_t kiHalf = iH / 2;
  if (kiHalf <= 0) return false;
  const SRows kRows{pSrc, pRef, iStride, iX, iW};

  // Anchor: the textured source row nearest the middle of the band.
  const int64_t kiMid = static_cast<int64_t>(iY) + kiHalf;
  // The search goes outwards from the middle. For a band of 100 rows from row 0 it tries rows 50,
  // 51, 49, 52, 48 and so on.
  int32_t s = -1;
  for (int32_t d = 0; d < kiHalf && s < 0; ++d) {
    for (int32_t iSign = 0; iSign < (d == 0 ? 1 : 2); ++iSign) {
      const int64_t kiRow = iSign == 0 ? kiMid + d : kiMid - d;
      if (kiRow < 0 || kiRow >= iRefHeight) continue;
      if (IsTexturedRow(pSrc + kiRow * iStride + iX, iW)) {
        s = static_cast<int32_t>(kiRow);
        break;
      }
    }
  }
  if (s < 0) return false;

  const int32_t kiUp = s - kiTop;
  const int32_t kiDown = kiBottom - 1 - s;
  // The upward candidate is one row further away than the downward one in the same pass, hence the
  // - 1. The limit of 511 thus allows offsets from -512 to 511.
  const int32_t kiLargest = std::min(std::max(kiUp - 1, kiDown), kMaxOffset);
  // Offsets are tried in the order 0, -1, 1, -2, 2, so the smallest confirmed one wins.
  for (int32_t i = 0; i <= kiLargest; ++i) {
    const int32_t kiDownC = s + i;
    if (kiDownC < kiBottom && kRows.Equal(s, kiDownC)) {
      // The window takes up to 25 rows from below and fills up to 50 from above, all inside the
      // band. With rows 0 to 99, anchor 50 and candidate 60, b is 25 and n is 50: source rows 25
      // to 74 are compared with reference rows 35 to 84.
      const int32_t b = std::min(kiBottom - 1 - kiDownC, kVerifyHalf);
      const int32_t n = std::min(b + kiUp, kVerifyRows);
      if (kRows.AllEqual(s - (n - b), kiDownC - (n - b), n)) {
        *pScrollY = kiDownC - s;
        return true;
      }
    }
    const int32_t kiUpC = s - 1 - i;
    if (kiUpC >= kiTop && kRows.Equal(s, kiUpC)) {
      // The mirror case: the room above the candidate is the limit here. With anchor 50 and
      // candidate 40, source rows 25 to 74 meet reference rows 15 to 64, and the offset is -10.
      const int32_t a = std::min(kiUpC - kiTop, kVerifyHalf);
      const int32_t n = std::min(a + kiDown, kVerifyRows);
      if (kRows.AllEqual(s - a, kiUpC - a, n)) {
        *pScrollY = kiUpC - s;
        return true;
      }
    }
  }
  return false;
}

CScrollDetection::CScrollDetection(uint32_t) : IStrategy(VP_METHOD_SCROLL), m_sParam{} {}

EVpResult CScrollDetection::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  m_sParam = *static_cast<const SVpScrollParam*>(pParam);
  return VP_RESULT_SUCCESS;
}

EVpResult CScrollDetection::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return VP_RESULT_INVALID_PARAM;
  *static_cast<SVpScrollParam*>(pParam) = m_sParam;
  return VP_RESULT_SUCCESS;
}

void CScrollDetection::SearchBand(const SPixelMap& kSrc, const SPixelMap& kRef, int32_t iX, int32_t iW, int32_t iY,
                                  int32_t iH) {
  // Bands refused just below are counted as well.
  ++m_iBandsSearched;
  // Columns outside the picture are never read.
  if (iX < 0 || iW <= 0 || static_cast<int64_t>(iX) + iW > kRef.iRectWidth) {
    m_sParam.bScrollFound = false;
    return;
  }
  int32_t iScrollY = 0;
  if (ScrollSearchBand(kSrc.pPlane[0], kRef.pPlane[0], kRef.iStride[0], kRef.iRectHeight, iX, iW, iY, iH,
                       &iScrollY)) {
    m_sParam.bScrollFound = true;
    m_sParam.iScrollY = iScrollY;
    m_sParam.iScrollX = 0;
  } else {
    // The old offsets stay in the record, so they mean something only while bScrollFound is true.
    m_sParam.bScrollFound = false;
  }
}

EVpResult CScrollDetection::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  // Equal sizes and strides are required because the search applies the reference's stride and
  // height to both pictures.
  if (pSrc == nullptr || pRef == nullptr || pSrc->pPlane[0] == nullptr || pRef->pPlane[0] == nullptr ||
      pSrc->iRectWidth != pRef->iRectWidth || pSrc->iRectHeight != pRef->iRectHeight ||
      pSrc->iStride[0] != pRef->iStride[0] || pRef->iRectWidth < 0 || pRef->iRectHeight < 0 ||
      pRef->iRectWidth > pRef->iStride[0]) {
    return VP_RESULT_INVALID_PARAM;
  }
  m_iBandsSearched = 0;
  if (m_sParam.bRegionGiven) {
    // The results are cleared first, so a region too small to search reports no scroll.
    m_sParam.iScrollX = 0;
    m_sParam.iScrollY = 0;
    m_sParam.bScrollFound = false;
    // One band covers the middle half of the region's columns: left 40 and width 200 give columns
    // 90 to 189.
    const int64_t kiX = static_cast<int64_t>(m_sParam.iRegionLeft) + m_sParam.iRegionWidth / 4;
    if (m_sParam.iRegionHeight >= 51 && m_sParam.iRegionWidth >= 102 && kiX >= 0 && kiX <= INT32_MAX) {
      SearchBand(*pSrc, *pRef, static_cast<int32_t>(kiX), m_sParam.iRegionWidth / 2, m_sParam.iRegionTop,
                 m_sParam.iRegionHeight);
    }
    return VP_RESULT_SUCCESS;
  }
  const int64_t kiW = pRef->iRectWidth;
  const int64_t kiH = pRef->iRectHeight;
  const int64_t kiMargin = kiH / 16;  // from the height, also for the columns
  // In a very tall, narrow picture the span can be zero or negative; SearchBand then refuses the
  // width.
  const int64_t kiSpan = kiW - 2 * kiMargin;
  for (int64_t k = 0; k < 9; ++k) {
    // Nine overlapping bands in a 3x3 grid. For 640x480 the margin is 30 and the span 580: the
    // bands start at columns 78, 271 and 464, are 96 wide, and start at rows -70, 30 and 130 with
    // 420 rows each.
    const int64_t x = (k % 3) * (kiSpan / 3) + kiSpan / 12 + kiMargin;
    const int64_t w = kiSpan / 6;
    const int64_t y = (k / 3) * (5 * kiH / 24) - 7 * kiH / 48;
    const int64_t h = 7 * kiH / 8;
    SearchBand(*pSrc, *pRef, static_cast<int32_t>(x), static_cast<int32_t>(w), static_cast<int32_t>(y),
               static_cast<int32_t>(h));
    // A match at offset 0 does not end the search, since another band may still have scrolled. If
    // no band gives another offset, the last one searched decides bScrollFound.
    if (m_sParam.bScrollFound && m_sParam.iScrollY != 0) break;
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
