#pragma once
// The whole dispatch table that every initialiser fills for a feature word.
#include <string>

#include "codec/h264/common/cpu.h"

namespace h264test {

// One "slot kernel" line per slot, after a "# flags 0x........" header.
std::string DispatchDump(VaroCpuFlags uiCpuFlags);

}  // namespace h264test
