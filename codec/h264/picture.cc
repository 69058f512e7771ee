/*
 * Allocates, pads, resets and frees the encoder's pictures. Geometry turns a size into strides and
 * plane sizes; allocation and FillPictureBuffer both use it, so they agree on the buffer's extent.
 * AllocPicture makes a zeroed record and hands it to AllocPictureBuffers, whose failures end in
 * FreePicture. BuildSubPelPlanes runs later, on a picture allocated with bNeedSubPel whose luma
 * borders are already expanded.
 */
#include "codec/h264/picture.h"

#include <cstring>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"

namespace {

// Samples kept on each side of a plane. Chroma has half the luma margin because its planes have
// half the width and height.
constexpr int32_t kLumaMargin = 32;
constexpr int32_t kChromaMargin = 16;

inline int32_t RoundUp(int32_t v, int32_t m) { return (v + m - 1) / m * m; }

struct SPlaneGeometry {
  int32_t iLumaStride;
  int32_t iChromaStride;
  int32_t iLumaSize;
  int32_t iChromaSize;
};

// For 16x16 the padded width is 80, so the luma stride is 96 and the chroma stride 48. With 80
// luma rows the sizes are 96 * 80 = 7680 and 40 * 48 = 1920, which makes 11520 bytes for three
// planes.
SPlaneGeometry Geometry(int32_t iWidth, int32_t iHeight) {
  SPlaneGeometry g;
  const int32_t kiPadded = RoundUp(iWidth + 2 * kLumaMargin, 16);
  g.iLumaStride = RoundUp(kiPadded, 32);
  g.iChromaStride = RoundUp(kiPadded / 2, 16);
  const int32_t kiLumaRows = RoundUp(iHeight + 2 * kLumaMargin, 16);
  g.iLumaSize = g.iLumaStride * kiLumaRows;
  g.iChromaSize = (kiLumaRows / 2) * g.iChromaStride;
  return g;
}

// Frame numbers get -1 because 0, which zeroed memory would give, is a valid number.
void ResetReferenceFields(SPicture* pPic) {
  pPic->iFrameNum = -1;
  pPic->iMarkFrameNum = -1;
  pPic->iLongTermPicNum = -1;
  pPic->bIsLongRef = false;
  pPic->uiRecieveConfirmed = 0;
}

}  // namespace

void FreePictureBuffers(VaroCommon::CMemoryAlign* pMa, SPicture* pPic) {
  if (pPic == nullptr) return;
  // The store's contents must go before the struct that points to them.
  if (pPic->pScreenBlockFeatureStorage != nullptr) {
    VaroEnc::ReleaseScreenBlockFeatureStorage(pMa, pPic->pScreenBlockFeatureStorage);
    pMa->VaroFree(pPic->pScreenBlockFeatureStorage, "pScreenBlockFeatureStorage");
    pPic->pScreenBlockFeatureStorage = nullptr;
  }
  // This also runs after a partly failed allocation, so VaroFree is handed null for buffers that
  // were never made.
  pMa->VaroFree(pPic->pBuffer, "pPic->pBuffer");
  pPic->pBuffer = nullptr;
  // These point into pBuffer, and pSubPelPlane[0] does too, so they are cleared and not freed.
  pPic->pData[0] = pPic->pData[1] = pPic->pData[2] = nullptr;
  pMa->VaroFree(pPic->pSubPelBuf, "pPic->pSubPelBuf");
  pPic->pSubPelBuf = nullptr;
  for (uint8_t*& pPlane : pPic->pSubPelPlane) pPlane = nullptr;
  pMa->VaroFree(pPic->uiRefMbType, "pPic->uiRefMbType");
  pPic->uiRefMbType = nullptr;
  pMa->VaroFree(pPic->pRefMbQp, "pPic->pRefMbQp");
  pPic->pRefMbQp = nullptr;
  pMa->VaroFree(pPic->sMvList, "pPic->sMvList");
  pPic->sMvList = nullptr;
  pMa->VaroFree(pPic->pMbSkipSad, "pPic->pMbSkipSad");
  pPic->pMbSkipSad = nullptr;
  pPic->iLineSize[0] = pPic->iLineSize[1] = pPic->iLineSize[2] = 0;
  pPic->iWidthInPixel = pPic->iHeightInPixel = 0;
  pPic->bSubPelReady = false;
}

void FillPictureBuffer(SPicture* pPic, uint8_t v) {
  if (pPic == nullptr || pPic->pBuffer == nullptr) return;
  // The size is derived from the stored dimensions, which must still be the ones used for
  // allocation.
  const SPlaneGeometry g = Geometry(pPic->iWidthInPixel, pPic->iHeightInPixel);
  memset(pPic->pBuffer, v, static_cast<size_t>(g.iLumaSize) + 2u * static_cast<size_t>(g.iChromaSize));
}

void FreePicture(VaroCommon::CMemoryAlign* pMa, SPicture** ppPic) {
  if (ppPic == nullptr || *ppPic == nullptr) return;
  FreePictureBuffers(pMa, *ppPic);
  ResetReferenceFields(*ppPic);
  pMa->VaroFree(*ppPic, "pPic");
  *ppPic = nullptr;
}

// The record must hold no buffers yet: its pointers are overwritten without being freed, and the
// failure path frees whatever they hold. Callers must go on with the returned pointer, since
// failure frees the record behind the one they passed.
SPicture* AllocPictureBuffers(VaroCommon::CMemoryAlign* pMa, SPicture* pPic, int32_t iWidth, int32_t iHeight,
                              bool bNeedMbInfo, int32_t iNeedFeatureStorage, bool bNeedSubPel) {
  if (pPic == nullptr) return nullptr;
  const SPlaneGeometry g = Geometry(iWidth, iHeight);
  const uint32_t kuiBufferSize = static_cast<uint32_t>(g.iLumaSize) + 2u * static_cast<uint32_t>(g.iChromaSize);
  pPic->pBuffer = static_cast<uint8_t*>(pMa->VaroMalloc(kuiBufferSize, "pPic->pBuffer"));
  bool bOk = pPic->pBuffer != nullptr;
  if (bOk) {
    memset(pPic->pBuffer, 128, kuiBufferSize);
    // The planes start inside their margins. For 16x16, pData[0] is at 32 * 96 + 32 = 3104 and
    // pData[1] at 7680 + 16 * 48 + 16 = 8464.
    pPic->pData[0] = pPic->pBuffer + kLumaMargin * g.iLumaStride + kLumaMargin;
    pPic->pData[1] = pPic->pBuffer + g.iLumaSize + kChromaMargin * g.iChromaStride + kChromaMargin;
    pPic->pData[2] = pPic->pData[1] + g.iChromaSize;
    pPic->iLineSize[0] = g.iLumaStride;
    pPic->iLineSize[1] = pPic->iLineSize[2] = g.iChromaStride;
    pPic->iWidthInPixel = iWidth;
    pPic->iHeightInPixel = iHeight;
  }
  if (bOk && bNeedSubPel) {
    // One buffer holds the three computed planes, each laid out like luma with the same stride and
    // margins. Plane 0 is the picture's own luma.
    pPic->pSubPelBuf = static_cast<uint8_t*>(pMa->VaroMalloc(3u * g.iLumaSize, "pPic->pSubPelBuf"));
    bOk = pPic->pSubPelBuf != nullptr;
    if (bOk) {
      pPic->pSubPelPlane[0] = pPic->pData[0];
      for (int32_t k = 1; k <= 3; ++k)
        pPic->pSubPelPlane[k] =
            pPic->pSubPelBuf + kLumaMargin * g.iLumaStride + kLumaMargin + (k - 1) * g.iLumaSize;
    }
  }
  if (bOk && bNeedMbInfo) {
    // Partial macroblocks count as whole ones: 33x17 gives 3 * 2 = 6.
    const uint32_t kuiMbCount = static_cast<uint32_t>(((iHeight + 15) / 16) * ((iWidth + 15) / 16));
    pPic->uiRefMbType =
        static_cast<uint32_t*>(pMa->VaroMallocz(kuiMbCount * sizeof(uint32_t), "pPic->uiRefMbType"));
    pPic->pRefMbQp = static_cast<uint8_t*>(pMa->VaroMallocz(kuiMbCount, "pPic->pRefMbQp"));
    pPic->sMvList = static_cast<SMVUnitXY*>(pMa->VaroMallocz(kuiMbCount * sizeof(SMVUnitXY), "pPic->sMvList"));
    pPic->pMbSkipSad = static_cast<int32_t*>(pMa->VaroMallocz(kuiMbCount * sizeof(int32_t), "pPic->pMbSkipSad"));
    bOk = pPic->uiRefMbType != nullptr && pPic->pRefMbQp != nullptr && pPic->sMvList != nullptr &&
          pPic->pMbSkipSad != nullptr;
  }
  if (bOk && iNeedFeatureStorage != 0) {
    // The store starts zeroed because, if the request fails, FreePicture still passes it to the
    // release function.
    pPic->pScreenBlockFeatureStorage = static_cast<SScreenBlockFeatureStorage*>(
        pMa->VaroMallocz(sizeof(SScreenBlockFeatureStorage), "pScreenBlockFeatureStorage"));
    bOk = pPic->pScreenBlockFeatureStorage != nullptr &&
          VaroEnc::RequestScreenBlockFeatureStorage(pMa, iWidth, iHeight, iNeedFeatureStorage,
                                                    pPic->pScreenBlockFeatureStorage) == VaroEnc::kFeatureOk;
  }
  if (!bOk) {
    FreePicture(pMa, &pPic);
    return nullptr;
  }
  return pPic;
}

SPicture* AllocPicture(VaroCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight, bool bNeedMbInfo,
                       int32_t iNeedFeatureStorage, bool bNeedSubPel) {
  // Zeroed memory matters here, as the failure path of AllocPictureBuffers looks at every buffer
  // pointer.
  SPicture* pPic = static_cast<SPicture*>(pMa->VaroMallocz(sizeof(SPicture), "pPic"));
  if (pPic == nullptr) return nullptr;
  ResetReferenceFields(pPic);
  return AllocPictureBuffers(pMa, pPic, iWidth, iHeight, bNeedMbInfo, iNeedFeatureStorage, bNeedSubPel);
}

// The buffers stay allocated, so the picture can be used again. Clearing bSubPelReady keeps old
// half-sample planes from being taken for those of the next content.
void UnrefPicture(SPicture* pPic) {
  if (pPic == nullptr) return;
  pPic->iFramePoc = -1;
  pPic->iFrameNum = -1;
  pPic->uiSpatialId = 255;
  pPic->uiTemporalId = 255;
  pPic->uiRecieveConfirmed = 2;
  pPic->iMarkFrameNum = -1;
  pPic->iLongTermPicNum = -1;
  pPic->bUsedAsRef = false;
  pPic->bIsLongRef = false;
  pPic->bSubPelReady = false;
}

// For 16x16, kiHc is 32, and the filter covers 32 columns and 32 rows, both from -8 to 23. The six
// taps reach past that block, so they read expanded luma borders.
void BuildSubPelPlanes(SPicture* pPic, PHalfSamplePlanesFunc pfHalfSamplePlanes, int16_t* pScratchBuf) {
  const int64_t kiStride = pPic->iLineSize[0];
  const int32_t kiW16 = RoundUp(pPic->iWidthInPixel, 16);
  const int32_t kiHc = RoundUp(pPic->iHeightInPixel + 16, 16);
  const int64_t kiStart = -8 * kiStride - 8;
  pfHalfSamplePlanes(pPic->pSubPelPlane[1] + kiStart, pPic->pSubPelPlane[2] + kiStart,
                     pPic->pSubPelPlane[3] + kiStart, pPic->pSubPelPlane[0] + kiStart, kiStride, kiW16 + 16, kiHc,
                     pScratchBuf);
  // Computed rows -8 .. Hc - 9; columns -4 and W16 + 3 spread outwards.
  for (int32_t k = 1; k <= 3; ++k) {
    uint8_t* pPlane = pPic->pSubPelPlane[k];
    for (int32_t y = -8; y <= kiHc - 9; ++y) {
      uint8_t* pRow = pPlane + y * kiStride;
      // Fills columns -32 to -5 from column -4, replacing the filter's own outermost four; the
      // right side is done alike up to kiW16 + 31.
      memset(pRow - kLumaMargin, pRow[-4], kLumaMargin - 4);
      memset(pRow + kiW16 + 4, pRow[kiW16 + 3], kLumaMargin - 4);
    }
    // Whole rows are copied, so this must follow the sideways padding, or the corners would stay
    // unpadded. For 16x16, row -8 fills rows -32 to -9 and row 23 fills rows 24 to 47, the last of
    // the 80 allocated rows.
    const uint8_t* pFirst = pPlane - 8 * kiStride - kLumaMargin;
    const uint8_t* pLast = pPlane + (kiHc - 9) * kiStride - kLumaMargin;
    for (int32_t y = -kLumaMargin; y < -8; ++y) memcpy(pPlane + y * kiStride - kLumaMargin, pFirst, kiW16 + 64);
    for (int32_t y = kiHc - 8; y <= kiHc + 15; ++y)
      memcpy(pPlane + y * kiStride - kLumaMargin, pLast, kiW16 + 64);
  }
}
