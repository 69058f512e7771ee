// Prints the kernel chosen for every dispatch slot for a feature word (hex).
#include <cstdio>
#include <cstdlib>

#include "codec/h264/testing/dispatch_dump.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <flags-hex>\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long flags = std::strtoul(argv[1], &end, 16);
  if (end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "bad flags word: %s\n", argv[1]);
    return 2;
  }
  std::fputs(h264test::DispatchDump(static_cast<VaroCpuFlags>(flags)).c_str(), stdout);
  return 0;
}
