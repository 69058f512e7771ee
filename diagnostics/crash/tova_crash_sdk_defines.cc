/*
 * Joins version and type into the upload version, which is kept once it is not empty.
 */
#include "diagnostics/crash/tova_crash_sdk_defines.h"

namespace avbase::crash {

std::string& CrashSDKInfo::getUploadVersion() {
  if (uploadVersion.empty()) {
    uploadVersion += sdkVersion;
    if (!sdkType.empty()) uploadVersion += "-" + sdkType;
  }
  return uploadVersion;
}

}  // namespace avbase::crash
