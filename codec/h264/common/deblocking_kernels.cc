/*
 * Smooths H.264 block edges in place with portable C filters, and turns coefficient counts into
 * 0/1 flags. The general filters take two steps: iAcross leads from sample to sample over the
 * edge, iAlong from line to line. The Hor and Ver functions pass the stride as one step and 1 as
 * the other. The pointer names the first sample after the edge (q0), so the p samples lie at
 * negative offsets and must exist, up to four of them for luma.
 */
#include "codec/h264/common/deblocking_kernels.h"

#include <algorithm>
#include <cstdlib>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/deblocking_kernels_x86.h"
#endif

namespace {

// Needs lo <= hi, so calls that pass -tc and tc rely on tc not being negative.
inline int32_t Clip3(int32_t lo, int32_t hi, int32_t v) { return std::min(hi, std::max(lo, v)); }
inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(Clip3(0, 255, v)); }
inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// Chroma line with a positive tc: p0 and q0 only.
inline void ChromaLineLt4(uint8_t* p, int32_t s, int32_t iAlpha, int32_t iBeta, int32_t tc) {
  const int32_t p0 = p[-s], p1 = p[-2 * s], q0 = p[0], q1 = p[s];
  if (std::abs(p0 - q0) < iAlpha && std::abs(p1 - p0) < iBeta && std::abs(q1 - q0) < iBeta) {
    // With p1 = p0 = 60, q0 = q1 = 70 and tc = 2, the sum is 40 - 10 + 4 = 34, shifted to 4 and
    // clipped to 2, so the edge becomes 62 and 68.
    const int32_t delta = Clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    p[-s] = Clip255(p0 + delta);
    p[0] = Clip255(q0 - delta);
  }
}

inline void ChromaLineEq4(uint8_t* p, int32_t s, int32_t iAlpha, int32_t iBeta) {
  const int32_t p0 = p[-s], p1 = p[-2 * s], q0 = p[0], q1 = p[s];
  if (std::abs(p0 - q0) < iAlpha && std::abs(p1 - p0) < iBeta && std::abs(q1 - q0) < iBeta) {
    // The weights add up to 4, so the result stays within 0 to 255 without clipping.
    p[-s] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

}  // namespace

void FilterLumaEdgeBsLt4_c(uint8_t* pPix, int32_t iAcross, int32_t iAlong, int32_t iAlpha, int32_t iBeta,
                           const int8_t* pTc) {
  const int32_t s = iAcross;
  for (int32_t iSeg = 0; iSeg < 4; ++iSeg, pPix += 4 * iAlong) {
    const int32_t tc0 = pTc[iSeg];
    // Each entry covers four lines, and a negative one leaves them unfiltered. Zero must still go
    // on, because ap and aq can raise tc above it.
    if (tc0 < 0) continue;
    uint8_t* p = pPix;
    for (int32_t k = 0; k < 4; ++k, p += iAlong) {
      const int32_t p0 = p[-s], p1 = p[-2 * s], q0 = p[0], q1 = p[s];
      if ((Abs(p0 - q0) >= iAlpha) | (Abs(p1 - p0) >= iBeta) | (Abs(q1 - q0) >= iBeta)) continue;
      const int32_t p2 = p[-3 * s], q2 = p[2 * s];
      // Each flag is 0 or 1 and serves twice: it widens tc and it switches the change to p1 or q1
      // on. With tc0 = 1 and both sides smooth, tc is 3.
      const int32_t ap = Abs(p2 - p0) < iBeta, aq = Abs(q2 - q0) < iBeta;
      const int32_t tc = tc0 + ap + aq;
      const int32_t delta = Clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
      const int32_t avg = (p0 + q0 + 1) >> 1;
      // No clip to 255 is needed, because p1 moves at most to the mean of p2 and avg. When ap is
      // 0, it is written back unchanged.
      p[-2 * s] = static_cast<uint8_t>(p1 + ap * Clip3(-tc0, tc0, (p2 + avg - 2 * p1) >> 1));
      p[s] = static_cast<uint8_t>(q1 + aq * Clip3(-tc0, tc0, (q2 + avg - 2 * q1) >> 1));
      p[-s] = Clip255(p0 + delta);
      p[0] = Clip255(q0 - delta);
    }
  }
}

void FilterLumaEdgeBs4_c(uint8_t* pPix, int32_t iAcross, int32_t iAlong, int32_t iAlpha, int32_t iBeta) {
  const int32_t s = iAcross;
  for (int32_t k = 0; k < 16; ++k, pPix += iAlong) {
    const int32_t p0 = pPix[-s], p1 = pPix[-2 * s], p2 = pPix[-3 * s], p3 = pPix[-4 * s];
    // All eight samples are loaded before any write, so the q side is computed from unfiltered p
    // values.
    const int32_t q0 = pPix[0], q1 = pPix[s], q2 = pPix[2 * s], q3 = pPix[3 * s];
    const int32_t d = std::abs(p0 - q0);
    if (d >= iAlpha || std::abs(p1 - p0) >= iBeta || std::abs(q1 - q0) >= iBeta) continue;
    // With iAlpha = 40 the step must be below 12. Each side then decides for itself between
    // changing three samples and changing one.
    const bool bStrong = d < ((iAlpha >> 2) + 2);
    if (bStrong && std::abs(p2 - p0) < iBeta) {
      pPix[-s] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      pPix[-2 * s] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      pPix[-3 * s] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      pPix[-s] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (bStrong && std::abs(q2 - q0) < iBeta) {
      pPix[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      pPix[s] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      pPix[2 * s] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      pPix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

void FilterChromaEdgeBsLt4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iAcross, int32_t iAlong, int32_t iAlpha,
                             int32_t iBeta, const int8_t* pTc) {
  for (int32_t k = 0; k < 8; ++k) {
    // Four entries cover eight lines, so each serves two.
    const int32_t tc = pTc[k >> 1];
    // Chroma uses tc as given and widens it by nothing, so zero would change no sample and can be
    // skipped, unlike in luma.
    if (tc <= 0) continue;
    ChromaLineLt4(pPixCb + k * iAlong, iAcross, iAlpha, iBeta, tc);
  }
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t tc = pTc[k >> 1];
    if (tc <= 0) continue;
    ChromaLineLt4(pPixCr + k * iAlong, iAcross, iAlpha, iBeta, tc);
  }
}

void FilterChromaEdgeBs4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iAcross, int32_t iAlong, int32_t iAlpha,
                           int32_t iBeta) {
  for (int32_t k = 0; k < 8; ++k) ChromaLineEq4(pPixCb + k * iAlong, iAcross, iAlpha, iBeta);
  for (int32_t k = 0; k < 8; ++k) ChromaLineEq4(pPixCr + k * iAlong, iAcross, iAlpha, iBeta);
}

void FilterLumaHorEdgeBsLt4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  FilterLumaEdgeBsLt4_c(pPix, iStride, 1, iAlpha, iBeta, pTc);
}

void FilterLumaHorEdgeBs4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  FilterLumaEdgeBs4_c(pPix, iStride, 1, iAlpha, iBeta);
}

void FilterLumaVerEdgeBsLt4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  FilterLumaEdgeBsLt4_c(pPix, 1, iStride, iAlpha, iBeta, pTc);
}

void FilterLumaVerEdgeBs4_c(uint8_t* pPix, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  FilterLumaEdgeBs4_c(pPix, 1, iStride, iAlpha, iBeta);
}

void FilterChromaHorEdgeBsLt4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                const int8_t* pTc) {
  FilterChromaEdgeBsLt4_c(pPixCb, pPixCr, iStride, 1, iAlpha, iBeta, pTc);
}

void FilterChromaHorEdgeBs4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  FilterChromaEdgeBs4_c(pPixCb, pPixCr, iStride, 1, iAlpha, iBeta);
}

void FilterChromaVerEdgeBsLt4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                const int8_t* pTc) {
  FilterChromaEdgeBsLt4_c(pPixCb, pPixCr, 1, iStride, iAlpha, iBeta, pTc);
}

void FilterChromaVerEdgeBs4_c(uint8_t* pPixCb, uint8_t* pPixCr, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  FilterChromaEdgeBs4_c(pPixCb, pPixCr, 1, iStride, iAlpha, iBeta);
}

// Works on exactly 24 bytes and overwrites them: 0, 5, 16 become 0, 1, 1. Code that needs the real
// counts must read them first.
void NonZeroCountToFlag_c(uint8_t* pNonZeroCount) {
  for (int i = 0; i < 24; ++i) pNonZeroCount[i] = pNonZeroCount[i] != 0;
}

// The C version is installed first, so the pointer is set whatever the flags say; the SSE2 version
// then replaces it if the flag is present. The order matters, as the last installation wins.
void VaroBlockFuncInit(PNonZeroCountToFlagFunc* pfSetNZCZero, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;
  VARO_INSTALL(*pfSetNZCZero, "pfNonZeroCountToFlag", NonZeroCountToFlag_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE2) VARO_INSTALL(*pfSetNZCZero, "pfNonZeroCountToFlag", NonZeroCountToFlag_sse2);
#endif
}
