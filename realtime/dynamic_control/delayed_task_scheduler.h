#pragma once
// Where periodic checks post themselves: the task queue current when the
// scheduler was made, or in tests a queue run on a simulated clock.
#include <cstdint>
#include <memory>

#include "foundation/rtc_base/task_queue.h"

namespace webrtc_qos {

class DelayedTaskScheduler {
 public:
  virtual ~DelayedTaskScheduler() = default;
  // Takes the task; a task whose Run returns false has taken itself back.
  virtual void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t delay_ms) = 0;

  // Posts to rtc::TaskQueue::Current() as it is now; null when the caller
  // runs on no task queue.
  static std::unique_ptr<DelayedTaskScheduler> ForCurrentTaskQueue();
};

}  // namespace webrtc_qos
