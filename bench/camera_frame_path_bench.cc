// Camera frame path and picture conversions at 1080p.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "platform/camera/camera.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/convert_to_i420.h"
#include "video/capture/i420_buffer.h"
#include "video/capture/video_capture.h"
#include "video/capture/video_capture_objc.h"

namespace {

// Times a 1080p picture on its way from the camera class through the capture plugin to a linked
// sink, and separately three conversions: two from NV12 to I420 and one NV12 downscale to 720p.
// Path builds and starts the capture side, then stops its session, which leaves the benchmark
// thread as the source of buffers. Each benchmark takes its input from Picture and must Release
// the buffer it gets once its loop is over.
plat::PixelBuffer* Picture(int w, int h) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, w, h, 64);
  plat::DrawPattern(pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
                    pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)), w, h, 1,
                    plat::kVideoOrientationLandscapeRight, false);
  return pb;
}

// The far end of the capture plugin's link. It accepts the link and adds no data handling of its
// own; the frame benchmark clears its task queue by hand.
class NullSink : public avcore::PluginInterface {
 public:
  explicit NullSink(avcore::MicroCoreHandler* owner)
      : PluginInterface(owner, avcore::kPluginIdDetect, "NullSink", "ns", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
};

// Capture plugin started at 1080p with the generator stopped, so that the
// benchmark feeds the camera class itself.
struct Path {
  Path() {
    // The catalog is reached through a static call and the library may run a benchmark function
    // several times, so each Path starts from a reset catalog.
    plat::CameraCatalog::Reset();
    core = std::make_unique<avcore::MicroCoreHandler>();
    capture = std::make_shared<avcore::CaptureVideoPlugin>(core.get(), avcore::kPluginIdCapture);
    sink = std::make_shared<NullSink>(core.get());
    capture->CommonInit();
    sink->CommonInit();
    // Both plugins are initialised and linked before capture starts, so frames have a destination
    // from the outset.
    core->LinkSourceDest(capture, sink, nullptr);
    auto req = std::make_shared<avcore::CaptureInitReq>();
    req->width = 1920;
    req->height = 1080;
    req->fps = 30;
    capture->CaptureInit(req);
    capture->CaptureStart(0, 0);
    camera = avbase::VideoCapture::GetInstance()->camera();
    // The first drain lets work queued by the start finish before the session is stopped, and the
    // second waits for what was still under way at the stop. Without them generated frames could
    // mix with the benchmark's own.
    camera->DrainForTesting();
    camera->SessionForTesting()->stopRunning();
    camera->DrainForTesting();
  }
  ~Path() {
    capture->CaptureDestory();
    capture->CommonUninit();
    sink->CommonUninit();
    core->UnlinkAll();
  }
  // Declared first and so destroyed last: both plugins were built with a raw pointer to it.
  std::unique_ptr<avcore::MicroCoreHandler> core;
  std::shared_ptr<avcore::CaptureVideoPlugin> capture;
  std::shared_ptr<NullSink> sink;
  // Borrowed from the VideoCapture singleton; Path does not free it.
  Video_Capture_Objc* camera = nullptr;
};

// One buffer through the camera class's copy and the capture plugin's copy
// onto its link.
void BM_CameraFramePath1080p(benchmark::State& state) {
  Path path;
  plat::PixelBuffer* pb = Picture(1920, 1080);
  for (auto _ : state) {
    // Calls the copy step directly on this thread, without the queues that the 60 fps benchmark
    // goes through.
    path.camera->onOutputBuffer(pb, 0);
    // Drops the data tasks waiting at the sink, so 1080p copies do not pile up there as the
    // iterations go on.
    path.sink->GetTaskQueue()->ClearDataTasks();
  }
  pb->Release();
}
BENCHMARK(BM_CameraFramePath1080p)->Unit(benchmark::kMillisecond);

// Buffers arriving at 60 fps through the backlog and the output queue.
void BM_CameraFramePath1080pAt60(benchmark::State& state) {
  Path path;
  plat::PixelBuffer* pb = Picture(1920, 1080);
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 120; ++i) {
      plat::SampleBuffer sample(pb, 0);
      // Sync returns after the lambda has run, so the local sample, captured by reference,
      // outlives its use there.
      path.camera->CamQueueForTesting()->Sync(
          [&] { path.camera->captureOutputDidOutputSampleBuffer(nullptr, &sample, nullptr); });
      // Each deadline is counted from the one before, not from the current time, so a late wake-up
      // does not shift later frames: 120 steps of 16667 us come to about 2 s.
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    path.camera->OutputQueueForTesting()->Flush(true, true);
  }
  state.counters["max_backlog"] = static_cast<double>(path.camera->MaxBacklogSeen());
  pb->Release();
}
// One iteration already covers 120 paced frames. Its length is set by the pacing, so the figure to
// read is max_backlog.
BENCHMARK(BM_CameraFramePath1080pAt60)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NV12ToI420Scaler1080p(benchmark::State& state) {
  plat::PixelBuffer* pb = Picture(1920, 1080);
  // I420 at 1080p takes 3110400 bytes: 2073600 of Y, then 518400 each of U and V. U therefore
  // starts at 1920 * 1080 and V at 5/4 of that, 2592000.
  std::vector<uint8_t> out(1920 * 1080 * 3 / 2);
  webrtc::NV12ToI420Scaler scaler;
  for (auto _ : state) {
    scaler.NV12ToI420Scale(pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
                           pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)),
                           1920, 1080, out.data(), 1920, out.data() + 1920 * 1080, 960,
                           out.data() + 1920 * 1080 * 5 / 4, 960, 1920, 1080);
    benchmark::DoNotOptimize(out.data());
  }
  pb->Release();
}
BENCHMARK(BM_NV12ToI420Scaler1080p)->Unit(benchmark::kMicrosecond);

void BM_ConvertToI420BufferNV12PixelBuffer1080p(benchmark::State& state) {
  plat::PixelBuffer* pb = Picture(1920, 1080);
  avbase::VideoFrame frame(pb, static_cast<uint32_t>(pb->DataSize()), 1920, 1080,
                           avbase::kVideoFramePixelBuffer, 0u);
  for (auto _ : state) {
    // The result is dropped at the end of each iteration, so obtaining the output buffer is part
    // of the figure, unlike in the scaler benchmark above.
    auto out = avbase::ConvertToI420Buffer(frame);
    benchmark::DoNotOptimize(out.get());
  }
  pb->Release();
}
BENCHMARK(BM_ConvertToI420BufferNV12PixelBuffer1080p)->Unit(benchmark::kMicrosecond);

void BM_NV12Scale1080pTo720p(benchmark::State& state) {
  plat::PixelBuffer* pb = Picture(1920, 1080);
  // Scratch space for the chroma split into separate planes: two of 960x540 from the source and
  // two of 640x360 for the result, 1497600 bytes in all.
  std::vector<uint8_t> tmp(2 * (960 * 540 + 640 * 360));
  std::vector<uint8_t> out(1280 * 720 * 3 / 2);
  for (auto _ : state) {
    webrtc::NV12Scale(tmp.data(), pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
                      pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)), 1920,
                      1080, out.data(), 1280, out.data() + 1280 * 720, 1280, 1280, 720);
    benchmark::DoNotOptimize(out.data());
  }
  pb->Release();
}
BENCHMARK(BM_NV12Scale1080pTo720p)->Unit(benchmark::kMicrosecond);

}  // namespace
