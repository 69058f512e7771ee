// Audio controls and background music.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::FakeAudioDevicePlugin;
using engine_testing::FakeAudioProcessPlugin;
using engine_testing::FakeLivePlayerPlugin;
using engine_testing::LogCapture;
using engine_testing::TraceEntry;

constexpr char kSong[] = "/music/song.mp3";

// Drives the engine with fake plugins and compares the calls they record. Music requests are
// queued, so a test calls Drain before looking at their effects, while the direct controls can be
// checked at once. Mark separates the calls of one step from those before it. The plugin helpers
// look the plugin up through peer_ at each use, so they follow an engine that is rebuilt within a
// test.
class AudioTest : public EngineFixture {
 protected:
  std::shared_ptr<FakeLivePlayerPlugin> Player() {
    return FakeIn<FakeLivePlayerPlugin>(peer_->live_player());
  }
  std::shared_ptr<FakeAudioProcessPlugin> Process() {
    return FakeIn<FakeAudioProcessPlugin>(peer_->audio_process());
  }
  std::shared_ptr<FakeAudioDevicePlugin> Device() {
    return FakeIn<FakeAudioDevicePlugin>(peer_->audio_device());
  }
  // -100 means there is no player at all, which keeps that case apart from the -1 a stopped player
  // holds.
  int32_t BgmSourceId() {
    auto player = peer_->live_player().Get();
    return player ? player->bgm_source_id() : -100;
  }
  // Looks for the link with the same null third argument that StartBgmTask and stopBGMInternal
  // use; a missing player or process counts as not linked.
  bool Linked() {
    auto player = peer_->live_player().Get();
    auto process = peer_->audio_process().Get();
    return player && process && engine_->micro_core()->FindLink(player, process, nullptr);
  }
  // "plugin.call(args)" of the calls the music operations make.
  std::vector<std::string> MusicCalls() {
    static const char* kCalls[] = {"Create",     "AddAudioSource", "SetVolume",
                                   "SetMute",    "InitPlay",       "Start",
                                   "Stop",       "UnInitPlay",     "RemoveAudioSource",
                                   "Pause",      "Resume",         "SetPaused",
                                   "AcquirePlayout", "ReleasePlayout", "LoopReq"};
    std::vector<std::string> out;
    for (const TraceEntry& e : trace_->Entries()) {
      for (const char* c : kCalls) {
        if (e.call == c) out.push_back(e.plugin + "." + e.call + "(" + e.args + ")");
      }
    }
    return out;
  }
  // Sources added minus sources removed, of type 1.
  int BgmSourcesLeft() {
    return trace_->Count("AddAudioSource") - trace_->Count("RemoveAudioSource");
  }
};

TEST_F(AudioTest, StartPauseResumeStop) {
  Ready();
  engine_->startBGMAsync(kSong);
  Drain();
  EXPECT_TRUE(Linked());
  EXPECT_TRUE(peer_->bgm_playing());
  // Read while the music plays, because the stop replaces the player's id with -1 and the later
  // expectations still need it.
  const int32_t id = BgmSourceId();
  const std::string s = std::to_string(id);
  // No other format has been stored, so 32000 and 1 come from the configuration, as does the
  // volume of -1. The leading 0 of InitPlay says that the external player is not used. Playout is
  // acquired last, once Start has succeeded.
  EXPECT_EQ(MusicCalls(),
            (std::vector<std::string>{
                "AudioProcess21.Create(32000,1)", "AudioProcess21.AddAudioSource(1,1)",
                "AudioProcess21.SetVolume(" + s + ",-1)", "AudioProcess21.SetMute(" + s + ",0)",
                "LivePlayerPlugin2.InitPlay(0,32000,1)",
                std::string("LivePlayerPlugin2.Start(") + kSong + ",0,32000,1)",
                "audio_device0.AcquirePlayout(1)"}));
  Mark();
  // Queued back to back without a Drain between them; the expected list therefore also proves that
  // the tasks run in the order of the calls.
  engine_->pauseBGM();
  engine_->resumeBGM();
  Drain();
  EXPECT_EQ(MusicCalls(), (std::vector<std::string>{
                              "LivePlayerPlugin2.Pause()", "AudioProcess21.SetPaused(" + s + ",1)",
                              "LivePlayerPlugin2.Resume()",
                              "AudioProcess21.SetPaused(" + s + ",0)"}));
  Mark();
  engine_->stopBGM();
  Drain();
  EXPECT_FALSE(Linked());
  EXPECT_FALSE(peer_->bgm_playing());
  // The player is stopped and shut down before its source is removed, and the device is released
  // at the end.
  EXPECT_EQ(MusicCalls(),
            (std::vector<std::string>{"LivePlayerPlugin2.Stop()", "LivePlayerPlugin2.UnInitPlay()",
                                      "AudioProcess21.RemoveAudioSource(" + s + ")",
                                      "audio_device0.ReleasePlayout(1)"}));
}

TEST_F(AudioTest, VolumeBeforeStartAndTheDeviceFormatAreUsed) {
  Ready();
  // Runs on the calling thread, so the volume is already stored when the start task reads it.
  engine_->SetBackgroundMusicVolume(40);
  // Channels come first here, the rate second; InitPlay and Start take them the other way round,
  // hence 48000,2 in the expectations below.
  Player()->RaiseBgmRequest(2, 48000, 3840);
  Mark();
  engine_->startBGMAsync(kSong);
  Drain();
  const std::string s = std::to_string(BgmSourceId());
  const auto calls = MusicCalls();
  // Searches for one call instead of comparing the full list, since only the volume given to the
  // new source matters here.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "AudioProcess21.SetVolume(" + s + ",40)"),
            calls.end());
  EXPECT_EQ(CallsOf("InitPlay"), std::vector<std::string>{"LivePlayerPlugin2.InitPlay(0,48000,2)"});
  EXPECT_EQ(CallsOf("Start"),
            std::vector<std::string>{std::string("LivePlayerPlugin2.Start(") + kSong + ",0,48000,2)"});
  // Later volumes go to the playing source.
  Mark();
  // No Drain is needed: this setter reaches the audio process before it returns.
  engine_->SetBackgroundMusicVolume(10);
  EXPECT_EQ(CallsOf("SetVolume"),
            std::vector<std::string>{"AudioProcess21.SetVolume(" + s + ",10)"});
}

// The valid path is refused inside the task, the null path before a task is queued. The first
// message can therefore be missing until Drain has run.
TEST_F(AudioTest, StartWhileOnlyInitialisedDoesNothing) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Mark();
  LogCapture log;
  engine_->startBGMAsync(kSong);
  engine_->startBGMAsync(nullptr);
  Drain();
  EXPECT_TRUE(log.Contains("startBGMAsync return invalid state"));
  EXPECT_TRUE(log.Contains("startBGMAsync path null"));
  EXPECT_EQ(MusicCalls(), std::vector<std::string>{});
}

// A stream push whose sound the application supplies has no audio device:
// the built-in player, which plays as the device asks, is refused before
// anything is set up (no player, link or music source, which would pace
// the application's sound); the external player renders on its own.
TEST_F(AudioTest, MusicWithoutAnAudioDevice) {
  for (const bool external_player : {false, true}) {
    SCOPED_TRACE(external_player ? "external player" : "built-in player");
    config_.audioFromExternal = true;
    config_.useZenoPlayerForBGM = external_player;
    MakeEngine();
    ASSERT_EQ(engine_->InitStream(config_, callback_.function(), callback_.context()), 0);
    peer_->StopPeriodicCheck();
    ASSERT_EQ(engine_->StartPreviewStream(nullptr, 0, 0, false), 0);
    // The precondition of both rounds. With a device present, the built-in player would be
    // accepted and the test would prove nothing.
    ASSERT_FALSE(peer_->audio_device().Get());
    Mark();
    LogCapture log;
    engine_->startBGMAsync(kSong);
    Drain();
    EXPECT_EQ(log.Contains("startBGMAsync refused: no audio device plays the music"), !external_player);
    EXPECT_EQ(peer_->bgm_playing(), external_player);
    if (external_player) {
      // Shows that the external player got past the check for a device and was given its mixer
      // source.
      EXPECT_EQ(trace_->Count("AddAudioSource"), 1);
    } else {
      // An empty list rules out even Create, so the refusal came before the first set-up step.
      EXPECT_EQ(MusicCalls(), std::vector<std::string>{});
      EXPECT_FALSE(peer_->live_player().Get());
    }
    // Both are dropped so that the second round builds its engine from the changed configuration.
    peer_.reset();
    engine_.reset();
  }
}

// "Already playing" is positive; every non-zero answer is a failure.
TEST_F(AudioTest, AFailedStartStopsTheMusicAgain) {
  // One negative and one positive value: a check for results below zero would pass the first round
  // and fail the second.
  for (int32_t answer : {-1, 0x30020901}) {
    SCOPED_TRACE(answer);
    // A new engine for each round, so that neither the scripted answer nor the music state of the
    // first reaches the second.
    engine_.reset();
    Ready();
    Player()->core().Script("Start", answer);
    engine_->startBGMAsync(kSong);
    Drain();
    EXPECT_FALSE(peer_->bgm_playing());
    EXPECT_FALSE(Linked());
    EXPECT_EQ(BgmSourcesLeft(), 0);
    // The uneven pair is expected: playout is acquired only after a successful Start, while
    // stopBGMInternal releases it in any case.
    EXPECT_EQ(trace_->Count("AcquirePlayout"), 0);
    EXPECT_EQ(CallsOf("ReleasePlayout"), std::vector<std::string>{"audio_device0.ReleasePlayout(1)"});
    EXPECT_EQ(trace_->Count("UnInitPlay"), 1);
  }
}

// InitPlay fails after the link and the source have been made, so both have to be taken back.
// Start must not be reached.
TEST_F(AudioTest, AFailedInitPlayLeavesNoLinkAndNoSource) {
  Ready();
  Player()->core().Script("InitPlay", -5);
  LogCapture log;
  engine_->startBGMAsync(kSong);
  Drain();
  EXPECT_TRUE(log.Contains("startBGMAsync init player result -5"));
  EXPECT_FALSE(Linked());
  EXPECT_EQ(BgmSourcesLeft(), 0);
  EXPECT_EQ(trace_->Count("Start", "LivePlayerPlugin2"), 0);
  EXPECT_FALSE(peer_->bgm_playing());
}

TEST_F(AudioTest, ASecondStartStopsTheFirstMusicBeforePlaying) {
  Ready();
  engine_->startBGMAsync(kSong);
  // Queued before the first start has run. Tasks run in order, so this one finds bgm_playing_ set
  // and stops the first song.
  engine_->startBGMAsync("/music/other.mp3");
  Drain();
  // Two sources added and one removed.
  EXPECT_EQ(BgmSourcesLeft(), 1);
  EXPECT_TRUE(Linked());
  EXPECT_TRUE(peer_->bgm_playing());
  const auto entries = trace_->Entries();
  std::vector<std::string> order;
  for (const auto& e : entries) {
    // Link notices are left out, because the test is about the order of the playing calls alone.
    if (e.plugin == "LivePlayerPlugin2" && e.call != "OnSourceLink" && e.call != "OnSourceUnlink" &&
        e.call != "OnDestLink" && e.call != "OnDestUnlink") {
      order.push_back(e.call);
    }
  }
  // Stop and UnInitPlay must stand between the two starts: the player is shut down before it is
  // initialised again.
  EXPECT_EQ(order, (std::vector<std::string>{"InitPlay", "Start", "Stop", "UnInitPlay", "InitPlay",
                                             "Start"}));
}

TEST_F(AudioTest, StopWithoutMusicReturnsZero) {
  Ready();
  LogCapture log;
  engine_->stopBGM();
  Drain();
  // stopBGM returns nothing, so the log is where the result can be seen.
  EXPECT_TRUE(log.Contains("stopBGMInternal return 0"));
  EXPECT_EQ(CallsOf("ReleasePlayout"), std::vector<std::string>{"audio_device0.ReleasePlayout(1)"});
  // Without music the player holds no valid id, and stopBGMInternal skips the removal for a
  // negative one.
  EXPECT_EQ(trace_->Count("RemoveAudioSource"), 0);
}

TEST_F(AudioTest, TeardownDuringMusicStopsThePlayer) {
  Ready();
  engine_->startBGMAsync(kSong);
  Drain();
  // Saved before UnInit, which stops the music and so clears the id in the player.
  const std::string source = std::to_string(BgmSourceId());
  Mark();
  ASSERT_EQ(engine_->UnInit(), 0);
  EXPECT_FALSE(peer_->bgm_playing());
  EXPECT_EQ(trace_->Count("Stop", "LivePlayerPlugin2"), 1);
  // Ends the test cleanly when nothing was released; the at(0) below would throw on an empty list.
  ASSERT_GE(trace_->IndexOf("ReleasePlayout"), 0);
  // Kind 1 is the music's playout. Only the first release and the first removal are compared, so
  // further ones made by the teardown do no harm.
  EXPECT_EQ(trace_->Calls("ReleasePlayout").at(0).args, "1");
  EXPECT_EQ(CallsOf("RemoveAudioSource").at(0), "AudioProcess21.RemoveAudioSource(" + source + ")");
}

TEST_F(AudioTest, EarBackAndPresets) {
  Ready();
  engine_->setEarsBack(true);
  engine_->setEarsBack(false);
  engine_->setDenoise(true);
  // An answer other than 0 shows that the engine hands the plugin's result through unchanged.
  Process()->core().Script("SetVoiceChangerPreMode", 3);
  EXPECT_EQ(engine_->SetVoiceChangerPreMode(2), 3);
  EXPECT_EQ(engine_->SetVoiceReverbPreMode(1), 0);
  // Kind 2 is ear-back, kept apart from kind 1 of the music, so switching one off does not name
  // the other.
  EXPECT_EQ(CallsOf("AcquirePlayout"), std::vector<std::string>{"audio_device0.AcquirePlayout(2)"});
  EXPECT_EQ(CallsOf("ReleasePlayout"), std::vector<std::string>{"audio_device0.ReleasePlayout(2)"});
  EXPECT_EQ(CallsOf("SetEarBackOn"), (std::vector<std::string>{"AudioProcess21.SetEarBackOn(1)",
                                                               "AudioProcess21.SetEarBackOn(0)"}));
  EXPECT_EQ(CallsOf("SetDenoise"), std::vector<std::string>{"AudioProcess21.SetDenoise(1)"});
}

// The device's error is returned to the caller, yet the audio process is still muted and the
// choice remembered for sources added later. The mute of the whole process is traced as
// SetMuteAll.
TEST_F(AudioTest, MuteWithoutCaptureStillMutesEverySource) {
  Ready();
  Device()->core().Script("ParamReq", 0x10005001);
  EXPECT_EQ(engine_->SetMute(true), 0x10005001);
  EXPECT_EQ(CallsOf("SetMuteAll"), std::vector<std::string>{"AudioProcess21.SetMuteAll(1)"});
  EXPECT_TRUE(peer_->config()->mute);
}

TEST_F(AudioTest, HeadsetAndCaptureVolume) {
  Ready();
  engine_->SetHeadSet(true);
  engine_->SetCaptureAudioVolume(70);
  EXPECT_TRUE(peer_->config()->headset);
  EXPECT_EQ(CallsOf("SetHeadSetOn"), std::vector<std::string>{"AudioProcess21.SetHeadSetOn(1)"});
  // The volume must go to the id the device reports for capture, and to no other source, as the
  // list has a single entry.
  EXPECT_EQ(CallsOf("SetVolume"),
            std::vector<std::string>{"AudioProcess21.SetVolume(" +
                                     std::to_string(Device()->capture_source_id()) + ",70)"});
}

TEST_F(AudioTest, VideoOnlyTouchesNoPlugin) {
  // Set before Ready, so that the engine is brought up with it.
  config_.videoOnly = true;
  Ready();
  engine_->SetHeadSet(true);
  engine_->SetCaptureAudioVolume(1);
  engine_->SetBackgroundMusicVolume(1);
  // The refusal values differ by method: -4 from SetMute, -1 from the voice presets.
  EXPECT_EQ(engine_->SetMute(true), -4);
  engine_->startBGMAsync(kSong);
  engine_->pauseBGM();
  engine_->resumeBGM();
  engine_->setBGMLoop(true);
  engine_->stopBGM();
  engine_->setEarsBack(true);
  engine_->setDenoise(true);
  EXPECT_EQ(engine_->SetVoiceChangerPreMode(1), -1);
  EXPECT_EQ(engine_->SetVoiceReverbPreMode(1), -1);
  // The music requests check videoOnly inside their tasks, so the empty list below means something
  // only after these have run.
  Drain();
  // Set-up work still finishing (link notices) may show; no audio call does.
  EXPECT_EQ(MusicCalls(), std::vector<std::string>{});
  for (const char* call : {"SetHeadSetOn", "SetEarBackOn", "SetDenoise", "ParamReq", "SetMuteAll",
                           "SetVoiceChangerPreMode", "SetVoiceReverbPreMode", "NeedMorePlayData"}) {
    EXPECT_EQ(trace_->Count(call), 0) << call;
  }
  // The early return comes before the write, so the configuration is untouched too, not just the
  // plugins.
  EXPECT_FALSE(peer_->config()->headset);
}

// The engine is initialised but not previewing, so Ready() is false. Direct controls and a queued
// one are both covered; setBGMLoop logs its refusal from the task, which is why Drain comes before
// the log checks.
TEST_F(AudioTest, RefusalsOutsidePreview) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Mark();
  LogCapture log;
  EXPECT_EQ(engine_->SetMute(true), -4);
  EXPECT_EQ(engine_->SetVoiceReverbPreMode(1), -1);
  engine_->setEarsBack(true);
  engine_->setBGMLoop(true);
  Drain();
  EXPECT_TRUE(log.Contains("SetMute return invalid param"));
  EXPECT_TRUE(log.Contains("SetVoiceReverbPreMode return invalid state"));
  EXPECT_TRUE(log.Contains("setEarsBack return invalid state"));
  EXPECT_TRUE(log.Contains("setBGMLoop return invalid param"));
  EXPECT_EQ(MusicCalls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace engine
