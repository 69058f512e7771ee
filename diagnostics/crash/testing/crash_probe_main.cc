// A program of the crash bundle that prints what the crash reporter computes
// about its own process, one "key=value" line each:
//   lumen_crash_probe facts            start time, parent pid, process name
//   lumen_crash_probe device-id        GetDeviceId() with the vendor id made unavailable
//   lumen_crash_probe upload-url       the upload address: first use, after the
//                                      environment changed, after the setter
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash/tova_crash_darwin_utils.h"
#include "diagnostics/crash/tova_crash_pending_upload.h"
#include "platform/device/device.h"

int main(int argc, char** argv) {
  using namespace avbase::crash;
  if (argc < 2) return 2;
  if (strcmp(argv[1], "facts") == 0) {
    const ProcessInfo& info = GetProcessInfo();
    printf("start=%llu\nppid=%d\npid=%d\nname=%s\n",
           static_cast<unsigned long long>(info.startTimeMicros), info.parentPid, info.pid,
           info.processName.c_str());
    return 0;
  }
  if (strcmp(argv[1], "device-id") == 0) {
    plat::SetVendorIdentifierAvailable(false);
    printf("device=%s\n", GetDeviceId().c_str());
    return 0;
  }
  if (strcmp(argv[1], "upload-url") == 0) {
    printf("first=%s\n", CrashUploadUrl().c_str());
    setenv("LUMEN_CRASH_UPLOAD_URL", "http://127.0.0.1:2/changed", 1);
    printf("changed=%s\n", CrashUploadUrl().c_str());
    SetCrashUploadUrl("http://127.0.0.1:3/set");
    printf("set=%s\n", CrashUploadUrl().c_str());
    return 0;
  }
  return 2;
}
