#include "codec/h264/testing/dispatch_dump.h"

#include <cstdio>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/testing/probe_kernel.h"

namespace h264test {

std::string DispatchDump(VaroCpuFlags uiCpuFlags) {
  char header[32];
  std::snprintf(header, sizeof(header), "# flags 0x%08x\n", uiCpuFlags);
  CVaroDispatchRecorder recorder;
  // Every initialiser, in table order.
  SProbeFuncList probe{};
  InitProbeFuncs(&probe, uiCpuFlags);
  SVaroFuncPtrList table{};
  InitExpandPictureFunc(&table, uiCpuFlags);
  InitMcFunc(&table.sMcFuncList, uiCpuFlags);
  VaroInitSampleSadFunc(&table, uiCpuFlags);
  VaroInitIntraPredFuncs(&table, uiCpuFlags);
  VaroInitEncodingFuncs(&table, uiCpuFlags);
  VaroInitReconstructionFuncs(&table, uiCpuFlags);
  DeblockingInit(&table.sDeblockingFunc, uiCpuFlags);
  VaroBlockFuncInit(&table.pfNonZeroCountToFlag, uiCpuFlags);
  return header + recorder.Dump();
}

}  // namespace h264test
