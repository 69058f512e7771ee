// Application life cycle, network reachability and audio route, driven
// through the notification centre, the reachability injection and the audio
// session simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"
#include "platform/audio_session/audio_session.h"
#include "platform/device/application.h"
#include "platform/notify/notify.h"
#include "platform/reachability/reachability.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;
using api_testing::ReportText;
using Lines = std::vector<std::string>;

// Runs a real pusher against a fake engine and reads back three records: engine calls, tagged log
// lines and diagnostic reports. Tests set a push status, drive the application state or the audio
// session, and compare the records; Clear separates one step from the next.
class PusherLifeCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audio session is shared by the whole process, so it is reset before the pusher is
    // created and again in TearDown.
    plat::AudioSession::shared().reset();
    Make();
  }
  void TearDown() override {
    plat::SetApplicationState(0);
    plat::AudioSession::shared().reset();
  }
  void Make() {
    env_.script = {};
    // Two different results, so that a log line shows whether it carries the pause or the resume
    // value.
    env_.script.pause_result = 5;
    env_.script.resume_result = 6;
    env_.script.live_info.emplace();
    // Reported in thousands with the fraction dropped: 123456 appears as totalUploadSize=123 in
    // the expected texts.
    env_.script.live_info->totalSizeOfUploadedPackets = 123456;
    env_.script.live_info->totalTimeOfUploading = 789;
    pusher_ = TovaLivePusher::initWithConfig(config_);
    ASSERT_TRUE(pusher_);
    engine_ = env_.engine();
    // Drops what creation itself logged and called, so each test starts from empty records.
    Clear();
  }
  void Clear() {
    log_.Clear();
    env_.log.Clear();
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    env_.diagnostics.debug_lines.clear();
    env_.diagnostics.reports.clear();
  }
  // Each line starts with its severity, D: for debug and E: for error.
  Lines PusherLines() { return log_.TaggedWithSeverity("TovaLivePusher"); }
  Lines EngineCalls() {
    Lines out;
    for (const auto& c : env_.log.Calls())
      out.push_back(c.args.empty() ? c.name : c.name + " " + c.args);
    return out;
  }
  // costTime is shown by name without its value, which depends on the running clock;
  // PusherResumeReportTest checks the number.
  Lines Reports() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    Lines out;
    for (const auto& [group, params] : env_.diagnostics.reports)
      out.push_back(ReportText(group, params, {"costTime"}));
    return out;
  }
  // Feeds a status straight into the pusher, as if it had been reported, without the engine having
  // to reach it.
  void SetStatus(int64_t s) { pusher_->pusherTypeChangedWithStatus(s); }
  void ToBackground() { plat::SetApplicationState(2); }
  void ToForeground() { plat::SetApplicationState(0); }

  // Members are destroyed in reverse order, so the pusher goes before the environment and log
  // capture it was created under.
  FakeEnvironment env_;
  LogCapture log_;
  std::shared_ptr<TovaLivePushConfig> config_ = std::make_shared<TovaLivePushConfig>();
  std::shared_ptr<TovaLivePusher> pusher_;
  // Not owned here; fetched again from the environment each time Make creates a pusher.
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
};

TEST_F(PusherLifeCycleTest, CreationRegistersFourObserversAndTeardownRemovesThem) {
  auto& center = plat::NotificationCenter::defaultCenter();
  // Already includes the observers of the fixture's own pusher, so the test compares differences
  // and not totals.
  const size_t before = center.ObserverCount();
  auto second = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(center.ObserverCount(), before + 4);
  TovaLivePusherTestPeer peer(second.get());
  ASSERT_TRUE(peer.reachability());
  EXPECT_TRUE(peer.reachability()->notifying());
  second->destory();
  EXPECT_EQ(center.ObserverCount(), before);
  EXPECT_FALSE(peer.reachability());
  // Gone from the centre: the application's notifications reach nobody.
  Clear();
  ToBackground();
  ToForeground();
  for (const auto& call : EngineCalls()) EXPECT_EQ(call.find("SetFlash"), std::string::npos);
}

TEST_F(PusherLifeCycleTest, EachObservedNotificationReachesItsHandler) {
  // One post of every observed name in turn.
  SetStatus(5);
  auto& center = plat::NotificationCenter::defaultCenter();
  center.Post(plat::kApplicationWillResignActiveNotification, nullptr);
  center.Post(plat::kApplicationDidBecomeActiveNotification, nullptr);
  // Changing the injected status posts the reachability notification itself, so no explicit Post
  // is needed.
  plat::Reachability::SetStatusForTesting(1);
  center.Post(plat::kAudioSessionRouteChangeNotification, nullptr,
              {{plat::kAudioSessionRouteChangeReasonKey, uint64_t{1}}});
  // The order matters: the torch comes back before the resume. The network change adds no engine
  // call and shows only in the log lines below.
  EXPECT_EQ(EngineCalls(), (Lines{"Pause", "SetFlash 0", "Resume async", "SetHeadSet 0"}));
  EXPECT_EQ(PusherLines(),
            (Lines{"D:WillResignActive Pause ret:5", "D:TovaLivePusher SetFlash:0",
                   "D:DidBecameActive Resume ret:6", "D:checkCurrentNetwork WWAN"}));
}

TEST_F(PusherLifeCycleTest, BackgroundWhilePushing) {
  SetStatus(5);
  ToBackground();
  EXPECT_EQ(EngineCalls(), (Lines{"Pause"}));
  EXPECT_EQ(Reports(), (Lines{"1:pause totalTime=789 totalUploadSize=123"}));
  // The background pause goes to the engine alone; the pusher's own status stays at 5, which lets
  // the return to the foreground resume it.
  EXPECT_EQ(pusher_->getLiveStatus(), 5);
  TovaLivePusherTestPeer peer(pusher_.get());
  EXPECT_GT(peer.currentPauseTime(), 0);
  Clear();
  ToForeground();
  EXPECT_EQ(EngineCalls(), (Lines{"SetFlash 0", "Resume async"}));
  EXPECT_EQ(Reports(), (Lines{"1:resume costTime totalTime=789 totalUploadSize=123"}));
  EXPECT_EQ(pusher_->getLiveStatus(), 5);
}

TEST_F(PusherLifeCycleTest, BackgroundWhilePausedByTheApplicationOnlyRestoresTheTorch) {
  TovaLivePusherTestPeer peer(pusher_.get());
  // Changes the recorded torch state only; no SetFlash reaches the engine until the application
  // becomes active.
  peer.setFlash(true);
  SetStatus(8);
  ToBackground();
  EXPECT_EQ(EngineCalls(), Lines{});
  ToForeground();
  EXPECT_EQ(EngineCalls(), (Lines{"SetFlash 1"}));
  EXPECT_EQ(Reports(), Lines{});
  // The same outcome for a second status in which the guards refuse both pause and resume.
  SetStatus(7);
  Clear();
  ToBackground();
  ToForeground();
  EXPECT_EQ(EngineCalls(), (Lines{"SetFlash 1"}));
}

TEST_F(PusherLifeCycleTest, BackgroundDuringAPendingStopHoldsTheResumeForTheNextPush) {
  TovaLivePusherTestPeer peer(pusher_.get());
  // 6 is the stopping status: going to the background now both pauses the engine and sets the
  // flag.
  SetStatus(6);
  ToBackground();
  EXPECT_TRUE(peer.isBackgroundWithStopPush());
  EXPECT_EQ(EngineCalls(), (Lines{"Pause"}));
  Clear();
  ToForeground();
  EXPECT_EQ(EngineCalls(), (Lines{"SetFlash 0"}));  // stays paused
  EXPECT_EQ(Reports(), Lines{});

  // The next push start resumes first and consumes the flag.
  SetStatus(3);
  Clear();
  ASSERT_EQ(pusher_->startPushWithURL("rtmp://h/app/s"), 0);
  ASSERT_FALSE(EngineCalls().empty());
  // Only the first call is compared, because starting the push makes further engine calls after
  // the resume.
  EXPECT_EQ(EngineCalls().front(), "Resume async");
  EXPECT_FALSE(peer.isBackgroundWithStopPush());
  // A later trip to the background resumes on return again.
  SetStatus(5);
  ToBackground();
  Clear();
  ToForeground();
  EXPECT_EQ(EngineCalls(), (Lines{"SetFlash 0", "Resume async"}));
}

// Even the torch is left alone: applicationDidBecomeActive returns on screen push before calling
// setFlash, hence no log lines either.
TEST_F(PusherLifeCycleTest, ScreenPushIgnoresTheLifeCycle) {
  TovaLivePusherTestPeer peer(pusher_.get());
  peer.setScreenPush(true);
  SetStatus(5);
  ToBackground();
  ToForeground();
  EXPECT_EQ(EngineCalls(), Lines{});
  EXPECT_EQ(Reports(), Lines{});
  EXPECT_EQ(PusherLines(), Lines{});
}

TEST_F(PusherLifeCycleTest, WithoutAnEngineNothingReachesIt) {
  SetStatus(5);
  pusher_->destory();
  // Set again after the teardown, so that a missing push status is not what turns the handlers
  // away.
  SetStatus(5);
  Clear();
  const plat::Notification note{};
  // Called directly, because destory has removed the observers and a posted notification would no
  // longer arrive.
  pusher_->applicationWillResignActive(note);
  pusher_->applicationDidBecomeActive(note);
  pusher_->updateCurrentHeadSetType();
  EXPECT_EQ(EngineCalls(), Lines{});
  EXPECT_EQ(Reports(), Lines{});
}

TEST_F(PusherLifeCycleTest, NetworkChangesAreLogged) {
  struct Step {
    int status;
    Lines lines;
  };
  // 7 matches no known status and falls to the default case, so nothing is logged.
  for (const Step& s : std::vector<Step>{{1, {"D:checkCurrentNetwork WWAN"}},
                                         {0, {"E:checkCurrentNetwork NO NETWORK"}},
                                         {2, {"D:checkCurrentNetwork WIFI"}},
                                         {7, {}}}) {
    SCOPED_TRACE(s.status);
    Clear();
    plat::Reachability::SetStatusForTesting(s.status);
    EXPECT_EQ(PusherLines(), s.lines);
    EXPECT_EQ(EngineCalls(), Lines{});
  }
  // Stopped monitors see nothing.
  pusher_->stopReachableNetwork();
  Clear();
  plat::Reachability::SetStatusForTesting(1);
  EXPECT_EQ(PusherLines(), Lines{});
  // Called by hand it is silent too, since the monitor is gone.
  pusher_->checkCurrentNetwork();
  EXPECT_EQ(PusherLines(), Lines{});
}

TEST_F(PusherLifeCycleTest, AudioRouteChanges) {
  auto& session = plat::AudioSession::shared();
  TovaLivePusherTestPeer peer(pusher_.get());
  // Starts from true so that the false expected after plugging in headphones proves that
  // hasHeadset wrote the flag.
  peer.setUseBlueTooth(true);
  session.plug(plat::AudioSessionDevice::kHeadphones);
  EXPECT_EQ(EngineCalls(), (Lines{"SetHeadSet 1"}));
  EXPECT_FALSE(peer.isUseBlueTooth());
  Clear();
  session.unplug();
  EXPECT_EQ(EngineCalls(), (Lines{"SetHeadSet 0"}));
  Clear();
  session.plug(plat::AudioSessionDevice::kBluetoothA2DP);
  EXPECT_EQ(EngineCalls(), (Lines{"SetHeadSet 1"}));
  EXPECT_TRUE(peer.isUseBlueTooth());
  EXPECT_TRUE(pusher_->hasHeadset());
  Clear();
  // Reasons 3 and 0 are neither a new nor a lost device, so audioRouteChange drops them.
  session.postRouteChange(3);
  session.postRouteChange(0);
  EXPECT_EQ(EngineCalls(), Lines{});
  // A route without outputs: no headset, the Bluetooth flag as it was.
  ASSERT_TRUE(session.setCategory(plat::kAudioSessionCategoryRecord, 0, nullptr));
  ASSERT_TRUE(session.currentRoute().outputs.empty());
  Clear();
  // Reason 1 passes the filter, but with no outputs the loop in hasHeadset never runs and the flag
  // keeps its last value.
  session.postRouteChange(1);
  EXPECT_EQ(EngineCalls(), (Lines{"SetHeadSet 0"}));
  EXPECT_TRUE(peer.isUseBlueTooth());
  // Hands-free and low-energy count as Bluetooth too.
  ASSERT_TRUE(session.setCategory(plat::kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  for (auto device : {plat::AudioSessionDevice::kBluetoothHFP, plat::AudioSessionDevice::kBluetoothLE}) {
    session.unplug();
    // Cleared in each round, so the flag can only be true again through the device being plugged
    // in.
    peer.setUseBlueTooth(false);
    session.plug(device);
    EXPECT_TRUE(peer.isUseBlueTooth());
  }
  session.unplug();
  EXPECT_FALSE(pusher_->hasHeadset());
  EXPECT_FALSE(peer.isUseBlueTooth());
}

TEST_F(PusherLifeCycleTest, EarsBackReportsTheHeadset) {
  SetStatus(3);
  plat::AudioSession::shared().plug(plat::AudioSessionDevice::kHeadphones);
  // Plugging in has already caused a SetHeadSet call; clearing leaves only what setBGMEarsBack
  // produces.
  Clear();
  EXPECT_EQ(pusher_->setBGMEarsBack(false), 0);
  EXPECT_EQ(Reports(), (Lines{"1:switchSpeakerPhone isOpen=0 useBluetooth=0 useEarPhone=1"}));
}

}  // namespace

// The time away, measured by the pusher on the wall clock the test steps.
TEST(PusherResumeReportTest, CarriesTheTimeAway) {
  FakeEnvironment env;
  rtc::FakeClock clock;
  clock.SetTimeMillis(1700000000000);
  // Installed before the pusher exists, so the pause time and the resume time both come from the
  // stepped clock.
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&clock);
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  pusher->pusherTypeChangedWithStatus(5);
  plat::SetApplicationState(2);
  clock.AdvanceTimeMillis(300);  // the time away itself
  plat::SetApplicationState(0);
  // The fake clock is a local object, so the previous one is put back before the assertions below
  // can leave the test early.
  SetTimeNowClockForTesting(previous);
  std::lock_guard<std::mutex> l(env.diagnostics.lock);
  ASSERT_FALSE(env.diagnostics.reports.empty());
  // A reference into the report list, valid while the lock above is held and the list is
  // unchanged.
  const api::ReportParams& resume = env.diagnostics.reports.back().second;
  ASSERT_EQ(std::get<std::string>(resume.at("value")), "resume");
  EXPECT_EQ(std::get<uint64_t>(resume.at("costTime")), 300u);
}
