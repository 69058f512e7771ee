/*
 * Builds predicted 16x16, 8x8 and 4x4 blocks from the samples bordering them, without reading the
 * block itself or keeping state between calls. The simple modes repeat a border row or column, or
 * fill with a rounded mean taken from SumTop and SumLeft. The plane mode fits a gradient to the
 * border. The diagonal 4x4 modes first load the border into an integer array, smooth it with Avg2
 * and Avg3, then copy shifted windows of the smoothed line into the rows. Nothing checks that
 * neighbours exist, so the caller must choose a function whose border samples are readable.
 */
#include "codec/h264/common/intra_pred.h"

#include <cstring>

namespace {

// Arguments are widened to 32 bits, so sums of samples cannot wrap before the shift. Halves round
// up: 10 and 13 give 12.
inline uint8_t Avg2(int32_t a, int32_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); }
// Weights 1, 2, 1 with rounding: 10, 20, 30 give 82 >> 2 = 20. The result stays within 0..255 for
// sample inputs, so no clip is needed.
inline uint8_t Avg3(int32_t a, int32_t b, int32_t c) { return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2); }

// Branch-free clip of a value within -2^15..2^15 to 0..255.
inline uint8_t ClipPixel(int32_t v) {
  // Relies on the right shift copying the sign bit. -5 gives a mask of zero and becomes 0; 300
  // makes 255 - v negative, so all bits are set and the cast yields 255; 100 passes both steps
  // unchanged.
  v &= ~(v >> 31);                           // negative -> 0
  v |= (255 - v) >> 31;                      // above 255 -> all ones
  return static_cast<uint8_t>(v);
}

inline void FillRows(uint8_t* pPred, int32_t iWidth, int32_t iHeight, uint8_t v) {
  // One call suffices because prediction rows are packed, with no gap between them.
  std::memset(pPred, v, static_cast<size_t>(iWidth) * iHeight);
}

inline void Store4(uint8_t* p, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t row[4] = {a, b, c, d};
  std::memcpy(p, row, 4);
}

// `iFrom` selects a later part of the border: n = 4 with iFrom = 4 sums columns 4 to 7. The chroma
// DC modes use this for the right half.
int32_t SumTop(const uint8_t* pRef, int32_t iStride, int32_t n, int32_t iFrom = 0) {
  const uint8_t* t = pRef - iStride;
  int32_t s = 0;
  for (int32_t i = iFrom; i < iFrom + n; ++i) s += t[i];
  return s;
}

int32_t SumLeft(const uint8_t* pRef, int32_t iStride, int32_t n, int32_t iFrom = 0) {
  int32_t s = 0;
  for (int32_t i = iFrom; i < iFrom + n; ++i) s += pRef[i * iStride - 1];
  return s;
}

// Plane prediction of a square block of size n (8 or 16).
void PlanePred(uint8_t* pPred, const uint8_t* pRef, int32_t iStride, int32_t n) {
  const uint8_t* t = pRef - iStride;  // t[-1] is the corner
  const int32_t half = n / 2;
  int32_t H = 0, V = 0;
  for (int32_t k = 0; k < half; ++k) {
    // Differences are taken symmetrically around sample half - 1 and weighted by distance. In the
    // last round half - 2 - k is -1, so both sums read the corner, which must exist along with the
    // full row and column.
    H += (k + 1) * (t[half + k] - t[half - 2 - k]);
    V += (k + 1) * (pRef[(half + k) * iStride - 1] - pRef[(half - 2 - k) * iStride - 1]);
  }
  const int32_t a = 16 * (pRef[(n - 1) * iStride - 1] + t[n - 1]);
  int32_t b, c;
  // Scales the sums to a slope in 1/32 of a sample. For a border rising by 1 per sample, H is 408
  // at n = 16 and 60 at n = 8; 5 * 408 and 34 * 60 are both 2040, so b is 32 either way.
  if (n == 16) {
    b = (5 * H + 32) >> 6;
    c = (5 * V + 32) >> 6;
  } else {
    b = (34 * H + 32) >> 6;
    c = (34 * V + 32) >> 6;
  }
  const int32_t centre = half - 1;
  for (int32_t y = 0; y < n; ++y) {
    // `a` is 32 times the mean of the two far border samples, and the added 16 rounds the shift by
    // 5. A flat border of 100 gives (3200 + 16) >> 5 = 100. Adding b per column replaces a
    // multiplication.
    int32_t acc = a + 16 + b * (0 - centre) + c * (y - centre);
    for (int32_t x = 0; x < n; ++x, acc += b) pPred[y * n + x] = ClipPixel(acc >> 5);
  }
}

// Top row t[0..7] of a 4x4 block, with the top-right replaced by t[3] when
// `bTopRight` is false.
void LoadTop8(const uint8_t* pRef, int32_t iStride, bool bTopRight, int32_t* t) {
  const uint8_t* r = pRef - iStride;
  for (int i = 0; i < 4; ++i) t[i] = r[i];
  // When the top-right is absent, r[4..7] are not even read.
  for (int i = 4; i < 8; ++i) t[i] = bTopRight ? r[i] : r[3];
}

void PredDDL(uint8_t* pPred, const int32_t* t) {
  uint8_t f[7];
  for (int i = 0; i < 6; ++i) f[i] = Avg3(t[i], t[i + 1], t[i + 2]);
  // There is no t[8], so the last sample counts again in its place: t[6] = 10 and t[7] = 20 give
  // 72 >> 2 = 18.
  f[6] = static_cast<uint8_t>((t[6] + 3 * t[7] + 2) >> 2);
  // Sample (x, y) is f[x + y], so each row is the one above moved left by one.
  for (int y = 0; y < 4; ++y) std::memcpy(pPred + 4 * y, f + y, 4);
}

void PredVL(uint8_t* pPred, const int32_t* t) {
  uint8_t a[5], g[5];
  for (int i = 0; i < 5; ++i) {
    a[i] = Avg2(t[i], t[i + 1]);
    g[i] = Avg3(t[i], t[i + 1], t[i + 2]);
  }
  // Rows 0 and 2 hold two-sample means, rows 1 and 3 three-sample ones. The lower pair starts one
  // entry later, a lean of one sample per two rows.
  std::memcpy(pPred, a, 4);
  std::memcpy(pPred + 4, g, 4);
  std::memcpy(pPred + 8, a + 1, 4);
  std::memcpy(pPred + 12, g + 1, 4);
}

// Edge l3, l2, l1, l0, corner, t0, t1, t2, t3 of a 4x4 block.
void LoadEdge9(const uint8_t* pRef, int32_t iStride, int32_t* e) {
  // The left column is stored bottom to top so that border neighbours are also neighbours in the
  // array, and one filter can run around the corner at e[4].
  for (int i = 0; i < 4; ++i) e[3 - i] = pRef[i * iStride - 1];
  e[4] = pRef[-iStride - 1];
  for (int i = 0; i < 4; ++i) e[5 + i] = pRef[-iStride + i];
}

}  // namespace

void IntraPred16x16Ver_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint8_t* t = pRef - iStride;
  for (int y = 0; y < 16; ++y) std::memcpy(pPred + 16 * y, t, 16);
}

void IntraPred16x16Hor_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < 16; ++y) std::memset(pPred + 16 * y, pRef[y * iStride - 1], 16);
}

void IntraPred16x16Plane_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PlanePred(pPred, pRef, iStride, 16); }

void IntraPred8x8Ver_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint8_t* t = pRef - iStride;
  for (int y = 0; y < 8; ++y) std::memcpy(pPred + 8 * y, t, 8);
}

void IntraPred8x8Plane_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PlanePred(pPred, pRef, iStride, 8); }

void VaroI16x16LumaPredDc_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const int32_t s = SumTop(pRef, iStride, 16) + SumLeft(pRef, iStride, 16);
  // 32 samples contribute, hence + 16 and >> 5; the one-sided variants below average 16 samples
  // with + 8 and >> 4.
  FillRows(pPred, 16, 16, static_cast<uint8_t>((s + 16) >> 5));
}

void VaroI16x16LumaPredDcLeft_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillRows(pPred, 16, 16, static_cast<uint8_t>((SumLeft(pRef, iStride, 16) + 8) >> 4));
}

void VaroI16x16LumaPredDcTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillRows(pPred, 16, 16, static_cast<uint8_t>((SumTop(pRef, iStride, 16) + 8) >> 4));
}

// Reads no neighbour and fills with 128, the middle of the 8-bit range.
void VaroI16x16LumaPredDcNA_c(uint8_t* pPred, const uint8_t*, int32_t) { FillRows(pPred, 16, 16, 128); }

void VaroI4x4LumaPredV_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < 4; ++y) std::memcpy(pPred + 4 * y, pRef - iStride, 4);
}

void VaroI4x4LumaPredH_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < 4; ++y) std::memset(pPred + 4 * y, pRef[y * iStride - 1], 4);
}

void VaroI4x4LumaPredDc_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const int32_t s = SumTop(pRef, iStride, 4) + SumLeft(pRef, iStride, 4);
  FillRows(pPred, 4, 4, static_cast<uint8_t>((s + 4) >> 3));
}

void VaroI4x4LumaPredDDL_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t t[8];
  // Passing true means the four samples above and to the right must be readable; the Top variant
  // serves blocks without them.
  LoadTop8(pRef, iStride, true, t);
  PredDDL(pPred, t);
}

void VaroI4x4LumaPredDDR_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t e[9];
  LoadEdge9(pRef, iStride, e);
  uint8_t f[9];
  // Only f[1..7] are set, as the two ends lack a neighbour. Rows start at f[4 - y], so row 3 uses
  // f[1..4] and the unset entries are never copied.
  for (int i = 1; i < 8; ++i) f[i] = Avg3(e[i - 1], e[i], e[i + 1]);
  for (int y = 0; y < 4; ++y) std::memcpy(pPred + 4 * y, f + 4 - y, 4);
}

void VaroI4x4LumaPredVR_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t e[9];
  LoadEdge9(pRef, iStride, e);
  uint8_t f[9];
  for (int i = 1; i < 8; ++i) f[i] = Avg3(e[i - 1], e[i], e[i + 1]);
  const uint8_t a0 = Avg2(e[4], e[5]), a1 = Avg2(e[5], e[6]), a2 = Avg2(e[6], e[7]), a3 = Avg2(e[7], e[8]);
  Store4(pPred, a0, a1, a2, a3);
  Store4(pPred + 4, f[4], f[5], f[6], f[7]);
  // Rows 2 and 3 repeat rows 0 and 1 moved right by one, with a smoothed left-column value
  // entering at the left.
  Store4(pPred + 8, f[3], a0, a1, a2);
  Store4(pPred + 12, f[2], f[4], f[5], f[6]);
}

void VaroI4x4LumaPredHD_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t e[9];
  LoadEdge9(pRef, iStride, e);
  uint8_t f[9];
  for (int i = 1; i < 8; ++i) f[i] = Avg3(e[i - 1], e[i], e[i + 1]);
  const uint8_t a0 = Avg2(e[0], e[1]), a1 = Avg2(e[1], e[2]), a2 = Avg2(e[2], e[3]), a3 = Avg2(e[3], e[4]);
  Store4(pPred, a3, f[4], f[5], f[6]);
  // Each row is the one above moved right by two, with a mean and a smoothed value from further
  // down the left column entering first.
  Store4(pPred + 4, a2, f[3], a3, f[4]);
  Store4(pPred + 8, a1, f[2], a2, f[3]);
  Store4(pPred + 12, a0, f[1], a1, f[2]);
}

void VaroI4x4LumaPredVL_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t t[8];
  LoadTop8(pRef, iStride, true, t);
  PredVL(pPred, t);
}

void VaroI4x4LumaPredHU_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const int32_t l0 = pRef[-1], l1 = pRef[iStride - 1], l2 = pRef[2 * iStride - 1], l3 = pRef[3 * iStride - 1];
  const uint8_t u[10] = {Avg2(l0, l1),
                         Avg3(l0, l1, l2),
                         Avg2(l1, l2),
                         Avg3(l1, l2, l3),
                         Avg2(l2, l3),
                         static_cast<uint8_t>((l2 + 3 * l3 + 2) >> 2),
                         static_cast<uint8_t>(l3),
                         static_cast<uint8_t>(l3),
                         static_cast<uint8_t>(l3),
                         static_cast<uint8_t>(l3)};
  // Rows advance two entries at a time, so sample (x, y) is u[x + 2 * y]. Row 3 reads u[6..9],
  // which lie past the end of the left column and so repeat l3.
  for (int y = 0; y < 4; ++y) std::memcpy(pPred + 4 * y, u + 2 * y, 4);
}

void VaroI4x4LumaPredDcLeft_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillRows(pPred, 4, 4, static_cast<uint8_t>((SumLeft(pRef, iStride, 4) + 2) >> 2));
}

void VaroI4x4LumaPredDcTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillRows(pPred, 4, 4, static_cast<uint8_t>((SumTop(pRef, iStride, 4) + 2) >> 2));
}

void VaroI4x4LumaPredDcNA_c(uint8_t* pPred, const uint8_t*, int32_t) { FillRows(pPred, 4, 4, 128); }

void VaroI4x4LumaPredDDLTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t t[8];
  LoadTop8(pRef, iStride, false, t);
  PredDDL(pPred, t);
}

void VaroI4x4LumaPredVLTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t t[8];
  LoadTop8(pRef, iStride, false, t);
  PredVL(pPred, t);
}

void VaroIChromaPredDc_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const int32_t t0 = SumTop(pRef, iStride, 4), t1 = SumTop(pRef, iStride, 4, 4);
  const int32_t l0 = SumLeft(pRef, iStride, 4), l1 = SumLeft(pRef, iStride, 4, 4);
  // The top-left and bottom-right quadrants average both borders, the top-right only the row above
  // it, the bottom-left only its left column. With 100 above and 20 at the left throughout, the
  // quadrants are 60, 100, 20 and 60.
  const uint8_t q[4] = {static_cast<uint8_t>((t0 + l0 + 4) >> 3), static_cast<uint8_t>((t1 + 2) >> 2),
                        static_cast<uint8_t>((l1 + 2) >> 2), static_cast<uint8_t>((t1 + l1 + 4) >> 3)};
  for (int y = 0; y < 8; ++y) {
    std::memset(pPred + 8 * y, q[(y >> 2) * 2], 4);
    std::memset(pPred + 8 * y + 4, q[(y >> 2) * 2 + 1], 4);
  }
}

void VaroIChromaPredH_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < 8; ++y) std::memset(pPred + 8 * y, pRef[y * iStride - 1], 8);
}

void VaroIChromaPredDcLeft_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint8_t v0 = static_cast<uint8_t>((SumLeft(pRef, iStride, 4) + 2) >> 2);
  const uint8_t v1 = static_cast<uint8_t>((SumLeft(pRef, iStride, 4, 4) + 2) >> 2);
  // 32 bytes are four packed rows of 8, so each mean fills one half of the block from top to
  // bottom.
  std::memset(pPred, v0, 32);
  std::memset(pPred + 32, v1, 32);
}

void VaroIChromaPredDcTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint8_t v0 = static_cast<uint8_t>((SumTop(pRef, iStride, 4) + 2) >> 2);
  const uint8_t v1 = static_cast<uint8_t>((SumTop(pRef, iStride, 4, 4) + 2) >> 2);
  // Here the halves lie side by side, so each row has to be written in two parts.
  for (int y = 0; y < 8; ++y) {
    std::memset(pPred + 8 * y, v0, 4);
    std::memset(pPred + 8 * y + 4, v1, 4);
  }
}

void VaroIChromaPredDcNA_c(uint8_t* pPred, const uint8_t*, int32_t) { FillRows(pPred, 8, 8, 128); }
