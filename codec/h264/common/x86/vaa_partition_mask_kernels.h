#pragma once
// Vector forms of the inter partition mask of four 8x8 SADs, exported and
// selected by no dispatch. The SAD array is 16-byte aligned.
#include <cstdint>

uint8_t MdInterAnalysisVaaInfo_sse2(int32_t* pSad8x8);
uint8_t MdInterAnalysisVaaInfo_sse41(int32_t* pSad8x8);
