// The pusher's per-frame functions: the filter's and the detector's process
// call from the engine to the application's delegate (whose own work is empty
// here), and the snapshot picture wrapped as an image (without the queue
// hop). Goals: forwarding under 1 us per call without allocation; the wrap
// under 50 us without copying the pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// 720x1280 pictures, made before the timing and kept by the benchmark, so
// that an iteration wraps one and drops the image (a reference, not the
// pixels). The image must point at the picture's own rows.
void BM_SnapshotWrap(benchmark::State& state) {
  std::vector<std::shared_ptr<avcore::SnapshotImage>> pictures(8);
  for (auto& picture : pictures) {
    picture = std::make_shared<avcore::SnapshotImage>();
    picture->width = 720;
    picture->height = 1280;
    picture->stride = 2880;
    picture->rgba.assign(2880u * 1280u, 0x80);
  }
  int64_t copies = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& picture = pictures[i++ % pictures.size()];
    std::shared_ptr<plat::Image> image = api::SnapshotImageFromPicture(picture);
    benchmark::DoNotOptimize(image.get());
    copies += !image || image->data() != picture->rgba.data();
  }
  state.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_SnapshotWrap);

}  // namespace
