#pragma once
// Parallel loops over an integer range on one process-wide pool of workers.
// One loop uses the pool at a time; any other loop, nested or concurrent,
// runs serially on its caller's thread.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "video/capture/mpf_ptr_owner.h"

namespace mpf {

struct PalRange {
  int32_t start = 0;
  int32_t end = 0;  // exclusive
};

// Loop body; must not throw.
class PalLoop {
 public:
  virtual ~PalLoop() = default;
  virtual void operator()(const PalRange& range) const = 0;
};

// Runs `body` over `range` with up to `threads` threads (the caller counts as
// one). `stripes` of 0 or less means one stripe per element.
void PalParallelFor(const PalRange& range, const PalLoop& body, uint32_t threads, double stripes);

class PalThreadPool;

class PalJob {
 public:
  PalJob(PalThreadPool* pool, const PalLoop& body, const PalRange& range, int32_t stripes,
         uint32_t threads);
  // Claims and runs chunks until none is left; returns the elements it ran.
  int32_t Execute();

  PalThreadPool* const pool;
  const PalLoop& body;
  const PalRange range;
  const int32_t stripes;
  const uint32_t threads;
  alignas(64) std::atomic<int32_t> current_task{0};
  alignas(64) std::atomic<int32_t> active_thread_count{0};
  alignas(64) std::atomic<int32_t> completed_thread_count{0};
  alignas(64) std::atomic<bool> is_completed{false};
};

class PalWorkerThread {
 public:
  PalWorkerThread(PalThreadPool* pool, uint32_t id);
  ~PalWorkerThread();
  PalWorkerThread(const PalWorkerThread&) = delete;
  PalWorkerThread& operator=(const PalWorkerThread&) = delete;

  PalThreadPool* const pool;
  const uint32_t id;
  std::thread thread;
  bool started = false;
  std::atomic<bool> stop_thread{false};
  std::atomic<bool> has_wake_signal{false};
  Ptr<PalJob> job;
  std::mutex mutex;
  std::atomic<bool> is_active{true};
  std::condition_variable cond_thread_wake;

 private:
  void ThreadBody();
};

class PalThreadPool {
 public:
  static PalThreadPool& Instance();

  void Run(const PalRange& range, const PalLoop& body, uint32_t threads, double stripes);
  // Workers wanted besides the caller.
  void SetNumThreads(uint32_t n);

  // Called when a job's last joined worker finishes.
  void NotifyCompleted();

  // For tests: the maximum thread count (the CPU count at creation).
  void SetMaxThreadCountForTesting(uint32_t n);
  uint32_t MaxThreadCount();
  size_t WorkerCountForTesting();
  // Worker threads currently running, in every pool.
  static int LiveWorkersForTesting();
  // Makes worker `id`'s thread fail to start with `ret` when the hook answers
  // non-zero; null restores normal starts.
  static void SetThreadStartHookForTesting(int (*hook)(uint32_t id));

 private:
  PalThreadPool();

  uint32_t max_thread_count_;
  uint32_t thread_count_;
  std::mutex pool_mutex_;
  std::mutex completion_mutex_;
  std::condition_variable completion_cond_;
  std::vector<Ptr<PalWorkerThread>> workers_;
  Ptr<PalJob> job_;

  friend class PalWorkerThread;
};

}  // namespace mpf
