/*
 * Checks the content of business events, their routing through the process-wide sink and the
 * clearing of a sink during reports. A recorder owns a real handler and keeps the event messages
 * that reach its callback, so tests send first and then inspect a copy. Since the sink is shared
 * by the whole process, each test that installs one clears it before its handler dies.
 */
#include "foundation/utils/biz_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"

namespace {

// A plugin manager whose external handler records the event messages.
class Recorder {
 public:
  Recorder() {
    handler_.RegisterExternMsgHandler([this](std::shared_ptr<const avcore::PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mu_);
      // Other message types are skipped, which makes the downcast below valid.
      if (msg && msg->type == avcore::kPluginMsgExEvent) {
        events_.push_back(std::static_pointer_cast<const avcore::ExEventMsg>(msg));
      }
      return 0;
    });
  }
  avcore::MicroCoreHandler* handler() { return &handler_; }
  std::vector<std::shared_ptr<const avcore::ExEventMsg>> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const avcore::ExEventMsg>> events_;
  // Declared last so that it is destroyed first, while the mutex and list its callback uses still
  // exist.
  avcore::MicroCoreHandler handler_;
};

TEST(BizEventTest, BizUsedEventCarriesItsJson) {
  Recorder rec;
  SendBizUsedEvent(rec.handler(), 1000, "abc");
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  const avcore::ExEventMsg& e = *events[0];
  EXPECT_EQ(e.type, 10u);
  EXPECT_EQ(e.event_id, 0xF003090Du);
  EXPECT_EQ(e.value, 1u);
  EXPECT_EQ(e.text1, "bizUsed");
  EXPECT_EQ(e.text2, R"({"bizId":"1000","bizInfo":"abc"})");
  // The OR is zero only if all five parameters are zero.
  EXPECT_EQ(e.param0 | e.param1 | e.param2 | e.param3 | e.param4, 0u);
}

TEST(BizEventTest, ParameterJsonCases) {
  Recorder rec;
  SendBizEvent(rec.handler(), -2, "audioDeviceRestart", {});
  SendBizEvent(rec.handler(), 3, "x", {{"url", "a/b"}, {"B", "1"}, {"a", "2"}});
  // The bytes ff fe are not valid UTF-8, so "bad" is left out; c3 a9 is a valid two-byte character
  // and stays.
  SendBizEvent(rec.handler(), 4, "y", {{"bad", "\xff\xfe"}, {"good", "\xc3\xa9"}});
  SendBizUsedEvent(rec.handler(), -7, "");
  auto events = rec.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->text2, "{}");
  EXPECT_EQ(events[0]->value, static_cast<uint64_t>(int64_t{-2}));
  // Keys follow byte order, so "B" (0x42) precedes "a" (0x61), and the serializer escapes the
  // slash.
  EXPECT_EQ(events[1]->text2, R"({"B":"1","a":"2","url":"a\/b"})");
  EXPECT_EQ(events[2]->text2, "{\"good\":\"\xc3\xa9\"}");
  EXPECT_EQ(events[3]->text2, R"({"bizId":"-7","bizInfo":""})");
}

TEST(BizEventTest, ReportGoesToTheInstalledSinkOnly) {
  ReportBizEvent(1, "nothing", {});  // no sink: nothing happens
  Recorder a, b;
  SetBizEventSink(a.handler());
  SetBizEventSink(b.handler());
  ReportBizEvent(5, "toB", {});
  ClearBizEventSink(a.handler());  // not the installed one: B stays
  ReportBizEvent(6, "stillB", {{"k", "v"}});
  // A was replaced before the first report, so it receives nothing.
  EXPECT_EQ(a.events().size(), 0u);
  ASSERT_EQ(b.events().size(), 2u);
  EXPECT_EQ(b.events()[1]->text1, "stillB");
  ClearBizEventSink(b.handler());
  ReportBizEvent(7, "dropped", {});
  EXPECT_EQ(b.events().size(), 2u);

  SetBizEventSink(a.handler());
  SetBizEventSink(nullptr);  // clears whatever is installed
  ReportBizEvent(8, "dropped", {});
  EXPECT_EQ(a.events().size(), 0u);
}

// Reports race with engines that install, clear and destroy their handlers.
// Clearing must wait for running reports, so nothing touches a freed handler
// (ASan, TSan).
TEST(BizEventTest, ReportsRacingWithClearNeverReachAFreedHandler) {
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  // Reports without pause; between rounds no sink is installed and the calls return at once.
  std::thread reporter([&] {
    while (!stop.load()) ReportBizEvent(1, "race", {{"k", "v"}});
  });
  for (int i = 0; i < 30; ++i) {
    auto rec = std::make_unique<Recorder>();
    auto counter = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* c = counter.get();
    rec->handler()->RegisterExternMsgHandler([c](std::shared_ptr<const avcore::PluginMsg>) {
      // Two increments with a yield between them widen the window in which a clear can meet a
      // running callback.
      c->fetch_add(1);
      std::this_thread::yield();
      c->fetch_add(1);  // a freed counter here is a use after free
      return 0;
    });
    SetBizEventSink(rec->handler());
    while (c->load() == 0) std::this_thread::yield();
    // The wait above ensures a callback has started, so this clear may well have to wait for one
    // to finish.
    ClearBizEventSink(rec->handler());
    delivered += c->load();
    // Freed right after the clear, before the handler, so a callback still running would touch
    // freed memory and be reported by the sanitizers.
    counter.reset();
    rec.reset();
  }
  stop = true;
  reporter.join();
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
