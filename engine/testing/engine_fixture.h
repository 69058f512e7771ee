/*
 * Runs an engine on fakes that share one call trace, and swaps HOME, the cloud configuration and
 * the wall clock for each test, putting HOME and the clock back afterwards. A test adjusts
 * config_, calls Ready, or MakeEngine and then Init, acts on the engine and reads back calls and
 * events. Mark sets the starting point for both by emptying the trace and noting the number of
 * events so far. The event queries drain the engine first; CallsOf does not, so posted work needs
 * a Drain before the trace is read.
 */
#pragma once
// A test fixture with an engine on the recording fakes: a private HOME, no
// cloud-configuration host, the periodic check stopped (tests run each check
// themselves) and a settable wall clock for TimeNowMs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud_config_manager_impl.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"

namespace engine_testing {

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr char kRtmpUrl[] = "rtmp://h/app/key";
  static constexpr char kBoltUrl[] = "bolt://h/app/key";

  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    home_ = std::filesystem::temp_directory_path() /
            ("lumen_engine_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    auto& cloud = avcore::CloudConfigManagerImpl::GetInstance();
    cloud.WaitForFetchForTesting(15000);
    cloud.ResetForTesting();
    avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
    cloud.FetchConfig(avcore::CloudConfigRequest(), 300);
    cloud.WaitForFetchForTesting(15000);
    clock_.SetTimeMillis(1700000000000);
    previous_clock_ = SetTimeNowClockForTesting(&clock_);
    // Custom quality mode: the bitrates and the frame rate stay as set.
    config_.qualityMode = 2;
  }
  void TearDown() override {
    // The peer was built on the raw engine pointer, so it goes first. The engine goes before the
    // clock is put back and HOME is removed, so its shutdown still runs in the test's
    // surroundings.
    peer_.reset();
    engine_.reset();
    SetTimeNowClockForTesting(previous_clock_);
    avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000);
    avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  void MakeEngine() {
    engine_ = std::make_unique<engine::NativeLivePusher>(MakeFakePluginFactory(trace_));
    peer_ = std::make_unique<engine::NativeLivePusherTestPeer>(engine_.get());
  }
  // Initialised with the periodic check stopped.
  int Init() {
    const int result =
        engine_->InitWithConfig(config_, callback_.function(), callback_.context());
    if (result == 0) peer_->StopPeriodicCheck();
    return result;
  }
  // Returns after the work posted so far, and the event deliveries it
  // posted, have run.
  void Drain() {
    // The first round waits for work already queued. That work may post event deliveries behind
    // the first round, and the second round waits for those.
    for (int i = 0; i < 2; ++i) {
      peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("Drain"), true, [] { return 0; });
    }
  }
  // Initialised and previewing; trace and events cleared.
  void Ready() {
    MakeEngine();
    // A failed ASSERT returns from Ready only; the test body carries on unless it checks for the
    // failure itself.
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
    Drain();
    Mark();
  }
  // Forgets the calls and events so far.
  void Mark() {
    // Without this, calls from work still queued would land after the clear and be taken for new
    // ones.
    Drain();
    trace_->Clear();
    events_from_ = callback_.Events().size();
  }
  std::vector<RecordedEvent> EventsSinceMark() {
    Drain();
    const auto events = callback_.Events();
    // With 3 events at the last Mark and 5 now, this gives the last two.
    return std::vector<RecordedEvent>(events.begin() + static_cast<long>(events_from_),
                                      events.end());
  }
  std::vector<uint32_t> EventIdsSinceMark() {
    std::vector<uint32_t> ids;
    for (const auto& e : EventsSinceMark()) ids.push_back(static_cast<uint32_t>(e.id));
    return ids;
  }
  int CountEvent(uint32_t id) {
    int n = 0;
    for (uint32_t e : EventIdsSinceMark()) n += e == id;
    return n;
  }

  template <typename Fake, typename Slot>
  static std::shared_ptr<Fake> FakeIn(Slot& slot) {
    // Null when the slot is empty or holds another type, so tests should check the result before
    // using it.
    return std::dynamic_pointer_cast<Fake>(slot.Get());
  }
  std::shared_ptr<FakeRtmpPusherPlugin> Rtmp() {
    return FakeIn<FakeRtmpPusherPlugin>(peer_->rtmp_pusher());
  }
  std::shared_ptr<FakeBoltPusherPlugin> Bolt() {
    return FakeIn<FakeBoltPusherPlugin>(peer_->bolt_pusher());
  }
  std::shared_ptr<FakeVideoEncoderPlugin> Encoder() {
    return FakeIn<FakeVideoEncoderPlugin>(peer_->video_encoder());
  }
  std::shared_ptr<FakeRenderPlugin> Render() { return FakeIn<FakeRenderPlugin>(peer_->render()); }
  std::shared_ptr<FakeCapturePlugin> Capture() {
    return FakeIn<FakeCapturePlugin>(peer_->capture());
  }
  std::shared_ptr<FakeAudioEncoderPlugin> AudioEncoder() {
    return FakeIn<FakeAudioEncoderPlugin>(peer_->audio_encoder());
  }
  // "plugin.call(args)" of every traced call named `call`.
  std::vector<std::string> CallsOf(const std::string& call, const std::string& plugin = "") {
    std::vector<std::string> out;
    for (const auto& e : trace_->Calls(call, plugin)) {
      out.push_back(e.plugin + "." + e.call + "(" + e.args + ")");
    }
    return out;
  }

  std::filesystem::path home_;
  std::string old_home_;
  rtc::FakeClock clock_;
  rtc::ClockInterface* previous_clock_ = nullptr;
  std::shared_ptr<CallTrace> trace_ = std::make_shared<CallTrace>();
  avcore::LivePusherConfig config_;
  RecordingCallback callback_;
  size_t events_from_ = 0;
  // Declared after the clock, trace and callback, so it is destroyed before them; the peer,
  // declared last, goes before the engine.
  std::unique_ptr<engine::NativeLivePusher> engine_;
  std::unique_ptr<engine::NativeLivePusherTestPeer> peer_;
};

}  // namespace engine_testing
