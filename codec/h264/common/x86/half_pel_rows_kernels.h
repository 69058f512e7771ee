#pragma once
// Row filters of the half-sample planes, 16 columns per step (n = width
// rounded up to 16, at least 16). No dispatch selects them. Destination
// stores are non-temporal and 16-byte aligned; the caller fences.
#include <cstdint>

// Vertical: destination and sum entries 0..n-1 from source rows -2..3
// (source 16-byte aligned, stride a multiple of 16, sum row aligned).
void HalfPelVerticalRow_sse2(uint8_t* pDst, const uint8_t* pSrc, int16_t* pSum, intptr_t iStride, intptr_t iWidth);
// Horizontal: destination 0..n-1 from source columns -2..n+2 (any address).
void HalfPelHorizontalRow_sse2(uint8_t* pDst, const uint8_t* pSrc, intptr_t iWidth);
