#pragma once
// Methods 3 and 4: block-by-block comparison of a source picture with a
// reference picture. Method 3 (camera) counts the 8x8 blocks whose SAD
// exceeds 320 and grades the change; method 4 (screen) also writes a static
// map (0 changed, 1 identical, 2 identical after the scroll) and sums the
// SADs of the changed blocks.
//
// Method 12: a purely vertical scroll between two pictures, found by
// matching whole sample rows in up to nine bands.
#include <cstdint>

#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

constexpr int32_t kSceneChangeBlockSad = 320;  // a block above this changed

// The block count at which a ratio of n8 blocks is reached.
int32_t SceneChangeThreshold(float fRatio, int32_t iBlockCount);

// Video detector: ratios 0.85 / 0.5.
class CSceneChangeDetectorVideo {
 public:
  CSceneChangeDetectorVideo(uint32_t uiCpuFlag, SVpSceneChangeParam* pParam);
  virtual ~CSceneChangeDetectorVideo() {}
  float LargeRatio() const { return m_fLargeRatio; }
  float MediumRatio() const { return m_fMediumRatio; }
  PSampleSadSatdCostFunc Sad8x8() const { return m_pfSad8x8; }

 protected:
  PSampleSadSatdCostFunc m_pfSad8x8;
  SVpSceneChangeParam* m_pParam;
  float m_fLargeRatio;
  float m_fMediumRatio;
};

// Screen detector: ratios 0.8 / 0.5.
class CSceneChangeDetectorScreen : public CSceneChangeDetectorVideo {
 public:
  CSceneChangeDetectorScreen(uint32_t uiCpuFlag, SVpSceneChangeParam* pParam);
};

class CSceneChangeDetection : public IStrategy {
 public:
  // bScreen selects method 4 (screen detector), else method 3.
  CSceneChangeDetection(uint32_t uiCpuFlag, bool bScreen);
  ~CSceneChangeDetection() override;

  // Set and Get copy the whole SVpSceneChangeParam; -2 for null.
  EVpResult Set(int32_t iType, void* pParam) override;
  EVpResult Get(int32_t iType, void* pParam) override;
  // Reads only the luma planes, their strides and the source rectangle's
  // size. -2 for a missing plane, and (screen) for a missing static map
  // when there is a whole block row.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;

 private:
  CSceneChangeDetection(const CSceneChangeDetection&) = delete;
  CSceneChangeDetection& operator=(const CSceneChangeDetection&) = delete;

  void ProcessVideo(const SPixelMap& kSrc, const SPixelMap& kRef);
  void ProcessScreen(const SPixelMap& kSrc, const SPixelMap& kRef);
  void Grade();

  bool m_bScreen;
  SVpSceneChangeParam m_sParam;
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  int32_t m_iBlockWidth = 0;
  int32_t m_iBlockHeight = 0;
  CSceneChangeDetectorVideo* m_pDetector = nullptr;
};

// Row test of the scroll search: distinct values and transitions.
bool IsTexturedRow(const uint8_t* pRow, int32_t iLength);

// One band of the scroll search. Both pictures are addressed with iStride;
// iRefHeight bounds the rows. True when found, with *pScrollY the reference
// row minus the source row of the match.
bool ScrollSearchBand(const uint8_t* pSrc, const uint8_t* pRef, int32_t iStride, int32_t iRefHeight, int32_t iX,
                      int32_t iW, int32_t iY, int32_t iH, int32_t* pScrollY);

class CScrollDetection : public IStrategy {
 public:
  explicit CScrollDetection(uint32_t uiCpuFlag);
  ~CScrollDetection() override {}

  EVpResult Set(int32_t iType, void* pParam) override;
  EVpResult Get(int32_t iType, void* pParam) override;
  // -2 when a luma plane is missing, the rectangles differ in size or the
  // strides differ; the record then stays as it was.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;

  // Bands searched by the last Process (for tests).
  int32_t BandsSearchedForTesting() const { return m_iBandsSearched; }

 private:
  void SearchBand(const SPixelMap& kSrc, const SPixelMap& kRef, int32_t iX, int32_t iW, int32_t iY, int32_t iH);

  SVpScrollParam m_sParam;
  int32_t m_iBandsSearched = 0;
};

}  // namespace VaroVP
