#pragma once
// Pictures held by the encoder: three sample planes with margins in one
// buffer, optional half-sample planes, per-macroblock side information and
// the reference bookkeeping of the reference lists.
#include <cstdint>

#include "codec/h264/common/mc.h"

namespace VaroCommon {
class CMemoryAlign;
}

// A motion vector in quarter samples.
struct SMVUnitXY {
  int16_t iMvX;
  int16_t iMvY;
};

// Screen-content block-feature store (encoder/feature_search.h).
struct SScreenBlockFeatureStorage;

struct SPicture {
  uint8_t* pBuffer;
  uint8_t* pData[3];
  uint8_t* pSubPelPlane[4];  // full, horizontal, vertical, centre; null without pSubPelBuf
  uint8_t* pSubPelBuf;
  int32_t iLineSize[3];
  int32_t iWidthInPixel;
  int32_t iHeightInPixel;
  int32_t iPictureType;
  int32_t iFramePoc;
  int32_t iFrameNum;
  uint32_t* uiRefMbType;
  uint8_t* pRefMbQp;
  int32_t* pMbSkipSad;
  SMVUnitXY* sMvList;
  int32_t iMarkFrameNum;
  int32_t iLongTermPicNum;
  bool bUsedAsRef;
  bool bIsLongRef;
  bool bIsSceneLTR;
  bool bSubPelReady;
  uint8_t uiRecieveConfirmed;
  uint8_t uiTemporalId;
  uint8_t uiSpatialId;
  int32_t iFrameAverageQp;
  SScreenBlockFeatureStorage* pScreenBlockFeatureStorage;
};

// Null on failure. A non-zero iNeedFeatureStorage (request flags) adds the
// screen-content feature store made for those flags.
SPicture* AllocPicture(VaroCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight, bool bNeedMbInfo,
                       int32_t iNeedFeatureStorage, bool bNeedSubPel);
void FreePicture(VaroCommon::CMemoryAlign* pMa, SPicture** ppPic);
// Releases the buffers and keeps the record.
void FreePictureBuffers(VaroCommon::CMemoryAlign* pMa, SPicture* pPic);
// Allocates the buffers of an existing record; on failure the record itself
// is released too and null is returned.
SPicture* AllocPictureBuffers(VaroCommon::CMemoryAlign* pMa, SPicture* pPic, int32_t iWidth, int32_t iHeight,
                              bool bNeedMbInfo, int32_t iNeedFeatureStorage, bool bNeedSubPel);
// Releases the picture as a reference.
void UnrefPicture(SPicture* pPic);
// Sets every sample of the picture's plane buffer, margins included, to v.
void FillPictureBuffer(SPicture* pPic, uint8_t v);

// Builds and pads the half-sample planes of a reconstructed picture whose
// borders were expanded at its coded size. pScratchBuf holds one row of
// int16 six-tap sums: at least (width rounded up to 16) + 21 entries.
void BuildSubPelPlanes(SPicture* pPic, PHalfSamplePlanesFunc pfHalfSamplePlanes, int16_t* pScratchBuf);
