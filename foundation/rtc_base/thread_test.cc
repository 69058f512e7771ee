/*
 * Tests the thread class, its synchronous calls and the lower-level PlatformThread against real
 * threads. The registry is created during static initialization, so the test program's main thread
 * is the one it records as main. Races are made repeatable by holding a loop inside a task or a
 * destructor and polling until a send is seen in the queue. Waits that could hang on a failure are
 * mostly bounded, and the cases about refused calls also check that message data is deleted
 * exactly once.
 */
#include "foundation/rtc_base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/rtc_base/platform_thread.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "platform/thread/thread.h"

namespace rtc {
namespace {

// The registry's main thread is the test program's main thread.
const bool kRegistryMadeOnMain = (ThreadRegistry::Instance(), true);

// The counter lives outside the object, so a test can still read it after the data is gone, and a
// second deletion would show as 2.
struct CountedData : MessageData {
  explicit CountedData(std::atomic<int>* d) : deleted(d) {}
  ~CountedData() override { ++*deleted; }
  std::atomic<int>* deleted;
};

struct OrderHandler : MessageHandler {
  void OnMessage(Message* msg) override {
    ids.push_back(msg->msg_id);
    // A handler that is called owns the message data. Send deletes it just when the handler will
    // not run.
    delete msg->data;
  }
  std::vector<uint32_t> ids;
};

// Polls each millisecond and gives up after ten seconds, so a condition that stays false fails the
// test instead of hanging it.
bool WaitUntil(const std::function<bool()>& done) {
  auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadTest, CurrentIsTheWrappedMainThreadOnMainAndNullElsewhere) {
  ASSERT_TRUE(kRegistryMadeOnMain);
  Thread* main = Thread::Current();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Thread::Current(), main);
  EXPECT_TRUE(main->IsCurrent());
  EXPECT_FALSE(main->IsOwned());
  EXPECT_FALSE(main->Start());
  // A non-null starting value, so that the null seen later must have come from the call. The
  // pointer is compared but not dereferenced.
  Thread* elsewhere = reinterpret_cast<Thread*>(1);
  std::thread([&] { elsewhere = Thread::Current(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
}

TEST(ThreadTest, SecondStartFailsAndRunningThreadIsRegistered) {
  Thread t;
  ASSERT_TRUE(t.SetName("rtc_thread_test_worker", nullptr));
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(t.Start());
  EXPECT_FALSE(t.SetName("other", nullptr));
  uint32_t id = t.Invoke<uint32_t>(RTC_FROM_HERE, [] { return CurrentThreadId(); });
  EXPECT_EQ(ThreadRegistry::Instance()->RunningThreadName(id), "rtc_thread_test_worker");
  // The name has 22 characters, more than the 15 that Linux keeps for a thread, so this also
  // checks that the platform layer finds the whole name.
  EXPECT_EQ(plat::ThreadNameOf(static_cast<pid_t>(id)), "rtc_thread_test_worker");
  EXPECT_TRUE(t.Invoke<bool>(RTC_FROM_HERE, [&] { return Thread::Current() == &t; }));
  t.Stop();
  // Stop joins the thread, and PreRun removes the id before it returns, so the entry is gone by
  // now without any polling.
  EXPECT_EQ(ThreadRegistry::Instance()->RunningThreadName(id), "");
  // A stopped thread may start again.
  EXPECT_TRUE(t.Start());
  EXPECT_EQ(t.Invoke<int>(RTC_FROM_HERE, [] { return 5; }), 5);
}

TEST(ThreadTest, SetNameAppendsPointerTextCutTo15Characters) {
  Thread t;
  ASSERT_TRUE(t.SetName("AudioDeviceModule", nullptr));
  EXPECT_EQ(t.name(), "AudioDeviceModule");
  int object = 0;
  ASSERT_TRUE(t.SetName("Thread", &object));
  char full[64];
  std::snprintf(full, sizeof(full), " 0x%p", static_cast<void*>(&object));
  // "Thread" is 6 characters and is not cut; the limit of 15 applies to the appended part alone.
  EXPECT_EQ(t.name(), "Thread" + std::string(full).substr(0, 15));
  // The first 0x comes from the format string, the second from %p.
  EXPECT_EQ(t.name().substr(6, 5), " 0x0x");
}

TEST(ThreadTest, SendToTheCallingThreadRunsInline) {
  OrderHandler h;
  Thread* main = Thread::Current();
  EXPECT_TRUE(main->Send(RTC_FROM_HERE, &h, 4));
  EXPECT_EQ(h.ids, (std::vector<uint32_t>{4}));

  Thread t;
  ASSERT_TRUE(t.Start());
  // The outer call runs on t, so the inner Send finds itself on its own thread and calls the
  // handler directly. Queued instead, it would wait for the loop that is busy running it.
  bool inline_ran = t.Invoke<bool>(RTC_FROM_HERE, [&] {
    OrderHandler inner;
    t.Send(RTC_FROM_HERE, &inner, 9);
    return inner.ids == std::vector<uint32_t>{9};
  });
  EXPECT_TRUE(inline_ran);
}

TEST(ThreadTest, SendIsOrderedAgainstPostsByIssueTime) {
  Thread t;
  ASSERT_TRUE(t.Start());
  OrderHandler h;
  Event gate(true, false);
  // Holds the loop so that the next three messages pile up and their order is decided by issue
  // time alone.
  t.PostFunctor(RTC_FROM_HERE, [&] { gate.Wait(Event::kForever); });
  t.Post(RTC_FROM_HERE, &h, 1);
  std::thread sender([&] { EXPECT_TRUE(t.Send(RTC_FROM_HERE, &h, 2)); });
  uint32_t ref;
  // Message 3 may be posted only after the send is in the queue; otherwise 3 could be issued
  // before 2.
  ASSERT_TRUE(WaitUntil([&] { return t.PeekSendMessageRef(&ref); }));
  t.Post(RTC_FROM_HERE, &h, 3);
  gate.Set();
  sender.join();
  // The sender returns once 2 has run, when 3 may still be pending. This call is issued after 3
  // and so returns after it.
  t.Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(h.ids, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(ThreadTest, TwoThreadsInvokingEachOtherBothComplete) {
  Thread a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> arrived{0};
    Event done_a(true, false), done_b(true, false);
    auto body = [&](Thread* other, Event* done, int value) {
      return [&arrived, other, done, value] {
        // Both bodies wait until the count is 2, so each loop is busy inside a task when it calls
        // the other. Neither call could finish unless a waiting Send also served the calls coming
        // back from its target.
        ++arrived;
        while (arrived.load() < 2) std::this_thread::yield();
        // Thread a asks b for 1 while b asks a for 2, so a mixed-up result leaves an event unset
        // and the wait below times out.
        int got = other->Invoke<int>(RTC_FROM_HERE, [value] { return value; });
        if (got == value) done->Set();
      };
    };
    a.PostFunctor(RTC_FROM_HERE, body(&b, &done_a, 1));
    b.PostFunctor(RTC_FROM_HERE, body(&a, &done_b, 2));
    ASSERT_TRUE(done_a.Wait(5000)) << round;
    ASSERT_TRUE(done_b.Wait(5000)) << round;
  }
}

TEST(ThreadTest, InvokeFromAPlainThreadUsesATemporaryThreadObject) {
  Thread t;
  ASSERT_TRUE(t.Start());
  int got = 0;
  Thread* after = reinterpret_cast<Thread*>(1);
  std::thread plain([&] {
    got = t.Invoke<int>(RTC_FROM_HERE, [] { return 77; });
    after = Thread::Current();
  });
  plain.join();
  EXPECT_EQ(got, 77);
  EXPECT_EQ(after, nullptr);  // the temporary binding is gone
}

TEST(ThreadTest, SendToQuittingThreadDeletesDataAndReportsFailure) {
  Thread t;
  ASSERT_TRUE(t.Start());
  // Quit without Join: the object still counts as running, and Send must refuse on the quit state
  // alone.
  t.Quit();
  OrderHandler h;
  std::atomic<int> deleted{0};
  EXPECT_FALSE(t.Send(RTC_FROM_HERE, &h, 1, new CountedData(&deleted)));
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(h.ids.empty());

  bool ran = false;
  std::optional<int> r = t.TryInvoke<int>(RTC_FROM_HERE, [&] {
    ran = true;
    return 3;
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(ran);

  // Capture starts after TryInvoke, so the single warning expected below belongs to Invoke.
  LogCapture log(LS_WARNING);
  EXPECT_EQ(t.Invoke<int>(RTC_FROM_HERE, [&] {
    ran = true;
    // Differs from the 0 that int{} gives, so the result also shows that the functor was skipped.
    return 3;
  }), 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(log.Count("Invoke on a quitting thread did not run"), 1u);
}

// A send queued while the loop makes its last pass (past its last look at
// the sends) is released when the loop ends, not when the object goes.
TEST(ThreadTest, SendQueuedAsTheLoopEndsReturnsAtOnce) {
  auto t = std::make_unique<Thread>();
  ASSERT_TRUE(t->Start());
  // Disposal runs inside the loop's last pass: hold the loop there.
  struct Blocking : MessageData {
    Blocking(Event* in, Event* release) : in(in), release(release) {}
    ~Blocking() override {
      in->Set();
      release->Wait(Event::kForever);
    }
    Event* in;
    Event* release;
  };
  Event in_dispose(false, false), release(false, false);
  t->Post(RTC_FROM_HERE, nullptr, MQID_DISPOSE, new Blocking(&in_dispose, &release));
  // From here the loop is known to be inside the destructor, with no chance to pick up a send
  // until it is released.
  ASSERT_TRUE(in_dispose.Wait(10000));

  OrderHandler h;
  std::atomic<int> deleted{0};
  std::promise<bool> sent;
  std::future<bool> result = sent.get_future();
  std::thread sender([&] { sent.set_value(t->Send(RTC_FROM_HERE, &h, 1, new CountedData(&deleted))); });
  uint32_t ref;
  // The send must be queued before Quit, or it would be refused on entry and the release of a
  // waiting sender would go untested.
  ASSERT_TRUE(WaitUntil([&] { return t->PeekSendMessageRef(&ref); }));
  t->Quit();
  release.Set();
  // A bounded wait, with the verdict kept for later: the sender has to be joined before any check
  // may leave the test.
  const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  t.reset();  // releases a sender still waiting
  sender.join();
  EXPECT_TRUE(returned) << "the send waited for the thread object's destruction";
  EXPECT_FALSE(result.get());
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(h.ids.empty());
}

TEST(ThreadTest, SendToAThreadWhoseLoopHasEndedIsRefused) {
  struct ShortRun : Thread {
    void Run() override {}  // ends at once, without quitting
  };
  auto t = std::make_unique<ShortRun>();
  ASSERT_TRUE(t->Start());
  // Join returns after PreRun has closed the sends. Quit was not called, so the refusal has to
  // come from sends_closed_.
  t->Join();
  OrderHandler h;
  std::atomic<int> deleted{0};
  std::promise<bool> sent;
  std::future<bool> result = sent.get_future();
  std::thread sender([&] { sent.set_value(t->Send(RTC_FROM_HERE, &h, 1, new CountedData(&deleted))); });
  const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  t.reset();
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(h.ids.empty());
}

TEST(ThreadTest, TryInvokeOnARunningThreadHasTheResult) {
  Thread t;
  ASSERT_TRUE(t.Start());
  std::optional<std::string> r =
      t.TryInvoke<std::string>(RTC_FROM_HERE, [] { return std::string("ok"); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "ok");
}

TEST(ThreadTest, DelayedPostsRunOnTheThread) {
  Thread t;
  ASSERT_TRUE(t.Start());
  Event done(true, false);
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran_at;
  struct H : MessageHandler {
    void OnMessage(Message*) override {
      *at = std::chrono::steady_clock::now();
      done->Set();
    }
    std::chrono::steady_clock::time_point* at;
    Event* done;
  } h;
  h.at = &ran_at;
  h.done = &done;
  // A post made at 100.9 ms reads the time as 100 and is due at 130, just 29.1 ms later.
  t.PostDelayed(RTC_FROM_HERE, 30, &h, 1);
  ASSERT_TRUE(done.Wait(5000));
  // Due times are whole milliseconds, so allow one below the delay.
  EXPECT_GE(ran_at - start, std::chrono::milliseconds(29));
}

TEST(ThreadTest, ProcessMessagesWithATimeOutReturnsWhenTheTimeIsUp) {
  Thread* main = Thread::Current();
  auto start = std::chrono::steady_clock::now();
  // True means the time ran out; a quitting queue would give false.
  EXPECT_TRUE(main->ProcessMessages(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

// Scheduler hooks that record the applied priority.
int g_min = 0, g_max = 0, g_applied = -1;
int FakeMin(int) { return g_min; }
int FakeMax(int) { return g_max; }
// Returning 0 reports success as pthread_setschedparam does, without touching the real scheduler.
int RecordParam(pthread_t, int, const sched_param* p) {
  g_applied = p->sched_priority;
  return 0;
}

// Returning true asks to be called again; the sleep keeps that loop from spinning.
bool Idle(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

TEST(PlatformThreadTest, PriorityTableThroughTheSchedulerSeam) {
  PlatformThread t(&Idle, nullptr, "prio_test");
  t.Start();
  SchedulerHooks hooks;
  hooks.priority_min = &FakeMin;
  hooks.priority_max = &FakeMax;
  hooks.set_param = &RecordParam;
  PlatformThread::SetSchedulerHooksForTesting(hooks);

  // g_applied is reset to -1 so that an unchanged value proves the priority setter was not called.
  g_min = 1, g_max = 3, g_applied = -1;  // a range of exactly 2
  EXPECT_FALSE(t.SetPriority(kNormalPriority));
  EXPECT_EQ(g_applied, -1);

  // Of the expected values, 16 is min + 1, while 44, 45 and 46 lie three, two and one below the
  // max of 47.
  g_min = 15, g_max = 47;
  struct Case {
    ThreadPriority priority;
    int expected;
  } cases[] = {{kLowPriority, 16},     {kNormalPriority, 30},   {kHighPriority, 44},
               {kHighestPriority, 45}, {kRealtimePriority, 46}};
  for (const auto& c : cases) {
    EXPECT_TRUE(t.SetPriority(c.priority));
    EXPECT_EQ(g_applied, c.expected) << c.priority;
  }
  g_min = 10, g_max = 13;  // high and highest fall back to min + 1 when too close
  // Three below 13 would be 10, which is under min + 1, so 11 is expected. Two below is 11
  // already.
  EXPECT_EQ(PlatformThread::FifoPriority(kHighPriority, 10, 13), 11);
  EXPECT_EQ(PlatformThread::FifoPriority(kHighestPriority, 10, 13), 11);
  // POSIX reports a failed priority query as -1, and that value is expected back unchanged.
  EXPECT_EQ(PlatformThread::FifoPriority(kNormalPriority, -1, 99), -1);
  // The hooks are set on the class, not on t, so they are put back before the real scheduler is
  // tried.
  PlatformThread::ResetSchedulerHooksForTesting();
  // The real system may refuse without CAP_SYS_NICE; either answer is fine.
  (void)t.SetPriority(kNormalPriority);
  t.Stop();
}

struct StackProbe {
  std::atomic<size_t> stack{0};
  std::atomic<int> calls{0};
  std::string name;
};

bool ProbeStack(void* obj) {
  auto* probe = static_cast<StackProbe*>(obj);
  // The first call measures. The count is then 1, 2 and 3 after successive calls, so the third
  // returns false and the function runs three times.
  if (probe->calls++ == 0) {
    pthread_attr_t attr;
    // This fills attr with the running thread's actual attributes, which have to be destroyed
    // after use.
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    // A plain string without a lock: it is written in the first call, and the test reads it after
    // Stop.
    probe->name = plat::CurrentThreadName();
    probe->stack = size;
  }
  return probe->calls < 3;
}

TEST(PlatformThreadTest, RunsWithAOneMebibyteStackUntilTheFunctionReturnsFalse) {
  StackProbe probe;
  PlatformThread t(&ProbeStack, &probe, "stack_probe_thread");
  t.Start();
  EXPECT_TRUE(t.IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return probe.calls.load() >= 3; }));
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  // 0x100000 is 1,048,576 bytes.
  EXPECT_EQ(probe.stack.load(), 0x100000u);
  EXPECT_EQ(probe.calls.load(), 3);
  EXPECT_EQ(probe.name, "stack_probe_thread");
  PlatformThread unnamed(&Idle, nullptr, nullptr);
  EXPECT_EQ(unnamed.name(), "webrtc");
}

TEST(PlatformThreadTest, StopEndsALoopingThreadAndItCanStartAgain) {
  std::atomic<int> calls{0};
  // Without captures the lambda converts to a plain function pointer, so the counter travels
  // through the object argument. It keeps returning true, leaving Stop to end the thread.
  auto fn = [](void* obj) {
    ++*static_cast<std::atomic<int>*>(obj);
    return true;
  };
  PlatformThread t(fn, &calls, "looping");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    t.Start();
    EXPECT_TRUE(t.IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > 10; }));
    t.Stop();
    EXPECT_FALSE(t.IsRunning());
    // Reset after Stop, when no call is counting, so the second round has to pass 10 by itself.
    calls = 0;
  }
}

}  // namespace
}  // namespace rtc
