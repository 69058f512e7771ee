// Real-time pacing of the virtual I/O unit through the voice-processing
// wrapper, the fine buffer and the device buffer: 10 frames of 10 ms at the
// transport over 10 s should be 1000 (±1), and the p99 deviation of the
// callback interval from the I/O buffer duration stays under 2 ms. Runs in
// real time (10 s per case); best with a parallel build loading the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "bench/audio_bench_util.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/fine_audio_buffer.h"
#include "audio/device/ios/voice_processing_audio_unit.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/clock/clock.h"

namespace webrtc {
namespace {

// Joins the virtual unit to the device buffer and stamps each record callback. Captured audio is
// rendered into record, passed to the fine buffer and on through the device buffer to the
// transport, while playout is pulled back along the same buffers. The benchmark sets up the
// session and buffers first, starts the unit last, and reads times only after stopping it, since
// nothing locks that vector.
class PacedDevice : public VoiceProcessingAudioUnitObserver {
 public:
  PacedDevice(AudioDeviceBuffer* adb, size_t frames_per_buffer)
      : unit(this), fine(adb, 48000, 4 * frames_per_buffer) {
    // Twice the expected cycle, so the resize in the callback allocates only if a cycle exceeds
    // that.
    record.resize(frames_per_buffer * 2);
    // 10 s of 10 ms cycles makes about 1000 entries, so push_back should not have to reallocate
    // during the run.
    times.reserve(2000);
  }
  OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                 UInt32 bus, UInt32 frames, AudioBufferList*) override {
    // Stamped before rendering, so the cost of this callback's own work does not shift its time.
    times.push_back(plat::MonotonicNanos());
    if (record.size() < frames) record.resize(frames);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    // One mono buffer of 16-bit samples: 480 frames are 960 bytes. The pointer is taken after the
    // resize above, which may move the data.
    list.mBuffers[0] = {1, static_cast<UInt32>(frames * 2), record.data()};
    // A failed render delivers nothing, but its callback has already been counted in times.
    OSStatus s = unit.Render(flags, ts, bus, frames, &list);
    if (s == 0)
      fine.DeliverRecordedData(reinterpret_cast<const int8_t*>(record.data()), frames * 2, 30, 30);
    return s;
  }
  OSStatus OnGetPlayoutData(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                            AudioBufferList* io) override {
    fine.GetPlayoutData(static_cast<int8_t*>(io->mBuffers[0].mData), io->mBuffers[0].mDataByteSize);
    return 0;
  }
  // Declared first, so it receives the observer pointer before the other members exist and
  // outlives them on destruction. Callbacks must therefore run only between construction and the
  // Stop call in the benchmark.
  VoiceProcessingAudioUnit unit;
  FineAudioBuffer fine;
  std::vector<int16_t> record;
  std::vector<int64_t> times;
};

void BM_AudioUnitPacing(benchmark::State& state) {
  const double io_ms = static_cast<double>(state.range(0));
  // 10 ms gives 480 frames and 20 ms gives 960.
  const size_t frames_per_buffer = static_cast<size_t>(std::lround(48.0 * io_ms));
  for (auto _ : state) {
    plat::AudioIo::reset();
    plat::AudioIo::setInput(plat::AudioIo::Input::Parse("sine:440:-12"));
    plat::AudioIo::setOutput(plat::AudioIo::Output::Parse("discard"));
    auto& session = plat::AudioSession::shared();
    session.reset();
    session.setPreferredSampleRate(48000, nullptr);
    session.setPreferredIOBufferDuration(io_ms / 1000.0, nullptr);
    session.setActive(true, 0, nullptr);

    AudioDeviceBuffer adb;
    // The counter is atomic because callbacks arrive while this thread sleeps.
    BasicNoOpTransport<std::atomic<int>> transport;
    adb.SetRecordingSampleRate(48000);
    adb.SetPlayoutSampleRate(48000);
    adb.SetRecordingChannels(1);
    adb.SetPlayoutChannels(1);
    adb.RegisterAudioCallback(&transport);
    adb.StartRecording();
    adb.StartPlayout();
    PacedDevice device(&adb, frames_per_buffer);
    device.unit.EnableInput(true, true, true);
    device.unit.Init();
    device.unit.Initialize(48000, 1, 48000, 1);
    const int64_t start = plat::MonotonicNanos();
    device.unit.Start();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    device.unit.Stop();
    // Includes the time Stop takes, so the reported time can slightly exceed 10 s.
    const int64_t elapsed = plat::MonotonicNanos() - start;
    device.unit.DisposeAudioUnit();
    adb.StopRecording();
    adb.StopPlayout();
    adb.UnRegisterAudioCallback(&transport);

    // n callbacks give n - 1 deviations. With 20 ms buffers, a gap of 21.5 ms counts as 1.5.
    std::vector<double> dev;
    for (size_t i = 1; i < device.times.size(); ++i)
      dev.push_back(std::fabs((device.times[i] - device.times[i - 1]) / 1e6 - io_ms));
    std::sort(dev.begin(), dev.end());
    // For 999 deviations the index is 999 * 99 / 100 = 989; with none the result is 0.
    const double p99 = dev.empty() ? 0 : dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
    state.SetIterationTime(elapsed / 1e9);
    state.counters["frames_at_transport"] = transport.frames.load();
    state.counters["callbacks"] = static_cast<double>(device.times.size());
    state.counters["p99_interval_dev_ms"] = p99;
    state.counters["max_interval_dev_ms"] = dev.empty() ? 0 : dev.back();
    state.counters["overruns"] = static_cast<double>(plat::AudioIo::stats().overruns);
  }
}
BENCHMARK(BM_AudioUnitPacing)
    ->Arg(10)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace webrtc
