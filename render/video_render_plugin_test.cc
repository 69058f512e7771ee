#include "render/video_render_plugin.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/micro_core.h"
#include "platform/view/gl_layer.h"
#include "platform/image/image.h"
#include "render/content_views.h"
#include "render/render_test_util.h"
#include "render/scene_test_util.h"

namespace avcore {
namespace {

using scene_test::kHeight;
using scene_test::kWidth;
using testing_util::LogCapture;

constexpr int64_t kMs = 1000;

// Keeps every frame the render plugin sends.
class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner) : PluginInterface(owner, 5, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(std::dynamic_pointer_cast<lynx::VideoFrame>(data));
    return 0;
  }
  std::vector<std::shared_ptr<lynx::VideoFrame>> Take() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    auto out = std::move(frames);
    frames.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
};

class RecordingFilter : public CustomBeautyFilter {
 public:
  int32_t Create(void* gl_context) override {
    creates.push_back(gl_context);
    canvas_at_create.push_back(context && context->canvas != nullptr);
    return 0;
  }
  uint32_t Process(uint32_t texture, int32_t width, int32_t height, void* extra) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({texture, width, height, extra});
    return texture;
  }
  int32_t Destroy() override { return ++destroys; }
  struct Call {
    uint32_t texture;
    int32_t width, height;
    void* extra;
  };
  std::mutex mu;
  // Read at create, on the GL thread.
  VideoRenderContext* context = nullptr;
  std::vector<void*> creates;
  std::vector<bool> canvas_at_create;
  std::vector<Call> calls;
  int destroys = 0;
};

class RecordingSnapshots : public ISnapshotCallback {
 public:
  int32_t OnSnapshot(std::shared_ptr<SnapshotImage> picture) override {
    std::lock_guard<std::mutex> lock(mu);
    pictures.push_back(std::move(picture));
    return 0;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<SnapshotImage>> pictures;
};

std::vector<uint8_t> ToRgba(const lynx::VideoFrame& f) {
  std::vector<uint8_t> rgba(static_cast<size_t>(f.width_) * f.height_ * 4);
  if (f.format_ == ARGB) {
    plat::PixelBuffer* b = f.pixel_buffer_;
    b->LockBaseAddress(plat::kLockReadOnly);
    for (int y = 0; y < f.height_; ++y) {
      const uint8_t* row = b->BaseAddress() + y * b->BytesPerRow();
      for (int x = 0; x < f.width_; ++x) {
        uint8_t* d = &rgba[(y * f.width_ + x) * 4];
        d[0] = row[x * 4 + 2], d[1] = row[x * 4 + 1], d[2] = row[x * 4 + 0], d[3] = 255;
      }
    }
    b->UnlockBaseAddress(plat::kLockReadOnly);
  } else {
    const uint8_t* y = f.data_;
    const uint8_t* u = y + f.width_ * f.height_;
    const uint8_t* v = u + f.width_ * f.height_ / 4;
    libyuv::I420ToABGR(y, f.width_, u, f.width_ / 2, v, f.width_ / 2, rgba.data(), f.width_ * 4, f.width_,
                       f.height_);
  }
  return rgba;
}

// 1 upright, -1 turned over top to bottom, 0 neither; `mirrored` expects left
// and right exchanged.
int WayUp(const std::vector<uint8_t>& rgba, bool rows_bottom_first, bool mirrored) {
  if (scene_test::Upright(rgba, kWidth, kHeight, rows_bottom_first, mirrored)) return 1;
  if (scene_test::Upright(rgba, kWidth, kHeight, !rows_bottom_first, mirrored)) return -1;
  return 0;
}

class RenderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    core_->RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (auto* ex = dynamic_cast<const ExEventMsg*>(msg.get())) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(ex->event_id);
      }
      return 0;
    });
    plugin_ = std::make_shared<VideoRenderPlugin>(core_.get(), 6);
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<SinkPlugin>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
    layer_ = plat::GLLayer::Create(kWidth, kHeight);
    layer_->set_read_back(true);
  }
  void TearDown() override {
    if (plugin_->context()->render_state.load() == RENDER_STATE_INITED) Stop();
    plugin_->CommonUninit();
    sink_->CommonUninit();
    core_->UnlinkAll();
    plugin_.reset();
    sink_.reset();
    core_.reset();
  }
  // The engine's preview start.
  void Start(int format = I420, std::shared_ptr<CustomBeautyFilter> filter = nullptr) {
    ASSERT_EQ(plugin_->CreateGLContext(), 0);
    EXPECT_EQ(plugin_->RenderOnce(), 0);
    ASSERT_NE(plugin_->AttachGLContext(0), nullptr);
    plugin_->SetCustomBeauty(filter);
    plugin_->SetSnapshotCallback(snapshots_);
    auto req = std::make_shared<RenderInitReq>();
    req->width = kWidth;
    req->height = kHeight;
    req->render_mode = format;
    req->shared_gl_context = true;
    ASSERT_EQ(plugin_->Initial(req), 0);
    plugin_->SetFrameRate(25);
    plugin_->ScreenSizeDoChange(kWidth, kHeight);
    ASSERT_EQ(plugin_->AddFrameView(false, true, &view_id_), 0);
    ASSERT_EQ(plugin_->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), 0), 0);
    plugin_->SetDisplayMode(1);
  }
  // The engine's preview stop.
  void Stop() {
    plugin_->GetTaskQueue()->ClearDataTasks();
    EXPECT_EQ(plugin_->Destroy(), 0);
    EXPECT_EQ(plugin_->DestroyDisplayWindow(), 0);
    EXPECT_EQ(plugin_->DetachGLContext(), 0);
  }
  void Link() { ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0); plugin_->GetTaskQueue()->Flush(true, true); }
  int Feed(int64_t pts, lynx::VideoFrame* raw = nullptr) {
    std::shared_ptr<lynx::VideoFrame> frame(raw ? raw : scene_test::I420Frame());
    frame->pts_ = pts;
    int rc = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { rc = plugin_->DataProcess(frame, nullptr); });
    return rc;
  }
  int Count(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto e : events_) n += e == id;
    return n;
  }
  std::vector<uint8_t> Preview() {
    auto image = layer_->image();
    if (!image) return {};
    return std::vector<uint8_t>(image->data(), image->data() + kWidth * kHeight * 4);
  }

  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<VideoRenderPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
  std::shared_ptr<plat::GLLayer> layer_;
  std::shared_ptr<RecordingSnapshots> snapshots_ = std::make_shared<RecordingSnapshots>();
  int32_t view_id_ = 0;
  std::mutex mu_;
  std::vector<uint64_t> events_;
};

TEST(RenderPluginCostTest, AverageOverTheSampleWindow) {
  const struct {
    int64_t samples, average, remainder, cost;
    int64_t want_average, want_remainder;
  } kCases[] = {
      {0, 0, 0, 7, 7, 0},                         // first sample: the cost itself
      {1, 10, 0, 20, (10 + 199 * 20) / 200, (10 + 199 * 20) % 200},
      {150, 10, 3, 30, (3 + 150 * 10 + 50 * 30) / 200, (3 + 150 * 10 + 50 * 30) % 200},
      {200, 10, 5, 210, (5 + 199 * 10 + 210) / 200, (5 + 199 * 10 + 210) % 200},
      {5000, 8, 0, 8, 8, 0},
  };
  for (const auto& c : kCases) {
    int64_t n = c.samples, avg = c.average, rem = c.remainder;
    VideoRenderPlugin::UpdateAverageCost(c.cost, 200, &n, &avg, &rem);
    EXPECT_EQ(avg, c.want_average) << c.samples;
    EXPECT_EQ(rem, c.want_remainder) << c.samples;
    EXPECT_EQ(n, c.samples + 1);
  }
}

TEST_F(RenderPluginTest, PacingByFrameTimes) {
  Start();
  Link();
  const int64_t t = 1000000;
  const struct {
    int64_t at;
    bool due;
  } kFrames[] = {{t, true}, {t + 30 * kMs, false}, {t + 45 * kMs, true}, {t + 80 * kMs, false},
                 {t + 90 * kMs, true}, {t + 90 * kMs, true}, {t + 10 * kMs, true}, {t + 40 * kMs, false}};
  int presents = layer_->present_count();
  auto& monitor = plugin_->GetTaskQueue()->monitor();
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal);
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected);
  for (const auto& f : kFrames) {
    EXPECT_EQ(Feed(f.at), 0);
    EXPECT_EQ(sink_->Take().size(), f.due ? 1u : 0u) << (f.at - t) / kMs;
    EXPECT_EQ(layer_->present_count() - presents, f.due ? 1 : 0) << (f.at - t) / kMs;
    presents = layer_->present_count();
    // Drawn frames count as consumed, skipped ones as dropped.
    EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal), f.due ? 1 : 0);
    EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected), f.due ? 0 : 1);
  }
  // A frame late by more than interval and wait: the next wait is the interval.
  plugin_->context()->last_due = 0;
  EXPECT_EQ(plugin_->CheckFrameInterval(40000, 1000), 0);
  EXPECT_EQ(plugin_->CheckFrameInterval(40000, 1000 + 200000), 0);
  EXPECT_EQ(plugin_->context()->current_interval.load(), 40000);
}

// The camera view is made by an operation queued at preview start; the
// first camera frame reaches it, so the first pushed picture is the camera's.
TEST_F(RenderPluginTest, FirstFrameCarriesTheCameraPicture) {
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start();
  Link();
  Feed(1000000);
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(WayUp(ToRgba(*frames[0]), false, false), 1);
  EXPECT_EQ(WayUp(Preview(), false, false), 1);
}

// The engine and the plugin agree on the flag's type: 1 paused, 0 not.
static_assert(std::is_same_v<decltype(&VideoRenderPluginInterface::SetPushPaused),
                             int32_t (VideoRenderPluginInterface::*)(int32_t)>);

TEST_F(RenderPluginTest, WithoutLinkOnlyDisplayAndStatistics) {
  // The statistics window runs on the plugin's clock: held still, no window
  // ends between the frames however slowly they are drawn.
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start();
  const int presents = layer_->present_count();
  const int64_t t = 1000000;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Feed(t + i * 50 * kMs), 0);
  EXPECT_EQ(layer_->present_count() - presents, 3);
  EXPECT_EQ(plugin_->context()->window_frames, 3);
  Link();
  Feed(t + 200 * kMs);
  EXPECT_EQ(sink_->Take().size(), 1u);
}

TEST_F(RenderPluginTest, DropsAndRefusals) {
  LogCapture logs;
  auto& monitor = plugin_->GetTaskQueue()->monitor();
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected);
  EXPECT_EQ(Feed(1000), 0);  // before Initial
  EXPECT_EQ(logs.Count("invalid render status=UNITED"), 1);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected), 1);
  int rc = 0;
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    rc = plugin_->DataProcess(std::make_shared<PluginData>(kPluginDataRawVideo), nullptr);
  });
  EXPECT_EQ(rc, kRenderRefused);
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { rc = plugin_->DataProcess(nullptr, nullptr); });
  EXPECT_EQ(rc, kRenderRefused);
  ASSERT_EQ(plugin_->CreateGLContext(), 0);
  EXPECT_EQ(plugin_->SetDisplayWindow(0, 0), kRenderRefused);
  // Rates of 0 or below leave the intervals as they were.
  plugin_->SetFrameRate(25);
  plugin_->SetFrameRate(0);
  plugin_->SetFrameRate(-5);
  EXPECT_EQ(plugin_->context()->nominal_interval.load(), 40000);
  Start();
  // A second Initial changes nothing.
  Canvas* canvas = plugin_->context()->canvas.get();
  EXPECT_EQ(plugin_->Initial(std::make_shared<RenderInitReq>()), 0);
  EXPECT_EQ(plugin_->context()->canvas.get(), canvas);
  Stop();
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected);
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal);
  EXPECT_EQ(Feed(2000), 0);  // after Destroy
  EXPECT_EQ(logs.Count("invalid render status=UNITED"), 2);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected), 1);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal), 0);
}

TEST_F(RenderPluginTest, FirstFrameEventOncePerWindowAndCleanStop) {
  Start();
  for (int i = 0; i < 3; ++i) Feed(1000000 + i * 50 * kMs);
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(Count(kRenderFirstFrameEvent), 1);
  EXPECT_EQ(plugin_->DestroyDisplayWindow(), 0);
  ASSERT_EQ(plugin_->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), 0), 0);
  for (int i = 3; i < 5; ++i) Feed(1000000 + i * 50 * kMs);
  EXPECT_EQ(Count(kRenderFirstFrameEvent), 2);
  EXPECT_TRUE(plugin_->has_looper());
  Stop();
  EXPECT_EQ(plugin_->context()->canvas, nullptr);
  EXPECT_FALSE(plugin_->has_looper());
  EXPECT_EQ(plugin_->context()->display_target, nullptr);
  EXPECT_EQ(plugin_->context()->gl_context->GetNativeContext(), nullptr);
}

TEST_F(RenderPluginTest, MirrorsAndPausedRefusals) {
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start();
  Link();
  int64_t t = 1000000;
  auto draw = [&](bool out_mirrored, bool preview_mirrored, int* way) {
    Feed(t += 100 * kMs);
    auto frames = sink_->Take();
    ASSERT_EQ(frames.size(), 1u);
    const int out = WayUp(ToRgba(*frames[0]), false, out_mirrored);
    const int preview = WayUp(Preview(), false, preview_mirrored);
    EXPECT_EQ(out, 1) << "output at " << t;
    EXPECT_EQ(preview, 1) << "preview at " << t;
    (void)way;
  };
  int way = 0;
  draw(false, false, &way);
  EXPECT_EQ(plugin_->SwitchOutputMirror(), 0);
  draw(true, false, &way);
  EXPECT_EQ(plugin_->SwitchOutputMirror(), 0);
  draw(false, false, &way);
  EXPECT_EQ(plugin_->SwitchPreviewMirror(), 0);
  draw(false, true, &way);
  // The snapshot follows the preview.
  ASSERT_EQ(plugin_->Snapshot(1, 0), 0);
  draw(false, true, &way);
  ASSERT_EQ(snapshots_->pictures.size(), 1u);
  EXPECT_EQ(WayUp(snapshots_->pictures[0]->rgba, false, true), 1);
  EXPECT_EQ(plugin_->SwitchPreviewMirror(), 0);
  draw(false, false, &way);

  plugin_->SetPushPaused(1);
  EXPECT_EQ(plugin_->SwitchOutputMirror(), kRenderRefused);
  EXPECT_EQ(plugin_->SwitchPreviewMirror(), 0);
  int32_t id = 0;
  EXPECT_EQ(plugin_->AddFrameView(false, true, &id), kRenderRefused);
  // Encoder notice refused while paused.
  plugin_->PluginMsgProcess(std::make_shared<ExEventMsg>(4, 1, 3, 0, 0, 0, 0, "", ""));
  EXPECT_EQ(plugin_->context()->output_format, I420);
  plugin_->SetPushPaused(0);
  draw(false, false, &way);
}

TEST_F(RenderPluginTest, ViewIdsSkip99) {
  Start();
  EXPECT_EQ(view_id_, 11);
  int32_t id = 0;
  for (int want = 12; want <= 98; ++want) {
    ASSERT_EQ(plugin_->AddFrameView(false, true, &id), 0);
    ASSERT_EQ(id, want);
  }
  ASSERT_EQ(plugin_->AddFrameView(false, true, &id), 0);
  EXPECT_EQ(id, 100);
}

TEST_F(RenderPluginTest, EncoderNoticeSwitchesToPixelBuffers) {
  Start();
  Link();
  Feed(1000000);
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->format_, I420);
  LogCapture logs;
  plugin_->PluginMsgProcess(std::make_shared<ExEventMsg>(4, 1, 3, 0, 0, 0, 0, "", ""));
  EXPECT_EQ(logs.Count("receive encoder update event, init_type=1, real_type=3"), 1);
  plugin_->PluginMsgProcess(std::make_shared<ExEventMsg>(3, 0, 0, 0, 0, 0, 77, "", ""));
  EXPECT_EQ(logs.Count("receive encoder surface window update event, window=77"), 1);
  Feed(1100000);
  frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->format_, ARGB);
  EXPECT_NE(frames[0]->pixel_buffer_, nullptr);
  EXPECT_EQ(WayUp(ToRgba(*frames[0]), false, false), 1);
}

TEST_F(RenderPluginTest, CustomFilterLifeCycle) {
  auto filter = std::make_shared<RecordingFilter>();
  filter->context = plugin_->context().get();
  Start(I420, filter);
  ASSERT_EQ(filter->creates.size(), 1u);
  EXPECT_EQ(filter->creates[0], plugin_->context()->gl_context->GetNativeContext());
  EXPECT_EQ(filter->canvas_at_create, std::vector<bool>{true});
  for (int i = 0; i < 3; ++i) Feed(1000000 + i * 100 * kMs);
  {
    std::lock_guard<std::mutex> lock(filter->mu);
    ASSERT_EQ(filter->calls.size(), 3u);
    for (const auto& c : filter->calls) {
      EXPECT_GT(c.texture, 0u);
      EXPECT_EQ(c.width, kWidth);
      EXPECT_EQ(c.height, kHeight);
      EXPECT_NE(c.extra, nullptr);
    }
  }
  // The fourth value is the address of the camera view's detection record.
  void* record = nullptr;
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto view = std::dynamic_pointer_cast<PlayerView2>(plugin_->context()->canvas->FindView(view_id_));
    if (view) record = const_cast<void*>(static_cast<const void*>(&view->detection()));
  });
  EXPECT_EQ(filter->calls[0].extra, record);
  EXPECT_EQ(filter->destroys, 0);
  Stop();
  EXPECT_EQ(filter->destroys, 1);
  EXPECT_EQ(filter->creates.size(), 1u);
}

// The engine always hands over its filter bridge; a filter that returns its
// input must leave both pictures as they are without one.
TEST_F(RenderPluginTest, IdentityFilterKeepsThePicturesUpright) {
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start(I420, std::make_shared<CustomBeautyFilter>());
  Link();
  Feed(1100000);
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(WayUp(ToRgba(*frames[0]), false, false), 1);
  EXPECT_EQ(WayUp(Preview(), false, false), 1);
}

// Draws that map texels 1:1 onto pixels read the nearest texel; with a noise
// picture any shift or blend between neighbours would show. Output and
// preview must come out the same as with linear filtering everywhere.
TEST_F(RenderPluginTest, ExactDrawsKeepOutputAndPreview) {
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start();
  Link();
  auto noise = [] {
    const int strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    auto* f = new lynx::VideoFrame(kWidth, kHeight, strides, I420, 0, 0);
    uint32_t seed = 12345;
    for (int i = 0; i < kWidth * kHeight * 3 / 2; ++i) {
      seed = seed * 1664525u + 1013904223u;
      f->data_[i] = static_cast<uint8_t>(seed >> 24);
    }
    return f;
  };
  ShaderRegistry* registry = plugin_->context()->canvas->registry();
  int64_t t = 1000000;
  auto draw = [&](bool exact, std::vector<uint8_t>* output, std::vector<uint8_t>* preview) {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { registry->SetExactSamplingForTesting(exact); });
    const int64_t before = registry->exact_draws();
    Feed(t += 100 * kMs, noise());
    auto frames = sink_->Take();
    ASSERT_EQ(frames.size(), 1u);
    const lynx::VideoFrame& f = *frames[0];
    ASSERT_EQ(f.format_, I420);
    *output = std::vector<uint8_t>(f.data_, f.data_ + kWidth * kHeight * 3 / 2);
    *preview = Preview();
    // Luma of the camera frame, camera picture into the canvas and preview;
    // the output is the canvas picture read back, with no pass of its own.
    EXPECT_EQ(registry->exact_draws() - before, exact ? 3 : 0);
  };
  std::vector<uint8_t> out_linear, preview_linear, out_exact, preview_exact;
  draw(false, &out_linear, &preview_linear);
  draw(true, &out_exact, &preview_exact);
  ASSERT_EQ(preview_exact.size(), static_cast<size_t>(kWidth * kHeight * 4));
  EXPECT_EQ(out_exact, out_linear);
  EXPECT_EQ(preview_exact, preview_linear);
  // The picture is not flat: a shift would have changed it.
  int changes = 0;
  for (int i = 1; i < kWidth; ++i) changes += out_exact[i] != out_exact[i - 1];
  EXPECT_GT(changes, kWidth / 2);
}

// The output read straight from the canvas picture is byte for byte the one
// the output pass draws, and saves that pass: memory frames read it as it
// is, pixel buffers (top row first) read it turned over. A mirrored output
// keeps the pass.
TEST_F(RenderPluginTest, DirectReadBackKeepsTheOutputBytes) {
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start();
  Link();
  Canvas* canvas = plugin_->context()->canvas.get();
  int64_t t = 1000000;
  uint32_t seed = 777;
  struct Passes {
    uint64_t drawn = 0, read_back = 0;
  };
  auto draw = [&](bool direct, std::vector<uint8_t>* output) {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { canvas->SetDirectReadBackForTesting(direct); });
    const int strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    auto* noise = new lynx::VideoFrame(kWidth, kHeight, strides, I420, 0, 0);
    const uint32_t start = seed;
    for (int i = 0; i < kWidth * kHeight * 3 / 2; ++i) {
      seed = seed * 1664525u + 1013904223u;
      noise->data_[i] = static_cast<uint8_t>(seed >> 24);
    }
    seed = start;  // the same picture again for the other read
    const uint64_t drawn = plat::GlFramePasses().drawn.load();
    const uint64_t read = plat::GlFramePasses().read_back.load();
    Feed(t += 100 * kMs, noise);
    auto frames = sink_->Take();
    if (frames.size() != 1u) return Passes{};
    const lynx::VideoFrame& f = *frames[0];
    output->clear();
    if (f.format_ == ARGB && f.pixel_buffer_) {
      // The rows without their padding.
      plat::PixelBuffer* b = f.pixel_buffer_;
      b->LockBaseAddress(plat::kLockReadOnly);
      for (int y = 0; y < f.height_; ++y) {
        const uint8_t* row = b->BaseAddress() + y * b->BytesPerRow();
        output->insert(output->end(), row, row + f.width_ * 4);
      }
      b->UnlockBaseAddress(plat::kLockReadOnly);
    } else if (f.format_ == I420) {
      output->assign(f.data_, f.data_ + kWidth * kHeight * 3 / 2);
    }
    return Passes{plat::GlFramePasses().drawn.load() - drawn, plat::GlFramePasses().read_back.load() - read};
  };
  const struct {
    const char* name;
    bool pixel_buffers;
    bool mirror;
    uint64_t passes_saved;
  } kCases[] = {{"plain memory output", false, false, 1},
                {"mirrored memory output", false, true, 0},
                {"mirrored pixel buffer output", true, true, 0},
                {"plain pixel buffer output", true, false, 1}};
  // The output target's first frame reads back once more while it is set
  // up: counts start after it.
  std::vector<uint8_t> scratch;
  draw(false, &scratch);
  bool mirrored = false, pixel_buffers = false;
  for (const auto& c : kCases) {
    if (c.mirror != mirrored) {
      ASSERT_EQ(plugin_->SwitchOutputMirror(), 0);
      mirrored = c.mirror;
    }
    if (c.pixel_buffers && !pixel_buffers) {
      // The hardware encoder's notice: output frames become pixel buffers.
      plugin_->PluginMsgProcess(std::make_shared<ExEventMsg>(4, 1, 3, 0, 0, 0, 0, "", ""));
      pixel_buffers = true;
      draw(false, &scratch);
    }
    std::vector<uint8_t> with_pass, direct;
    const Passes passes_with = draw(false, &with_pass);
    const Passes passes_direct = draw(true, &direct);
    const size_t size = c.pixel_buffers ? static_cast<size_t>(kWidth * kHeight * 4)
                                        : static_cast<size_t>(kWidth * kHeight * 3 / 2);
    ASSERT_EQ(direct.size(), size) << c.name;
    ASSERT_EQ(with_pass.size(), size) << c.name;
    EXPECT_TRUE(direct == with_pass) << c.name;
    EXPECT_EQ(passes_with.drawn - passes_direct.drawn, c.passes_saved) << c.name;
    // The output is read back once either way (the test's preview adds its own).
    EXPECT_EQ(passes_direct.read_back, passes_with.read_back) << c.name;
    seed += 1;
  }
}

// Output frames take their memory from a pool: a frame the encoder still
// holds keeps its pixels while later frames are drawn, and frames let go
// are drawn into again instead of new memory.
TEST_F(RenderPluginTest, OutputFramesReuseMemoryNobodyHolds) {
  plugin_->SetClockForTesting([] { return int64_t{0}; });
  Start();
  Link();
  const lynx::VideoFramePool& pool = plugin_->context()->canvas->frame_pool();
  int64_t t = 1000000;
  auto next = [&] {
    Feed(t += 100 * kMs);
    auto frames = sink_->Take();
    return frames.size() == 1u ? frames[0] : nullptr;
  };
  std::shared_ptr<lynx::VideoFrame> held = next();
  ASSERT_NE(held, nullptr);
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
  const std::vector<uint8_t> held_pixels(held->data_, held->data_ + bytes);
  std::memset(held->data_, 0x5a, bytes);  // as a consumer working in place would
  for (int i = 0; i < 8; ++i) {
    auto frame = next();
    ASSERT_NE(frame, nullptr);
    EXPECT_NE(frame->data_, held->data_);
    EXPECT_EQ(std::vector<uint8_t>(frame->data_, frame->data_ + bytes), held_pixels) << i;
  }
  for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(held->data_[i], 0x5a) << i;
  // One block held, one going round.
  EXPECT_EQ(pool.allocations(), 2u);
  uint8_t* const held_block = held->data_;
  held.reset();
  auto a = next(), b = next();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->data_ == held_block || b->data_ == held_block);
  EXPECT_EQ(pool.allocations(), 2u);
}

TEST_F(RenderPluginTest, SnapshotsOnSchedule) {
  std::atomic<int64_t> now{5000000};
  plugin_->SetClockForTesting([&] { return now.load(); });
  Start();
  EXPECT_EQ(plugin_->Snapshot(3, 1000), 0);
  plugin_->GetTaskQueue()->Flush(true, false);
  // Frames every 100 ms for 2.5 s: one snapshot at 0, 1 s and 2 s.
  std::vector<int64_t> taken;
  for (int64_t t = 5000000; t <= 7500000; t += 100 * kMs) {
    const size_t before = snapshots_->pictures.size();
    Feed(t);
    if (snapshots_->pictures.size() > before) taken.push_back(t);
  }
  EXPECT_EQ(taken, (std::vector<int64_t>{5000000, 6000000, 7000000}));
  EXPECT_EQ(plugin_->Snapshot(3, 0), 0);
  EXPECT_EQ(plugin_->Snapshot(0, 1000), 0);
  EXPECT_EQ(plugin_->Snapshot(2, 3000000), 0);  // offsets beyond 32 bits
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(plugin_->context()->snapshot_times.size(), 2u);
  EXPECT_EQ(*plugin_->context()->snapshot_times.rbegin(), 5000000 + int64_t{3000000} * 1000);
  Feed(7600000);
  ASSERT_EQ(snapshots_->pictures.size(), 4u);
  const auto& shot = *snapshots_->pictures.back();
  ASSERT_EQ(shot.width, kWidth);
  ASSERT_EQ(shot.height, kHeight);
  // Rows top first: the picture is upright and unmirrored, also as PNG.
  EXPECT_EQ(WayUp(shot.rgba, false, false), 1);
  const std::string png = testing_util::OutputDir("snapshot") + "/snapshot.png";
  auto image = plat::Image::Create(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(image->mutableData() + y * image->bytesPerRow(), &shot.rgba[y * kWidth * 4], kWidth * 4);
  EXPECT_TRUE(image->WritePng(png));
  auto back = plat::Image::LoadPng(png);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->width(), kWidth);
  ASSERT_EQ(back->height(), kHeight);
  std::vector<uint8_t> loaded(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(&loaded[y * kWidth * 4], back->data() + y * back->bytesPerRow(), kWidth * 4);
  EXPECT_EQ(WayUp(loaded, false, false), 1);
}


// An RGBA block of one colour from malloc, as the application hands it over.
uint8_t* SolidImage(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width) * height * 4));
  for (int i = 0; i < width * height; ++i) p[i * 4] = r, p[i * 4 + 1] = g, p[i * 4 + 2] = b, p[i * 4 + 3] = 255;
  return p;
}

int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The looper stopped, the render runs on the test's clock in 10 ms steps.
class RenderPushImageSerialIntegration : public RenderPluginTest {
 protected:
  void SetUp() override {
    RenderPluginTest::SetUp();
    plugin_->SetClockForTesting([this] { return now_.load(); });
  }
  void StartOnTheTestsClock() {
    Start();
    plugin_->StopLooperForTesting();
  }
  // Frames the link received over `ms` of steps; `each_step` runs before
  // each step's render.
  std::vector<std::shared_ptr<lynx::VideoFrame>> Collect(int ms,
                                                         const std::function<void(int)>& each_step = {}) {
    sink_->Take();
    for (int step = 0; step < ms / 10; ++step) {
      now_ += 10 * kMs;
      if (each_step) each_step(step);
      plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [this] { plugin_->RenderOnce(); });
    }
    plugin_->GetTaskQueue()->Flush(true, true);
    return sink_->Take();
  }
  // A red 32x16 image over the whole output becomes the pause image.
  void ShowRedPushImage() {
    auto req = std::make_shared<RenderSetImageReq>();
    req->pixels = SolidImage(32, 16, 200, 40, 40);
    req->width = 32, req->height = 16, req->stride = 32;
    req->x = 0.5f, req->y = 0.5f, req->w = 1, req->h = 1;
    ASSERT_EQ(plugin_->SetImage(req), 0);
    req.reset();
    ASSERT_EQ(plugin_->DisplayPushImage(true, false), 0);
  }
  std::atomic<int64_t> now_{WallUs()};
};

TEST_F(RenderPushImageSerialIntegration, PauseImageFramesAtTheFrameRate) {
  StartOnTheTestsClock();
  Link();
  for (int i = 0; i < 2; ++i) Feed(now_ + i * 50 * kMs);
  // A new width before the pause gives frames of that width.
  ASSERT_EQ(plugin_->SetOutputResolution(128, 64), 0);
  ASSERT_NO_FATAL_FAILURE(ShowRedPushImage());
  plugin_->SetPushPaused(1);
  const int presents = layer_->present_count();
  auto& monitor = plugin_->GetTaskQueue()->monitor();
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal);
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected);
  // A camera frame every 30 ms for the first 600 ms of one second.
  auto frames = Collect(1000, [this](int step) {
    if (step % 3 == 0 && step < 60) Feed(now_);
  });
  EXPECT_EQ(frames.size(), 25u);
  EXPECT_EQ(layer_->present_count(), presents);  // nothing drawn
  // Every camera frame was dropped.
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected), 20);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal), 0);
  ASSERT_FALSE(frames.empty());
  const int64_t now = now_;
  for (const auto& f : frames) {
    ASSERT_EQ(f->format_, I420);
    ASSERT_EQ(f->width_, 128);
    ASSERT_EQ(f->height_, 64);
    EXPECT_EQ(std::memcmp(f->data_, frames[0]->data_, static_cast<size_t>(f->size_)), 0);
    EXPECT_LE(f->pts_, now);
    EXPECT_GT(f->pts_, now - 1500 * kMs);
  }
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i]->pts_, frames[i - 1]->pts_);
  // The converted colour: red in limited-range BT.601.
  const auto rgba = ToRgba(*frames[0]);
  EXPECT_NEAR(rgba[(32 * 128 + 64) * 4 + 0], 200, 8);
  EXPECT_NEAR(rgba[(32 * 128 + 64) * 4 + 1], 40, 8);

  // Resumed: back to the camera.
  ASSERT_EQ(plugin_->DisplayPushImage(false, false), 0);
  plugin_->SetPushPaused(0);
  plugin_->GetTaskQueue()->Flush(true, true);
  sink_->Take();
  Feed(now_ + 10000000);
  EXPECT_EQ(plugin_->context()->display_source, 2);
  EXPECT_EQ(sink_->Take().size(), 1u);
}

// The pause image is sent as an I420 picture of the output size: a size set
// between two pauses, the height alone too, gives frames of that size, and
// an odd size, whose frame has no room for the picture, gives none.
TEST_F(RenderPushImageSerialIntegration, PauseImageFramesFollowTheOutputSize) {
  StartOnTheTestsClock();
  Link();
  ASSERT_NO_FATAL_FAILURE(ShowRedPushImage());
  const struct {
    int width;
    int height;
    bool sent;
  } kSteps[] = {{128, 64, true}, {128, 32, true}, {127, 32, false}, {128, 31, false}, {64, 32, true}};
  for (const auto& s : kSteps) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    plugin_->SetPushPaused(0);
    ASSERT_EQ(plugin_->SetOutputResolution(s.width, s.height), 0);
    plugin_->SetPushPaused(1);
    const auto frames = Collect(200);
    EXPECT_EQ(!frames.empty(), s.sent);
    for (const auto& f : frames) {
      EXPECT_EQ(f->width_, s.width);
      EXPECT_EQ(f->height_, s.height);
      EXPECT_GE(f->size_, s.width * s.height * 3 / 2);
    }
  }
  plugin_->SetPushPaused(0);
}

TEST_F(RenderPushImageSerialIntegration, PoorNetworkImage) {
  StartOnTheTestsClock();
  Link();
  Feed(now_);
  auto req = std::make_shared<RenderSetImageReq>();
  req->poor_pixels = SolidImage(32, 16, 40, 40, 200);
  req->poor_width = 32, req->poor_height = 16, req->poor_stride = 32;
  req->x = 0.5f, req->y = 0.5f, req->w = 1, req->h = 1;
  ASSERT_EQ(plugin_->SetImage(req), 0);
  req.reset();
  // Pushing with a poor network: the image is shown and sent every 200 ms.
  ASSERT_EQ(plugin_->DisplayPushImage(false, true), 0);
  int presents = layer_->present_count();
  auto frames = Collect(1000);
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(layer_->present_count() - presents, static_cast<int>(frames.size()));
  ASSERT_FALSE(frames.empty());
  const auto rgba = ToRgba(*frames.back());
  EXPECT_NEAR(rgba[(16 * kWidth + 32) * 4 + 2], 200, 10);  // blue image, not the camera

  // Paused with only the poor-network image: nothing drawn or sent.
  ASSERT_EQ(plugin_->DisplayPushImage(true, false), 0);
  plugin_->SetPushPaused(1);
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(plugin_->context()->display_source, 2);
  presents = layer_->present_count();
  for (int i = 0; i < 3; ++i) Feed(now_ + i * 50 * kMs);
  frames = Collect(300);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(layer_->present_count(), presents);
}

TEST_F(RenderPluginTest, RefusedSetImageFreesItsBlocks) {
  // Before Initial: refused; the request's blocks go with it (the leak checker
  // of the sanitizer build sees any left behind).
  auto req = std::make_shared<RenderSetImageReq>();
  req->pixels = SolidImage(8, 8, 1, 2, 3);
  req->poor_pixels = SolidImage(8, 8, 1, 2, 3);
  req->width = req->height = req->stride = 8;
  ASSERT_EQ(plugin_->SetImage(req), 0);
  req.reset();
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(plugin_->context()->push_image, nullptr);
  // DisplayPushImage(true, false) without a pause image stays on the camera.
  Start();
  ASSERT_EQ(plugin_->DisplayPushImage(true, false), 0);
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(plugin_->context()->display_source, 2);
}

}  // namespace
}  // namespace avcore
