// The debug overlay's main-queue costs: one refresh tick, a full-screen
// render to PNG, and one log append on a long log.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "diagnostics/overlay/overlay_clock.h"
#include "diagnostics/overlay/tova_push_floating_window.h"
#include "platform/canvas2d/canvas2d.h"
#include "platform/dispatch/dispatch.h"

namespace {

namespace c2d = plat::canvas2d;

// The benchmark thread serves the main queue.
const bool g_pumped = plat::DispatchQueue::SetMainQueuePumpedByApplication(true);

void Pump() { plat::DispatchQueue::RunFor(0); }

std::shared_ptr<TovaPushFloatingController> MakeController() {
  c2d::Screen::SetBounds({375, 667});
  auto vc = TovaPushFloatingController::Create();
  vc->view();
  return vc;
}

TovaPushDebugInfo Record(int i) {
  TovaPushDebugInfo r;
  r.url = "rtmp://127.0.0.1/live/***";
  r.resolution = "720P";
  r.cpu = 12.5f;
  r.memory = 80.25f;
  r.currentUploadVideoPts = 1000u * static_cast<uint64_t>(i % 90);
  r.currentUploadAudioPts = 1000u * static_cast<uint64_t>(i % 90) + 20;
  r.videoCaptureFPS = 25 + i % 5;
  r.audioUploadFPS = 43;
  r.videoUploadBitrate = 1200 + i % 100;
  r.audioUploadBitrate = 64;
  return r;
}

// One 3-second tick: text page, chart page, panel, and the text page's
// queued update.
void BM_OverlayTick(benchmark::State& state) {
  auto vc = MakeController();
  int i = 0;
  for (auto _ : state) {
    TovaPushDebugInfo r = Record(i++);
    vc->updateMonitorData(&r);
    Pump();
  }
  benchmark::DoNotOptimize(g_pumped);
}
BENCHMARK(BM_OverlayTick)->Unit(benchmark::kMicrosecond);

// The whole screen with the chart page open (60 samples drawn), at scale 2,
// written as PNG.
void BM_OverlayRenderToPng(benchmark::State& state) {
  auto window = c2d::Window::Create();
  auto vc = MakeController();
  window->addSubview(vc->view());
  window->makeKeyAndVisible();
  for (int i = 0; i < 60; ++i) {
    TovaPushDebugInfo r = Record(i);
    vc->updateMonitorData(&r);
  }
  Pump();
  vc->view()->addSubview(vc->debugChartView());
  const std::string path =
      (std::filesystem::temp_directory_path() / "lumen_overlay_bench.png").string();
  for (auto _ : state) {
    c2d::Bitmap bmp = c2d::RenderScreen(2);
    benchmark::DoNotOptimize(bmp.WritePng(path));
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_OverlayRenderToPng)->Unit(benchmark::kMillisecond);

// One line appended to a log that already holds 10,000 entries (kept to the
// last 2,000), shown at its end.
void BM_OverlayLogAppend(benchmark::State& state) {
  auto vc = MakeController();
  auto page = vc->debugLogView();
  for (int i = 0; i < 10000; ++i) {
    page->addDebugLog("[14:03:07]<thread:3> pusher event " + std::to_string(i) + "\n");
  }
  Pump();
  int i = 0;
  for (auto _ : state) {
    page->addDebugLog("[14:03:07]<thread:3> pusher event " + std::to_string(i++) + "\n");
    Pump();
  }
}
BENCHMARK(BM_OverlayLogAppend)->Unit(benchmark::kMicrosecond);

}  // namespace
