/*
 * Keeps running totals per task class and turns them into backlog, growth since the last reading
 * and mean run cost. Writers bump atomics without a lock, and readers subtract one total from
 * another or from a stored snapshot. A negative result or a counter overflow means the totals no
 * longer fit together, so the traffic figures of all classes restart from zero.
 */
#include "foundation/task_queue_monitor.h"

namespace avcore {
namespace {

constexpr int64_t kMaxOutsideCostUs = 1000000;

bool IsDataClass(int cls) { return cls == kMonitorAudio || cls == kMonitorVideo; }
bool IsClass(int cls) { return cls >= kMonitorAudio && cls <= kMonitorCommand; }
bool IsState(int state) {
  return state == kConsumeStateNormal || state == kConsumeStateRejected;
}

}  // namespace

void TaskQueueMonitor::Increment(Counter& counter) {
  // Atomic adds wrap; a wrapped counter starts the monitor again.
  const uint64_t next = static_cast<uint64_t>(counter.fetch_add(1)) + 1;
  // The sum is formed unsigned because signed overflow is undefined: past INT64_MAX it becomes
  // 2^63, which reads as negative here.
  if (static_cast<int64_t>(next) < 0) Reset();
}

int64_t TaskQueueMonitor::Delta(Counter& counter, Counter& snapshot) {
  const int64_t now = counter.load();
  // exchange stores the new reading and yields the old one in a single step: counter 5 against
  // snapshot 4 returns 1 and leaves 5.
  const int64_t delta = now - snapshot.exchange(now);
  if (delta < 0) {
    Reset();
    return 0;
  }
  return delta;
}

void TaskQueueMonitor::IncPosted(int cls) {
  if (IsClass(cls)) Increment(posted_[cls]);
}

void TaskQueueMonitor::IncProcessed(int cls) {
  if (IsClass(cls)) Increment(processed_[cls]);
}

void TaskQueueMonitor::IncInput(int cls) {
  if (IsDataClass(cls)) Increment(input_[cls]);
}

void TaskQueueMonitor::IncIndexed(int cls, int state) {
  if (IsDataClass(cls) && IsState(state)) Increment(consumed_[cls][state]);
}

int64_t TaskQueueMonitor::GetPendingCount(int cls) {
  if (!IsClass(cls)) return 0;
  int64_t pending;
  if (cls == kMonitorCommand) {
    pending = posted_[cls].load() - processed_[cls].load();
  } else {
    // The loads are separate, so this is not one consistent picture while other threads count.
    pending = posted_[cls].load() - consumed_[cls][kConsumeStateNormal].load() -
              consumed_[cls][kConsumeStateRejected].load();
  }
  if (pending < 0) {
    Reset();
    return 0;
  }
  return pending;
}

int64_t TaskQueueMonitor::GetInputDelta(int cls) {
  if (!IsDataClass(cls)) return 0;
  return Delta(input_[cls], input_snapshot_[cls]);
}

int64_t TaskQueueMonitor::GetIndexedDelta(int cls, int state) {
  // Commands must branch off first, since the data class check below would return 0 for them.
  if (cls == kMonitorCommand) {
    return Delta(processed_[kMonitorCommand], processed_command_snapshot_);
  }
  if (!IsDataClass(cls) || !IsState(state)) return 0;
  return Delta(consumed_[cls][state], consumed_snapshot_[cls][state]);
}

int64_t TaskQueueMonitor::GetAverageCost() {
  const int64_t count = cost_count_.load();
  // Guards the division below, which truncates: runs of 100 and 300 µs give 200.
  if (count == 0) return cost_total_us_.load();
  const int64_t total = cost_total_us_.exchange(0);
  cost_count_.store(0);
  return total / count;
}

void TaskQueueMonitor::AddCost(int64_t cost_us) {
  if (cost_us > kMaxOutsideCostUs) return;
  RecordRun(cost_us);
}

void TaskQueueMonitor::RecordRun(int64_t cost_us) {
  cost_count_.fetch_add(1);
  cost_total_us_.fetch_add(cost_us);
}

void TaskQueueMonitor::Reset() {
  for (int i = 0; i < 2; ++i) {
    input_[i] = 0;
    // Snapshots go with their counters; a leftover one would make the next delta negative and
    // trigger another reset.
    input_snapshot_[i] = 0;
    for (int s = 0; s < 2; ++s) {
      consumed_[i][s] = 0;
      consumed_snapshot_[i][s] = 0;
    }
  }
  for (int i = 0; i < 3; ++i) {
    processed_[i] = 0;
    posted_[i] = 0;
  }
  processed_command_snapshot_ = 0;
}

}  // namespace avcore
