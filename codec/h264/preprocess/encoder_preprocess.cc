/*
 * Turns each input picture into one source picture per spatial layer and collects the measurements
 * that later encoding decisions read. AllocSpatialPictures must have filled the slots of m_pSrcPic
 * before BuildSpatialPicList copies the input, optionally denoises it, and scales it from the top
 * layer down. AnalyzeSpatialPic then compares a layer's current source with a reference source,
 * and for camera video AnalyzePictureComplexity reads the results it left in pVaa.
 * UpdateSpatialPictures comes last for a layer, because it swaps the current source into the slot
 * of its temporal level. Camera video uses a window of slots indexed by temporal level, while
 * screen content works in slot 0 and takes its reference indices from pVaa.
 */
#include "codec/h264/preprocess/encoder_preprocess.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/input_picture.h"

namespace VaroEnc {

using VaroVP::SPixelMap;

// Rows are decomposition stages and columns are positions in the GOP; each value is the m_pSrcPic
// slot to compare with. Slot t holds the source that UpdateSpatialPictures last stored for
// temporal level t, so with two stages position 3 is compared with slot 1.
const uint8_t kRefSourceIdx[4][MAX_GOP_SIZE] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 1, 0, 0, 0, 0},
    {0, 0, 0, 2, 0, 1, 1, 2},
};

namespace {

// Fills columns [iFromX, iWidth) of rows [0, iFromY) and all of rows
// [iFromY, iHeight) of a plane with v.
void PadPlane(uint8_t* pPlane, int32_t iStride, int32_t iFromX, int32_t iFromY, int32_t iWidth, int32_t iHeight,
              uint8_t v) {
  for (int32_t y = 0; y < iHeight; ++y) {
    uint8_t* pRow = pPlane + static_cast<int64_t>(y) * iStride;
    const int32_t kiX = y < iFromY ? iFromX : 0;
    // The test also keeps a start column beyond iWidth from becoming a huge unsigned length.
    if (kiX < iWidth) std::memset(pRow + kiX, v, static_cast<size_t>(iWidth - kiX));
  }
}

// Copies row by row because the two strides may differ; bytes beyond iWidth in the destination are
// left as they were.
void CopyPlane(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iWidth,
               int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    std::memcpy(pDst + static_cast<int64_t>(y) * iDstStride, pSrc + static_cast<int64_t>(y) * iSrcStride,
                static_cast<size_t>(iWidth));
  }
}

// Luma 0 and chroma 128 outside the picture's top-left iWidth x iHeight
// (even parts) up to iTargetWidth x iTargetHeight.
void PadPicture(SPicture* pPic, int32_t iWidth, int32_t iHeight, int32_t iTargetWidth, int32_t iTargetHeight) {
  // Scaling can give an odd size, and 4:2:0 chroma covers only whole pairs. A picture scaled to
  // 853x480 in a 854x480 layer keeps 852 luma and 426 chroma columns, and luma columns 852 and 853
  // are padded.
  const int32_t kiW = iWidth & ~1;
  const int32_t kiH = iHeight & ~1;
  PadPlane(pPic->pData[0], pPic->iLineSize[0], kiW, kiH, iTargetWidth, iTargetHeight, 0);
  PadPlane(pPic->pData[1], pPic->iLineSize[1], kiW / 2, kiH / 2, iTargetWidth / 2, iTargetHeight / 2, 128);
  PadPlane(pPic->pData[2], pPic->iLineSize[2], kiW / 2, kiH / 2, iTargetWidth / 2, iTargetHeight / 2, 128);
}

// An input the encoder can copy: its planes exist and it is no larger than
// the largest picture and no wider than its line sizes.
bool InputAcceptable(const SSourcePicture* kpSrc) {
  if (kpSrc->pData[0] == nullptr || kpSrc->pData[1] == nullptr || kpSrc->pData[2] == nullptr) return false;
  if (kpSrc->iPicWidth < 1 || kpSrc->iPicHeight < 1) return false;
  // The product is taken in 64 bits so that huge dimensions cannot wrap and pass the limit.
  if (static_cast<int64_t>(kpSrc->iPicWidth) * kpSrc->iPicHeight > MAX_PICTURE_LUMA_SAMPLES) return false;
  // Rounded up, so a 5 pixel wide input needs chroma strides of at least 3.
  const int32_t kiChromaWidth = (kpSrc->iPicWidth + 1) / 2;
  return kpSrc->iPicWidth <= kpSrc->iStride[0] && kiChromaWidth <= kpSrc->iStride[1] &&
         kiChromaWidth <= kpSrc->iStride[2];
}

// Looks up the temporal id of the layer's current position in the GOP. The mask works as a modulo
// only while uiGopSize is a power of two: with a GOP of 8, coding index 13 gives position 5.
// Callers here treat 0xFF as a layer that is not coded for this input.
uint8_t CodingTid(const SVaroSvcCodingParam* kpParam, int32_t iDid) {
  const SSpatialLayerInternal& kLayer = kpParam->sDependencyLayers[iDid];
  return kLayer.uiCodingIdx2TemporalId[kLayer.iCodingIndex & (kpParam->uiGopSize - 1)];
}

}  // namespace

// Wraps a picture's planes without copying, so the map is valid only as long as the picture. A
// null picture gives an all-zero map, which lets callers build the reference map before they know
// whether it will be passed on.
SPixelMap PixelMapOf(const SPicture* kpPic, int32_t iWidth, int32_t iHeight, bool bLumaOnly, int32_t iBitsPerSample) {
  SPixelMap sMap{};
  if (kpPic == nullptr) return sMap;
  sMap.pPlane[0] = kpPic->pData[0];
  sMap.pPlane[1] = bLumaOnly ? nullptr : kpPic->pData[1];
  sMap.pPlane[2] = bLumaOnly ? nullptr : kpPic->pData[2];
  sMap.iBitsPerSample = iBitsPerSample;
  for (int32_t i = 0; i < 3; ++i) sMap.iStride[i] = kpPic->iLineSize[i];
  sMap.iRectWidth = iWidth;
  sMap.iRectHeight = iHeight;
  sMap.eFormat = VaroVP::VP_FORMAT_I420;
  return sMap;
}

// Picks the subclass by usage type. The result is null when the allocation fails or a test has
// injected a failure, so the caller has to check it.
CVaroPreProcess* CVaroPreProcess::CreatePreProcess(sVaroEncCtx* pCtx) {
  if (VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("CVaroPreProcess")) return nullptr;
  if (pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME) return new (std::nothrow) CVaroPreProcessScreen(pCtx);
  return new (std::nothrow) CVaroPreProcessVideo(pCtx);
}

CVaroPreProcess::CVaroPreProcess(sVaroEncCtx* pCtx, bool bScreen)
    : m_pEncCtx(pCtx),
      m_bScreen(bScreen),
      m_pfCreateVp(VaroVP::VaroCreateVpInterface),
      m_pfDestroyVp(VaroVP::VaroDestroyVpInterface) {}

// Releases the full-size input copy and the processing interface only. The layers' source pictures
// are released by FreeSpatialPictures, which has to be called separately.
CVaroPreProcess::~CVaroPreProcess() {
  if (m_pEncCtx != nullptr && m_pEncCtx->pMemAlign != nullptr) FreePicture(m_pEncCtx->pMemAlign, &m_pFullSizePic);
  m_pfDestroyVp(m_pVpInterface, VaroVP::kVpEncoderVersion);
  m_pVpInterface = nullptr;
}

// Allocates each layer's slots: first the window, then one slot per long-term reference. Returns 1
// on failure and leaves what was already allocated in place for FreeSpatialPictures.
int32_t CVaroPreProcess::AllocSpatialPictures(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam) {
  const int32_t kiLayers = std::clamp(pParam->iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  for (int32_t i = 0; i < kiLayers; ++i) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_WARNING, "bEnableMemRed=%d", pParam->bEnableMemRed);
    // One slot for each temporal level, at least two levels, plus a spare unless memory reduction
    // is on. With highest temporal id 2, no reduction and iLTRRefNum 2, the window is 4 and the
    // layer gets 6 pictures.
    const int32_t kiWindow =
        std::max<int32_t>(pParam->sDependencyLayers[i].iHighestTemporalId, 1) + 1 + (pParam->bEnableMemRed ? 0 : 1);
    const int32_t kiCount = kiWindow + pParam->iLTRRefNum;
    // The second test catches a negative iLTRRefNum, which would make the count smaller than the
    // window.
    if (kiCount > kMaxSourcePictures || kiCount < kiWindow) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
              "CVaroPreProcess::AllocSpatialPictures(), %d source pictures of layer %d (window %d, iLTRRefNum %d) "
              "outside [%d, %d]",
              kiCount, i, kiWindow, pParam->iLTRRefNum, kiWindow, kMaxSourcePictures);
      return 1;
    }
    // Stored before the pictures are allocated, so that FreeSpatialPictures also visits this layer
    // if one of the allocations fails.
    m_uiAllocPicNum[i] = static_cast<uint8_t>(kiCount);
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[i];
    for (int32_t j = 0; j < kiCount; ++j) {
      m_pSrcPic[i][j] = AllocPicture(pCtx->pMemAlign, kLayer.iVideoWidth, kLayer.iVideoHeight, false, 0, false);
      if (m_pSrcPic[i][j] == nullptr) return 1;
    }
    // With a window of 1 the current screen picture is slot 0, which matches GetCurrentSourcePic
    // of the screen class.
    m_uiWindowPicNum[i] = static_cast<uint8_t>(IsScreen() ? 1 : kiWindow);
  }
  return 0;
}

void CVaroPreProcess::FreeSpatialPictures(sVaroEncCtx* pCtx) {
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    for (int32_t j = 0; j < m_uiAllocPicNum[i]; ++j) FreePicture(pCtx->pMemAlign, &m_pSrcPic[i][j]);
    m_uiAllocPicNum[i] = 0;
    m_uiWindowPicNum[i] = 0;
    // These pointers alias pictures in m_pSrcPic, so they are cleared rather than freed.
    m_pLastPic[i][0] = m_pLastPic[i][1] = nullptr;
    m_iLastSceneLevel[i] = SIMILAR_SCENE;
  }
}

// Returns the number of layers to code for this input, with their sources listed in
// sSpatialIndexMap, or one of the kSpatialPicList error values. The first accepted picture creates
// the processing interface; a later change of size only rebuilds what depends on the size.
int32_t CVaroPreProcess::BuildSpatialPicList(sVaroEncCtx* pCtx, const SSourcePicture* kpSrcPic) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  // A picture that cannot be copied is refused before anything is sized
  // after it.
  if (kpSrcPic == nullptr || !InputAcceptable(kpSrcPic)) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR,
            "CVaroPreProcess::BuildSpatialPicList(), input picture refused: %dx%d, strides %d, %d, %d",
            kpSrcPic != nullptr ? kpSrcPic->iPicWidth : 0, kpSrcPic != nullptr ? kpSrcPic->iPicHeight : 0,
            kpSrcPic != nullptr ? kpSrcPic->iStride[0] : 0, kpSrcPic != nullptr ? kpSrcPic->iStride[1] : 0,
            kpSrcPic != nullptr ? kpSrcPic->iStride[2] : 0);
    return kSpatialPicListInvalidInput;
  }
  // An odd last column or row is dropped, so 1281x721 is handled as 1280x720 and does not count as
  // a size change after 1280x720.
  const int32_t kiWidth = kpSrcPic->iPicWidth & ~1;
  const int32_t kiHeight = kpSrcPic->iPicHeight & ~1;
  if (!m_bInitDone) {
    if (m_pVpInterface != nullptr) {
      // Left from a first picture that failed.
      m_pfDestroyVp(m_pVpInterface, VaroVP::kVpEncoderVersion);
      m_pVpInterface = nullptr;
      // This call only clears the leftover and still fails; the next one creates a new interface.
      return kSpatialPicListFailed;
    }
    void* pInterface = nullptr;
    if (m_pfCreateVp(&pInterface, VaroVP::kVpEncoderVersion) != VaroVP::VP_RESULT_SUCCESS || pInterface == nullptr) {
      m_pfDestroyVp(pInterface, VaroVP::kVpEncoderVersion);
      return kSpatialPicListFailed;
    }
    m_pVpInterface = static_cast<VaroVP::IVaroVP*>(pInterface);
    if (ResetSpatialPictures(pCtx, kiWidth, kiHeight) != 0) return kSpatialPicListFailed;
    // Initialisation is marked done only after the size-dependent setup succeeds, so a failed
    // first picture goes through the whole path again.
    m_iAvailRefNum = pParam->iNumRefFrame;
    m_bInitDone = true;
  } else if (kiWidth != pParam->sInputRect.iWidth || kiHeight != pParam->sInputRect.iHeight) {
    if (ResetSpatialPictures(pCtx, kiWidth, kiHeight) != 0) return kSpatialPicListFailed;
  }
  if (m_pVpInterface == nullptr) return kSpatialPicListFailed;
  // Cleared for every picture, because BuildLayerPictures sets them only under certain conditions
  // and would otherwise leave the previous picture's answers.
  pCtx->pVaa->bSceneChangeFlag = false;
  pCtx->pVaa->bIdrPeriodFlag = false;
  return BuildLayerPictures(pCtx, kpSrcPic);
}

// Puts the previous-picture pointers back to a known state. Camera layers in use get the slot just
// before the current one, so a window of 4 gives slot 2; everything else gets null. Entry 1 is
// filled again by BuildLayerPictures.
void CVaroPreProcess::ResetLastPictures(sVaroEncCtx* pCtx) {
  const int32_t kiLayers = pCtx->pSvcParam->iSpatialLayerNum;
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    const bool kbKeep = !IsScreen() && i < kiLayers && m_uiWindowPicNum[i] >= 2;
    m_pLastPic[i][0] = kbKeep ? m_pSrcPic[i][m_uiWindowPicNum[i] - 2] : nullptr;
    m_pLastPic[i][1] = nullptr;
  }
}

int32_t CVaroPreProcess::ResetSpatialPictures(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight) {
  SInputRect& rect = pCtx->pSvcParam->sInputRect;
  rect.iLeft = 0;
  rect.iTop = 0;
  rect.iWidth = iWidth;
  rect.iHeight = iHeight;
  if (iWidth < 16 || iHeight < 16) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "Don't support width(%d) or height(%d) which is less than 16 ", iWidth,
            iHeight);
    return -1;
  }
  // Released first because InitScaledPictures assigns this pointer only when a full-size copy is
  // needed, and an assignment would lose the old picture.
  FreePicture(pCtx->pMemAlign, &m_pFullSizePic);
  ResetLastPictures(pCtx);
  return InitScaledPictures(pCtx, iWidth, iHeight);
}

// Works out, for each layer, the largest size with the input's aspect ratio that fits the layer,
// then allocates a full-size input copy if the top layer cannot hold the input.
int32_t CVaroPreProcess::InitScaledPictures(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t kiTop = kpParam->iSpatialLayerNum - 1;
  for (int32_t i = 0; i <= kiTop; ++i) {
    const int64_t kiAw = kpParam->sDependencyLayers[i].iActualWidth;
    const int64_t kiAh = kpParam->sDependencyLayers[i].iActualHeight;
    int64_t iScaledW, iScaledH;
    // Cross-multiplied to compare aspect ratios without division. For a 1280x720 input and a
    // 640x480 layer, 614400 exceeds 460800, so the width limits and the result is 640x360. For a
    // 640x480 input and a 640x360 layer the height limits, giving 480x360.
    if (kiAh * iWidth > kiAw * iHeight) {
      iScaledW = kiAw;
      iScaledH = kiAw * iHeight / iWidth;
    } else {
      iScaledW = kiAh * iWidth / iHeight;
      iScaledH = kiAh;
    }
    m_iScaledWidth[i] = static_cast<int32_t>(std::max<int64_t>(iScaledW, 4));
    m_iScaledHeight[i] = static_cast<int32_t>(std::max<int64_t>(iScaledH, 4));
  }
  const SSpatialLayerInternal& kTop = kpParam->sDependencyLayers[kiTop];
  // The input fits, so BuildLayerPictures writes it straight into the top layer's source slot and
  // no extra picture is kept.
  if (kTop.iActualWidth >= iWidth && kTop.iActualHeight >= iHeight) return 0;
  m_pFullSizePic = AllocPicture(pCtx->pMemAlign, iWidth, iHeight, false, 0, false);
  if (m_pFullSizePic == nullptr) return -1;
  for (int32_t iPlane = 0; iPlane < 3; ++iPlane) {
    const int32_t kiShift = iPlane == 0 ? 0 : 1;
    const int32_t kiStride = m_pFullSizePic->iLineSize[iPlane];
    const int32_t kiPlaneWidth = iWidth >> kiShift;
    for (int32_t y = 0; y < (iHeight >> kiShift); ++y) {
      // Clears only the bytes between the picture's right edge and the end of each row; the
      // picture area itself is filled by the input copy.
      std::memset(m_pFullSizePic->pData[iPlane] + static_cast<int64_t>(y) * kiStride + kiPlaneWidth, 0,
                  static_cast<size_t>(kiStride - kiPlaneWidth));
    }
  }
  return 0;
}

// Fills the current source of every layer, decides on period and scene-change flags, and lists the
// layers to be coded. The flags are decided on the top layer's picture before the lower layers are
// scaled.
int32_t CVaroPreProcess::BuildLayerPictures(sVaroEncCtx* pCtx, const SSourcePicture* kpSrcPic) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  const int32_t d = pParam->iSpatialLayerNum - 1;
  const SSpatialLayerConfig& kTopConfig = pParam->sSpatialLayers[d];
  SSpatialLayerInternal& top = pParam->sDependencyLayers[d];
  const int32_t kiWidth = pParam->sInputRect.iWidth;
  const int32_t kiHeight = pParam->sInputRect.iHeight;

  if (pParam->uiIntraPeriod != 0) {
    // True once the picture about to be coded would be number uiIntraPeriod or later counted from
    // 0: with a period of 30 it turns true at frame index 29.
    pVaa->bIdrPeriodFlag = top.iFrameIndex + 1 >= static_cast<int32_t>(pParam->uiIntraPeriod);
    if (pVaa->bIdrPeriodFlag) {
      VaroLog(&pCtx->sLogCtx, VARO_LOG_DEBUG, "pSvcParam->uiIntraPeriod=%d, pCtx->pVaa->bIdrPeriodFlag=%d",
              pParam->uiIntraPeriod, 1);
    }
  }

  SPicture* pInput = m_pFullSizePic != nullptr ? m_pFullSizePic : GetCurrentSourcePic(d);
  if (!CopyInputPicture(kpSrcPic, pParam->sInputRect, pInput, kiWidth, kiHeight)) {
    VaroLog(&pCtx->sLogCtx, VARO_LOG_ERROR, "CVaroPreProcess::BuildLayerPictures(), input picture not copied");
    return kSpatialPicListInvalidInput;
  }
  // Runs in place before any scaling, so every layer is derived from the denoised picture.
  if (pParam->bEnableDenoise) {
    SPixelMap sSrc = PixelMapOf(pInput, kiWidth, kiHeight, false);
    m_pVpInterface->Process(VaroVP::VP_METHOD_DENOISE, &sSrc, nullptr);
  }

  SPicture* pTopPic;
  int32_t iScaledWidth, iScaledHeight;
  if (m_pFullSizePic != nullptr) {
    pTopPic = GetCurrentSourcePic(d);
    iScaledWidth = m_iScaledWidth[d];
    iScaledHeight = m_iScaledHeight[d];
  } else {
    pTopPic = pInput;
    iScaledWidth = kiWidth;
    iScaledHeight = kiHeight;
  }
  // No forced copy is needed. Without a full-size picture, source and destination are the same;
  // with one, the input does not fit the layer, so the sizes differ and it is scaled.
  ScaleAndPad(pInput, pTopPic, kiWidth, kiHeight, iScaledWidth, iScaledHeight, kTopConfig.iVideoWidth,
              kTopConfig.iVideoHeight, false);

  if (pParam->bEnableSceneChangeDetect && !pVaa->bIdrPeriodFlag) {
    if (IsScreen()) {
      const int32_t kiIdc = top.bEncCurFrmAsIdrFlag ? LARGE_CHANGED_SCENE : SceneChangeDetect(pTopPic, nullptr);
      pVaa->eSceneChangeIdc = kiIdc;
      pVaa->bSceneChangeFlag = kiIdc == LARGE_CHANGED_SCENE;
    } else if ((top.iCodingIndex & (pParam->uiGopSize - 1)) == 0 && !top.bEncCurFrmAsIdrFlag) {
      SPicture* pRef = m_pLastPic[d][0];
      if (pCtx->pLtr != nullptr && pCtx->pLtr[d].bReceivedT0LostFlag) {
        // After a lost base-level picture the comparison uses the long-term source instead. Those
        // slots follow the window: a window of 4 and uiLtrSrcIdx 1 give slot 5. An index past the
        // allocated slots keeps the previous picture as reference.
        const int32_t kiIdx = m_uiWindowPicNum[d] + pVaa->uiLtrSrcIdx;
        if (kiIdx < m_uiAllocPicNum[d]) pRef = m_pSrcPic[d][kiIdx];
      }
      // A large change is a new scene only after a comparison that was not
      // large itself: sensor noise or a steady pan changes most blocks of
      // every picture, which is one scene going on, not a cut per picture.
      const int32_t kiLevel = SceneChangeDetect(pTopPic, pRef);
      pVaa->bSceneChangeFlag = kiLevel == LARGE_CHANGED_SCENE && m_iLastSceneLevel[d] != LARGE_CHANGED_SCENE;
      m_iLastSceneLevel[d] = kiLevel;
    }
  }

  // Counted first because the map is filled from the back while the layers are visited from the
  // top, which leaves the entries in ascending layer order. With three layers and layer 1 not
  // coded, layer 2 takes entry 1 and layer 0 takes entry 0.
  int32_t iCoded = 0;
  for (int32_t i = 0; i <= d; ++i) iCoded += CodingTid(pParam, i) != 0xFF ? 1 : 0;
  int32_t iNext = iCoded - 1;
  if (CodingTid(pParam, d) != 0xFF) {
    pCtx->sSpatialIndexMap[iNext].pSrc = pTopPic;
    pCtx->sSpatialIndexMap[iNext].iDid = d;
    --iNext;
  }
  m_pLastPic[d][1] = GetCurrentSourcePic(d);
  // Each layer is made from the one above it, so a layer that is not coded this time must still be
  // built; it is only left out of the map.
  for (int32_t i = d - 1; i >= 0; --i) {
    SPicture* pDst = GetCurrentSourcePic(i);
    const SSpatialLayerConfig& kLayer = pParam->sSpatialLayers[i];
    ScaleAndPad(m_pLastPic[i + 1][1], pDst, m_iScaledWidth[i + 1], m_iScaledHeight[i + 1], m_iScaledWidth[i],
                m_iScaledHeight[i], kLayer.iVideoWidth, kLayer.iVideoHeight, true);
    if (CodingTid(pParam, i) != 0xFF) {
      pCtx->sSpatialIndexMap[iNext].pSrc = pDst;
      pCtx->sSpatialIndexMap[iNext].iDid = i;
      --iNext;
    }
    m_pLastPic[i][1] = pDst;
  }
  return iCoded;
}

// Brings pSrc to the destination size, copying equal sizes only when bForceCopy is set, then pads
// up to the coded size. The result is that of the downsampling, or 0 if none was run.
int32_t CVaroPreProcess::ScaleAndPad(SPicture* pSrc, SPicture* pDst, int32_t iSrcWidth, int32_t iSrcHeight,
                                     int32_t iDstWidth, int32_t iDstHeight, int32_t iTargetWidth,
                                     int32_t iTargetHeight, bool bForceCopy) {
  int32_t iRet = 0;
  if (iSrcWidth != iDstWidth || iSrcHeight != iDstHeight) {
    SPixelMap sSrc = PixelMapOf(pSrc, iSrcWidth, iSrcHeight, false);
    SPixelMap sDst = PixelMapOf(pDst, iDstWidth, iDstHeight, false);
    iRet = m_pVpInterface->Process(VaroVP::VP_METHOD_DOWNSAMPLE, &sSrc, &sDst);
  } else if (bForceCopy && pSrc != pDst) {
    CopyPlane(pDst->pData[0], pDst->iLineSize[0], pSrc->pData[0], pSrc->iLineSize[0], iDstWidth, iDstHeight);
    CopyPlane(pDst->pData[1], pDst->iLineSize[1], pSrc->pData[1], pSrc->iLineSize[1], iDstWidth / 2, iDstHeight / 2);
    CopyPlane(pDst->pData[2], pDst->iLineSize[2], pSrc->pData[2], pSrc->iLineSize[2], iDstWidth / 2, iDstHeight / 2);
  }
  // The rest of the coded picture is padded whatever the scaling answered.
  PadPicture(pDst, iDstWidth, iDstHeight, iTargetWidth, iTargetHeight);
  return iRet;
}

// Measures the layer's current source against a reference source, then runs background detection
// and adaptive quantisation on those measurements. The order matters, since both later steps are
// handed sVaaCalcInfo.
int32_t CVaroPreProcess::AnalyzeSpatialPic(sVaroEncCtx* pCtx, int32_t iDid) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  SVaaCalcResult* pCalc = &pVaa->sVaaCalcInfo;
  const bool kbAq = pParam->bEnableAdaptiveQuant;
  const bool kbBgd = pParam->bEnableBackgroundDetection && pCtx->eSliceType == P_SLICE;
  const int32_t kiWindow = m_uiWindowPicNum[iDid];
  // The last window slot is the current source for both kinds of content, because the screen
  // window is 1.
  SPicture* pCur = m_pSrcPic[iDid][kiWindow - 1];
  VaroVP::SVaaCalcParam sCalc{};
  // Variance is wanted for every picture under adaptive quantisation, otherwise only for intra
  // pictures with an iRCMode above 0.
  sCalc.iCalcVariance = kbAq ? 1 : (pCtx->eSliceType == I_SLICE && pParam->iRCMode > 0);
  sCalc.iCalcBackground = kbBgd;
  sCalc.pResult = pCalc;
  pCalc->iIntraBlockSize = pParam->iMbtreeBlockSize;
  pCalc->iIntraEstimate = pParam->bEnableMbtree;

  SPicture* pRef;
  if (IsScreen()) {
    SVAAFrameInfoExt* pExt = static_cast<SVAAFrameInfoExt*>(pVaa);
    const int32_t kiIdx = pCtx->bCurPicIsLtr ? pExt->sBestSceneLtrRef[0].iSrcIdx : pExt->sBestRef[0].iSrcIdx;
    // Without a usable reference index the picture is compared with itself, so pRef is never taken
    // from outside the allocated slots.
    pRef = kiIdx >= 0 && kiIdx < m_uiAllocPicNum[iDid] ? m_pSrcPic[iDid][kiIdx] : pCur;
    pCalc->fMbtreeStrength = 0.2f;
    pCalc->pCurY = pCur->pData[0];
    pCalc->pRefY = pRef->pData[0];
    SPixelMap sCur = PixelMapOf(pCur, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
    SPixelMap sRef = PixelMapOf(pRef, pRef->iWidthInPixel, pRef->iHeightInPixel, true);
    m_pVpInterface->Set(VaroVP::VP_METHOD_VAA, &sCalc);
    m_pVpInterface->Process(VaroVP::VP_METHOD_VAA, &sCur, &sRef);
  } else {
    const SSpatialLayerInternal& kLayer = pParam->sDependencyLayers[iDid];
    int32_t iIdx = kRefSourceIdx[pParam->iDecompositionStages & 3][kLayer.iCodingIndex & (pParam->uiGopSize - 1)];
    // On a base-level picture after a loss, the long-term source replaces the table's choice, as
    // in the scene-change test.
    if (pCtx->uiTemporalId == 0 && pCtx->pLtr != nullptr && pCtx->pLtr[iDid].bReceivedT0LostFlag &&
        kiWindow + pVaa->uiLtrSrcIdx < m_uiAllocPicNum[iDid]) {
      iIdx = kiWindow + pVaa->uiLtrSrcIdx;
    }
    pRef = m_pSrcPic[iDid][iIdx];
    pCalc->fMbtreeStrength = pParam->fMbtreeStrength;
    if (pParam->bEnableBackgroundDetection || kbAq || !pParam->bSkipVaaAnalysis) {
      pCalc->pCurY = pCur->pData[0];
      pCalc->pRefY = pRef->pData[0];
      // Adaptive quantisation below works on the previous and current source, so SSD is requested
      // only when the reference chosen here is that same previous picture.
      sCalc.iCalcSsd = kbAq && pRef == m_pLastPic[iDid][0];
      SPixelMap sCur = PixelMapOf(pCur, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
      SPixelMap sRef = PixelMapOf(pRef, pRef->iWidthInPixel, pRef->iHeightInPixel, true);
      m_pVpInterface->Set(VaroVP::VP_METHOD_VAA, &sCalc);
      m_pVpInterface->Process(VaroVP::VP_METHOD_VAA, &sCur, &sRef);
    }
  }

  if (pParam->bEnableBackgroundDetection) DetectBackground(pCtx, pCur, pRef, kbBgd && pRef->iPictureType != I_SLICE);

  if (kbAq) {
    SVpAqParam* pAq = &pVaa->sAdaptiveQuantParam;
    pAq->pVaaInfo = pCalc;
    pAq->fAverageTextureRatio = 0.0f;
    m_pVpInterface->Set(VaroVP::VP_METHOD_ADAPTIVE_QUANT, pAq);
    SPicture* pAqCur = IsScreen() ? pCur : m_pLastPic[iDid][1];
    SPicture* pAqRef = IsScreen() ? pRef : m_pLastPic[iDid][0];
    SPixelMap sCur = PixelMapOf(pAqCur, pAqCur->iWidthInPixel, pAqCur->iHeightInPixel, true);
    SPixelMap sRef = PixelMapOf(pAqRef, pAqRef->iWidthInPixel, pAqRef->iHeightInPixel, true);
    // The parameters are read back only after a successful run.
    if (m_pVpInterface->Process(VaroVP::VP_METHOD_ADAPTIVE_QUANT, &sCur, &sRef) == VaroVP::VP_RESULT_SUCCESS) {
      m_pVpInterface->Get(VaroVP::VP_METHOD_ADAPTIVE_QUANT, pAq);
    }
  }
  return 0;
}

// Either marks background macroblocks or, when bDetect is false, clears the map so that flags of
// an earlier picture are not taken for this one.
void CVaroPreProcess::DetectBackground(sVaroEncCtx* pCtx, SPicture* pCur, SPicture* pRef, bool bDetect) {
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  if (!bDetect) {
    // Partly covered macroblocks count as whole ones: 640x360 gives 40 x 23 = 920 flags.
    const size_t kuiMbs = static_cast<size_t>((pCur->iWidthInPixel + 15) / 16) * ((pCur->iHeightInPixel + 15) / 16);
    std::memset(pVaa->pVaaBackgroundMbFlag, 0, kuiMbs);
    return;
  }
  pVaa->iPicWidth = pCur->iWidthInPixel;
  pVaa->iPicHeight = pCur->iHeightInPixel;
  pVaa->iPicStride = pCur->iLineSize[0];
  pVaa->iPicStrideUV = pCur->iLineSize[1];
  for (int32_t i = 0; i < 3; ++i) {
    pVaa->pRefPlanes[i] = pRef->pData[i];
    pVaa->pCurPlanes[i] = pCur->pData[i];
  }
  VaroVP::SVpBackgroundParam sBgd{pVaa->pVaaBackgroundMbFlag, &pVaa->sVaaCalcInfo};
  m_pVpInterface->Set(VaroVP::VP_METHOD_BACKGROUND, &sBgd);
  SPixelMap sCur = PixelMapOf(pCur, pCur->iWidthInPixel, pCur->iHeightInPixel, false);
  SPixelMap sRef = PixelMapOf(pRef, pRef->iWidthInPixel, pRef->iHeightInPixel, false);
  m_pVpInterface->Process(VaroVP::VP_METHOD_BACKGROUND, &sCur, &sRef);
}

// Stores the picture's complexity in pVaa and, where rate control has the arrays, the cost per
// GOM. The camera path reads sVaaCalcInfo and the background map, so AnalyzeSpatialPic has to run
// for the picture first. On an early return iFrameComplexity keeps its old value.
void CVaroPreProcess::AnalyzePictureComplexity(sVaroEncCtx* pCtx, SPicture* pCur, SPicture* pRef, int32_t iDid,
                                               bool bCalculateBgd) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  SVaroSvcRc* pRc = pCtx->pVaroSvcRc != nullptr ? &pCtx->pVaroSvcRc[iDid] : nullptr;
  // The rate control's GOM arrays hold iGomCapacity entries.
  const size_t kuiGoms = pRc != nullptr && pRc->iGomCapacity > 0 ? static_cast<size_t>(pRc->iGomCapacity) : 0;
  if (IsScreen()) {
    if (pCtx->eSliceType != P_SLICE && pCtx->eSliceType != I_SLICE) return;
    // Cleared so that no costs of an earlier picture stay in entries this one does not reach.
    if (pRc != nullptr && pRc->pGomCost != nullptr) std::memset(pRc->pGomCost, 0, sizeof(uint32_t) * kuiGoms);
    if (pRc != nullptr && pRc->pGomCountedMbs != nullptr) {
      std::memset(pRc->pGomCountedMbs, 0, sizeof(int32_t) * kuiGoms);
    }
    VaroVP::SVpComplexityScreenParam sParam{};
    sParam.pGomCost = pRc != nullptr ? reinterpret_cast<int32_t*>(pRc->pGomCost) : nullptr;
    // The rate control counts whole macroblock columns of the layer.
    const int32_t kiRcMbWidth = pParam->sSpatialLayers[iDid].iVideoWidth / 16;
    // Converts macroblocks per GOM to rows: a 1280 wide layer has 80 columns, so 320 macroblocks
    // make 4 rows. The width test avoids a division by zero for layers narrower than 16.
    sParam.iGomRows = pRc != nullptr && kiRcMbWidth > 0 ? pRc->iNumberMbGom / kiRcMbWidth : 0;
    sParam.bIntraPicture = pCtx->eSliceType == I_SLICE;
    m_pVpInterface->Set(VaroVP::VP_METHOD_COMPLEXITY_SCREEN, &sParam);
    SPixelMap sCur = PixelMapOf(pCur, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
    SPixelMap sRef = PixelMapOf(pRef, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
    // Without a reference sRef is an empty map, so null is passed in its place.
    m_pVpInterface->Process(VaroVP::VP_METHOD_COMPLEXITY_SCREEN, &sCur, pRef != nullptr ? &sRef : nullptr);
    m_pVpInterface->Get(VaroVP::VP_METHOD_COMPLEXITY_SCREEN, &sParam);
    pVaa->iFrameComplexity = sParam.iPictureCost;
    return;
  }
  if (pParam->bSkipVaaAnalysis) return;
  const bool kbRcCost = pParam->iRCMode == RC_BITRATE_MODE || pParam->iRCMode == RC_TIMESTAMP_MODE;
  int32_t iMode;
  if (pCtx->eSliceType == P_SLICE && kbRcCost) {
    iMode = -1;
  } else if (pCtx->eSliceType == I_SLICE && kbRcCost) {
    iMode = -2;
  } else if (pCtx->eSliceType == P_SLICE && pParam->iRCMode == RC_QUALITY_MODE) {
    iMode = 0;
  } else {
    return;
  }
  VaroVP::SVpComplexityParam sParam{};
  sParam.iCostMode = iMode;
  sParam.pVaaInfo = &pVaa->sVaaCalcInfo;
  // When set, the map written by DetectBackground tells which macroblocks to leave out.
  sParam.bSkipBackground = bCalculateBgd;
  sParam.pBackgroundMap = pVaa->pVaaBackgroundMbFlag;
  if (pRc != nullptr) {
    sParam.iGomSizeMbs = pRc->iNumberMbGom;
    sParam.pGomCost = pRc->pGomCost;
    sParam.pGomCountedMbs = pRc->pGomCountedMbs;
    if (sParam.pGomCost != nullptr) std::memset(sParam.pGomCost, 0, sizeof(uint32_t) * kuiGoms);
    // Mode 0 leaves the macroblock counts as they are.
    if (iMode != 0 && sParam.pGomCountedMbs != nullptr) {
      std::memset(sParam.pGomCountedMbs, 0, sizeof(int32_t) * kuiGoms);
    }
  }
  if (pRef != nullptr) sParam.pRefTypeMap = FindRefMbTypes(pCtx);
  m_pVpInterface->Set(VaroVP::VP_METHOD_COMPLEXITY, &sParam);
  SPixelMap sCur = PixelMapOf(pCur, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
  SPixelMap sRef = PixelMapOf(pRef, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
  m_pVpInterface->Process(VaroVP::VP_METHOD_COMPLEXITY, &sCur, pRef != nullptr ? &sRef : nullptr);
  m_pVpInterface->Get(VaroVP::VP_METHOD_COMPLEXITY, &sParam);
  pVaa->iFrameComplexity = sParam.iPictureCost;
}

// Finds the macroblock types of the reference the current picture is expected to use, or null if
// none qualifies. The returned array belongs to the reference picture.
uint32_t* CVaroPreProcess::FindRefMbTypes(sVaroEncCtx* pCtx) {
  const SVaroSvcCodingParam* kpParam = pCtx->pSvcParam;
  const int32_t d = pCtx->uiDependencyId;
  if (pCtx->ppRefPicListExt == nullptr || pCtx->ppRefPicListExt[d] == nullptr) return nullptr;
  const SRefList* kpList = pCtx->ppRefPicListExt[d];
  const SLTRState* kpLtr = pCtx->pLtr != nullptr ? &pCtx->pLtr[d] : nullptr;
  const bool kbT0 = pCtx->uiTemporalId == 0;
  const bool kbRecovery = kpLtr != nullptr && kpLtr->bReceivedT0LostFlag && kbT0;
  const bool kbInitiative = kpParam->bEncInitiativeLTR && kpLtr != nullptr && kpLtr->bLTRMarkingFlag && kbT0;
  if (kpParam->bEnableLongTermReference && (kbRecovery || kbInitiative)) {
    for (int32_t i = 0; i < kpList->uiLongRefCount && i < MAX_LONG_REF_COUNT; ++i) {
      const SPicture* kpPic = kpList->pLongRefList[i];
      // Recovery after a loss accepts only a long-term picture whose receipt was confirmed, while
      // marking on the encoder's own initiative takes the first one present. If both apply, the
      // confirmation is not required.
      if (kpPic != nullptr && (kbInitiative || kpPic->uiRecieveConfirmed == 1)) return kpPic->uiRefMbType;
    }
    // There is no fallback to the short-term list once a long-term reference is called for.
    return nullptr;
  }
  for (int32_t i = 0; i < kpList->uiShortRefCount && i < MAX_SHORT_REF_COUNT; ++i) {
    const SPicture* kpPic = kpList->pShortRefList[i];
    // A picture of a higher temporal level is passed over, so a level 1 picture never takes its
    // types from a level 2 one.
    if (kpPic != nullptr && kpPic->bUsedAsRef && kpPic->iFramePoc >= 0 && kpPic->uiTemporalId <= pCtx->uiTemporalId) {
      return kpPic->uiRefMbType;
    }
  }
  return nullptr;
}

// Keeps the current source as the latest one of its temporal level and frees a slot for the next
// input, by swapping pointers without copying samples. Returns 1 after resetting the previous
// pictures when no slot fits; screen content is left alone.
int32_t CVaroPreProcess::UpdateSpatialPictures(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam, int8_t iCurTid,
                                               int32_t iDid) {
  if (IsScreen()) return 0;
  // The source just used becomes the previous picture. These point to pictures, not slots, so the
  // slot swaps below do not disturb them.
  std::swap(m_pLastPic[iDid][0], m_pLastPic[iDid][1]);
  const int32_t kiWindow = m_uiWindowPicNum[iDid];
  const int32_t t = iCurTid;
  // A level with no slot of its own before the current one is not kept. With a window of 3, level
  // 2 would need slot 2, which is the current slot.
  if (t >= kiWindow - 1 && pParam->iDecompositionStages != 0) return 0;
  if (t >= 0 && t <= 3 && kiWindow <= 5) {
    // A long-term picture of this level keeps its source in the slots past
    // the window before the level's slot is taken.
    if (pCtx->bRefOfCurTidIsLtr[iDid][t]) {
      // With a window of 4, level 0 and uiMarkLtrSrcIdx 0, the old level source moves from slot 0
      // to slot 4, the current one then moves from slot 3 to slot 0, and the picture that was in
      // slot 4 ends up in slot 3 for the next input.
      const int32_t kiLtrSlot = kiWindow + pCtx->pVaa->uiMarkLtrSrcIdx;
      if (kiLtrSlot >= m_uiAllocPicNum[iDid]) {
        ResetLastPictures(pCtx);
        return 1;
      }
      std::swap(m_pSrcPic[iDid][t], m_pSrcPic[iDid][kiLtrSlot]);
      // Cleared so that the next picture of this level does not push its predecessor into the
      // long-term slot again.
      pCtx->bRefOfCurTidIsLtr[iDid][t] = false;
    }
    std::swap(m_pSrcPic[iDid][kiWindow - 1], m_pSrcPic[iDid][t]);
    return 0;
  }
  ResetLastPictures(pCtx);
  return 1;
}

// ---- camera video ----

SPicture* CVaroPreProcessVideo::GetCurrentSourcePic(int32_t iDid) {
  // The last window slot takes each new input, while the slots before it keep the sources of the
  // temporal levels.
  return m_pSrcPic[iDid][m_uiWindowPicNum[iDid] - 1];
}

// Returns how much the picture differs from the reference. A missing picture or a failed
// comparison counts as a similar scene, so neither can trigger a scene change.
int32_t CVaroPreProcessVideo::SceneChangeDetect(SPicture* pCur, SPicture* pRef) {
  if (pCur == nullptr || pRef == nullptr) return SIMILAR_SCENE;
  SPixelMap sCur = PixelMapOf(pCur, pCur->iWidthInPixel, pCur->iHeightInPixel, true);
  SPixelMap sRef = PixelMapOf(pRef, pRef->iWidthInPixel, pRef->iHeightInPixel, true);
  if (m_pVpInterface->Process(VaroVP::VP_METHOD_SCENE_CHANGE_VIDEO, &sCur, &sRef) != VaroVP::VP_RESULT_SUCCESS) {
    return SIMILAR_SCENE;
  }
  VaroVP::SVpSceneChangeParam sParam{};
  m_pVpInterface->Get(VaroVP::VP_METHOD_SCENE_CHANGE_VIDEO, &sParam);
  return sParam.iSceneChangeLevel;
}

// ---- screen content ----

SPicture* CVaroPreProcessScreen::GetCurrentSourcePic(int32_t iDid) { return m_pSrcPic[iDid][0]; }

}  // namespace VaroEnc
