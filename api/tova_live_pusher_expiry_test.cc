// Push-URL expiry on the fake engine: the network delegate is asked once 65 s
// or less are left, measured on a fake clock at every check.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/network_clock.h"
#include "api/ntp_network_time.h"
#include "api/testing/fake_engine.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_url_tools.h"

namespace {

// Local clock minus network time: 0 and no bound, so network time is the
// fake local clock.
class FakeNetworkClock : public NetworkOffsetSource {
 public:
  double networkOffset() override { return 0; }
  double networkMaxDiff() override { return 0; }
  void finishAssociations() override {}
};

class OverdueDelegate : public TovaLivePusherNetworkDelegate {
 public:
  explicit OverdueDelegate(api_testing::EngineCallLog* log) : log_(log) {}
  std::optional<std::string> onPushURLAuthenticationOverdue(TovaLivePusher* pusher) override {
    std::lock_guard<std::mutex> l(lock);
    ++asked;
    engine_calls_when_asked = log_->Names();
    if (!answers.empty()) {
      std::string next = answers.front();
      answers.pop_front();
      return next;
    }
    return answer ? std::optional<std::string>(*answer == "same" ? pusher->getPushURL() : *answer)
                  : std::nullopt;
  }
  std::mutex lock;
  int asked = 0;
  std::vector<std::string> engine_calls_when_asked;
  // Answered first, one per question; then `answer`.
  std::deque<std::string> answers;
  std::optional<std::string> answer;  // "same": the URL in use

 private:
  api_testing::EngineCallLog* log_;
};

class PushURLExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NtpNetWorkTime::setLocalClockForTesting([this] { return now_ms_.load(); });
    NtpNetWorkTime::setNetworkClockForTesting(std::make_shared<FakeNetworkClock>());
    TovaLiveURLTools::destory();
    pusher_ = TovaLivePusher::initWithConfig(nullptr);
    ASSERT_TRUE(pusher_);
    pusher_->setNetworkDelegate(delegate_);
    pusher_->pusherTypeChangedWithStatus(3);  // previewing
    env_.log.Clear();
  }
  void TearDown() override {
    pusher_->destory();
    NtpNetWorkTime::setNetworkClockForTesting(nullptr);
    NtpNetWorkTime::setLocalClockForTesting(nullptr);
  }
  int64_t NowSeconds() const { return now_ms_.load() / 1000; }
  std::string UrlExpiringIn(int64_t seconds, const char* stream = "s1") const {
    return std::string("rtmp://127.0.0.1/live/") + stream +
           "?auth_key=" + std::to_string(NowSeconds() + seconds) + "-0-0-k";
  }
  void Advance(int64_t seconds) { now_ms_ += seconds * 1000; }
  int Asked() {
    std::lock_guard<std::mutex> l(delegate_->lock);
    return delegate_->asked;
  }
  int64_t Left() { return TovaLivePusherTestPeer(pusher_.get()).pushURLAuthDuration(); }
  std::vector<std::string> EngineCalls() {
    std::vector<std::string> out;
    for (const auto& c : env_.log.Calls()) out.push_back(c.name + " " + c.args);
    return out;
  }

  api_testing::FakeEnvironment env_;
  // Every push with "auth_key" runs with a loopback time server and its
  // resource directory; the time itself comes from the fake clock.
  api_testing::NetworkTimeSandbox sandbox_{false};
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
  std::shared_ptr<OverdueDelegate> delegate_ = std::make_shared<OverdueDelegate>(&env_.log);
  std::shared_ptr<TovaLivePusher> pusher_;
};

TEST_F(PushURLExpiryTest, AskedAtTheFirstCheckWithSixtyFiveSecondsOrLessLeft) {
  const std::string url = UrlExpiringIn(130);
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);
  EXPECT_EQ(Left(), 130);
  EXPECT_EQ(Asked(), 0);
  // Checks every 10 s follow the clock, whatever their cadence.
  for (int64_t elapsed : {10, 20, 30, 40, 50, 60}) {
    Advance(10);
    pusher_->checkPushURLAuthentication();
    EXPECT_EQ(Left(), 130 - elapsed);
  }
  Advance(4);  // 66 s left
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Left(), 66);
  EXPECT_EQ(Asked(), 0);
  Advance(1);  // 65 s left
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Left(), 65);
  EXPECT_EQ(Asked(), 1);

  // Answering the URL in use (or nothing) keeps it; asked at every check.
  delegate_->answer = "same";
  for (int i = 2; i <= 4; ++i) {
    Advance(10);
    pusher_->checkPushURLAuthentication();
    EXPECT_EQ(Asked(), i);
  }
  delegate_->answer.reset();
  Advance(10);
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Asked(), 5);
  EXPECT_EQ(Left(), 25);
  Advance(30);  // expired: still asked, never refused
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Asked(), 6);
  EXPECT_EQ(Left(), -5);
  EXPECT_EQ(pusher_->getPushURL(), url);
  for (const auto& call : EngineCalls()) EXPECT_EQ(call.find("ReconnectPush"), std::string::npos);
}

TEST_F(PushURLExpiryTest, AFreshUrlIsAdoptedByAReconnect) {
  ASSERT_EQ(pusher_->startPushWithURL(UrlExpiringIn(100)), 0);
  pusher_->pusherTypeChangedWithStatus(5);  // the push runs
  env_.log.Clear();
  Advance(40);
  const std::string fresh = UrlExpiringIn(600, "s2");
  delegate_->answer = fresh;
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Asked(), 1);
  EXPECT_EQ(pusher_->getPushURL(), fresh);
  EXPECT_EQ(Left(), 600);
  ASSERT_FALSE(EngineCalls().empty());
  EXPECT_EQ(EngineCalls()[0], "ReconnectPush " + fresh + " async");
  Advance(10);
  pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Left(), 590);
  EXPECT_EQ(Asked(), 1);
}

// A delegate whose every answer is short-lived again: each reconnect checks
// once and goes to the URL it adopted, which is the one kept.
TEST_F(PushURLExpiryTest, ShortLivedAnswersGiveOneCheckPerReconnect) {
  struct Case {
    const char* name;
    bool application;  // the application's reconnect, else the periodic check
  };
  for (const Case& c : {Case{"periodic check", false}, Case{"application reconnect", true}}) {
    SCOPED_TRACE(c.name);
    pusher_->pusherTypeChangedWithStatus(3);
    const std::string url = UrlExpiringIn(30);
    ASSERT_EQ(pusher_->startPushWithURL(url), 0);
    pusher_->pusherTypeChangedWithStatus(5);  // the push runs
    env_.log.Clear();
    const int asked_before = Asked();
    std::vector<std::string> fresh;
    {
      std::lock_guard<std::mutex> l(delegate_->lock);
      for (int i = 0; i < 10; ++i) {
        fresh.push_back(UrlExpiringIn(20 + i, ("f" + std::to_string(i)).c_str()));
        delegate_->answers.push_back(fresh.back());
      }
    }
    if (c.application) {
      EXPECT_EQ(pusher_->reconnectPushAsync(url), 0);
    } else {
      pusher_->checkPushURLAuthentication();
    }
    EXPECT_EQ(Asked() - asked_before, 1);
    std::vector<std::string> reconnects;
    for (const auto& call : EngineCalls()) {
      if (call.rfind("ReconnectPush ", 0) == 0) reconnects.push_back(call);
    }
    EXPECT_EQ(reconnects, std::vector<std::string>{"ReconnectPush " + fresh[0] + " async"});
    EXPECT_EQ(pusher_->getPushURL(), fresh[0]);
    EXPECT_EQ(Left(), 20);
    {
      std::lock_guard<std::mutex> l(delegate_->lock);
      delegate_->answers.clear();
    }
    pusher_->stopPush();
  }
}

TEST_F(PushURLExpiryTest, ExpiredAtPushStartAsksBeforeTheEngineStarts) {
  const std::string expired = UrlExpiringIn(-30);
  const std::string fresh = UrlExpiringIn(600, "s2");
  delegate_->answer = fresh;
  ASSERT_EQ(pusher_->startPushWithURL(expired), 0);
  EXPECT_EQ(Asked(), 1);
  for (const auto& name : delegate_->engine_calls_when_asked) EXPECT_NE(name, "StartPush");
  // The fresh URL is the one pushed.
  bool started = false;
  for (const auto& call : EngineCalls()) {
    if (call.rfind("StartPush ", 0) == 0) {
      EXPECT_EQ(call, "StartPush " + fresh + " sync");
      started = true;
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(pusher_->getPushURL(), fresh);
  EXPECT_EQ(Left(), 600);
}

// -1 never asks; 0 asks at every check; neither asks for the time or makes a
// network clock.
TEST_F(PushURLExpiryTest, UrlsWithoutATimestampNeverAskForTheTime) {
  std::atomic<int> time_asked{0};
  NtpNetWorkTime::setLocalClockForTesting([&] {
    ++time_asked;
    return now_ms_.load();
  });
  NtpNetWorkTime::setNetworkClockForTesting(nullptr);  // the shared clock, were it asked
  const int clocks = NetworkClock::instancesCreated();
  ASSERT_EQ(pusher_->startPushWithURL("rtmp://127.0.0.1/live/s1"), 0);
  EXPECT_EQ(Left(), -1);
  for (int i = 0; i < 3; ++i) {
    Advance(100000);
    pusher_->checkPushURLAuthentication();
  }
  EXPECT_EQ(Asked(), 0);
  EXPECT_EQ(Left(), -1);

  pusher_->pusherTypeChangedWithStatus(3);
  ASSERT_EQ(pusher_->startPushWithURL("rtmp://127.0.0.1/live/s1?auth_key=0-0-0-k"), 0);
  EXPECT_EQ(Asked(), 1);
  for (int i = 0; i < 3; ++i) pusher_->checkPushURLAuthentication();
  EXPECT_EQ(Asked(), 4);
  EXPECT_EQ(Left(), 0);
  EXPECT_EQ(time_asked, 0);
  EXPECT_EQ(NetworkClock::instancesCreated(), clocks);
}

TEST_F(PushURLExpiryTest, TeardownReturnsNetworkTimeToItsStart) {
  NtpNetWorkTime::getInstance()->getNetWorkTime();
  auto other = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(other);
  // A taken offset, then a teardown.
  auto net = std::make_shared<FakeNetworkClock>();
  class Trusted : public FakeNetworkClock {
   public:
    double networkOffset() override { return 0.5; }
    double networkMaxDiff() override { return 0.02; }
  };
  NtpNetWorkTime::setNetworkClockForTesting(std::make_shared<Trusted>());
  EXPECT_EQ(NtpNetWorkTime::getInstance()->getNetWorkTime(), now_ms_.load() - 500);
  other->destory();
  EXPECT_EQ(NtpNetWorkTime::getInstance()->state().lastSyncMs, NtpNetWorkTime::kNever);
  EXPECT_EQ(NtpNetWorkTime::getInstance()->state().bestMaxDiffMs, 127.0);
}

}  // namespace
