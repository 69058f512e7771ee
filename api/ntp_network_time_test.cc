// Network time for URL expiry on a fake local clock and a fake network clock,
// the default test environment, and teardown while time is being asked.
#include "api/ntp_network_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "api/network_clock.h"
#include "api/testing/fake_engine.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_url_tools.h"
#include "platform/udp/udp.h"

namespace {

class FakeNetworkClock : public NetworkOffsetSource {
 public:
  double networkOffset() override {
    ++offset_asks;
    return offset;
  }
  double networkMaxDiff() override {
    ++bound_asks;
    return max_diff;
  }
  void finishAssociations() override { ++finished; }

  std::atomic<double> offset{0};
  std::atomic<double> max_diff{0};
  std::atomic<int> offset_asks{0};
  std::atomic<int> bound_asks{0};
  std::atomic<int> finished{0};
};

class NtpNetWorkTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NtpNetWorkTime::setLocalClockForTesting([this] { return now_ms_.load(); });
    NtpNetWorkTime::setNetworkClockForTesting(net_);
    TovaLiveURLTools::destory();
  }
  void TearDown() override {
    TovaLiveURLTools::destory();
    NtpNetWorkTime::setNetworkClockForTesting(nullptr);
    NtpNetWorkTime::setLocalClockForTesting(nullptr);
  }
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
  std::shared_ptr<FakeNetworkClock> net_ = std::make_shared<FakeNetworkClock>();
};

TEST_F(NtpNetWorkTimeTest, LocalClockUntilATrustedServerAnswers) {
  NtpNetWorkTime* t = NtpNetWorkTime::getInstance();
  EXPECT_TRUE(t->isReadyForChat());
  EXPECT_EQ(t->getNetWorkTime(), now_ms_.load());
  EXPECT_EQ(t->state().lastSyncMs, NtpNetWorkTime::kNever);
  EXPECT_EQ(t->state().lastNetTimeMs, NtpNetWorkTime::kNever);
  EXPECT_EQ(t->state().bestMaxDiffMs, 127.0);
  EXPECT_EQ(net_->offset_asks, 0);
  now_ms_ += 20000;
  EXPECT_EQ(t->getNetWorkTime(), now_ms_.load());  // still never synced: asked again
  EXPECT_EQ(net_->bound_asks, 2);
}

// Each step: the local clock moves on, the network clock answers, network
// time and the kept bound are as expected.
TEST_F(NtpNetWorkTimeTest, RefinementRules) {
  struct Step {
    int64_t advance_ms;
    double max_diff;  // s
    double offset;    // s
    int64_t expect_minus_now;  // network time minus local time, ms
    double expect_best;        // ms
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    int expect_finished;
  };
  const std::vector<Case> cases = {
      {"a bound of 130 ms is never taken",
       {{0, 0.130, 0.5, 0, 127}, {10000, 0.130, 0.5, 0, 127}, {30000, 0.127, 0.5, 0, 127}},
       0},
      {"90 ms is taken and freezes the offset",
       {{0, 0.090, 0.2, -200, 90}, {1, 0.050, 0.3, -200, 90}, {20000, 0.010, 0.4, -200, 90}},
       2},
      {"a better bound that would move network time back is refused",
       {{0, 0.120, 0.0, 0, 120},
        {10000, 0.110, 20.0, 0, 120},   // 20 s back: refused
        {1, 0.110, 20.0, 0, 120},       // asked again at once, refused again
        {10, 0.110, 0.005, -5, 110}},   // 5 ms back from now, still ahead of the last
       0},
      {"at most one refinement per 10 s",
       {{0, 0.120, 0.030, -30, 120},
        {5000, 0.110, 0.020, -30, 120},
        {4999, 0.110, 0.020, -30, 120},
        {1, 0.110, 0.020, -20, 110},
        {9999, 0.105, 0.010, -20, 110},
        {1, 0.100, 0.010, -10, 100},
        {1, 0.001, 0.000, -10, 100}},  // 100 ms or less: frozen
       1},
      {"an equal bound is not better", {{0, 0.120, 0.010, -10, 120}, {10000, 0.120, 0.5, -10, 120}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TovaLiveURLTools::destory();
    net_->finished = 0;
    NtpNetWorkTime* t = NtpNetWorkTime::getInstance();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      now_ms_ += s.advance_ms;
      net_->max_diff = s.max_diff;
      net_->offset = s.offset;
      EXPECT_EQ(t->getNetWorkTime() - now_ms_.load(), s.expect_minus_now);
      EXPECT_DOUBLE_EQ(t->state().bestMaxDiffMs, s.expect_best);
    }
    EXPECT_EQ(net_->finished, c.expect_finished);
  }
  // The URL tools' teardown brings the initial values back.
  TovaLiveURLTools::destory();
  const NtpNetWorkTime::State s = NtpNetWorkTime::getInstance()->state();
  EXPECT_EQ(s.offsetMs, 0.0);
  EXPECT_EQ(s.lastSyncMs, NtpNetWorkTime::kNever);
  EXPECT_EQ(s.lastNetTimeMs, NtpNetWorkTime::kNever);
  EXPECT_EQ(s.bestMaxDiffMs, 127.0);
}

// A pusher torn down again and again while another thread asks for network
// time: the shared object is reset under its lock, never freed.
TEST_F(NtpNetWorkTimeTest, TeardownWhileAnotherThreadAsksForTime) {
  api_testing::FakeEnvironment env;
  net_->max_diff = 0.05;
  net_->offset = 0.25;
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::thread asker([&] {
    while (!stop) {
      const int64_t ms = NtpNetWorkTime::getInstance()->getNetWorkTime();
      EXPECT_TRUE(ms == now_ms_.load() || ms == now_ms_.load() - 250) << ms;
      EXPECT_EQ(TovaLiveURLTools::getCurrentTimeStamp(), (now_ms_.load() - 250) / 1000);
      ++asked;
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto pusher = TovaLivePusher::initWithConfig(nullptr);
    ASSERT_TRUE(pusher);
    pusher->destory();
  }
  while (asked < 10) std::this_thread::yield();
  stop = true;
  asker.join();
}

// In the environment every test gets, the shared clock has no server: it holds
// no association, opens no socket, resolves no name, and network time is the
// local clock.
TEST(NetworkTimeDefaultEnvironmentTest, SharedClockStaysOffTheNetwork) {
  const uint64_t sockets = plat::UdpSocket::OpenedCount();
  const uint64_t names = NetworkClock::namesResolved();
  NtpNetWorkTime* t = NtpNetWorkTime::getInstance();
  t->reset();
  ASSERT_TRUE(NetworkClock::sharedNetworkClockExists());
  NetworkClock* shared = NetworkClock::sharedNetworkClock();
  ASSERT_TRUE(shared->waitUntilAssociationsCreated(5000));
  EXPECT_TRUE(shared->associations().empty());
  EXPECT_EQ(plat::UdpSocket::OpenedCount(), sockets);
  EXPECT_EQ(NetworkClock::namesResolved(), names);
  const int64_t before = NtpNetWorkTime::localNowMs();
  const int64_t network = t->getNetWorkTime();
  const int64_t after = NtpNetWorkTime::localNowMs();
  EXPECT_GE(network, before);
  EXPECT_LE(network, after);
  EXPECT_EQ(t->state().lastSyncMs, NtpNetWorkTime::kNever);
  EXPECT_EQ(shared->networkOffset(), 0.0);
  // Without an offset the network date is the local date read then: each
  // lies between the test's own readings around it (1 ms for rounding).
  const auto wall_before = std::chrono::system_clock::now();
  const double since = timeIntervalSinceNetworkDate();
  const auto wall_between = std::chrono::system_clock::now();
  const auto date = threadsafeNetworkDate();
  const auto wall_after = std::chrono::system_clock::now();
  EXPECT_LE(since, 0.001);
  EXPECT_GE(since, -std::chrono::duration<double>(wall_between - wall_before).count() - 0.001);
  EXPECT_GE(date, wall_between - std::chrono::milliseconds(1));
  EXPECT_LE(date, wall_after + std::chrono::milliseconds(1));
}

}  // namespace
