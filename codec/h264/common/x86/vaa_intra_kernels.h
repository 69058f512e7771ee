#pragma once
// Vector forms of the texture hint of a source macroblock: 16 times the
// variance of its sixteen 4x4 means (each rounded down), exactly as the
// portable form computes it. Rows are read with unaligned 16-byte loads.
#include <cstdint>

int32_t AnalysisVaaInfoIntra_sse2(uint8_t* pSampleY, const int32_t kiLineSize);
int32_t AnalysisVaaInfoIntra_ssse3(uint8_t* pSampleY, const int32_t kiLineSize);
