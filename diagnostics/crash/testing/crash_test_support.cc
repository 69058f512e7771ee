/*
 * Builds the fixed identity and the throwaway directories that crash tests run with.
 */
#include "diagnostics/crash/testing/crash_test_support.h"

#include <stdlib.h>

#include <filesystem>

namespace avbase::crash::testing {

CrashSDKInfo LumenIdentity() {
  CrashSDKInfo info;
  info.appId = "vovovezavu-vid";
  info.sdkVersion = "1.6.0";
  info.sdkType = "Lumen";
  info.sdkBuildTime = "221202110028";
  info.uid = "D1";
  info.sdkSubVer = "live_pusher";
  return info;
}

ModuleProvider::ModuleProvider(const std::string& crashDir) : info_(LumenIdentity()) {
  config_.crashDir = crashDir;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/lumen_crash_XXXXXX";
  const char* made = mkdtemp(tmpl);
  // mkdtemp fills in the X's of tmpl in place and returns null on failure.
  path_ = made ? made : "/nonexistent";
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace avbase::crash::testing
