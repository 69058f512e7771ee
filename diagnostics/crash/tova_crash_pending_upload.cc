/*
 * Sends crash reports found in a directory and keeps that directory bounded. checkUploadCrash
 * lists it, parses the names into descriptors, deletes old and surplus reports, chooses which of
 * the rest to send and queues them with the uploader; the completion callback deletes a report
 * once it is answered with 200. The upload address is one process-wide string behind a lock, which
 * the setter and the first read both fill.
 */
#include "diagnostics/crash/tova_crash_pending_upload.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"

namespace avbase::crash {
namespace {

std::mutex g_url_lock;
bool g_url_read = false;
std::string g_url;

bool ListDirectory(const std::string& dir, std::vector<CrashDirEntry>* entries) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) entries->push_back({e->d_name, e->d_type == DT_REG});
  closedir(d);
  return true;
}

bool LaterFirst(const std::shared_ptr<CrashFileDescriptor>& a,
                const std::shared_ptr<CrashFileDescriptor>& b) {
  return static_cast<int64_t>(a->getCrashTime()) > static_cast<int64_t>(b->getCrashTime());
}

}  // namespace

void SetCrashUploadUrl(const std::string& url) {
  std::lock_guard<std::mutex> l(g_url_lock);
  g_url = url;
  // Keeps a later CrashUploadUrl from replacing this address with the environment's.
  g_url_read = true;
}

std::string CrashUploadUrl() {
  std::lock_guard<std::mutex> l(g_url_lock);
  if (!g_url_read) {
    const char* env = std::getenv("LUMEN_CRASH_UPLOAD_URL");
    g_url = env ? env : "";
    g_url_read = true;
  }
  return g_url;
}

void checkUploadCrash(const CrashSDKConfig& config, const std::shared_ptr<CrashUploader>& uploader,
                      const std::string& crashDir, const PendingUploadSeams& seams) {
  if (!config.uploadCrash || !uploader || crashDir.empty()) return;
  std::vector<CrashDirEntry> entries;
  const bool listed = seams.listDir ? seams.listDir(crashDir, &entries) : ListDirectory(crashDir, &entries);
  if (!listed) return;

  std::vector<std::shared_ptr<CrashFileDescriptor>> candidates;
  for (const CrashDirEntry& entry : entries) {
    // The dot test also drops "." and "..", which readdir lists.
    if (!entry.regular || entry.name.empty() || entry.name[0] == '.') continue;
    auto descriptor = std::make_shared<CrashFileDescriptor>(crashDir);
    // A name that does not parse is neither sent nor deleted, so other files in the directory
    // stay.
    if (descriptor->parseFileName(entry.name)) candidates.push_back(std::move(descriptor));
  }

  // Bound the directory: drop reports too old to matter, then all but the newest.
  const time_t now = seams.now ? seams.now() : time(nullptr);
  std::vector<std::shared_ptr<CrashFileDescriptor>> kept;
  for (auto& d : candidates) {
    // The limit is 30 * 86400 = 2592000 seconds; a report of exactly that age is kept.
    if (static_cast<int64_t>(d->getCrashTime()) < static_cast<int64_t>(now) - kMaxCrashReportAgeSeconds) {
      std::remove(d->getFilePath().c_str());
    } else {
      kept.push_back(d);
    }
  }
  if (kept.size() > kMaxKeptCrashReports) {
    std::vector<std::shared_ptr<CrashFileDescriptor>> byTime = kept;
    // Stable, so among reports with equal times those listed first survive the cut.
    std::stable_sort(byTime.begin(), byTime.end(), LaterFirst);
    for (size_t i = kMaxKeptCrashReports; i < byTime.size(); ++i) {
      std::remove(byTime[i]->getFilePath().c_str());
    }
    byTime.resize(kMaxKeptCrashReports);
    // Directory order for the rest.
    std::vector<std::shared_ptr<CrashFileDescriptor>> inOrder;
    for (auto& d : kept) {
      // Compares pointers, not names: both vectors share the same descriptors.
      if (std::find(byTime.begin(), byTime.end(), d) != byTime.end()) inOrder.push_back(d);
    }
    kept = std::move(inOrder);
  }
  candidates = std::move(kept);

  int64_t n = static_cast<int64_t>(candidates.size());
  const int32_t max = config.maxUploadCount;
  // -1 means no maximum. With 5 candidates, a maximum of 3 sorts them and sends 3, while 5 or more
  // leaves directory order. A maximum of 0 makes n zero, and the check below returns.
  if (max != -1 && static_cast<int64_t>(max) < n) {
    std::sort(candidates.begin(), candidates.end(), LaterFirst);
    n = max;
  }
  if (n <= 0) return;
  const std::string url = CrashUploadUrl();
  for (int64_t i = 0; i < n; ++i) {
    const std::string path = candidates[i]->getFilePath();
    const std::string name = candidates[i]->getFileName();
    if (seams.uploadQueued) seams.uploadQueued();
    // The callback holds its own copies of the path and of uploadDone, as it may run after this
    // function has returned.
    uploader->UploadFile(url, name, path,
                         [path, done = seams.uploadDone](const CrashUploader::ResponseData& response) {
                           if (response.code == 200) std::remove(path.c_str());
                           if (done) done(response);
                         });
  }
}

}  // namespace avbase::crash
