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
  EXPECT_EQ(static_cast<long>(cores), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(CpuInfo::DetectNumberOfCores(), cores);
}

TEST(EventWrapperTest, SetBeforeWaitSignalsOnceThenTimesOut) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  EXPECT_TRUE(event->Set());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->Wait(WEBRTC_EVENT_INFINITE), kEventSignaled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(event->Wait(10), kEventTimeout);  // auto-reset by the first wait
  EXPECT_EQ(event->Wait(0), kEventTimeout);
}

TEST(EventWrapperTest, WaitReturnsWhenAnotherThreadSets) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event->Set();
  });
  EXPECT_EQ(event->Wait(10000), kEventSignaled);
  setter.join();
}

TEST(RWLockWrapperTest, ReadersShareAndWritersExclude) {
  std::unique_ptr<RWLockWrapper> lock(RWLockWrapper::CreateRWLock());
  ASSERT_NE(lock, nullptr);
  lock->AcquireLockShared();
  lock->AcquireLockShared();  // a second reader does not block
  lock->ReleaseLockShared();
  lock->ReleaseLockShared();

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
  EXPECT_EQ(counter, 40000);
}

TEST(FieldTrialAndMetricsTest, AlwaysEmpty) {
  EXPECT_EQ(field_trial::FindFullName("WebRTC-SendSideBwe-WithOverhead"), "");
  EXPECT_EQ(field_trial::FindFullName("WebRTC-VideoContentTypeExtension"), "");
  EXPECT_EQ(metrics::HistogramFactoryGetCounts("a", 1, 100, 50), nullptr);
  EXPECT_EQ(metrics::HistogramFactoryGetEnumeration("b", 10), nullptr);
  rtc::RaceChecker checker;
  rtc::internal::SequenceCheckerScope scope(&checker);
}

}  // namespace
}  // namespace webrtc
