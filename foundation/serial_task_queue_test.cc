/*
 * Runs queues on real threads and makes the timing repeatable with gates: Block parks the queue's
 * thread inside a task so that later posts pile up, and opening release_ lets them drain. Outcomes
 * are read from a locked journal, captured log lines, deque sizes and differences in the picture
 * ledger. The fixture supplies a queue with its own thread, while the last tests build queues in
 * other modes or drop them without a stop.
 */
#include "foundation/serial_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "foundation/task_test_util.h"
#include "platform/thread/thread.h"

namespace avcore {
namespace {

using lumen_test::Gate;
using lumen_test::LogCapture;
using lumen_test::PollUntil;
using lumen_test::ThreadsNamed;

// The label follows the class, and the drop warning prints it, which is how a test can look for
// "drop task:data-".
std::shared_ptr<CoreTask> Task(uint32_t type, std::function<void()> body) {
  return CoreTask::create(RTC_FROM_HERE, type == kCoreTaskData ? "data" : "cmd",
                          type, std::move(body));
}

// Records the order in which tasks ran.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(lock_);
    entries_.push_back(entry);
  }
  // Returns a copy, so a test can look at it while the queue's thread goes on adding.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

class SerialTaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread,
                                               "stq_test_tid", nullptr, nullptr);
  }
  void TearDown() override {
    // Opened first because Stop joins the queue's thread, which may still be waiting in Block's
    // task.
    release_.Open();
    queue_->Stop();
  }
  // Occupies the queue's thread until release_ opens.
  void Block() {
    Gate started;
    ASSERT_EQ(0, queue_->PostTask(Task(kCoreTaskInvoke, [&] {
      started.Open();
      release_.Wait();
    })));
    // Once the task has started it has left the deque, so later size checks do not count it.
    ASSERT_TRUE(started.Wait());
  }
  std::function<void()> Note(const std::string& entry) {
    return [this, entry] { journal_.Add(entry); };
  }

  std::shared_ptr<SerialTaskQueue> queue_;
  Gate release_;
  Journal journal_;
};

TEST(LocationTest, TextAndDefaults) {
  EXPECT_EQ("Unknown@Unknown", rtc::Location().ToString());
  EXPECT_EQ("Post@a.cc:12", rtc::Location("Post", "a.cc:12").ToString());
  static const std::string long_name(400, 'f');
  const std::string text = rtc::Location(long_name.c_str(), "x.cc:1").ToString();
  EXPECT_EQ(255u, text.size());
  const rtc::Location here = RTC_FROM_HERE;
  // googletest puts the body of each test in a method called TestBody.
  EXPECT_STREQ("TestBody", here.function_name());
  EXPECT_NE(nullptr, strstr(here.file_and_line(), "serial_task_queue_test.cc:"));
}

TEST(CoreTaskTest, CreateAndRun) {
  int runs = 0;
  auto task = CoreTask::create(rtc::Location("Make", "t.cc:3"), "invoke",
                               kCoreTaskInvoke, [&] { ++runs; });
  EXPECT_EQ("invoke", task->name());
  EXPECT_EQ("Make@t.cc:3", task->location());
  EXPECT_FALSE(task->cancel());
  EXPECT_TRUE(task->Run());
  EXPECT_EQ(1, runs);
  auto empty = CoreTask::create(rtc::Location(), "x", kCoreTaskInvoke, nullptr);
  // A null body is accepted at creation; calling the empty std::function is what throws.
  EXPECT_THROW(empty->Run(), std::bad_function_call);

  // A flush marker releases its waiter even when it never runs.
  auto marker = std::make_unique<FlushCoreTaskImpl>(rtc::Location());
  auto future = marker->GetFuture();
  marker.reset();
  EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(0)));
}

// The pictures among the data tasks a queue lets go of are counted in the
// picture ledger with the reason: refused by the full queue, cleared (for
// the cause the caller gives), dropped by the stop, posted after it.
TEST_F(SerialTaskQueueTest, PicturesItLetsGoOfAreCountedWithTheirCause) {
  auto data = [](bool picture) {
    auto task = CoreTask::create(rtc::Location("item", "t.cc:1"), "item", kCoreTaskData, [] {});
    task->set_carries_picture(picture);
    return task;
  };
  // The ledger and the waiting count are not read from this queue, so the test compares against
  // values taken at its start.
  const PictureLedger before = ReadPictureLedger();
  const int64_t waiting = PicturesWaiting();
  Block();
  // The queue takes 256: 200 pictures and 56 others, then refuses 10
  // pictures and 5 others. The pictures it holds are waiting between stages.
  for (int i = 0; i < SerialTaskQueue::kDataCapacity; ++i) EXPECT_EQ(0, queue_->PostTask(data(i < 200)));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(kFrameworkFailed, queue_->PostTask(data(i < 10)));
  // Refused pictures never join the waiting count, so it grows by 200 and not 210.
  EXPECT_EQ(PicturesWaiting() - waiting, 200);
  PictureLedger d = ReadPictureLedger().Since(before);
  EXPECT_EQ(d.At(PictureStage::kQueue, PictureCause::kQueueFull), 10) << d.Text();
  EXPECT_EQ(d.Shed(), 10) << d.Text();
  queue_->ClearDataTasks(PictureCause::kKeyFrameWait);
  d = ReadPictureLedger().Since(before);
  EXPECT_EQ(d.At(PictureStage::kQueue, PictureCause::kKeyFrameWait), 200) << d.Text();
  // Three pictures, cleared under the default cause kStop; they are the 3 checked further down.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(0, queue_->PostTask(data(i < 3)));
  queue_->ClearDataTasks();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, queue_->PostTask(data(true)));
  EXPECT_EQ(PicturesWaiting() - waiting, 4);
  release_.Open();
  queue_->Flush(false, true);
  EXPECT_EQ(PicturesWaiting() - waiting, 0);
  // Run, not dropped: nothing more counted.
  EXPECT_EQ(ReadPictureLedger().Since(before).At(PictureStage::kQueue, PictureCause::kStop), 3);
  // Busy again, with five data tasks pending at the stop (four pictures).
  Gate started, stop_now;
  ASSERT_EQ(0, queue_->PostTask(CoreTask::create(rtc::Location("hold", "t.cc:2"), "hold", kCoreTaskInvoke, [&] {
    started.Open();
    stop_now.Wait();
  })));
  ASSERT_TRUE(started.Wait());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, queue_->PostTask(data(i != 2)));
  // Needs a thread of its own: Stop joins the queue's thread, which stop_now still holds.
  std::thread stopper([&] { queue_->Stop(); });
  // The stop takes the pending tasks before it waits for the running one.
  while (queue_->is_valid()) std::this_thread::yield();
  stop_now.Open();
  stopper.join();
  EXPECT_EQ(kFrameworkStopped, queue_->PostTask(data(true)));
  EXPECT_EQ(kFrameworkStopped, queue_->PostTask(data(false)));
  EXPECT_EQ(PicturesWaiting() - waiting, 0);
  d = ReadPictureLedger().Since(before);
  // 3 cleared by default, 4 pending at the stop and 1 posted after it.
  EXPECT_EQ(d.At(PictureStage::kQueue, PictureCause::kStop), 3 + 4 + 1) << d.Text();
  EXPECT_EQ(d.Shed(), 10 + 200 + 8) << d.Text();
}

TEST_F(SerialTaskQueueTest, DataOverflowDropsAndWarnsOncePerInterval) {
  LogCapture log;
  // Starts away from 0 because the queue reads a last-warning time of 0 as no warning yet.
  std::atomic<int64_t> now_ms{1000000};
  queue_->SetClockForTesting([&] { return now_ms.load(); });
  const std::string warning = "data task queue is too long than 256";
  Block();
  int accepted = 0, refused = 0;
  // 256 posts fill the deque and 44 are refused. The clock stands still, so only the first refusal
  // is logged, with a total of 1.
  for (int i = 0; i < 300; ++i) {
    const int result = queue_->PostTask(Task(kCoreTaskData, [] {}));
    if (result == 0) {
      EXPECT_EQ(i < 256, true) << i;
      ++accepted;
    } else {
      EXPECT_EQ(-1, result);
      ++refused;
    }
  }
  EXPECT_EQ(256, accepted);
  EXPECT_EQ(44, refused);
  EXPECT_EQ(44u, queue_->GetDataDropCount());
  EXPECT_EQ(1, log.Count(warning));
  const std::string line = log.Find(warning);
  EXPECT_NE(std::string::npos, line.find("name:stq_test_tid,data task queue"));
  EXPECT_NE(std::string::npos, line.find("drop task:data-"));
  EXPECT_NE(std::string::npos, line.find("total drop 1\n"));

  // The next warning of the class comes only once more than 2000 ms have
  // passed.
  for (int step = 0; step < 10; ++step) {
    // Ten steps of 200 ms reach exactly 2000, which still counts as inside the interval.
    now_ms += 200;
    EXPECT_EQ(-1, queue_->PostTask(Task(kCoreTaskData, [] {})));
  }
  EXPECT_EQ(1, log.Count(warning));
  // At 2001 ms the warning is due; the silent drops were counted all the same, giving 44 + 10 + 1
  // = 55.
  now_ms += 1;
  EXPECT_EQ(-1, queue_->PostTask(Task(kCoreTaskData, [] {})));
  EXPECT_EQ(2, log.Count(warning));
  EXPECT_EQ(1, log.Count("total drop 55\n"));
  EXPECT_EQ(256, queue_->GetDataSize());
}

TEST_F(SerialTaskQueueTest, CommandsRunBeforePendingData) {
  Block();
  queue_->PostTask(Task(kCoreTaskData, Note("d1")));
  queue_->PostTask(Task(kCoreTaskData, [this] {
    journal_.Add("d2");
    // Posted while d3 waits: runs before it.
    queue_->PostTask(Task(kCoreTaskLink, Note("c2")));
  }));
  Gate last;
  queue_->PostTask(Task(kCoreTaskData, [this, &last] {
    journal_.Add("d3");
    last.Open();
  }));
  queue_->PostTask(Task(kCoreTaskMessage, Note("c1")));
  EXPECT_EQ(1, queue_->GetCommandSize());
  EXPECT_EQ(3, queue_->GetDataSize());
  release_.Open();
  // d3 is the last task to run, so the journal is complete when its gate opens.
  ASSERT_TRUE(last.Wait());
  EXPECT_EQ((std::vector<std::string>{"c1", "d1", "d2", "c2", "d3"}),
            journal_.Get());
  // Commands are counted as posted and processed; data is not counted here.
  EXPECT_EQ(0, queue_->monitor()->GetPendingCount(kMonitorCommand));
  EXPECT_EQ(0, queue_->monitor()->GetPendingCount(kMonitorAudio));
}

TEST_F(SerialTaskQueueTest, InvokeInternalFromOwnTaskRunsInline) {
  Gate done;
  std::vector<std::string> order;
  queue_->PostTask(Task(kCoreTaskInvoke, [&] {
    // A queued call could not run before this task ended, so an entry ahead of "after" shows that
    // it ran inline.
    queue_->InvokeInternal(RTC_FROM_HERE, [&] { order.push_back("inline"); });
    order.push_back("after");
    done.Open();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ((std::vector<std::string>{"inline", "after"}), order);
  // Both deques are empty, so this adds no marker and only waits out the task that opened the
  // gate, if it is still running.
  queue_->Flush(true, true);
  // Two posted commands (the task and the inline call), both processed.
  EXPECT_EQ(2, queue_->monitor()->GetIndexedDelta(kMonitorCommand, 0));
  EXPECT_EQ(0, queue_->monitor()->GetPendingCount(kMonitorCommand));
}

TEST_F(SerialTaskQueueTest, InvokeInternalFromAnotherThreadWaitsForTheRun) {
  std::string ran_on;
  int result = 0;
  queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    // The delay would expose a call that returned early, since result would still be 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran_on = plat::CurrentThreadName();
    result = 42;
  });
  EXPECT_EQ(42, result);
  EXPECT_EQ("stq_test_tid", ran_on);
}

TEST_F(SerialTaskQueueTest, InvokeInternalOnStoppedQueueReturnsAtOnce) {
  LogCapture log;
  queue_->Stop();
  bool ran = false;
  queue_->InvokeInternal(RTC_FROM_HERE, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(1, log.Count("in SerialTaskQueue::InvokeInternal, state error, is_valid_=0"));
}

TEST_F(SerialTaskQueueTest, PostToStoppedQueueAnswersStopped) {
  queue_->Stop();
  EXPECT_EQ(kFrameworkStopped, queue_->PostTask(Task(kCoreTaskInvoke, [] {})));
  EXPECT_EQ(kFrameworkStopped, queue_->PostTask(Task(kCoreTaskData, [] {})));
  EXPECT_EQ(static_cast<int>(0x800003E9u), kFrameworkStopped);
}

TEST_F(SerialTaskQueueTest, StopReleasesInvokeWaiterWithoutRunning) {
  Block();
  std::atomic<bool> ran{false};
  std::thread invoker([&] {
    queue_->InvokeInternal(RTC_FROM_HERE, [&] { ran = true; });
  });
  // The call must be queued before the stop; otherwise it would end at the state check and the
  // cancel path would go untested.
  ASSERT_TRUE(PollUntil([&] { return queue_->GetCommandSize() == 1; }));
  // Stop joins the queue's thread, which is still blocked; the waiter is
  // released by the cancel function before that.
  std::thread stopper([&] { queue_->Stop(); });
  // Joined before release_ opens, which proves that the waiter did not depend on the blocked
  // thread.
  invoker.join();
  EXPECT_FALSE(ran);
  release_.Open();
  stopper.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, queue_->GetCommandSize());
}

TEST_F(SerialTaskQueueTest, StopFromOwnTaskDoesNotDeadlock) {
  LogCapture log;
  Gate returned;
  queue_->PostTask(Task(kCoreTaskInvoke, [&] {
    // The queue's thread can neither join itself nor wait for its own task, so both waits are
    // skipped with a log line.
    queue_->Stop();
    returned.Open();
  }));
  ASSERT_TRUE(returned.Wait());
  // The gate opens before the thread has ended, so the end is awaited through its log line.
  ASSERT_TRUE(log.WaitFor(" is stop compleate."));
  EXPECT_EQ(1, log.Count("TaskBasePoolThread::PoolThread::Stop() fail. this="));
  EXPECT_EQ(1, log.Count("call WaitCurrentTaskExit in task queue thread , will dead lock!!!"));
  EXPECT_EQ(1, log.Count("serial task queue stop success: this="));
  EXPECT_TRUE(PollUntil([] { return ThreadsNamed("stq_test_tid").empty(); }));
  EXPECT_FALSE(queue_->is_valid());
}

TEST_F(SerialTaskQueueTest, SecondStopChangesNothing) {
  queue_->Stop();
  // Starts after the first stop, so only the second one's lines are counted.
  LogCapture log;
  queue_->Stop();
  EXPECT_EQ(1, log.Count("serial task queue stop, is_stopped_ is true, this="));
  EXPECT_EQ(0, log.Count("serial task queue stop begine"));
}

TEST_F(SerialTaskQueueTest, FlushOfCommandsHoldsDataBackInOrder) {
  Block();
  queue_->PostTask(Task(kCoreTaskData, Note("d1")));
  queue_->PostTask(Task(kCoreTaskData, Note("d2")));
  queue_->PostTask(Task(kCoreTaskInvoke, Note("c1")));
  queue_->PostTask(Task(kCoreTaskInvoke, Note("c2")));
  std::thread flusher([&] {
    queue_->Flush(true, false);
    journal_.Add("flushed");
  });
  // The flush has begun when the data waits aside and the marker is queued.
  ASSERT_TRUE(PollUntil([&] {
    // The three commands are c1, c2 and the flush marker.
    return queue_->GetDataSize() == 0 && queue_->GetCommandSize() == 3;
  }));
  queue_->PostTask(Task(kCoreTaskData, Note("d3")));
  queue_->PostTask(Task(kCoreTaskInvoke, Note("c3")));
  EXPECT_EQ(3, queue_->GetCommandSize());  // posts go aside during a flush
  release_.Open();
  flusher.join();
  queue_->Flush(true, true);
  const auto order = journal_.Get();
  // Six notes and "flushed". The flusher writes its entry while the queue may already be running
  // the rest, so only the place of c1 and c2 before it is fixed.
  ASSERT_EQ(7u, order.size());
  EXPECT_EQ((std::vector<std::string>{"c1", "c2"}),
            std::vector<std::string>(order.begin(), order.begin() + 2));
  std::vector<std::string> rest;
  for (const auto& e : order) if (e != "flushed") rest.push_back(e);
  // Set-aside tasks return to their deques together, so c3 goes ahead of the data although d1 and
  // d2 were posted before it.
  EXPECT_EQ((std::vector<std::string>{"c1", "c2", "c3", "d1", "d2", "d3"}), rest);
}

TEST_F(SerialTaskQueueTest, FlushFromOwnTaskDrainsInline) {
  Gate done;
  queue_->PostTask(Task(kCoreTaskInvoke, [&] {
    queue_->PostTask(Task(kCoreTaskData, Note("d1")));
    queue_->PostTask(Task(kCoreTaskInvoke, Note("c1")));
    // Waiting for a marker here would block the thread that has to run it, so the flush drains the
    // queue itself, c1 first.
    queue_->Flush(true, true);
    journal_.Add("flushed");
    done.Open();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ((std::vector<std::string>{"c1", "d1", "flushed"}), journal_.Get());
}

TEST_F(SerialTaskQueueTest, FlushOfNothingOrOfIdleQueueReturnsAtOnce) {
  queue_->Flush(true, true);  // idle and empty
  Block();
  queue_->PostTask(Task(kCoreTaskInvoke, Note("c1")));
  // Returns before taking a lock or adding a marker, so c1 stays the only command.
  queue_->Flush(false, false);  // would block if it waited
  EXPECT_EQ(1, queue_->GetCommandSize());
  EXPECT_TRUE(journal_.Get().empty());
}

TEST_F(SerialTaskQueueTest, ClearDataTasksDropsPendingData) {
  Block();
  queue_->PostTask(Task(kCoreTaskData, Note("d1")));
  // A command beside the data shows that only the data deque is cleared.
  queue_->PostTask(Task(kCoreTaskInvoke, Note("c1")));
  queue_->ClearDataTasks();
  EXPECT_EQ(0, queue_->GetDataSize());
  release_.Open();
  queue_->Flush(true, true);
  EXPECT_EQ((std::vector<std::string>{"c1"}), journal_.Get());
}

TEST(SerialTaskQueueModesTest, NoThreadRunsOnPoster) {
  auto queue = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kNoThread,
                                                 "inline_q", nullptr, nullptr);
  std::thread::id ran_on;
  EXPECT_EQ(0, queue->PostTask(Task(kCoreTaskInvoke,
                                    [&] { ran_on = std::this_thread::get_id(); })));
  // No wait is needed: the task ran inside PostTask.
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
  queue->Stop();
}

TEST(SerialTaskQueueModesTest, GivenRunnerModeWithoutRunnerRefuses) {
  auto queue = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kGivenRunner,
                                                 "no_runner", nullptr, nullptr);
  // With a null runner the hand-over fails, and PostTask passes that on.
  EXPECT_EQ(-1, queue->PostTask(Task(kCoreTaskInvoke, [] {})));
  queue->Stop();
}

// A queue and its own runner dropped without Stop: from outside, and from
// inside one of its tasks. The thread must end and the process go on.
TEST(SerialTaskQueueLifetimeTest, DroppedWithoutStop) {
  {
    auto queue = std::make_shared<SerialTaskQueue>(
        SerialTaskQueue::kOwnThread, "drop_outside", nullptr, nullptr);
    // Returns after a task has run, so the thread is known to exist by the time it is counted.
    queue->InvokeInternal(RTC_FROM_HERE, [] {});
    // May still be pending when the local pointer goes out of scope; the queue's reference to
    // itself then keeps it alive until the drain is done.
    queue->PostTask(Task(kCoreTaskInvoke, [] {}));
    ASSERT_EQ(1u, ThreadsNamed("drop_outside").size());
  }
  // A queue with work still scheduled finishes it first, then goes.
  EXPECT_TRUE(PollUntil([] { return ThreadsNamed("drop_outside").empty(); }));
  {
    auto queue = std::make_shared<SerialTaskQueue>(
        SerialTaskQueue::kOwnThread, "drop_idle", nullptr, nullptr);
    queue->InvokeInternal(RTC_FROM_HERE, [] {});
    queue->Flush(true, true);
    // Run may drop its reference only after the flush returns. At a count of 1 the local pointer
    // is the last owner, so the thread is joined as the block ends.
    ASSERT_TRUE(PollUntil([&] { return queue.use_count() == 1; }));
  }
  // An idle queue dropped from outside joins its thread at once.
  EXPECT_TRUE(ThreadsNamed("drop_idle").empty());

  LogCapture log;
  // The task holds the outer pointer and can reset the inner one, which is the only owner outside
  // the queue itself.
  auto holder = std::make_shared<std::shared_ptr<SerialTaskQueue>>(
      std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread,
                                        "drop_inside", nullptr, nullptr));
  Gate posted, dropped;
  (*holder)->PostTask(Task(kCoreTaskInvoke, [holder, &posted, &dropped] {
    posted.Wait();     // the poster no longer uses the queue
    holder->reset();   // the last owner lets go on the queue's own thread
    // The running drain holds its own reference, so the queue outlives the reset and is destroyed
    // after Run has released its locks.
    dropped.Open();
  }));
  posted.Open();
  ASSERT_TRUE(dropped.Wait());
  EXPECT_TRUE(log.WaitFor(" is stop compleate."));
  EXPECT_TRUE(PollUntil([] { return ThreadsNamed("drop_inside").empty(); }));

  // Stopped from its own task, then dropped from outside.
  auto queue = std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread,
                                                 "drop_stopped", nullptr, nullptr);
  Gate stopped;
  queue->PostTask(Task(kCoreTaskInvoke, [&] {
    queue->Stop();
    stopped.Open();
  }));
  ASSERT_TRUE(stopped.Wait());
  // Run may still hold a reference here, so the queue can be destroyed on either thread.
  queue.reset();
  EXPECT_TRUE(PollUntil([] { return ThreadsNamed("drop_stopped").empty(); }));
}

}  // namespace
}  // namespace avcore
