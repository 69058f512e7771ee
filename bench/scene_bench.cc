// Scene benchmarks: the canvas's operation stack under four producers, and
// one animation-engine step over 100 running animations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/gl/gl.h"
#include "render/animation.h"
#include "render/canvas.h"

namespace {

using avcore::RenderOperation;

// Four producers push `state.range(0)` operations in total while the GL
// thread drains them frame by frame; the time is the producers' wall time.
void BM_CanvasPushFourProducers(benchmark::State& state) {
  // The last argument 0 leaves a value already in the environment alone. It has to be set before
  // Create, which makes the context.
  setenv("EGL_PLATFORM", "surfaceless", 0);
  auto context = plat::GlContext::Create();
  if (!context || !context->MakeCurrent()) {
    state.SkipWithError("no GL context");
    return;
  }
  const int64_t total = state.range(0);
  for (auto _ : state) {
    // A new canvas for each pass, so no operations carry over from the one before.
    avcore::Canvas canvas(false);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        // Producers report in and then spin until `go`, which keeps thread creation out of the
        // timing and lets all four push at once.
        ++ready;
        while (!go.load()) {
        }
        // With 4000000 in total each producer pushes 1000000. The total should divide by 4, since
        // the item count reports it in full.
        for (int64_t i = 0; i < total / 4; ++i) {
          auto op = std::make_unique<RenderOperation>(avcore::op_type::kNothing, 0);
          canvas.PushOperation(op);
        }
        ++finished;
      });
    }
    while (ready.load() < 4) {
    }
    const auto start = std::chrono::steady_clock::now();
    // Set after the clock is read, so no push can come before the start time.
    go = true;
    while (finished.load() < 4) canvas.prepareRender(0);
    const auto end = std::chrono::steady_clock::now();
    for (auto& t : producers) t.join();
    // Takes what was pushed after the last timed drain; it runs after the end time and so is not
    // measured.
    canvas.prepareRender(0);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_CanvasPushFourProducers)->Arg(4000000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A view that draws nothing, so the step's time is the engine's and the animations' own.
class BenchView : public avcore::View {
 public:
  BenchView() : View(1, 0) {}
  int32_t Draw(int64_t) override { return 0; }
  int32_t OnConfig(std::unique_ptr<RenderOperation>&) override { return kNotHandled; }
};

void BM_AnimEngineRequest100(benchmark::State& state) {
  auto view = std::make_shared<BenchView>();
  avcore::AnimEngineSync engine;
  engine.Start();
  for (int i = 0; i < 100; ++i) {
    RenderOperation op(avcore::op_type::kDisplayAnimation, 1,
                       avcore::AnimationPayload{0, 0, avcore::Animation::kPingPong, i % 8});
    op.start = 0;
    op.duration = 1000000 + i;
    auto a = std::make_shared<avcore::DisplayAnimation>(op);
    a->SetView(view);
    engine.Add(std::move(a));
  }
  long long now = 0;
  for (auto _ : state) {
    engine.Request(now);
    // A step of 33333 takes about 30 requests to cover one duration of 1000000, so a long run
    // passes through many ping-pong cycles.
    now += 33333;
  }
  // Reported so that a reader can check the count: had animations left the engine, the time would
  // be for fewer than 100.
  state.counters["running"] = static_cast<double>(engine.running_count());
}
BENCHMARK(BM_AnimEngineRequest100)->Unit(benchmark::kMicrosecond);

}  // namespace
