#pragma once
// The whole dispatch table that the encoder's set-up fills for a feature word.
#include <cstdint>
#include <string>

#include "codec/h264/common/cpu.h"

namespace h264test {

// Coding parameters that change what the set-up installs.
struct SDispatchOptions {
  int32_t iUsageType = 0;  // camera
  bool bEnableSceneChangeDetect = false;
  int32_t iEntropyCodingModeFlag = 0;  // CAVLC
};

// A "# flags 0x........" header, then one
// "slot kernel" line per slot of the encoder's table in layout order.
std::string DispatchDump(VaroCpuFlags uiCpuFlags, const SDispatchOptions& options = SDispatchOptions());

}  // namespace h264test
