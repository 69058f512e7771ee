// Prints the kernel chosen for every dispatch slot for a feature word (hex),
// optionally for a usage type (0 camera, 1 screen), scene-change detection
// (0/1) and entropy coding (0 CAVLC, 1 CABAC).
#include <cstdio>
#include <cstdlib>

#include "codec/h264/testing/dispatch_dump.h"

namespace {

// Succeeds only if strtol consumes the whole text, so "1x" and "" fail. *pValue is written even on
// failure, and the caller must check the range itself.
bool ParseInt(const char* kpText, int base, long* pValue) {
  char* end = nullptr;
  *pValue = std::strtol(kpText, &end, base);
  return end != kpText && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s <flags-hex> [usage-type] [scene-change 0|1] [entropy 0|1]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  // Base 16 takes the word with or without a 0x prefix; the end pointer then rejects empty text
  // and trailing characters.
  const unsigned long flags = std::strtoul(argv[1], &end, 16);
  if (end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "bad flags word: %s\n", argv[1]);
    return 2;
  }
  // The optional arguments are positional: giving the entropy mode requires the two before it.
  // Those left out keep the defaults of SDispatchOptions, and a bad one exits with 2 before
  // anything reaches stdout.
  h264test::SDispatchOptions options;
  long v = 0;
  if (argc > 2) {
    if (!ParseInt(argv[2], 10, &v) || v < 0 || v > 3) {
      std::fprintf(stderr, "bad usage type: %s\n", argv[2]);
      return 2;
    }
    options.iUsageType = static_cast<int32_t>(v);
  }
  if (argc > 3) {
    if (!ParseInt(argv[3], 10, &v) || (v != 0 && v != 1)) {
      std::fprintf(stderr, "bad scene-change switch: %s\n", argv[3]);
      return 2;
    }
    options.bEnableSceneChangeDetect = v != 0;
  }
  if (argc > 4) {
    if (!ParseInt(argv[4], 10, &v) || (v != 0 && v != 1)) {
      std::fprintf(stderr, "bad entropy mode: %s\n", argv[4]);
      return 2;
    }
    options.iEntropyCodingModeFlag = static_cast<int32_t>(v);
  }
  std::fputs(h264test::DispatchDump(static_cast<VaroCpuFlags>(flags), options).c_str(), stdout);
  return 0;
}
