/*
 * Runs the device the way its module does, on one control thread, while the test decides when
 * audio moves. SetUp builds the buffer and then the device on that thread, and On carries later
 * calls there and waits for their result. Ticking the virtual unit drives the callbacks: recorded
 * audio ends up in the transport, and playout draws a generated tone from it. Events and route
 * changes are kept in small recorders for the test to read. TearDown dismantles everything on the
 * same thread before stopping it.
 */
#pragma once
// A control thread "AudioDeviceModule" with a device buffer and an iOS device
// made on it, the simulator and the virtual units on the manual clock, a
// frame-counting transport and a recorder of device events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/thread.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/audio_device_ios_adapter.h"
#include "audio/device/ios/ios_test_util.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace webrtc {
namespace ios_test {

// Both ends of the audio path: it counts what was recorded and supplies a sine for playout. The
// counters are atomic and can be read without mu; the recorded samples and the last format are
// written under it.
class CountingTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t n, size_t, size_t channels,
                                  uint32_t rate, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (keep_samples) {
      const auto* p = static_cast<const int16_t*>(samples);
      // n counts samples per channel, so interleaved data holds n * channels values.
      recorded.insert(recorded.end(), p, p + n * channels);
    }
    last_rate = rate;
    last_samples = n;
    ++frames;
    return 0;
  }
  AudioFrame* GetRecordedAudioFrame() override { return nullptr; }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  int32_t NeedMorePlayData(size_t n, size_t, size_t channels, uint32_t rate, void* out,
                           size_t& n_out, int64_t*, int64_t*) override {
    auto* p = static_cast<int16_t*>(out);
    for (size_t i = 0; i < n; ++i) {
      // phase carries on from one request to the next, so the 440 Hz tone has no jump at block
      // borders. It advances once per frame, and each channel gets the same value.
      const double v = tone_amplitude * std::sin(2 * M_PI * 440.0 * double(phase++) / rate);
      for (size_t c = 0; c < channels; ++c) p[i * channels + c] = static_cast<int16_t>(std::lround(v));
    }
    n_out = n;
    ++play_requests;
    return 0;
  }
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}

  std::mutex mu;
  bool keep_samples = false;
  std::vector<int16_t> recorded;
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> play_requests{0};
  uint32_t last_rate = 0;
  size_t last_samples = 0;
  // A quarter of 16-bit full scale. It must stay at or below 32767 for the rounded sample to fit
  // int16_t.
  double tone_amplitude = 8192.0;
  int64_t phase = 0;
};

// Keeps device events as type, result and cost, and ignores the error reports. Types returns a
// copy made under the lock, so the caller can examine it while further events arrive.
class EventSlot : public AudioDeviceAnomalySlot {
 public:
  void onRecordErrorReported(int) override {}
  void onPlayoutErrorReported(int) override {}
  void onAudioDeviceEventReported(int type, int result, int64_t cost) override {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(type, result, cost);
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> out;
    for (auto& e : events) out.push_back(std::get<0>(e));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<std::tuple<int, int, int64_t>> events;
};

class RouteListener : public IAudioDeviceEventListener {
 public:
  void OnAudioDeviceChanged(int32_t t) override { changed.push_back(t); }
  void OnAudioDeviceInterrupted(bool) override {}
  void OnAudioSourceChanged() override {}
  void OnAudioDeviceReserved1(int32_t) override {}
  void OnAudioDeviceReserved2(int32_t) override {}
  void IOSAudioRouteChangeCallback(int32_t t) override { route.push_back(t); }
  std::vector<int32_t> changed, route;
};

// Waits up to `ms` for `done`.
inline bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // even with ms at 0.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline rtc::PropertyDatabase* Db() { return rtc::PropertyDatabase::Instance(); }

class DeviceFixture : public ::testing::Test {
 protected:
  template <typename F>
  auto On(F&& f) {
    // Blocks until f has run on the control thread, which is why the lambdas may capture locals by
    // reference.
    return thread_.Invoke<decltype(f())>(RTC_FROM_HERE, std::forward<F>(f));
  }

  void SetUp() override {
    ResetAudioWorld();
    Db()->SetBool(true, "app.bBackground", false);
    Db()->SetInt(true, "mic.iErrorCode", 0);
    Db()->SetInt(true, "speaker.iErrorCode", 0);
    // The name has to be set before Start, as a running rtc::Thread refuses a new one.
    ASSERT_TRUE(thread_.SetName("AudioDeviceModule", nullptr));
    ASSERT_TRUE(thread_.Start());
    On([this] {
      buffer_ = std::make_unique<AudioDeviceBuffer>();
      buffer_->RegisterAudioCallback(&transport_);
      buffer_->ConnectAudioDeviceAnomalySlot(&slot_);
      device_ = std::make_unique<AudioDeviceIOSAdapter>();
      device_->AttachAudioBuffer(buffer_.get());
      device_->SetAudioDeviceEventListener(&listener_);
    });
  }

  void TearDown() override {
    On([this] {
      // The reverse of SetUp: the device goes first because it was given a raw pointer to the
      // buffer, and the slot is disconnected while the buffer still exists.
      device_->Terminate();
      device_.reset();
      buffer_->DisconnectAudioDeviceAnomalySlot(&slot_);
      buffer_.reset();
    });
    thread_.Stop();
    ResetAudioWorld();
  }

  // Lets every message posted so far run.
  void Flush() {
    On([] {});
  }

  void Configure(const AudioDeviceConfig& config) {
    On([&] { device_->SetConfig(config); });
  }
  // Initialises recording first, so the unit is built with input and needs no restart later. It
  // returns void because the ASSERT macros require that.
  void StartBoth() {
    ASSERT_EQ(On([this] { return device_->Init(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitRecording(); }), 0);
    ASSERT_EQ(On([this] { return device_->InitPlayout(); }), 0);
    On([this] { buffer_->StartRecording(); buffer_->StartPlayout(); });
    ASSERT_EQ(On([this] { return device_->StartRecording(); }), 0);
    ASSERT_EQ(On([this] { return device_->StartPlayout(); }), 0);
  }
  int32_t UnitState() {
    return On([this] {
      auto* u = device_->audio_unit_for_testing();
      // -1 stands for no unit, and the tests rely on it after shutdown.
      return u ? u->GetState() : int32_t{-1};
    });
  }
  // Frames reach the transport at one per 10 ms of unit time.
  void ExpectFramesFlow() {
    const int64_t before = transport_.frames;
    plat::AudioIo::tick(10);  // 10 x 20 ms
    // 10 ticks of 20 ms are 200 ms, which makes 20 frames of 10 ms. The difference is compared, so
    // frames from before the call don't matter.
    EXPECT_EQ(transport_.frames - before, 20);
  }

  rtc::Thread thread_;
  CountingTransport transport_;
  EventSlot slot_;
  RouteListener listener_;
  std::unique_ptr<AudioDeviceBuffer> buffer_;
  std::unique_ptr<AudioDeviceIOSAdapter> device_;
  LogCapture logs_;
};

}  // namespace ios_test
}  // namespace webrtc
