#pragma once
// A named serial executor of CoreTask objects with two classes: commands,
// always served first, and media data.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/core_task.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/function_view.h"
#include "foundation/rtc_base/location.h"
#include "foundation/task_base_thread.h"
#include "foundation/task_queue_monitor.h"

namespace avcore {

class DispatcherLooperId;

class SerialTaskQueue : public avbase::ThreadTaskInterface,
                        public std::enable_shared_from_this<SerialTaskQueue> {
 public:
  // How the queue is run.
  enum ThreadMode : uint32_t {
    kGivenRunner = 0,  // the runner passed by the creator
    kOwnThread = 1,    // a TaskBaseFixedThread of its own, named after the queue
    kNoThread = 2,     // on the posting thread
    kGivenRunner3 = 3,
  };

  static constexpr int kCommandCapacity = 100000;
  static constexpr int kDataCapacity = 256;
  // A drop warning is shown when the previous one of its class is older.
  static constexpr int64_t kDropWarningIntervalMs = 2000;

  // A null runner in the given-runner modes refuses every post (-1).
  SerialTaskQueue(uint32_t thread_mode, const std::string& name,
                  std::shared_ptr<avbase::TaskBaseThreadInterface> runner,
                  std::shared_ptr<TaskQueueMonitor> monitor);
  ~SerialTaskQueue() override;
  SerialTaskQueue(const SerialTaskQueue&) = delete;
  SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

  // 0 accepted, kFrameworkStopped, or -1 when the class is full or the runner
  // refused the queue.
  int PostTask(std::shared_ptr<CoreTask> task);
  // Drains the queue; called by the runner only.
  void Run() override;
  // Runs `fn` on the queue and returns after it ran (inline when called from
  // a task of this queue). Returns at once, without running it, when the
  // queue is stopped or stops before the task runs.
  void InvokeInternal(const rtc::Location& location,
                      rtc::FunctionView<void()> fn);
  // Returns after every task of the chosen classes pending at the call ran;
  // tasks posted meanwhile run after them.
  void Flush(bool commands, bool data);
  // Drops the pending data tasks; the pictures among them are counted in
  // the picture ledger as shed for `cause`.
  void ClearDataTasks(PictureCause cause = PictureCause::kStop);
  // Milliseconds for the drop-warning interval; the monotonic clock when
  // unset. For tests.
  void SetClockForTesting(std::function<int64_t()> now_ms);
  // Stops the queue for good: pending commands are cancelled, pending data
  // dropped, loopers removed, an own thread stopped and joined.
  void Stop();
  // Returns when the task running at the call has finished.
  void WaitCurrentTaskExit();

  int GetCommandSize();
  int GetDataSize();
  std::string GetTid() const { return std::string(); }

  std::shared_ptr<DispatcherLooperId> StartLooperTask(
      uint32_t period_ms, std::function<void()> body);
  int StopLooperTask(const std::shared_ptr<DispatcherLooperId>& id);

  const std::string& name() const { return name_; }
  uint32_t thread_mode() const { return thread_mode_; }
  bool is_valid() const { return is_valid_.load(std::memory_order_acquire); }
  const std::shared_ptr<TaskQueueMonitor>& monitor() const { return monitor_; }
  const std::shared_ptr<avbase::TaskBaseThreadInterface>& runner() const {
    return runner_;
  }
  // True on the thread that is draining the queue.
  bool IsCurrent() const;
  uint32_t GetDataDropCount();
  uint32_t GetCommandDropCount();

 private:
  using TaskDeque = std::deque<std::shared_ptr<CoreTask>>;

  // Runs tasks until both deques are empty or the queue stops. A drain that
  // owns the schedule clears it when it finds the queue empty.
  void Drain(bool owns_schedule);
  // Hands the queue to its runner; marks it scheduled first. Lock held.
  bool ScheduleLocked();
  int HandToRunner();
  void FinishFlush();
  void LogDrop(bool data, const std::shared_ptr<CoreTask>& task,
               uint32_t drops);

  std::atomic<bool> is_valid_{true};
  bool is_stopped_ = false;
  bool scheduled_ = false;
  std::shared_ptr<avbase::TaskBaseThreadInterface> runner_;
  const uint32_t thread_mode_;
  const std::string name_;

  std::mutex state_lock_;
  std::mutex run_lock_;
  std::atomic<std::thread::id> running_thread_{};
  TaskDeque data_;
  const int data_capacity_ = kDataCapacity;
  TaskDeque commands_;
  bool data_flush_ = false;
  bool command_flush_ = false;
  std::mutex flush_lock_;
  TaskDeque side_commands_;
  TaskDeque side_data_;
  std::shared_ptr<TaskQueueMonitor> monitor_;
  std::function<int64_t()> clock_;  // under state_lock_
  int64_t last_data_warning_ms_ = 0;
  uint32_t data_drops_ = 0;
  int64_t last_command_warning_ms_ = 0;
  uint32_t command_drops_ = 0;
  // Keeps the queue alive while its runner holds it (scheduled).
  std::shared_ptr<SerialTaskQueue> self_;
};

}  // namespace avcore
