#pragma once
// Sends crash report files to the crash-collection service on a worker thread
// of its own ("crash_uploader").
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diagnostics/crash/tova_darwin_network_client.h"

namespace avbase::crash {

// Runs posted tasks one at a time, oldest first. Destroying it drops the
// tasks still queued; a running one completes first.
class IThreadTaskLoop {
 public:
  virtual ~IThreadTaskLoop() = default;
  // An empty task is ignored; a task posted after the loop stopped is dropped.
  virtual void PostTask(const std::function<void()>& task) = 0;
};

std::shared_ptr<IThreadTaskLoop> CreateTaskThread();

class CrashUploader {
 public:
  struct ResponseData {
    int64_t code = 0;
    std::string message;
  };
  using Callback = std::function<void(const ResponseData&)>;

  // Empty arguments are replaced by CreateNetworkClient() and CreateTaskThread().
  CrashUploader(std::shared_ptr<INetworkClient> client, std::shared_ptr<IThreadTaskLoop> taskLoop);
  // Stops the worker (dropping queued uploads) before the client goes.
  ~CrashUploader();
  CrashUploader(const CrashUploader&) = delete;
  CrashUploader& operator=(const CrashUploader&) = delete;

  // Queues the upload and returns at once; the callback (may be empty) runs
  // where the outcome is produced, never inside this call.
  void UploadFile(const std::string& url, const std::string& fileName, const std::string& filePath,
                  Callback callback);
  // Waits at most `timeoutMs` for the outcome; (408, "Request Timeout") when
  // none came. The upload goes on after a time-out.
  ResponseData UploadFileSync(const std::string& url, const std::string& fileName,
                              const std::string& filePath, uint64_t timeoutMs);

 private:
  std::shared_ptr<INetworkClient> client_;
  std::shared_ptr<IThreadTaskLoop> taskLoop_;
};

}  // namespace avbase::crash
