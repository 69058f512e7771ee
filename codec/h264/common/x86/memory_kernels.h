#pragma once
// Memory clearing: (destination, byte count). The 8-byte-step form takes a
// count that is a multiple of 8; the 64-byte-step forms a multiple of 64,
// the aligned one a 16-byte-aligned destination.
#include <cstdint>

void VaroSetMemZeroSize8_mmx(void* pDst, int32_t iSize);
void VaroSetMemZeroSize64_mmx(void* pDst, int32_t iSize);
void VaroSetMemZeroSize64Aligned16_sse2(void* pDst, int32_t iSize);
