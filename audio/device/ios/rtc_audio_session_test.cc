/*
 * Drives the shared RTCAudioSession against a simulated platform session and checks return values,
 * counters, log text and the exact list of setter calls that reached the platform. The fixture
 * resets the simulated world around each test and hands out the singleton, so tests can rely on
 * starting values. Setters must run between lockForConfiguration and unlockForConfiguration on the
 * calling thread, and the helpers Activate and Apply do that pairing themselves. The first fixture
 * serves activation, locking, delegates and the singleton's lifetime; the second derives from it
 * and serves whole configurations and the speaker.
 */
#include "audio/device/ios/rtc_audio_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/ios_test_util.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"
#include "platform/audio_session/audio_session.h"

namespace webrtc {
namespace {

using Strings = std::vector<std::string>;

// The same activation is visible from two sides here: session keeps its own flag and count, while
// sim holds the platform's state and a trace of the calls it received. Many tests compare the two,
// because a count can change without any platform call.
class RTCAudioSessionTest : public ::testing::Test {
 protected:
  // The world is reset before the singleton is fetched, so that session belongs to the new state
  // and not to what an earlier test left.
  void SetUp() override {
    ios_test::ResetAudioWorld();
    session = RTCAudioSession::sharedInstance();
  }
  // A failed ASSERT leaves the test body at once and may leave the lock held, so it is released
  // here first. The fixture's own reference goes before the second reset, so that it does not keep
  // the old session alive past it.
  void TearDown() override {
    if (session->isLocked()) session->unlockForConfiguration();
    session.reset();
    ios_test::ResetAudioWorld();
  }
  // Runs one setActive under its own lock and unlock pair, so the lock depth is the same before
  // and after. The result is kept in a local because the unlock has to come after the call but
  // before the return.
  bool Activate(bool active, RTCAudioSessionError* error = nullptr) {
    session->lockForConfiguration();
    bool r = session->setActive(active, error);
    session->unlockForConfiguration();
    return r;
  }

  // A reference to the one shared platform object, so a failure armed here is met by the calls
  // that session makes.
  plat::AudioSession& sim = plat::AudioSession::shared();
  std::shared_ptr<RTCAudioSession> session;
  ios_test::LogCapture logs;
};

TEST_F(RTCAudioSessionTest, ActivationTable) {
  // deactivate, a false, n = 0: no platform call, count -1.
  EXPECT_TRUE(Activate(false));
  // The count is signed and is not clamped at zero. The next activation therefore only brings it
  // back to 0, although the platform session is then active.
  EXPECT_EQ(session->activationCount(), -1);
  EXPECT_EQ(logs.Count("[Func:-[RTCAudioSession setActive:error:]] Attempting to deactivate "
                       "without prior activation."),
            1);
  // activate, a false, platform succeeds: back to 0.
  EXPECT_TRUE(Activate(true));
  EXPECT_EQ(session->activationCount(), 0);
  EXPECT_TRUE(session->isActive());
  // activate, a true: no platform call.
  EXPECT_TRUE(Activate(true));
  EXPECT_TRUE(Activate(true));
  // Three activations in a row starting from -1 give 0, 1 and 2; only the first reached the
  // platform.
  EXPECT_EQ(session->activationCount(), 2);
  // deactivate, n not 1: no platform call.
  EXPECT_TRUE(Activate(false));
  EXPECT_EQ(session->activationCount(), 1);
  EXPECT_TRUE(sim.isActive());
  // deactivate, a true, n = 1, platform fails: count 0, still active.
  sim.failSetter("setInactive", 99, 1);
  RTCAudioSessionError err;
  // The failure is armed for one call only, so the balanced deactivation further down succeeds. A
  // failed deactivation still lowers the count, from 1 to 0, while a failed activation does not
  // raise it.
  EXPECT_FALSE(Activate(false, &err));
  EXPECT_EQ(err.code, 99);
  EXPECT_EQ(session->activationCount(), 0);
  EXPECT_TRUE(session->isActive());
  // Seven calls so far, but only two entries: the first real activation and the deactivation that
  // failed. The trace records an attempt whether or not it succeeds.
  EXPECT_EQ(sim.trace(), (Strings{"setActive(1,0)", "setActive(0,1)"}));
  // Back to one activation, then the last balanced deactivation.
  EXPECT_TRUE(Activate(true));
  // The session is still active after the failed deactivation, so this activation only counts up
  // from 0 to 1, which makes the next deactivation the last one again.
  EXPECT_EQ(session->activationCount(), 1);
  EXPECT_TRUE(Activate(false));
  EXPECT_FALSE(session->isActive());
  EXPECT_FALSE(sim.isActive());
  EXPECT_EQ(session->activationCount(), 0);
  EXPECT_EQ(sim.trace().back(), "setActive(0,1)");
  // activate, platform fails: count unchanged, false.
  sim.failSetActive(-12, 1);
  EXPECT_FALSE(Activate(true, &err));
  EXPECT_EQ(session->activationCount(), 0);
  EXPECT_FALSE(session->isActive());
  EXPECT_EQ(logs.Count("Failed to setActive:1. Error: "), 1);
  // The counts after the nine calls are -1, 0, 1, 2, 1, 0, 1, 0 and 0. Four of them are zero, and
  // the failed calls are logged like the others.
  EXPECT_EQ(logs.Count("Number of current activations: 0"), 4);
}

TEST_F(RTCAudioSessionTest, RestrictionKeepsTheLastDeactivationFromThePlatform) {
  // The cases show that 4 and 128 each hold back the last deactivation, also when another bit is
  // set, as in 4 | 1 = 5, while 1 and 2 have no influence on it.
  const struct {
    int32_t restriction;
    bool stays_active;
  } cases[] = {{4, true}, {128, true}, {4 | 1, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restriction);
    // The restriction is set before the activation, which shows as well that none of these values
    // blocks activating.
    session->setAudioSessionOperationRestriction(c.restriction);
    logs.Clear();
    ASSERT_TRUE(Activate(true));
    // A withheld deactivation still returns true. The caller can tell it apart only by the count,
    // which stays at 1, or by the log.
    EXPECT_TRUE(Activate(false));
    EXPECT_EQ(sim.isActive(), c.stays_active);
    EXPECT_EQ(session->activationCount(), c.stays_active ? 1 : 0);
    EXPECT_EQ(logs.Count("Attempting to deactivate without auth"), c.stays_active ? 1 : 0);
    if (c.stays_active) {
      // Lifts the restriction and performs the deactivation that was held back. Without this the
      // count of 1 would carry over, and the next case would go from 1 to 2 and back without ever
      // being the last deactivation.
      session->setAudioSessionOperationRestriction(0);
      EXPECT_TRUE(Activate(false));
    }
  }
}

TEST_F(RTCAudioSessionTest, OccupiedMicrophoneMarksTheInterruption) {
  for (int64_t code : {plat::kAudioSessionErrorCodeSiri,
                       plat::kAudioSessionErrorCodeInsufficientPriority}) {
    // Set back to false on every pass, so that the true read below must come from this pass and
    // not from the previous error code.
    rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", false);
    logs.Clear();
    sim.failSetActive(code, 1);
    RTCAudioSessionError err;
    EXPECT_FALSE(Activate(true, &err));
    EXPECT_EQ(err.code, code);
    // Both error codes have to raise the flag, in addition to the ordinary failure path: the error
    // is passed on, the general failure line is logged and the count stays at 0.
    EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bInterrupt", false));
    EXPECT_EQ(logs.Count("Failed to setActive: Audio Occupied"), 1);
    EXPECT_EQ(logs.Count("Failed to setActive:1. Error: " + err.description), 1);
    EXPECT_EQ(session->activationCount(), 0);
  }
}

TEST_F(RTCAudioSessionTest, LockedOperationsNeedTheLockOnTheCallingThread) {
  // Tries each locked operation once and returns how many were refused. It is called both with the
  // lock free and with the lock held by another thread, and must give the same number.
  auto all_refused = [&] {
    RTCAudioSessionError e;
    int refused = 0;
    refused += !session->setCategory(plat::kAudioSessionCategoryPlayback, 0, &e);
    // Checked right after the first call, while e can only have been filled by setCategory; the
    // later calls reuse the same object.
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.description, "Must call lockForConfiguration before calling this method.");
    refused += !session->setMode(plat::kAudioSessionModeVoiceChat, &e);
    refused += !session->setInputGain(0.5f, &e);
    refused += !session->setPreferredSampleRate(16000, &e);
    refused += !session->setPreferredIOBufferDuration(0.01, &e);
    refused += !session->setPreferredInputNumberOfChannels(1, &e);
    refused += !session->setPreferredOutputNumberOfChannels(1, &e);
    refused += !session->overrideOutputAudioPort(plat::kAudioSessionPortOverrideSpeaker, &e);
    refused += !session->setPreferredInput(std::nullopt, &e);
    refused += !session->setInputDataSource(std::nullopt, &e);
    refused += !session->setOutputDataSource(std::nullopt, &e);
    refused += !session->setActive(true, &e);
    // Repeats the call with a null error pointer, because the refusal must not depend on having
    // somewhere to write the error.
    refused += !session->setActive(true, nullptr);
    refused += !session->configureWebRTCSession(&e);
    refused += !session->unconfigureWebRTCSession(&e);
    refused += !session->beginWebRTCSession(&e);
    EXPECT_EQ(e.code, -1);
    return refused;
  };
  // Sixteen calls are made above, setActive counting twice. The empty trace then shows that a
  // refused call stops before it touches the platform.
  EXPECT_EQ(all_refused(), 16);
  EXPECT_TRUE(sim.trace().empty());

  // Another thread holds the lock: still refused here; our unlock does nothing.
  rtc::Event locked(false, false), release(false, false);
  // The two events fix the order: the checks start only once the holder owns the lock, and the
  // holder keeps it until this thread has tried both the setters and the unlock.
  std::thread holder([&] {
    session->lockForConfiguration();
    locked.Set();
    release.Wait(rtc::Event::kForever);
    session->unlockForConfiguration();
  });
  locked.Wait(rtc::Event::kForever);
  // isLocked answers for the calling thread, so it is false here although the lock is taken.
  EXPECT_FALSE(session->isLocked());
  EXPECT_EQ(all_refused(), 16);
  session->unlockForConfiguration();
  release.Set();
  // The holder must have finished before the lock is used again below, and a joinable std::thread
  // must be joined before it is destroyed.
  holder.join();
  EXPECT_TRUE(sim.trace().empty());

  // An unpaired unlock is logged and ignored; the lock still works.
  session->unlockForConfiguration();
  // One entry in all, although this thread has by now called unlock twice without owning the lock.
  EXPECT_EQ(logs.Count("unlockForConfiguration without lockForConfiguration"), 1);
  // The lock is recursive: after two locks, one unlock still leaves this thread as owner and
  // setMode is accepted. Only the second unlock gives it up.
  session->lockForConfiguration();
  session->lockForConfiguration();
  EXPECT_TRUE(session->isLocked());
  session->unlockForConfiguration();
  EXPECT_TRUE(session->isLocked());
  EXPECT_TRUE(session->setMode(plat::kAudioSessionModeVoiceChat, nullptr));
  session->unlockForConfiguration();
  EXPECT_FALSE(session->isLocked());
}

// Records its name when an interruption begins, so the shared log shows who was called and in
// which order. Other events keep the base class behaviour. The log is borrowed: it must outlive
// the listener, and it may be null only if no interruption is announced.
class Listener : public RTCAudioSessionDelegate {
 public:
  Listener(std::string name, Strings* log) : name_(std::move(name)), log_(log) {}
  void audioSessionDidBeginInterruption(RTCAudioSession*) override { log_->push_back(name_); }

 private:
  std::string name_;
  Strings* log_;
};

TEST_F(RTCAudioSessionTest, DelegateListOrderDuplicatesAndExpiry) {
  Strings heard;
  auto a = std::make_shared<Listener>("a", &heard);
  auto b = std::make_shared<Listener>("b", &heard);
  auto c = std::make_shared<Listener>("c", &heard);
  // The list grows as a, then a b, then a b b. Pushing c gives c a b b, and pushing a takes it out
  // of its old place and puts it first: a c b b.
  session->addDelegate(a);
  session->addDelegate(b);
  session->addDelegate(b);  // listed twice, heard twice
  session->pushDelegate(c);
  session->pushDelegate(a);  // moved to the front, once
  session->addDelegate(nullptr);
  // Both pushes end at size 4: c turns three entries into four, and a is moved rather than added.
  // The null delegate changes nothing.
  EXPECT_EQ(logs.Count("after push Delegate, current size is: 4"), 2);
  session->notifyDidBeginInterruption();
  EXPECT_EQ(heard, (Strings{"a", "c", "b", "b"}));
  heard.clear();
  // This was the last strong reference, so c is destroyed here. The list does not keep its
  // delegates alive; the notification passes over the expired entry.
  c.reset();
  session->notifyDidBeginInterruption();
  EXPECT_EQ(heard, (Strings{"a", "b", "b"}));
  EXPECT_EQ(session->delegates().size(), 4u);  // dropped at the next change
  session->removeDelegate(b);
  // One removal takes out both entries for b and also the expired one for c, which leaves 4 - 2 -
  // 1 = 1.
  EXPECT_EQ(session->delegates().size(), 1u);
  heard.clear();
  // A delegate that implements nothing more is skipped for other events.
  session->notifyDidEndInterruptionWithShouldResumeSession(true);
  session->notifyDidDetectPlayoutGlitch(3);
  EXPECT_TRUE(heard.empty());
}

TEST_F(RTCAudioSessionTest, ConfigureWebRTCSessionFollowsTheHardwareRate) {
  sim.pinSampleRate(44100);
  // Sets the preferred rate before the failure is armed. The configuration step then has no rate
  // to set, and the armed failure hits only the later attempt to follow the hardware rate.
  ASSERT_TRUE(sim.setPreferredSampleRate(48000, nullptr));  // already as configured
  sim.failSetter("setPreferredSampleRate", 77, -1);
  session->lockForConfiguration();
  RTCAudioSessionError err;
  // Success and an error at once: the session is usable at the hardware rate, so the failed
  // follow-up setting is reported through err without turning the result into false.
  EXPECT_TRUE(session->configureWebRTCSession(&err));
  EXPECT_EQ(err.code, 77);  // the follow-up setting failed
  EXPECT_EQ(logs.Count("Current sample rate (44100.00) is not the preferred rate (48000.00)"), 1);
  EXPECT_EQ(logs.Count("Failed to set preferred sample rate: "), 1);
  sim.failSetter("setPreferredSampleRate", 0, 0);  // no further failures
  sim.reset();
  sim.pinSampleRate(44100);
  // Takes back the first configuration, so the second one starts from a balanced count.
  ASSERT_TRUE(session->unconfigureWebRTCSession(nullptr));
  EXPECT_TRUE(session->configureWebRTCSession(&err));
  // err still held 77 from the first call, so the 0 also shows that a successful call clears it.
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(sim.preferredSampleRate(), 44100.0);
  session->unlockForConfiguration();
  // The first configuration adds one, unconfiguring takes it away and the second configuration
  // adds one again: 1 - 1 + 1 = 1.
  EXPECT_EQ(session->activationCount(), 1);
}

TEST_F(RTCAudioSessionTest, ConfigureWithoutInputUndoesTheActivation) {
  sim.setInputAvailable(false);
  session->lockForConfiguration();
  RTCAudioSessionError err;
  // The missing input ends the configuration with an error, and both the count and the platform
  // must then be back where they were, or the session would stay active with no one to end it.
  EXPECT_FALSE(session->configureWebRTCSession(&err));
  EXPECT_EQ(err.code, -2);
  EXPECT_EQ(err.description, "No input path.");
  EXPECT_EQ(session->activationCount(), 0);
  EXPECT_FALSE(sim.isActive());
  EXPECT_EQ(logs.Count("No audio input path is available!"), 1);
  // The reset path makes the same input check and reports the same code.
  EXPECT_FALSE(session->resetAudioSessionConfiguration(&err));
  EXPECT_EQ(err.code, -2);
  session->unlockForConfiguration();
}

TEST_F(RTCAudioSessionTest, FreeInstanceGivesAFreshObject) {
  // Gives the old object an activation, a restriction and a delegate first, so that the zeros
  // checked below can only come from a new object.
  ASSERT_TRUE(Activate(true));
  session->setAudioSessionOperationRestriction(4);
  // The list does not own the listener, so this temporary is gone at the end of the statement. Its
  // null log is never used.
  session->addDelegate(std::make_shared<Listener>("x", nullptr));
  session->lockForConfiguration();
  session->beginWebRTCSession(nullptr);
  session->unlockForConfiguration();
  // The fixture still holds the old object, so its memory cannot be handed out again, and
  // comparing the two addresses is a valid test for a new object.
  RTCAudioSession* old = session.get();
  logs.Clear();
  RTCAudioSession::freeInstance();
  EXPECT_EQ(logs.Count("RTCAudioSession: freeInstance."), 1);
  auto fresh = RTCAudioSession::sharedInstance();
  EXPECT_NE(fresh.get(), old);
  EXPECT_EQ(fresh->activationCount(), 0);
  EXPECT_EQ(fresh->webRTCSessionCount(), 0);
  EXPECT_EQ(fresh->audioSessionRestriction(), 0);
  EXPECT_TRUE(fresh->delegates().empty());
  EXPECT_FALSE(fresh->isActive());
  EXPECT_TRUE(fresh->canPlayOrRecord());
}

TEST_F(RTCAudioSessionTest, DescriptionFormat) {
  ASSERT_TRUE(Activate(true));
  // Compares the whole text, so field order, indentation and precision all count: two decimals for
  // the rate, six for durations, latencies and volume, and 1 for true.
  EXPECT_EQ(session->description(),
            "RTCAudioSession: {\n  category: SoloAmbient\n  categoryOptions: 0\n  mode: Default\n"
            "  isActive: 1\n  sampleRate: 48000.00\n  IOBufferDuration: 0.020000\n"
            "  outputNumberOfChannels: 2\n  inputNumberOfChannels: 1\n  outputLatency: 0.010000\n"
            "  inputLatency: 0.005000\n  outputVolume: 0.500000\n}");
}

TEST_F(RTCAudioSessionTest, EventUpdateHonoursTheRestriction) {
  ASSERT_TRUE(Activate(true));
  ASSERT_TRUE(Activate(false));
  ASSERT_TRUE(Activate(true));
  sim.beginInterruption();  // the platform session ends
  // The session's own flag is cleared by hand to match the platform; the update then has to go by
  // the activation count to decide that the session should be active.
  session->setIsActive(false);
  session->updateAudioSessionAfterEvent();  // count 1: active again
  EXPECT_TRUE(sim.isActive());
  EXPECT_TRUE(session->isActive());
  session->setAudioSessionOperationRestriction(128);
  // Lowers the count from 1 to 0 without a platform call. This gives the mismatch the update has
  // to settle: nobody needs the session, yet it is active.
  session->decrementActivationCount();
  sim.clearTrace();
  session->updateAudioSessionAfterEvent();  // count 0 but restricted: stays
  EXPECT_TRUE(sim.isActive());
  EXPECT_TRUE(sim.trace().empty());
  session->setAudioSessionOperationRestriction(0);
  session->updateAudioSessionAfterEvent();
  EXPECT_FALSE(sim.isActive());
  // With the restriction lifted the same update now deactivates, so it was the restriction alone
  // that held it back.
  EXPECT_EQ(sim.trace(), (Strings{"setActive(0,1)"}));
}

// ---- Configuration operations ----

class RTCAudioSessionConfigurationOpsTest : public RTCAudioSessionTest {
 protected:
  // Applies the default configuration under the given restriction and returns the setter calls it
  // caused. The platform starts from its defaults on every call, so the traces can be compared
  // with each other.
  Strings Apply(int32_t restriction, bool* result = nullptr) {
    sim.reset();
    session->setAudioSessionOperationRestriction(restriction);
    RTCAudioSessionConfiguration config;  // the default recording configuration
    session->lockForConfiguration();
    RTCAudioSessionError err;
    bool r = session->setConfigurationActive(config, true, &err);
    // The restriction must go before the clean-up deactivation: with 128 still in force the last
    // deactivation would be withheld and the next Apply would start with an active session.
    session->setAudioSessionOperationRestriction(0);
    session->setActive(false, nullptr);
    session->unlockForConfiguration();
    if (result) *result = r;
    Strings t = sim.trace();
    // Drops the clean-up's own entry, so that the caller sees only what the configuration did.
    if (!t.empty() && t.back() == "setActive(0,1)") t.pop_back();
    return t;
  }
};

TEST_F(RTCAudioSessionConfigurationOpsTest, DefaultRecordingConfigurationTraceAndFilterBits) {
  bool ok = false;
  // Only values that differ are set. There is no setMode because the mode is already Default, and
  // no input channel call because one channel is already there, while the output goes from 2 to 1.
  EXPECT_EQ(Apply(0, &ok), (Strings{"setCategory(PlayAndRecord,5)", "setPreferredSampleRate(48000)",
                                    "setPreferredIOBufferDuration(0.02)", "setActive(1,0)",
                                    "setPreferredOutputNumberOfChannels(1)"}));
  EXPECT_TRUE(ok);
  // With 1 the category stays as it was but the options 5 are still applied; with 2 the whole
  // setCategory call disappears.
  EXPECT_EQ(Apply(1), (Strings{"setCategory(SoloAmbient,5)", "setPreferredSampleRate(48000)",
                               "setPreferredIOBufferDuration(0.02)", "setActive(1,0)",
                               "setPreferredOutputNumberOfChannels(1)"}));
  EXPECT_EQ(Apply(2), (Strings{"setPreferredSampleRate(48000)",
                               "setPreferredIOBufferDuration(0.02)", "setActive(1,0)",
                               "setPreferredOutputNumberOfChannels(1)"}));
  // 128 drops the category call and also the output channel call, but still lets the session be
  // activated.
  EXPECT_EQ(Apply(128), (Strings{"setPreferredSampleRate(48000)",
                                 "setPreferredIOBufferDuration(0.02)", "setActive(1,0)"}));
  EXPECT_EQ(logs.Count("Current ZenoAudioSessionOperationRestrictionRestriction : 128"), 1);
  EXPECT_EQ(logs.Count("[Func:-[RTCAudioSession(Configuration) "
                       "setConfiguration:active:shouldSetActive:error:]] Set category to: "
                       "PlayAndRecord"),
            1);

  // Matching everything with shouldSetActive NO: no setter at all.
  sim.reset();
  session->setAudioSessionOperationRestriction(0);
  RTCAudioSessionConfiguration config;
  session->lockForConfiguration();
  RTCAudioSessionError err;
  // The first call brings the platform in line with config. The trace is then cleared, so the
  // identical second call has to find nothing to do.
  ASSERT_TRUE(session->setConfiguration(config, &err)) << err.code << " " << err.description;
  sim.clearTrace();
  EXPECT_TRUE(session->setConfiguration(config, nullptr));
  EXPECT_TRUE(sim.trace().empty());
  session->unlockForConfiguration();
}

TEST_F(RTCAudioSessionConfigurationOpsTest, TheLastFailureIsReported) {
  // Puts the options at 5 beforehand, so that only the category differs. This is why the log for
  // failed options must stay empty below. It has to run before the failures are armed.
  ASSERT_TRUE(sim.setCategory(plat::kAudioSessionCategorySoloAmbient, 5, nullptr));
  sim.failSetter("setCategory", 11, -1);
  sim.failSetter("setMode", 22, -1);
  RTCAudioSessionConfiguration config;
  config.mode = plat::kAudioSessionModeVoiceChat;
  session->lockForConfiguration();
  RTCAudioSessionError err;
  // A failed category does not stop the work: the mode is tried as well, and its 22 replaces the
  // 11 in err.
  EXPECT_FALSE(session->setConfiguration(config, &err));
  EXPECT_EQ(err.code, 22);
  EXPECT_EQ(logs.Count("Failed to set category: "), 1);
  EXPECT_EQ(logs.Count("Failed to set mode: "), 1);
  EXPECT_EQ(logs.Count("Failed to set category options: "), 0);
  EXPECT_FALSE(session->resetConfigurationCategory(config, true, &err));
  EXPECT_EQ(err.code, 22);
  EXPECT_EQ(logs.Count("resetConfigurationCategory Failed to set category: "), 1);
  EXPECT_EQ(logs.Count("Failed to reset mode: "), 1);
  session->unlockForConfiguration();
  // Without the lock: the lock error.
  EXPECT_FALSE(session->setConfiguration(config, &err));
  // The lock error replaces the 22 left from before, so the call is refused before any setter is
  // tried.
  EXPECT_EQ(err.code, -1);
}

TEST_F(RTCAudioSessionConfigurationOpsTest, InputChannelsAreBoundedAndTheirFailureIgnored) {
  sim.setMaximumInputNumberOfChannels(2);
  RTCAudioSessionConfiguration config;
  config.inputNumberOfChannels = 2;
  config.outputNumberOfChannels = 2;
  session->lockForConfiguration();
  ASSERT_TRUE(session->setConfigurationActive(config, true, nullptr));
  EXPECT_EQ(sim.inputNumberOfChannels(), 2);
  // With a maximum of 0 the bound is raised to 1, so the requested 2 becomes 1 and not 0. The
  // output already has its 2 channels and needs no call.
  sim.setMaximumInputNumberOfChannels(0);
  sim.failSetter("setPreferredInputNumberOfChannels", 5, -1);
  sim.clearTrace();
  RTCAudioSessionError err;
  // The setter fails with 5, yet the call returns true and err stays 0; the log alone tells of it.
  EXPECT_TRUE(session->setConfiguration(config, &err));
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(sim.trace(), (Strings{"setPreferredInputNumberOfChannels(1)"}));
  EXPECT_EQ(logs.Count("Failed to set preferred input number of channels: "), 1);
  EXPECT_EQ(logs.Count("maxInputChannels: 1"), 1);
  // Another mode, or an inactive session: channels untouched.
  config.mode = plat::kAudioSessionModeMeasurement;
  // The first call switches the mode; the second one then shows that no channel call is made,
  // although the input setter would have been tried in Default mode.
  ASSERT_TRUE(session->setConfiguration(config, nullptr));
  sim.clearTrace();
  EXPECT_TRUE(session->setConfiguration(config, nullptr));
  EXPECT_TRUE(sim.trace().empty());
  config.mode = plat::kAudioSessionModeDefault;
  ASSERT_TRUE(session->setActive(false, nullptr));
  ASSERT_TRUE(session->setConfiguration(config, nullptr));
  // The trace was last cleared before the deactivation, so that call is listed too. After it only
  // the mode is set and no channels, since the session is inactive.
  EXPECT_EQ(sim.trace(), (Strings{"setActive(0,1)", "setMode(Default)"}));
  session->unlockForConfiguration();
}

TEST_F(RTCAudioSessionConfigurationOpsTest, SpeakerOperations) {
  session->lockForConfiguration();
  // Starts with options 5 | 8 = 13, so that enableSpeaker has the 8 to take out.
  ASSERT_TRUE(session->setCategory(plat::kAudioSessionCategoryPlayAndRecord, 5 | 8, nullptr));
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  sim.clearTrace();
  EXPECT_TRUE(session->enableSpeaker(true));
  // The pointer fetched earlier shows the new value, so the speaker calls write to the same
  // configuration object that webRTCConfiguration handed out.
  EXPECT_EQ(webrtc_config->categoryOptions, 5u);
  EXPECT_EQ(sim.trace(), (Strings{"setCategory(PlayAndRecord,5)",
                                  "overrideOutputAudioPort(1936747378)"}));
  EXPECT_EQ(logs.Count("[Func:-[RTCAudioSession(Configuration) enableSpeaker:]] enableSpeaker:1"), 1);
  sim.clearTrace();
  EXPECT_TRUE(session->enableSpeaker(false));
  // The options are already 5, so setCategory is skipped; only the port override is taken back.
  EXPECT_EQ(sim.trace(), (Strings{"overrideOutputAudioPort(0)"}));
  EXPECT_EQ(logs.Count("No need enableSpeaker set category to: PlayAndRecord, options :5"), 1);

  // Restriction 2: options left alone, the port still overridden.
  session->setAudioSessionOperationRestriction(2);
  sim.clearTrace();
  EXPECT_TRUE(session->enableSpeaker(true));
  EXPECT_EQ(sim.trace(), (Strings{"overrideOutputAudioPort(1936747378)"}));
  EXPECT_EQ(logs.Count("Can not enableSpeaker configure session"), 1);
  sim.failSetter("overrideOutputAudioPort", 3, 1);
  EXPECT_FALSE(session->enableSpeaker(true));
  EXPECT_EQ(logs.Count("Failed to switchSpeaker: "), 1);
  sim.clearTrace();
  // Unlike enableSpeaker, resetSpeaker is refused outright under restriction 2 and makes no
  // platform call.
  EXPECT_FALSE(session->resetSpeaker(true));
  EXPECT_EQ(logs.Count("[Func:-[RTCAudioSession(Configuration) resetSpeaker:]] Can not "
                       "enableSpeaker to: 1"),
            1);
  EXPECT_EQ(logs.Count("CurrentAudioSessionRestriction is: 2"), 1);
  EXPECT_TRUE(sim.trace().empty());

  session->setAudioSessionOperationRestriction(0);
  // Works through the category options and not through the port override: true adds the 8, so 5
  // becomes 13, and false takes it out again.
  EXPECT_TRUE(session->resetSpeaker(true));
  EXPECT_EQ(webrtc_config->categoryOptions, 13u);
  EXPECT_EQ(sim.trace(), (Strings{"setCategory(PlayAndRecord,13)"}));
  EXPECT_EQ(logs.Count("enableSpeaker set category to: PlayAndRecord, options :13"), 1);
  sim.clearTrace();
  EXPECT_TRUE(session->resetSpeaker(true));  // already so
  EXPECT_TRUE(sim.trace().empty());
  EXPECT_TRUE(session->resetSpeaker(false));
  EXPECT_EQ(sim.trace(), (Strings{"setCategory(PlayAndRecord,5)"}));
  EXPECT_EQ(webrtc_config->categoryOptions, 5u);
  session->unlockForConfiguration();
}

TEST_F(RTCAudioSessionConfigurationOpsTest, SpeakerStateFollowsTheRoute) {
  session->lockForConfiguration();
  ASSERT_TRUE(session->setCategory(plat::kAudioSessionCategoryPlayAndRecord, 5, nullptr));
  // The lock is needed for the setter only; the speaker state is read without it.
  session->unlockForConfiguration();
  EXPECT_FALSE(session->isSpeakerEnabled());
  EXPECT_EQ(logs.Count("isSpeakerEnabled:0 defaultToSpeaker:0"), 1);
  sim.plug(plat::AudioSessionDevice::kHeadphones);
  EXPECT_TRUE(session->isSpeakerEnabled());
}

TEST_F(RTCAudioSessionConfigurationOpsTest, ResetCategoryNeverChangesActivation) {
  RTCAudioSessionConfiguration config;
  config.mode = plat::kAudioSessionModeVoiceChat;
  session->lockForConfiguration();
  EXPECT_TRUE(session->resetConfigurationCategory(config, true, nullptr));
  // The trace must hold these two calls and nothing else, so the true passed above does not ask
  // for activation.
  EXPECT_EQ(sim.trace(), (Strings{"setCategory(PlayAndRecord,5)", "setMode(VoiceChat)"}));
  EXPECT_FALSE(sim.isActive());
  EXPECT_FALSE(session->isActive());
  session->unlockForConfiguration();
}

}  // namespace
}  // namespace webrtc
