#include "realtime/rtp_rtcp/vorn_subscription_list.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "gtest/gtest.h"

namespace webrtc_qos {
namespace {

class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override { lines.push_back(line); }
  bool Has(const std::string& text) const {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

class VornSubscriptionListTest : public ::testing::Test {
 protected:
  void Publish(std::vector<VornSubscriptionList::PublishedTrack> tracks) {
    list_.OnPublishUpdate(tracks);
  }
  webrtc::SimulatedClock clock_{int64_t{1'000'000} * 1000};
  VornSubscriptionList list_;
};

TEST_F(VornSubscriptionListTest, UnknownLabels) {
  // Only push-by-subscription tracks get entries.
  Publish({{"cam", true}, {"screen", false}});
  EXPECT_FALSE(list_.IsSubscribed("mic"));
  EXPECT_TRUE(list_.GetSubscribeState("mic"));
  EXPECT_TRUE(list_.GetSubscribeState("screen"));
  EXPECT_FALSE(list_.GetSubscribeState("cam"));  // unsubscribed, not yet stopped
  EXPECT_FALSE(list_.StartPushingByFir("mic"));
  // A notification naming only unpublished labels subscribes nothing and,
  // "cam" being unsubscribed already, reports no change (it does mark
  // "cam" stopped).
  EXPECT_FALSE(list_.OnNotifyPushBySub({"mic", "screen"}));
  EXPECT_FALSE(list_.IsSubscribed("cam"));
  EXPECT_FALSE(list_.IsSubscribed("screen"));
  EXPECT_TRUE(list_.GetSubscribeState("cam"));
  // With "cam" subscribed, an extra unpublished label adds no entry and no change.
  ASSERT_TRUE(list_.OnNotifyPushBySub({"cam"}));
  EXPECT_FALSE(list_.OnNotifyPushBySub({"ghost", "cam"}));
  EXPECT_FALSE(list_.IsSubscribed("ghost"));
  EXPECT_TRUE(list_.GetSubscribeState("ghost"));
  EXPECT_FALSE(list_.StartPushingByFir("ghost"));
  EXPECT_TRUE(list_.IsSubscribed("cam"));
}

TEST_F(VornSubscriptionListTest, NotificationsAndGracePeriod) {
  LogCapture log;
  Publish({{"cam", true}, {"cam2", true}});
  EXPECT_TRUE(log.Has("VornSubscriptionList::OnPublishUpdate, cam:0 cam2:0 "));
  EXPECT_TRUE(list_.OnNotifyPushBySub({"cam", "other"}));
  EXPECT_TRUE(log.Has("noti push_by_sub chg: cam:1  cam2:0  "));
  EXPECT_TRUE(list_.IsSubscribed("cam"));
  EXPECT_FALSE(list_.GetSubscribeState("cam"));
  EXPECT_TRUE(list_.GetSubscribeState("cam2"));  // stopped: not named
  EXPECT_FALSE(list_.OnNotifyPushBySub({"cam"}));  // same again: no change

  clock_.AdvanceTimeMilliseconds(1000);
  EXPECT_TRUE(list_.OnNotifyPushBySub({}));  // subscribers gone at t
  EXPECT_TRUE(list_.GetSubscribeState("cam"));
  clock_.AdvanceTimeMilliseconds(499);
  EXPECT_TRUE(list_.IsSubscribed("cam"));  // t + 499
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_FALSE(list_.IsSubscribed("cam"));  // t + 500
}

TEST_F(VornSubscriptionListTest, KeyFrameRequestStartsPushing) {
  Publish({{"cam", true}});
  clock_.AdvanceTimeMilliseconds(5000);
  {
    LogCapture log;
    EXPECT_TRUE(list_.StartPushingByFir("cam"));
    EXPECT_TRUE(log.Has("vorn push_by_sub: start pushing by fir cam"));
    EXPECT_TRUE(log.Has("fir push_by_sub: cam"));
  }
  EXPECT_TRUE(list_.IsSubscribed("cam"));
  EXPECT_FALSE(list_.GetSubscribeState("cam"));
  {
    LogCapture log;
    EXPECT_FALSE(list_.StartPushingByFir("cam"));  // already subscribed
    EXPECT_FALSE(log.Has("start pushing by fir"));
    EXPECT_TRUE(log.Has("fir push_by_sub: cam"));
  }
  // The request did not stamp a change time: a notification that drops the
  // track now starts the grace period from its own time.
  EXPECT_TRUE(list_.OnNotifyPushBySub({}));
  clock_.AdvanceTimeMilliseconds(499);
  EXPECT_TRUE(list_.IsSubscribed("cam"));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_FALSE(list_.IsSubscribed("cam"));
}

TEST_F(VornSubscriptionListTest, RepublishingKeepsStatesAndDropsUnpublished) {
  Publish({{"cam", true}, {"cam2", true}});
  ASSERT_TRUE(list_.OnNotifyPushBySub({"cam"}));
  Publish({{"cam", true}, {"cam2", true}});
  EXPECT_TRUE(list_.IsSubscribed("cam"));
  EXPECT_TRUE(list_.GetSubscribeState("cam2"));
  // cam2 is withdrawn: its entry goes; published again, it starts afresh.
  Publish({{"cam", true}});
  EXPECT_FALSE(list_.StartPushingByFir("cam2"));
  Publish({{"cam", true}, {"cam2", true}});
  EXPECT_FALSE(list_.GetSubscribeState("cam2"));
  EXPECT_TRUE(list_.IsSubscribed("cam"));
}

// Engine notification thread, network thread and the dynamic control's
// queue use the list at once.
TEST_F(VornSubscriptionListTest, ConcurrentCallers) {
  Publish({{"cam", true}, {"mic", true}});
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    for (int i = 0; i < 2000; ++i) {
      list_.OnNotifyPushBySub(i % 2 ? std::vector<std::string>{"cam"} : std::vector<std::string>{});
      if (i % 100 == 0) list_.OnPublishUpdate({{"cam", true}, {"mic", true}});
    }
    stop = true;
  });
  std::thread fir([&] {
    while (!stop) list_.StartPushingByFir("mic");
  });
  int queries = 0;
  do {
    list_.IsSubscribed("cam");
    list_.GetSubscribeState("mic");
    ++queries;
  } while (!stop);
  notifier.join();
  fir.join();
  EXPECT_GT(queries, 0);
  EXPECT_TRUE(list_.IsSubscribed("cam"));  // the last notification named it
}

}  // namespace
}  // namespace webrtc_qos
