// Render plugin frame cost (display pass, output pass and I420 read-back) on
// the GL of this machine, and the image matrix's fitting conversion.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/micro_core.h"
#include "platform/view/gl_layer.h"
#include "render/image_matrix.h"
#include "render/video_render_plugin.h"

namespace {

class NullSink : public avcore::PluginInterface {
 public:
  explicit NullSink(avcore::MicroCoreHandler* owner) : PluginInterface(owner, 5, "Null", "nl", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData>, std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
};

// One camera frame through the render plugin, timed on its GL thread.
void BM_RenderPluginFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto core = std::make_unique<avcore::MicroCoreHandler>();
  auto render = std::make_shared<avcore::VideoRenderPlugin>(core.get(), 6);
  auto sink = std::make_shared<NullSink>(core.get());
  render->CommonInit();
  sink->CommonInit();
  core->LinkSourceDest(render, sink, nullptr);
  auto layer = plat::GLLayer::Create(w, h);
  render->CreateGLContext();
  if (!render->AttachGLContext(0)) {
    state.SkipWithError("no GL context");
    return;
  }
  auto req = std::make_shared<avcore::RenderInitReq>();
  req->width = w;
  req->height = h;
  req->render_mode = 5;
  req->shared_gl_context = true;
  render->Initial(req);
  render->SetFrameRate(1000000);
  render->ScreenSizeDoChange(w, h);
  int32_t id = 0;
  render->AddFrameView(false, true, &id);
  render->SetDisplayWindow(reinterpret_cast<uint64_t>(layer.get()), 0);
  const int strides[4] = {w, w / 2, w / 2, 0};
  int64_t pts = 1000000;
  for (auto _ : state) {
    auto frame = std::make_shared<lynx::VideoFrame>(w, h, strides, avcore::I420, pts += 1000, 0);
    std::memset(frame->data_, 100, static_cast<size_t>(frame->size_));
    const auto t0 = std::chrono::steady_clock::now();
    render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { render->DataProcess(frame, nullptr); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  render->Destroy();
  render->DestroyDisplayWindow();
  render->DetachGLContext();
  render->CommonUninit();
  sink->CommonUninit();
  core->UnlinkAll();
}
BENCHMARK(BM_RenderPluginFrame)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ImageMatrixAbgrFit(benchmark::State& state) {
  std::vector<uint8_t> src(1280 * 720 * 4, 90);
  avcore::ImageMatrix m;
  m.src_width = 1280;
  m.src_height = 720;
  avcore::ImageMatrix::ToFourCC(avcore::ABGR, &m.mSrcPixFormat);
  m.SetOutput(720, 1280, avcore::I420, 1);
  m.SetCrop(0, 0, 0, 1280, 720);
  m.Init();
  std::vector<uint8_t> dst(720 * 1280 * 3 / 2);
  for (auto _ : state) benchmark::DoNotOptimize(m.Process(src.data(), dst.data()));
}
BENCHMARK(BM_ImageMatrixAbgrFit)->Unit(benchmark::kMillisecond);

}  // namespace
