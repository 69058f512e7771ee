#pragma once
// The whole dispatch table that the encoder's set-up fills for a feature word.
#include <cstdint>
#include <string>
#include <vector>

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

// Every named level's feature word, then the word with all bits set.
std::vector<VaroCpuFlags> DumpWordsOfAllLevels();

// The lines of `dump` starting with one of `prefixes`, each with its newline.
std::string DumpLinesStartingWith(const std::string& dump, const std::vector<std::string>& prefixes);

// A golden file under codec/h264/testing/golden (LUMEN_SOURCE_DIR); a
// missing file fails the current test and reads as empty.
std::string DispatchGolden(const std::string& name);

}  // namespace h264test
