#pragma once
// The base of every pre-processing method and the factory that makes the
// method of an id.
#include <cstdint>

#include "codec/h264/preprocess/vp_interface.h"

namespace VaroVP {

class IStrategy : public IVaroVP {
 public:
  IStrategy(int32_t iMethodId) : m_iMethodId(iMethodId) {}
  ~IStrategy() override {}

  EVpResult Init(int32_t, void*) override { return VP_RESULT_SUCCESS; }
  EVpResult Uninit(int32_t) override { return VP_RESULT_SUCCESS; }
  EVpResult Flush(int32_t) override { return VP_RESULT_SUCCESS; }
  EVpResult Get(int32_t, void*) override { return VP_RESULT_SUCCESS; }
  EVpResult Set(int32_t, void*) override { return VP_RESULT_SUCCESS; }
  EVpResult SpecialFeature(int32_t, void*, void*) override { return VP_RESULT_SUCCESS; }

  int32_t MethodId() const { return m_iMethodId; }

 protected:
  int32_t m_iMethodId;
  int32_t m_iFormatCode = VP_FORMAT_I420;
  int32_t m_iIndex = 0;
  bool m_bInitialised = false;
};

// The method of an id (2..12) for a CPU feature word; null for id 1, ids
// outside 2..12 and when out of memory.
IStrategy* MakeStrategy(int32_t iMethodId, uint32_t uiCpuFlag);

}  // namespace VaroVP
