/*
 * Runs the worker pool, a lone task worker, the pointer list and the event primitive on real
 * threads and checks counts, order and teardown. A pool test takes a reference, queues Task
 * objects that count their own callbacks, polls those counters with WaitFor and then drops the
 * reference, which joins the workers before the final counts are read. Gate keeps a worker inside
 * a task so that queue states hold still while they are checked. The worker number is process-wide
 * state, so the fixture resets it around each pool test and expects no reference or pool thread to
 * be left over.
 */
#include "codec/h264/common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace {

using VaroCommon::CVaroList;
using VaroCommon::CVaroThreadPool;
using VaroCommon::IVaroTask;
using VaroCommon::IVaroTaskSink;

// Threads of this process that belong to a pool (workers and dispatchers
// name themselves first thing). Sanitizer runtimes add threads of their own,
// so the whole /proc/self/task count is not compared.
int TaskCount() {
  int n = 0;
  // Both names have 15 characters, the longest a Linux thread name can be, so the kernel's copy is
  // not cut and whole strings can be compared.
  for (const auto& name : test_support::KernelThreadNames()) n += name == "CVaroTaskThread" || name == "CVaroThreadPool";
  return n;
}

// Waits up to 10 s for `done`.
template <typename F>
bool WaitFor(F done) {
  // The steady clock keeps the limit unaffected by changes of the system time. The condition is
  // tested before the deadline, so a result that is already there returns without a sleep.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that tasks may block on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate lets a task that arrives after Open pass straight through, and sends a
    // spurious wake-up back to waiting.
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Counts what happens to it; optionally records its start order and blocks.
class Task : public IVaroTask, public IVaroTaskSink {
 public:
  // The task is its own sink, so the pool's reports land in the same object as the execution
  // count. Pass order and starts together: Execute checks starts alone before it uses both.
  explicit Task(int id = 0, std::atomic<int>* order = nullptr, std::vector<int>* starts = nullptr, Gate* gate = nullptr)
      : IVaroTask(nullptr), id_(id), order_(order), starts_(starts), gate_(gate) {
    SetSink(this);
  }
  int32_t Execute() override {
    // fetch_add hands each start its own slot, so concurrent tasks never write the same element;
    // starts needs one element per execution.
    if (starts_) (*starts_)[static_cast<size_t>(order_->fetch_add(1))] = id_;
    // Set before the gate, so a test that sees it knows a worker is occupied by this task.
    started.store(true);
    if (gate_) gate_->Wait();
    executes.fetch_add(1);
    return 0;
  }
  int32_t OnTaskExecuted() override {
    executed.fetch_add(1);
    return 0;
  }
  int32_t OnTaskCancelled() override {
    cancelled.fetch_add(1);
    return 0;
  }
  // executes is raised inside Execute, executed by the pool's report after Execute has returned.
  // Waiting for executed therefore also guarantees that executes is up to date.
  std::atomic<int> executes{0}, executed{0}, cancelled{0};
  std::atomic<bool> started{false};

 private:
  int id_;
  std::atomic<int>* order_;
  std::vector<int>* starts_;
  Gate* gate_;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = TaskCount();
    // Tests change the worker number, so each starts again from 4. The call returns -1 while a
    // pool is referenced, which exposes a leak from an earlier test.
    ASSERT_EQ(CVaroThreadPool::SetThreadNum(4), 0) << "a pool is still referenced";
  }
  void TearDown() override {
    // Succeeds only if the test gave back every reference it took.
    EXPECT_EQ(CVaroThreadPool::SetThreadNum(4), 0);
    EXPECT_TRUE(WaitFor([&] { return TaskCount() == baseline_; }));
  }
  int baseline_ = 0;  // pool threads left by nothing: always 0
};

TEST_F(ThreadPoolTest, ThreadNumberRules) {
  // Zero and negative numbers are accepted but stored as 1, so a pool has at least one worker.
  EXPECT_EQ(CVaroThreadPool::SetThreadNum(0), 0);
  EXPECT_EQ(CVaroThreadPool::GetThreadNum(), 1);
  EXPECT_EQ(CVaroThreadPool::SetThreadNum(-5), 0);
  EXPECT_EQ(CVaroThreadPool::GetThreadNum(), 1);
  EXPECT_EQ(CVaroThreadPool::SetThreadNum(8), 0);
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  // Init puts each worker in the idle list before AddReference returns, so the count is exact
  // without polling.
  EXPECT_EQ(pool->GetIdleThreadNum(), 8);
  EXPECT_EQ(TaskCount(), baseline_ + 9);  // workers and the dispatcher
  // Refused while a reference is held, because teardown compares the idle count with this number;
  // the stored 8 must survive.
  EXPECT_EQ(CVaroThreadPool::SetThreadNum(2), -1);
  EXPECT_EQ(CVaroThreadPool::GetThreadNum(), 8);
  EXPECT_EQ(pool->GetIdleThreadNum(), 8);
  pool->RemoveInstance();
}

TEST_F(ThreadPoolTest, ReferencesShareOnePoolAndLastRemovalEndsIt) {
  CVaroThreadPool* a = CVaroThreadPool::AddReference();
  CVaroThreadPool* b = CVaroThreadPool::AddReference();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Four workers and one dispatcher; the second reference added no threads.
  EXPECT_EQ(TaskCount(), baseline_ + 5);
  a->RemoveInstance();
  // The count went from 2 to 1, so the pool must still be whole.
  EXPECT_EQ(TaskCount(), baseline_ + 5);
  b->RemoveInstance();
  // No polling here: the last removal joins the workers and the dispatcher before it returns.
  EXPECT_EQ(TaskCount(), baseline_);
  CVaroThreadPool* c = CVaroThreadPool::AddReference();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(TaskCount(), baseline_ + 5);
  Task t;
  EXPECT_EQ(c->QueueTask(&t), 0);
  EXPECT_TRUE(WaitFor([&] { return t.executed.load() == 1; }));
  c->RemoveInstance();
}

TEST_F(ThreadPoolTest, EveryTaskRunsOnceWithFourWorkers) {
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  constexpr int kTasks = 10000;
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_unique<Task>(i));
  for (auto& t : tasks) ASSERT_EQ(pool->QueueTask(t.get()), 0);
  // The wait has to come before the removal, which would cancel tasks still in the queue.
  EXPECT_TRUE(WaitFor([&] {
    for (auto& t : tasks)
      if (t->executed.load() == 0) return false;
    return true;
  }));
  // With the workers joined, a second run of a task could no longer arrive after the counts below
  // are read.
  pool->RemoveInstance();
  for (auto& t : tasks) {
    EXPECT_EQ(t->executes.load(), 1);
    EXPECT_EQ(t->executed.load(), 1);
    EXPECT_EQ(t->cancelled.load(), 0);
  }
}

// Tasks queued from several threads at once, while the workers take waiting
// tasks themselves as they finish: each runs and is reported exactly once,
// and none is left waiting (run under ThreadSanitizer too).
TEST_F(ThreadPoolTest, TasksQueuedFromSeveralThreadsAllRun) {
  // Two workers against four producers let tasks pile up, which drives the path where a finishing
  // worker takes the next one itself.
  ASSERT_EQ(CVaroThreadPool::SetThreadNum(2), 0);
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  constexpr int kProducers = 4, kEach = 3000;
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < kProducers * kEach; ++i) tasks.push_back(std::make_unique<Task>(i));
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer owns a separate range, for example 3000 to 5999 for p = 1, so a refusal
      // cannot come from a duplicate.
      for (int i = p * kEach; i < (p + 1) * kEach; ++i) {
        if (pool->QueueTask(tasks[static_cast<size_t>(i)].get()) != 0) refused.fetch_add(1);
        // Gives up the time slice now and then to vary how the producers interleave.
        if (i % 7 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(WaitFor([&] {
    for (auto& t : tasks)
      if (t->executed.load() == 0) return false;
    return true;
  })) << pool->GetWaitedTaskNum() << " tasks still waiting";
  pool->RemoveInstance();
  for (auto& t : tasks) {
    EXPECT_EQ(t->executes.load(), 1);
    EXPECT_EQ(t->executed.load(), 1);
  }
}

TEST_F(ThreadPoolTest, WaitingTasksLeaveInQueueingOrder) {
  // With a single worker, tasks start one after another, so the start order shows the queueing
  // order directly.
  ASSERT_EQ(CVaroThreadPool::SetThreadNum(1), 0);
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  constexpr int kTasks = 10000;
  std::atomic<int> order{0};
  // A slot still at -1 at the end would mean that fewer tasks started than were queued.
  std::vector<int> starts(kTasks, -1);
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_unique<Task>(i, &order, &starts));
  for (auto& t : tasks) ASSERT_EQ(pool->QueueTask(t.get()), 0);
  // The last task queued leaves the queue last, so its report implies that the others have run.
  EXPECT_TRUE(WaitFor([&] { return tasks.back()->executed.load() == 1; }));
  pool->RemoveInstance();
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(starts[static_cast<size_t>(i)], i);
}

TEST_F(ThreadPoolTest, SameWaitingTaskIsRefusedTwice) {
  ASSERT_EQ(CVaroThreadPool::SetThreadNum(1), 0);
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  Gate gate;
  Task blocker(0, nullptr, nullptr, &gate);
  Task waiting;
  ASSERT_EQ(pool->QueueTask(&blocker), 0);
  // From here the only worker is held at the gate, and whatever is queued next has to wait.
  ASSERT_TRUE(WaitFor([&] { return blocker.started.load(); }));
  EXPECT_EQ(pool->QueueTask(&waiting), 0);
  // The duplicate check searches the waiting tasks, where the first call put this one.
  EXPECT_EQ(pool->QueueTask(&waiting), -1);
  // An idle worker would have been handed the null task and the call would return 0; only the
  // queue refuses null.
  EXPECT_EQ(pool->QueueTask(nullptr), -1);  // would have to wait
  // The blocker is running and no longer counts as waiting.
  EXPECT_EQ(pool->GetWaitedTaskNum(), 1);
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return waiting.executed.load() == 1; }));
  pool->RemoveInstance();
  EXPECT_EQ(waiting.executes.load(), 1);
}

TEST_F(ThreadPoolTest, LastRemovalCancelsWaitingTasksAfterRunningOnesFinish) {
  ASSERT_EQ(CVaroThreadPool::SetThreadNum(1), 0);
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  Gate gate;
  Task running(0, nullptr, nullptr, &gate);
  std::vector<std::unique_ptr<Task>> waiting;
  ASSERT_EQ(pool->QueueTask(&running), 0);
  ASSERT_TRUE(WaitFor([&] { return running.started.load(); }));
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<Task>());
    ASSERT_EQ(pool->QueueTask(waiting.back().get()), 0);
  }
  std::atomic<bool> removed{false};
  // RemoveInstance blocks until the gate opens, so it needs a thread of its own.
  std::thread remover([&] {
    pool->RemoveInstance();
    removed.store(true);
  });
  // Teardown cancels the queue before it waits for workers, so these reports arrive while the gate
  // is still closed.
  EXPECT_TRUE(WaitFor([&] {
    for (auto& t : waiting)
      if (t->cancelled.load() != 1) return false;
    return true;
  }));
  // Leaves time for a removal that fails to wait to return and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(removed.load()) << "teardown did not wait for the running task";
  gate.Open();
  remover.join();
  EXPECT_EQ(running.executed.load(), 1);
  for (auto& t : waiting) {
    EXPECT_EQ(t->executes.load(), 0);
    EXPECT_EQ(t->cancelled.load(), 1);
  }
}

TEST_F(ThreadPoolTest, FailedWorkerStartLeavesNoThreadAndNoPool) {
  // Two creations succeed, so teardown has to end two workers of an unfinished pool.
  VaroFailThreadCreateAfterForTesting(2);  // the third worker fails
  EXPECT_EQ(CVaroThreadPool::AddReference(), nullptr);
  VaroFailThreadCreateAfterForTesting(-1);
  EXPECT_EQ(TaskCount(), baseline_);
  // The thread number can still change: no reference is held.
  EXPECT_EQ(CVaroThreadPool::SetThreadNum(4), 0);

  // The dispatcher starts after the four workers, which makes it the fifth creation.
  VaroFailThreadCreateAfterForTesting(4);  // the dispatcher fails
  EXPECT_EQ(CVaroThreadPool::AddReference(), nullptr);
  VaroFailThreadCreateAfterForTesting(-1);
  EXPECT_EQ(TaskCount(), baseline_);

  // A failed start must leave no state behind that stops a later pool from working.
  CVaroThreadPool* pool = CVaroThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  Task t;
  EXPECT_EQ(pool->QueueTask(&t), 0);
  EXPECT_TRUE(WaitFor([&] { return t.executed.load() == 1; }));
  pool->RemoveInstance();
}

TEST_F(ThreadPoolTest, ThreadsNameThemselvesAndLeaveTheCallerAlone) {
  std::vector<std::string> names;
  std::string callerName;
  // A thread of its own is renamed, so the test runner's thread keeps its name.
  std::thread starter([&] {
    plat::SetCurrentThreadName("h264_test_main");
    CVaroThreadPool* pool = CVaroThreadPool::AddReference();
    ASSERT_NE(pool, nullptr);
    // Taken while the pool is alive; after the removal its threads would be gone.
    names = test_support::KernelThreadNames();
    callerName = plat::CurrentThreadName();
    pool->RemoveInstance();
  });
  starter.join();
  EXPECT_EQ(callerName, "h264_test_main");
  int workers = 0, dispatchers = 0, callers = 0;
  for (const auto& n : names) {
    workers += n == "CVaroTaskThread";
    dispatchers += n == "CVaroThreadPool";
    callers += n == "h264_test_main";
  }
  EXPECT_EQ(workers, 4);
  EXPECT_EQ(dispatchers, 1);
  // A new Linux thread inherits its creator's name, so a pool thread that did not name itself
  // would be counted here as a second caller.
  EXPECT_EQ(callers, 1);
}

// Reports start and stop without a pool.
class CountingThreadSink : public VaroCommon::IVaroTaskThreadSink {
 public:
  int32_t OnTaskStart(VaroCommon::CVaroTaskThread*, IVaroTask*) override {
    starts.fetch_add(1);
    return 0;
  }
  int32_t OnTaskStop(VaroCommon::CVaroTaskThread*, IVaroTask*) override {
    stops.fetch_add(1);
    return 0;
  }
  std::atomic<int> starts{0}, stops{0};
};

TEST(VaroTaskThread, TakesTasksOnlyWhileRunning) {
  // Declared before the worker so that it outlives it: the worker reports to it until its thread
  // has ended.
  CountingThreadSink sink;
  VaroCommon::CVaroTaskThread worker(&sink);
  Task task;
  EXPECT_EQ(worker.SetTask(&task), -1);
  ASSERT_EQ(worker.Start(), 0);
  EXPECT_EQ(worker.Start(), 0);  // already running
  EXPECT_EQ(worker.SetTask(&task), 0);
  // The stop report follows Execute on the worker's thread, so the execution count can be read
  // right after it.
  EXPECT_TRUE(WaitFor([&] { return sink.stops.load() == 1; }));
  EXPECT_EQ(task.executes.load(), 1);
  EXPECT_EQ(task.executed.load(), 0);  // only the pool calls the task's sink
  worker.Stop();
  EXPECT_FALSE(worker.GetRunning());
  EXPECT_EQ(worker.SetTask(&task), -1);
  EXPECT_EQ(sink.starts.load(), 1);
}

// Hands the worker one follow-up task from its own stop report.
class ContinuingThreadSink : public CountingThreadSink {
 public:
  explicit ContinuingThreadSink(IVaroTask* pNext) : next_(pNext) {}
  int32_t OnTaskStop(VaroCommon::CVaroTaskThread* pThread, IVaroTask* pTask) override {
    CountingThreadSink::OnTaskStop(pThread, pTask);
    // The exchange gives the follow-up out once. The second stop report finds null, which ends the
    // chain at two tasks.
    if (IVaroTask* pNext = next_.exchange(nullptr)) pThread->ContinueWith(pNext);
    return 0;
  }

 private:
  std::atomic<IVaroTask*> next_;
};

TEST(VaroTaskThread, RunsTheTaskItsStopReportContinuesWith) {
  Task second;
  ContinuingThreadSink sink(&second);
  VaroCommon::CVaroTaskThread worker(&sink);
  Task first;
  ASSERT_EQ(worker.Start(), 0);
  ASSERT_EQ(worker.SetTask(&first), 0);
  EXPECT_TRUE(WaitFor([&] { return sink.stops.load() == 2; }));
  EXPECT_EQ(first.executes.load(), 1);
  EXPECT_EQ(second.executes.load(), 1);
  EXPECT_EQ(sink.starts.load(), 2);
  // Nothing more is left set: the worker sleeps until it is handed a task.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A leftover signal would wake the worker with a null task, which still reports a start and a
  // stop, so the count would reach 3.
  EXPECT_EQ(sink.stops.load(), 2);
  EXPECT_EQ(worker.SetTask(&first), 0);
  EXPECT_TRUE(WaitFor([&] { return sink.stops.load() == 3; }));
  EXPECT_EQ(first.executes.load(), 2);
  worker.Stop();
}

TEST(VaroList, GrowthKeepsOrder) {
  CVaroList<int> list;
  std::vector<int> values(120);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(list.push_back(&values[static_cast<size_t>(i)]));
  // Exactly full: the first 50 entries must fit without growth, and the next 50 may bring the
  // capacity only to 100.
  EXPECT_EQ(list.capacity(), 50);
  for (int i = 50; i < 100; ++i) ASSERT_TRUE(list.push_back(&values[static_cast<size_t>(i)]));
  EXPECT_EQ(list.capacity(), 100);
  EXPECT_EQ(list.size(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(list.pop_front(), &values[static_cast<size_t>(i)]);
  // Null marks an empty list, which is what ends the pool's draining loops.
  EXPECT_EQ(list.pop_front(), nullptr);
  EXPECT_TRUE(list.empty());
}

TEST(VaroList, ErasedNodeIsReusedWithoutGrowth) {
  CVaroList<int> list;
  std::vector<int> values(60);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(list.push_back(&values[static_cast<size_t>(i)]));
  list.erase(&values[20]);
  EXPECT_FALSE(list.find(&values[20]));
  EXPECT_EQ(list.size(), 49);
  // Takes the place freed by the erase: the size goes from 49 back to 50 and the capacity stays.
  ASSERT_TRUE(list.push_back(&values[50]));
  EXPECT_EQ(list.capacity(), 50);
  EXPECT_EQ(list.size(), 50);
  for (int i = 0; i < 51; ++i) {
    // Expected order is 0 to 19, 21 to 49, then 50, which went in at the back even though it
    // reuses a freed node.
    if (i == 20) continue;
    ASSERT_EQ(list.pop_front(), &values[static_cast<size_t>(i)]) << i;
  }
  // Erasing what is absent changes nothing; null is refused.
  list.erase(&values[3]);
  EXPECT_FALSE(list.push_back(nullptr));
  EXPECT_FALSE(list.push_front(nullptr));
  EXPECT_TRUE(list.empty());
}

TEST(VaroList, PushFrontAndEraseAtEnds) {
  CVaroList<int> list(2);
  int a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(list.push_back(&b));
  ASSERT_TRUE(list.push_front(&a));
  ASSERT_TRUE(list.push_back(&c));  // grows
  ASSERT_TRUE(list.push_front(&d));
  // The list is d, a, b, c here. Erasing the tail and then the head leaves a, b, and pushing d
  // again gives a, b, d.
  list.erase(&c);
  list.erase(&d);
  ASSERT_TRUE(list.push_back(&d));
  EXPECT_EQ(list.at(0), &a);
  EXPECT_EQ(list.at(1), &b);
  EXPECT_EQ(list.at(2), &d);
  EXPECT_EQ(list.size(), 3);
  EXPECT_EQ(list.capacity(), 4);
}

TEST(VaroEvent, SignalsBeforeWaitLetTheNextWaitPass) {
  VARO_EVENT event;
  VARO_MUTEX mutex;
  ASSERT_EQ(VaroEventOpen(&event, "e"), 0);
  ASSERT_EQ(VaroMutexInit(&mutex), 0);
  int32_t count = 1;
  VaroEventSignal(&event, &mutex, &count);
  VaroEventSignal(&event, &mutex, &count);
  // Two signals take the count from 1 to -1. The wait passes on a count below 1, so signals sent
  // while nobody waits are not lost.
  EXPECT_EQ(count, -1);
  EXPECT_EQ(VaroEventWait(&event, &mutex, &count), 0);

  // A waiter wakes when the count drops below 1.
  count = 1;
  std::thread waiter([&] { VaroEventWait(&event, &mutex, &count); });
  // Gives the waiter time to block. If it is late, the signal has already lowered the count to 0
  // and its wait passes anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  VaroEventSignal(&event, &mutex, &count);
  // The event and mutex may be destroyed only after the waiter has left them.
  waiter.join();
  VaroEventClose(&event, "e");
  VaroMutexDestroy(&mutex);
}

}  // namespace
