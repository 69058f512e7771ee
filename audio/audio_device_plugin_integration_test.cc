// The plugin with the real audio device module on the virtual I/O unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_device_plugin.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace avcore {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the process plugin's transport. It answers playout with silence and checks each
// captured frame against the expected 10 ms of 44100 Hz stereo: 441 samples per channel, 2
// channels and 2 bytes each make 1764 bytes. Frames arrive on the audio thread, so the tests read
// the counters under mu.
class CountingTransport : public LYNXAudioTransport {
 public:
  int32_t NeedMorePlayData(uint32_t, uint32_t, void* buffer, uint32_t bytes) override {
    std::memset(buffer, 0, bytes);
    return static_cast<int32_t>(bytes);
  }
  int32_t RecordedDataIsAvailable(std::shared_ptr<PluginData> data) override {
    auto* frame = dynamic_cast<lynx::LYNXAudioFrame*>(data.get());
    // Data of another type is refused and not counted, so it would show up as a missing frame.
    if (frame == nullptr || !frame->frame_) return -1;
    const avbase::AudioFrame& f = *frame->frame_;
    std::lock_guard<std::mutex> lock(mu);
    ++frames;
    if (f.size_ != 1764 || f.channels_ != 2 || f.sample_rate_ != 44100 || f.samples_ != 441) {
      ++odd_frames;
    }
    const auto* s = reinterpret_cast<const int16_t*>(f.data());
    for (uint32_t i = 0; i < f.samples_ * f.channels_; ++i) {
      // Widened to int first, so that -32768 has a positive counterpart.
      peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    }
    return 0;
  }
  void OnCaptureInterrupt(bool) override {}
  void OnCaptureInterrupt2(bool) override {}

  std::mutex mu;
  int frames = 0;
  int odd_frames = 0;
  int peak = 0;
};

class AudioDevicePluginSerialIntegrationTest : public ::testing::Test {
 protected:
  // Starts from a reset unit with a known tone and a pinned rate, so the frame format does not
  // depend on the machine. TearDown undoes the pin, since the session is shared between tests.
  void SetUp() override {
    plat::AudioIo::reset();
    plat::AudioIo::setManualClock(false);
    plat::AudioIo::Input tone;
    tone.kind = plat::AudioIo::Input::Kind::kSine;
    tone.frequency = 1000;
    tone.dbfs = -10;
    plat::AudioIo::setInput(tone);
    plat::AudioSession::shared().pinSampleRate(44100);
  }
  void TearDown() override {
    plat::AudioSession::shared().pinSampleRate(std::nullopt);
    plat::AudioIo::reset();
  }
  MicroCoreHandler core_;
};

// The unit on its manual clock, with the wall clock stepped by the audio each
// cycle brings: every 10 ms frame reaches the transport, and the plugin's
// one-second rate windows read the unit's rate whatever else the machine runs.
TEST_F(AudioDevicePluginSerialIntegrationTest, CapturesTheVirtualMicrophoneOnTheUnitsClock) {
  plat::AudioIo::setManualClock(true);
  rtc::FakeClock wall;
  // The start must not be zero, because the plugin reads a window start of 0 as no window open.
  wall.SetTimeMillis(1700000000000);
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&wall);
  auto plugin = std::make_shared<AudioDevicePlugin>(&core_, 0);
  CountingTransport transport;
  ASSERT_EQ(plugin->InitDevice(AudioDeviceConfig{44100, 2, 1, 0, 0}), 0);
  plugin->RegisterAudioTransport(&transport);
  ASSERT_EQ(plugin->StartCapture(), 0);
  std::vector<int32_t> rates;
  int frames = 0;
  for (int64_t ms = 0; ms < 5000;) {
    plat::AudioIo::tick(1);
    int delivered;
    {
      std::lock_guard<std::mutex> lock(transport.mu);
      delivered = transport.frames - frames;
      frames = transport.frames;
    }
    ASSERT_GT(delivered, 0) << "at " << ms << " ms";
    // Wall time moves by exactly the audio delivered, 10 ms a frame, so the measured rate does not
    // depend on how fast the loop runs.
    wall.AdvanceTimeMillis(10 * delivered);
    for (int64_t at : {2500, 3500, 4500}) {
      // Takes one reading in the pass that crosses each mark, even when a tick brings several
      // frames: from 2490, two frames lead to 2510 and cross 2500. By the first mark, full windows
      // have already closed.
      if (ms < at && ms + 10 * delivered >= at) rates.push_back(plugin->capture_sample_rate());
    }
    ms += 10 * delivered;
  }
  ASSERT_EQ(plugin->StopCapture(), 0);
  // The transport is a local declared after the plugin and is destroyed before it, so it has to be
  // detached first.
  plugin->RegisterAudioTransport(nullptr);
  EXPECT_EQ(plugin->UnInitDevice(), 0);
  SetTimeNowClockForTesting(previous);
  plat::AudioIo::setManualClock(false);

  std::lock_guard<std::mutex> lock(transport.mu);
  // 5000 ms at 10 ms a frame.
  EXPECT_EQ(transport.frames, 500);
  EXPECT_EQ(transport.odd_frames, 0);
  EXPECT_EQ(rates, (std::vector<int32_t>{44100, 44100, 44100}));
  // The -10 dBFS tone arrives.
  EXPECT_NEAR(20 * std::log10(transport.peak / 32768.0), -10, 1.0);
}

// Runs on the real clock and checks that a full teardown leaves the plugin ready for another init.
// The transport is registered once, before the first InitDevice, because UnInitDevice does not
// clear it.
TEST_F(AudioDevicePluginSerialIntegrationTest, RepeatedLifecyclesRunClean) {
  auto plugin = std::make_shared<AudioDevicePlugin>(&core_, 0);
  CountingTransport transport;
  plugin->RegisterAudioTransport(&transport);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(plugin->InitDevice(AudioDeviceConfig{44100, 2, 1, 0, 0}), 0);
    ASSERT_EQ(plugin->StartCapture(), 0);
    ASSERT_EQ(plugin->AcquirePlayout(2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Reason 2 is the only one held, so this release really stops playout, and the next round
    // starts it afresh.
    ASSERT_EQ(plugin->ReleasePlayout(2), 0);
    ASSERT_EQ(plugin->StopCapture(), 0);
    ASSERT_EQ(plugin->UnInitDevice(), 0);
  }
  plugin->RegisterAudioTransport(nullptr);
  std::lock_guard<std::mutex> lock(transport.mu);
  // Timing varies here, so only the arrival and the format of frames are checked, not their
  // number.
  EXPECT_GT(transport.frames, 0);
  EXPECT_EQ(transport.odd_frames, 0);
}

}  // namespace
}  // namespace avcore
