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
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace avcore {
namespace {

using Clock = std::chrono::steady_clock;

class CountingTransport : public LYNXAudioTransport {
 public:
  int32_t NeedMorePlayData(uint32_t, uint32_t, void* buffer, uint32_t bytes) override {
    std::memset(buffer, 0, bytes);
    return static_cast<int32_t>(bytes);
  }
  int32_t RecordedDataIsAvailable(std::shared_ptr<PluginData> data) override {
    auto* frame = dynamic_cast<lynx::LYNXAudioFrame*>(data.get());
    if (frame == nullptr || !frame->frame_) return -1;
    const avbase::AudioFrame& f = *frame->frame_;
    std::lock_guard<std::mutex> lock(mu);
    ++frames;
    if (f.size_ != 1764 || f.channels_ != 2 || f.sample_rate_ != 44100 || f.samples_ != 441) {
      ++odd_frames;
    }
    const auto* s = reinterpret_cast<const int16_t*>(f.data());
    for (uint32_t i = 0; i < f.samples_ * f.channels_; ++i) {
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

TEST_F(AudioDevicePluginSerialIntegrationTest, CapturesTheVirtualMicrophoneInRealTime) {
  auto plugin = std::make_shared<AudioDevicePlugin>(&core_, 0);
  CountingTransport transport;
  ASSERT_EQ(plugin->InitDevice(AudioDeviceConfig{44100, 2, 1, 0, 0}), 0);
  plugin->RegisterAudioTransport(&transport);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(plugin->StartCapture(), 0);
  // Three readings of the one-second windows after the first two seconds; the
  // middle one, so that one late callback on a loaded machine does not decide.
  std::vector<int32_t> rates;
  for (int ms : {2300, 3300, 4300}) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
    rates.push_back(plugin->capture_sample_rate());
  }
  std::sort(rates.begin(), rates.end());
  const int32_t rate = rates[1];
  std::this_thread::sleep_until(start + std::chrono::seconds(5));
  const Clock::time_point stop = Clock::now();
  ASSERT_EQ(plugin->StopCapture(), 0);
  const double t = std::chrono::duration<double>(stop - start).count();
  plugin->RegisterAudioTransport(nullptr);
  EXPECT_EQ(plugin->UnInitDevice(), 0);

  std::lock_guard<std::mutex> lock(transport.mu);
  EXPECT_NEAR(transport.frames, 100 * t, 5) << "over " << t << " s";
  EXPECT_EQ(transport.odd_frames, 0);
  EXPECT_NEAR(rate, 44100, 44100 * 0.005);
  // The -10 dBFS tone arrives.
  EXPECT_NEAR(20 * std::log10(transport.peak / 32768.0), -10, 1.0);
  std::printf("%d frames in %.3f s, measured rates %d %d %d\n", transport.frames, t, rates[0],
              rates[1], rates[2]);
}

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
    ASSERT_EQ(plugin->ReleasePlayout(2), 0);
    ASSERT_EQ(plugin->StopCapture(), 0);
    ASSERT_EQ(plugin->UnInitDevice(), 0);
  }
  plugin->RegisterAudioTransport(nullptr);
  std::lock_guard<std::mutex> lock(transport.mu);
  EXPECT_GT(transport.frames, 0);
  EXPECT_EQ(transport.odd_frames, 0);
}

}  // namespace
}  // namespace avcore
