/*
 * Runs the encoder's function-table set-up for a given CPU feature word and returns what was
 * installed as text, with helpers to filter that text and load a golden file to compare it with.
 * The dump needs no real encoder: a bare context, a default parameter set and a table on the stack
 * are enough for the set-up calls.
 */
#include "codec/h264/testing/dispatch_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/function_table.h"
#include "codec/h264/paraset_strategy.h"
#include "codec/h264/testing/kernel_harness.h"

namespace h264test {

std::string DispatchDump(VaroCpuFlags uiCpuFlags, const SDispatchOptions& options) {
  char header[32];
  std::snprintf(header, sizeof(header), "# flags 0x%08x\n", uiCpuFlags);
  VaroEnc::SVaroSvcCodingParam param;
  param.FillDefault();
  param.iUsageType = options.iUsageType;
  param.bEnableSceneChangeDetect = options.bEnableSceneChangeDetect;
  param.iEntropyCodingModeFlag = options.iEntropyCodingModeFlag;
  // Zeroed first, so the strategy pointer deleted below is null unless the set-up assigned it.
  SVaroFuncPtrList table{};
  VaroEnc::sVaroEncCtx* pCtx = new VaroEnc::sVaroEncCtx();
  pCtx->pFuncList = &table;
  // Created before the set-up calls, whose installs it is there to record, and read after both
  // have run.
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

std::vector<VaroCpuFlags> DumpWordsOfAllLevels() {
  std::vector<VaroCpuFlags> words;
  for (const auto& level : AllLevels()) words.push_back(level.flags);
  words.push_back(0xFFFFFFFFu);
  return words;
}

// A line matching several prefixes is kept once, and input order is preserved. An empty prefix
// matches each line.
std::string DumpLinesStartingWith(const std::string& dump, const std::vector<std::string>& prefixes) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line))
    for (const auto& prefix : prefixes)
      if (line.rfind(prefix, 0) == 0) {
        out += line + "\n";
        break;
      }
  return out;
}

std::string DispatchGolden(const std::string& name) {
  const char* root = std::getenv("LUMEN_SOURCE_DIR");
  // EXPECT rather than ASSERT, because ASSERT needs a void function; the code therefore goes on
  // with "." as root.
  EXPECT_NE(root, nullptr) << "LUMEN_SOURCE_DIR is not set";
  std::ifstream golden(std::string(root ? root : ".") + "/codec/h264/testing/golden/" + name);
  EXPECT_TRUE(golden.good()) << name;
  std::stringstream text;
  text << golden.rdbuf();
  return text.str();
}

}  // namespace h264test
