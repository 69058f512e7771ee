// Video canvas frame cost on the GL of this machine: one application frame of
// 1280x720 drawn at 1280x720 and sent as an I420 frame (draw, read-back and
// conversion) or as the pixel buffer itself (draw and read-back sync only).
//   EGL_PLATFORM=surfaceless video_canvas_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/micro_core.h"
#include "render/video_canvas_plugin.h"

namespace {

// Lets each frame go at once, as an encoder that is never behind.
class NullSink : public avcore::PluginInterface {
 public:
  explicit NullSink(avcore::MicroCoreHandler* owner) : PluginInterface(owner, 5, "Null", "nl", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData>, std::shared_ptr<avcore::PluginLinkInfo>) override {
    frames.fetch_add(1);
    return 0;
  }
  std::atomic<int64_t> frames{0};
};

void BM_CanvasFrame(benchmark::State& state) {
  const int kW = 1280, kH = 720;
  const auto format = static_cast<int32_t>(state.range(0));
  avcore::MicroCoreHandler core;
  auto canvas = std::make_shared<avcore::VideoCanvasPlugin>(&core, 7);
  auto sink = std::make_shared<NullSink>(&core);
  canvas->CommonInit();
  sink->CommonInit();
  if (!canvas->AttachGLContext(0)) {
    state.SkipWithError("no GL context (EGL_PLATFORM=surfaceless)");
    return;
  }
  canvas->Initial(0, format, kW, kH);
  core.LinkSourceDest(canvas, sink, nullptr);
  const int strides[4] = {kW, kW / 2, kW / 2, 0};
  auto input = std::make_shared<lynx::VideoFrame>(kW, kH, strides, avcore::I420, 0, 0);
  std::memset(input->data_, 128, static_cast<size_t>(input->size_));
  for (int y = 0; y < kH; ++y) std::memset(input->data_ + y * kW, y * 255 / kH, kW / 2);
  int64_t pts = 0;
  auto feed = [&] {
    input->pts_ = ++pts;
    canvas->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { canvas->DataProcess(input, nullptr); });
    sink->GetTaskQueue()->Flush(true, true);  // the frame let go before the next
  };
  for (int i = 0; i < 3; ++i) feed();  // view, programs and target made
  for (auto _ : state) feed();
  state.counters["dropped"] = static_cast<double>(canvas->no_buffer_drops());
  core.UnlinkAll();
  canvas->Uninit();
  canvas->DetachGLContext();
  canvas->CommonUninit();
  sink->CommonUninit();
}
BENCHMARK(BM_CanvasFrame)->Arg(avcore::I420)->Arg(avcore::ARGB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
