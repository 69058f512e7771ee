// Real-time callbacks, glitch detection and media volume of the iOS device,
// driven directly with the settable clock while the unit stands still.
#include <cstring>

#include "foundation/rtc_base/time_utils.h"
#include "audio/device/ios/device_test_fixture.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "platform/thread/thread.h"
#include "platform/volume/volume.h"

namespace webrtc {
namespace ios_test {
namespace {

// Stores each reported total with the name of the thread that delivered it. The lock is needed
// because the reports arrive on another thread than the one the test reads from.
class GlitchDelegate : public RTCAudioSessionDelegate {
 public:
  void audioSessionDidDetectPlayoutGlitch(RTCAudioSession*, int64_t total) override {
    std::lock_guard<std::mutex> lock(mu);
    totals.push_back(total);
    threads.push_back(plat::CurrentThreadName());
  }
  std::mutex mu;
  std::vector<int64_t> totals;
  std::vector<std::string> threads;
};

class IosDeviceCallbackTest : public DeviceFixture {
 protected:
  void StartPlayout() {
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
    ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  }
  void StartRecording() {
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitRecording(); }), 0);
    ASSERT_EQ(On([this] { return device_->StartRecording(); }), 0);
  }
  // One playout callback at `now_ms` of the settable clock.
  OSStatus PlayoutAt(int64_t now_ms, double sample_time, UInt32 frames = 960,
                     AudioUnitRenderActionFlags* flags_out = nullptr) {
    clock_.SetTimeMillis(now_ms);
    // The 0x55 fill makes written silence visible as zeros, and the 64 spare bytes lie beyond the
    // size given to the callback.
    playout_.assign(2 * frames + 64, 0x55);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, 2 * frames, playout_.data()};
    AudioTimeStamp ts{};
    ts.mSampleTime = sample_time;
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus s = device_->OnGetPlayoutData(&flags, &ts, 0, frames, &list);
    if (flags_out) *flags_out = flags;
    return s;
  }
  // Passes no buffer list, since the record callback renders into its own buffer and ignores that
  // argument.
  OSStatus Record(UInt32 frames = 960) {
    AudioTimeStamp ts{};
    ts.mSampleTime = frames;
    AudioUnitRenderActionFlags flags = 0;
    return device_->OnDeliverRecordedData(&flags, &ts, 1, frames, nullptr);
  }
  // Glitches are posted to the owner thread, so the queue has to be drained before the count is
  // read.
  int64_t Glitches() {
    Flush();
    return device_->glitch_count_for_testing();
  }

  // Gap checks read this clock, so each test chooses its gaps to the millisecond. The sleeps in
  // the guard still take real time.
  rtc::ScopedFakeClock clock_;
  std::vector<int8_t> playout_;
};

TEST_F(IosDeviceCallbackTest, GlitchGapsAt48000) {
  StartPlayout();
  PlayoutAt(1000, 960);  // first callback after the start: no check
  EXPECT_EQ(Glitches(), 0);
  // A gap of 20 ms is one buffer length and stays below the 32 ms limit.
  PlayoutAt(1020, 1920);
  EXPECT_EQ(Glitches(), 0);
  PlayoutAt(1060, 2880);  // 40 ms > 32 ms
  EXPECT_EQ(Glitches(), 1);
  EXPECT_EQ(logs_.Count("Time since last OnGetPlayoutData was 40 ms."), 1);
  PlayoutAt(1210, 3840);  // 150 ms: a device switch
  EXPECT_EQ(Glitches(), 1);
  EXPECT_EQ(logs_.Count("Time since last OnGetPlayoutData was 150 ms."), 1);
  EXPECT_EQ(logs_.Count("Glitch warning is ignored. Probably caused by device switch."), 1);
  // The gap is 3790 ms, but the sample time equals the 960 frames, so it is not even measured.
  PlayoutAt(5000, 960);  // a restart's first callback skips the check
  EXPECT_EQ(Glitches(), 1);
}

TEST_F(IosDeviceCallbackTest, GlitchGapAt16000With1600Frames) {
  plat::AudioSession::shared().pinSampleRate(16000);
  // 1600 frames at 16000 Hz last 100 ms, which puts the limit at 160 ms. That is above 119, so the
  // device switch exception does not apply.
  plat::AudioSession::shared().setIOBufferQuantum(1600);
  StartPlayout();
  PlayoutAt(1000, 1600, 1600);
  PlayoutAt(1200, 3200, 1600);  // 200 ms against 160 ms: posted
  EXPECT_EQ(Glitches(), 1);
}

TEST_F(IosDeviceCallbackTest, GlitchesAfterVolumeChangeAndDeliveryOnMainQueue) {
  StartPlayout();
  auto delegate = std::make_shared<GlitchDelegate>();
  RTCAudioSession::sharedInstance()->addDelegate(delegate);
  clock_.SetTimeMillis(10000);
  plat::AudioSession::shared().setOutputVolume(0.7f);
  // The volume handler reads the clock when it runs. It has to finish before the clock moves on,
  // or the change would be dated later than 10000.
  Flush();
  // Sets the previous playout time, so that the next call has a gap of exactly 40 ms.
  PlayoutAt(11460, 1920);
  PlayoutAt(11500, 2880);  // 1500 ms after the change
  EXPECT_EQ(Glitches(), 0);
  EXPECT_EQ(logs_.Count("Ignoring audio glitch due to recent output volume change."), 1);
  // 960 ms after the last callback, which is long enough to be taken for a device switch; the 40
  // ms gap that follows is the one counted.
  PlayoutAt(12460, 3840);
  PlayoutAt(12500, 4800);  // 2500 ms after
  EXPECT_EQ(Glitches(), 1);
  // The report is queued on the main queue after the count goes up, so draining the owner thread
  // is not enough and the test has to wait.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(delegate->mu);
    return !delegate->totals.empty();
  }));
  std::lock_guard<std::mutex> lock(delegate->mu);
  EXPECT_EQ(delegate->totals, std::vector<int64_t>{1});
  EXPECT_EQ(delegate->threads, std::vector<std::string>{"main"});
}

TEST_F(IosDeviceCallbackTest, SilenceWhileNotPlayingAndNoRenderWhileNotRecording) {
  ASSERT_EQ(On([this] { return device_->Init(); }), 0);
  ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
  AudioUnitRenderActionFlags flags = 0;
  // Playout is initialized but not started, so playing_ is still 0 and the callback answers with
  // silence.
  EXPECT_EQ(PlayoutAt(1000, 1920, 960, &flags), 0);
  EXPECT_EQ(flags & plat::kAudioUnitRenderAction_OutputIsSilence,
            plat::kAudioUnitRenderAction_OutputIsSilence);
  for (size_t i = 0; i < 2 * 960; ++i) ASSERT_EQ(playout_[i], 0) << i;
  EXPECT_EQ(device_->playout_callbacks_for_testing(), 0);
  plat::AudioIo::failRender(-50, -1);
  EXPECT_EQ(Record(), 0);  // a Render call would have failed
  // Takes the failure back, so that later renders work again.
  plat::AudioIo::failRender(0, 0);
}

TEST_F(IosDeviceCallbackTest, RenderFailureIsReturnedAndLogged) {
  StartRecording();
  // The error has to reach the caller unchanged, not be turned into 0.
  plat::AudioIo::failRender(-50, 1);
  EXPECT_EQ(Record(), -50);
  EXPECT_EQ(logs_.Count("[Func:OnDeliverRecordedData] Failed to render audio."), 1);
}

TEST_F(IosDeviceCallbackTest, BusyGuardWaitsThreeMillisecondsThenDropsOrPlaysSilence) {
  StartRecording();
  On([this] { return device_->StartPlayout(); });
  // Storing 1 by hand stands for another record callback that is still running.
  device_->record_guard_for_testing()->store(1);
  plat::AudioIo::failRender(-50, -1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Record(), 0);  // dropped without Render
  // Measured with the real clock, because three sleeps of at least 1 ms each are expected.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3));
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::!!!ReentryChecker reentry error!!!..."), 3);
  EXPECT_EQ(device_->record_guard_for_testing()->load(), 1u);  // not ours to release
  plat::AudioIo::failRender(0, 0);

  device_->playout_guard_for_testing()->store(1);
  const int64_t before = device_->playout_callbacks_for_testing();
  AudioUnitRenderActionFlags flags = 0;
  // Same busy state on the playout side: the unit gets silence and the callback is not counted.
  PlayoutAt(1000, 1920, 960, &flags);
  EXPECT_TRUE(flags & plat::kAudioUnitRenderAction_OutputIsSilence);
  EXPECT_EQ(device_->playout_callbacks_for_testing(), before);
  // The guards were taken by the test, so no checker will release them.
  device_->playout_guard_for_testing()->store(0);
  device_->record_guard_for_testing()->store(0);
}

TEST_F(IosDeviceCallbackTest, WrongPlayoutSizeWarnsAndNeverWritesPastTheBuffer) {
  StartPlayout();
  const UInt32 frames = 960;
  std::vector<int8_t> data(2 * frames + 64, 0x55);
  AudioBufferList list;
  list.mNumberBuffers = 1;
  // The buffer claims 1856 bytes where 960 mono frames need 1920, and two channels where the
  // device plays one. Both differences should be handled without a write beyond byte 1856.
  list.mBuffers[0] = {2, 2 * frames - 64, data.data()};
  AudioTimeStamp ts{};
  // Equal to the frame count, so the glitch check stays out of this test.
  ts.mSampleTime = frames;
  AudioUnitRenderActionFlags flags = 0;
  EXPECT_EQ(device_->OnGetPlayoutData(&flags, &ts, 0, frames, &list), 0);
  EXPECT_EQ(logs_.Count("AudioBuffer size check failed, playout_channels:1mNumberChannels:2"), 1);
  // The warning shows the channel count as it came in, and the callback then sets it to the
  // device's own.
  EXPECT_EQ(list.mBuffers[0].mNumberChannels, 1u);
  for (size_t i = 2 * frames - 64; i < data.size(); ++i) ASSERT_EQ(data[i], 0x55) << i;
}

TEST_F(IosDeviceCallbackTest, MediaVolumeThresholdRaisesOnceOnTheMainQueue) {
  plat::AudioSession::shared().setOutputVolume(0.3f);
  std::mutex mu;
  std::vector<std::pair<float, std::string>> changes;
  // Registered after the volume was set to 0.3, so that change is not among those recorded.
  const uint64_t token = plat::AudioSession::shared().addOutputVolumeObserver([&](float v, float) {
    std::lock_guard<std::mutex> lock(mu);
    changes.emplace_back(v, plat::CurrentThreadName());
  });
  AudioDeviceConfig config = device_->config();
  // A threshold of 5 means 0.5, which is above the current 0.3, so the first update has to raise
  // the volume.
  config.min_volume_threshold = 5;
  config.enable_voip_mode = false;  // Default mode, not voice chat
  Configure(config);
  const auto t0 = std::chrono::steady_clock::now();
  StartPlayout();
  ASSERT_TRUE(WaitFor([&] { return plat::systemOutputVolume() == 0.5f; }));
  // The change is delayed by 10 ms on the main queue and must not come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].second, "main");
  }
  // Low enough to meet the threshold again, yet not below 0.1, so calibration could not explain a
  // second raise either.
  plat::AudioSession::shared().setOutputVolume(0.3f);
  On([this] { device_->UpdateMediaVolume(); });
  // Only once: the line comes before anything is scheduled, so nothing was.
  EXPECT_EQ(logs_.Count("Update media volume to: "), 1);
  EXPECT_EQ(plat::systemOutputVolume(), 0.3f);
  // The observer refers to locals of this test and must be gone before they are.
  plat::AudioSession::shared().removeOutputVolumeObserver(token);
}

TEST_F(IosDeviceCallbackTest, MediaVolumeCalibrationRaisesToOneTenth) {
  // The two values lie just outside the accepted range of 1 to 10, which leaves calibration as the
  // only way to a raise.
  for (int threshold : {0, 11}) {
    SCOPED_TRACE(threshold);
    plat::AudioSession::shared().setOutputVolume(0.05f);
    On([threshold] {
      // The device dies when this block returns, before the delayed change is due. The volume
      // still rises, since the queued work holds only the number.
      AudioDeviceIOS d;
      AudioDeviceConfig config = d.config();
      config.min_volume_threshold = threshold;
      config.enable_volume_calibration = true;
      d.SetConfig(config);
      d.UpdateMediaVolume();
    });
    EXPECT_TRUE(WaitFor([&] { return plat::systemOutputVolume() == 0.1f; }));
  }
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
