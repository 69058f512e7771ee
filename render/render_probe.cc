// Runs the stand-in camera through the capture and detect plugins into the
// render plugin, set up as the engine sets it up at preview start, with a
// recording sink linked as the encoder. Prints rates, counters and events,
// and writes the preview and one output frame as PNG.
//   render_probe [--width W] [--height H] [--seconds S] [--format 5|3] [--front]
//                [--camera-width W] [--camera-height H] [--out DIR]
//                [--frames N] [--max-wait S]
// --frames ends the warm-up at the first output frame and the window once it
// holds N frames instead of after fixed times; each wait (and the wait for
// the second first-frame event) gives up after --max-wait seconds.
// The camera runs landscape at 30 fps, by default at 1280x720 so that its
// picture has the output's shape and the frame numbers across its top stay
// in the output. The counting window is printed as monotonic-clock stamps.
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/media/video_frame.h"
#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "platform/camera/camera.h"
#include "platform/image/image.h"
#include "platform/view/gl_layer.h"
#include "render/video_render_plugin.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/video_detect_plugin.h"

namespace {

using avcore::PluginInterface;

class RecordingSink : public PluginInterface {
 public:
  explicit RecordingSink(avcore::MicroCoreHandler* owner) : PluginInterface(owner, 5, "Recorder", "rec", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData> data, std::shared_ptr<avcore::PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    if (!frame) return 0;
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    arrived.notify_all();
    pts_us.push_back(frame->pts_);
    format = frame->format_;
    width = frame->width_;
    height = frame->height_;
    // Keep one picture as RGBA and its luma for the frame number; pixel
    // buffers go back to their pool at once.
    last_rgba.assign(static_cast<size_t>(width) * height * 4, 0);
    luma.assign(static_cast<size_t>(width) * height, 0);
    if (frame->format_ == avcore::ARGB && frame->pixel_buffer_) {
      plat::PixelBuffer* b = frame->pixel_buffer_;
      b->LockBaseAddress(plat::kLockReadOnly);
      const int stride = static_cast<int>(b->BytesPerRow());
      libyuv::ARGBToABGR(b->BaseAddress(), stride, last_rgba.data(), width * 4, width, height);
      libyuv::ARGBToI400(b->BaseAddress(), stride, luma.data(), width, width, height);
      b->UnlockBaseAddress(plat::kLockReadOnly);
    } else if (frame->data_) {
      const uint8_t* y = frame->data_;
      const uint8_t* u = y + width * height;
      const uint8_t* v = u + width * height / 4;
      libyuv::I420ToABGR(y, width, u, width / 2, v, width / 2, last_rgba.data(), width * 4, width, height);
      std::memcpy(luma.data(), y, luma.size());
    }
    // The camera's frame numbers must only go up along the chain.
    if (auto number = plat::ReadFrameCounter(luma.data(), width, width, height)) {
      if (numbered > 0 && *number <= last_number) ++out_of_order;
      last_number = *number;
      ++numbered;
    } else {
      ++unreadable;
    }
    return 0;
  }
  // Waits until `n` frames have arrived in all, at most `limit_s`.
  void WaitForFrames(int64_t n, double limit_s) {
    std::unique_lock<std::mutex> lock(mu);
    arrived.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable arrived;
  int64_t count = 0;
  int format = -1, width = 0, height = 0;
  std::vector<uint8_t> last_rgba;
  std::vector<uint8_t> luma;
  uint32_t last_number = 0;
  int64_t numbered = 0, out_of_order = 0, unreadable = 0;
  std::vector<int64_t> pts_us;  // of every frame, in arrival order
};

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Corner of the camera's orientation marker in an RGBA picture (top row first).
int MarkerCorner(const std::vector<uint8_t>& rgba, int w, int h) {
  if (rgba.empty()) return -1;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
  for (int i = 0; i < w * h; ++i) {
    luma[i] = static_cast<uint8_t>((66 * rgba[i * 4] + 129 * rgba[i * 4 + 1] + 25 * rgba[i * 4 + 2] + 128) / 256 + 16);
  }
  // The marker sits in a top corner of an upright picture, below the code rows.
  const int corner = plat::FindOrientationMarker(luma.data(), w, w, h);
  if (corner == 0 || corner == 1) return corner;
  // Turned over top to bottom: 100 + the corner read with the rows reversed.
  std::vector<uint8_t> flipped(luma.size());
  for (int y = 0; y < h; ++y) std::memcpy(&flipped[y * w], &luma[(h - 1 - y) * w], w);
  const int over = plat::FindOrientationMarker(flipped.data(), w, w, h);
  return over == 0 || over == 1 ? 100 + over : -1;
}

bool WritePng(const std::vector<uint8_t>& rgba, int w, int h, const std::string& path) {
  if (rgba.empty()) return false;
  auto image = plat::Image::Create(w, h);
  for (int y = 0; y < h; ++y) std::memcpy(image->mutableData() + y * image->bytesPerRow(), &rgba[y * w * 4], w * 4);
  return image->WritePng(path);
}

}  // namespace

int main(int argc, char** argv) {
  int width = 640, height = 360, format = 5;
  int camera_width = 1280, camera_height = 720;
  double seconds = 2.0;
  int64_t frames = 0;
  double max_wait = 60.0;
  bool front = false;
  std::string out = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--width") width = std::atoi(next().c_str());
    else if (a == "--height") height = std::atoi(next().c_str());
    else if (a == "--seconds") seconds = std::atof(next().c_str());
    else if (a == "--format") format = std::atoi(next().c_str());
    else if (a == "--front") front = true;
    else if (a == "--camera-width") camera_width = std::atoi(next().c_str());
    else if (a == "--camera-height") camera_height = std::atoi(next().c_str());
    else if (a == "--out") out = next();
    else if (a == "--frames") frames = std::atoll(next().c_str());
    else if (a == "--max-wait") max_wait = std::atof(next().c_str());
  }
  auto core = std::make_unique<avcore::MicroCoreHandler>();
  std::atomic<int> first_frame_events{0};
  core->RegisterExternMsgHandler([&](std::shared_ptr<const avcore::PluginMsg> msg) {
    if (auto* ex = dynamic_cast<const avcore::ExEventMsg*>(msg.get())) {
      std::printf("event 0x%llx\n", static_cast<unsigned long long>(ex->event_id));
      if (ex->event_id == avcore::kRenderFirstFrameEvent) ++first_frame_events;
    }
    return 0;
  });
  auto capture = std::make_shared<avcore::CaptureVideoPlugin>(core.get(), avcore::kPluginIdCapture);
  auto detect = std::make_shared<avcore::VideoDetectPlugin>(core.get(), avcore::kPluginIdDetect);
  auto render = std::make_shared<avcore::VideoRenderPlugin>(core.get(), avcore::kPluginIdRender);
  auto sink = std::make_shared<RecordingSink>(core.get());
  capture->CommonInit();
  detect->CommonInit();
  render->CommonInit();
  sink->CommonInit();
  core->LinkSourceDest(capture, detect, nullptr);
  core->LinkSourceDest(detect, render, nullptr);
  core->LinkSourceDest(render, sink, nullptr);

  auto layer = plat::GLLayer::Create(width, height);
  layer->set_read_back(true);
  // The engine's preview order.
  render->CreateGLContext();
  render->RenderOnce();
  if (!render->AttachGLContext(0)) {
    std::printf("error no GL context\n");
    return 1;
  }
  render->SetCustomBeauty(nullptr);
  render->SetSnapshotCallback(nullptr);
  auto req = std::make_shared<avcore::RenderInitReq>();
  req->width = width;
  req->height = height;
  req->render_mode = format;
  req->first = true;
  req->shared_gl_context = true;
  render->Initial(req);
  render->SetFrameRate(25);
  render->ScreenSizeDoChange(width, height);
  int32_t view_id = 0;
  render->AddFrameView(false, true, &view_id);
  render->SetDisplayWindow(reinterpret_cast<uint64_t>(layer.get()), 0);
  render->SetDisplayMode(1);

  auto creq = std::make_shared<avcore::CaptureInitReq>();
  creq->camera = front ? 1 : 0;
  creq->width = camera_width;
  creq->height = camera_height;
  creq->fps = 30;
  creq->orientation = 2;  // landscape, the sensor's own orientation
  if (capture->CaptureInit(creq) != 0 || capture->CaptureStart(0, view_id) != 0) {
    std::printf("error camera did not start\n");
    return 1;
  }
  // Warm up until the first frame is through (a loaded machine may take
  // longer than half a second), then count over a measured window.
  if (frames > 0) {
    sink->WaitForFrames(1, max_wait);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
      {
        std::lock_guard<std::mutex> lock(sink->mu);
        if (sink->count > 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int64_t c0, d0;
  int p0;
  int64_t t0;
  {
    std::lock_guard<std::mutex> lock(sink->mu);
    c0 = sink->count;
    t0 = MonotonicNs();
  }
  // Read between two frames on the GL thread, so that a frame is either in
  // both counters or in neither.
  render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    d0 = render->context()->drawn_frames.load();
    p0 = layer->present_count();
  });
  if (frames > 0) {
    sink->WaitForFrames(c0 + frames, max_wait);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }
  int64_t c1, numbered, out_of_order, unreadable;
  double window_pts_span_s = 0;
  uint32_t last_number;
  std::vector<uint8_t> output;
  int out_format, out_w, out_h;
  int64_t t1;
  {
    std::lock_guard<std::mutex> lock(sink->mu);
    c1 = sink->count;
    t1 = MonotonicNs();
    output = sink->last_rgba;
    out_format = sink->format, out_w = sink->width, out_h = sink->height;
    numbered = sink->numbered, out_of_order = sink->out_of_order, unreadable = sink->unreadable;
    last_number = sink->last_number;
    // The window's frames on the camera's clock.
    if (c1 - c0 >= 2) {
      window_pts_span_s = static_cast<double>(sink->pts_us[c1 - 1] - sink->pts_us[c0]) / 1e6;
    }
  }
  int64_t d1 = 0;
  int p1 = 0;
  render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    d1 = render->context()->drawn_frames.load();
    p1 = layer->present_count();
  });
  const double elapsed = static_cast<double>(t1 - t0) / 1e9;
  std::printf("output frames=%lld elapsed=%.3f rate=%.2f format=%d size=%dx%d\n", static_cast<long long>(c1 - c0),
              elapsed, static_cast<double>(c1 - c0) / elapsed, out_format, out_w, out_h);
  std::printf("window monotonic_ns=%lld..%lld\n", static_cast<long long>(t0), static_cast<long long>(t1));
  std::printf("window pts_intervals=%lld pts_span=%.3f\n", static_cast<long long>(c1 - c0 - 1), window_pts_span_s);
  std::printf("frame numbers read=%lld unreadable=%lld out_of_order=%lld last=%u\n",
              static_cast<long long>(numbered), static_cast<long long>(unreadable),
              static_cast<long long>(out_of_order), last_number);
  std::printf("drawn=%lld presents=%d render_fps=%d avg_cost=%lld capture_fps=%d\n",
              static_cast<long long>(d1 - d0), p1 - p0, render->GetRenderFps(),
              static_cast<long long>(render->GetAvgRenderCost()), capture->GetCaptureFps());
  std::vector<uint8_t> preview;
  if (auto image = layer->image()) preview.assign(image->data(), image->data() + width * height * 4);
  std::printf("marker output=%d preview=%d\n", MarkerCorner(output, out_w, out_h),
              MarkerCorner(preview, width, height));
  WritePng(output, out_w, out_h, out + "/output.png");
  WritePng(preview, width, height, out + "/preview.png");
  std::printf("first_frame_events=%d\n", first_frame_events.load());
  // A new window raises the first-frame event again.
  render->DestroyDisplayWindow();
  render->SetDisplayWindow(reinterpret_cast<uint64_t>(layer.get()), 0);
  if (frames > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_wait);
    while (first_frame_events.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf("first_frame_events=%d\n", first_frame_events.load());

  capture->CaptureStop();
  // The engine's preview stop.
  render->GetTaskQueue()->ClearDataTasks();
  render->Destroy();
  render->DestroyDisplayWindow();
  render->DetachGLContext();
  capture->CaptureDestory();
  const auto& ctx = render->context();
  std::printf("after stop canvas=%d looper=%d surface=%d context=%d\n", ctx->canvas ? 1 : 0,
              render->has_looper() ? 1 : 0, ctx->display_target ? 1 : 0,
              ctx->gl_context && ctx->gl_context->GetNativeContext() ? 1 : 0);
  capture->CommonUninit();
  detect->CommonUninit();
  render->CommonUninit();
  sink->CommonUninit();
  core->UnlinkAll();
  return 0;
}
