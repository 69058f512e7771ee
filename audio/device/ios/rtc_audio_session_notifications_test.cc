// Platform notifications reaching the session's delegates.
#include <gtest/gtest.h>

#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/ios_test_util.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "platform/notify/notify.h"

namespace webrtc {
namespace ios_test {
namespace {

// Writes down each event as text, together with the microphone property and active state as they
// are during the callback. This makes the order of steps inside the handlers visible, not just
// their final result.
class Recorder : public RTCAudioSessionDelegate {
 public:
  void audioSessionDidBeginInterruption(RTCAudioSession*) override {
    calls.push_back(std::string("begin mic=") + Mic());
  }
  void audioSessionDidEndInterruption(RTCAudioSession* s, bool resume) override {
    calls.push_back(std::string("end resume=") + (resume ? "1" : "0") + " mic=" + Mic() +
                    " active=" + (s->isActive() ? "1" : "0"));
  }
  void audioSessionDidChangeRoute(RTCAudioSession*, uint64_t reason,
                                  const plat::AudioSessionRouteDescription&) override {
    calls.push_back("route " + std::to_string(reason));
  }
  void audioSessionMediaServerTerminated(RTCAudioSession*) override { calls.push_back("lost"); }
  void audioSessionMediaServerReset(RTCAudioSession*) override { calls.push_back("reset"); }
  void audioSessionDidChangeOutputVolume(RTCAudioSession*, float v) override {
    // The volume is recorded as whole hundredths, cut off rather than rounded: 0.25 becomes
    // "volume 25".
    calls.push_back("volume " + std::to_string(static_cast<int>(v * 100)));
  }
  static const char* Mic() {
    return rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bInterrupt", false) ? "1" : "0";
  }
  std::vector<std::string> calls;
};

class SessionNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAudioWorld();
    session_ = RTCAudioSession::sharedInstance();
    session_->addDelegate(delegate_);
  }
  void TearDown() override {
    // Gives up the fixture's own reference first, so that it does not keep the session alive
    // through the reset.
    session_.reset();
    ResetAudioWorld();
  }
  plat::AudioSession& sim() { return plat::AudioSession::shared(); }

  std::shared_ptr<RTCAudioSession> session_;
  std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
  LogCapture logs_;
};

TEST_F(SessionNotificationTest, InterruptionBeginAndEnd) {
  // Activation is a configuration call and is made while holding the configuration lock.
  session_->lockForConfiguration();
  ASSERT_TRUE(session_->setActive(true, nullptr));
  session_->unlockForConfiguration();
  sim().beginInterruption();
  EXPECT_TRUE(session_->isInterrupted());
  // The property is true here, although the delegate recorded mic=0 for the same begin: the
  // handler sets it only after the delegates have returned.
  EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bInterrupt", false));
  sim().endInterruption(true);
  sim().beginInterruption();
  sim().endInterruption(false);
  // The second round differs only in the resume flag. The session is active again in both, so
  // reactivation does not depend on that flag.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"begin mic=0", "end resume=1 mic=0 active=1",
                                                        "begin mic=0", "end resume=0 mic=0 active=1"}));
  EXPECT_EQ(logs_.Count("Audio session interruption began."), 2);
}

TEST_F(SessionNotificationTest, SilenceHintAppActiveRouteMediaAndVolume) {
  sim().setSilenceSecondaryAudioHint(true);
  EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bInterrupt", false));
  sim().setSilenceSecondaryAudioHint(false);
  sim().clearTrace();
  // The hint has already ended, so no interruption is in progress. The delegate still hears an
  // end, which is the second "end resume=1" entry below; active stays 0 because this test does not
  // activate the session.
  plat::NotificationCenter::defaultCenter().Post(plat::kApplicationDidBecomeActiveNotification,
                                                 nullptr);
  EXPECT_TRUE(sim().trace().empty());  // no platform call without an interruption
  // Reason 5 has no log text of its own, so only the general "Audio route changed:" line appears
  // and the count below is 1. The delegate still receives the number.
  sim().postRouteChange(5);
  sim().mediaServicesWereLost();
  sim().mediaServicesWereReset();
  sim().setOutputVolume(0.25f);
  session_->observeOutputVolume(nullptr, 0.9f);  // another object: not notified
  EXPECT_EQ(delegate_->calls,
            (std::vector<std::string>{"begin mic=0", "end resume=1 mic=0 active=0",
                                      "end resume=1 mic=0 active=0", "route 5", "lost", "reset",
                                      "volume 25"}));
  EXPECT_EQ(logs_.Count("Application became active after an interruption. Treating as "
                        "interruption  end. isInterrupted changed from 0 to 0."),
            1);
  EXPECT_EQ(logs_.Count("] Audio route changed:"), 1);
  EXPECT_EQ(logs_.Count("Previous route: "), 1);
  EXPECT_EQ(logs_.Count("OutputVolumeDidChange to 0.250000"), 1);
}

// The delegate outlives the session here, so a leftover registration would show up as a recorded
// call or a use of the destroyed session. The fixture's reference has to go before freeInstance,
// or the weak pointer could not expire.
TEST_F(SessionNotificationTest, FreedSessionHearsNothing) {
  std::weak_ptr<RTCAudioSession> old = session_;
  session_.reset();
  RTCAudioSession::freeInstance();
  EXPECT_TRUE(old.expired());
  sim().beginInterruption();
  sim().setOutputVolume(0.3f);
  EXPECT_TRUE(delegate_->calls.empty());
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
