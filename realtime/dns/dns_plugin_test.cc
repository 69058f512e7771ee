/*
 * Runs the plugin without a thread of its own, so a posted message is handled inside the post,
 * while lookups still answer from their own threads. Requests go through the dispatcher and
 * results are collected by a recorder. A fake clock moves the deadline, and a fake resolver, where
 * installed, decides when and how a lookup ends. The context counts tell when lookup threads have
 * let go of their data.
 */
#include "realtime/dns/dns_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/testing/fake_resolver.h"
#include "realtime/testing/msg_recorder.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using Mode = testing::FakeResolver::Mode;
using Record = testing::MsgRecorder::Record;

constexpr int64_t kGuardMs = 30000;  // only a hang ends a wait this way

class DnsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetTimeMillis(100000);
    dns_ = std::make_unique<DnsPlugin>();
    Dispatcher::Instance().RegPlugin(dns_.get(), "", kPluginNoThread, 0);
    dns_->SetEventAddr(recorder_.addr());
  }
  // Unregistering comes before destruction so that no message reaches a dead plugin. The wait then
  // keeps lookup threads from running on into the next test.
  void TearDown() override {
    Dispatcher::Instance().UnregPlugin(dns_.get());
    dns_.reset();
    EXPECT_TRUE(LocalDns::WaitContextsFreedForTesting(kGuardMs));
  }

  void Request(const std::string& url, const std::string& tag, uint64_t timeout_ms = 2000) {
    auto* msg = new DnsGetIpMsg;
    msg->tag = tag;
    msg->url = url;
    msg->timeout_ms = timeout_ms;
    ASSERT_EQ(Dispatcher::Instance().PostMsg(msg, recorder_.addr(), dns_->addr()), 0);
  }
  void CheckTimeout() {
    ASSERT_EQ(Dispatcher::Instance().PostMsg(new DnsTimeCheckMsg, recorder_.addr(), dns_->addr()),
              0);
  }
  std::vector<Record> Results() { return recorder_.Of(kMsgDnsResult); }
  // Waits for n results and returns the nth, counting from 1. If it does not come, the expectation
  // fails and an empty record is returned, so callers need no check of their own.
  Record WaitResult(size_t n) {
    EXPECT_TRUE(recorder_.WaitCount(kMsgDnsResult, n));
    std::vector<Record> results = Results();
    return results.size() >= n ? results[n - 1] : Record();
  }

  rtc::ScopedFakeClock clock_;
  testing::MsgRecorder recorder_;
  std::unique_ptr<DnsPlugin> dns_;
};

// No fake resolver is installed, so this goes through getaddrinfo. The port is not part of the
// name looked up, but the result repeats the whole URL.
TEST_F(DnsPluginTest, LocalhostResolvesWithTheSystemResolver) {
  Request("bolt://localhost:1106/app/s", "t1");
  const Record r = WaitResult(1);
  EXPECT_EQ(r.code, kDnsResolved);
  EXPECT_EQ(r.ip, "127.0.0.1");
  EXPECT_EQ(r.url, "bolt://localhost:1106/app/s");
  EXPECT_EQ(r.tag, "t1");
  EXPECT_FALSE(dns_->pending());
}

TEST_F(DnsPluginTest, ResolverFailureGivesCode3) {
  testing::FakeResolver resolver(Mode::kFail);
  Request("bolt://nowhere.test/app/s", "t");
  const Record r = WaitResult(1);
  EXPECT_EQ(r.code, kDnsFailed);
  EXPECT_EQ(r.ip, "");
  EXPECT_EQ(r.url, "bolt://nowhere.test/app/s");
}

TEST_F(DnsPluginTest, ShortUrlIsRejectedAtOnceAndLeavesThePluginIdle) {
  testing::FakeResolver resolver(Mode::kAnswer, "10.1.2.3");
  testing::NetsdkLogCapture log;
  // Seven characters, one below the minimum of 8. The result is there without waiting because no
  // lookup thread is started.
  Request("bolt://", "t");
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].code, kDnsRejected);
  EXPECT_EQ(Results()[0].url, "bolt://");
  EXPECT_EQ(log.Count("GetIp error input"), 1u);
  EXPECT_FALSE(dns_->pending());
  EXPECT_TRUE(resolver.Asked().empty());

  // Had the rejection left the plugin pending, this request would be answered busy.
  Request("bolt://a.test/x", "t2");
  const Record r = WaitResult(2);
  EXPECT_EQ(r.code, kDnsResolved);
  EXPECT_EQ(r.ip, "10.1.2.3");
}

TEST_F(DnsPluginTest, HostIsTakenFromTheUrl) {
  testing::FakeResolver resolver;
  const std::string long_host(1030, 'h');
  struct Case {
    std::string url;
    std::string host;
  };
  // In order: no scheme, a port, a colon after the slash that is not a port, no path, a query that
  // stays in the host because only a slash or colon ends it, and a name of 1030 characters cut to
  // 1023.
  const Case cases[] = {
      {"example.test/app/s", "example.test"},
      {"bolt://example.test:1106/app/s", "example.test"},
      {"bolt://example.test/app:1/s", "example.test"},
      {"bolt://example.test", "example.test"},
      {"bolt://example.test?k=v", "example.test?k=v"},
      {"bolt://" + long_host + "/app/s", long_host.substr(0, 1023)},
  };
  std::vector<std::string> expected;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Request(tc.url, "t");
    expected.push_back(tc.host);
    // The next request must wait for this result, or it would be answered busy.
    WaitResult(expected.size());
    EXPECT_EQ(LocalDns::HostFromUrl(tc.url), tc.host);
  }
  EXPECT_EQ(resolver.Asked(), expected);
  for (const std::string& name : resolver.Threads()) EXPECT_EQ(name, "netsdk_dns");
}

TEST_F(DnsPluginTest, SecondRequestDuringALookupIsBusyAndTheAnswerComesWithTheNewerTag) {
  testing::FakeResolver resolver(Mode::kHang);
  Request("bolt://slow.test/app/s", "first");
  // Makes sure the first lookup is inside the resolver before the second request arrives.
  ASSERT_TRUE(resolver.WaitAsked(1));
  Request("bolt://other.test/app/s", "second");
  ASSERT_EQ(Results().size(), 1u);  // answered during the post
  EXPECT_EQ(Results()[0].code, kDnsBusy);
  EXPECT_EQ(Results()[0].tag, "second");
  EXPECT_EQ(Results()[0].url, "");
  EXPECT_EQ(Results()[0].ip, "");

  resolver.Release("slow.test", "10.0.0.1");
  const Record r = WaitResult(2);
  EXPECT_EQ(r.code, kDnsResolved);
  EXPECT_EQ(r.ip, "10.0.0.1");
  EXPECT_EQ(r.url, "bolt://slow.test/app/s");
  // The second request replaced the stored tag although it was turned away; the URL is still that
  // of the first.
  EXPECT_EQ(r.tag, "second");
  EXPECT_THAT(resolver.Asked(), ElementsAre("slow.test"));
}

TEST_F(DnsPluginTest, DeadlineIsCheckedOnMessage602AndTheLateAnswerIsDropped) {
  testing::FakeResolver resolver(Mode::kHang);
  testing::NetsdkLogCapture log;
  Request("bolt://slow.test/app/s", "a");
  ASSERT_TRUE(resolver.WaitAsked(1));
  // The request came at 100000 ms with a timeout of 2000, so this is exactly the deadline and both
  // ways of checking stay silent.
  clock_.AdvanceTimeMillis(2000);
  CheckTimeout();
  dns_->OnTime();
  EXPECT_TRUE(Results().empty());  // not yet later than the deadline
  clock_.AdvanceTimeMillis(1);
  CheckTimeout();
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].code, kDnsTimedOut);
  EXPECT_EQ(Results()[0].tag, "a");
  EXPECT_FALSE(dns_->pending());
  // The timeout has made the plugin idle, so another check posts nothing more.
  CheckTimeout();
  EXPECT_EQ(Results().size(), 1u);

  // No new request has retired this lookup, so its thread still calls the plugin, which drops the
  // answer because it is idle.
  resolver.Release("slow.test", "10.0.0.1");
  ASSERT_TRUE(log.WaitCount("callback on Dns result skip", 1));
  EXPECT_EQ(Results().size(), 1u);
}

TEST_F(DnsPluginTest, ALookupAfterATimeOutNeverTakesTheOldAnswer) {
  testing::FakeResolver resolver(Mode::kHang);
  Request("bolt://old.test/app/s", "a");
  ASSERT_TRUE(resolver.WaitAsked(1));
  clock_.AdvanceTimeMillis(2001);
  dns_->OnTime();
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].code, kDnsTimedOut);

  // Taken after the old context was made and before the new one, so the next context freed must be
  // the old one.
  const LocalDns::ContextCounts before = LocalDns::ContextCountsForTesting();
  // Starting this lookup retires the old one and clears its callback. Checking for idle would not
  // help here, since the plugin is pending again.
  Request("bolt://new.test/app/s", "b");
  ASSERT_TRUE(resolver.WaitAsked(2));
  EXPECT_TRUE(dns_->pending());
  // The old lookup answers while the new one is pending: it reaches nobody,
  // and its context goes with it.
  resolver.Release("old.test", "10.0.0.1");
  ASSERT_TRUE(LocalDns::WaitContextsFreedForTesting(kGuardMs, before.freed + 1));
  {
    // The new context is still held by the plugin and its thread.
    const LocalDns::ContextCounts now = LocalDns::ContextCountsForTesting();
    EXPECT_EQ(now.made, before.made + 1);
  }
  EXPECT_EQ(Results().size(), 1u);
  EXPECT_TRUE(dns_->pending());

  // The plugin was still waiting for this answer, so the old one has not used up the pending
  // state.
  resolver.Release("new.test", "10.0.0.2");
  const Record r = WaitResult(2);
  EXPECT_EQ(r.code, kDnsResolved);
  EXPECT_EQ(r.ip, "10.0.0.2");
  EXPECT_EQ(r.url, "bolt://new.test/app/s");
  EXPECT_EQ(r.tag, "b");
  EXPECT_THAT(resolver.Asked(), ElementsAre("old.test", "new.test"));
}

TEST(DnsPluginRaceTest, LookupsRacingPluginDestructionFreeEachContextOnce) {
  const LocalDns::ContextCounts before = LocalDns::ContextCountsForTesting();
  testing::MsgRecorder recorder;
  // Each round destroys the plugin while its lookup may be starting, resolving or answering, so
  // the two references are dropped in varying order.
  for (int i = 0; i < 50; ++i) {
    auto dns = std::make_unique<DnsPlugin>();
    Dispatcher::Instance().RegPlugin(dns.get(), "", kPluginNoThread, 0);
    dns->SetEventAddr(recorder.addr());
    auto* msg = new DnsGetIpMsg;
    msg->url = "bolt://localhost/app/s";
    ASSERT_EQ(Dispatcher::Instance().PostMsg(msg, recorder.addr(), dns->addr()), 0);
    Dispatcher::Instance().UnregPlugin(dns.get());
    dns.reset();
  }
  ASSERT_TRUE(LocalDns::WaitContextsFreedForTesting(kGuardMs));
  const LocalDns::ContextCounts after = LocalDns::ContextCountsForTesting();
  EXPECT_EQ(after.made - before.made, 50);
  EXPECT_EQ(after.freed - before.freed, 50);
  // How many answers arrive depends on the race, and none at all is fine; those that do must be
  // correct.
  for (const Record& r : recorder.Of(kMsgDnsResult)) {
    EXPECT_EQ(r.code, kDnsResolved);
    EXPECT_EQ(r.ip, "127.0.0.1");
  }
}

}  // namespace
}  // namespace mirel
