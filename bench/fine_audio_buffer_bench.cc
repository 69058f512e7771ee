// Record path cost per 10 ms frame: the fine buffer cutting 1024-frame blocks
// and the device buffer delivering each frame to a transport that does
// nothing; allocations are counted after warm-up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "media_core/common/audio/audio_device/audio_device_buffer.h"
#include "media_core/common/audio/audio_device/ios/fine_audio_buffer.h"

namespace {
// Allocations of this thread only: the device buffer's statistics queue
// allocates on its own thread.
thread_local int64_t g_allocations = 0;

__attribute__((noinline)) void* CountedAllocate(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return CountedAllocate(n); }
void* operator new[](size_t n) { return CountedAllocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace webrtc {
namespace {

class NoOpTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t&) override {
    return 0;
  }
  AudioFrame* GetRecordedAudioFrame() override { return nullptr; }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  int32_t NeedMorePlayData(size_t n, size_t, size_t, uint32_t, void*, size_t& n_out, int64_t*,
                           int64_t*) override {
    n_out = n;
    return 0;
  }
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}
};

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
