// The iOS device's record callback (render, fine buffer, device buffer, a
// transport that does nothing) per 20 ms I/O cycle of the virtual unit at 48 kHz: percentiles,
// allocations and guard waits after warm-up, and the capture-to-transport
// latency. BM_NominalRealTime runs the unit in real time for
// LUMEN_BENCH_SECONDS (default 600) and counts playout glitches; run it by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#define LUMEN_BENCH_COUNT_ALLOCATIONS
#include "bench/audio_bench_util.h"
#include "foundation/rtc_base/thread.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/audio_device_ios.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/device/device.h"

namespace webrtc {
namespace {

// Times and counts the allocations of the record callback alone.
class TimedDevice : public AudioDeviceIOS {
 public:
  OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                 UInt32 bus, UInt32 frames, AudioBufferList* io) override {
    const int64_t a0 = g_allocations;
    const auto t0 = std::chrono::steady_clock::now();
    const OSStatus s = AudioDeviceIOS::OnDeliverRecordedData(flags, ts, bus, frames, io);
    const auto t1 = std::chrono::steady_clock::now();
    if (measuring) {
      allocations += g_allocations - a0;
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return s;
  }
  bool measuring = false;
  int64_t allocations = 0;
  std::vector<double> us;
};

void ResetWorld(bool manual) {
  RTCAudioSession::freeInstance();
  plat::AudioSession::shared().reset();
  plat::AudioIo::reset();
  plat::AudioIo::setManualClock(manual);
  plat::OverrideMachineName("x86_64");
  plat::OverrideProcessorCount(2);
}

void BM_RecordCallback(benchmark::State& state) {
  ResetWorld(true);
  rtc::Thread thread;
  thread.SetName("AudioDeviceModule", nullptr);
  thread.Start();
  AudioDeviceBuffer adb;
  NoOpTransport transport;
  adb.RegisterAudioCallback(&transport);
  std::unique_ptr<TimedDevice> device;
  thread.Invoke<void>(RTC_FROM_HERE, [&] {
    device = std::make_unique<TimedDevice>();
    device->AttachAudioBuffer(&adb);
    device->Init();
    device->InitRecording();
    adb.StartRecording();
    device->StartRecording();
  });
  // Render works inside the unit's I/O cycle: each tick is one 20 ms cycle
  // (capture generation, the record callback, and a silent playout callback).
  plat::AudioIo::tick(200);
  device->us.reserve(1 << 22);
  device->measuring = true;
  const int64_t frames_before = transport.frames;
  double worst_cached_ms = 0;
  for (auto _ : state) {
    plat::AudioIo::tick(1);
    const double cached_ms =
        double(device->fine_buffer_for_testing()->record_cached_bytes()) / (2 * 48.0);
    worst_cached_ms = std::max(worst_cached_ms, cached_ms);
  }
  device->measuring = false;
  std::vector<double>& us = device->us;
  const int64_t allocations = device->allocations;
  state.counters["frames_per_call"] =
      double(transport.frames - frames_before) / double(std::max<size_t>(us.size(), 1));
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
  state.counters["allocs_after_warmup"] = double(allocations);
  state.counters["guard_busy"] = double(device->record_guard_for_testing()->load());
  // The oldest sample reaches the transport one I/O buffer after its capture,
  // plus what the fine buffer keeps back and the callback's own time.
  state.counters["latency_ms"] = 20.0 + worst_cached_ms + us.back() / 1000.0;
  thread.Invoke<void>(RTC_FROM_HERE, [&] {
    device->StopRecording();
    adb.StopRecording();
    device.reset();
  });
  thread.Stop();
}
BENCHMARK(BM_RecordCallback)->Unit(benchmark::kMicrosecond);

void BM_NominalRealTime(benchmark::State& state) {
  const char* env = std::getenv("LUMEN_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 600;
  for (auto _ : state) {
    ResetWorld(false);
    rtc::Thread thread;
    thread.SetName("AudioDeviceModule", nullptr);
    thread.Start();
    AudioDeviceBuffer adb;
    NoOpTransport transport;
    adb.RegisterAudioCallback(&transport);
    std::unique_ptr<AudioDeviceIOS> device;
    thread.Invoke<void>(RTC_FROM_HERE, [&] {
      device = std::make_unique<AudioDeviceIOS>();
      device->AttachAudioBuffer(&adb);
      device->Init();
      device->InitRecording();
      device->InitPlayout();
      adb.StartRecording();
      adb.StartPlayout();
      device->StartRecording();
      device->StartPlayout();
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    int64_t glitches = 0;
    thread.Invoke<void>(RTC_FROM_HERE, [&] {
      glitches = device->glitch_count_for_testing();
      device->StopPlayout();
      device->StopRecording();
      device.reset();
    });
    thread.Stop();
    state.counters["glitches"] = double(glitches);
    state.counters["frames"] = double(transport.frames);
  }
}
BENCHMARK(BM_NominalRealTime)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace webrtc
