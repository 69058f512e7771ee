/*
 * Runs queued tasks on one named thread, or directly on the poster's thread in the threadless
 * variant. Post appends a raw task pointer to a locked list and wakes the loop, which takes
 * entries from the front and runs them one by one until the list is empty. The loop works on a
 * shared state block rather than on the runner, so a detached thread can finish after the runner
 * is gone. Halting clears the list and refuses later posts, but lets a task that is already
 * running return.
 */
#include "foundation/task_base_thread.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/thread_identity.h"
#include "foundation/rtc_base/time_utils.h"

namespace avbase {

namespace {
constexpr auto kIdleWait = std::chrono::seconds(1);
}  // namespace

TaskBaseFixedThread::TaskBaseFixedThread(const std::string& name, Clock clock)
    : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->owner = this;
  state_->clock = clock ? std::move(clock) : Clock([] { return rtc::TimeMicros(); });
  thread_ = std::make_unique<std::thread>([this] { ThreadMain(); });
  started_ = true;
}

TaskBaseFixedThread::~TaskBaseFixedThread() {
  Halt();
  std::lock_guard<std::mutex> guard(thread_lock_);
  if (!thread_) return;
  if (OnOwnThread()) {
    // Dropped from one of its own tasks: the thread ends by itself once the
    // current run returns, using only the shared state.
    thread_->detach();
  } else if (thread_->joinable()) {
    thread_->join();
  }
  thread_.reset();
}

// Clearing the list together with the flag means no waiting task starts afterwards; the notify
// ends an idle wait early.
void TaskBaseFixedThread::Halt() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->running = false;
    state_->pending.clear();
  }
  state_->cv.notify_all();
}

// Both callers hold thread_lock_, because Stop may reset thread_.
bool TaskBaseFixedThread::OnOwnThread() const {
  return thread_ && thread_->get_id() == std::this_thread::get_id();
}

void TaskBaseFixedThread::Stop() {
  // Takes effect even when the join below is skipped, as on the runner's own thread, where joining
  // would wait for itself.
  Halt();
  std::lock_guard<std::mutex> guard(thread_lock_);
  if (thread_ && !OnOwnThread() && started_) {
    RTC_LOG(LS_INFO) << "TaskBaseFixedThread::Stop(). this=" << this
                     << ", name=" << state_->name;
    if (thread_->joinable()) thread_->join();
    thread_.reset();
    return;
  }
  RTC_LOG(LS_ERROR) << "TaskBasePoolThread::PoolThread::Stop() fail. this="
                    << this << ", name=" << state_->name
                    << ", thread handler=" << thread_.get()
                    << ", thread_id_=" << state_->thread_id.load()
                    << ", now thread id=" << rtc::CurrentThreadRef();
}

int TaskBaseFixedThread::Post(ThreadTaskInterface* task) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->running) return -1;
    state_->pending.push_back(task);
  }
  state_->cv.notify_all();
  return 0;
}

// Drops each entry of the task, but does not wait for a run already taken off the list.
int TaskBaseFixedThread::Remove(ThreadTaskInterface* task) {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto& pending = state_->pending;
  pending.erase(std::remove(pending.begin(), pending.end(), task),
                pending.end());
  return 0;
}

void TaskBaseFixedThread::EnableLoadStats(bool enable) {
  state_->stats.store(enable);
}

uint32_t TaskBaseFixedThread::LoadPercent() {
  // Reading also resets both counters, so each call covers only the time since the last. With
  // 1000000 busy and 3000000 idle the result is 25; an immediate second call finds a sum of 0 and
  // gives kNoLoad.
  const int64_t busy = state_->busy_us.exchange(0);
  const int64_t idle = state_->idle_us.exchange(0);
  if (!state_->stats.load() || busy + idle <= 0) return kNoLoad;
  return static_cast<uint32_t>(busy * 100 / (busy + idle));
}

void TaskBaseFixedThread::ThreadMain() {
  // Nothing of the runner object is touched after this copy: the object may
  // be destroyed by a task while the thread goes on.
  std::shared_ptr<State> state = state_;
  Loop(state);
}

void TaskBaseFixedThread::Loop(const std::shared_ptr<State>& st) {
  st->thread_id.store(rtc::CurrentThreadRef());
  rtc::SetCurrentThreadName(st->name.c_str());
  int64_t mark = st->clock();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(st->lock);
      if (!st->running) break;
      if (st->pending.empty()) {
        // Give a producer sharing this core the chance to post a batch
        // before sleeping: one wake-up then serves many tasks instead of one.
        lock.unlock();
        sched_yield();
        lock.lock();
        // Halt may have run while the lock was released, and its notify would have found no
        // waiter.
        if (!st->running) break;
        if (st->pending.empty()) st->cv.wait_for(lock, kIdleWait);
      }
    }
    const int64_t serve_start = st->clock();
    if (st->stats.load()) st->idle_us.fetch_add(serve_start - mark);
    for (;;) {
      ThreadTaskInterface* task;
      {
        std::lock_guard<std::mutex> lock(st->lock);
        if (!st->running || st->pending.empty()) break;
        task = st->pending.front();
        st->pending.pop_front();
      }
      // Runs without the lock, so the task can itself call Post or Remove.
      task->Run();
    }
    mark = st->clock();
    if (st->stats.load()) st->busy_us.fetch_add(mark - serve_start);
  }
  RTC_LOG(LS_INFO) << "thread this=" << st->owner << ", name=" << st->name
                   << " is stop compleate.";
}

int TaskBaseNoThread::Post(ThreadTaskInterface* task) {
  if (task) task->Run();
  return 0;
}

}  // namespace avbase
