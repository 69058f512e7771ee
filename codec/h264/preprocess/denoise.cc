/*
 * Smooths the planes of a picture in place, luma with weights that depend on the samples and
 * chroma with fixed ones. Process checks the plane pointers, then sends each enabled plane through
 * a pass that leaves a border untouched and filters the rows from top to bottom in groups of
 * eight. A pass hands the whole row to a row kernel if one is set, and otherwise calls the
 * one-group filter in a loop. Results go back into the same buffer, so later rows and groups read
 * neighbours that are already filtered, and changing the order changes the output.
 */
#include "codec/h264/preprocess/denoise.h"

#include <cstdlib>

#include "codec/h264/common/cpu.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/preprocess/x86/downsample_kernels.h"
#endif

namespace VaroVP {

namespace {

// The 5x5 window reaches two samples each way, so a border of this width is not filtered.
constexpr int32_t kChromaRadius = 2;

// Groups of eight from x while x < iEnd.
int32_t GroupCount(int32_t x, int32_t iEnd) { return x < iEnd ? (iEnd - x + 7) / 8 : 0; }

// 5x5 weights of the chroma average, rows top to bottom; they sum to 64.
constexpr uint8_t kChromaWeights[5][5] = {
    {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1},
};

}  // namespace

// Weight of a neighbour by its distance from the centre: (32 - d)^2 >> 5
// up to 32, then 0.
struct SBilateralWeights {
  uint8_t w[256];
  // w() zeroes the table first, which covers distances above 32. Distance 0 gives 32, 16 gives 8
  // and 32 gives 0.
  constexpr SBilateralWeights() : w() {
    for (int32_t d = 0; d <= 32; ++d) w[d] = static_cast<uint8_t>(((32 - d) * (32 - d)) >> 5);
  }
};
constexpr SBilateralWeights kBilateralWeights;

// Reads one sample beyond the group on each side and the rows above and below, so the caller keeps
// it off the plane's edge.
void BilateralLumaFilter8_c(uint8_t* p, int32_t iStride) {
  uint8_t uiOut[8];
  for (int32_t i = 0; i < 8; ++i) {
    const uint8_t* c = p + i;
    const int32_t kiCentre = *c;
    const uint8_t* kpAbove = c - iStride;
    const uint8_t* kpBelow = c + iStride;
    const int32_t kiNeighbours[8] = {kpAbove[-1], kpAbove[0], kpAbove[1], c[-1], c[1], kpBelow[-1], kpBelow[0], kpBelow[1]};
    uint32_t uiWeightSum = 0, uiValueSum = 0;
    for (int32_t n : kiNeighbours) {
      const uint32_t w = kBilateralWeights.w[std::abs(n - kiCentre)];
      uiWeightSum += w;
      uiValueSum += static_cast<uint32_t>(n) * w;
    }
    // Eight neighbours weigh at most 8 * 32 = 256, so the centre's share cannot go negative. With
    // a centre of 100 and all neighbours at 116, each weighs 8, and (192 * 100 + 64 * 116) >> 8
    // gives 104.
    uiOut[i] = static_cast<uint8_t>(((256 - uiWeightSum) * static_cast<uint32_t>(kiCentre) + uiValueSum) >> 8);
  }
  for (int32_t i = 0; i < 8; ++i) p[i] = uiOut[i];
}

void WaverageChromaFilter8_c(uint8_t* p, int32_t iStride) {
  uint8_t uiOut[8];
  for (int32_t i = 0; i < 8; ++i) {
    uint32_t uiSum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy) {
      const uint8_t* kpRow = p + i + dy * iStride;
      for (int32_t dx = -2; dx <= 2; ++dx) uiSum += kChromaWeights[dy + 2][dx + 2] * static_cast<uint32_t>(kpRow[dx]);
    }
    // The shift divides by the weight sum of 64, so a flat area keeps its value.
    uiOut[i] = static_cast<uint8_t>(uiSum >> 6);
  }
  for (int32_t i = 0; i < 8; ++i) p[i] = uiOut[i];
}

// The weights 4, 2 and 1 add up to 16, hence the shift by 4. The result is stored at once, so a
// call on the next sample already sees it.
void GaussFilter3x3(uint8_t* p, int32_t iStride) {
  const uint8_t* a = p - iStride;
  const uint8_t* b = p + iStride;
  const int32_t kiSum = 4 * p[0] + 2 * (a[0] + b[0] + p[-1] + p[1]) + a[-1] + a[1] + b[-1] + b[1];
  p[0] = static_cast<uint8_t>(kiSum >> 4);
}

CDenoiser::CDenoiser(uint32_t uiCpuFlag) : IStrategy(VP_METHOD_DENOISE), m_uiCpuFlag(uiCpuFlag) {
  m_sDenoiseFuncs.pfBilateralLumaFilter8 = BilateralLumaFilter8_c;
  m_sDenoiseFuncs.pfWaverageChromaFilter8 = WaverageChromaFilter8_c;
  m_sDenoiseFuncs.pfBilateralLumaFilterRow = nullptr;
  m_sDenoiseFuncs.pfWaverageChromaFilterRow = nullptr;
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // The group and row filters are switched together, so both paths use the same kind of kernel.
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    m_sDenoiseFuncs.pfBilateralLumaFilter8 = BilateralLumaFilter8_sse2;
    m_sDenoiseFuncs.pfWaverageChromaFilter8 = WaverageChromaFilter8_sse2;
    m_sDenoiseFuncs.pfBilateralLumaFilterRow = BilateralLumaFilterRow_sse2;
    m_sDenoiseFuncs.pfWaverageChromaFilterRow = WaverageChromaFilterRow_sse2;
  }
#endif
}

void CDenoiser::FilterLuma(uint8_t* pPlane, int32_t iWidth, int32_t iHeight, int32_t iStride) const {
  const int32_t r = m_uiDenoiseRadius;
  // Leaves when no row has a full neighbourhood, as with a height of 2 and a radius of 1.
  if (iHeight - r <= r) return;
  for (int32_t y = r; y < iHeight - r; ++y) {
    uint8_t* pRow = pPlane + static_cast<int64_t>(y) * iStride;
    // The bound keeps the last group's right-hand neighbour inside the row. Width 32 gives (24 - 1
    // + 7) / 8 = 3 groups, covering columns 1 to 24.
    const int32_t kiGroups = GroupCount(r, iWidth - 7 - r);
    if (m_sDenoiseFuncs.pfBilateralLumaFilterRow != nullptr) {
      m_sDenoiseFuncs.pfBilateralLumaFilterRow(pRow + r, iStride, kiGroups);
    } else {
      for (int32_t g = 0; g < kiGroups; ++g) m_sDenoiseFuncs.pfBilateralLumaFilter8(pRow + r + 8 * g, iStride);
    }
    const int32_t x = r + 8 * kiGroups;
    // Columns x .. x + 6 stay as they are.
    for (int32_t t = x + 7; t < iWidth - r; ++t) GaussFilter3x3(pRow + t, iStride);
  }
}

void CDenoiser::FilterChroma(uint8_t* pPlane, int32_t iWidth, int32_t iHeight, int32_t iStride) const {
  // A height of 5 is the smallest with a row to filter, row 2.
  if (iHeight - kChromaRadius < 3) return;
  for (int32_t y = kChromaRadius; y < iHeight - kChromaRadius; ++y) {
    uint8_t* pRow = pPlane + static_cast<int64_t>(y) * iStride;
    // Leaves two readable samples to the right of the last group: width 20 gives two groups,
    // columns 2 to 17, which read up to column 19.
    const int32_t kiGroups = GroupCount(kChromaRadius, iWidth - 9);
    if (m_sDenoiseFuncs.pfWaverageChromaFilterRow != nullptr) {
      m_sDenoiseFuncs.pfWaverageChromaFilterRow(pRow + kChromaRadius, iStride, kiGroups);
    } else {
      for (int32_t g = 0; g < kiGroups; ++g) {
        m_sDenoiseFuncs.pfWaverageChromaFilter8(pRow + kChromaRadius + 8 * g, iStride);
      }
    }
    const int32_t x = kChromaRadius + 8 * kiGroups;
    for (int32_t t = x + 7; t < iWidth - kChromaRadius; ++t) GaussFilter3x3(pRow + t, iStride);
  }
}

EVpResult CDenoiser::Process(int32_t, SPixelMap* pSrc, SPixelMap*) {
  if (pSrc == nullptr || pSrc->pPlane[0] == nullptr || pSrc->pPlane[1] == nullptr || pSrc->pPlane[2] == nullptr) {
    return VP_RESULT_INVALID_PARAM;
  }
  const int32_t kiWidth = pSrc->iRectWidth;
  const int32_t kiHeight = pSrc->iRectHeight;
  // Bit 0 enables luma, bits 1 and 2 the two chroma planes; the default of 7 enables all three.
  if (m_uiDenoisePlanes & 1) FilterLuma(pSrc->pPlane[0], kiWidth, kiHeight, pSrc->iStride[0]);
  for (int32_t k = 1; k <= 2; ++k) {
    // Chroma has half the size each way, rounded down, so a width of 35 gives 17.
    if (m_uiDenoisePlanes & (1 << k)) FilterChroma(pSrc->pPlane[k], kiWidth >> 1, kiHeight >> 1, pSrc->iStride[k]);
  }
  return VP_RESULT_SUCCESS;
}

}  // namespace VaroVP
