#pragma once
// Plane utilities that no dispatch selects: streaming and byte-swapping
// plane copies, chroma interleave and de-interleave of planes and blocks,
// packed-pixel de-interleave, and aligned back-to-front copy and clear.
// Every kernel works in whole steps and writes up to the next step; the
// comments give the limits callers respect.
#include <cstdint>

// Streaming copies (destination, its stride, source, its stride, width,
// height). Plain copies: width in bytes, at least 64 (_sse) or 128 (_avx);
// destination rows 16- (_sse) or 32-byte (_avx) aligned; rows written up
// to the next 16 (32) bytes. Byte-swapping copies: width in 16-bit samples,
// 0 or more; each sample's two bytes exchanged. A fence ends every call.
void CopyPlaneNt_sse(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iWidth,
                     int32_t iHeight);
void CopyPlaneNt_avx(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iWidth,
                     int32_t iHeight);
void CopyPlaneSwapBytes_ssse3(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride,
                              int32_t iWidth, int32_t iHeight);
void CopyPlaneSwapBytes_avx2(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pSrc, intptr_t iSrcStride,
                             int32_t iWidth, int32_t iHeight);

// Two planes into one interleaved plane (U at even, V at odd bytes). Rows
// go 16 samples per step; the rest of every destination row up to its
// stride (a multiple of 32, at least 2 * rounded width + 32) is filled in
// 32-byte steps with interleaved samples 8.. of the last step: 8 of them
// repeated (_mmx) or 16 (_sse2, destination 16-byte aligned).
void InterleavePlaneUV_mmx(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, intptr_t iUStride,
                           const uint8_t* pV, intptr_t iVStride, uint32_t uiWidth, int32_t iHeight);
void InterleavePlaneUV_sse2(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, intptr_t iUStride,
                            const uint8_t* pV, intptr_t iVStride, uint32_t uiWidth, int32_t iHeight);
// 8 samples per row from U and V buffers of 32-byte rows; even height.
// _sse2: destination and V buffer 16-byte aligned.
void InterleaveBlockUV8_mmx(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, const uint8_t* pV,
                            int32_t iHeight);
void InterleaveBlockUV8_sse2(uint8_t* pDst, intptr_t iDstStride, const uint8_t* pU, const uint8_t* pV,
                             int32_t iHeight);

// Interleaved plane into two planes; rows up to the width rounded to 16
// samples (32 for _avx2).
void DeinterleavePlaneUV_sse2(uint8_t* pU, intptr_t iUStride, uint8_t* pV, intptr_t iVStride, const uint8_t* pSrc,
                              intptr_t iSrcStride, uint32_t uiWidth, int32_t iHeight);
void DeinterleavePlaneUV_ssse3(uint8_t* pU, intptr_t iUStride, uint8_t* pV, intptr_t iVStride, const uint8_t* pSrc,
                               intptr_t iSrcStride, uint32_t uiWidth, int32_t iHeight);
void DeinterleavePlaneUV_avx2(uint8_t* pU, intptr_t iUStride, uint8_t* pV, intptr_t iVStride, const uint8_t* pSrc,
                              intptr_t iSrcStride, uint32_t uiWidth, int32_t iHeight);
// 8 interleaved pairs per row into a buffer: 16-byte rows (U in bytes 0-7,
// V in 8-15) or 32-byte rows (U in 0-7, V in 16-23, the rest untouched).
// Source 16-byte aligned; even height (a multiple of 4 for _avx2, whose
// buffer is 32-byte aligned).
void DeinterleaveBlockUV8Stride16_sse2(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight);
void DeinterleaveBlockUV8Stride16_ssse3(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight);
void DeinterleaveBlockUV8Stride16_avx2(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight);
void DeinterleaveBlockUV8Stride32_sse2(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight);
void DeinterleaveBlockUV8Stride32_ssse3(uint8_t* pBuf, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iHeight);

// Packed pixels of 4 bytes (pixel size 4) or 3 bytes (any other size) into
// three planes of components 0, 1, 2. Rows up to the width rounded to 8
// pixels (16 for _avx2, whose first two planes are 16-byte aligned);
// source rows read up to 4 * rounded width, or 3 * rounded width + 4.
void DeinterleavePlanePacked_sse2(uint8_t* p0, intptr_t iStride0, uint8_t* p1, intptr_t iStride1, uint8_t* p2,
                                  intptr_t iStride2, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iPixelSize,
                                  uint32_t uiWidth, int32_t iHeight);
void DeinterleavePlanePacked_ssse3(uint8_t* p0, intptr_t iStride0, uint8_t* p1, intptr_t iStride1, uint8_t* p2,
                                   intptr_t iStride2, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iPixelSize,
                                   uint32_t uiWidth, int32_t iHeight);
void DeinterleavePlanePacked_avx2(uint8_t* p0, intptr_t iStride0, uint8_t* p1, intptr_t iStride1, uint8_t* p2,
                                  intptr_t iStride2, const uint8_t* pSrc, intptr_t iSrcStride, int32_t iPixelSize,
                                  uint32_t uiWidth, int32_t iHeight);

// Back-to-front copies and clears of aligned buffers. Copies: a positive
// multiple of 16 bytes, buffers 16- (_sse) or 32-byte (_avx) aligned. The
// masked copy takes any count from 1, 64-byte aligned buffers, writes the
// count rounded up to 32-bit words and reads the whole 64-byte block that
// holds the last byte. Clears: a positive multiple of 128 bytes.
void AlignedCopy_sse(void* pDst, const void* pSrc, int32_t iBytes);
void AlignedCopy_avx(void* pDst, const void* pSrc, int32_t iBytes);
void AlignedCopyMasked_avx512(void* pDst, const void* pSrc, int32_t iBytes);
void AlignedClear_sse(void* pDst, int32_t iBytes);
void AlignedClear_avx(void* pDst, int32_t iBytes);
void AlignedClear_avx512(void* pDst, int32_t iBytes);
