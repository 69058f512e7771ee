// Record path cost per 10 ms frame: the fine buffer cutting 1024-frame blocks
// and the device buffer delivering each frame to a transport that does
// nothing; allocations are counted after warm-up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#define LUMEN_BENCH_COUNT_ALLOCATIONS
#include "bench/audio_bench_util.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/fine_audio_buffer.h"

namespace webrtc {
namespace {

// One iteration: one 1024-frame block at 48 kHz; frames counts 10 ms frames.
void BM_FineBufferRecordPath(benchmark::State& state) {
  const size_t channels = static_cast<size_t>(state.range(0));
  AudioDeviceBuffer adb;
  NoOpTransport transport;
  adb.SetRecordingSampleRate(48000);
  adb.SetRecordingChannels(channels);
  adb.RegisterAudioCallback(&transport);
  adb.StartRecording();
  FineAudioBuffer fine(&adb, 48000, 2 * 1024 * 2 * channels);
  std::vector<int16_t> block(1024 * channels);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 7919);
  const auto* bytes = reinterpret_cast<const int8_t*>(block.data());
  for (int i = 0; i < 100; ++i) fine.DeliverRecordedData(bytes, block.size() * 2, 30, 30);
  const int64_t before = g_allocations;
  int64_t blocks = 0;
  for (auto _ : state) {
    fine.DeliverRecordedData(bytes, block.size() * 2, 30, 30);
    ++blocks;
  }
  state.counters["allocs_after_warmup"] = static_cast<double>(g_allocations - before);
  // 1024 frames are 2.1333 frames of 10 ms.
  state.counters["us_per_10ms_frame"] = benchmark::Counter(
      static_cast<double>(blocks) * 1024.0 / 480.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  adb.StopRecording();
  adb.UnRegisterAudioCallback(&transport);
}
BENCHMARK(BM_FineBufferRecordPath)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace webrtc
