#include "realtime/rtp_rtcp/process_thread_impl.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/time_utils.h"
#include "platform/thread/thread.h"

namespace webrtc_qos {
namespace {

// Records every wait; returns at once, or waits on a real event when `real`.
class RecordingEvent : public webrtc::EventWrapper {
 public:
  explicit RecordingEvent(bool real) : real_(real) {}
  bool Set() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++sets_;
    }
    if (real_) event_.Set();
    return true;
  }
  webrtc::EventTypeWrapper Wait(uint32_t max_time_ms) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(max_time_ms);
    }
    cv_.notify_all();
    if (!real_) return webrtc::kEventTimeout;
    return event_.Wait(static_cast<int>(max_time_ms)) ? webrtc::kEventSignaled
                                                      : webrtc::kEventTimeout;
  }
  // Blocks until `count` waits began.
  void AwaitWaits(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waits_.size() >= count; });
  }
  std::vector<uint32_t> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  int sets() {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }

 private:
  const bool real_;
  rtc::Event event_{false, false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> waits_;
  int sets_ = 0;
};

class FakeModule : public Module {
 public:
  // Answers `delays` in turn, the last one from then on.
  explicit FakeModule(std::vector<int64_t> delays, std::vector<std::string>* log = nullptr)
      : delays_(std::move(delays)), log_(log) {}
  int64_t TimeUntilNextProcess() override {
    ++asked;
    const int64_t d = delays_[std::min(next_, delays_.size() - 1)];
    return d;
  }
  void Process() override {
    ++processed;
    ++next_;
    if (log_) log_->push_back("process");
  }
  void ProcessThreadAttached(ProcessThread* thread) override { attached.push_back(thread); }

  int asked = 0;
  int processed = 0;
  std::vector<ProcessThread*> attached;

 private:
  std::vector<int64_t> delays_;
  size_t next_ = 0;
  std::vector<std::string>* log_;
};

class ProcessThreadTest : public ::testing::Test {
 protected:
  ProcessThreadTest() {
    clock_.SetTimeMillis(1000000);
    auto event = std::make_unique<RecordingEvent>(false);
    event_ = event.get();
    thread_ = std::make_unique<ProcessThreadImpl>("process_thread_test", std::move(event));
  }
  rtc::ScopedFakeClock clock_;
  RecordingEvent* event_;
  std::unique_ptr<ProcessThreadImpl> thread_;
};

TEST_F(ProcessThreadTest, IdlePassWaitsOneMinute) {
  EXPECT_TRUE(thread_->Process());
  EXPECT_EQ(std::vector<uint32_t>{60000}, event_->waits());
}

TEST_F(ProcessThreadTest, WaitFollowsTheEarliestModule) {
  FakeModule slow({1000}), fast({5});
  thread_->RegisterModule(&slow, RTC_FROM_HERE);
  thread_->RegisterModule(&fast, RTC_FROM_HERE);
  thread_->Process();
  EXPECT_EQ(0, fast.processed);
  clock_.AdvanceTimeMillis(5);
  thread_->Process();
  EXPECT_EQ(1, fast.processed);
  EXPECT_EQ(0, slow.processed);
  EXPECT_EQ((std::vector<uint32_t>{5, 5}), event_->waits());
}

TEST_F(ProcessThreadTest, ModuleRegisteredLaterIsAskedAtTheNextPassWhichFollowsAtOnce) {
  thread_->Process();
  FakeModule module({1000});
  const int sets = event_->sets();
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  EXPECT_EQ(sets + 1, event_->sets());  // ends the current wait
  EXPECT_EQ(0, module.asked);
  thread_->Process();
  EXPECT_EQ(1, module.asked);
  EXPECT_EQ(0, module.processed);
  EXPECT_EQ(1000u, event_->waits().back());
}

TEST_F(ProcessThreadTest, WakeUpRunsProcessEarly) {
  FakeModule module({1000});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Process();
  EXPECT_EQ(0, module.processed);
  thread_->WakeUp(&module);
  thread_->Process();
  EXPECT_EQ(1, module.processed);
}

TEST_F(ProcessThreadTest, TasksRunAfterDueModulesInPostingOrder) {
  std::vector<std::string> log;
  FakeModule module({0, 1000}, &log);
  thread_->PostTask(rtc::NewClosure([&] { log.push_back("task 1"); }));
  thread_->PostTask(rtc::NewClosure([&] { log.push_back("task 2"); }));
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Process();
  EXPECT_EQ((std::vector<std::string>{"process", "task 1", "task 2"}), log);
  thread_->Process();
  EXPECT_EQ(3u, log.size());
}

TEST_F(ProcessThreadTest, TaskMayPostAndWakeFromInside) {
  int runs = 0;
  thread_->PostTask(rtc::NewClosure([&] {
    ++runs;
    thread_->PostTask(rtc::NewClosure([&] { ++runs; }));
  }));
  thread_->Process();
  EXPECT_EQ(2, runs);
}

class WakingModule : public FakeModule {
 public:
  explicit WakingModule(ProcessThread* thread) : FakeModule({1000}), thread_(thread) {}
  void Process() override {
    FakeModule::Process();
    thread_->WakeUp(this);  // the lock is recursive
    thread_->PostTask(rtc::NewClosure([this] { ++tasks; }));
  }
  int tasks = 0;

 private:
  ProcessThread* const thread_;
};

TEST_F(ProcessThreadTest, ModuleMayWakeAndPostFromInsideProcess) {
  WakingModule module(thread_.get());
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->WakeUp(&module);
  thread_->Process();
  EXPECT_EQ(1, module.processed);
  EXPECT_EQ(1, module.tasks);
}

TEST_F(ProcessThreadTest, ModuleRegisteredTwiceRunsTwiceAndLeavesAtOnce) {
  FakeModule module({0, 0, 1000});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Process();
  EXPECT_EQ(2, module.processed);
  thread_->DeRegisterModule(&module);
  EXPECT_EQ(std::vector<ProcessThread*>{nullptr}, module.attached);
  clock_.AdvanceTimeMillis(5000);
  thread_->Process();
  EXPECT_EQ(2, module.processed);
}

TEST_F(ProcessThreadTest, NegativeDelayCountsAsZero) {
  FakeModule module({-50});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Process();
  thread_->Process();
  EXPECT_EQ(2, module.processed);
  EXPECT_TRUE(event_->waits().empty());  // nothing to wait for
}

TEST_F(ProcessThreadTest, StopBeforeStartDoesNothing) {
  FakeModule module({1000});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Stop();
  EXPECT_TRUE(module.attached.empty());
}

TEST_F(ProcessThreadTest, QueuedTasksAreDroppedUnrunAtDestruction) {
  int runs = 0;
  thread_->PostTask(rtc::NewClosure([&] { ++runs; }));
  thread_.reset();
  EXPECT_EQ(0, runs);
}

// A module that reports the thread it runs on.
class ProbeModule : public Module {
 public:
  int64_t TimeUntilNextProcess() override { return done_ ? 1000 : 0; }
  void Process() override {
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard<std::mutex> lock(mu_);
    stack_size = stack;
    name = plat::ThreadNameOf(plat::CurrentThreadId());
    done_ = true;
    cv_.notify_all();
  }
  void ProcessThreadAttached(ProcessThread* thread) override {
    std::lock_guard<std::mutex> lock(mu_);
    attached.push_back(thread);
  }
  void Await() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  size_t stack_size = 0;
  std::string name;
  std::vector<ProcessThread*> attached;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

TEST(ProcessThreadRunTest, RunsOnANamedThreadWithOneMebibyteStack) {
  ProcessThreadImpl thread("ZIDU_ModuleProcessThread");
  ProbeModule module;
  thread.RegisterModule(&module, RTC_FROM_HERE);
  thread.Start();
  module.Await();
  thread.Stop();
  EXPECT_EQ(rtc::PlatformThread::kStackSize, module.stack_size);
  EXPECT_EQ(1u << 20, module.stack_size);
  EXPECT_EQ("ZIDU_ModuleProcessThread", module.name);
  EXPECT_EQ((std::vector<ProcessThread*>{&thread, nullptr}), module.attached);
  thread.DeRegisterModule(&module);
}

TEST(ProcessThreadRunTest, WakeUpEndsTheIdleWait) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000);
  auto owned = std::make_unique<RecordingEvent>(true);
  RecordingEvent* event = owned.get();
  ProcessThreadImpl thread("ZIDU_PacerThread", std::move(owned));
  thread.Start();
  event->AwaitWaits(1);
  EXPECT_EQ(60000u, event->waits()[0]);
  FakeModule unregistered({1000});
  thread.WakeUp(&unregistered);
  // The woken pass waits again (an early extra pass is allowed).
  event->AwaitWaits(2);
  EXPECT_EQ(60000u, event->waits()[1]);
  thread.Stop();
}

TEST(ProcessThreadRunTest, StartAndStopAlternate) {
  ProcessThreadImpl thread("process_thread_test");
  int runs = 0;
  std::mutex mu;
  std::condition_variable cv;
  for (int round = 0; round < 3; ++round) {
    thread.Start();
    thread.Start();  // already running
    thread.PostTask(rtc::NewClosure([&] {
      std::lock_guard<std::mutex> lock(mu);
      ++runs;
      cv.notify_all();
    }));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return runs == round + 1; });
    lock.unlock();
    thread.Stop();
  }
  EXPECT_EQ(3, runs);
}

// On the real clock a 5 ms module keeps being called.
class CountingModule : public Module {
 public:
  int64_t TimeUntilNextProcess() override {
    return last_ms_ < 0 ? 0 : last_ms_ + 5 - rtc::TimeMillis();
  }
  void Process() override {
    last_ms_ = rtc::TimeMillis();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (times_ms.size() < 50) times_ms.push_back(last_ms_);
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> times_ms;

 private:
  int64_t last_ms_ = -1;
};

// A 5 ms module runs again and again on the real thread, never before its
// time. How soon the thread gets a core is the machine's business: the test
// waits for 50 calls however long a loaded machine takes.
TEST(ProcessThreadSerialIntegrationTest, FiveMillisecondModuleRunsAgainAtItsInterval) {
  ProcessThreadImpl thread("ZIDU_ModuleProcessThread");
  CountingModule module;
  thread.RegisterModule(&module, RTC_FROM_HERE);
  thread.Start();
  std::vector<int64_t> times;
  {
    std::unique_lock<std::mutex> lock(module.mu);
    module.cv.wait_for(lock, std::chrono::seconds(60), [&] { return module.times_ms.size() >= 50; });
    times = module.times_ms;
  }
  thread.Stop();
  thread.DeRegisterModule(&module);
  ASSERT_EQ(times.size(), 50u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 5) << "call " << i;
}

}  // namespace
}  // namespace webrtc_qos
