/*
 * Pairs each posted task with its queue's context and hands both to the platform dispatch queue,
 * whose blocks call RunTask. RunTask stores the queue in a thread-local slot while the task runs,
 * and Current and IsCurrent read that slot. The destructor clears the context's is_active flag,
 * after which RunTask skips whatever it is still given.
 */
#include "foundation/rtc_base/task_queue.h"

#include <pthread.h>

#include "foundation/rtc_base/checks.h"
#include "platform/dispatch/dispatch.h"

namespace rtc {
namespace {

pthread_key_t g_queue_ptr_tls = 0;

void InitializeTls() { RTC_CHECK(pthread_key_create(&g_queue_ptr_tls, nullptr) == 0); }

pthread_key_t GetQueuePtrTls() {
  // Whichever thread gets here first creates the key, and the others wait until it exists.
  static pthread_once_t init_once = PTHREAD_ONCE_INIT;
  RTC_CHECK(pthread_once(&init_once, &InitializeTls) == 0);
  return g_queue_ptr_tls;
}

}  // namespace

struct TaskQueue::QueueContext {
  explicit QueueContext(TaskQueue* q) : queue(q) {}
  TaskQueue* queue;
  bool is_active = true;
};

class TaskQueue::TaskContext {
 public:
  TaskContext(QueueContext* queue_ctx, std::unique_ptr<QueuedTask> task)
      : queue_ctx(queue_ctx), task(std::move(task)) {}
  virtual ~TaskContext() = default;

  QueueContext* const queue_ctx;
  std::unique_ptr<QueuedTask> task;
};

TaskQueue::TaskQueue(const char* queue_name, Priority priority)
    : queue_(std::make_unique<plat::DispatchQueue>(queue_name ? queue_name : "")),
      context_(new QueueContext(this)) {
  (void)priority;  // every queue runs at the normal priority
  RTC_CHECK(queue_);
  queue_->SetContext(context_, [](void* ctx) { delete static_cast<QueueContext*>(ctx); });
  GetQueuePtrTls();
}

TaskQueue::~TaskQueue() {
  QueueContext* ctx = context_;
  queue_->Sync([ctx] { ctx->is_active = false; });
  // Delayed tasks that are not due yet are deleted here rather than when
  // they fall due; the finaliser frees the context.
  queue_.reset();
}

TaskQueue* TaskQueue::Current() {
  return static_cast<TaskQueue*>(pthread_getspecific(GetQueuePtrTls()));
}

bool TaskQueue::IsCurrent() const { return Current() == this; }

// Once the task has run, this touches only the task context and the thread-local slot, so it does
// not need the TaskQueue object to exist any more.
void TaskQueue::RunTask(TaskContext* tc) {
  if (!tc->queue_ctx->is_active) return;
  pthread_key_t key = GetQueuePtrTls();
  // The old value is put back afterwards instead of null, so a nested run on the same thread does
  // not lose the outer queue.
  void* saved = pthread_getspecific(key);
  pthread_setspecific(key, tc->queue_ctx->queue);
  // A false result means the task now manages its own lifetime, so the pointer is given up without
  // deleting it.
  if (!tc->task->Run()) tc->task.release();
  pthread_setspecific(key, saved);
}

void TaskQueue::PostTask(std::unique_ptr<QueuedTask> task) {
  auto tc = std::make_unique<TaskContext>(context_, std::move(task));
  // The block owns the task context, so a block that is dropped without running still deletes its
  // task.
  queue_->Async([tc = std::move(tc)] { RunTask(tc.get()); });
}

void TaskQueue::PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) {
  auto tc = std::make_unique<TaskContext>(context_, std::move(task));
  queue_->After(milliseconds, [tc = std::move(tc)] { RunTask(tc.get()); });
}

}  // namespace rtc
