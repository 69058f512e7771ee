#pragma once
// Tests that compare against a command-line tool (ffmpeg, ffprobe) skip where
// it is missing, except under CI: tools/install-deps installs it there, so a
// missing tool fails the test instead of hiding it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace avcore {
namespace testing {

// Servers such as nginx live in /usr/sbin, off an ordinary user's PATH.
inline bool ToolAvailable(const std::string& tool) {
  return std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The CI variable set to anything but "", "0" or "false".
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 &&
         std::strcmp(ci, "false") != 0;
}

}  // namespace testing
}  // namespace avcore

// In a test body: skips it, or fails it under CI, when `tool` is missing.
#define LUMEN_REQUIRE_TOOL(tool)                                                     \
  do {                                                                               \
    if (!::avcore::testing::ToolAvailable(tool)) {                                   \
      if (::avcore::testing::UnderCi()) {                                            \
        GTEST_FAIL() << (tool) << " missing under CI; tools/install-deps installs it"; \
      }                                                                              \
      GTEST_SKIP() << (tool) << " missing; tools/install-deps installs it";          \
    }                                                                                \
  } while (0)
