#pragma once
// Shared parts of the intra best-of-three routines (internal linkage): the
// neighbours, the DC values and the tie rules.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Sum of n samples of the row above and of the column to the left.
inline int32_t SumTop(const uint8_t* pRec, int32_t iStride, int32_t iFrom, int32_t n) {
  const uint8_t* t = pRec - iStride + iFrom;
  int32_t s = 0;
  for (int32_t i = 0; i < n; ++i) s += t[i];
  return s;
}
inline int32_t SumLeft(const uint8_t* pRec, int32_t iStride, int32_t iFrom, int32_t n) {
  int32_t s = 0;
  for (int32_t i = 0; i < n; ++i) s += pRec[static_cast<std::ptrdiff_t>(iFrom + i) * iStride - 1];
  return s;
}

// A block of w x h whose row y repeats the left neighbour of row y.
template <int32_t kW, int32_t kH>
inline void FillHorizontal(const uint8_t* pRec, int32_t iStride, uint8_t* pOut) {
  for (int32_t y = 0; y < kH; ++y) std::memset(pOut + y * kW, pRec[static_cast<std::ptrdiff_t>(y) * iStride - 1], kW);
}

// 16x16 and chroma rule (vertical 0, horizontal 1, DC 2 here): DC only when
// strictly cheapest, horizontal when not above DC and below vertical, else
// vertical.
inline int32_t ChooseVerticalFirst(int32_t iV, int32_t iH, int32_t iDc) {
  if (iDc < iV && iDc < iH) return 2;
  if (iH <= iDc && iH < iV) return 1;
  return 0;
}

}  // namespace
