/*
 * Drives one monitor per test from a single thread, so every expected figure follows exactly from
 * the calls before it. The tests cover backlog, deltas and average cost, then use a subclass to
 * start a counter at its maximum. Reading is part of the sequence: delta and cost reads consume
 * what they report, and a backlog read can reset the monitor.
 */
#include "foundation/task_queue_monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace avcore {
namespace {

TEST(TaskQueueMonitorTest, PendingCounts) {
  TaskQueueMonitor monitor;
  for (int i = 0; i < 10; ++i) monitor.IncPosted(kMonitorAudio);
  for (int i = 0; i < 7; ++i) monitor.IncIndexed(kMonitorAudio, kConsumeStateNormal);
  for (int i = 0; i < 2; ++i) monitor.IncIndexed(kMonitorAudio, kConsumeStateRejected);
  // 10 posted - 7 normal - 2 rejected = 1.
  EXPECT_EQ(monitor.GetPendingCount(kMonitorAudio), 1);
  EXPECT_EQ(monitor.GetPendingCount(kMonitorVideo), 0);

  monitor.IncPosted(kMonitorCommand);
  monitor.IncPosted(kMonitorCommand);
  monitor.IncProcessed(kMonitorCommand);
  EXPECT_EQ(monitor.GetPendingCount(kMonitorCommand), 1);

  // Out-of-range classes and states are ignored.
  monitor.IncPosted(3);
  // State 2 would index past the two states held per class.
  monitor.IncIndexed(kMonitorAudio, 2);
  EXPECT_EQ(monitor.GetPendingCount(3), 0);
  EXPECT_EQ(monitor.GetPendingCount(kMonitorAudio), 1);

  // Consuming more than was posted resets the monitor.
  monitor.IncIndexed(kMonitorAudio, kConsumeStateNormal);
  monitor.IncIndexed(kMonitorAudio, kConsumeStateNormal);
  // Now 10 - 9 - 2 = -1, so this read zeroes every class, and the one pending command disappears
  // too.
  EXPECT_EQ(monitor.GetPendingCount(kMonitorAudio), 0);
  EXPECT_EQ(monitor.GetPendingCount(kMonitorCommand), 0);
  monitor.IncPosted(kMonitorAudio);
  EXPECT_EQ(monitor.GetPendingCount(kMonitorAudio), 1);
}

TEST(TaskQueueMonitorTest, Deltas) {
  TaskQueueMonitor monitor;
  for (int i = 0; i < 4; ++i) monitor.IncInput(kMonitorVideo);
  EXPECT_EQ(monitor.GetInputDelta(kMonitorVideo), 4);
  // The first read moved the snapshot up to 4, leaving no growth.
  EXPECT_EQ(monitor.GetInputDelta(kMonitorVideo), 0);
  monitor.IncInput(kMonitorVideo);
  EXPECT_EQ(monitor.GetInputDelta(kMonitorVideo), 1);

  monitor.IncIndexed(kMonitorVideo, kConsumeStateRejected);
  EXPECT_EQ(monitor.GetIndexedDelta(kMonitorVideo, kConsumeStateRejected), 1);
  EXPECT_EQ(monitor.GetIndexedDelta(kMonitorVideo, kConsumeStateNormal), 0);
  for (int i = 0; i < 3; ++i) monitor.IncProcessed(kMonitorCommand);
  EXPECT_EQ(monitor.GetIndexedDelta(kMonitorCommand, 1), 3);
  // Both states share the single command snapshot, so the read with state 1 already took the 3.
  EXPECT_EQ(monitor.GetIndexedDelta(kMonitorCommand, 0), 0);
}

TEST(TaskQueueMonitorTest, AverageCost) {
  TaskQueueMonitor monitor;
  EXPECT_EQ(monitor.GetAverageCost(), 0);
  monitor.AddCost(2000000);
  EXPECT_EQ(monitor.GetAverageCost(), 0);
  // The same cost that AddCost dropped counts here, because RecordRun has no upper limit.
  monitor.RecordRun(2000000);
  EXPECT_EQ(monitor.GetAverageCost(), 2000000);

  monitor.AddCost(100);
  monitor.RecordRun(300);
  monitor.Reset();  // the cost survives a reset
  // (100 + 300) / 2 = 200; this read empties the cost, so the next gives 0.
  EXPECT_EQ(monitor.GetAverageCost(), 200);
  EXPECT_EQ(monitor.GetAverageCost(), 0);
}

// Starts a counter just below the wrap.
class NearlyFullMonitor : public TaskQueueMonitor {
 public:
  // Seeds the protected counters directly, since counting up to the maximum is not feasible.
  NearlyFullMonitor() {
    posted_[kMonitorVideo] = std::numeric_limits<int64_t>::max();
    input_[kMonitorAudio] = 5;
  }
};

TEST(TaskQueueMonitorTest, CounterPushedPastTheMaximumResets) {
  NearlyFullMonitor monitor;
  EXPECT_EQ(monitor.GetPendingCount(kMonitorVideo),
            std::numeric_limits<int64_t>::max());
  // The increment itself resets, before any read, which also clears the 5 inputs seeded for audio.
  monitor.IncPosted(kMonitorVideo);
  EXPECT_EQ(monitor.GetPendingCount(kMonitorVideo), 0);
  EXPECT_EQ(monitor.GetInputDelta(kMonitorAudio), 0) << "all counters were reset";
}

}  // namespace
}  // namespace avcore
