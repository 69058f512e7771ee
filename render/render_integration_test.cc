// Real-time runs of the render plugin with the capture side: an animated
// add-on over the running stand-in camera, and application video from a Y4M
// file through the custom video input. Times are measured on the monotonic
// clock of the test.
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "platform/camera/camera.h"
#include "platform/camera/y4m_reader.h"
#include "platform/view/gl_layer.h"
#include "render/render_test_util.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/custom_video_plugin.h"

namespace avcore {
namespace {

using Clock = std::chrono::steady_clock;

// Microseconds since the epoch on the system clock, the scale of the add-on's start time and of
// the output frames' pts. Spans inside the tests use the steady Clock instead.
int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 0 red, 1 green, 2 blue, -1 anything else (the camera's grey ramp).
int Classify(int r, int g, int b) {
  // One channel has to be strong and both others weak, so grey falls through: (200, 200, 200)
  // fails the g < 100 test and the two after it.
  if (r > 150 && g < 100 && b < 100) return 0;
  if (g > 150 && r < 100 && b < 100) return 1;
  if (b > 150 && r < 100 && g < 100) return 2;
  return -1;
}

// Samples one point, given as fractions of the picture in [0, 1), from I420 planes packed without
// padding. The plane offsets hold for even sizes only. The factors are those of BT.601 video
// range: Y 81, U 90, V 240 gives about (254, 0, 0) and so 0, red.
int ClassifyI420(const lynx::VideoFrame& f, float fx, float fy) {
  const int x = static_cast<int>(fx * f.width_), y = static_cast<int>(fy * f.height_);
  const uint8_t* yp = f.data_;
  const uint8_t* up = yp + f.width_ * f.height_;
  const uint8_t* vp = up + f.width_ * f.height_ / 4;
  const double Y = 1.164 * (yp[y * f.width_ + x] - 16);
  const double U = up[(y / 2) * (f.width_ / 2) + x / 2] - 128;
  const double V = vp[(y / 2) * (f.width_ / 2) + x / 2] - 128;
  return Classify(static_cast<int>(Y + 1.596 * V), static_cast<int>(Y - 0.392 * U - 0.813 * V),
                  static_cast<int>(Y + 2.017 * U));
}

// Same sampling for 4-byte pixels with red first. The stride is in bytes, since rows may be
// padded.
int ClassifyRgba(const uint8_t* rgba, int w, int h, int stride, float fx, float fy) {
  const uint8_t* p = rgba + static_cast<int>(fy * h) * stride + static_cast<int>(fx * w) * 4;
  return Classify(p[0], p[1], p[2]);
}

// Keeps what each output frame showed and when it arrived.
class RecordingSink : public PluginInterface {
 public:
  // The two colours are Classify codes. The preview stays -1 when there is no layer or it has no
  // image yet.
  struct Seen {
    double at = 0;  // s since the start mark (monotonic)
    int output = -1;
    int preview = -1;
  };
  explicit RecordingSink(MicroCoreHandler* owner) : PluginInterface(owner, 5, "Recorder", "rec", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  // Classifies the frame itself and, at the same moment, whatever the display layer shows. The two
  // are drawn separately, so they may belong to different moments, and the test judges each
  // against a time window instead of comparing them with each other. Frames without memory data
  // are left out of both lists.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    if (!frame || !frame->data_) return 0;
    Seen seen;
    seen.at = std::chrono::duration<double>(Clock::now() - start).count();
    seen.output = ClassifyI420(*frame, probe_x, probe_y);
    if (layer) {
      if (auto image = layer->image()) {
        seen.preview = ClassifyRgba(image->data(), image->width(), image->height(),
                                    static_cast<int>(image->bytesPerRow()), probe_x, probe_y);
      }
    }
    // Both lists are filled under one lock, so entry i of one belongs to entry i of the other. The
    // colour work above stays outside the lock.
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(std::move(frame));
    seen_list.push_back(seen);
    cv.notify_all();
    return 0;
  }
  // Waits until n frames have been kept since the last Clear, and gives false if that takes more
  // than 20 s. A true result says nothing about frames that arrive later.
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  }
  // Frames and records kept from now on only.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    frames.clear();
    seen_list.clear();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
  std::vector<Seen> seen_list;
  // Times in Seen count from here. The add-on test moves it to the moment the add-on is added.
  Clock::time_point start = Clock::now();
  std::shared_ptr<plat::GLLayer> layer;
  float probe_x = 0.5f, probe_y = 0.5f;
};

class Snapshots : public ISnapshotCallback {
 public:
  // Reduces each picture to its arrival time and the colour at the probe point, so no image is
  // kept.
  int32_t OnSnapshot(std::shared_ptr<SnapshotImage> picture) override {
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard<std::mutex> lock(mu);
    taken.push_back({at, ClassifyRgba(picture->rgba.data(), picture->width, picture->height, picture->stride,
                                      probe_x, probe_y)});
    return 0;
  }
  std::mutex mu;
  std::vector<std::pair<double, int>> taken;
  // Has no start value of its own, so the recorded times mean something only once the test has set
  // it.
  Clock::time_point start;
  float probe_x = 0.5f, probe_y = 0.5f;
};

// The render plugin as the engine starts the preview, linked to a sink.
class RenderRig {
 public:
  // Follows the preview's start: link and GL context first, then the render set-up, then the
  // camera view and the window. The sink is given the layer so that it can sample the preview,
  // which is why read-back is switched on before any drawing.
  RenderRig(int width, int height) : layer(plat::GLLayer::Create(width, height)) {
    render = std::make_shared<VideoRenderPlugin>(core.get(), kPluginIdRender);
    sink = std::make_shared<RecordingSink>(core.get());
    render->CommonInit();
    sink->CommonInit();
    core->LinkSourceDest(render, sink, nullptr);
    layer->set_read_back(true);
    sink->layer = layer;
    render->CreateGLContext();
    render->AttachGLContext(0);
    render->SetSnapshotCallback(snapshots);
    auto req = std::make_shared<RenderInitReq>();
    req->width = width;
    req->height = height;
    req->render_mode = I420;
    req->shared_gl_context = true;
    render->Initial(req);
    render->SetFrameRate(25);
    render->ScreenSizeDoChange(width, height);
    render->AddFrameView(false, true, &camera_view);
    // The window travels as a plain integer that holds no reference. The rig's own shared_ptr
    // keeps the layer alive until DestroyDisplayWindow has run in the destructor.
    render->SetDisplayWindow(reinterpret_cast<uint64_t>(layer.get()), 0);
    render->SetDisplayMode(1);
  }
  // Drops queued frames first, then takes down the drawing state and the window before the GL
  // context is detached. The plugins are shut down along the data path: the sources in extra, the
  // render plugin, the sink.
  ~RenderRig() {
    render->GetTaskQueue()->ClearDataTasks();
    render->Destroy();
    render->DestroyDisplayWindow();
    render->DetachGLContext();
    for (auto& plugin : extra) plugin->CommonUninit();
    render->CommonUninit();
    sink->CommonUninit();
    core->UnlinkAll();
  }

  // Declared first and therefore destroyed last, after the plugins that were given a raw pointer
  // to it.
  std::unique_ptr<MicroCoreHandler> core = std::make_unique<MicroCoreHandler>();
  std::shared_ptr<plat::GLLayer> layer;
  std::shared_ptr<VideoRenderPlugin> render;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<Snapshots> snapshots = std::make_shared<Snapshots>();
  // Sources added by a test. The destructor shuts them down, also when a failed ASSERT leaves the
  // test early.
  std::vector<std::shared_ptr<PluginInterface>> extra;
  // Filled by AddFrameView. The add-on test starts the capture with this id.
  int32_t camera_view = 0;
};

// Pictures of the add-on as shown from `from` to `to` s after it was added
// (0.5 s each, looping over three).
std::set<int> PicturesBetween(double from, double to) {
  // Walks the span in steps of 10 ms and collects every picture met. From 0.15 to 0.42 gives {0},
  // from 0.35 to 0.62 gives {0, 1}, and from 1.40 to 1.67 gives {2, 0} because the loop starts
  // again at 1.5. A negative start counts as 0, and the 1e-9 keeps the last step from being lost
  // to rounding.
  std::set<int> out;
  for (double t = std::max(0.0, from); t <= to + 1e-9; t += 0.01) out.insert(static_cast<int>(t / 0.5) % 3);
  return out;
}

// Adds a looping three-colour animation over live camera frames, removes it after 3.2 s, and
// checks the colour at one point in the output frames, the preview and the snapshots against the
// time each was seen.
TEST(RenderAdonsSerialIntegration, AddedWhileTheCameraRuns) {
  // The add-on folder: three solid pictures made by ffmpeg, 0.5 s each.
  const std::string dir = testing_util::OutputDir("adon");
  // The order matches the codes of Classify. It has to be lime, as ffmpeg's green is (0, 128, 0)
  // and would miss the g > 150 test.
  const char* kColours[3] = {"red", "lime", "blue"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(testing_util::RunCommand("ffmpeg -v error -y -f lavfi -i color=c=" + std::string(kColours[i]) +
                                       ":s=40x20 -frames:v 1 " + dir + "/pic" + std::to_string(i) + ".png"),
              0);
  }
  // The times 0, 0.5 and 1.0 and the length 1.5 are what PicturesBetween has built in as 0.5 s and
  // three pictures, so the two have to change together.
  std::ofstream(dir + "/config.json") << "{\"n\": \"pic\", \"du\": 1.5, \"w\": 40, \"h\": 20, \"frameArry\": ["
                                      << "{\"time\": 0, \"pic\": 0}, {\"time\": 0.5, \"pic\": 1}, "
                                      << "{\"time\": 1.0, \"pic\": 2}], \"timeArry\": []}";

  const int kWidth = 640, kHeight = 360;
  RenderRig rig(kWidth, kHeight);
  // Away from the centre, so that a snapshot copy placed the wrong way up misses.
  rig.sink->probe_x = rig.snapshots->probe_x = 0.7f;
  rig.sink->probe_y = rig.snapshots->probe_y = 0.3f;
  auto capture = std::make_shared<CaptureVideoPlugin>(rig.core.get(), kPluginIdCapture);
  capture->CommonInit();
  // Registered before the first ASSERT on the capture, so the rig shuts it down on every way out.
  rig.extra.push_back(capture);
  rig.core->LinkSourceDest(capture, rig.render, nullptr);
  auto creq = std::make_shared<CaptureInitReq>();
  creq->width = kWidth;
  creq->height = kHeight;
  creq->fps = 30;
  creq->orientation = 2;
  ASSERT_EQ(capture->CaptureInit(creq), 0);
  ASSERT_EQ(capture->CaptureStart(0, rig.camera_view), 0);
  // Makes sure that output is already flowing, so that the add-on really joins a running render.
  ASSERT_TRUE(rig.sink->WaitFrames(10));

  rig.sink->Clear();
  const Clock::time_point start = Clock::now();
  // One start mark for both recorders makes their times comparable with each other and with
  // removed_at.
  rig.sink->start = rig.snapshots->start = start;
  auto req = std::make_shared<RenderAddDynamicAdonsReq>();
  req->path = dir;
  // Read right after the steady start mark, so that t seconds on the test's clock is about t
  // seconds into the animation.
  req->start_time = WallUs();
  // The same point as the probes, which therefore sample the add-on and not the camera.
  req->x = 0.7f, req->y = 0.3f, req->w = 0.25f, req->h = 0.25f;
  int32_t id = -1;
  ASSERT_EQ(rig.render->AddDynamicAdons(req, &id), 0);
  ASSERT_GT(id, rig.camera_view);
  ASSERT_EQ(rig.render->Snapshot(6, 500), 0);
  // Two full loops of 1.5 s and a little more, so each picture is shown at least twice.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(3200));
  // Taken before the call, so the add-on cannot have gone earlier than this mark.
  const double removed_at = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(rig.render->RemoveDynamicAdons(id), 0);
  // One more second of camera only. Less the 0.25 s band this leaves about 0.75 s, some 18 frames
  // at 25 fps, against the 10 asked for below.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(4200));
  capture->CaptureStop();
  // Render before sink, in the direction of the data, so that frames already on their way are
  // recorded before the lists are read.
  rig.render->GetTaskQueue()->Flush(true, true);
  rig.sink->GetTaskQueue()->Flush(true, true);

  // A frame shows the picture of some moment between its drawing and its
  // arrival; at most `kBand` s pass between the two. The add-on runs on the
  // wall clock, which the host's time keeping may slew ahead of the test's
  // steady clock by a few milliseconds over the case (`kAhead`).
  constexpr double kBand = 0.25;
  constexpr double kAhead = 0.02;
  std::vector<RecordingSink::Seen> seen;
  {
    std::lock_guard<std::mutex> lock(rig.sink->mu);
    seen = rig.sink->seen_list;
  }
  // Counts the frames whose window allows a single picture. The window is 0.27 s long: a frame at
  // 0.40 covers 0.15 to 0.42 and can only show picture 0, while one at 0.60 covers 0.35 to 0.62
  // and may show 0 or 1. Without this count the wide windows alone would prove little.
  int strict[3] = {0, 0, 0};
  int after_removal = 0;
  for (const auto& s : seen) {
    SCOPED_TRACE(testing::Message() << "frame at " << s.at << " s");
    // Past the band the camera's grey has to be back in both places.
    if (s.at > removed_at + kBand) {
      EXPECT_EQ(s.output, -1);
      EXPECT_EQ(s.preview, -1);
      ++after_removal;
      continue;
    }
    // Frames in the first 0.25 s may date from before the add-on, and those just after removed_at
    // may be from either side of the removal, so neither are judged.
    if (s.at < kBand || s.at > removed_at) continue;
    const std::set<int> want = PicturesBetween(s.at - kBand, s.at + kAhead);
    EXPECT_TRUE(want.count(s.output)) << "output " << s.output;
    EXPECT_TRUE(want.count(s.preview)) << "preview " << s.preview;
    // The comparison with the wanted picture also keeps -1 from being used as an index.
    if (want.size() == 1 && s.output == *want.begin()) ++strict[s.output];
  }
  for (int i = 0; i < 3; ++i) EXPECT_GE(strict[i], 3) << "picture " << i;
  EXPECT_GE(after_removal, 10);
  std::vector<std::pair<double, int>> taken;
  {
    std::lock_guard<std::mutex> lock(rig.snapshots->mu);
    taken = rig.snapshots->taken;
  }
  EXPECT_GE(taken.size(), 5u);
  std::set<int> snapshot_pictures;
  for (const auto& [at, picture] : taken) {
    // Snapshots need no skip at the start, since they were asked for after the add-on was in
    // place: one at 0.1 s has the window 0 to 0.12 and has to show picture 0.
    if (at > removed_at) continue;
    EXPECT_TRUE(PicturesBetween(at - kBand, at + kAhead).count(picture)) << "snapshot at " << at << ": " << picture;
    snapshot_pictures.insert(picture);
  }
  // Guards against a snapshot source that is stuck on one picture.
  EXPECT_GE(snapshot_pictures.size(), 2u);
  // The animations stopped with the views.
  rig.render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    // Looked up on the render plugin's own task queue and not on the test's thread.
    EXPECT_EQ(rig.render->context()->canvas->engine()->running_count(), 0u);
  });
  capture->CaptureDestory();
}

// A Y4M file of numbered frames (the camera pattern's code rows).
std::string MakeY4m(const std::string& dir, int width, int height, int count) {
  // Writes `count` pictures numbered from 1, so a reader's starting value of 0 lies below every
  // real number. The stream closes on return, and the caller can open a complete file.
  const std::string path = dir + "/app.y4m";
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << width << " H" << height << " F25:1 Ip A1:1 C420jpeg\n";
  // DrawPattern fills interleaved chroma, while the file needs separate planes. At 320 x 180 that
  // is 57600 bytes of luma and 28800 of chroma, split into 14400 each for U and V.
  std::vector<uint8_t> y(static_cast<size_t>(width) * height), uv(static_cast<size_t>(width) * height / 2);
  std::vector<uint8_t> u(uv.size() / 2), v(uv.size() / 2);
  for (int i = 0; i < count; ++i) {
    plat::DrawPattern(y.data(), width, uv.data(), width, width, height, static_cast<uint32_t>(i + 1), 0, false);
    for (size_t k = 0; k < u.size(); ++k) u[k] = uv[2 * k], v[k] = uv[2 * k + 1];
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
    out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
  return path;
}

// Feeds numbered frames at real-time pace into the custom input and checks what leaves the render
// plugin: order, share of frames lost, and time stamps.
TEST(ApplicationVideoSerialIntegration, Y4mFramesThroughCustomInputAndRender) {
  const int kWidth = 320, kHeight = 180, kFrames = 50;
  plat::Y4mReader reader;
  ASSERT_TRUE(reader.Open(MakeY4m(testing_util::OutputDir("app"), kWidth, kHeight, kFrames)));
  ASSERT_EQ(reader.width(), kWidth);

  RenderRig rig(kWidth, kHeight);
  auto custom = std::make_shared<CustomVideoPlugin>(rig.core.get(), kPluginIdCustomVideo);
  custom->CommonInit();
  rig.extra.push_back(custom);
  ASSERT_EQ(rig.core->LinkSourceDest(custom, rig.render, nullptr), 0);
  CustomVideoSourceConfig source;
  source.width = kWidth;
  source.height = kHeight;
  source.stride = kWidth;
  source.fps = 25;
  source.format = I420;
  ASSERT_EQ(custom->InitReq(0, source), 0);

  // The application's frames at 25 fps on its own clock, starting at 0.
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(reader.Next());
    auto frame = std::make_shared<lynx::CustomVideoFrame>();
    frame->size = static_cast<int32_t>(reader.frame_size());
    // The block goes with the frame, and the test does not free it. Copying frame_size bytes from
    // Y() takes the chroma planes too, as I420 expects them directly behind the luma.
    frame->data = static_cast<uint8_t*>(std::malloc(reader.frame_size()));
    std::memcpy(frame->data, reader.Y(), reader.frame_size());
    frame->width = kWidth;
    frame->height = kHeight;
    frame->stride = kWidth;
    frame->timestamp_us = int64_t{i} * 40000;
    ASSERT_EQ(rig.core->SendData(custom, frame), 0);
    // Sleeps to a fixed point counted from the start and not for 40 ms, so the time spent on a
    // frame does not add up over the run.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
  }
  custom->GetTaskQueue()->Flush(true, true);
  rig.render->GetTaskQueue()->Flush(true, true);
  rig.sink->GetTaskQueue()->Flush(true, true);

  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
  {
    std::lock_guard<std::mutex> lock(rig.sink->mu);
    frames = rig.sink->frames;
  }
  // At least 40 of the 50 frames: a real-time run may lose some, but may not produce extra ones.
  EXPECT_GE(frames.size(), static_cast<size_t>(kFrames * 8 / 10));
  EXPECT_LE(frames.size(), static_cast<size_t>(kFrames));
  int readable = 0;
  uint32_t last = 0;
  int64_t last_pts = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f->width_, kWidth);
    ASSERT_EQ(f->height_, kHeight);
    ASSERT_EQ(f->format_, I420);
    EXPECT_GT(f->pts_, last_pts);
    last_pts = f->pts_;
    // A frame without a readable number is passed over here and limited by the `readable` count
    // below.
    auto number = plat::ReadFrameCounter(f->data_, kWidth, kWidth, kHeight);
    if (!number) continue;
    // Strictly greater, so a repeated or reordered picture fails, while a gap from a lost frame is
    // accepted.
    EXPECT_GT(*number, last);
    EXPECT_LE(*number, static_cast<uint32_t>(kFrames));
    last = *number;
    ++readable;
  }
  // Every frame but the first (drawn before its view existed) carries its number.
  EXPECT_GE(readable, static_cast<int>(frames.size()) - 1);
  // The end of the feed has to come through as well: 48 or later out of 50.
  EXPECT_GE(last, static_cast<uint32_t>(kFrames - 2));
  // Time stamps on the system clock, about the feeding's span apart.
  ASSERT_GE(frames.size(), 2u);
  const double span = static_cast<double>(frames.back()->pts_ - frames.front()->pts_) / 1e6;
  // Expects 49 intervals of 40 ms, 1.96 s. The margin of 0.2 s equals five intervals, which leaves
  // room for frames lost at either end.
  EXPECT_NEAR(span, (kFrames - 1) * 0.04, 0.2);
  // The input stamps began at 0, so a pts within 2 s of the present shows that the frames were
  // stamped anew on the way.
  EXPECT_NEAR(static_cast<double>(frames.back()->pts_), static_cast<double>(WallUs()), 2e6);
  // The stamps 0 to 25 * 40000 = 1000000 us make 26 when both ends count.
  EXPECT_EQ(custom->MeasuredFps(), 26);  // 26 frames counted over the first second of stamps
}

// What reached the encoder's side from the canvas: the luma plane of each
// frame, read as the application drew it; the frames themselves are let go
// at once.
class LumaSink : public PluginInterface {
 public:
  // An empty number means that the code rows could not be read, and marker -1 that no orientation
  // marker was found.
  struct Seen {
    int width = 0, height = 0, format = -1;
    int64_t pts = 0;
    std::optional<uint32_t> number;
    int marker = -1;
  };
  explicit LumaSink(MicroCoreHandler* owner) : PluginInterface(owner, 5, "Luma", "lu", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  // Brings both output formats to one packed luma plane, so that the same two readers serve
  // either. Only the findings are stored: keeping the frames would hold on to the canvas's small
  // pool of buffers.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    if (!frame) return 0;
    Seen seen;
    seen.width = frame->width_;
    seen.height = frame->height_;
    seen.format = frame->format_;
    seen.pts = frame->pts_;
    const int w = frame->width_, h = frame->height_;
    // Zero-filled, so a frame with neither a pixel buffer nor memory data is read as plain black.
    // The quarter-size chroma planes rely on an even width and height.
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
    if (frame->format_ == ARGB && frame->pixel_buffer_) {
      plat::PixelBuffer* b = frame->pixel_buffer_;
      b->LockBaseAddress(plat::kLockReadOnly);
      // libyuv's ARGB means B, G, R, A in memory. The chroma is converted only because the call
      // needs somewhere to put it. The base address is used strictly between lock and unlock.
      libyuv::ARGBToI420(b->BaseAddress(), static_cast<int>(b->BytesPerRow()), y.data(), w, u.data(), w / 2,
                         v.data(), w / 2, w, h);
      b->UnlockBaseAddress(plat::kLockReadOnly);
    } else if (frame->data_) {
      std::memcpy(y.data(), frame->data_, y.size());
    }
    seen.number = plat::ReadFrameCounter(y.data(), w, w, h);
    seen.marker = plat::FindOrientationMarker(y.data(), w, w, h);
    std::lock_guard<std::mutex> lock(mu);
    seen_list.push_back(seen);
    return 0;
  }
  std::mutex mu;
  std::vector<Seen> seen_list;
};

// Application frames of 720 x 1280 through the custom video input and the
// canvas at 368 x 640, in both output formats.
class VideoCanvasPipelineIntegrationTest : public ::testing::TestWithParam<int> {};

// Sends frames one by one through custom input, canvas and sink, so that each can be accounted
// for, and checks size, format, number, time stamp and orientation at the far end.
TEST_P(VideoCanvasPipelineIntegrationTest, Y4mFramesArriveUprightAndInOrder) {
  // Half of the input would be 360 x 640. The output is 8 pixels wider, so the two shapes differ
  // slightly and the code rows have to survive the fitting.
  const int kInW = 720, kInH = 1280, kOutW = 368, kOutH = 640, kFrames = 8;
  plat::Y4mReader reader;
  // A folder for each format, so the two runs do not write to the same file.
  ASSERT_TRUE(reader.Open(MakeY4m(testing_util::OutputDir(GetParam() == ARGB ? "canvas3" : "canvas5"), kInW,
                                  kInH, kFrames)));
  auto core = std::make_unique<MicroCoreHandler>();
  auto custom = std::make_shared<CustomVideoPlugin>(core.get(), kPluginIdCustomVideo);
  auto canvas = std::make_shared<VideoCanvasPlugin>(core.get(), 7);
  auto sink = std::make_shared<LumaSink>(core.get());
  for (auto p : std::vector<std::shared_ptr<PluginInterface>>{custom, canvas, sink}) ASSERT_EQ(p->CommonInit(), 0);
  // A clock the test moves by hand. It is atomic so that it can be read from a thread other than
  // the test's.
  std::atomic<int64_t> now_us{1700000000000000};
  custom->SetClockForTesting([&] { return now_us.load(); });
  ASSERT_NE(canvas->AttachGLContext(0), nullptr);
  ASSERT_EQ(canvas->Initial(0, GetParam(), kOutW, kOutH), 0);
  ASSERT_EQ(core->LinkSourceDest(custom, canvas, nullptr), 0);
  ASSERT_EQ(core->LinkSourceDest(canvas, sink, nullptr), 0);
  CustomVideoSourceConfig source;
  source.width = kInW;
  source.height = kInH;
  source.stride = kInW;
  source.fps = 25;
  source.format = I420;
  ASSERT_EQ(custom->InitReq(0, source), 0);

  int input_marker = -1;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(reader.Next());
    // Taken from the first input picture at full size, as the reference for the orientation of
    // every output frame.
    if (i == 0) input_marker = plat::FindOrientationMarker(reader.Y(), kInW, kInW, kInH);
    auto frame = std::make_shared<lynx::CustomVideoFrame>();
    frame->size = static_cast<int32_t>(reader.frame_size());
    frame->data = static_cast<uint8_t*>(std::malloc(reader.frame_size()));
    std::memcpy(frame->data, reader.Y(), reader.frame_size());
    frame->width = kInW;
    frame->height = kInH;
    frame->stride = kInW;
    frame->timestamp_us = int64_t{i} * 40000;
    // Moves on by one frame interval before each send, in step with timestamp_us, so the stamps do
    // not depend on how fast the test runs.
    now_us += 40000;
    ASSERT_EQ(core->SendData(custom, frame), 0);
    // One frame at a time through the line: the pool of two never runs dry.
    for (auto p : std::vector<std::shared_ptr<PluginInterface>>{custom, canvas, sink}) {
      // Flushed in the order of the data path: each stage has handed its frame on before the next
      // one is waited for.
      p->GetTaskQueue()->Flush(true, true);
    }
  }
  // Without this, a marker found in neither input nor output would compare equal below and pass.
  ASSERT_NE(input_marker, -1);

  std::vector<LumaSink::Seen> seen;
  {
    std::lock_guard<std::mutex> lock(sink->mu);
    seen = sink->seen_list;
  }
  // With one frame at a time nothing may be lost, unlike in the real-time test above.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kFrames));
  uint32_t last = 0;
  int64_t last_pts = 0;
  for (const auto& s : seen) {
    EXPECT_EQ(s.width, kOutW);
    EXPECT_EQ(s.height, kOutH);
    EXPECT_EQ(s.format, GetParam());
    EXPECT_GT(s.pts, last_pts);
    last_pts = s.pts;
    // An ASSERT, because the lines below dereference the number.
    ASSERT_TRUE(s.number.has_value());
    EXPECT_GT(*s.number, last);
    last = *s.number;
    EXPECT_EQ(s.marker, input_marker);
  }
  // Eight strictly rising numbers from 1 upwards that end at 8 can only be 1 to 8, each once.
  EXPECT_EQ(last, static_cast<uint32_t>(kFrames));

  // Cuts the links first so that no new frames reach the canvas, and releases the canvas with
  // Uninit while its GL context is still attached.
  core->UnlinkAll();
  canvas->GetTaskQueue()->ClearDataTasks();
  canvas->Uninit();
  canvas->DetachGLContext();
  for (auto p : std::vector<std::shared_ptr<PluginInterface>>{custom, canvas, sink}) p->CommonUninit();
}

// The parameter is both the format the canvas is told to produce and the one expected on each
// frame at the sink.
INSTANTIATE_TEST_SUITE_P(Formats, VideoCanvasPipelineIntegrationTest, ::testing::Values(I420, ARGB),
                         [](const auto& info) { return info.param == ARGB ? "ARGB" : "I420"; });

}  // namespace
}  // namespace avcore
