#pragma once
// Runners of serial task queues: one named thread that serves the queues
// handed to it, or the posting thread itself.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace avbase {

// Something a runner can run (a serial task queue).
class ThreadTaskInterface {
 public:
  virtual ~ThreadTaskInterface() = default;
  virtual void Run() = 0;
};

class TaskBaseThreadInterface {
 public:
  static constexpr uint32_t kNoLoad = 0xFFFFFFFFu;

  virtual ~TaskBaseThreadInterface() = default;
  virtual void Stop() = 0;
  // Schedules `task` to be run: 0 accepted, -1 refused.
  virtual int Post(ThreadTaskInterface* task) = 0;
  // Forgets every pending schedule of `task`; always 0.
  virtual int Remove(ThreadTaskInterface* task) = 0;
  virtual void EnableLoadStats(bool enable) = 0;
  // Busy share since the previous call in percent, or kNoLoad.
  virtual uint32_t LoadPercent() = 0;
  virtual void ThreadMain() = 0;
};

// One named thread. Destroying the runner stops it and joins the thread; when
// the last reference goes on the runner's own thread, the thread is detached
// and ends by itself after its current run.
class TaskBaseFixedThread : public TaskBaseThreadInterface {
 public:
  // Monotonic time in µs used for the load statistics.
  using Clock = std::function<int64_t()>;

  // Starts the thread at once. An empty `clock` means rtc::TimeMicros.
  explicit TaskBaseFixedThread(const std::string& name, Clock clock = {});
  ~TaskBaseFixedThread() override;
  TaskBaseFixedThread(const TaskBaseFixedThread&) = delete;
  TaskBaseFixedThread& operator=(const TaskBaseFixedThread&) = delete;

  void Stop() override;
  int Post(ThreadTaskInterface* task) override;
  int Remove(ThreadTaskInterface* task) override;
  void EnableLoadStats(bool enable) override;
  uint32_t LoadPercent() override;
  void ThreadMain() override;

  const std::string& name() const { return state_->name; }

 private:
  // Everything the thread touches; shared so that a detached thread may
  // outlive the runner object.
  struct State {
    std::string name;
    const void* owner = nullptr;
    Clock clock;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<ThreadTaskInterface*> pending;
    bool running = true;
    std::atomic<bool> stats{false};
    std::atomic<int64_t> busy_us{0};
    std::atomic<int64_t> idle_us{0};
    std::atomic<pthread_t> thread_id{0};
  };

  static void Loop(const std::shared_ptr<State>& state);
  void Halt();
  bool OnOwnThread() const;

  std::shared_ptr<State> state_;
  std::mutex thread_lock_;  // guards thread_
  std::unique_ptr<std::thread> thread_;
  bool started_ = false;
};

// Runs a queue on the posting thread.
class TaskBaseNoThread : public TaskBaseThreadInterface {
 public:
  void Stop() override {}
  int Post(ThreadTaskInterface* task) override;
  int Remove(ThreadTaskInterface*) override { return 0; }
  void EnableLoadStats(bool) override {}
  uint32_t LoadPercent() override { return kNoLoad; }
  void ThreadMain() override {}
};

}  // namespace avbase
