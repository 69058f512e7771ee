/*
 * Forwards delayed tasks to a task queue through the scheduler interface.
 */
#include "realtime/dynamic_control/delayed_task_scheduler.h"

namespace webrtc_qos {
namespace {

class TaskQueueScheduler : public DelayedTaskScheduler {
 public:
  explicit TaskQueueScheduler(rtc::TaskQueue* queue) : queue_(queue) {}
  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t delay_ms) override {
    queue_->PostDelayedTask(std::move(task), delay_ms);
  }

 private:
  rtc::TaskQueue* const queue_;
};

}  // namespace

std::unique_ptr<DelayedTaskScheduler> DelayedTaskScheduler::ForCurrentTaskQueue() {
  // Looked up once here, so later posts reach this queue whichever thread makes them; the queue is
  // not owned and must outlive the scheduler.
  rtc::TaskQueue* queue = rtc::TaskQueue::Current();
  if (queue == nullptr) return nullptr;
  return std::make_unique<TaskQueueScheduler>(queue);
}

}  // namespace webrtc_qos
