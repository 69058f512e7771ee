// Render plugin frame cost (display pass, output pass and I420 read-back) on
// the GL of this machine, as the plugin itself averages it, with the heap
// blocks taken per frame by every thread of the process; a camera-rate run
// at 1920x1080; both with the camera layer alone and with two watermarks and
// an animated add-on over it; and the image matrix's fitting conversion.
//   EGL_PLATFORM=surfaceless render_plugin_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "platform/image/image.h"
#include "platform/view/gl_layer.h"
#include "render/canvas.h"
#include "render/image_matrix.h"
#include "render/video_render_plugin.h"

// Heap blocks taken through malloc, calloc and realloc (operator new comes
// here too), by any thread. Not with a sanitizer, which owns these.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define RENDER_BENCH_COUNTS_HEAP 1
namespace {
std::atomic<uint64_t> g_heap_blocks{0};
std::atomic<uint64_t> g_heap_bytes{0};
void NoteHeap(size_t bytes) {
  g_heap_blocks.fetch_add(1, std::memory_order_relaxed);
  g_heap_bytes.fetch_add(bytes, std::memory_order_relaxed);
}
}  // namespace
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
  NoteHeap(n);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t count, size_t n) {
  NoteHeap(count * n);
  return __libc_calloc(count, n);
}
extern "C" void* realloc(void* p, size_t n) {
  NoteHeap(n);
  return __libc_realloc(p, n);
}
#endif

namespace {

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

// Stands for the detect plugin: the camera frames reach the render plugin
// through its link, as data tasks on the render queue.
class FrameSource : public NullSink {
 public:
  using NullSink::NullSink;
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo> link) override {
    this->link = std::move(link);
    return 0;
  }
  std::shared_ptr<avcore::PluginLinkInfo> link;
};

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The render plugin started as the engine starts the preview, with a layer
// of the output size as the preview and a sink linked as the encoder.
class RenderRig {
 public:
  RenderRig(int width, int height, int fps) : width_(width), height_(height) {
    core_ = std::make_unique<avcore::MicroCoreHandler>();
    render = std::make_shared<avcore::VideoRenderPlugin>(core_.get(), 6);
    sink = std::make_shared<NullSink>(core_.get());
    source = std::make_shared<FrameSource>(core_.get());
    render->CommonInit();
    sink->CommonInit();
    source->CommonInit();
    core_->LinkSourceDest(source, render, nullptr);
    core_->LinkSourceDest(render, sink, nullptr);
    layer_ = plat::GLLayer::Create(width, height);
    render->CreateGLContext();
    render->RenderOnce();
    if (!render->AttachGLContext(0)) return;
    auto req = std::make_shared<avcore::RenderInitReq>();
    req->width = width;
    req->height = height;
    req->render_mode = avcore::I420;
    req->first = true;
    req->shared_gl_context = true;
    render->Initial(req);
    render->SetFrameRate(fps);
    render->ScreenSizeDoChange(width, height);
    int32_t id = 0;
    render->AddFrameView(false, true, &id);
    render->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), 0);
    render->SetDisplayMode(1);
    ok_ = true;
  }
  ~RenderRig() {
    render->GetTaskQueue()->ClearDataTasks();
    render->Destroy();
    render->DestroyDisplayWindow();
    render->DetachGLContext();
    render->CommonUninit();
    sink->CommonUninit();
    source->CommonUninit();
    core_->UnlinkAll();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  // A camera picture of the output size: a grey ramp, so that sampling works
  // on varying texels.
  std::shared_ptr<lynx::VideoFrame> Frame(int64_t pts) const {
    const int strides[4] = {width_, width_ / 2, width_ / 2, 0};
    auto frame = std::make_shared<lynx::VideoFrame>(width_, height_, strides, avcore::I420, pts, 0);
    for (int y = 0; y < height_; ++y) std::memset(frame->data_ + y * width_, 16 + (y * 219) / height_, width_);
    std::memset(frame->data_ + width_ * height_, 128, static_cast<size_t>(width_ * height_ / 2));
    return frame;
  }

  // Two watermarks (an image file and a pixel block) and an animated add-on
  // of three pictures over the camera layer, in every pass.
  void AddScene() {
    char dir_template[] = "/tmp/render_plugin_bench_XXXXXX";
    if (!mkdtemp(dir_template)) return;
    dir_ = dir_template;
    const uint8_t colours[3][4] = {{220, 40, 40, 255}, {40, 220, 40, 255}, {40, 40, 220, 200}};
    for (int i = 0; i < 3; ++i) {
      auto image = plat::Image::Create(256, 128);
      for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 256; ++x) std::memcpy(image->mutableData() + y * image->bytesPerRow() + x * 4, colours[i], 4);
      }
      image->WritePng(dir_ + "/pic" + std::to_string(i) + ".png");
    }
    std::ofstream(dir_ + "/config.json") << "{\"n\": \"pic\", \"du\": 1.5, \"w\": 256, \"h\": 128, \"frameArry\": ["
                                         << "{\"time\": 0, \"pic\": 0}, {\"time\": 0.5, \"pic\": 1}, "
                                         << "{\"time\": 1.0, \"pic\": 2}], \"timeArry\": []}";
    auto file_mark = std::make_shared<avcore::RenderAddWatermarkReq>();
    file_mark->path = dir_ + "/pic0.png";
    file_mark->x = 0.85f, file_mark->y = 0.1f, file_mark->w = 0.2f, file_mark->h = 0.1f;
    render->AddWatermark(file_mark);
    auto block_mark = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
    block_mark->pixels = static_cast<uint8_t*>(std::malloc(200 * 100 * 4));
    std::memset(block_mark->pixels, 180, 200 * 100 * 4);
    block_mark->width = 200, block_mark->height = 100, block_mark->stride = 200;
    block_mark->x = 0.15f, block_mark->y = 0.1f, block_mark->w = 0.2f, block_mark->h = 0.1f;
    render->AddWatermarkByBuffer(block_mark);
    auto adon = std::make_shared<avcore::RenderAddDynamicAdonsReq>();
    adon->path = dir_;
    adon->start_time = WallUs();
    adon->x = 0.5f, adon->y = 0.5f, adon->w = 0.3f, adon->h = 0.15f;
    int32_t id = -1;
    render->AddDynamicAdons(adon, &id);
  }

  std::shared_ptr<avcore::VideoRenderPlugin> render;
  std::shared_ptr<NullSink> sink;
  std::shared_ptr<FrameSource> source;

 private:
  std::string dir_;
  int width_, height_;
  bool ok_ = false;
  std::unique_ptr<avcore::MicroCoreHandler> core_;
  std::shared_ptr<plat::GLLayer> layer_;
};

// One camera frame through the render plugin. The plugin samples its cost
// from the frame that closes a one-second window; the clock it reads is moved
// on by a second between frames (never during one), so every frame is a
// sample and its 200-sample average settles within the run. Reported:
// avg_render_cost_ms, the plugin's own figure; the time per frame measured
// around the task. Third argument: 1 with the watermarks and the add-on.
void BM_RenderPluginFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::atomic<int64_t> offset{0};
  RenderRig rig(w, h, 1000);
  if (!rig.ok()) {
    state.SkipWithError("no GL context");
    return;
  }
  if (state.range(2) == 1) rig.AddScene();
  rig.render->SetClockForTesting([&offset] { return WallUs() + offset.load(); });
  auto frame = rig.Frame(0);
  int64_t pts = 1000000;
  double gl_thread_cpu = 0;
  avcore::ShaderRegistry* registry = rig.render->context()->canvas->registry();
  const int64_t exact0 = registry->exact_draws();
#ifdef RENDER_BENCH_COUNTS_HEAP
  const uint64_t heap_blocks0 = g_heap_blocks.load(), heap_bytes0 = g_heap_bytes.load();
#endif
  for (auto _ : state) {
    offset += 1001000;
    frame->pts_ = pts += 2000;  // twice the plugin's interval: every frame is due
    const auto t0 = std::chrono::steady_clock::now();
    rig.render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      const double c0 = ThreadCpuMs();
      rig.render->DataProcess(frame, nullptr);
      gl_thread_cpu += ThreadCpuMs() - c0;
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Work of the GL thread itself; the rest of a frame is the rasteriser's.
  state.counters["gl_thread_cpu_ms"] = gl_thread_cpu / static_cast<double>(state.iterations());
  // Draws per frame that read their texture 1:1 with the nearest sampler.
  state.counters["exact_draws"] =
      static_cast<double>(registry->exact_draws() - exact0) / static_cast<double>(state.iterations());
#ifdef RENDER_BENCH_COUNTS_HEAP
  const double n = static_cast<double>(state.iterations());
  state.counters["heap_blocks"] = static_cast<double>(g_heap_blocks.load() - heap_blocks0) / n;
  state.counters["heap_kb"] = static_cast<double>(g_heap_bytes.load() - heap_bytes0) / 1024.0 / n;
#endif
  rig.sink->GetTaskQueue()->Flush(true, true);
  state.counters["avg_render_cost_ms"] = static_cast<double>(rig.render->GetAvgRenderCost());
  state.counters["sent"] = static_cast<double>(rig.sink->frames.load());
}
// More than 200 frames, so that the average has filled its window.
BENCHMARK(BM_RenderPluginFrame)
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Iterations(450)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 30 fps camera at 1920x1080 for three seconds, its frames posted on the
// link as the detect plugin posts them and stamped with the wall clock: the
// frames sent on per second, and the plugin's own cost figure. Argument: 1
// with the watermarks and the add-on.
void BM_RenderPluginCameraRate(benchmark::State& state) {
  const int w = 1920, h = 1080, fps = 30;
  RenderRig rig(w, h, fps);
  if (!rig.ok()) {
    state.SkipWithError("no GL context");
    return;
  }
  if (state.range(0) == 1) rig.AddScene();
  for (auto _ : state) {
    const int64_t sent0 = rig.sink->frames.load();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    int posted = 0;
    for (; posted < 3 * fps; ++posted) {
      rig.source->link->SendData(rig.Frame(WallUs()));
      next += std::chrono::microseconds(1000000 / fps);
      std::this_thread::sleep_until(next);
    }
    rig.render->GetTaskQueue()->Flush(true, true);
    rig.sink->GetTaskQueue()->Flush(true, true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["posted_fps"] = posted / seconds;
    state.counters["sent_fps"] = static_cast<double>(rig.sink->frames.load() - sent0) / seconds;
  }
  state.counters["avg_render_cost_ms"] = static_cast<double>(rig.render->GetAvgRenderCost());
}
BENCHMARK(BM_RenderPluginCameraRate)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
