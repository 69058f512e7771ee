#pragma once
// Vector forms of the distortion measures: SAD, SATD, the 8x8-Hadamard
// cost, the 8x4 SSD pair, cross SADs, three- and four-reference SADs, and
// the single-block SADs behind the cache-line forms. Every form returns
// exactly the portable value. Unless noted, kernels read exactly the block
// samples and need no alignment; grouped outputs are stored unaligned.
#include <cstdint>

#include "codec/h264/common/sample_distortion.h"

#define LUMEN_SAD_COST(name) \
  int32_t name(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride)
#define LUMEN_SAD_GROUP(name) \
  void name(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride, int32_t* pOut)
#define LUMEN_SAD_THREE(name)                                                                               \
  void name(const uint8_t* pSrcPacked, const uint8_t* pRef0, const uint8_t* pRef1, const uint8_t* pRef2, \
            int32_t iRefStride, int32_t* pOut)
#define LUMEN_SAD_FOUR(name)                                                                                \
  void name(const uint8_t* pSrcPacked, const uint8_t* pRef0, const uint8_t* pRef1, const uint8_t* pRef2, \
            const uint8_t* pRef3, int32_t iRefStride, int32_t* pOut)

// pfSampleSad. The 8x8 kernel rebuilds reference rows from aligned 8-byte
// words when the first row starts at 57..63 of a 64-byte line: each row is
// then read from up to 7 bytes before to 7 bytes after it.
LUMEN_SAD_COST(SampleSad16x16_sse2);
LUMEN_SAD_COST(SampleSad16x8_sse2);
LUMEN_SAD_COST(SampleSad8x16_sse2);
LUMEN_SAD_COST(SampleSad8x8_sse2);
LUMEN_SAD_COST(SampleSad4x4_mmxext);
// Quadrant SADs on the 8x8 kernel above.
LUMEN_SAD_GROUP(SampleSad8x8Blocks16x16_sse2);

// Cross SADs: up, down, left, right; the reference is read one sample
// around the block.
LUMEN_SAD_GROUP(SampleSadCross16x16_sse2);
LUMEN_SAD_GROUP(SampleSadCross16x8_sse2);
LUMEN_SAD_GROUP(SampleSadCross8x16_sse2);
LUMEN_SAD_GROUP(SampleSadCross8x8_sse2);
LUMEN_SAD_GROUP(SampleSadCross4x4_sse2);

// SSDs of the left and right 4x4 blocks of an 8x4 area.
LUMEN_SAD_GROUP(SampleSsd4x4Blocks8x4_sse2);

// pfSampleSatd.
LUMEN_SAD_COST(SampleSatd4x4_sse2);
LUMEN_SAD_COST(SampleSatd8x8_sse2);
LUMEN_SAD_COST(SampleSatd8x16_sse2);
LUMEN_SAD_COST(SampleSatd16x8_sse2);
LUMEN_SAD_COST(SampleSatd16x16_sse2);
LUMEN_SAD_COST(SampleSatd4x4_sse41);
LUMEN_SAD_COST(SampleSatd8x8_sse41);
LUMEN_SAD_COST(SampleSatd8x16_sse41);
LUMEN_SAD_COST(SampleSatd16x8_sse41);
LUMEN_SAD_COST(SampleSatd16x16_sse41);
LUMEN_SAD_COST(SampleSatd8x8_avx2);
LUMEN_SAD_COST(SampleSatd8x16_avx2);
LUMEN_SAD_COST(SampleSatd16x8_avx2);
LUMEN_SAD_COST(SampleSatd16x16_avx2);

// pfSampleSa8d16x16: exact for every input (lane totals are widened to 32
// bits before they could pass 16 bits).
LUMEN_SAD_COST(SampleSa8d16x16_sse2);
LUMEN_SAD_COST(SampleSa8d16x16_avx);

// Single-block SADs of any first block (the packed source in practice).
LUMEN_SAD_COST(PixelSad16x16_mmxext);
LUMEN_SAD_COST(PixelSad16x8_mmxext);
LUMEN_SAD_COST(PixelSad8x16_mmxext);
LUMEN_SAD_COST(PixelSad8x8_mmxext);
LUMEN_SAD_COST(PixelSad8x4_mmxext);
LUMEN_SAD_COST(PixelSad4x16_mmxext);
LUMEN_SAD_COST(PixelSad4x8_mmxext);
LUMEN_SAD_COST(PixelSad4x4_mmxext);
LUMEN_SAD_COST(PixelSad16x16_sse2);
LUMEN_SAD_COST(PixelSad16x8_sse2);
// Cache-line forms. 8-wide: a second block starting at 57..63 of a 64-byte
// line is read as aligned 8-byte word pairs (7 bytes around each row).
// 16-wide: at 49..55 or 57..63 as aligned 16-byte block pairs (15 bytes
// around each row); otherwise the plain kernel runs.
LUMEN_SAD_COST(PixelSad8x16_mmxext_cacheline64);
LUMEN_SAD_COST(PixelSad8x8_mmxext_cacheline64);
LUMEN_SAD_COST(PixelSad8x4_mmxext_cacheline64);
LUMEN_SAD_COST(PixelSad16x16_ssse3_cacheline64);
LUMEN_SAD_COST(PixelSad16x8_ssse3_cacheline64);
// Row-pair loops of the 16-wide realigning path, one per misalignment k
// (1..15; entry 0 is null): SAD of `iPairs` row pairs whose second-block
// rows start k bytes past pAligned + row * iRefStride.
typedef int32_t (*PSadRealignedRowsFunc)(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pAligned,
                                         int32_t iRefStride, int32_t iPairs);
extern const PSadRealignedRowsFunc PixelSadRealignedRows16_ssse3[16];

// Three- and four-reference SADs (packed source of stride 16). Entry 3 of a
// three-reference call: a copy of entry 2 from the SSSE3, AVX and AVX2
// kernels, untouched by the others.
#define LUMEN_SAD_REFS_DECL(Size, Suffix)            \
  LUMEN_SAD_THREE(SampleSadThreeRefs##Size##Suffix); \
  LUMEN_SAD_FOUR(SampleSadFourRefs##Size##Suffix);
LUMEN_SAD_REFS_DECL(16x16, _mmxext)
LUMEN_SAD_REFS_DECL(16x8, _mmxext)
LUMEN_SAD_REFS_DECL(8x16, _mmxext)
LUMEN_SAD_REFS_DECL(8x8, _mmxext)
LUMEN_SAD_REFS_DECL(4x4, _mmxext)
LUMEN_SAD_REFS_DECL(8x4, _mmxext)
LUMEN_SAD_REFS_DECL(4x8, _mmxext)
LUMEN_SAD_REFS_DECL(8x16, _mmxext_cacheline64)
LUMEN_SAD_REFS_DECL(8x8, _mmxext_cacheline64)
LUMEN_SAD_REFS_DECL(16x16, _sse2)
LUMEN_SAD_REFS_DECL(16x8, _sse2)
LUMEN_SAD_REFS_DECL(8x16, _sse2)
LUMEN_SAD_REFS_DECL(8x8, _sse2)
LUMEN_SAD_REFS_DECL(8x4, _sse2)
LUMEN_SAD_REFS_DECL(16x16, _sse3)
LUMEN_SAD_REFS_DECL(16x8, _sse3)
LUMEN_SAD_REFS_DECL(16x16, _ssse3)
LUMEN_SAD_REFS_DECL(16x8, _ssse3)
// With a 64-byte line: when any reference starts at 49..55 or 57..63 of its
// line, each output comes from the 16-wide cache-line SAD; otherwise the
// SSE2 kernel of the size runs.
LUMEN_SAD_REFS_DECL(16x16, _ssse3_cacheline64)
LUMEN_SAD_REFS_DECL(16x8, _ssse3_cacheline64)
LUMEN_SAD_REFS_DECL(16x16, _avx)
LUMEN_SAD_REFS_DECL(16x8, _avx)
LUMEN_SAD_REFS_DECL(16x16, _avx2)
LUMEN_SAD_REFS_DECL(16x8, _avx2)
#undef LUMEN_SAD_REFS_DECL

#if defined(LUMEN_SAD_REALIGN_COUNTS)
// Only in the kernel tests' own build of the SAD kernels: calls of the
// realigning paths on this thread, by misalignment (8-wide: the row offset
// mod 8; 16-wide: mod 16).
struct SSadRealignCounts {
  uint32_t uiWidth8[8];
  uint32_t uiWidth16[16];
};
SSadRealignCounts& SadRealignCounts();
#define LUMEN_COUNT_SAD_REALIGN(kWidth, m) (++SadRealignCounts().uiWidth##kWidth[m])
#else
#define LUMEN_COUNT_SAD_REALIGN(kWidth, m) static_cast<void>(0)
#endif

// Intra best-of-three routines: vertical, horizontal and DC predictions
// from the reconstructed neighbours (top and left both read), costed by
// SATD or SAD. Luma mode numbers 0 vertical, 1 horizontal, 2 DC; chroma 0
// DC, 1 horizontal, 2 vertical. The 4x4 routine writes the chosen
// prediction packed (16 bytes) and the SAD routine the chosen 16x16
// prediction at stride 16; the scratch arguments are not used.
int32_t IntraBestOfThreeSatd4x4_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                     uint8_t* pPred, int32_t* pBestMode, int32_t iCostDc, int32_t iCostH,
                                     int32_t iCostV);
int32_t IntraBestOfThreeSatd16x16_sse41(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                        int32_t* pBestMode, int32_t iLambda, uint8_t* pScratch);
int32_t IntraBestOfThreeSad16x16_ssse3(uint8_t* pRec, int32_t iRecStride, const uint8_t* pSrc, int32_t iSrcStride,
                                       int32_t* pBestMode, int32_t iLambda, uint8_t* pPred);
int32_t IntraChromaBestOfThreeSatd8x8_sse41(uint8_t* pRecCb, int32_t iRecStride, const uint8_t* pSrcCb,
                                            int32_t iSrcStride, int32_t* pBestMode, int32_t iLambda,
                                            uint8_t* pScratch, uint8_t* pRecCr, const uint8_t* pSrcCr);

// Plain SADs and SSD groups that no dispatch selects. The SSE2 8x8 SAD
// without the line-split test reads exactly the block; SSD outputs follow
// the portable orders (16x16 quadrant by quadrant, 8x8 raster). The AVX2
// 16x16 SSD group needs 16-byte aligned rows in both blocks; the SSE2 8x8
// group stores its four outputs with one aligned 16-byte store.
LUMEN_SAD_COST(SampleSad8x8NoSplit_sse2);
LUMEN_SAD_COST(SampleSad8x4_sse2);
LUMEN_SAD_COST(SampleSad4x8_mmxext);
LUMEN_SAD_COST(SampleSad8x4_mmxext);
LUMEN_SAD_COST(SampleSad8x8_mmxext);
LUMEN_SAD_COST(SampleSsd4x4_mmx);
LUMEN_SAD_GROUP(SampleSsd4x4Blocks8x8_sse2);
LUMEN_SAD_GROUP(SampleSsd4x4Blocks16x16_avx2);
