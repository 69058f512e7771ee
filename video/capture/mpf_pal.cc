/*
 * Splits an integer range into chunks that the caller and a pool of worker threads run together.
 * PalParallelFor decides whether splitting is worthwhile, Run hands a shared job to the workers
 * and takes part itself, and each thread claims chunks from the job's counter until it runs out.
 * The last worker to finish marks the job completed and wakes the caller. One loop at a time holds
 * the pool; a nested or concurrent loop runs whole on its own thread.
 */
#include "video/capture/mpf_pal.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "video/capture/mpf_cpu.h"
#include "video/capture/mpf_log.h"

namespace mpf {
namespace {

constexpr int kWorkerSpinPolls = 2000;
constexpr int kCallerSpinPolls = 10000;
constexpr int kYieldFromPoll = 16;

// Non-zero while a loop holds the pool.
std::atomic<int> g_loop_running{0};
std::atomic<int> g_live_workers{0};
std::atomic<int (*)(uint32_t)> g_thread_start_hook{nullptr};

void PollYield(int poll) {
  if (poll >= kYieldFromPoll && (poll & 1) == 0) sched_yield();
}

std::recursive_mutex& InitMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

std::atomic<PalThreadPool*> g_pool{nullptr};

}  // namespace

void PalParallelFor(const PalRange& range, const PalLoop& body, uint32_t threads, double stripes) {
  if (range.end <= range.start) return;
  // The load turns most latecomers away cheaply, and fetch_add decides between threads that both
  // saw 0. A loser leaves its increment behind, which is harmless because Clear stores 0 instead
  // of subtracting.
  if (g_loop_running.load(std::memory_order_acquire) != 0 ||
      g_loop_running.fetch_add(1, std::memory_order_acq_rel) != 0) {
    body(range);
    return;
  }
  struct Clear {
    ~Clear() { g_loop_running.store(0, std::memory_order_release); }
  } clear;

  const int32_t length = range.end - range.start;
  if (length < 2) {
    body(range);
    return;
  }
  // Zero or negative stripes mean one per element. The rounding below can still bring 1.4 down to
  // 1, which runs the range unsplit.
  double s = stripes <= 0 ? static_cast<double>(length)
                          : std::clamp(stripes, 1.0, static_cast<double>(length));
  s = std::nearbyint(s);
  if (s == 1.0) {
    body(range);
    return;
  }
  PalThreadPool::Instance().Run(range, body, threads, s);
}

PalJob::PalJob(PalThreadPool* p, const PalLoop& b, const PalRange& r, int32_t s, uint32_t n)
    : pool(p), body(b), range(r), stripes(s), threads(n) {}

int32_t PalJob::Execute() {
  const int32_t length = range.end - range.start;
  const uint32_t n = threads;
  // For 4 threads the limit is 16. A length of 1080 with as many stripes then starts with a chunk
  // of 1080 / 16 = 67, followed by 1013 / 16 = 63: chunks shrink as work runs out, which evens out
  // the finish.
  const uint32_t limit = std::max(std::min(4u * n, 100u), 2u * n);
  const uint32_t divisor = std::max(1u, std::min(static_cast<uint32_t>(stripes), limit));
  int32_t ran = 0;
  for (;;) {
    // This load only sizes the chunk, so a stale value does no harm; the fetch_add below is what
    // claims elements, and no two threads get the same ones.
    int32_t chunk =
        static_cast<int32_t>((length - current_task.load(std::memory_order_relaxed)) /
                             static_cast<int64_t>(divisor));
    if (chunk <= 0) chunk = 1;
    const int32_t id = current_task.fetch_add(chunk, std::memory_order_acq_rel);
    // The counter runs past length, since each thread leaves through one last failed claim.
    if (id >= length) break;
    const int32_t stop = std::min(id + chunk, length);
    body(PalRange{range.start + id, range.start + stop});
    ran += stop - id;
  }
  return ran;
}

PalWorkerThread::PalWorkerThread(PalThreadPool* p, uint32_t worker_id) : pool(p), id(worker_id) {
  int ret = 0;
  if (auto hook = g_thread_start_hook.load()) ret = hook(id);
  if (ret == 0) {
    try {
      thread = std::thread([this] { ThreadBody(); });
    } catch (const std::system_error& e) {
      ret = e.code().value() != 0 ? e.code().value() : -1;
    }
  }
  // A failed start leaves the object in place without a thread. The job still completes, because
  // chunks belong to whoever claims them and the caller claims too.
  if (ret != 0) {
    MPF_LOG(3, "PalWorkerThread", "id %d can not create thread, ret: %d", static_cast<int>(id),
            ret);
    return;
  }
  started = true;
  g_live_workers.fetch_add(1);
  char name[16];
  std::snprintf(name, sizeof(name), "mpf_pal%u", id);
  pthread_setname_np(thread.native_handle(), name);
}

PalWorkerThread::~PalWorkerThread() {
  // SetNumThreads has already signalled the workers it removes, so for those only the join
  // remains.
  if (started && !stop_thread.load()) {
    std::lock_guard<std::mutex> l(mutex);
    stop_thread.store(true);
    has_wake_signal.store(true);
    cond_thread_wake.notify_one();
  }
  if (thread.joinable()) {
    thread.join();
    g_live_workers.fetch_sub(1);
  }
  job.reset();
}

void PalWorkerThread::ThreadBody() {
  while (!stop_thread.load(std::memory_order_acquire)) {
    // Polls for a while before sleeping, so that a loop started soon after the last one is picked
    // up without a wake-up.
    for (int poll = 0; poll < kWorkerSpinPolls; ++poll) {
      if (has_wake_signal.load(std::memory_order_acquire)) break;
      PollYield(poll);
    }
    Ptr<PalJob> mine;
    {
      std::unique_lock<std::mutex> l(mutex);
      while (!has_wake_signal.load(std::memory_order_acquire)) {
        // Changed under the mutex that Run holds while it sets the signal, so Run skips the notify
        // only when this worker is not waiting.
        is_active.store(false);
        cond_thread_wake.wait(l);
        is_active.store(true);
      }
      mine = std::move(job);
      job.reset();
      has_wake_signal.store(false);
    }
    if (!mine || stop_thread.load(std::memory_order_acquire)) {
      mine.reset();
      continue;
    }
    const int32_t length = mine->range.end - mine->range.start;
    if (mine->current_task.load(std::memory_order_acquire) >= length) continue;
    // Must come before the first claim in Execute: a caller that finds the counter exhausted then
    // also sees each worker that holds a chunk.
    mine->active_thread_count.fetch_add(1, std::memory_order_acq_rel);
    mine->Execute();
    const int32_t done = mine->completed_thread_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A worker leaves Execute only when all chunks are claimed, so equal counts mean that no
    // counted worker is still busy. The exchange limits the notification to one thread.
    if (done == mine->active_thread_count.load(std::memory_order_acquire)) {
      if (!mine->is_completed.exchange(true, std::memory_order_acq_rel)) pool->NotifyCompleted();
    }
  }
}

PalThreadPool::PalThreadPool()
    : max_thread_count_(static_cast<uint32_t>(get_cpu_count())),
      thread_count_(max_thread_count_) {}

PalThreadPool& PalThreadPool::Instance() {
  PalThreadPool* pool = g_pool.load(std::memory_order_acquire);
  if (pool) return *pool;
  std::lock_guard<std::recursive_mutex> l(InitMutex());
  pool = g_pool.load(std::memory_order_relaxed);
  if (!pool) {
    pool = new PalThreadPool;  // lives until the process ends
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

// The empty lock keeps the notification from falling between the caller's check of is_completed
// and its going to sleep, where it would be lost.
void PalThreadPool::NotifyCompleted() {
  { std::lock_guard<std::mutex> l(completion_mutex_); }
  completion_cond_.notify_all();
}

void PalThreadPool::Run(const PalRange& range, const PalLoop& body, uint32_t threads,
                        double stripes) {
  const int32_t length = range.end - range.start;
  Ptr<PalJob> job;
  {
    std::unique_lock<std::mutex> l(pool_mutex_);
    const uint32_t n = std::min(max_thread_count_, threads);
    const bool few = static_cast<double>(length) * stripes < 2 && (stripes > 0 || length < 2);
    if (n < 2 || job_ || few) {
      // Released first, so that the body does not run with the pool locked.
      l.unlock();
      body(range);
      return;
    }
    thread_count_ = n;
    // The caller is one of the n threads, so 4 threads need 3 workers.
    SetNumThreads(n - 1);
    job = Ptr<PalJob>(new PalJob(this, body, range, static_cast<int32_t>(stripes), n));
    job_ = job;
    for (auto& worker : workers_) {
      std::lock_guard<std::mutex> wl(worker->mutex);
      worker->job = job;
      worker->has_wake_signal.store(true, std::memory_order_release);
      if (!worker->is_active.load()) worker->cond_thread_wake.notify_one();
    }
  }

  job->Execute();

  if (!job->is_completed.load(std::memory_order_acquire)) {
    // With no active worker the caller has done all the work itself. A worker that wakes later
    // finds the counter exhausted and does not touch the body.
    if (job->active_thread_count.load(std::memory_order_acquire) > 0) {
      for (int poll = 0; poll < kCallerSpinPolls; ++poll) {
        if (job->is_completed.load(std::memory_order_acquire)) break;
        PollYield(poll);
      }
      std::unique_lock<std::mutex> cl(completion_mutex_);
      completion_cond_.wait(cl, [&] { return job->is_completed.load(std::memory_order_acquire); });
    } else {
      job->is_completed.store(true, std::memory_order_release);
    }
  }

  std::lock_guard<std::mutex> l(pool_mutex_);
  job_.reset();
}

void PalThreadPool::SetNumThreads(uint32_t n) {
  const uint32_t have = static_cast<uint32_t>(workers_.size());
  if (have < n) {
    for (uint32_t id = have + 1; id <= n; ++id) {
      workers_.push_back(Ptr<PalWorkerThread>(new PalWorkerThread(this, id)));
    }
  } else if (have > n) {
    // Signals all surplus workers before joining any, so they wind down side by side. The joins
    // happen under pool_mutex_, which ThreadBody must therefore not take.
    std::vector<Ptr<PalWorkerThread>> surplus;
    for (uint32_t i = n; i < have; ++i) {
      Ptr<PalWorkerThread>& w = workers_[i];
      {
        std::lock_guard<std::mutex> wl(w->mutex);
        w->stop_thread.store(true);
        w->has_wake_signal.store(true);
      }
      w->cond_thread_wake.notify_one();
      surplus.push_back(std::move(w));
    }
    workers_.resize(n);
    surplus.clear();  // joins
  }
}

void PalThreadPool::SetMaxThreadCountForTesting(uint32_t n) {
  std::lock_guard<std::mutex> l(pool_mutex_);
  max_thread_count_ = n;
}

uint32_t PalThreadPool::MaxThreadCount() {
  std::lock_guard<std::mutex> l(pool_mutex_);
  return max_thread_count_;
}

size_t PalThreadPool::WorkerCountForTesting() {
  std::lock_guard<std::mutex> l(pool_mutex_);
  return workers_.size();
}

int PalThreadPool::LiveWorkersForTesting() { return g_live_workers.load(); }

void PalThreadPool::SetThreadStartHookForTesting(int (*hook)(uint32_t id)) {
  g_thread_start_hook.store(hook);
}

}  // namespace mpf
