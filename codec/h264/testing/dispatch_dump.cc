#include "codec/h264/testing/dispatch_dump.h"

#include <cstdio>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/function_table.h"
#include "codec/h264/paraset_strategy.h"

namespace h264test {

std::string DispatchDump(VaroCpuFlags uiCpuFlags, const SDispatchOptions& options) {
  char header[32];
  std::snprintf(header, sizeof(header), "# flags 0x%08x\n", uiCpuFlags);
  VaroEnc::SVaroSvcCodingParam param;
  param.FillDefault();
  param.iUsageType = options.iUsageType;
  param.bEnableSceneChangeDetect = options.bEnableSceneChangeDetect;
  param.iEntropyCodingModeFlag = options.iEntropyCodingModeFlag;
  SVaroFuncPtrList table{};
  VaroEnc::sVaroEncCtx* pCtx = new VaroEnc::sVaroEncCtx();
  pCtx->pFuncList = &table;
  CVaroDispatchRecorder recorder;
  VaroEnc::InitFunctionPointers(pCtx, &param, uiCpuFlags);
  // The motion-search entries a P picture installs (no layer: the screen
  // picture's feature-search choices are left out).
  pCtx->pSvcParam = &param;
  pCtx->eSliceType = VaroEnc::P_SLICE;
  VaroEnc::VaroSetupFrameSearchFuncs(pCtx);
  delete table.pParametersetStrategy;
  delete pCtx;
  return header + recorder.DumpInSlotOrder();
}

}  // namespace h264test
