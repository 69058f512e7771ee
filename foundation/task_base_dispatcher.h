#pragma once
// The process-wide periodic dispatcher: one thread that posts the run of each
// due looper to the looper's serial task queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/core_task.h"
#include "foundation/rtc_base/location.h"

namespace avcore {

class SerialTaskQueue;

// Handle of a registered looper.
class DispatcherLooperId {
 public:
  explicit DispatcherLooperId(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }

 private:
  const uint64_t id_;
};

// One run of a looper. Posted again for every run; does nothing once its
// looper was unregistered.
class LooperCoreTaskImpl : public CoreTask {
 public:
  LooperCoreTaskImpl(const rtc::Location& location, std::function<void()> body);
  bool Run() override;

  std::atomic<int32_t>& pending() { return pending_; }
  void set_stopped() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<int32_t> pending_{0};
  std::function<void()> body_;
  std::atomic<bool> stopped_{false};
};

struct LooperInfo {
  std::shared_ptr<SerialTaskQueue> queue;
  std::shared_ptr<LooperCoreTaskImpl> task;
  int32_t period_ms = 0;
  uint64_t id = 0;
  int64_t next_due_ms = 0;  // touched by the dispatcher thread only
  bool compensate = false;
};

class TaskBaseDispatcher {
 public:
  static constexpr int32_t kInitialWaitMs = 40;
  static constexpr int32_t kMinimumWaitMs = 5;
  static constexpr const char* kThreadName = "task_base_dispatcher";

  // Created on first use, never destroyed.
  static TaskBaseDispatcher* Instance();

  virtual ~TaskBaseDispatcher();

  // Counts a user; the first starts the thread.
  void Start();
  // Drops a user; the last stops and joins the thread and forgets every
  // looper.
  void Stop();

  // Null on a bad argument or when the dispatcher is not running.
  std::shared_ptr<DispatcherLooperId> RegisterLoop(
      const std::shared_ptr<SerialTaskQueue>& queue, int32_t period_ms,
      std::function<void()> body, const rtc::Location& location,
      bool compensate);
  int UnregisterLoop(const std::shared_ptr<SerialTaskQueue>& queue,
                     const std::shared_ptr<DispatcherLooperId>& id);
  // Removes every looper of `queue`; always 0.
  int RemoveQueue(const SerialTaskQueue* queue);

  bool running() const { return running_.load(); }
  int32_t looper_mini_wait_ms() const { return looper_mini_wait_ms_.load(); }
  size_t looper_count();

 private:
  TaskBaseDispatcher() = default;
  void ThreadMain(uint64_t generation);
  void Dispatch();
  void Wake();

  std::mutex start_stop_lock_;  // serialises Start and Stop
  uint32_t users_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> generation_{0};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::shared_ptr<LooperInfo>> loopers_;
  std::atomic<int32_t> looper_mini_wait_ms_{kInitialWaitMs};
  std::mutex wait_lock_;
  std::condition_variable wait_cv_;
  bool wake_ = false;  // guarded by wait_lock_
};

}  // namespace avcore
