/*
 * Exercises ordering, cancellation, data ownership, timing logs and teardown of MessageQueue.
 * TestQueue replaces the clock with a number the test advances and lets it fake a pending send, so
 * most timing cases need no sleeping. CountedData counts deletions to show who freed a payload,
 * RecordingHandler notes what was dispatched, and CountingServer records the waits Get asks for.
 * DrainIds takes what is deliverable now without dispatching it.
 */
#include "foundation/rtc_base/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/rtc_base/physical_socket_server.h"
#include "foundation/rtc_base/testing/log_capture.h"

namespace rtc {
namespace {

// The counter is not owned and must outlive the data, including data freed when a queue is
// destroyed.
struct CountedData : MessageData {
  explicit CountedData(std::atomic<int>* d) : deleted(d) {}
  ~CountedData() override { ++*deleted; }
  std::atomic<int>* deleted;
};

struct RecordingHandler : MessageHandler {
  void OnMessage(Message* msg) override {
    ids.push_back(msg->msg_id);
    // The hook runs before the delete, so it may still read msg->data.
    if (on_message) on_message(msg);
    delete msg->data;
  }
  std::vector<uint32_t> ids;
  std::function<void(Message*)> on_message;
};

// A queue with a replaceable clock and send-order gate.
class TestQueue : public MessageQueue {
 public:
  TestQueue() : MessageQueue(std::make_unique<PhysicalSocketServer>(), true) {
    SetClockForTesting([this] { return now_.load(); });
  }
  // Tears down while now_ and the override still exist, since the clock lambda reads now_; the
  // base destructor's own DoDestroy then does nothing.
  ~TestQueue() override { DoDestroy(); }

  bool PeekSendMessageRef(uint32_t* ref) override {
    if (!send_pending_) return false;
    *ref = send_ref_;
    return true;
  }
  void SetPendingSend(uint32_t ref) {
    send_pending_ = true;
    send_ref_ = ref;
  }
  void SetNextMsgRef(uint32_t ref) { next_msg_ref_ = ref; }
  void Advance(int64_t ms) { now_ += ms; }

  std::atomic<int64_t> now_{1000000};
  bool send_pending_ = false;
  uint32_t send_ref_ = 0;
};

// Zero wait makes Get return false once nothing is due or the send gate holds the front message.
// The data is deleted here because no handler gets to see it.
std::vector<uint32_t> DrainIds(MessageQueue* q) {
  std::vector<uint32_t> ids;
  Message msg;
  while (q->Get(&msg, 0)) {
    ids.push_back(msg.msg_id);
    delete msg.data;
  }
  return ids;
}

// Ids 1, 2 and 4 share a due time and come out in posting order; id 4 shows that PostAt and
// PostDelayed draw on the same numbering. The final -1 is kForever from an empty queue.
TEST(MessageQueueTest, DelayedPostsComeOutByDueTimeAndTiesInPostingOrder) {
  TestQueue q;
  RecordingHandler h;
  q.PostDelayed(RTC_FROM_HERE, 20, &h, 3);
  q.PostDelayed(RTC_FROM_HERE, 10, &h, 1);
  q.PostDelayed(RTC_FROM_HERE, 10, &h, 2);
  q.PostAt(RTC_FROM_HERE, q.now_.load() + 10, &h, 4);
  EXPECT_TRUE(DrainIds(&q).empty());
  EXPECT_EQ(q.GetDelay(), 10);
  q.Advance(10);
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{1, 2, 4}));
  q.Advance(10);
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{3}));
  EXPECT_EQ(q.GetDelay(), -1);
}

TEST(MessageQueueTest, CancelledPostIsNeverDispatchedAndItsDataComesBack) {
  TestQueue q;
  RecordingHandler h;
  std::atomic<int> deleted{0};
  auto* data = new CountedData(&deleted);
  int64_t num = q.PostDelayedCancelable(RTC_FROM_HERE, 50, &h, 7, data);
  ASSERT_GE(num, 0);
  MessageData* back = nullptr;
  EXPECT_EQ(q.CancelDelayedPost(num, &back), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(q.CancelDelayedPost(num, &back), -2);
  EXPECT_EQ(q.CancelDelayedPost(-1, &back), -1);
  // Passing the due time makes Get pop the cancelled entry from the heap, which is where a wrong
  // delivery or delete would show.
  q.Advance(100);
  EXPECT_TRUE(DrainIds(&q).empty());
  EXPECT_EQ(deleted.load(), 0);  // the canceller owns it
  delete back;
}

TEST(MessageQueueTest, CancelAfterDeliveryReturnsMinusTwo) {
  TestQueue q;
  RecordingHandler h;
  // A delay of 0 makes the entry due at the current clock value, so the drain delivers it without
  // an Advance and its number leaves the map.
  int64_t num = q.PostDelayedCancelable(RTC_FROM_HERE, 0, &h, 1, nullptr);
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{1}));
  MessageData* back = nullptr;
  EXPECT_EQ(q.CancelDelayedPost(num, &back), -2);
}

// Clear must drop the number along with the entry, hence -2 for the cleared post, while the other
// handler's post can still be cancelled.
TEST(MessageQueueTest, ClearRemovesCancellableEntriesOfTheHandler) {
  TestQueue q;
  RecordingHandler h, other;
  std::atomic<int> deleted{0};
  int64_t num = q.PostDelayedCancelable(RTC_FROM_HERE, 50, &h, 1, new CountedData(&deleted));
  int64_t kept = q.PostDelayedCancelable(RTC_FROM_HERE, 50, &other, 2, nullptr);
  q.Clear(&h);
  EXPECT_EQ(deleted.load(), 1);
  MessageData* back = nullptr;
  EXPECT_EQ(q.CancelDelayedPost(num, &back), -2);
  EXPECT_EQ(q.CancelDelayedPost(kept, &back), 0);
}

// Cancelling hands the data back; a later Clear must not free or return it.
TEST(MessageQueueTest, ClearAfterCancelLeavesTheReturnedDataAlone) {
  // Declared outside the block so it can be read after the queue is gone. The count goes 1 for
  // message 1 returned by the cancel, 2 for message 2 taken from removed, 3 for message 4, and 4
  // when the destructor frees message 3.
  std::atomic<int> deleted{0};
  RecordingHandler h;
  {
    TestQueue q;
    int64_t num = q.PostDelayedCancelable(RTC_FROM_HERE, 50, &h, 1, new CountedData(&deleted));
    q.PostDelayed(RTC_FROM_HERE, 50, &h, 2, new CountedData(&deleted));
    MessageData* back = nullptr;
    ASSERT_EQ(q.CancelDelayedPost(num, &back), 0);
    delete back;
    EXPECT_EQ(deleted.load(), 1);
    MessageList removed;
    q.Clear(&h, MQID_ANY, &removed);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.front().msg_id, 2u);
    for (auto& m : removed) delete m.data;
    q.PostDelayedCancelable(RTC_FROM_HERE, 50, &h, 3, new CountedData(&deleted));
    int64_t again = q.PostDelayedCancelable(RTC_FROM_HERE, 50, &h, 4, new CountedData(&deleted));
    ASSERT_EQ(q.CancelDelayedPost(again, &back), 0);
    delete back;
  }  // destruction clears message 3 only
  EXPECT_EQ(deleted.load(), 4);
}

TEST(MessageQueueTest, SendOrderGateHoldsLaterPostsButNotEarlierOrDelayedOnes) {
  RecordingHandler h;
  {
    TestQueue q;
    // Against send 5 the differences are 4 - 5 = -1, 5 - 5 = 0 and 6 - 5 = 1; only the positive
    // one is held.
    q.SetPendingSend(5);
    q.SetNextMsgRef(4);
    q.Post(RTC_FROM_HERE, &h, 4);  // msg_ref 4
    q.Post(RTC_FROM_HERE, &h, 6);  // msg_ref 5: not after the send
    q.SetNextMsgRef(6);
    q.Post(RTC_FROM_HERE, &h, 7);  // msg_ref 6: held
    EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{4, 6}));
    q.send_pending_ = false;
    EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{7}));
  }
  {
    TestQueue q;
    q.SetPendingSend(5);
    q.PostDelayed(RTC_FROM_HERE, 0, &h, 8);
    EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{8}));
  }
}

TEST(MessageQueueTest, SendOrderGateWorksAcrossTheWrap) {
  RecordingHandler h;
  TestQueue q;
  // 0xFFFFFFFE - 0xFFFFFFFF is -1 and passes, while 0 - 0xFFFFFFFF wraps to 1 and is held. Moving
  // the send to 1 makes the difference 0 - 1 = -1, which releases message 2.
  q.SetPendingSend(0xFFFFFFFF);
  q.SetNextMsgRef(0xFFFFFFFE);
  q.Post(RTC_FROM_HERE, &h, 1);  // 0xFFFFFFFE: before the send
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{1}));
  q.SetNextMsgRef(0);
  q.Post(RTC_FROM_HERE, &h, 2);  // 0 after the wrap: after the send
  EXPECT_TRUE(DrainIds(&q).empty());
  q.SetPendingSend(1);
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{2}));
}

TEST(MessageQueueTest, LongQueueWarnsAt1100OnceAndNotAt1000Or1101To1199) {
  TestQueue q;
  RecordingHandler h;
  LogCapture log(LS_WARNING);
  const std::string text = "MessageQueue msgq_ size seems too large ";
  // This run passes through size 1000, which gives no warning because the size must exceed
  // kLongQueue.
  for (int i = 1; i <= 1099; ++i) q.Post(RTC_FROM_HERE, &h, i);
  EXPECT_EQ(log.Count(text), 0u);
  q.Post(RTC_FROM_HERE, &h, 1100);
  ASSERT_EQ(log.Count(text), 1u);
  EXPECT_EQ(log.Count(text + "1100, posted_from: "), 1u);
  // The 1100th message has number 1099; the line shows the counter after it was advanced.
  EXPECT_EQ(log.Count(" msg_ref: 1100"), 1u);
  for (int i = 1101; i <= 1199; ++i) q.Post(RTC_FROM_HERE, &h, i);
  EXPECT_EQ(log.Count(text), 1u);
  q.Post(RTC_FROM_HERE, &h, 1200);
  EXPECT_EQ(log.Count(text + "1200"), 1u);
}

// Taken after 200 ms the message is 50 past its 150 ms deadline and logs 50 + 150 = 200. Taken
// after exactly 150 the lateness is 0, which does not log.
TEST(MessageQueueTest, TimeSensitiveMessageTakenLateLogsItsDelayWithFakeClock) {
  TestQueue q;
  RecordingHandler h;
  LogCapture log(LS_WARNING);
  q.Post(RTC_FROM_HERE, &h, 9, nullptr, true);
  q.Advance(200);
  Message msg;
  ASSERT_TRUE(q.Get(&msg, 0));
  EXPECT_EQ(log.Count("Get: id: 9  delay: 200ms"), 1u);
  q.Post(RTC_FROM_HERE, &h, 10, nullptr, true);
  q.Advance(150);
  ASSERT_TRUE(q.Get(&msg, 0));
  EXPECT_EQ(log.Count("id: 10"), 0u);  // on time
}

// Uses a plain MessageQueue on the real clock. A sleep may overrun, so the logged delay is checked
// as a lower bound.
TEST(MessageQueueTest, TimeSensitiveMessageTakenLateLogsAtLeastTheRealDelay) {
  MessageQueue q(std::make_unique<PhysicalSocketServer>(), true);
  RecordingHandler h;
  LogCapture log(LS_WARNING);
  q.Post(RTC_FROM_HERE, &h, 11, nullptr, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Message msg;
  ASSERT_TRUE(q.Get(&msg, 0));
  auto lines = log.Matching("Get: id: 11  delay: ");
  ASSERT_EQ(lines.size(), 1u);
  // Adding 7 skips "delay: " itself, and atoi then stops at the "ms" after the number.
  auto pos = lines[0].find("delay: ") + 7;
  EXPECT_GE(std::atoi(lines[0].c_str() + pos), 200);
}

TEST(MessageQueueTest, SlowDispatchIsLoggedFrom50msOfFakeTime) {
  TestQueue q;
  RecordingHandler h;
  LogCapture log(LS_INFO);
  int64_t advance = 49;
  // advance is captured by reference, so the one hook makes the first dispatch last 49 ms, just
  // under the limit, and the second 50 ms, which is on it.
  h.on_message = [&](Message*) { q.Advance(advance); };
  q.Post(RTC_FROM_HERE, &h, 21);
  Message msg;
  ASSERT_TRUE(q.Get(&msg, 0));
  q.Dispatch(&msg);
  EXPECT_EQ(log.Count("ms to dispatch"), 0u);
  advance = 50;
  q.Post(RTC_FROM_HERE, &h, 22);
  ASSERT_TRUE(q.Get(&msg, 0));
  q.Dispatch(&msg);
  auto lines = log.Matching("Message took 50ms to dispatch. Posted from: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" msg_id 22 gCheckPerformance 0\n"), std::string::npos) << lines[0];
}

TEST(MessageQueueTest, DisposeMessageIsNeverReturnedAndItsDataIsDeleted) {
  TestQueue q;
  std::atomic<int> deleted{0};
  // The null handler is allowed because Get consumes this message itself and it does not get to
  // Dispatch.
  q.Post(RTC_FROM_HERE, nullptr, MQID_DISPOSE, new CountedData(&deleted));
  RecordingHandler h;
  q.Post(RTC_FROM_HERE, &h, 3);
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{3}));
  EXPECT_EQ(deleted.load(), 1);
}

// Wait returns true at once, which Get takes as a normal wake-up; false would make Get give up.
// SocketServer's pure calls are stubbed, as these tests open no sockets.
struct CountingServer : SocketServer {
  Socket* CreateSocket(int) override { return nullptr; }
  Socket* CreateSocket(int, int) override { return nullptr; }
  AsyncSocket* CreateAsyncSocket(int) override { return nullptr; }
  AsyncSocket* CreateAsyncSocket(int, int) override { return nullptr; }
  bool Wait(int cms, bool) override {
    waits.push_back(cms);
    return true;
  }
  void WakeUp() override {}
  std::vector<int> waits;
};

TEST(MessageQueueTest, GetWithZeroWaitOnEmptyQueuePollsOnce) {
  CountingServer ss;
  {
    MessageQueue q(&ss, true);
    Message msg;
    EXPECT_FALSE(q.Get(&msg, 0));
  }
  // Exactly one wait of 0 ms: the elapsed time has already reached the limit of 0, so Get does not
  // go round again.
  EXPECT_EQ(ss.waits, (std::vector<int>{0}));
}

TEST(MessageQueueTest, PeekThenGetReturnsTheSameMessageOnceAndClearDropsAKeptPeek) {
  TestQueue q;
  RecordingHandler h;
  q.Post(RTC_FROM_HERE, &h, 1);
  q.Post(RTC_FROM_HERE, &h, 2);
  Message peeked, got;
  ASSERT_TRUE(q.Peek(&peeked));
  ASSERT_TRUE(q.Peek(&peeked));
  EXPECT_EQ(peeked.msg_id, 1u);
  ASSERT_TRUE(q.Get(&got, 0));
  EXPECT_EQ(got.msg_id, 1u);
  // This Peek takes message 2 out of msgq_, so the Clear below can find it only in the kept copy.
  ASSERT_TRUE(q.Peek(&peeked));
  EXPECT_EQ(peeked.msg_id, 2u);
  std::atomic<int> deleted{0};
  q.Post(RTC_FROM_HERE, &h, 3, new CountedData(&deleted));
  MessageList removed;
  q.Clear(&h, 2, &removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front().msg_id, 2u);
  EXPECT_EQ(DrainIds(&q), (std::vector<uint32_t>{3}));
}

// The two plain posts have their data deleted by the queue, which makes 2. The cancellable post
// returns -1 and leaves its data with the caller, so the test deletes kept itself.
TEST(MessageQueueTest, QuittingQueueDropsPostsAndDeletesTheirData) {
  TestQueue q;
  RecordingHandler h;
  std::atomic<int> deleted{0};
  q.Quit();
  q.Post(RTC_FROM_HERE, &h, 1, new CountedData(&deleted));
  q.PostDelayed(RTC_FROM_HERE, 1, &h, 2, new CountedData(&deleted));
  auto* kept = new CountedData(&deleted);
  EXPECT_EQ(q.PostDelayedCancelable(RTC_FROM_HERE, 1, &h, 3, kept), -1);
  EXPECT_EQ(deleted.load(), 2);
  delete kept;
  q.Restart();
  EXPECT_FALSE(q.IsQuitting());
}

TEST(MessageQueueTest, DestroyedHandlerLosesItsPendingMessagesInEveryQueue) {
  TestQueue a, b;
  std::atomic<int> deleted{0};
  RecordingHandler keep;
  {
    // The inner scope ends this handler's life while it has an immediate post in one queue and a
    // delayed one in the other; its destructor reaches both through the registry.
    RecordingHandler gone;
    a.Post(RTC_FROM_HERE, &gone, 1, new CountedData(&deleted));
    b.PostDelayed(RTC_FROM_HERE, 5, &gone, 2, new CountedData(&deleted));
    a.Post(RTC_FROM_HERE, &keep, 3);
  }
  EXPECT_EQ(deleted.load(), 2);
  b.Advance(5);
  EXPECT_EQ(DrainIds(&a), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(DrainIds(&b).empty());
}

// Four threads each create and destroy 200 queues, so the registry may be deleted with its last
// queue and rebuilt by another thread again and again. In each pass h dies before q and clears its
// post through the registry. There is no assertion; the test passes by running to the end.
TEST(MessageQueueTest, RegistryCreationAndDestructionAreSafeAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      CountingServer ss;
      for (int i = 0; i < 200; ++i) {
        MessageQueue q(&ss, true);
        RecordingHandler h;
        q.Post(RTC_FROM_HERE, &h, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// TestQueue runs DoDestroy from its own destructor and again from the base one, so a count of 1
// shows that the second call emits nothing. The receiver is declared outside the block to outlive
// the queue.
TEST(MessageQueueTest, DestroyedSignalFiresOnce) {
  struct Receiver : sigslot::has_slots<> {
    void OnDestroyed() { ++count; }
    int count = 0;
  } receiver;
  {
    TestQueue q;
    q.SignalDestroyed.connect(&receiver, &Receiver::OnDestroyed);
  }
  EXPECT_EQ(receiver.count, 1);
}

}  // namespace
}  // namespace rtc
