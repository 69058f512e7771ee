/*
 * Tests the system wrappers against the real platform and real threads. The histogram registry is
 * shared by the whole process, so its test uses names of its own. Time limits are wide where a
 * wake-up is expected and short where a timeout is.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/rtc_base/race_checker.h"
#include "foundation/system_wrappers/cpu_info.h"
#include "foundation/system_wrappers/event_wrapper.h"
#include "foundation/system_wrappers/field_trial.h"
#include "foundation/system_wrappers/metrics.h"
#include "foundation/system_wrappers/rw_lock_wrapper.h"

namespace webrtc {
namespace {

TEST(CpuInfoTest, CountsOnlineProcessorsOnce) {
  const uint32_t cores = CpuInfo::DetectNumberOfCores();
  // Compares with the system's own count, which holds as long as no processor goes on or off line
  // between the two reads.
  EXPECT_EQ(static_cast<long>(cores), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(CpuInfo::DetectNumberOfCores(), cores);
}

// A Set with no waiter is remembered until the next Wait, which consumes it.
TEST(EventWrapperTest, SetBeforeWaitSignalsOnceThenTimesOut) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  EXPECT_TRUE(event->Set());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->Wait(WEBRTC_EVENT_INFINITE), kEventSignaled);
  // Even the infinite wait has to return at once, because the event was set beforehand.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(event->Wait(10), kEventTimeout);  // auto-reset by the first wait
  EXPECT_EQ(event->Wait(0), kEventTimeout);
}

TEST(EventWrapperTest, WaitReturnsWhenAnotherThreadSets) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  std::thread setter([&] {
    // The delay makes it likely that the main thread is already waiting when the event is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event->Set();
  });
  // The 10 s limit makes a lost signal fail the test instead of hanging it.
  EXPECT_EQ(event->Wait(10000), kEventSignaled);
  setter.join();
}

TEST(RWLockWrapperTest, ReadersShareAndWritersExclude) {
  std::unique_ptr<RWLockWrapper> lock(RWLockWrapper::CreateRWLock());
  ASSERT_NE(lock, nullptr);
  lock->AcquireLockShared();
  // Works within one thread here because no writer is waiting.
  lock->AcquireLockShared();  // a second reader does not block
  lock->ReleaseLockShared();
  lock->ReleaseLockShared();

  // A plain int on purpose: only the exclusive lock keeps the increments of the four threads from
  // overwriting each other.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        lock->AcquireLockExclusive();
        ++counter;
        lock->ReleaseLockExclusive();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 10000 increments; a smaller total would mean two writers were inside at once.
  EXPECT_EQ(counter, 40000);
}

TEST(FieldTrialAndMetricsTest, FieldTrialsAreEmpty) {
  // Expects that no earlier test in the process has set a trial string containing these names.
  EXPECT_EQ(field_trial::FindFullName("WebRTC-SendSideBwe-WithOverhead"), "");
  EXPECT_EQ(field_trial::FindFullName("WebRTC-VideoContentTypeExtension"), "");
  // Only checks that a checker and a scope on it can be made and destroyed on one thread.
  rtc::RaceChecker checker;
  rtc::internal::SequenceCheckerScope scope(&checker);
}

TEST(FieldTrialAndMetricsTest, HistogramsKeepClampedSamplesByName) {
  metrics::Histogram* counts = metrics::HistogramFactoryGetCounts("Test.Counts", 1, 100, 50);
  ASSERT_NE(counts, nullptr);
  // A second request for the name has to return the same object.
  EXPECT_EQ(metrics::HistogramFactoryGetCounts("Test.Counts", 1, 100, 50), counts);
  metrics::Histogram* enumeration = metrics::HistogramFactoryGetEnumeration("Test.Enum", 4);
  ASSERT_NE(enumeration, nullptr);
  EXPECT_NE(enumeration, counts);

  metrics::HistogramAdd(counts, 0);
  metrics::HistogramAdd(counts, 50);
  metrics::HistogramAdd(counts, 1000);
  metrics::HistogramAdd(enumeration, 2);
  metrics::HistogramAdd(enumeration, 9);
  // Must be ignored without a crash.
  metrics::HistogramAdd(nullptr, 1);

  metrics::HistogramInfo info;
  ASSERT_TRUE(metrics::GetHistogramInfo("Test.Counts", &info));
  EXPECT_EQ(info.kind, metrics::HistogramInfo::kCounts);
  EXPECT_EQ(info.min, 1);
  EXPECT_EQ(info.max, 100);
  EXPECT_EQ(info.bucket_count, 50);
  // 0 rises to the minimum 1, 50 is kept and 1000 falls to the maximum 100, in the order added.
  EXPECT_EQ(info.samples, (std::vector<int>{1, 50, 100}));
  ASSERT_TRUE(metrics::GetHistogramInfo("Test.Enum", &info));
  EXPECT_EQ(info.kind, metrics::HistogramInfo::kEnumeration);
  EXPECT_EQ(info.max, 4);
  // 2 lies below the boundary and stays; 9 lands in the boundary bucket 4.
  EXPECT_EQ(info.samples, (std::vector<int>{2, 4}));
  EXPECT_EQ(metrics::NumEvents("Test.Enum", 4), 1);
  EXPECT_EQ(metrics::NumSamples("Test.Missing"), 0);
  EXPECT_FALSE(metrics::GetHistogramInfo("Test.Missing", &info));

  metrics::ResetSamples();
  EXPECT_EQ(metrics::NumSamples("Test.Counts"), 0);
  // The reset drops samples but not the object, so pointers held by callers remain good.
  EXPECT_EQ(metrics::HistogramFactoryGetCounts("Test.Counts", 1, 100, 50), counts);
}

}  // namespace
}  // namespace webrtc
