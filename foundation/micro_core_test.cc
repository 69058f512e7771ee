/*
 * Tests the plugin manager with toy plugins that write what they receive into a shared journal,
 * which the tests then compare with the expected entries. Plugins with their own thread need
 * Settle before the journal is read, while those on kNoThread queues run their tasks inside the
 * post, which makes the order of notices exact. Where a test needs tasks to pile up, it blocks a
 * queue with a Gate and opens it later. Log lines and monitor counts are checked as well, since
 * they show posts and refusals that the journal cannot.
 */
#include "foundation/micro_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/msg_center.h"
#include "foundation/plugin_interface.h"
#include "foundation/task_test_util.h"
#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace avcore {
namespace {

using lumen_test::Gate;
using lumen_test::LogCapture;
using lumen_test::PollUntil;
using lumen_test::ThreadsNamed;

// Collects entries from several plugin threads, hence the lock. Take also empties the journal, so
// each check sees just what happened since the previous one.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(lock_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

// Carries a sequence number so that the journal shows the order of arrival. ToyPlugin casts its
// data to this type unchecked, so tests must send it nothing else.
class Frame : public PluginData {
 public:
  Frame(uint32_t type, int seq) : PluginData(type), seq(seq) {}
  int seq;
};

// Records every notification, item and message it receives.
class ToyPlugin : public PluginInterface {
 public:
  ToyPlugin(MicroCoreHandler* owner, uint32_t id, const std::string& name,
            Journal* journal, uint32_t mode = SerialTaskQueue::kOwnThread)
      : PluginInterface(owner, id, name, "toy", nullptr, mode),
        journal_(journal) {}

  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override {
    Note("OnSourceLink");
    std::lock_guard<std::mutex> lock(links_lock_);
    // Kept so that Emit can send along it. OnSourceUnlink does not take it out again, so
    // first_link still answers after an unlink.
    links_.push_back(link);
    return 0;
  }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override {
    Note("OnSourceUnlink");
    return 0;
  }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override {
    Note("OnDestLink");
    return 0;
  }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override {
    Note("OnDestUnlink");
    return 0;
  }
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override {
    auto* frame = static_cast<Frame*>(data.get());
    // Data sent straight through the core arrives with a null link and is marked " unlinked", as
    // in "Dst5:data1 unlinked".
    Note("data" + std::to_string(frame->seq) + (link ? "" : " unlinked"));
    return 0;
  }
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override {
    Note("msg" + std::to_string(msg->type));
    return 0;
  }

  // Sends along every link this plugin is the source of.
  void Emit(uint32_t type, int seq) {
    std::lock_guard<std::mutex> lock(links_lock_);
    for (auto& link : links_) link->SendData(std::make_shared<Frame>(type, seq));
  }
  std::shared_ptr<PluginLinkInfo> first_link() {
    std::lock_guard<std::mutex> lock(links_lock_);
    return links_.empty() ? nullptr : links_.front();
  }
  // Returns once the queue's thread runs and everything pending has run.
  void Settle() {
    GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
    GetTaskQueue()->Flush(true, true);
  }

 private:
  // Entries start with the name and id run together: plugin "Dst" with id 6 writes
  // "Dst6:OnDestLink".
  void Note(const std::string& what) { journal_->Add(full_name() + ":" + what); }

  Journal* journal_;
  std::mutex links_lock_;
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;
};

using Entries = std::vector<std::string>;

// Owns one core and one journal per test and remembers the plugins made. It holds them weakly, so
// a test can release a plugin and check that it is really gone.
class MicroCoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<ToyPlugin> Make(uint32_t id, const std::string& name,
                                  uint32_t mode = SerialTaskQueue::kOwnThread) {
    auto plugin = std::make_shared<ToyPlugin>(core_.get(), id, name, &journal_, mode);
    // CommonInit also enters the plugin in the core's registry, so SendMsg can reach it by id
    // without a further call.
    EXPECT_EQ(0, plugin->CommonInit());
    plugins_.push_back(plugin);
    return plugin;
  }
  // The test body's own references are gone by now, so lock() succeeds only for plugins that
  // something else still holds, such as the registry. Those already shut down by the test are
  // skipped, and the links go last.
  void TearDown() override {
    for (auto& weak : plugins_)
      if (auto p = weak.lock(); p && !p->uninitialised()) p->CommonUninit();
    core_->UnlinkAll();
  }

  std::unique_ptr<MicroCoreHandler> core_ = std::make_unique<MicroCoreHandler>();
  Journal journal_;
  std::vector<std::weak_ptr<ToyPlugin>> plugins_;
};

TEST(PluginTypesTest, DataTypesAndMessages) {
  struct Case { uint32_t type; bool video; } cases[] = {
      {kPluginDataEncodedAudio, false}, {kPluginDataRawAudio, false},
      {kPluginDataEncodedVideo, true},  {kPluginDataRawVideo, true},
      {0, false}, {12, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.video, IsVideoDataType(c.type)) << c.type;
    EXPECT_EQ(c.video ? kMonitorVideo : kMonitorAudio, MonitorClassOf(c.type));
  }
  // The value needs 37 bits, so a field of 32 bits would lose its top digits and fail the check
  // below.
  ExEventMsg msg(0xF0030201u, 1, 2, 3, 4, 5, 0x1234567890ull, "a", "b");
  EXPECT_EQ(10u, msg.type);
  EXPECT_EQ(0xF0030201u, msg.event_id);
  EXPECT_EQ(1u, msg.param0);
  EXPECT_EQ(5u, msg.param4);
  EXPECT_EQ(0x1234567890ull, msg.value);
  EXPECT_EQ("a", msg.text1);
  EXPECT_EQ("b", msg.text2);
  EXPECT_EQ(9u, EventMsg().type);
  EXPECT_STREQ("VideoRender", kVideoRenderPluginName.name);
  EXPECT_STREQ("bolt", kBoltPusherPluginName.tag);
  EXPECT_EQ(38u, std::string(MicroCoreHandler::kBuildRevision).size());
}

TEST(MicroCoreHandlerTest, LogsBuildRevision) {
  // Capture must start before the core is built, because the constructor writes the line. The
  // newline in the pattern makes sure nothing follows the revision.
  LogCapture log;
  MicroCoreHandler core;
  EXPECT_EQ(1, log.Count(std::string("micro core git version=") +
                         MicroCoreHandler::kBuildRevision + "\n"));
}

TEST_F(MicroCoreTest, PluginQueueAndThreadAreNamedAfterNameAndId) {
  LogCapture log;
  auto render = Make(6, kVideoRenderPluginName.name);
  EXPECT_EQ("VideoRender6", render->full_name());
  // The thread takes the queue's name, which is the full name plus "_tid". That makes 16
  // characters here, one more than the kernel name checked below can hold.
  EXPECT_EQ("VideoRender6_tid", render->GetTaskQueue()->name());
  std::string thread_name;
  render->GetTaskQueue()->InvokeInternal(
      RTC_FROM_HERE, [&] { thread_name = plat::CurrentThreadName(); });
  EXPECT_EQ("VideoRender6_tid", thread_name);
  const auto tids = ThreadsNamed("VideoRender6_tid");
  ASSERT_EQ(1u, tids.size());
  // The kernel keeps the first 15 bytes.
  EXPECT_EQ("VideoRender6_ti", test_support::KernelThreadName(tids[0]));
  EXPECT_EQ(1, log.Count(", name=VideoRender6, id =6, New"));
  EXPECT_NE(std::string::npos, render->ToString().find("_VideoRender6_6"));
}

TEST_F(MicroCoreTest, CommonUninitStopsQueueAndJoinsThread) {
  LogCapture log;
  auto plugin = Make(12, kRtmpPusherPluginName.name);
  // Makes sure the thread is up; otherwise the search by name could come too early and find
  // nothing.
  plugin->Settle();
  ASSERT_EQ(1u, ThreadsNamed("RtmpPusher12_tid").size());
  EXPECT_EQ(0, plugin->CommonUninit());
  EXPECT_TRUE(ThreadsNamed("RtmpPusher12_tid").empty());
  // The queue object outlives its thread and can still be asked for its state.
  EXPECT_FALSE(plugin->GetTaskQueue()->is_valid());
  EXPECT_EQ(1, log.Count("Plugin common UNinit success. plugin="));
  // It left the registry.
  EXPECT_EQ(0, core_->SendMsg(12, std::make_shared<PluginMsg>(10)));
}

// Inline queues run each notification as it is posted, so the journal shows
// the posting order.
TEST_F(MicroCoreTest, NotificationOrder) {
  auto src = Make(4, "Src", SerialTaskQueue::kNoThread);
  auto dst = Make(6, "Dst", SerialTaskQueue::kNoThread);
  EXPECT_EQ(0, core_->LinkSourceDest(src, dst, nullptr));
  EXPECT_EQ((Entries{"Dst6:OnDestLink", "Src4:OnSourceLink"}), journal_.Take());
  EXPECT_EQ(0, core_->UnLinkSourceDest(src, dst, nullptr));
  EXPECT_EQ((Entries{"Src4:OnSourceUnlink", "Dst6:OnDestUnlink"}), journal_.Take());
  EXPECT_EQ(0u, core_->link_count());

  // This link is built by hand and never entered in the core's list. UnlinkPluginByLinkInfo just
  // posts the notices, so it works all the same, and its order is the opposite of
  // UnLinkSourceDest's.
  auto link = std::make_shared<PluginLinkInfo>(src, dst, nullptr);
  core_->UnlinkPluginByLinkInfo(link);
  EXPECT_EQ((Entries{"Dst6:OnDestUnlink", "Src4:OnSourceUnlink"}), journal_.Take());
}

TEST_F(MicroCoreTest, DuplicateAndMissingLinks) {
  auto src = Make(4, "Src");
  auto dst = Make(6, "Dst");
  LogCapture log;
  EXPECT_EQ(0, core_->LinkSourceDest(src, dst, nullptr));
  EXPECT_EQ(-1, core_->LinkSourceDest(src, dst, nullptr));
  EXPECT_EQ(1, log.Count(
      "MicroCoreHandler::LinkSourceDest, link is already exist, srcid=4, dstid=6"));
  // Both attempts are logged, since the link line is written before the check for a duplicate.
  EXPECT_EQ(2, log.Count("link conf=[ ]"));
  src->Settle();
  dst->Settle();
  const Entries linked = journal_.Take();
  // One notice for each end, both from the first call; the refused second call posts nothing. The
  // two plugins run on separate threads, so only the number is checked and not the order.
  EXPECT_EQ(2u, linked.size());
  EXPECT_EQ(1u, core_->link_count());

  // The reverse pair is not linked.
  const int64_t posted_before =
      dst->GetTaskQueue()->monitor()->GetPendingCount(kMonitorCommand);
  // Direction matters: src to dst is linked, dst to src is not. The command count taken before
  // shows that a refused unlink does not post anything to dst either.
  EXPECT_EQ(kFrameworkNotFound, core_->UnLinkSourceDest(dst, src, nullptr));
  src->Settle();
  dst->Settle();
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_EQ(posted_before,
            dst->GetTaskQueue()->monitor()->GetPendingCount(kMonitorCommand));
  EXPECT_EQ(kFrameworkNullArgument, core_->LinkSourceDest(src, nullptr, nullptr));
  EXPECT_EQ(kFrameworkNullArgument, core_->UnLinkSourceDest(nullptr, dst, nullptr));
}

TEST_F(MicroCoreTest, LinkCarriesItemsInOrderAfterEarlierCommands) {
  auto src = Make(4, "Src");
  auto dst = Make(6, "Dst");
  ASSERT_EQ(0, core_->LinkSourceDest(src, dst, nullptr));
  src->Settle();
  dst->Settle();
  // Clears the two link notices, so that the comparison below sees only what is sent from here on.
  journal_.Take();
  ASSERT_TRUE(src->first_link());

  // Hold the destination so that everything below waits in its queue.
  Gate started, release;
  dst->GetTaskQueue()->PostTask(CoreTask::create(
      RTC_FROM_HERE, "block", kCoreTaskInvoke, [&] {
        started.Open();
        release.Wait();
      }));
  // Until the blocking task is known to be running, the queue could still take up later tasks and
  // the size checked below would not be certain.
  ASSERT_TRUE(started.Wait());
  dst->GetTaskQueue()->PostTask(CoreTask::create(
      RTC_FROM_HERE, "cmd", kCoreTaskInvoke, [&] { journal_.Add("command"); }));
  for (int i = 1; i <= 5; ++i) src->Emit(kPluginDataRawVideo, i);
  // The "cmd" task waits in the same queue but is not part of this number, which covers data items
  // only.
  EXPECT_EQ(5, dst->GetTaskQueue()->GetDataSize());
  release.Open();
  dst->Settle();
  EXPECT_EQ((Entries{"command", "Dst6:data1", "Dst6:data2", "Dst6:data3",
                     "Dst6:data4", "Dst6:data5"}),
            journal_.Take());
  // Posted at the destination (video class), taken in at the source.
  EXPECT_EQ(5, dst->GetTaskQueue()->monitor()->GetPendingCount(kMonitorVideo));
  EXPECT_EQ(0, dst->GetTaskQueue()->monitor()->GetPendingCount(kMonitorAudio));
  EXPECT_EQ(5, src->GetTaskQueue()->monitor()->GetInputDelta(kMonitorVideo));
  // Intake is counted at the source of a link, and dst is the source of none.
  EXPECT_EQ(0, dst->GetTaskQueue()->monitor()->GetInputDelta(kMonitorVideo));

  EXPECT_EQ(kFrameworkNullArgument, src->first_link()->SendData(nullptr));

  // Once the destination is gone the link carries nothing.
  auto link = src->first_link();
  // A separate reference to the queue, so it can be inspected after its plugin is destroyed. When
  // the use count is down to 1, the plugin has let go of it, which also shows that the link does
  // not keep its destination alive.
  auto dst_queue = dst->GetTaskQueue();
  dst->CommonUninit();
  dst.reset();
  ASSERT_TRUE(PollUntil([&] { return dst_queue.use_count() == 1; }));
  EXPECT_EQ(kFrameworkStopped, link->SendData(std::make_shared<Frame>(11, 9)));
  EXPECT_EQ(0, dst_queue->GetDataSize());
}

TEST_F(MicroCoreTest, IsSameComparesIdsAndConfig) {
  class Conf : public PluginLinkConfig {
   public:
    explicit Conf(int v) : v(v) {}
    bool IsEqual(const PluginLinkConfig& o) const override {
      auto* other = dynamic_cast<const Conf*>(&o);
      // The cast yields null for another kind of config, which then compares as different.
      return other && other->v == v;
    }
    std::string ToString() const override { return "v=" + std::to_string(v); }
    int v;
  };
  auto a = Make(4, "A");
  auto b = Make(6, "B");
  PluginLinkInfo plain(a, b, nullptr);
  EXPECT_TRUE(plain.IsSame(a, b, nullptr));
  EXPECT_FALSE(plain.IsSame(b, a, nullptr));
  // A null end does not match, even though the other end and the config do.
  EXPECT_FALSE(plain.IsSame(a, nullptr, nullptr));
  auto conf = std::make_shared<Conf>(1);
  PluginLinkInfo configured(a, b, conf);
  EXPECT_TRUE(configured.IsSame(a, b, conf));
  // A separate object with the same value matches, so configs are compared through IsEqual and not
  // by pointer.
  EXPECT_TRUE(configured.IsSame(a, b, std::make_shared<Conf>(1)));
  EXPECT_FALSE(configured.IsSame(a, b, std::make_shared<Conf>(2)));
  // A config on one side only makes the links differ, whichever side has it.
  EXPECT_FALSE(configured.IsSame(a, b, nullptr));
  EXPECT_FALSE(plain.IsSame(a, b, conf));

  LogCapture log;
  EXPECT_EQ(0, core_->LinkSourceDest(a, b, conf));
  EXPECT_EQ(1, log.Count("link conf=[v=1]"));
}

TEST_F(MicroCoreTest, SendDataWithoutLink) {
  auto dst = Make(5, "Dst");
  EXPECT_EQ(0, core_->SendData(dst, std::make_shared<Frame>(kPluginDataRawAudio, 1)));
  dst->Settle();
  EXPECT_EQ((Entries{"Dst5:data1 unlinked"}), journal_.Take());
  // The item has already run when this reads 1, so the count does not go down as items finish.
  // Intake stays 0 because no link was involved.
  EXPECT_EQ(1, dst->GetTaskQueue()->monitor()->GetPendingCount(kMonitorAudio));
  EXPECT_EQ(0, dst->GetTaskQueue()->monitor()->GetInputDelta(kMonitorAudio));
  EXPECT_EQ(kFrameworkNullArgument, core_->SendData(dst, nullptr));
  EXPECT_EQ(kFrameworkNullArgument,
            core_->SendData(nullptr, std::make_shared<Frame>(1, 1)));
}

TEST_F(MicroCoreTest, MessagesById) {
  // Registered under id 0, which SendMsg refuses, so no message sent by id can reach it.
  auto device = Make(0, "audio_device");
  auto encoder = Make(5, "video_encoder");
  EXPECT_EQ(kFrameworkNullArgument, core_->SendMsg(0, std::make_shared<PluginMsg>(10)));
  EXPECT_EQ(kFrameworkNullArgument, core_->SendMsg(5, nullptr));
  // An id that no plugin holds is not an error; the answer is still 0.
  EXPECT_EQ(0, core_->SendMsg(77, std::make_shared<PluginMsg>(10)));
  EXPECT_EQ(0, core_->SendMsg(5, std::make_shared<ExEventMsg>(1, 0, 0, 0, 0, 0, 0, "", "")));
  encoder->Settle();
  device->Settle();
  EXPECT_EQ((Entries{"video_encoder5:msg10"}), journal_.Take());

  // A message whose target is released before the task runs does nothing.
  auto queue = encoder->GetTaskQueue();
  Gate started, release;
  queue->PostTask(CoreTask::create(RTC_FROM_HERE, "block", kCoreTaskInvoke, [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(0, core_->SendMsg(5, std::make_shared<PluginMsg>(10)));
  // Drops the registry's reference. Once the test's own is gone too, the weak pointer has expired
  // although the message is still queued, so a waiting message does not keep its target alive.
  core_->UnregisterPlugin(encoder);
  std::weak_ptr<ToyPlugin> weak = encoder;
  encoder.reset();
  EXPECT_TRUE(weak.expired());
  release.Open();
  queue->Flush(true, true);
  EXPECT_TRUE(journal_.Take().empty());
  // This plugin was released without CommonUninit, and TearDown can no longer find it, so the test
  // stops the queue itself.
  queue->Stop();
}

TEST_F(MicroCoreTest, RegisteringUnderATakenIdReplaces) {
  auto first = Make(7, "First");
  LogCapture log;
  auto second = Make(7, "Second");
  EXPECT_EQ(1, log.Count(", name=Second7, id =7, Replace"));
  EXPECT_EQ(0, core_->SendMsg(7, std::make_shared<PluginMsg>(10)));
  // Both queues are settled, so a message that wrongly went to the first plugin would also be in
  // the journal.
  first->Settle();
  second->Settle();
  EXPECT_EQ((Entries{"Second7:msg10"}), journal_.Take());
}

TEST_F(MicroCoreTest, UnregisterTellsEverySurvivingEndDestinationFirst) {
  auto hub = Make(5, "Hub", SerialTaskQueue::kNoThread);
  auto out1 = Make(6, "Out", SerialTaskQueue::kNoThread);
  auto in = Make(4, "In", SerialTaskQueue::kNoThread);
  // Not registered, so released as soon as the test lets go.
  auto gone = std::make_shared<ToyPlugin>(core_.get(), 12, "Gone", &journal_,
                                          SerialTaskQueue::kNoThread);
  // The hub is source of two links and destination of one. Unregistering it handles them in the
  // order they were made here.
  ASSERT_EQ(0, core_->LinkSourceDest(hub, out1, nullptr));
  ASSERT_EQ(0, core_->LinkSourceDest(in, hub, nullptr));
  ASSERT_EQ(0, core_->LinkSourceDest(hub, gone, nullptr));
  gone.reset();
  journal_.Take();

  EXPECT_EQ(0, core_->UnregisterPlugin(hub));
  // The first two links give two notices each, destination before source. The third has lost its
  // destination, so only the hub hears of it, which makes five entries.
  EXPECT_EQ((Entries{"Out6:OnDestUnlink", "Hub5:OnSourceUnlink",
                     "Hub5:OnDestUnlink", "In4:OnSourceUnlink",
                     "Hub5:OnSourceUnlink"}),
            journal_.Take());
  EXPECT_EQ(0u, core_->link_count());
  EXPECT_EQ(kFrameworkNullArgument, core_->UnregisterPlugin(nullptr));
}

TEST_F(MicroCoreTest, ExternMessagesAndUnlinkAll) {
  std::atomic<int> handled{0};
  core_->RegisterExternMsgHandler([&](std::shared_ptr<const PluginMsg> msg) {
    // Adds up the message types, so one call with type 11 leaves 11, and any further call would
    // change the sum.
    handled += static_cast<int>(msg->type);
    return 7;
  });
  // The 7 is the handler's own return value, passed back to the caller unchanged.
  EXPECT_EQ(7, core_->SendExternMsg(std::make_shared<PluginMsg>(11)));
  EXPECT_EQ(11, handled);

  auto src = Make(4, "Src", SerialTaskQueue::kNoThread);
  auto dst = Make(6, "Dst", SerialTaskQueue::kNoThread);
  ASSERT_EQ(0, core_->LinkSourceDest(src, dst, nullptr));
  journal_.Take();
  LogCapture log;
  core_->UnlinkAll();
  EXPECT_EQ((Entries{"Dst6:OnDestUnlink", "Src4:OnSourceUnlink"}), journal_.Take());
  EXPECT_EQ(kFrameworkStopped, core_->SendExternMsg(std::make_shared<PluginMsg>(11)));
  EXPECT_EQ(kFrameworkStopped, core_->SendMsg(6, std::make_shared<PluginMsg>(10)));
  EXPECT_EQ(1, log.Count("msg center must registe first"));
  // Registering after UnlinkAll answers 0 even though there is no centre left to hold the plugin.
  EXPECT_EQ(0, core_->RegisterPlugin(src));
  // Still 11, so the send refused after UnlinkAll did not reach the handler.
  EXPECT_EQ(11, handled);
}

// Reports that race with the engine's teardown get an answer, not a crash.
TEST_F(MicroCoreTest, ExternMessagesRacingUnlinkAll) {
  core_->RegisterExternMsgHandler([](std::shared_ptr<const PluginMsg>) { return 0; });
  std::atomic<bool> stop{false};
  std::atomic<int> stopped_answers{0};
  Gate running;
  std::thread reporter([&] {
    auto msg = std::make_shared<ExEventMsg>(0x30020001u, 0, 0, 0, 0, 0, 0, "", "");
    while (!stop) {
      const int result = core_->SendExternMsg(msg);
      // A send that races with UnlinkAll may end either way: the handler's 0 or kFrameworkStopped.
      // Other answers fail the test.
      if (result == kFrameworkStopped) ++stopped_answers;
      else EXPECT_EQ(0, result);
      running.Open();
    }
  });
  // At least one send has been answered before UnlinkAll starts, so the reporter is known to be in
  // its loop at that point.
  ASSERT_TRUE(running.Wait());
  core_->UnlinkAll();
  // The reporter has to keep going until it has seen the stopped answer; ending the loop sooner
  // could miss it.
  ASSERT_TRUE(PollUntil([&] { return stopped_answers > 0; }));
  stop = true;
  reporter.join();  // a handler outlives its callers
}

TEST(MsgCenterTest, NullArgumentsAndHandler) {
  MsgCenter center;
  // Used directly, the centre answers null arguments with a code of its own, different from the
  // kFrameworkNullArgument that the handler returns.
  EXPECT_EQ(kFrameworkNullAtCenter, center.RegisterPlugin(nullptr));
  EXPECT_EQ(kFrameworkNullAtCenter, center.UnregisterPlugin(nullptr));
  EXPECT_EQ(kFrameworkNullAtCenter, center.SendMsg(1, nullptr));
  // With no handler registered, an extern message is dropped and the answer is 0.
  EXPECT_EQ(0, center.SendExternMsg(std::make_shared<PluginMsg>(10)));
  // These codes have the top bit set and so are negative as int: 0x80000102 reads as -2147483390.
  EXPECT_EQ(static_cast<int>(0x80000102u), kFrameworkNullAtCenter);
  EXPECT_EQ(static_cast<int>(0x80000066u), kFrameworkNullArgument);
  EXPECT_EQ(static_cast<int>(0x800003EAu), kFrameworkNotFound);
}

}  // namespace
}  // namespace avcore
