#pragma once
// A delayed-task queue for tests: tasks fall due on the simulated clock and
// run on the test's thread when the test moves time on.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "foundation/rtc_base/clock.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"

namespace webrtc_qos {

class ManualTaskQueueForTest : public DelayedTaskScheduler {
 public:
  explicit ManualTaskQueueForTest(webrtc::SimulatedClock* clock) : clock_(clock) {}
  // Tasks not yet run are deleted, as a real queue does at its end.
  ~ManualTaskQueueForTest() override = default;

  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t delay_ms) override {
    const int64_t due = clock_->TimeInMilliseconds() + delay_ms;
    tasks_.emplace(std::make_pair(due, next_seq_++), std::move(task));
  }

  // Moves the clock on by `ms`, stopping at each due time to run what is due.
  void AdvanceMs(int64_t ms) {
    const int64_t end = clock_->TimeInMilliseconds() + ms;
    while (!tasks_.empty() && tasks_.begin()->first.first <= end) {
      auto node = tasks_.extract(tasks_.begin());
      const int64_t now = clock_->TimeInMilliseconds();
      if (node.key().first > now) clock_->AdvanceTimeMilliseconds(node.key().first - now);
      rtc::QueuedTask* task = node.mapped().release();
      if (task->Run()) delete task;
    }
    const int64_t now = clock_->TimeInMilliseconds();
    if (end > now) clock_->AdvanceTimeMilliseconds(end - now);
  }

  size_t pending() const { return tasks_.size(); }
  // Due time of the earliest task, or -1.
  int64_t next_due_ms() const { return tasks_.empty() ? -1 : tasks_.begin()->first.first; }

 private:
  webrtc::SimulatedClock* const clock_;
  uint64_t next_seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::unique_ptr<rtc::QueuedTask>> tasks_;
};

}  // namespace webrtc_qos
