/*
 * Drives the process-wide audio session through its setters and its simulated hardware events,
 * then checks the route, rate, buffer, channel and volume values that result. The fixture resets
 * the shared session before and after a test and records the route changes posted in between, so
 * tests compare whole sequences of reason codes and previous routes. Other tests add observers of
 * their own, and one uses three threads to check that removing a volume observer waits for a call
 * that is still running.
 */
#include "platform/audio_session/audio_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/notify/notify.h"
#include "platform/volume/volume.h"

namespace plat {
namespace {

class AudioSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the observer is added, so nothing it may post ends up in the recorded
    // lists.
    s.reset();
    NotificationCenter::defaultCenter().AddObserver(
        this, kAudioSessionRouteChangeNotification, nullptr, [this](const Notification& n) {
          reasons.push_back(n.UInt(kAudioSessionRouteChangeReasonKey));
          auto prev = n.Get<AudioSessionRouteDescription>(kAudioSessionRouteChangePreviousRouteKey);
          // A missing previous route is stored as an empty description, which keeps reasons and
          // previous the same length: entry i of both belongs to the same notification.
          previous.push_back(prev ? *prev : AudioSessionRouteDescription{});
        });
  }
  void TearDown() override {
    // The callback writes into this fixture through its captured this pointer, so it has to go
    // before the fixture does; the shared center outlives both.
    NotificationCenter::defaultCenter().RemoveObserver(this);
    s.reset();
  }
  std::string Out() const {
    auto r = s.currentRoute();
    // No output reads as an empty string, so a test can compare against "" without first checking
    // the size of the list.
    return r.outputs.empty() ? "" : r.outputs[0].portType;
  }
  std::string In() const {
    auto r = s.currentRoute();
    return r.inputs.empty() ? "" : r.inputs[0].portType;
  }

  // One session serves all tests in the process, so state left behind by one test would reach the
  // next without the resets.
  AudioSession& s = AudioSession::shared();
  std::vector<uint64_t> reasons;
  std::vector<AudioSessionRouteDescription> previous;
};

TEST_F(AudioSessionTest, RouteFollowsCategoryOptionsOverrideAndPlugs) {
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 5, nullptr));
  EXPECT_EQ(Out(), kAudioSessionPortBuiltInReceiver);
  EXPECT_EQ(In(), kAudioSessionPortBuiltInMic);
  // Kept as the baseline for the plug table below: the route before each plug must equal it,
  // although it was taken with options 5 and the table runs with options 0.
  auto receiver_route = s.currentRoute();
  // Bit 8 is the only difference from the first call, and it alone moves the output from receiver
  // to speaker.
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 5 | 8, nullptr));
  EXPECT_EQ(Out(), kAudioSessionPortBuiltInSpeaker);
  // Dropping bit 8 again means the speaker expected next can come only from the override.
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 5, nullptr));
  ASSERT_TRUE(s.overrideOutputAudioPort(kAudioSessionPortOverrideSpeaker, nullptr));
  EXPECT_EQ(Out(), kAudioSessionPortBuiltInSpeaker);
  ASSERT_TRUE(s.overrideOutputAudioPort(kAudioSessionPortOverrideNone, nullptr));
  EXPECT_EQ(Out(), kAudioSessionPortBuiltInReceiver);
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayback, 0, nullptr));
  EXPECT_EQ(Out(), kAudioSessionPortBuiltInSpeaker);
  EXPECT_EQ(In(), "");
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));

  // Maps a plugged device to the ports expected on both sides. Plain headphones change the output
  // and leave the built-in microphone in use, while a headset replaces both.
  const struct {
    AudioSessionDevice device;
    const char* out;
    const char* in;
  } plugs[] = {
      {AudioSessionDevice::kHeadphones, kAudioSessionPortHeadphones, kAudioSessionPortBuiltInMic},
      {AudioSessionDevice::kHeadset, kAudioSessionPortHeadphones, kAudioSessionPortHeadsetMic},
      {AudioSessionDevice::kBluetoothA2DP, kAudioSessionPortBluetoothA2DP, kAudioSessionPortBuiltInMic},
      {AudioSessionDevice::kBluetoothHFP, kAudioSessionPortBluetoothHFP, kAudioSessionPortBluetoothHFP},
      {AudioSessionDevice::kBluetoothLE, kAudioSessionPortBluetoothLE, kAudioSessionPortBuiltInMic},
      {AudioSessionDevice::kUSBAudio, kAudioSessionPortUSBAudio, kAudioSessionPortUSBAudio},
      {AudioSessionDevice::kUnknownOutput, kAudioSessionPortHDMI, kAudioSessionPortBuiltInMic},
  };
  for (const auto& p : plugs) {
    // Cleared for each row, since the category calls above and the earlier rows have already added
    // entries.
    reasons.clear();
    previous.clear();
    s.plug(p.device);
    EXPECT_EQ(Out(), p.out);
    EXPECT_EQ(In(), p.in);
    s.unplug();
    EXPECT_EQ(Out(), kAudioSessionPortBuiltInReceiver);
    // One notification per event: reason 1 for the plug and 2 for the unplug. A duplicate or an
    // extra post would fail here.
    EXPECT_EQ(reasons, (std::vector<uint64_t>{1, 2}));
    ASSERT_EQ(previous.size(), 2u);
    EXPECT_EQ(previous[0], receiver_route);
    // The second notification comes from the unplug, so its previous route is the one that was in
    // use while the device was plugged in.
    EXPECT_EQ(previous[1].outputs[0].portType, p.out);
  }
}

TEST_F(AudioSessionTest, EffectsOfCategoryOverrideAndRateChanges) {
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));  // no change
  ASSERT_TRUE(s.overrideOutputAudioPort(kAudioSessionPortOverrideSpeaker, nullptr));
  ASSERT_TRUE(s.setPreferredSampleRate(44100, nullptr));  // inactive: rate stays
  EXPECT_EQ(s.sampleRate(), 48000.0);
  ASSERT_TRUE(s.setActive(true, 0, nullptr));  // takes the preferred rate
  EXPECT_EQ(s.sampleRate(), 44100.0);
  ASSERT_TRUE(s.setPreferredSampleRate(16000, nullptr));
  EXPECT_EQ(s.sampleRate(), 16000.0);
  // Traced: the first category change gives 3, its repeat nothing, the override 4, the preferred
  // rate while inactive nothing, activation 8 as the rate goes from 48000 to 44100, and the change
  // to 16000 another 8.
  EXPECT_EQ(reasons, (std::vector<uint64_t>{3, 4, 8, 8}));
  EXPECT_EQ(previous[0].outputs[0].portType, kAudioSessionPortBuiltInSpeaker);  // SoloAmbient
  // Entry 2 is the first rate change; the override is still in force then, so the speaker is the
  // previous output as well.
  EXPECT_EQ(previous[2].outputs[0].portType, kAudioSessionPortBuiltInSpeaker);
}

TEST_F(AudioSessionTest, PostedRouteChangeCarriesAnyReasonAndTheRouteAsPrevious) {
  // Posting by hand changes no route, so the previous route of all ten notifications equals the
  // current one.
  for (uint64_t r = 0; r <= 9; ++r) s.postRouteChange(r);
  EXPECT_EQ(reasons, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (const auto& p : previous) EXPECT_EQ(p, s.currentRoute());
  // With no user info the lookup gives 0, so a reader cannot tell a missing reason from reason 0.
  Notification empty{"n", nullptr, {}};
  EXPECT_EQ(empty.UInt(kAudioSessionRouteChangeReasonKey), 0u);
}

TEST_F(AudioSessionTest, PinnedRateAndQuantisedIOBuffer) {
  // A pinned rate wins over the preference at activation, yet the preference is still reported as
  // it was set.
  s.pinSampleRate(44100);
  ASSERT_TRUE(s.setPreferredSampleRate(48000, nullptr));
  ASSERT_TRUE(s.setActive(true, 0, nullptr));
  EXPECT_EQ(s.sampleRate(), 44100.0);
  EXPECT_EQ(s.preferredSampleRate(), 48000.0);
  ASSERT_TRUE(s.setPreferredIOBufferDuration(0.02, nullptr));
  EXPECT_DOUBLE_EQ(s.IOBufferDuration(), 0.02);
  // 882 / 256 is about 3.45, so three whole quanta remain and the duration drops from 20 ms to
  // about 17.4 ms.
  s.setIOBufferQuantum(256);  // 882 frames -> 768
  EXPECT_DOUBLE_EQ(s.IOBufferDuration(), 768 / 44100.0);
  s.pinSampleRate(std::nullopt);
  // The preference already holds 48000; setting it again while the session is active is what has
  // to bring the unpinned rate to it.
  ASSERT_TRUE(s.setPreferredSampleRate(48000, nullptr));
  EXPECT_EQ(s.sampleRate(), 48000.0);
}

TEST_F(AudioSessionTest, SetterTraceAndInjectedFailures) {
  AudioSessionError err;
  // The count of 1 makes the first setMode fail and lets the second through, while setCategory is
  // not affected.
  s.failSetter("setMode", 42, 1);
  EXPECT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 5, &err));
  EXPECT_FALSE(s.setMode(kAudioSessionModeVoiceChat, &err));
  EXPECT_EQ(err.code, 42);
  EXPECT_EQ(err.domain, kAudioSessionErrorDomain);
  EXPECT_FALSE(err.description.empty());
  // A failed setter must leave the old value in place.
  EXPECT_EQ(s.mode(), kAudioSessionModeDefault);
  EXPECT_TRUE(s.setMode(kAudioSessionModeVoiceChat, &err));
  s.failSetActive(kAudioSessionErrorCodeSiri, 1);
  EXPECT_FALSE(s.setActive(true, 0, &err));
  EXPECT_EQ(err.code, 0x73697269);
  EXPECT_FALSE(s.isActive());
  EXPECT_TRUE(s.setActive(true, 0, nullptr));
  EXPECT_TRUE(s.setPreferredInputNumberOfChannels(1, nullptr));
  EXPECT_TRUE(s.overrideOutputAudioPort(kAudioSessionPortOverrideSpeaker, nullptr));
  // Failed calls are traced too, which is why setMode and setActive appear twice. The override
  // shows up as the decimal value of its constant.
  EXPECT_EQ(s.trace(), (std::vector<std::string>{
                           "setCategory(PlayAndRecord,5)", "setMode(VoiceChat)",
                           "setMode(VoiceChat)", "setActive(1,0)", "setActive(1,0)",
                           "setPreferredInputNumberOfChannels(1)",
                           "overrideOutputAudioPort(1936747378)"}));
  s.reset();
  EXPECT_TRUE(s.trace().empty());
  EXPECT_EQ(s.category(), kAudioSessionCategorySoloAmbient);
}

TEST_F(AudioSessionTest, EventsReachObserversWithTheirUserInfo) {
  std::vector<std::string> seen;
  auto& c = NotificationCenter::defaultCenter();
  // Its address is a separate observer key, so these four observers can be removed in one call
  // while the fixture's own stays.
  int tag = 0;
  auto add = [&](const char* name) {
    c.AddObserver(&tag, name, nullptr, [&seen, name](const Notification& n) {
      std::string s = name;
      // All three keys are read from every event and absent ones give 0, so the text also shows
      // when an event carries a value under a key that is not its own.
      s += ":" + std::to_string(n.UInt(kAudioSessionInterruptionTypeKey)) + "," +
           std::to_string(n.UInt(kAudioSessionInterruptionOptionKey)) + "," +
           std::to_string(n.UInt(kAudioSessionSilenceSecondaryAudioHintTypeKey));
      seen.push_back(s);
    });
  };
  add(kAudioSessionInterruptionNotification);
  add(kAudioSessionSilenceSecondaryAudioHintNotification);
  add(kAudioSessionMediaServicesWereLostNotification);
  add(kAudioSessionMediaServicesWereResetNotification);
  ASSERT_TRUE(s.setActive(true, 0, nullptr));
  s.beginInterruption();
  EXPECT_FALSE(s.isActive());
  s.endInterruption(true);
  s.endInterruption(false);
  s.setSilenceSecondaryAudioHint(true);
  EXPECT_TRUE(s.secondaryAudioShouldBeSilencedHint());
  s.setSilenceSecondaryAudioHint(false);
  s.mediaServicesWereLost();
  s.mediaServicesWereReset();
  // Removed before seen and tag go out of scope, because the callbacks hold a reference to seen.
  c.RemoveObserver(&tag);
  const std::string i = kAudioSessionInterruptionNotification;
  const std::string h = kAudioSessionSilenceSecondaryAudioHintNotification;
  EXPECT_EQ(seen, (std::vector<std::string>{
                      i + ":1,0,0", i + ":0,1,0", i + ":0,0,0", h + ":0,0,1", h + ":0,0,0",
                      std::string(kAudioSessionMediaServicesWereLostNotification) + ":0,0,0",
                      std::string(kAudioSessionMediaServicesWereResetNotification) + ":0,0,0"}));
}

TEST_F(AudioSessionTest, SystemVolumeNotifiesObserversOnTheChangingThread) {
  std::vector<std::pair<float, float>> changes;
  auto token = s.addOutputVolumeObserver(
      [&](float now, float before) { changes.emplace_back(now, before); });
  setSystemOutputVolume(0.8f);
  setSystemOutputVolume(0.25f);
  s.removeOutputVolumeObserver(token);
  setSystemOutputVolume(1.0f);
  EXPECT_EQ(systemOutputVolume(), 1.0f);
  // Pairs are the new volume, then the old one. The first old value is the 0.5 the session starts
  // from, and the change to 1.0 is absent because the observer was gone by then.
  EXPECT_EQ(changes, (std::vector<std::pair<float, float>>{{0.8f, 0.5f}, {0.25f, 0.8f}}));
}

// Scheduler state letter of a thread of this process ('S' while it sleeps).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the search runs from the end. In "12 (a) b) S 1" the letter two places after the last
  // parenthesis is S.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Removing an observer while another thread calls it returns after that
// call, so the observer's owner may go at once.
TEST_F(AudioSessionTest, VolumeObserverRemovalWaitsForACallInFlight) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> removed{false};
  std::atomic<bool> used_after_removal{false};
  const uint64_t token = s.addOutputVolumeObserver([&](float, float) {
    // A promise can be set once only, so this observer must be called a single time; the test
    // changes the volume just once.
    entered.set_value();
    released.wait();
    // Read while the call is still in progress: if the removal had returned early, removed would
    // already be true here.
    used_after_removal = removed.load();
  });
  std::thread changer([] { setSystemOutputVolume(0.7f); });
  entered.get_future().wait();
  // Zero means the remover has not started yet, so the loop below does not look up its state
  // before the id is known.
  std::atomic<pid_t> remover_tid{0};
  std::thread remover([&] {
    remover_tid = gettid();
    s.removeOutputVolumeObserver(token);
    removed = true;
  });
  // Released once the removal returned or sleeps waiting for the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends when the removal returned early, when the remover sleeps as expected, or after ten
  // seconds, so that a remover that does neither cannot hang the test.
  while (!removed && (remover_tid == 0 || ThreadState(remover_tid) != 'S') &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Must come before the joins: the changer is blocked inside the observer until this is set, and
  // the remover waits for the changer.
  release.set_value();
  changer.join();
  remover.join();
  EXPECT_FALSE(used_after_removal.load());
}

TEST_F(AudioSessionTest, InputChannelsFollowPreferenceWithinTheMaximum) {
  s.setMaximumInputNumberOfChannels(2);
  ASSERT_TRUE(s.setActive(true, 0, nullptr));
  ASSERT_TRUE(s.setPreferredInputNumberOfChannels(2, nullptr));
  EXPECT_EQ(s.inputNumberOfChannels(), 2);
  // Lowering the maximum to 0 is reported back but does not shrink the channel count already in
  // use, which stays 2.
  s.setMaximumInputNumberOfChannels(0);
  EXPECT_EQ(s.maximumInputNumberOfChannels(), 0);
  EXPECT_EQ(s.inputNumberOfChannels(), 2);
  s.setInputAvailable(false);
  EXPECT_FALSE(s.isInputAvailable());
  // This category gave a built-in microphone in the first test; with input marked unavailable, the
  // same category must give a route without inputs.
  ASSERT_TRUE(s.setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  EXPECT_TRUE(s.currentRoute().inputs.empty());
}

}  // namespace
}  // namespace plat
