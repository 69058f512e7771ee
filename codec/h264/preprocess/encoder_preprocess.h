#pragma once
// The encoder's pre-processor: copies each input picture into the encoder's
// own source pictures, scales it to every spatial layer, runs the analyses
// of the pre-processing library on it, and keeps a window of earlier source
// pictures that later pictures are compared with.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/param_svc.h"
#include "codec/h264/preprocess/vp_interface.h"

struct SPicture;

namespace VaroEnc {

struct sVaroEncCtx;

// BuildSpatialPicList results besides the number of layers to code.
enum : int32_t {
  kSpatialPicListFailed = -1,        // out of memory, or pictures below 16x16
  kSpatialPicListInvalidInput = -16,  // the input picture is refused
};

// Source pictures of a layer at most: the window and the long-term ones.
constexpr int32_t kMaxSourcePictures = 17;

// The window slot of the picture a camera picture is analysed against, by
// decomposition stages and coding index within the GOP.
extern const uint8_t kRefSourceIdx[4][MAX_GOP_SIZE];

class CVaroPreProcess {
 public:
  typedef VaroVP::EVpResult (*PCreateVpFunc)(void** ppCtx, int32_t iVersion);
  typedef VaroVP::EVpResult (*PDestroyVpFunc)(void* pCtx, int32_t iVersion);

  // Screen content (usage 1) or camera video; null when out of memory.
  static CVaroPreProcess* CreatePreProcess(sVaroEncCtx* pCtx);
  virtual ~CVaroPreProcess();

  // The picture that receives the next input of a layer.
  virtual SPicture* GetCurrentSourcePic(int32_t iDid) = 0;
  // 0 no change, 2 a large change.
  virtual int32_t SceneChangeDetect(SPicture* pCurPicture, SPicture* pRefPicture) = 0;

  // 0, or 1 when a picture cannot be allocated or a layer would need more
  // than kMaxSourcePictures.
  int32_t AllocSpatialPictures(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam);
  void FreeSpatialPictures(sVaroEncCtx* pCtx);
  // Fills the context's spatial index map in coding order: the number of
  // layers to code (0: none at this picture), or one of the results above.
  int32_t BuildSpatialPicList(sVaroEncCtx* pCtx, const SSourcePicture* kpSrcPic);
  // Statistics, background and adaptive quantisation of a layer's picture.
  int32_t AnalyzeSpatialPic(sVaroEncCtx* pCtx, int32_t iDid);
  // Complexity of the picture for the rate control.
  void AnalyzePictureComplexity(sVaroEncCtx* pCtx, SPicture* pCurPicture, SPicture* pRefPicture, int32_t iDid,
                                bool bCalculateBgd);
  // Rotates the source window after a layer was coded; 0, or 1 when the
  // window cannot keep the picture.
  int32_t UpdateSpatialPictures(sVaroEncCtx* pCtx, SVaroSvcCodingParam* pParam, int8_t iCurTid, int32_t iDid);

  // A new input size in place (coded size iCodedWidth x iCodedHeight): the
  // source window and the current layer's reference pool are re-sized, the
  // pictures in use keeping their content scaled. 0; 1 when nothing could
  // change (no picture seen yet, no memory); 2 when memory ran out midway.
  int32_t ResizeInPlace(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight, int32_t iCodedWidth, int32_t iCodedHeight);

  // Screen source window after a coded picture: P keeps the window of n
  // short-term references (rotating it above temporal level 0), the other
  // pictures leave the coded one as the only reference.
  void UpdateSrcList(SPicture* pCodedSrc, int32_t iDid, int32_t n);
  // Lossless screen with long-term references: slot j + 1 mirrors long-term
  // entry j, and the coded picture moves to slot iMarkIdx + 1.
  void UpdateSrcListLosslessScreenRefSelectionWithLtr(SPicture* pCodedSrc, int32_t iDid, int32_t iMarkIdx,
                                                       SPicture* const* ppLongRefList);
  // The static map of the current picture against pRef; 0 or the method's status.
  int32_t DetectSceneChange(uint8_t* pStaticMap, SPicture* pRef, SPicture* pCur);
  // Candidate i of the last selection (scene choice with bScene); its
  // long-term index, -1 without a picture.
  int32_t GetRefFrameInfo(int32_t i, bool bScene, SPicture** ppRef);
  int32_t AvailRefNum() const { return m_iAvailRefNum; }
  void SetSourcePictureForTesting(int32_t iDid, int32_t iIdx, SPicture* pPic) { m_pSrcPic[iDid][iIdx] = pPic; }
  void SetAvailRefNumForTesting(int32_t n) { m_iAvailRefNum = n; }

  // The creation and destruction of the pre-processing interface; tests
  // hand in a recording one. Before the first picture only.
  void SetVpFactoryForTesting(PCreateVpFunc pfCreate, PDestroyVpFunc pfDestroy) {
    m_pfCreateVp = pfCreate;
    m_pfDestroyVp = pfDestroy;
  }

  // Views for tests.
  SPicture* SourcePicture(int32_t iDid, int32_t iIdx) const { return m_pSrcPic[iDid][iIdx]; }
  SPicture* LastPicture(int32_t iDid, int32_t iIdx) const { return m_pLastPic[iDid][iIdx]; }
  SPicture* FullSizePicture() const { return m_pFullSizePic; }
  int32_t WindowPicNum(int32_t iDid) const { return m_uiWindowPicNum[iDid]; }
  int32_t AllocPicNum(int32_t iDid) const { return m_uiAllocPicNum[iDid]; }
  int32_t ScaledWidth(int32_t iDid) const { return m_iScaledWidth[iDid]; }
  int32_t ScaledHeight(int32_t iDid) const { return m_iScaledHeight[iDid]; }
  VaroVP::IVaroVP* VpInterface() const { return m_pVpInterface; }

 protected:
  CVaroPreProcess(sVaroEncCtx* pCtx, bool bScreen);

  bool IsScreen() const { return m_bScreen; }
  int32_t ResetSpatialPictures(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight);
  int32_t InitScaledPictures(sVaroEncCtx* pCtx, int32_t iWidth, int32_t iHeight);
  int32_t BuildLayerPictures(sVaroEncCtx* pCtx, const SSourcePicture* kpSrcPic);
  int32_t ScaleAndPad(SPicture* pSrc, SPicture* pDst, int32_t iSrcWidth, int32_t iSrcHeight, int32_t iDstWidth,
                      int32_t iDstHeight, int32_t iTargetWidth, int32_t iTargetHeight, bool bForceCopy);
  void DetectBackground(sVaroEncCtx* pCtx, SPicture* pCurPicture, SPicture* pRefPicture, bool bDetect);
  void ResetLastPictures(sVaroEncCtx* pCtx);
  uint32_t* FindRefMbTypes(sVaroEncCtx* pCtx);

  VaroVP::IVaroVP* m_pVpInterface = nullptr;
  sVaroEncCtx* m_pEncCtx;
  uint8_t m_uiWindowPicNum[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pFullSizePic = nullptr;
  int32_t m_iScaledWidth[MAX_SPATIAL_LAYER_NUM] = {};
  int32_t m_iScaledHeight[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pLastPic[MAX_SPATIAL_LAYER_NUM][2] = {};  // [0] previous, [1] current
  int32_t m_iLastSceneLevel[MAX_SPATIAL_LAYER_NUM] = {};  // camera: result of the last comparison
  bool m_bInitDone = false;
  uint8_t m_uiAllocPicNum[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pSrcPic[MAX_SPATIAL_LAYER_NUM][kMaxSourcePictures] = {};
  int32_t m_iAvailRefNum = 0;

 private:
  bool m_bScreen;
  PCreateVpFunc m_pfCreateVp;
  PDestroyVpFunc m_pfDestroyVp;
};

class CVaroPreProcessVideo : public CVaroPreProcess {
 public:
  explicit CVaroPreProcessVideo(sVaroEncCtx* pCtx) : CVaroPreProcess(pCtx, false) {}
  SPicture* GetCurrentSourcePic(int32_t iDid) override;
  int32_t SceneChangeDetect(SPicture* pCurPicture, SPicture* pRefPicture) override;
};

class CVaroPreProcessScreen : public CVaroPreProcess {
 public:
  explicit CVaroPreProcessScreen(sVaroEncCtx* pCtx) : CVaroPreProcess(pCtx, true) {}
  SPicture* GetCurrentSourcePic(int32_t iDid) override;
  int32_t SceneChangeDetect(SPicture* pCurPicture, SPicture* pRefPicture) override;
};

struct SScreenRefCandidate;

// One side of the screen reference choice: the cheapest candidate, a
// preferred one when below the upper bound, and among costs within the
// bounds the one coded at the lower QP.
struct SScreenRefSelection {
  int64_t iLowerBound = INT32_MAX;
  int64_t iUpperBound = INT32_MAX;
  int32_t iBestQp = INT32_MAX;
  bool bChosen = false;
  // True when the candidate of cost C and QP Q is taken (bounds updated).
  bool Consider(int64_t iCost, int32_t iQp, bool bPreferred);
};

// The motion-block count at or below which the search over candidates
// stops: 1% of the 8x8 blocks, truncated.
int32_t ScreenSelectionStopCount(int32_t iWidth, int32_t iHeight);

// The long-term candidates of the lossless screen selection from window
// slots 1..n (ppWindow[j] is slot j): position 0 for the picture of
// long-term index L; with bCurPicIsLtr only scene pictures.
void GetAvailableLtrRefs(SPicture* const* ppWindow, int32_t n, bool bCurPicIsLtr, int32_t t, int32_t L,
                         SScreenRefCandidate* pCandidates, int32_t* pCount, int32_t* pSceneCount);

// The picture as the pre-processing methods see it: its planes (luma only
// when asked), line sizes, a rectangle of the given size at 0, 0, format 23.
VaroVP::SPixelMap PixelMapOf(const SPicture* kpPic, int32_t iWidth, int32_t iHeight, bool bLumaOnly,
                             int32_t iBitsPerSample = 8);

}  // namespace VaroEnc
