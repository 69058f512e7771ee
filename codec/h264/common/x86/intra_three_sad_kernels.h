#pragma once
// Three intra predictions costed at once by SAD (no dispatch selects them).
// Source rows are 16 bytes apart; the reconstruction block has a stride of
// 32, its top neighbours in the row above and each row's left neighbour in
// the byte before it. Luma results: {V, H, DC}; chroma: {DC, H, V}.
#include <cstdint>

typedef void (*PIntraSadThreeModesFunc)(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);

void IntraSadThreeModes4x4_mmxext(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
// Edge array: left neighbour of row y at 14 - y, top of column x at 16 + x.
void IntraSadThreeModes8x8_mmxext(const uint8_t* pSrc, const uint8_t* pEdge, int32_t* pSad);
// Chroma DC per 4x4 quadrant (top-right from the top only, bottom-left from
// the left only).
void IntraChromaSadThreeModes8x8_mmxext(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
void IntraChromaSadThreeModes8x8_ssse3(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
void IntraChromaSadThreeModes8x8_avx2(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
void IntraSadThreeModes16x16_mmxext(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
// The SSE2 and SSSE3 forms need 16-byte aligned source and reconstruction.
void IntraSadThreeModes16x16_sse2(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
void IntraSadThreeModes16x16_ssse3(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
void IntraSadThreeModes16x16_avx2(const uint8_t* pSrc, const uint8_t* pRec, int32_t* pSad);
