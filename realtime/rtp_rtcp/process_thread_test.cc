/*
 * Checks the module loop in two ways. The fixture tests call Process directly on the test's own
 * thread, with a fake clock and an event that returns at once, so the length of each requested
 * wait can be compared exactly. The run tests start a real worker and meet it through condition
 * variables or the number of waits begun. The last test uses the real clock and judges a recorded
 * timeline of calls and waits.
 */
#include "realtime/rtp_rtcp/process_thread_impl.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/system_wrappers/event_wrapper.h"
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
      // Stored and announced before blocking, so AwaitWaits can return while the worker is still
      // inside this wait.
      waits_.push_back(max_time_ms);
    }
    cv_.notify_all();
    // Returning at once lets a test run pass after pass without sleeping.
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
  // Resets itself after releasing a wait and starts unset; a Set that comes before the wait is
  // kept and ends that wait at once.
  rtc::Event event_{false, false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> waits_;
  int sets_ = 0;
};

// A scripted module that counts its calls. The script moves on in Process, not when the delay is
// asked for, so repeated questions between two calls get the same answer.
class FakeModule : public Module {
 public:
  // Answers `delays` in turn, the last one from then on.
  explicit FakeModule(std::vector<int64_t> delays, std::vector<std::string>* log = nullptr)
      : delays_(std::move(delays)), log_(log) {}
  int64_t TimeUntilNextProcess() override {
    ++asked;
    // With {0, 1000} the answer is 0 before the first Process and 1000 after it; the clamp holds
    // the index at 1 from then on. The list must not be empty, since size() - 1 would wrap around.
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
    // The raw pointer is taken before ownership moves to the thread object, and is valid only as
    // long as that object lives.
    event_ = event.get();
    thread_ = std::make_unique<ProcessThreadImpl>("process_thread_test", std::move(event));
  }
  // Declared first, so the fake clock is in place before the thread object is built and is removed
  // after it is destroyed.
  rtc::ScopedFakeClock clock_;
  RecordingEvent* event_;
  std::unique_ptr<ProcessThreadImpl> thread_;
};

// Without modules the checkpoint stays at now + 60000, and as the fake clock stands still the
// whole minute is asked for.
TEST_F(ProcessThreadTest, IdlePassWaitsOneMinute) {
  EXPECT_TRUE(thread_->Process());
  EXPECT_EQ(std::vector<uint32_t>{60000}, event_->waits());
}

// The first pass sets the calls to 1001000 and 1000005 and waits 5 ms. At 1000005 only the fast
// module is due; its next call moves to 1000010, which gives the second wait of 5.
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
  // The module's 1000 ms is nearer than the idle minute, so it sets the wait.
  EXPECT_EQ(1000u, event_->waits().back());
}

// The clock does not move between the passes, so only the mark left by WakeUp can make the module
// due.
TEST_F(ProcessThreadTest, WakeUpRunsProcessEarly) {
  FakeModule module({1000});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Process();
  EXPECT_EQ(0, module.processed);
  thread_->WakeUp(&module);
  thread_->Process();
  EXPECT_EQ(1, module.processed);
}

// The tasks are posted before the module is registered, yet the module comes first because a pass
// calls modules before it drains the queue. In the second pass the module answers 1000 and the
// queue is empty, so the log stays at three entries.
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

// The inner task is queued while the outer one runs, and the same draining loop picks it up: one
// pass gives two runs.
TEST_F(ProcessThreadTest, TaskMayPostAndWakeFromInside) {
  int runs = 0;
  thread_->PostTask(rtc::NewClosure([&] {
    ++runs;
    thread_->PostTask(rtc::NewClosure([&] { ++runs; }));
  }));
  thread_->Process();
  EXPECT_EQ(2, runs);
}

// Calls back into its thread from Process, while the pass holds the lock on that same thread; a
// lock that could not be taken twice would hang here.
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
  // The queue is drained after the modules, so the task posted by the module runs within the same
  // pass.
  EXPECT_EQ(1, module.tasks);
}

// Both entries find a delay of 0 in the first pass, so the script reaches 1000 after two calls.
// The 5 seconds that follow would make a leftover entry due. The single null comes from
// deregistering, as a thread that is not started attaches nothing.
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

// A delay of -50 makes the module due now, after its call as well, so the time left is 0 and the
// pass skips the wait.
TEST_F(ProcessThreadTest, NegativeDelayCountsAsZero) {
  FakeModule module({-50});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Process();
  thread_->Process();
  EXPECT_EQ(2, module.processed);
  EXPECT_TRUE(event_->waits().empty());  // nothing to wait for
}

// Without a worker Stop returns early and does not send the detach call with null.
TEST_F(ProcessThreadTest, StopBeforeStartDoesNothing) {
  FakeModule module({1000});
  thread_->RegisterModule(&module, RTC_FROM_HERE);
  thread_->Stop();
  EXPECT_TRUE(module.attached.empty());
}

// The loop never ran, so the task is still queued when the thread object is destroyed and goes
// with the queue.
TEST_F(ProcessThreadTest, QueuedTasksAreDroppedUnrunAtDestruction) {
  int runs = 0;
  thread_->PostTask(rtc::NewClosure([&] { ++runs; }));
  thread_.reset();
  EXPECT_EQ(0, runs);
}

// A module that reports the thread it runs on.
class ProbeModule : public Module {
 public:
  // Due at once until the first call. Reading done_ without the lock works because the worker
  // makes both this call and the write in Process.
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
    // Set last and under the lock, so a test that returns from Await sees the stack size and the
    // name.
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
  // Registering before Start attaches nothing; Start adds the thread and Stop the null. The check
  // has to come before DeRegisterModule, which adds another null.
  EXPECT_EQ((std::vector<ProcessThread*>{&thread, nullptr}), module.attached);
  thread.DeRegisterModule(&module);
}

// The fake clock stands still, so each pass asks for the full 60000 ms, while the event really
// blocks. A second wait therefore begins without a minute passing only if something set the event.
TEST(ProcessThreadRunTest, WakeUpEndsTheIdleWait) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000);
  auto owned = std::make_unique<RecordingEvent>(true);
  RecordingEvent* event = owned.get();
  ProcessThreadImpl thread("ZIDU_PacerThread", std::move(owned));
  thread.Start();
  event->AwaitWaits(1);
  EXPECT_EQ(60000u, event->waits()[0]);
  // Matches no entry, so no module becomes due; WakeUp still sets the event, and that alone ends
  // the wait.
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
    // Waiting for this round's task before Stop keeps the count exact, because Stop does not drain
    // the queue.
    cv.wait(lock, [&] { return runs == round + 1; });
    lock.unlock();
    thread.Stop();
  }
  EXPECT_EQ(3, runs);
}

// On the real clock a 5 ms module keeps being called. Its calls and the
// thread's waits are written into one timeline (both happen on the thread).
class CountingModule : public Module {
 public:
  static constexpr size_t kCalls = 50;
  struct Entry {
    bool call = false;
    int64_t ms = 0;         // a call: when; a wait: how long it asked for
    bool ran_out = false;   // a wait: ended by its time, not by a wake-up
  };
  int64_t TimeUntilNextProcess() override {
    // Counted from the start of the last call: with that at 100, the answer is 3 at 102 and -2 at
    // 107, which means due now. Before the first call it is 0.
    return last_ms_ < 0 ? 0 : last_ms_ + 5 - rtc::TimeMillis();
  }
  void Process() override {
    last_ms_ = rtc::TimeMillis();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recording ends after 50 calls, though the thread goes on calling until it is stopped.
      if (calls_ < kCalls) {
        timeline.push_back({true, last_ms_, false});
        ++calls_;
      }
    }
    cv.notify_all();
  }
  void NoteWait(uint32_t asked_ms, bool ran_out) {
    std::lock_guard<std::mutex> lock(mu);
    // Waits before the first and after the last recorded call are left out, so the timeline starts
    // with a call and, once complete, ends with one.
    if (calls_ > 0 && calls_ < kCalls) timeline.push_back({false, asked_ms, ran_out});
  }
  // Takes no lock itself: the caller must hold mu, as the predicate of a wait on cv does.
  bool Done() const { return calls_ >= kCalls; }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> timeline;

 private:
  int64_t last_ms_ = -1;
  size_t calls_ = 0;
};

// The thread's real wake-up event, each wait noted in the module's timeline.
class NotingEvent : public webrtc::EventWrapper {
 public:
  explicit NotingEvent(CountingModule* module) : module_(module), event_(webrtc::EventWrapper::Create()) {}
  bool Set() override { return event_->Set(); }
  webrtc::EventTypeWrapper Wait(uint32_t max_time_ms) override {
    const webrtc::EventTypeWrapper result = event_->Wait(max_time_ms);
    // Noted after the wait, when its outcome is known; it still precedes the call it leads to, as
    // both happen on the worker.
    module_->NoteWait(max_time_ms, result == webrtc::kEventTimeout);
    return result;
  }

 private:
  CountingModule* const module_;
  std::unique_ptr<webrtc::EventWrapper> event_;
};

// A 5 ms module runs again and again on the real thread, never before its
// time, and the thread never sleeps past it: every wait asks for at most
// 5 ms and a wait that runs out is followed by a call. How soon the thread
// gets a core is the machine's business: the test waits for 50 calls however
// long a loaded machine takes, and only the median gap, a fraction of a
// second whatever the load, bounds the wall time.
TEST(ProcessThreadSerialIntegrationTest, FiveMillisecondModuleRunsAgainAtItsInterval) {
  // Declared before the thread, so it outlives the worker and the event that points to it.
  CountingModule module;
  ProcessThreadImpl thread("ZIDU_ModuleProcessThread", std::make_unique<NotingEvent>(&module));
  thread.RegisterModule(&module, RTC_FROM_HERE);
  thread.Start();
  std::vector<CountingModule::Entry> timeline;
  {
    std::unique_lock<std::mutex> lock(module.mu);
    // If the time limit passes first, the timeline is short and the count check below fails.
    module.cv.wait_for(lock, std::chrono::seconds(120), [&] { return module.Done(); });
    timeline = module.timeline;
  }
  thread.Stop();
  thread.DeRegisterModule(&module);

  std::vector<int64_t> gaps;
  int64_t last_call = -1;
  int ran_out_since_call = 0;
  for (size_t i = 0; i < timeline.size(); ++i) {
    const CountingModule::Entry& e = timeline[i];
    if (!e.call) {
      EXPECT_LE(e.ms, 5) << "entry " << i << ": the thread sleeps past the module's time";
      // Adds 1 for a wait that ran out and 0 for one that was woken, so wake-ups may occur in any
      // number between two calls.
      ran_out_since_call += e.ran_out;
      EXPECT_LE(ran_out_since_call, 1) << "entry " << i << ": a wait ran out and the module was not called";
      continue;
    }
    if (last_call >= 0) {
      EXPECT_GE(e.ms - last_call, 5) << "entry " << i << ": called early";
      gaps.push_back(e.ms - last_call);
    }
    last_call = e.ms;
    ran_out_since_call = 0;
  }
  // 50 calls leave 49 gaps. Stopping here on a mismatch also keeps an empty list from being
  // indexed below.
  ASSERT_EQ(gaps.size() + 1, CountingModule::kCalls);
  // Puts the median of the 49 gaps at index 24 without sorting the rest.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 250) << "median gap between calls, ms";
}

}  // namespace
}  // namespace webrtc_qos
