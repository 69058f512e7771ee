// The pusher's per-frame functions: the filter's and the detector's process
// call from the engine to the application's delegate (whose own work is empty
// here), and the snapshot picture wrapped as an image (without the queue
// hop). Goals: forwarding under 1 us per call without allocation; the wrap
// under 50 us without copying the pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "api/testing/allocation_counter.h"
#include "api/testing/fake_engine.h"
#include "api/tova_live_pusher.h"

namespace {

class EmptyDelegate : public TovaLivePusherCustomFilterDelegate,
                      public TovaLivePusherCustomDetectorDelegate {
 public:
  std::optional<int> onProcess(TovaLivePusher*, int texture, int, int, int64_t) override {
    return texture + 1;
  }
  std::optional<int64_t> onDetectorProcess(TovaLivePusher*, int64_t data, int, int, int, int,
                                           int64_t) override {
    return data;
  }
};

void BM_FilterProcess(benchmark::State& state) {
  api_testing::FakeEnvironment env;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  auto delegate = std::make_shared<EmptyDelegate>();
  pusher->setCustomFilterDelegate(delegate);
  const api::CustomFilterProcessFunc process = env.engine()->filter_process();
  void* context = env.engine()->filter_context();
  int texture = 3;
  api_testing::AllocationCounter::Start();
  for (auto _ : state) {
    texture = process(texture & 0xff, 720, 1280, 0, context);
    benchmark::DoNotOptimize(texture);
  }
  const int64_t allocations = api_testing::AllocationCounter::Stop();
  state.counters["allocs/call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  pusher->destory();
}
BENCHMARK(BM_FilterProcess);

void BM_DetectorProcess(benchmark::State& state) {
  api_testing::FakeEnvironment env;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  auto delegate = std::make_shared<EmptyDelegate>();
  pusher->setCustomDetectorDelegate(delegate);
  const api::CustomDetectorProcessFunc process = env.engine()->detector_process();
  void* context = env.engine()->detector_context();
  int64_t value = 1;
  api_testing::AllocationCounter::Start();
  for (auto _ : state) {
    value = process(value, 720, 1280, 0, 3, 0, context);
    benchmark::DoNotOptimize(value);
  }
  const int64_t allocations = api_testing::AllocationCounter::Stop();
  state.counters["allocs/call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  pusher->destory();
}
BENCHMARK(BM_DetectorProcess);

// One 720x1280 picture per iteration, made outside the timing; the image
// must point at the picture's own rows.
void BM_SnapshotWrap(benchmark::State& state) {
  int64_t copies = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto picture = std::make_shared<avcore::SnapshotImage>();
    picture->width = 720;
    picture->height = 1280;
    picture->stride = 2880;
    picture->rgba.assign(2880u * 1280u, 0x80);
    const uint8_t* rows = picture->rgba.data();
    state.ResumeTiming();
    std::shared_ptr<plat::Image> image = api::SnapshotImageFromPicture(std::move(picture));
    benchmark::DoNotOptimize(image.get());
    state.PauseTiming();
    copies += !image || image->data() != rows;
    image.reset();
    state.ResumeTiming();
  }
  state.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_SnapshotWrap);

}  // namespace
