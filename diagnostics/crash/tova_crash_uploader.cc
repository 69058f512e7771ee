/*
 * Reads crash report files and passes their content to a network client, all on one worker thread.
 * UploadFile only queues a task; the worker later loads the file and either reports a local
 * failure with code 400 or leaves the outcome to the client. UploadFileSync is built on the same
 * path and turns the callback into a future with a deadline. Uploads still queued at destruction
 * are discarded, and their callbacks never run.
 */
#include "diagnostics/crash/tova_crash_uploader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/thread/thread.h"

namespace avbase::crash {
namespace {

class TaskThreadImpl : public IThreadTaskLoop {
 public:
  // The thread starts in the body, not in the initializer list: `thread_` is declared first, so a
  // thread started there could use the mutex, condition and queue before they are constructed.
  TaskThreadImpl() : running_(true) { thread_ = std::thread([this] { Run(); }); }

  ~TaskThreadImpl() override {
    // Cleared before the lock is taken, so a PostTask that gets the mutex after the clearing below
    // sees the stop and adds nothing. Notifying under the mutex keeps the worker from missing the
    // wake-up between its check and its sleep.
    running_ = false;
    {
      std::lock_guard<std::mutex> l(mutex_);
      tasks_.clear();
      cond_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void PostTask(const std::function<void()>& task) override {
    if (!task) return;
    std::lock_guard<std::mutex> l(mutex_);
    if (!running_) return;
    tasks_.push_back(task);
    cond_.notify_one();
  }

 private:
  void Run() {
    // Also runs the thread-start hook, which gives the thread an alternate
    // signal stack.
    plat::SetCurrentThreadName("crash_uploader");
    while (running_) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(mutex_);
        cond_.wait(l, [this] { return !tasks_.empty() || !running_; });
        // A stop also ends the wait, with the queue possibly empty; `task` then stays empty and
        // the loop condition ends the thread.
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      // Runs outside the mutex, so a long upload does not block PostTask and a task may itself
      // post another.
      if (task) task();
    }
  }

  std::thread thread_;
  std::atomic<bool> running_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> tasks_;
};

INetworkClient::Callback WrapperCallback(CrashUploader::Callback callback) {
  return [callback = std::move(callback)](long long code, const std::string& text) {
    if (!callback) return;
    CrashUploader::ResponseData data;
    data.code = code;
    data.message = text;
    callback(data);
  };
}

void UploadFileImpl(const std::shared_ptr<INetworkClient>& client, const std::string& url,
                    const std::string& fileName, const std::string& filePath,
                    CrashUploader::Callback callback) {
  INetworkClient::Callback report = WrapperCallback(std::move(callback));
  if (!client) {
    report(400, "inner error! network client not exist!!");
    return;
  }
  std::string content;
  {
    std::ifstream file(filePath, std::ios::in | std::ios::binary);
    if (file.is_open()) {
      std::ostringstream text;
      text << file.rdbuf();
      content = text.str();
    }
  }
  // A missing file, an unreadable one and one of zero bytes all end here, so an empty report is
  // never sent.
  if (content.empty()) {
    report(400, "inner error! read file failed!!");
    return;
  }
  client->Upload(url, fileName, content, std::move(report));
}

}  // namespace

std::shared_ptr<IThreadTaskLoop> CreateTaskThread() { return std::make_shared<TaskThreadImpl>(); }

CrashUploader::CrashUploader(std::shared_ptr<INetworkClient> client,
                             std::shared_ptr<IThreadTaskLoop> taskLoop)
    : client_(std::move(client)), taskLoop_(std::move(taskLoop)) {
  if (!client_) client_ = CreateNetworkClient();
  if (!taskLoop_) taskLoop_ = CreateTaskThread();
}

CrashUploader::~CrashUploader() {
  // The loop goes first: if this was its last owner, its destructor waits for the running upload
  // before the client reference is given up.
  taskLoop_.reset();
  client_.reset();
}

void CrashUploader::UploadFile(const std::string& url, const std::string& fileName,
                               const std::string& filePath, Callback callback) {
  // The task holds its own reference to the client and copies of the strings, so it needs nothing
  // from this object when it runs.
  taskLoop_->PostTask([client = client_, url, fileName, filePath, callback = std::move(callback)] {
    UploadFileImpl(client, url, fileName, filePath, callback);
  });
}

CrashUploader::ResponseData CrashUploader::UploadFileSync(const std::string& url,
                                                          const std::string& fileName,
                                                          const std::string& filePath,
                                                          uint64_t timeoutMs) {
  // Shared with the callback, so a late outcome lands harmlessly.
  struct Slot {
    std::promise<ResponseData> promise;
    std::once_flag once;
  };
  auto slot = std::make_shared<Slot>();
  std::future<ResponseData> future = slot->promise.get_future();
  UploadFile(url, fileName, filePath, [slot](const ResponseData& data) {
    // A second set_value on a promise throws, so only the first outcome counts should the callback
    // run more than once.
    std::call_once(slot->once, [&] { slot->promise.set_value(data); });
  });
  // The limit also covers time spent behind earlier uploads in the queue. With a limit of 0 the
  // call returns 408 unless the outcome is already there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (future.wait_until(deadline) == std::future_status::ready) return future.get();
  ResponseData timeout;
  timeout.code = 408;
  timeout.message = "Request Timeout";
  return timeout;
}

}  // namespace avbase::crash
