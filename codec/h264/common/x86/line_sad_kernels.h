#pragma once
// SADs of a block against the eight reference positions at horizontal
// offsets 0..7, each plus its cost; the smallest sum is returned and the
// first offset reaching it stored. Sums are exact in 32 bits. Reference rows
// are read 16 bytes wide (24 for the 16-wide kernel) from the position.
#include <cstdint>

#define LUMEN_LINE_SAD(name)                                                                                  \
  int32_t name(uint8_t* pEnc, int32_t iEncStride, uint8_t* pRef, int32_t iRefStride, uint16_t* pCost, \
               int32_t* pIndexMin)
LUMEN_LINE_SAD(LineSad16x16_sse41);
LUMEN_LINE_SAD(LineSad8x8_sse41);
LUMEN_LINE_SAD(LineSad8x4_sse41);
LUMEN_LINE_SAD(LineSad4x8_sse41);
LUMEN_LINE_SAD(LineSad4x4_sse41);
