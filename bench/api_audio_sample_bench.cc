// The audio-sample path of the pusher: one 10 ms capture block from the
// engine's observer call to the application's delegate (whose own work is
// empty here). Goal: under 2 us per block, no allocation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/testing/allocation_counter.h"
#include "api/testing/fake_engine.h"
#include "api/tova_live_pusher.h"

namespace {

class EmptyDelegate : public TovaLivePusherAudioSampleDelegate {
 public:
  void onAudioSampleCallback(TovaLivePusher*, const TovaLivePusherAudioDataSample& s) override {
    benchmark::DoNotOptimize(s.dataPtr);
  }
};

void BM_AudioSampleBlock(benchmark::State& state) {
  api_testing::FakeEnvironment env;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  auto delegate = std::make_shared<EmptyDelegate>();
  if (state.range(0)) pusher->setAudioSampleDelegate(delegate);
  else pusher->setAudioSampleDelegate(nullptr);
  const api::AudioDataObserverFunc observer = env.engine()->audio_observer();
  void* context = env.engine()->audio_observer_context();
  std::vector<int16_t> block(480, 1000);  // 10 ms, mono, 48000 Hz
  api_testing::AllocationCounter::Start();
  for (auto _ : state) {
    observer(block.data(), 480, 2, 1, 48000, context);
    benchmark::ClobberMemory();
  }
  const int64_t allocations = api_testing::AllocationCounter::Stop();
  state.counters["allocs/block"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  pusher->destory();
}
BENCHMARK(BM_AudioSampleBlock)->Arg(1)->Arg(0)->ArgName("delegate");

}  // namespace
