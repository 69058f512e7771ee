#pragma once
// Sends the crash reports that earlier runs left in the crash directory, and
// the address they go to.
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_crash_uploader.h"

namespace avbase::crash {

// The upload endpoint. Empty unless set here or by the environment variable
// LUMEN_CRASH_UPLOAD_URL (read at the first use); with it empty, uploads end
// in (400, "Param error") and reports stay.
void SetCrashUploadUrl(const std::string& url);
std::string CrashUploadUrl();

// Reports older than this are deleted unsent, and only the newest
// kMaxKeptCrashReports are kept.
inline constexpr time_t kMaxCrashReportAgeSeconds = 30 * 24 * 60 * 60;
inline constexpr size_t kMaxKeptCrashReports = 50;

struct CrashDirEntry {
  std::string name;
  bool regular = false;  // reported as a regular file (DT_REG)
};

struct PendingUploadSeams {
  // Lists `dir` in directory order; false when it cannot be opened.
  // Default: opendir/readdir.
  std::function<bool(const std::string& dir, std::vector<CrashDirEntry>* entries)> listDir;
  // Default: time(nullptr).
  std::function<time_t()> now;
  // Called before each upload is queued, and after its outcome was handled.
  std::function<void()> uploadQueued;
  std::function<void(const CrashUploader::ResponseData&)> uploadDone;
};

// Lists `crashDir` once when uploading is on and there is an uploader,
// deletes reports beyond the limits above, and queues the upload of the
// others (the latest `maxUploadCount` when that cuts, latest first; else all
// in directory order). A report answered with 200 is deleted. Returns
// without waiting for any upload.
void checkUploadCrash(const CrashSDKConfig& config, const std::shared_ptr<CrashUploader>& uploader,
                      const std::string& crashDir, const PendingUploadSeams& seams = {});

}  // namespace avbase::crash
