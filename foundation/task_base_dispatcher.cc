/*
 * Runs periodic bodies on serial task queues from a single timer thread. RegisterLoop stores a
 * loop with its next due time; the thread sleeps for about the shortest period, collects the due
 * loops and posts each one's task to its queue, where the body runs. Start and Stop count users,
 * so the thread lives from the first Start to the last Stop, and loops can be registered only in
 * between. lock_ guards the loop list, wait_lock_ the wake flag, and start_stop_lock_ keeps
 * starting and stopping apart.
 */
#include "foundation/task_base_dispatcher.h"

#include <chrono>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/thread_identity.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/serial_task_queue.h"

namespace avcore {

namespace {
// Ids start at 1 and are not reused, so an old handle cannot match a newer loop.
std::atomic<uint64_t> g_next_looper_id{1};
std::atomic<TaskBaseDispatcher*> g_instance{nullptr};
}  // namespace

LooperCoreTaskImpl::LooperCoreTaskImpl(const rtc::Location& location,
                                       std::function<void()> body)
    : CoreTask("loop", location, kCoreTaskLoop),
      body_(std::move(body)) {}

bool LooperCoreTaskImpl::Run() {
  if (stopped()) return true;
  body_();
  // Lowered only after the body, so a body that outlasts its period is not queued a second time
  // behind itself.
  if (pending_.load() > 0) pending_.fetch_sub(1);
  return true;
}

TaskBaseDispatcher* TaskBaseDispatcher::Instance() {
  TaskBaseDispatcher* instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  auto* created = new TaskBaseDispatcher();
  // When two threads race here, the loser's exchange writes the winner's pointer into `instance`;
  // the loser then deletes its own object and returns that one.
  if (g_instance.compare_exchange_strong(instance, created,
                                         std::memory_order_acq_rel)) {
    return created;
  }
  delete created;
  return instance;
}

TaskBaseDispatcher::~TaskBaseDispatcher() = default;

void TaskBaseDispatcher::Start() {
  std::lock_guard<std::mutex> guard(start_stop_lock_);
  std::lock_guard<std::mutex> lock(lock_);
  const bool first = users_++ == 0;
  if (!first || running_.load()) return;
  running_.store(true);
  // Each thread gets its own generation number and ends once the current number differs, even if
  // running_ is true again.
  const uint64_t generation = ++generation_;
  thread_ = std::thread([this, generation] { ThreadMain(generation); });
  RTC_LOG(LS_INFO) << "dispatcher start thread.id=" << thread_.native_handle();
}

void TaskBaseDispatcher::Stop() {
  std::lock_guard<std::mutex> guard(start_stop_lock_);
  // Keeps the loops alive past the locked block, so that they and their queue references are
  // released without lock_ held.
  std::vector<std::shared_ptr<LooperInfo>> dropped;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (users_ > 0) --users_;
    if (users_ != 0 || !running_.load()) return;
    RTC_LOG(LS_INFO) << "dispatcher stop begin";
    running_.store(false);
    dropped.swap(loopers_);
  }
  {
    // running_ is already false, so the wait condition lets the thread go. Taking wait_lock_ keeps
    // this notification from falling between its check and its sleep.
    std::lock_guard<std::mutex> wait(wait_lock_);
    wake_ = false;
    wait_cv_.notify_all();
  }
  // lock_ must be free by now, since the thread may need it in Dispatch before it can end.
  // start_stop_lock_ is still held, so no Start can replace thread_ during the join.
  if (thread_.joinable()) thread_.join();
  RTC_LOG(LS_INFO) << "dispatcher stop end";
}

void TaskBaseDispatcher::Wake() {
  std::lock_guard<std::mutex> wait(wait_lock_);
  // The flag stays set if the thread is not waiting at the moment, so its next wait is skipped and
  // the wake-up is not lost.
  wake_ = true;
  wait_cv_.notify_all();
}

std::shared_ptr<DispatcherLooperId> TaskBaseDispatcher::RegisterLoop(
    const std::shared_ptr<SerialTaskQueue>& queue, int32_t period_ms,
    std::function<void()> body, const rtc::Location& location,
    bool compensate) {
  if (period_ms < 1 || !queue) {
    RTC_LOG(LS_ERROR) << "register loop param err task_q=" << queue.get()
                      << ", loop_ms=" << period_ms;
    return nullptr;
  }
  std::shared_ptr<DispatcherLooperId> handle;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!running_.load()) {
      RTC_LOG(LS_ERROR) << "TaskBaseDispatcher state error, running is false";
      return nullptr;
    }
    auto info = std::make_shared<LooperInfo>();
    info->queue = queue;
    info->task = std::make_shared<LooperCoreTaskImpl>(location, std::move(body));
    info->period_ms = period_ms;
    info->id = g_next_looper_id.fetch_add(1);
    // The first run comes one period after registration, not at once.
    info->next_due_ms = rtc::TimeMillis() + period_ms;
    info->compensate = compensate;
    loopers_.push_back(info);
    // Registering only lowers the wait; removing a loop does not raise it again.
    if (looper_mini_wait_ms_.load() > period_ms)
      looper_mini_wait_ms_.store(period_ms);
    handle = std::make_shared<DispatcherLooperId>(info->id);
    RTC_LOG(LS_INFO) << "register loop task_q " << queue.get() << " loop_ms "
                     << period_ms << " size " << loopers_.size()
                     << "looper_mini_wait_ms_ " << looper_mini_wait_ms_.load()
                     << " comensate " << (compensate ? 1 : 0) << " succ";
  }
  // Ends a sleep that was begun with a longer wait, so that the next one uses the new period.
  Wake();
  return handle;
}

int TaskBaseDispatcher::UnregisterLoop(
    const std::shared_ptr<SerialTaskQueue>& queue,
    const std::shared_ptr<DispatcherLooperId>& id) {
  if (!queue || !id) {
    RTC_LOG(LS_ERROR) << "unregister loop param err task_q " << queue.get()
                      << " task id " << id.get();
    return kFrameworkNullArgument;
  }
  std::shared_ptr<LooperInfo> removed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!running_.load()) {
      RTC_LOG(LS_ERROR) << "TaskBaseDispatcher state error, running is false";
      return kFrameworkStopped;
    }
    for (auto it = loopers_.begin(); it != loopers_.end(); ++it) {
      // Both must match: a valid id given with another queue is reported as not found.
      if ((*it)->queue == queue && (*it)->id == id->id()) {
        RTC_LOG(LS_INFO) << "unregister loop task_q " << queue.get()
                         << " task_id " << id->id() << " size "
                         << loopers_.size() << " succ";
        (*it)->task->set_stopped();
        // Moved out so that the loop is released after lock_ is. A body that has already begun is
        // not waited for.
        removed = std::move(*it);
        loopers_.erase(it);
        break;
      }
    }
    if (!removed) {
      RTC_LOG(LS_ERROR) << "unregister loop task_q " << queue.get()
                        << " task_id " << id->id() << " not find";
      return kFrameworkNotFound;
    }
  }
  Wake();
  return kFrameworkOk;  // `removed` may hold the last reference to the queue
}

// Drops every loop of the queue, compared by address only. It works while the dispatcher is
// stopped too, and a queue without loops also gives kFrameworkOk.
int TaskBaseDispatcher::RemoveQueue(const SerialTaskQueue* queue) {
  std::vector<std::shared_ptr<LooperInfo>> removed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = loopers_.begin(); it != loopers_.end();) {
      if ((*it)->queue.get() == queue) {
        removed.push_back(std::move(*it));
        it = loopers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Wake();
  return kFrameworkOk;
}

size_t TaskBaseDispatcher::looper_count() {
  std::lock_guard<std::mutex> lock(lock_);
  return loopers_.size();
}

void TaskBaseDispatcher::ThreadMain(uint64_t generation) {
  rtc::SetCurrentThreadName(kThreadName);
  auto live = [&] { return running_.load() && generation_.load() == generation; };
  while (live()) {
    const int32_t mini = looper_mini_wait_ms_.load();
    // The larger of the two values, so periods below kMinimumWaitMs do not make the thread spin.
    const int32_t sleep_ms = mini < kMinimumWaitMs + 1 ? kMinimumWaitMs : mini;
    {
      std::unique_lock<std::mutex> wait(wait_lock_);
      if (!wake_) {
        wait_cv_.wait_for(wait, std::chrono::milliseconds(sleep_ms),
                          [&] { return wake_ || !live(); });
      }
      wake_ = false;
    }
    if (!live()) break;
    Dispatch();
  }
}

void TaskBaseDispatcher::Dispatch() {
  const int64_t now = rtc::TimeMillis();
  // The shared pointers keep a loop valid if it is unregistered meanwhile, and let tasks be posted
  // without lock_ held.
  std::vector<std::shared_ptr<LooperInfo>> due;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& info : loopers_) {
      if (info->next_due_ms <= now) due.push_back(info);
    }
  }
  for (const auto& info : due) {
    if (info->next_due_ms >= now) continue;  // due exactly now: next pass
    auto& pending = info->task->pending();
    // At most one run is outstanding. A free loop keeps its rhythm: due at 100 with period 30 and
    // now 165, it moves to 190. A busy one skips this run and is due at 195.
    if (pending.load() < 1) {
      pending.fetch_add(1);
      // A refused post takes the count back, or the loop would look busy from then on; the next
      // try comes with the next due time.
      if (info->queue->PostTask(info->task) != kFrameworkOk)
        pending.fetch_sub(1);
      while (info->next_due_ms < now) info->next_due_ms += info->period_ms;
    } else {
      info->next_due_ms = now + info->period_ms;
    }
  }
}

}  // namespace avcore
