#pragma once
// The frame work behind IVaroVP: one strategy per method id, one mutex that
// serialises every call into a strategy, and the checks of the pictures
// handed to Process.
#include <cstdint>

#include "codec/h264/common/varo_thread.h"
#include "codec/h264/preprocess/vp_strategy.h"

namespace VaroVP {

class CVpFrameWork : public IVaroVP {
 public:
  // *pResult receives 0.
  CVpFrameWork(uint32_t uiThreadsNum, EVpResult& eResult);
  ~CVpFrameWork() override;

  EVpResult Init(int32_t iType, void* pCfg) override;
  EVpResult Uninit(int32_t iType) override;
  EVpResult Flush(int32_t iType) override;
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;
  EVpResult Get(int32_t iType, void* pParam) override;
  EVpResult Set(int32_t iType, void* pParam) override;
  EVpResult SpecialFeature(int32_t iType, void* pIn, void* pOut) override;

  // The slot of a type word: its low 8 bits, 0 taken as 1, above 12 as 12.
  static int32_t MethodIndex(int32_t iType);

  // Puts a strategy into a slot (the frame work owns it and deletes the old
  // one); for tests.
  void ReplaceStrategyForTesting(int32_t iMethodId, IStrategy* pStrategy);

 private:
  CVpFrameWork(const CVpFrameWork&) = delete;
  CVpFrameWork& operator=(const CVpFrameWork&) = delete;

  IStrategy* m_pStrategies[VP_METHOD_COUNT] = {};  // slot i holds method i + 1
  VaroCommon::CVaroLock m_cLock;
};

// Checks of one picture record before a method runs on it: -2 or 0.
EVpResult CheckPixelMap(const SPixelMap& kMap);

}  // namespace VaroVP
