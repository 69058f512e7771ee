#pragma once
// Distortion measures between a source block and a reference block: SAD,
// SATD (4x4 Hadamard), the 8x8-Hadamard cost, SSD, and grouped forms.
#include <cstdint>

enum {
  BLOCK_16x16 = 0,
  BLOCK_16x8 = 1,
  BLOCK_8x16 = 2,
  BLOCK_8x8 = 3,
  BLOCK_4x4 = 4,
  BLOCK_8x4 = 5,
  BLOCK_4x8 = 6,
  BLOCK_SIZE_ALL = 7
};

// (source, source stride, reference, reference stride) -> measure.
typedef int32_t (*PSampleSadSatdCostFunc)(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef,
                                          int32_t iRefStride);
// Grouped forms writing an output array.
typedef void (*PSampleSsdGroupFunc)(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef,
                                    int32_t iRefStride, int32_t* pOut);
typedef void (*PSampleSadCrossFunc)(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef,
                                    int32_t iRefStride, int32_t* pOut);
typedef void (*PSampleSad8x8BlocksFunc)(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef,
                                        int32_t iRefStride, int32_t* pOut);
// The source is packed with stride 16; pOut has four entries on a 16-byte
// boundary (entry 3 is scratch for three references).
typedef void (*PSampleSadThreeRefsFunc)(const uint8_t* pSrcPacked, const uint8_t* pRef0, const uint8_t* pRef1,
                                        const uint8_t* pRef2, int32_t iRefStride, int32_t* pOut);
typedef void (*PSampleSadFourRefsFunc)(const uint8_t* pSrcPacked, const uint8_t* pRef0, const uint8_t* pRef1,
                                       const uint8_t* pRef2, const uint8_t* pRef3, int32_t iRefStride,
                                       int32_t* pOut);
// Packed-source SAD: source stride 16.
typedef int32_t (*PSampleSadPackedFunc)(const uint8_t* pSrcPacked, const uint8_t* pRef, int32_t iRefStride);

// Intra best-of-three routines; vector forms only (slots stay null otherwise).
typedef int32_t (*PIntraBestOfThree4x4Func)(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc,
                                            int32_t iSrcStride, uint8_t* pPred, int32_t* pBestMode,
                                            int32_t iCostDc, int32_t iCostH, int32_t iCostV);
typedef int32_t (*PIntraBestOfThree16x16Func)(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc,
                                              int32_t iSrcStride, int32_t* pBestMode, int32_t iLambda,
                                              uint8_t* pScratch);
typedef int32_t (*PIntraChromaBestOfThreeFunc)(uint8_t* pRecCb, int32_t iRecStride, const uint8_t* pSrcCb,
                                               int32_t iSrcStride, int32_t* pBestMode, int32_t iLambda,
                                               uint8_t* pScratch, uint8_t* pRecCr, const uint8_t* pSrcCr);

#define VARO_SAMPLE_DECL_ALL(Prefix, Ret, ...)          \
  Ret Prefix##16x16_c(__VA_ARGS__);                       \
  Ret Prefix##16x8_c(__VA_ARGS__);                        \
  Ret Prefix##8x16_c(__VA_ARGS__);                        \
  Ret Prefix##8x8_c(__VA_ARGS__);                         \
  Ret Prefix##4x4_c(__VA_ARGS__);                         \
  Ret Prefix##8x4_c(__VA_ARGS__);                         \
  Ret Prefix##4x8_c(__VA_ARGS__);

VARO_SAMPLE_DECL_ALL(SampleSad, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t)
VARO_SAMPLE_DECL_ALL(SampleSatd, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t)
VARO_SAMPLE_DECL_ALL(SampleSadCross, void, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*)
VARO_SAMPLE_DECL_ALL(SampleSadPacked, int32_t, const uint8_t*, const uint8_t*, int32_t)
VARO_SAMPLE_DECL_ALL(SampleSadThreeRefs, void, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                     int32_t, int32_t*)
VARO_SAMPLE_DECL_ALL(SampleSadFourRefs, void, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                     const uint8_t*, int32_t, int32_t*)
#undef VARO_SAMPLE_DECL_ALL

int32_t SampleSa8d8x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride);
int32_t SampleSa8d16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride);

int32_t SampleSsd4x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride);
// Output order: 16x16 quadrant by quadrant (element 4q + k is 4x4 block k of
// quadrant q); 8x8 raster; 8x4 left, right; 4x8 top, bottom.
void SampleSsd4x4Blocks16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                               int32_t* pOut);
void SampleSsd4x4Blocks8x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                             int32_t* pOut);
void SampleSsd4x4Blocks8x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                             int32_t* pOut);
void SampleSsd4x4Blocks4x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                             int32_t* pOut);

// SADs of the four 8x8 quadrants: top-left, top-right, bottom-left, bottom-right.
void SampleSad8x8Blocks16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                               int32_t* pOut);
