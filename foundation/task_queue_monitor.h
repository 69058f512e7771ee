#pragma once
// Lock-free traffic counters of one serial task queue: what was posted,
// processed, taken in and consumed, and the average run cost of its tasks.
#include <atomic>
#include <cstdint>

namespace avcore {

// Counter classes.
enum MonitorClass : int {
  kMonitorAudio = 0,
  kMonitorVideo = 1,
  kMonitorCommand = 2,
};

// State with which an item left a plugin; a rejected item counts as 1.
enum ConsumeState : int {
  kConsumeStateNormal = 0,
  kConsumeStateRejected = 1,
};

class TaskQueueMonitor {
 public:
  TaskQueueMonitor() = default;
  virtual ~TaskQueueMonitor() = default;
  TaskQueueMonitor(const TaskQueueMonitor&) = delete;
  TaskQueueMonitor& operator=(const TaskQueueMonitor&) = delete;

  // Items still in flight: posted minus processed commands (class 2), or
  // posted minus consumed items (classes 0 and 1).
  virtual int64_t GetPendingCount(int cls);
  // Zeroes the traffic counters and snapshots (not the cost).
  virtual void Reset();

  void IncPosted(int cls);
  void IncProcessed(int cls);
  void IncInput(int cls);
  void IncIndexed(int cls, int state);

  // Input of class 0 or 1 since the previous call.
  int64_t GetInputDelta(int cls);
  // Consumed items of that class and state since the previous call; for
  // class 2 the processed commands (state ignored).
  int64_t GetIndexedDelta(int cls, int state);
  // Average run cost in µs since the previous call.
  int64_t GetAverageCost();
  // A task run outside the queue's drain; costs above one second are ignored.
  void AddCost(int64_t cost_us);
  // A run of a queued task.
  void RecordRun(int64_t cost_us);

 protected:
  using Counter = std::atomic<int64_t>;

  void Increment(Counter& counter);
  int64_t Delta(Counter& counter, Counter& snapshot);

  Counter input_[2]{};
  Counter consumed_[2][2]{};
  Counter processed_[3]{};
  Counter posted_[3]{};
  Counter input_snapshot_[2]{};
  Counter consumed_snapshot_[2][2]{};
  Counter processed_command_snapshot_{0};
  Counter cost_count_{0};
  Counter cost_total_us_{0};
};

}  // namespace avcore
