/*
 * Drives plugin registration, message posting and the plugin threads with real threads. Tests
 * register TestPlugin objects with the process-wide Dispatcher, post TestMsg objects to them, and
 * compare recorded events, log lines and counters with what the rules demand. Handlers mostly run
 * on other threads, so a test either waits on a counter with a long guard or holds a handler at a
 * Gate to freeze the queue while it looks. The PluginTest fixture then checks that the plugins are
 * unregistered and the messages deleted. The last tests exercise the drop counters and the random
 * number source on their own.
 */
#include "realtime/sdk/common/plugin.h"

#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "platform/thread/thread.h"
#include "realtime/sdk/common/plugin_thread.h"
#include "realtime/sdk/common/unique_random.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "testing/process_threads.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Differs from the control ids such as kMsgStop, so messages with it are subject to the enable
// switches and the queue limit. Several log expectations spell the number out and must change with
// it.
constexpr int32_t kTestMsgId = 5000;
constexpr auto kGuard = std::chrono::seconds(30);  // only a hang ends this way

// Atomic because a message is often made on the posting thread and deleted on the plugin's thread.
std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

// A message whose construction and destruction are counted and whose sequence number shows order
// of arrival. The id can be set to a control id, so a test can post a stop or reset message and
// still have it counted.
class TestMsg : public Msg {
 public:
  explicit TestMsg(int64_t seq, bool media = false, int32_t id = kTestMsgId)
      : Msg(id, media), seq(seq) {
    ++g_made;
  }
  ~TestMsg() override { ++g_destroyed; }
  const int64_t seq;
};

class TestPlugin : public Plugin {
 public:
  explicit TestPlugin(const std::string& name = "TestPlugin") { SetName(name); }

  // The hook runs before mu is taken, so it may block at a gate or lock mu itself without a
  // deadlock. The count rises only after the hook has returned, so once WaitHandled succeeds,
  // whatever the hook wrote for that message can be read by the test.
  void OnProcessMsg(Msg* msg) override {
    if (on_msg) on_msg(msg);
    // Gives null for a message that is not a TestMsg; such a message is recorded by its id
    // instead.
    auto* t = dynamic_cast<TestMsg*>(msg);
    std::lock_guard<std::mutex> lock(mu);
    if (record) events.push_back(t ? "M" + std::to_string(t->seq) : "id" + std::to_string(msg->id));
    ++handled;
    cv.notify_all();
  }
  // The hook runs before ticks is raised, so during the first tick it still sees ticks == 0.
  // LateThreadCatchesUpOneRoundPerPass depends on this.
  void OnTime() override {
    if (on_time) on_time();
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("T");
    ++ticks;
    cv.notify_all();
  }

  // Here n is a total since the plugin was made, not a number of further messages. A result of
  // false means that the guard time ran out.
  bool WaitHandled(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kGuard, [&] { return handled >= n; });
  }
  bool WaitTicks(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kGuard, [&] { return ticks >= n; });
  }
  // Returns a copy taken under the lock, so a test can compare it while the plugin's thread goes
  // on recording.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  size_t Handled() {
    std::lock_guard<std::mutex> lock(mu);
    return handled;
  }

  // Set before registering.
  bool record = true;
  // Both hooks run on whichever thread delivers the message or tick, and they are read without a
  // lock, which is why they must be in place before registration.
  std::function<void(Msg*)> on_msg;
  std::function<void()> on_time;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  size_t handled = 0;
  size_t ticks = 0;
};

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // Set and announced before blocking, so the test learns that the thread is held here and that
    // later posts to it will stay queued. An opened gate stays open, and later calls pass straight
    // through.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kGuard, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

bool TaskExists(pid_t tid) {
  // Linux lists each thread of the process as a directory under /proc/self/task, so testing that
  // the path exists is enough.
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// The kernel drops a joined thread's task entry as it exits; wait for it.
bool WaitTaskGone(pid_t tid) {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (TaskExists(tid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits for the count to fall to the expected number or below it. A thread unrelated to the test
// that happens to end meanwhile does not make this fail.
bool WaitTaskCount(size_t expected) {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (test_support::ProcessThreadCount() > expected) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the baseline and the final balance for the tests that use the dispatcher. A test must
// unregister what it registers, or the check in TearDown fails.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_made = 0;
    g_destroyed = 0;
    // The dispatcher is shared by the whole process, so the test compares with the count found at
    // the start instead of with zero.
    base_plugins_ = Dispatcher::Instance().PluginCount();
  }
  void TearDown() override {
    // TearDown runs after the test body's locals are destroyed, so plugins and gates are gone by
    // now. A message leaked in a queue shows up as fewer destroyed than made, and one deleted
    // twice as more.
    EXPECT_EQ(Dispatcher::Instance().PluginCount(), base_plugins_);
    EXPECT_EQ(g_destroyed.load(), g_made.load()) << "every message is deleted once";
  }

  static int Reg(Plugin* p, const std::string& thread, uint32_t kind, int64_t period = 15) {
    return Dispatcher::Instance().RegPlugin(p, thread, kind, period);
  }
  static void Unreg(Plugin* p) { Dispatcher::Instance().UnregPlugin(p); }
  // Thread names are process-wide: one of its own per test.
  std::string Name(const std::string& suffix) {
    // current_test_info() is set only while a test runs, so this must be called from within one. A
    // name shared by two tests could join their plugins on one thread.
    return ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  }

  // gtest builds a new fixture object for each test, so each test has its own capture.
  testing::NetsdkLogCapture log_;
  size_t base_plugins_ = 0;
};

TEST_F(PluginTest, AddressesNamesAndIds) {
  TestPlugin a("Alpha"), b("Alpha");
  // An unregistered plugin carries id -1, and PluginThread refuses negative ids.
  EXPECT_EQ(a.addr().id, -1);
  EXPECT_EQ(a.addr().type, 0xFFFFFFFFu);
  // The given name gets a hexadecimal suffix, so two plugins that are both called Alpha still have
  // different addresses.
  EXPECT_THAT(a.addr().name, ::testing::MatchesRegex("Alpha0x[0-9a-f]+"));
  EXPECT_NE(a.addr().name, b.addr().name);
  ASSERT_EQ(Reg(&a, "", kPluginNoThread), 0);
  ASSERT_EQ(Reg(&b, "", kPluginNoThread), 0);
  EXPECT_GE(a.addr().id, 0);
  // Ids are handed out in sequence, and nothing else registers between these two calls.
  EXPECT_EQ(b.addr().id, a.addr().id + 1);
  EXPECT_EQ(a.state(), 1u);
  EXPECT_EQ(a.thread(), nullptr);
  EXPECT_EQ(log_.Count("register plugin=" + a.addr().name), 1u);
  Unreg(&a);
  Unreg(&b);
  EXPECT_EQ(a.state(), 0u);

  // A null plugin is refused with a log line in both directions and must not crash the dispatcher.
  EXPECT_EQ(Dispatcher::Instance().RegPlugin(nullptr, "", 1, 15), -1);
  Dispatcher::Instance().UnregPlugin(nullptr);
  EXPECT_EQ(log_.Count("register service is null"), 1u);
  EXPECT_EQ(log_.Count("unregister plugin failed, plugin is null."), 1u);
}

// Two senders, one per direction, feed two plugins that share a timed thread. The messages are not
// media, so the queue limit never drops them, and each receiver must see 0 to 499999 without a gap
// or a swap.
TEST_F(PluginTest, TwoPluginsOnOneTimedThreadExchangeAMillionMessagesInOrder) {
  constexpr int64_t kEach = 500000;
  constexpr int64_t kWindow = 20000;
  TestPlugin a("A"), b("B");
  // Recording would build a string for each of a million messages; the hooks keep plain numbers
  // instead.
  a.record = b.record = false;
  std::vector<int64_t> got_a, got_b;
  got_a.reserve(kEach);
  got_b.reserve(kEach);
  // Both hooks run on the one shared thread, so the vectors need no lock. The test reads them only
  // after that thread has been stopped.
  a.on_msg = [&](Msg* m) { got_a.push_back(static_cast<TestMsg*>(m)->seq); };
  b.on_msg = [&](Msg* m) { got_b.push_back(static_cast<TestMsg*>(m)->seq); };
  const std::string thread = Name("_sig");
  ASSERT_EQ(Reg(&a, thread, kPluginTimedThread), 0);
  ASSERT_EQ(Reg(&b, thread, kPluginTimedThread), 0);
  ASSERT_EQ(a.thread(), b.thread());

  std::thread from_b([&] {
    for (int64_t i = 0; i < kEach; ++i) {
      ASSERT_EQ(b.PostMsg(new TestMsg(i), a.addr()), 0);
      // Keeps the queue from growing without bound. At i = 19999 the sender waits for 0 handled
      // messages and goes on at once; at i = 39999 it waits for 20000. No more than 40000 messages
      // per direction are therefore outstanding at a time.
      if (i % kWindow == kWindow - 1) {
        ASSERT_TRUE(a.WaitHandled(static_cast<size_t>(i + 1 - kWindow)));
      }
    }
  });
  for (int64_t i = 0; i < kEach; ++i) {
    ASSERT_EQ(a.PostMsg(new TestMsg(i), b.addr()), 0);
    if (i % kWindow == kWindow - 1) {
      ASSERT_TRUE(b.WaitHandled(static_cast<size_t>(i + 1 - kWindow)));
    }
  }
  from_b.join();
  ASSERT_TRUE(a.WaitHandled(kEach));
  ASSERT_TRUE(b.WaitHandled(kEach));
  Unreg(&a);
  Unreg(&b);
  ASSERT_EQ(got_a.size(), static_cast<size_t>(kEach));
  ASSERT_EQ(got_b.size(), static_cast<size_t>(kEach));
  for (int64_t i = 0; i < kEach; ++i) {
    ASSERT_EQ(got_a[i], i);
    ASSERT_EQ(got_b[i], i);
  }
}

// A destination must match in name, case included, and in type. A refused post still takes the
// message over and deletes it.
TEST_F(PluginTest, UnknownDestinationIsRefusedAndTheMessageDeleted) {
  TestPlugin src("Src"), dst("TestPlugin");
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  ASSERT_EQ(Reg(&dst, "", kPluginNoThread), 0);
  PluginAddr upper = dst.addr();
  // The hexadecimal prefix changes too: TestPlugin0x becomes TESTPLUGIN0X. The id and type stay
  // correct, so the name alone causes the refusal.
  for (char& c : upper.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.name, dst.addr().name);
  EXPECT_EQ(src.PostMsg(new TestMsg(1), upper), -1);
  // The post itself deleted the message; a caller that deleted it after a result of -1 would free
  // it twice.
  EXPECT_EQ(g_destroyed.load(), 1);
  PluginAddr other_type = dst.addr();
  // Now the name and id are right and only the type differs.
  other_type.type = 7;
  EXPECT_EQ(src.PostMsg(new TestMsg(2), other_type), -1);
  EXPECT_EQ(src.PostMsg(new TestMsg(3), dst.addr()), 0);
  EXPECT_EQ(dst.Handled(), 1u);
  const auto lines = log_.Matching("cannot found service");
  ASSERT_EQ(lines.size(), 2u);
  // The dispatcher prints the type unsigned, so 0xFFFFFFFF reads 4294967295. The drop warning of
  // PluginThread prints the same value signed, as -1.
  EXPECT_THAT(lines[0], HasSubstr("dispatcher postmsg failed, cannot found service[type:4294967295, id:" +
                                  std::to_string(dst.addr().id) + ", name:" + upper.name +
                                  "], src service[type:4294967295, id:" +
                                  std::to_string(src.addr().id) + ", name:" + src.addr().name + "]"));
  Unreg(&src);
  Unreg(&dst);
}

// Follows the two switches that stop a plugin from posting: one for messages in general and one
// for media only. Stop and reset messages pass both. The destination has no thread, so each
// accepted message is handled and deleted before PostMsg returns, and the counts can be checked at
// once.
TEST_F(PluginTest, PostEnableRules) {
  TestPlugin src("Src"), dst("Dst");
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  ASSERT_EQ(Reg(&dst, "", kPluginNoThread), 0);

  src.SetMessagePostEnable(false);
  // With no plugin thread in between, a stop message reaches the handler like an ordinary one, and
  // M1 appears among the events below.
  EXPECT_EQ(src.PostMsg(new TestMsg(1, false, kMsgStop), dst.addr()), 0);
  EXPECT_EQ(src.PostMsg(new TestMsg(2, true, kMsgPluginReset), dst.addr()), 0);
  EXPECT_EQ(src.PostMsg(new TestMsg(3), dst.addr()), -1);
  EXPECT_EQ(src.PostMsg(new TestMsg(4, true), dst.addr()), -1);
  EXPECT_EQ(g_destroyed.load(), 4);  // two delivered, two refused
  EXPECT_EQ(log_.Count("post msg fail, enable=0, msg id=5000"), 2u);

  src.SetMessagePostEnable(true);
  src.SetMediaMessagePostEnable(false);
  // Only the media flag decides here: message 5 is refused, message 6 passes, and message 7 passes
  // although it is media, because of its id.
  EXPECT_EQ(src.PostMsg(new TestMsg(5, true), dst.addr()), -1);
  EXPECT_EQ(src.PostMsg(new TestMsg(6, false), dst.addr()), 0);
  EXPECT_EQ(src.PostMsg(new TestMsg(7, true, kMsgPluginReset), dst.addr()), 0);
  EXPECT_EQ(log_.Count("post media msg fail, media enable=0, msg id=5000"), 1u);
  EXPECT_THAT(dst.Events(), ElementsAre("M1", "M2", "M6", "M7"));
  // Four accepted messages and three refused ones, each deleted by now.
  EXPECT_EQ(g_destroyed.load(), 7);

  EXPECT_EQ(log_.Count("plugin [" + src.addr().name + "] set message post enable 0"), 1u);
  EXPECT_EQ(log_.Count("plugin [" + src.addr().name + "] set media message post enable 0"), 1u);

  // To the linked addresses.
  src.SetMediaMessagePostEnable(true);
  src.SetEventAddr(dst.addr());
  // The plugin is its own sink, so the two links lead to different receivers and a mix-up would
  // show. The flag true selects the event address and false the sink address.
  src.SetSinkAddr(src.addr());
  EXPECT_EQ(src.PostMsgToLinked(new TestMsg(8), true), 0);
  EXPECT_EQ(src.PostMsgToLinked(new TestMsg(9), false), 0);
  EXPECT_EQ(dst.Events().back(), "M8");
  EXPECT_THAT(src.Events(), ElementsAre("M9"));
  Unreg(&src);
  Unreg(&dst);
}

// Holds the plugin's thread at a gate, fills its queue to the limit, and checks who is told of a
// drop, how often it is logged and which messages are exempt.
TEST_F(PluginTest, FullQueueDropsMediaMessagesOnly) {
  // The interval between drop warnings is measured on this clock, so the test can stand exactly on
  // its edge.
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  ASSERT_EQ(PluginThread::MsgQueueSize(), 2048);
  TestPlugin p("Queue"), src("Src");
  Gate gate;
  p.on_msg = [&](Msg* m) {
    if (static_cast<TestMsg*>(m)->seq == -1) gate.Wait();
  };
  const std::string thread = Name("_q");
  ASSERT_EQ(Reg(&p, thread, kPluginThread), 0);
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  // The watcher outlives single tests; taking the counts here discards whatever was there before.
  PluginThreadWatcher::Instance().TakeDropCounts();

  ASSERT_EQ(src.PostMsg(new TestMsg(-1), p.addr()), 0);
  gate.WaitEntered();  // the thread is busy; everything below waits
  // The queue accepts one more than the limit, because the length is compared before the message
  // is added. The last post, i = 2048, finds 2048 waiting, which is not more than 2048, and makes
  // it 2049. The next media message finds 2049 and is dropped.
  for (int i = 0; i < 2049; ++i) ASSERT_EQ(src.PostMsg(new TestMsg(i, true), p.addr()), 0) << i;
  EXPECT_EQ(p.thread()->QueueLength(), 2049u);
  EXPECT_EQ(g_destroyed.load(), 0);
  // A dropped message is reported to whoever posted it: through the
  // dispatcher, the plugin's entry and the thread alike.
  EXPECT_EQ(src.PostMsg(new TestMsg(5000, true), p.addr()), PluginThread::kDropped);
  EXPECT_EQ(g_destroyed.load(), 1);
  // The entries below the dispatcher must give the same answer, so that no layer turns a drop into
  // a success or deletes the message again.
  EXPECT_EQ(p.thread()->PostMsg(p.addr(), new TestMsg(5001, true)), PluginThread::kDropped);
  EXPECT_EQ(p.ReceiveMsg(new TestMsg(5004, true)), PluginThread::kDropped);
  EXPECT_EQ(log_.Count("drop msgid=5000 dst plugin[type:-1, id:" + std::to_string(p.addr().id) +
                       ", name:" + p.addr().name + "], thread name=" + thread),
            1u);
  clock.AdvanceTimeMillis(5000);
  EXPECT_EQ(src.PostMsg(new TestMsg(5002, true), p.addr()), PluginThread::kDropped);
  EXPECT_EQ(log_.Count("drop msgid="), 1u);  // 5000 ms is not more than 5000 ms
  clock.AdvanceTimeMillis(1);
  EXPECT_EQ(src.PostMsg(new TestMsg(5003, true), p.addr()), PluginThread::kDropped);
  EXPECT_EQ(log_.Count("drop msgid="), 2u);
  // Only the thread's rate-limited warning tells of drops.
  EXPECT_EQ(log_.Count("dispatcher postmsg failed"), 0u);
  // The five drops are messages 5000, 5001, 5004, 5002 and 5003. Two were logged, but all count in
  // the watcher below.
  EXPECT_EQ(g_destroyed.load(), 5);
  EXPECT_EQ(p.thread()->QueueLength(), 2049u);

  auto drops = PluginThreadWatcher::Instance().TakeDropCounts();
  EXPECT_EQ(drops[thread][p.addr().name], 5u);
  // Taking the counts marks them as reported, so a second call right away has nothing to tell.
  EXPECT_TRUE(PluginThreadWatcher::Instance().TakeDropCounts().empty());

  // Not media, and ids 1 and 3, are queued whatever the length.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(src.PostMsg(new TestMsg(6000 + i, false), p.addr()), 0);
  EXPECT_EQ(src.PostMsg(new TestMsg(7000, true, kMsgPluginReset), p.addr()), 0);
  EXPECT_EQ(p.thread()->QueueLength(), 2049u + 11u);
  gate.Open();
  // The gate message, the 2049 media messages and the 11 exempt ones make 2061.
  ASSERT_TRUE(p.WaitHandled(1 + 2049 + 11));
  // A stop message (id 1) from a poster is queued too and ends the plugin's time on the thread.
  EXPECT_EQ(src.PostMsg(new TestMsg(7001, true, kMsgStop), p.addr()), 0);
  Unreg(&p);
  Unreg(&src);
  // The thread consumes a stop message itself and never passes it to the handler, so the count has
  // not moved.
  EXPECT_EQ(p.Handled(), 1u + 2049u + 11u);
}

// Checks a limit of -1 with 3000 waiting media messages, well beyond the default of 2048, and then
// that a new limit applies to a queue that is already longer.
TEST_F(PluginTest, NegativeQueueLimitNeverDrops) {
  TestPlugin p("Queue"), src("Src");
  Gate gate;
  p.on_msg = [&](Msg* m) {
    if (static_cast<TestMsg*>(m)->seq == -1) gate.Wait();
  };
  ASSERT_EQ(Reg(&p, Name("_q"), kPluginThread), 0);
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  PluginThread::SetMsgQueueSize(-1);
  // The expected last value is the built-in default, so a test that changes the limit has to put
  // it back.
  EXPECT_EQ(log_.Count("msg queue size: last=2048, now=-1"), 1u);
  ASSERT_EQ(src.PostMsg(new TestMsg(-1), p.addr()), 0);
  gate.WaitEntered();
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(src.PostMsg(new TestMsg(i, true), p.addr()), 0);
  // The limit is read at each post: the 3000 messages already queued stay, and only the next media
  // message is dropped.
  PluginThread::SetMsgQueueSize(2);
  EXPECT_EQ(p.thread()->PostMsg(p.addr(), new TestMsg(1, true)), PluginThread::kDropped);
  // The limit is shared by all plugin threads of the process; left at 2, it would disturb later
  // tests.
  PluginThread::SetMsgQueueSize(2048);
  gate.Open();
  // The gate message and the 3000 media messages; the dropped one is not among them.
  ASSERT_TRUE(p.WaitHandled(3001));
  Unreg(&p);
  Unreg(&src);
}

// Three plugins share one thread, so the blocked handler of the first keeps the messages of the
// other two in the queue. That makes it certain what the two clearing calls find there.
TEST_F(PluginTest, FlushAndClearMsgAllowedDiscard) {
  TestPlugin blocker("Blocker"), p("P"), q("Q"), src("Src");
  Gate gate;
  blocker.on_msg = [&](Msg*) { gate.Wait(); };
  const std::string thread = Name("_f");
  ASSERT_EQ(Reg(&blocker, thread, kPluginThread), 0);
  ASSERT_EQ(Reg(&p, thread, kPluginThread), 0);
  ASSERT_EQ(Reg(&q, thread, kPluginThread), 0);
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  ASSERT_EQ(src.PostMsg(new TestMsg(0), blocker.addr()), 0);
  gate.WaitEntered();
  for (int i = 1; i <= 4; ++i) {
    // P gets messages 1 to 4 and Q gets 11 to 14, interleaved in one queue, with the even numbers
    // marked as media.
    src.PostMsg(new TestMsg(i, i % 2 == 0), p.addr());
    src.PostMsg(new TestMsg(10 + i, i % 2 == 0), q.addr());
  }
  p.ClearMsgAllowedDiscard();  // P's media messages 2 and 4
  EXPECT_EQ(g_destroyed.load(), 2);
  q.FlushMsgs();  // all of Q's
  // Two from P and now Q's four, media or not, make six. The remaining messages of P must keep
  // their order.
  EXPECT_EQ(g_destroyed.load(), 6);
  gate.Open();
  ASSERT_TRUE(p.WaitHandled(2));
  p.WaitMsgsProcessed();
  EXPECT_THAT(p.Events(), ElementsAre("M1", "M3"));
  EXPECT_TRUE(q.Events().empty());
  Unreg(&blocker);
  Unreg(&p);
  Unreg(&q);
  Unreg(&src);
}

// Plugins that name the same thread share one timer. A registration may shorten the period but
// never lengthen it: 15 stays 15 when 50 is asked for, and becomes 10 when 10 is asked for.
TEST_F(PluginTest, SharedThreadTicksAtTheSmallestTimerPeriod) {
  TestPlugin a("A"), b("B"), c("C");
  const std::string thread = Name("_t");
  ASSERT_EQ(Reg(&a, thread, kPluginTimedThread, 15), 0);
  EXPECT_EQ(a.thread()->period_ms(), 15);
  EXPECT_TRUE(a.thread()->has_timer());
  ASSERT_EQ(Reg(&b, thread, kPluginTimedThread, 50), 0);
  EXPECT_EQ(a.thread()->period_ms(), 15);
  ASSERT_EQ(Reg(&c, thread, kPluginTimedThread, 10), 0);
  EXPECT_EQ(b.thread()->period_ms(), 10);
  EXPECT_EQ(log_.Count("GetPluginThread, Created new thread, name=" + thread), 1u);
  // The second and third registrations find the existing thread and only adjust its timer.
  EXPECT_EQ(log_.Count("GetPluginThread, thread has Created, name=" + thread), 2u);
  Unreg(&a);
  Unreg(&b);
  Unreg(&c);

  // A thread made without a timer gets one from a later timed registration.
  TestPlugin d("D"), e("E");
  const std::string plain = Name("_p");
  ASSERT_EQ(Reg(&d, plain, kPluginThread, 40), 0);
  EXPECT_FALSE(d.thread()->has_timer());
  // The thread has been waiting without a deadline, so the update must also wake it, or the new
  // timer would start only with the next message.
  ASSERT_EQ(Reg(&e, plain, kPluginTimedThread, 30), 0);
  EXPECT_TRUE(d.thread()->has_timer());
  EXPECT_EQ(d.thread()->period_ms(), 30);
  ASSERT_TRUE(d.WaitTicks(2));  // both plugins tick, on the real clock
  Unreg(&d);
  Unreg(&e);
}

// Traces the schedule with a period of 10 ms from the registration at 1000000: no tick at +9, the
// first at +10, none at +15, the second at +20.
TEST_F(PluginTest, TimerFollowsTheFakeClock) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  TestPlugin p("P");
  ASSERT_EQ(Reg(&p, Name("_t"), kPluginTimedThread, 10), 0);
  // Posts a message and waits until it is handled. This shows that the thread is alive and has
  // emptied its queue up to here, without any sleeping in the test.
  auto barrier = [&](int64_t seq) {
    const size_t before = p.Handled();
    ASSERT_EQ(p.thread()->PostMsg(p.addr(), new TestMsg(seq)), 0);
    ASSERT_TRUE(p.WaitHandled(before + 1));
  };
  barrier(0);
  clock.AdvanceTimeMillis(9);
  barrier(1);
  clock.AdvanceTimeMillis(1);
  ASSERT_TRUE(p.WaitTicks(1));
  clock.AdvanceTimeMillis(5);
  barrier(2);
  barrier(3);
  clock.AdvanceTimeMillis(5);
  ASSERT_TRUE(p.WaitTicks(2));
  barrier(4);
  Unreg(&p);
  // Ticks come when the fake time says so, whatever the real time did.
  const auto events = p.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "T"), 2);
  // M0 and M1 come before any tick, so the 9 ms step did not fire the timer early.
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2), ElementsAre("M0", "M1"));
}

// When several ticks are overdue, the thread returns to its queue after each one, so messages do
// not wait for the whole backlog.
TEST_F(PluginTest, LateThreadCatchesUpOneRoundPerPass) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  TestPlugin p("P");
  p.on_time = [&] {
    // True only during the first tick. The message is queued from within OnTime and must be
    // handled before the second tick.
    if (p.ticks == 0) p.PostMsg(new TestMsg(1), p.addr());
  };
  ASSERT_EQ(Reg(&p, Name("_t"), kPluginTimedThread, 10), 0);
  // The schedule begins inside the registration, so all 30 ms count. The time left to the next
  // tick is -20, then -10, then 0, and each of these fires; after the third it is 10 and the
  // thread sleeps.
  clock.AdvanceTimeMillis(30);  // three periods behind
  ASSERT_TRUE(p.WaitTicks(3));
  const size_t before = p.Handled();
  ASSERT_EQ(p.thread()->PostMsg(p.addr(), new TestMsg(2)), 0);
  ASSERT_TRUE(p.WaitHandled(before + 1));
  Unreg(&p);
  EXPECT_THAT(p.Events(), ElementsAre("T", "M1", "T", "T", "M2"));
}

TEST_F(PluginTest, PluginWithoutThreadHandlesMessagesOnThePostersThread) {
  TestPlugin p("Direct"), src("Src");
  std::vector<std::thread::id> ids;
  // No lock is needed: the first post has finished before the second thread starts, and that
  // thread is joined before the vector is read.
  p.on_msg = [&](Msg*) { ids.push_back(std::this_thread::get_id()); };
  // The kind decides, not the name: a thread name is given here, yet the plugin gets no thread.
  ASSERT_EQ(Reg(&p, "dns", kPluginNoThread, 0), 0);
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  EXPECT_EQ(p.thread(), nullptr);
  EXPECT_EQ(src.PostMsg(new TestMsg(1), p.addr()), 0);
  std::thread::id other;
  std::thread t([&] {
    other = std::this_thread::get_id();
    src.PostMsg(new TestMsg(2), p.addr());
  });
  t.join();
  EXPECT_THAT(ids, ElementsAre(std::this_thread::get_id(), other));
  p.WaitMsgsProcessed();  // returns at once
  EXPECT_EQ(p.ReceiveMsg(nullptr), -1);
  // A plugin of a threaded kind that has no thread (never registered) keeps
  // nothing and says so.
  TestPlugin unregistered("Unregistered");
  // The refused message must also be deleted, which the count in TearDown confirms.
  EXPECT_EQ(unregistered.ReceiveMsg(new TestMsg(3)), -1);
  Unreg(&p);
  Unreg(&src);
}

// WaitMsgsProcessed puts a marker at the end of the queue and returns when the thread reaches it.
// The test makes sure the marker is queued while the other messages are still held back.
TEST_F(PluginTest, WaitMsgsProcessedReturnsAfterEarlierMessages) {
  TestPlugin p("P"), src("Src");
  Gate gate;
  p.on_msg = [&](Msg* m) {
    if (static_cast<TestMsg*>(m)->seq == 0) gate.Wait();
  };
  ASSERT_EQ(Reg(&p, Name("_w"), kPluginThread), 0);
  ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(src.PostMsg(new TestMsg(i), p.addr()), 0);
  gate.WaitEntered();
  // Opens the gate only once the marker waits behind the 99 others.
  std::thread opener([&] {
    while (p.thread()->QueueLength() < 100) std::this_thread::yield();
    gate.Open();
  });
  p.WaitMsgsProcessed();
  // No further wait is needed, since the marker stood behind all the messages.
  EXPECT_EQ(p.Handled(), 100u);
  opener.join();
  EXPECT_EQ(log_.Count("plugin[" + p.addr().name + "] process remained msgs, type=3, state=1"), 1u);
  Unreg(&p);
  Unreg(&src);
  p.WaitMsgsProcessed();  // unregistered: returns at once
}

// Follows a shared thread from creation to removal: it survives the first plugin's leaving, ends
// when the second leaves, and disappears from the manager once the plugins are destroyed.
TEST_F(PluginTest, StopOfTheLastPluginJoinsTheNamedThread) {
  auto p = std::make_unique<TestPlugin>("NetsdkEngine");
  auto q = std::make_unique<TestPlugin>("SignalingPlugin");
  pid_t tid = 0;
  // Written on the plugin's thread before the handled count rises, so the test may read it after
  // WaitHandled.
  p->on_msg = [&](Msg*) { tid = plat::CurrentThreadId(); };
  const std::string thread = p->addr().name + "engine_sig";
  // Linux keeps at most 15 bytes of a thread name, so only a longer name can show that the full
  // one is retained.
  ASSERT_GT(thread.size(), 15u);
  const size_t threads = PluginThreadManager::Instance().ThreadCount();
  ASSERT_EQ(Reg(p.get(), thread, kPluginTimedThread), 0);
  ASSERT_EQ(Reg(q.get(), thread, kPluginTimedThread, 50), 0);
  EXPECT_EQ(PluginThreadManager::Instance().ThreadCount(), threads + 1);
  ASSERT_EQ(p->thread()->PostMsg(p->addr(), new TestMsg(1)), 0);
  ASSERT_TRUE(p->WaitHandled(1));
  EXPECT_EQ(plat::ThreadNameOf(tid), thread);  // the full name, not the kernel's 15 bytes
  EXPECT_TRUE(TaskExists(tid));
  Unreg(q.get());
  EXPECT_TRUE(p->thread()->IsRunning());
  Unreg(p.get());
  // The thread object can still be queried here although its loop has ended; it is let go when the
  // plugins are destroyed below.
  EXPECT_FALSE(p->thread()->IsRunning());
  EXPECT_EQ(log_.Count("PluginThread wait for task finished, thread=" + thread), 1u);
  EXPECT_EQ(log_.Count("PluginThread task finished, thread=" + thread), 1u);
  EXPECT_TRUE(WaitTaskGone(tid));
  // The manager forgets the thread when its plugins go.
  q.reset();
  p.reset();
  EXPECT_EQ(PluginThreadManager::Instance().ThreadCount(), threads);
  EXPECT_EQ(log_.Count("ReleasePluginThread, release thread, name=" + thread), 1u);
}

// Creates two threads and ends them a hundred times, with messages still under way, and compares
// both the manager's count and the kernel's count with the start.
TEST_F(PluginTest, RegisterUnregisterCyclesLeaveNoThreadsBehind) {
  // A runtime may start a thread of its own with the first thread (the
  // thread sanitizer does): it is there before counting.
  std::thread([] {}).join();
  const size_t tasks = test_support::ProcessThreadCount();
  const size_t threads = PluginThreadManager::Instance().ThreadCount();
  const std::string one = Name("_1"), two = Name("_2");
  for (int cycle = 0; cycle < 100; ++cycle) {
    auto a = std::make_unique<TestPlugin>("A");
    auto b = std::make_unique<TestPlugin>("B");
    auto c = std::make_unique<TestPlugin>("C");
    ASSERT_EQ(Reg(a.get(), one, kPluginTimedThread, 5), 0);
    ASSERT_EQ(Reg(b.get(), one, kPluginThread), 0);
    ASSERT_EQ(Reg(c.get(), two, kPluginTimedThread, 5), 0);
    a->PostMsg(new TestMsg(1), b->addr());
    b->PostMsg(new TestMsg(2), c->addr());
    c->PostMsg(new TestMsg(3, true), a->addr());
    // On the first thread a is not the last user and b is, while c has the second thread to
    // itself. One cycle thus covers both ways of stopping: waiting for the stop message to be
    // handled, and joining the thread.
    Unreg(a.get());
    Unreg(c.get());
    Unreg(b.get());
  }
  EXPECT_EQ(PluginThreadManager::Instance().ThreadCount(), threads);
  // The kernel may list a thread briefly after the join, so this count is waited for instead of
  // read once.
  EXPECT_TRUE(WaitTaskCount(tasks)) << test_support::ProcessThreadCount() << " tasks, " << tasks << " before";
}

// Unregistering waits for posts in flight, so the owner may delete the plugin
// at once while other threads keep posting to it.
TEST_F(PluginTest, DeleteAfterUnregisterWhilePostsAreInFlight) {
  log_.SetMinLevel(kNetsdkLogOff);  // refusals are logged by the thousand
  // The first kind runs the handler on a poster's own thread, the second on the plugin's thread;
  // unregistering has to wait for a different party in each case.
  for (uint32_t kind : {kPluginNoThread, kPluginThread}) {
    SCOPED_TRACE(kind);
    TestPlugin src("Src");
    ASSERT_EQ(Reg(&src, "", kPluginNoThread), 0);
    std::mutex mu;
    PluginAddr target;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> delivered{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&, i] {
        while (!stop.load()) {
          PluginAddr to;
          {
            // Posters copy the address and then post without the lock, so they regularly aim at a
            // plugin that has just been unregistered. That race is the point of the test.
            std::lock_guard<std::mutex> lock(mu);
            to = target;
          }
          // A refusal is an expected result here, and only accepted posts are counted. Poster 0
          // sends ordinary messages and the other three send media.
          if (src.PostMsg(new TestMsg(1, i != 0), to) == 0) ++delivered;
          std::this_thread::yield();
        }
      });
    }
    for (int cycle = 0; cycle < 1000; ++cycle) {
      auto p = std::make_unique<TestPlugin>("Target");
      // Locking the plugin's own mutex works because OnProcessMsg calls the hook before it takes
      // that mutex.
      p->on_msg = [raw = p.get()](Msg*) {
        // Touches the plugin, as a handler does.
        std::lock_guard<std::mutex> lock(raw->mu);
        raw->events.clear();
      };
      ASSERT_EQ(Reg(p.get(), Name("_uaf"), kind), 0);
      {
        std::lock_guard<std::mutex> lock(mu);
        target = p->addr();
      }
      if (cycle % 2 == 0) {  // every other cycle deletes without waiting for a delivery
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (p->Handled() == 0 && std::chrono::steady_clock::now() < end) {
          std::this_thread::yield();
        }
      }
      // Once this returns no handler may be running or still to come, since the plugin is deleted
      // on the next line.
      Unreg(p.get());
      p.reset();
    }
    stop = true;
    for (std::thread& t : posters) t.join();
    Unreg(&src);
    EXPECT_GT(delivered.load(), 0);
  }
}

// Two engines' worth of threads made and released at once from two threads.
TEST_F(PluginTest, ConcurrentEnginesCreateAndReleaseThreads) {
  const size_t threads = PluginThreadManager::Instance().ThreadCount();
  auto engine = [&](const std::string& prefix) {
    for (int cycle = 0; cycle < 50; ++cycle) {
      TestPlugin engine_plugin("NetsdkEngine"), signaling("SignalingPlugin"), transport("TransportPlugin"),
          qos("QosPlugin");
      // The prefix and the plugin's address-like suffix keep the two engines from meeting on one
      // thread name.
      const std::string base = prefix + engine_plugin.addr().name;
      Reg(&engine_plugin, base + "engine_sig", kPluginTimedThread, 15);
      Reg(&transport, base + "trans_qos", kPluginTimedThread, 15);
      Reg(&signaling, base + "engine_sig", kPluginTimedThread, 50);
      Reg(&qos, base + "trans_qos", kPluginTimedThread, 15);
      qos.PostMsg(new TestMsg(1, true), engine_plugin.addr());
      // Plugins leave in reverse order, so transport ends the second thread and engine_plugin the
      // first.
      Unreg(&qos);
      Unreg(&transport);
      Unreg(&signaling);
      Unreg(&engine_plugin);
    }
  };
  std::thread first(engine, Name("_a"));
  std::thread second(engine, Name("_b"));
  first.join();
  second.join();
  EXPECT_EQ(PluginThreadManager::Instance().ThreadCount(), threads);
}

TEST(PluginThreadWatcherTest, CountsDropsSinceTheLastQuery) {
  auto& watcher = PluginThreadWatcher::Instance();
  // The watcher is one per process, so leftovers are taken out before counting starts.
  watcher.TakeDropCounts();
  watcher.AddDropCount("w_t1", "p1", 2);
  watcher.AddDropCount("w_t1", "p2", 1);
  watcher.AddDropCount("w_t2", "p1", 5);
  auto counts = watcher.TakeDropCounts();
  EXPECT_EQ(counts["w_t1"]["p1"], 2u);
  EXPECT_EQ(counts["w_t1"]["p2"], 1u);
  EXPECT_EQ(counts["w_t2"]["p1"], 5u);
  watcher.AddDropCount("w_t1", "p1", 3);
  // The counter now stands at 5, of which 2 were reported before, so 3 is returned. Entries
  // without new drops are left out, which is why the map has a single plugin.
  counts = watcher.TakeDropCounts();
  ASSERT_EQ(counts.size(), 1u);
  ASSERT_EQ(counts["w_t1"].size(), 1u);
  EXPECT_EQ(counts["w_t1"]["p1"], 3u);
  // The entries would otherwise stay in the shared watcher for the rest of the process.
  watcher.RemoveDropCount("w_t1", "p1");
  watcher.RemoveDropCount("w_t1", "p2");
  watcher.RemoveDropCount("w_t2", "p1");
  watcher.AddDropCount("w_t1", "p1", 1);  // starts again from zero
  counts = watcher.TakeDropCounts();
  EXPECT_EQ(counts["w_t1"]["p1"], 1u);
  watcher.RemoveDropCount("w_t1", "p1");
}

TEST(PluginThreadWatcherTest, TakingOneEnginesDropsLeavesTheOthers) {
  auto& watcher = PluginThreadWatcher::Instance();
  watcher.TakeDropCounts();
  watcher.AddDropCount("w_e1trans_qos", "p1", 2);
  watcher.AddDropCount("w_e2trans_qos", "p1", 7);
  // The argument selects threads whose name contains it. Taking the counts of the first engine
  // must not mark those of the second as reported.
  auto first = watcher.TakeDropCounts("w_e1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first["w_e1trans_qos"]["p1"], 2u);
  auto second = watcher.TakeDropCounts("w_e2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second["w_e2trans_qos"]["p1"], 7u);
  EXPECT_TRUE(watcher.TakeDropCounts().empty());
  watcher.RemoveDropCount("w_e1trans_qos", "p1");
  watcher.RemoveDropCount("w_e2trans_qos", "p1");
}

TEST(UniqueRandomTest, NeverZeroNeverRepeatedAndIndependentPerObject) {
  UniqueRandom random;
  std::set<uint32_t> seen;
  // Plain random 32-bit values would often repeat within so many draws: about 100000 * 100000 / 2
  // pairs over 2^32 values gives roughly one expected repeat. The test therefore notices a source
  // that does not rule repeats out.
  for (int i = 0; i < 100000; ++i) {
    const uint32_t v = random.Next();
    ASSERT_NE(v, 0u);
    ASSERT_TRUE(seen.insert(v).second) << "repeated " << v;
  }
  // Two objects made in the same second draw different sequences.
  UniqueRandom a, b;
  std::vector<uint32_t> from_a, from_b;
  for (int i = 0; i < 8; ++i) {
    from_a.push_back(a.Next());
    from_b.push_back(b.Next());
  }
  EXPECT_NE(from_a, from_b);
}

}  // namespace
}  // namespace mirel
