#pragma once
// Vector CAVLC run and level extraction; the same results as the portable
// routine, and it writes no more than 16 levels and 16 runs.
#include <cstdint>

int32_t CavlcParamCal_sse42(const int16_t* pCoffLevel, uint8_t* pRun, int16_t* pLevel, int32_t* pTotalCoeff,
                            int32_t iEndIdx);
