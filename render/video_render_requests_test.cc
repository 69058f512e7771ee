// The render plugin's watermark, add-on, mixed-stream and texture-frame
// requests, read back from the output frames, the preview and snapshots.
#include <GLES3/gl3.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/micro_core.h"
#include "platform/gl/gl.h"
#include "platform/image/image.h"
#include "platform/view/gl_layer.h"
#include "render/content_views.h"
#include "render/frames_animation.h"
#include "render/render_test_util.h"
#include "render/scene_test_util.h"
#include "render/video_render_plugin.h"

namespace avcore {
namespace {

using scene_test::Rgb;
using testing_util::LogCapture;

// The 2:1 shape matters to the expected numbers below: 0.25 of the width is 32 pixels and 0.25 of
// the height is 16, so a 2:1 picture has equal fractions for both.
constexpr int kW = 128;  // output, screen and preview size
constexpr int kH = 64;
// Times in these tests are in microseconds, so a millisecond is 1000 of them.
constexpr int64_t kMs = 1000;
constexpr Rgb kMagenta{255, 0, 255}, kCyan{0, 255, 255}, kBlack{0, 0, 0};

// The far end of the link: it accepts any link and keeps the frames the render plugin sends, until
// Take() collects them.
class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner) : PluginInterface(owner, 5, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mu);
    // Data that is not a video frame would be kept as a null entry, because the cast gives null.
    frames.push_back(std::dynamic_pointer_cast<lynx::VideoFrame>(data));
    return 0;
  }
  std::vector<std::shared_ptr<lynx::VideoFrame>> Take() {
    // The flush lets deliveries that are still queued reach DataProcess. It comes before the lock
    // because DataProcess takes the same mutex, and waiting for it with mu held could deadlock.
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    // Moving the vector out leaves the member empty, so the next call returns just the frames that
    // came after this one.
    return std::move(frames);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
};

// Keeps the snapshot pictures in order of arrival; RenderRequestsTest::Snapshot() compares the
// count before and after a draw to find the new one.
class Snapshots : public ISnapshotCallback {
 public:
  int32_t OnSnapshot(std::shared_ptr<SnapshotImage> picture) override {
    std::lock_guard<std::mutex> lock(mu);
    pictures.push_back(std::move(picture));
    return 0;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<SnapshotImage>> pictures;
};

// RGBA, rows top first.
struct Picture {
  // A default Picture, 0 x 0 with no bytes, stands for "no frame came"; tests check rgba for
  // emptiness or size where that can happen.
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  // fx and fy are fractions of the width and height, not pixels, with (0, 0) at the top left.
  Rgb At(float fx, float fy) const { return scene_test::Probe(rgba, w, h, fx, fy, false); }
};

Picture FromArgbBuffer(const lynx::VideoFrame& f) {
  Picture p{f.width_, f.height_, std::vector<uint8_t>(static_cast<size_t>(f.width_) * f.height_ * 4)};
  plat::PixelBuffer* b = f.pixel_buffer_;
  // The base address may be read only between the lock and the matching unlock with the same flag,
  // so the copy is finished before the unlock.
  b->LockBaseAddress(plat::kLockReadOnly);
  for (int y = 0; y < f.height_; ++y) {
    // Rows are found by the buffer's own row length, which may be longer than width x 4 when rows
    // are padded.
    const uint8_t* row = b->BaseAddress() + y * b->BytesPerRow();
    for (int x = 0; x < f.width_; ++x) {
      uint8_t* d = &p.rgba[(y * f.width_ + x) * 4];
      // The buffer holds blue, green, red, alpha in memory; bytes 0 and 2 are swapped to get RGBA.
      // Alpha is set to 255 rather than copied, so comparisons look at colour alone.
      d[0] = row[x * 4 + 2], d[1] = row[x * 4 + 1], d[2] = row[x * 4], d[3] = 255;
    }
  }
  b->UnlockBaseAddress(plat::kLockReadOnly);
  return p;
}

Picture FromI420(const lynx::VideoFrame& f) {
  // Accepts both output formats, so Draw() can use it whichever one the plugin is set to; frames
  // without a pixel buffer are read as I420 from memory.
  if (f.format_ == ARGB && f.pixel_buffer_) return FromArgbBuffer(f);
  Picture p{f.width_, f.height_, std::vector<uint8_t>(static_cast<size_t>(f.width_) * f.height_ * 4)};
  const uint8_t* y = f.data_;
  // The planes are taken to be tightly packed with even sizes. At 128 x 64 the luma plane has 8192
  // bytes, so U starts at 8192 and V 2048 bytes later, at 10240.
  const uint8_t* u = y + f.width_ * f.height_;
  const uint8_t* v = u + f.width_ * f.height_ / 4;
  // libyuv names formats by word order, so its ABGR is R, G, B, A in memory, which is what Picture
  // holds.
  libyuv::I420ToABGR(y, f.width_, u, f.width_ / 2, v, f.width_ / 2, p.rgba.data(), f.width_ * 4, f.width_,
                     f.height_);
  return p;
}

::testing::AssertionResult Near(Rgb got, Rgb want, int tolerance = 48) {
  // The limit applies to each channel by itself and is inclusive. The default 48 leaves room for
  // YUV conversion and filtering: (215, 30, 230) passes as magenta with differences of 40, 30 and
  // 25, while a red of 200 fails with 55.
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << ") want ("
                                       << want.r << ", " << want.g << ", " << want.b << ")";
}

// A picture with a top half and a bottom half of two colours.
std::vector<uint8_t> TwoHalves(int w, int h, Rgb top, Rgb bottom) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // For h = 16, rows 0 to 7 get the top colour and rows 8 to 15 the bottom one. Passing the
      // same colour twice gives a plain picture.
      const Rgb c = y < h / 2 ? top : bottom;
      uint8_t* px = &p[(y * w + x) * 4];
      px[0] = static_cast<uint8_t>(c.r), px[1] = static_cast<uint8_t>(c.g), px[2] = static_cast<uint8_t>(c.b);
      px[3] = 255;
    }
  }
  return p;
}

bool WritePng(const std::vector<uint8_t>& rgba, int w, int h, const std::string& path) {
  auto image = plat::Image::Create(w, h);
  // Copied row by row because the image's rows may be longer than w x 4 bytes.
  for (int y = 0; y < h; ++y) std::memcpy(image->mutableData() + y * image->bytesPerRow(), &rgba[y * w * 4], w * 4);
  return image->WritePng(path);
}

// An I420 frame in memory of the quadrant picture scaled to w x h, with
// `stride` luma bytes a row; the padding is dark.
lynx::VideoFrame* QuadrantI420(int w, int h, int stride) {
  const std::vector<uint8_t> src = scene_test::Picture();
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::memcpy(&rgba[(y * w + x) * 4],
                  &src[((y * scene_test::kHeight / h) * scene_test::kWidth + x * scene_test::kWidth / w) * 4], 4);
    }
  }
  // The strides are per plane, with chroma at half the luma stride: 96 gives 96, 48, 48. An even
  // stride is needed for the halves to fit.
  const int strides[4] = {stride, stride / 2, stride / 2, 0};
  auto* f = new lynx::VideoFrame(w, h, strides, I420, 0, 0);
  // Luma 0 everywhere, together with the neutral chroma 128 set below, makes the padding black. If
  // a test samples past the picture's right edge, it meets black instead of a quadrant colour.
  std::memset(f->data_, 0, static_cast<size_t>(f->size_));
  uint8_t* yp = f->data_;
  uint8_t* up = yp + f->plane_sizes_[0];
  uint8_t* vp = up + f->plane_sizes_[1];
  std::memset(up, 128, static_cast<size_t>(f->plane_sizes_[1] + f->plane_sizes_[2]));
  // Writes w pixels of each row and steps by the stride, so the bytes from w to stride keep the
  // dark fill. libyuv's J420 is the full-range form of I420.
  libyuv::ABGRToJ420(rgba.data(), w * 4, yp, stride, up, stride / 2, vp, stride / 2, w, h);
  // The caller owns the frame; the tests put it in a shared_ptr at once.
  return f;
}

// The quadrants of the test picture inside the rectangle (x, y, w, h) of a
// picture, origin top left; `mirrored` swaps left and right.
::testing::AssertionResult QuadrantsIn(const Picture& p, float x, float y, float w, float h, bool mirrored = false) {
  const struct {
    float fx, fy;
    Rgb want;
  } kProbes[] = {{0.3f, 0.25f, scene_test::kRed},
                 {0.75f, 0.25f, scene_test::kGreen},
                 {0.25f, 0.75f, scene_test::kBlue},
                 {0.75f, 0.75f, scene_test::kWhite}};
  for (const auto& probe : kProbes) {
    // Moves the probe to the other side while the wanted colour stays: green, normally looked for
    // at 0.75, is then expected at 0.25.
    const float fx = mirrored ? 1.0f - probe.fx : probe.fx;
    // Maps the probe from the rectangle to the picture. In the rectangle (0.5, 0, 0.25, 0.25), the
    // probe (0.75, 0.25) lands at (0.6875, 0.0625), which is pixel (88, 4) of 128 x 64.
    auto r = Near(p.At(x + fx * w, y + probe.fy * h), probe.want);
    // Stops at the first wrong quadrant and names it by its unmirrored position, even when the
    // probe was mirrored.
    if (!r) return r << " at (" << probe.fx << ", " << probe.fy << ") of the rectangle";
  }
  return ::testing::AssertionSuccess();
}

// Fixture that joins the render plugin to a SinkPlugin and an off-screen layer. SetUp() makes the
// plugins without any GL, so tests can send requests before initialisation; Start() brings up
// rendering. Time stands still unless a test moves now_, so what gets drawn depends on the test's
// steps and not on the machine's speed.
class RenderRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    core_->RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (auto* ex = dynamic_cast<const ExEventMsg*>(msg.get())) {
        // Keeps the ids of extended events for Count(). Other message types are passed over, and
        // mu_ guards the list because messages may come from a plugin's queue.
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(ex->event_id);
      }
      return 0;
    });
    plugin_ = std::make_shared<VideoRenderPlugin>(core_.get(), 6);
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<SinkPlugin>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
    layer_ = plat::GLLayer::Create(kW, kH);
    layer_->set_read_back(true);
    // The plugin reads the test's clock through now_; the canvas has a clock of its own, which
    // Start() sets once the canvas exists.
    plugin_->SetClockForTesting([this] { return now_.load(); });
  }
  void TearDown() override {
    // The decoder hook is static and would outlive the test. PrefixCannotLeaveTheFolder installs
    // one that refers to its local variables, so it must not stay in place for the next test.
    FramesAnimation::SetDecoderForTesting(nullptr);
    // A test that never reached Start() has no canvas, window or GL context to take down. Queued
    // data is cleared before Destroy(), and the GL context goes last because the steps before it
    // may still need it.
    if (plugin_->context()->render_state.load() == RENDER_STATE_INITED) {
      plugin_->GetTaskQueue()->ClearDataTasks();
      plugin_->Destroy();
      plugin_->DestroyDisplayWindow();
      plugin_->DetachGLContext();
    }
    plugin_->CommonUninit();
    sink_->CommonUninit();
    core_->UnlinkAll();
    // The plugins were built with a raw pointer to core_, so they are released before it.
    plugin_.reset();
    sink_.reset();
    core_.reset();
  }
  // The engine's preview start, linked to the sink, with one frame drawn (the
  // camera view is made while the first frame is drawn).
  void Start(int screen_w = kW, int screen_h = kH) {
    // The order matters: the context must be attached before Initial(), and the canvas is there to
    // be given a clock only after it. A failed ASSERT leaves Start() but not the test that called
    // it.
    ASSERT_EQ(plugin_->CreateGLContext(), 0);
    ASSERT_NE(plugin_->AttachGLContext(0), nullptr);
    plugin_->SetSnapshotCallback(snapshots_);
    auto req = std::make_shared<RenderInitReq>();
    req->width = kW;
    req->height = kH;
    req->render_mode = I420;
    req->shared_gl_context = true;
    ASSERT_EQ(plugin_->Initial(req), 0);
    // Run on the plugin's queue, like the other accesses to the canvas in these tests. A second
    // Start() makes a new canvas, so the clock has to be set again each time.
    OnGl([this] { plugin_->context()->canvas->SetClockForTesting([this] { return now_.load(); }); });
    // 25 frames a second means 40 ms between frames. Draw() moves the clock by 100 ms, so its
    // frame is due; MainStreamDrivesDrawing uses steps of 25 ms to see frames held back.
    plugin_->SetFrameRate(25);
    // The screen size may differ from the layer's kW x kH; WatermarkFromBuffer uses this to get a
    // display shape unlike the output's.
    plugin_->ScreenSizeDoChange(screen_w, screen_h);
    ASSERT_EQ(plugin_->AddFrameView(false, true, &camera_view_), 0);
    ASSERT_EQ(plugin_->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), 0), 0);
    plugin_->SetDisplayMode(1);
    // A test may call Start() again after tearing rendering down by hand. The link to the sink is
    // still there then and must not be made twice.
    if (!core_->FindLink(plugin_, sink_, nullptr)) {
      ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    }
    plugin_->GetTaskQueue()->Flush(true, true);
    Draw();
  }
  // Runs fn on the plugin's task queue, where GL and the canvas are used. Callers capture locals
  // by reference and read results right after, so this has to return only once fn has run.
  void OnGl(const std::function<void()>& fn) { plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, fn); }
  int Feed(std::shared_ptr<lynx::VideoFrame> frame) {
    int rc = 0;
    // Calls DataProcess directly with no link info, as if the frame had come from a source plugin,
    // and hands its result back to the test.
    OnGl([&] { rc = plugin_->DataProcess(frame, nullptr); });
    return rc;
  }
  // One camera frame 100 ms after the last; the output picture it gave, or
  // an empty one when none came.
  Picture Draw(lynx::VideoFrame* camera = nullptr) {
    // Requests such as AddWatermark() are queued, so they are let through first; otherwise the
    // frame could be drawn without them.
    plugin_->GetTaskQueue()->Flush(true, false);
    // The clock moves before the frame is stamped, so the frame's time equals the current time. A
    // test that wants a frame at time t therefore sets now_ to t - 100 ms.
    now_ += 100 * kMs;
    // Takes ownership of a passed frame. Without one, the quadrant test picture serves as the
    // camera.
    std::shared_ptr<lynx::VideoFrame> frame(camera ? camera : scene_test::I420Frame());
    frame->pts_ = now_;
    Feed(frame);
    auto frames = sink_->Take();
    return frames.empty() ? Picture() : FromI420(*frames.back());
  }
  Picture Preview() {
    // Draws nothing itself: it shows what the last drawn frame put on the layer, so a Draw() has
    // to come first. With no image the picture has a size but no bytes.
    auto image = layer_->image();
    Picture p{kW, kH, {}};
    if (image) p.rgba.assign(image->data(), image->data() + kW * kH * 4);
    return p;
  }
  // A snapshot of the next drawn frame.
  Picture Snapshot() {
    // The request only marks the next drawn frame, so Draw() must follow it. That also means a
    // snapshot moves the clock on by 100 ms and renews the preview.
    EXPECT_EQ(plugin_->Snapshot(1, 0), 0);
    const size_t before = snapshots_->pictures.size();
    Draw();
    // No new picture means an empty result, never an older snapshot taken for the new one.
    if (snapshots_->pictures.size() <= before) return {};
    const auto& s = *snapshots_->pictures.back();
    Picture p{s.width, s.height, {}};
    for (int y = 0; y < s.height; ++y) {
      // stride is in bytes; width x 4 bytes of each row are kept, so padding does not reach the
      // Picture.
      p.rgba.insert(p.rgba.end(), s.rgba.begin() + y * s.stride, s.rgba.begin() + y * s.stride + s.width * 4);
    }
    return p;
  }
  int Count(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto e : events_) n += e == id;
    return n;
  }
  Canvas* canvas() { return plugin_->context()->canvas.get(); }

  // Current time in microseconds. Atomic because the tests move it while the clock callbacks may
  // read it on the plugin's queue.
  std::atomic<int64_t> now_{1700000000000000};
  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<VideoRenderPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
  std::shared_ptr<plat::GLLayer> layer_;
  std::shared_ptr<Snapshots> snapshots_ = std::make_shared<Snapshots>();
  // Id of the camera's view, set by Start(). Views made later get higher ids, so next_view_id
  // still equal to this one proves that a refused request made no view.
  int32_t camera_view_ = 0;
  std::mutex mu_;
  std::vector<uint64_t> events_;
};

// Watermarks.

TEST_F(RenderRequestsTest, WatermarkFromFileInAllThreePictures) {
  Start();
  const std::string png = testing_util::OutputDir("mark") + "/mark.png";
  ASSERT_TRUE(WritePng(TwoHalves(32, 16, kMagenta, kCyan), 32, 16, png));
  auto req = std::make_shared<RenderAddWatermarkReq>();
  req->path = png;
  // x and y give the centre: 0.25 wide around 0.75 covers 0.625 to 0.875 both ways. The halves
  // meet at 0.75, so 0.70 is magenta and 0.80 cyan, while x = 0.55 lies outside on the camera's
  // white quadrant.
  req->x = 0.75f, req->y = 0.75f, req->w = 0.25f, req->h = 0.25f;
  ASSERT_EQ(plugin_->AddWatermark(req), 0);
  const Picture out = Draw();
  const Picture preview = Preview();
  const Picture shot = Snapshot();
  for (const Picture* p : {&out, &preview, &shot}) {
    SCOPED_TRACE(p == &out ? "output" : p == &preview ? "preview" : "snapshot");
    // Checked first because a missing picture has no bytes to probe.
    ASSERT_EQ(p->rgba.size(), static_cast<size_t>(kW * kH * 4));
    // Upright at its place, over the camera picture.
    EXPECT_TRUE(Near(p->At(0.75f, 0.70f), kMagenta));
    EXPECT_TRUE(Near(p->At(0.75f, 0.80f), kCyan));
    EXPECT_TRUE(Near(p->At(0.25f, 0.25f), scene_test::kRed));
    EXPECT_TRUE(Near(p->At(0.55f, 0.75f), scene_test::kWhite));
  }

  // Hidden in all three, and shown again.
  ASSERT_EQ(plugin_->SetWaterMarkVisible(false), 0);
  Draw();
  // White is the camera's lower right quadrant, seen again once the mark no longer covers it.
  EXPECT_TRUE(Near(Draw().At(0.75f, 0.75f), scene_test::kWhite));
  EXPECT_TRUE(Near(Preview().At(0.75f, 0.75f), scene_test::kWhite));
  EXPECT_TRUE(Near(Snapshot().At(0.75f, 0.75f), scene_test::kWhite));
  ASSERT_EQ(plugin_->SetWaterMarkVisible(true), 0);
  EXPECT_TRUE(Near(Draw().At(0.75f, 0.70f), kMagenta));
  EXPECT_TRUE(Near(Preview().At(0.75f, 0.70f), kMagenta));
}

TEST_F(RenderRequestsTest, WatermarkFileMissingOrNotInitialised) {
  LogCapture logs;
  auto req = std::make_shared<RenderAddWatermarkReq>();
  req->path = "/nonexistent/mark.png";
  // The request is judged later on the queue, so the return value is 0 even when it is refused;
  // the refusal shows in the log alone.
  ASSERT_EQ(plugin_->AddWatermark(req), 0);  // before Initial
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(logs.Count("RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED"), 1);
  Start();
  EXPECT_EQ(plugin_->AddWatermark(req), 0);
  Draw();
  // The text is matched exactly as the plugin writes it, spelling included.
  EXPECT_EQ(logs.Count("RenderAddWatermarkReq watermark path /nonexistent/mark.png not exits"), 1);
  OnGl([&] {
    // These are the layers for the output, display and snapshot copies of a watermark; none may be
    // created for a file that cannot be found.
    for (int layer : {2, 4, 6}) EXPECT_EQ(canvas()->Layer(layer), nullptr) << layer;
  });
  EXPECT_EQ(plugin_->context()->next_view_id, camera_view_);
}

TEST_F(RenderRequestsTest, WatermarkFromBuffer) {
  // Refused before Initial: the request frees its block (the sanitizer
  // build's leak checker sees one left behind).
  auto early = std::make_shared<RenderAddWatermarkByBufferReq>();
  early->pixels = static_cast<uint8_t*>(std::malloc(16 * 8 * 4));
  // The stride counts pixels, not bytes: rows of 16 pixels and 8 rows need the 16 x 8 x 4 = 512
  // bytes allocated above.
  early->width = 16, early->height = 8, early->stride = 16;
  ASSERT_EQ(plugin_->AddWatermarkByBuffer(early), 0);
  early.reset();
  // A screen twice as tall as the output's shape.
  Start(kW, kW);
  LogCapture logs;
  auto null_req = std::make_shared<RenderAddWatermarkByBufferReq>();
  ASSERT_EQ(plugin_->AddWatermarkByBuffer(null_req), 0);
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(logs.Count("RenderAddWatermarkReq watermark null"), 1);
  // Rows shorter than the picture, or no picture: refused, the block freed.
  for (const auto& [w, h, stride] : {std::tuple{16, 8, 8}, std::tuple{0, 8, 16}, std::tuple{16, -1, 16}}) {
    auto bad = std::make_shared<RenderAddWatermarkByBufferReq>();
    bad->pixels = static_cast<uint8_t*>(std::malloc(16 * 8 * 4));
    // The three cases are a stride of 8 below the width of 16, a width of 0 and a height of -1.
    // Each leaves one "watermark size" line, hence the count of 3 below.
    bad->width = w, bad->height = h, bad->stride = stride;
    ASSERT_EQ(plugin_->AddWatermarkByBuffer(bad), 0);
  }
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(logs.Count("RenderAddWatermarkReq watermark size"), 3);
  EXPECT_EQ(plugin_->context()->next_view_id, camera_view_);

  // Rows of 40 pixels, 32 of them the picture.
  const std::vector<uint8_t> halves = TwoHalves(32, 16, kMagenta, kCyan);
  auto req = std::make_shared<RenderAddWatermarkByBufferReq>();
  req->pixels = static_cast<uint8_t*>(std::malloc(40 * 16 * 4));
  std::memset(req->pixels, 0, 40 * 16 * 4);
  // Source rows are 128 bytes and target rows 160, so 32 bytes of zeros remain at the end of each.
  // Taking the stride for the width, or the width for the stride, would slant the picture.
  for (int y = 0; y < 16; ++y) std::memcpy(req->pixels + y * 40 * 4, &halves[y * 32 * 4], 32 * 4);
  req->width = 32, req->height = 16, req->stride = 40;
  req->x = 0.75f, req->y = 0.75f, req->w = 0.25f, req->h = 0.25f;
  // The three copies get consecutive ids in the order output, display, snapshot, so the first id
  // is enough to find them below.
  const int32_t first = plugin_->context()->next_view_id + 1;
  ASSERT_EQ(plugin_->AddWatermarkByBuffer(req), 0);
  // req is kept until the queued request has run, so that its emptied pixel pointer can be seen.
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(req->pixels, nullptr);  // taken over and freed
  req.reset();
  const Picture out = Draw();
  EXPECT_TRUE(Near(out.At(0.75f, 0.70f), kMagenta));
  EXPECT_TRUE(Near(out.At(0.75f, 0.80f), kCyan));
  // Output and snapshot copies keep h; the display copy's height is
  // h x (screen w x output h) / (output w x screen h).
  OnGl([&] {
    auto output = canvas()->FindView(first), display = canvas()->FindView(first + 1),
         snapshot = canvas()->FindView(first + 2);
    ASSERT_TRUE(output && display && snapshot);
    EXPECT_EQ(output->layer(), 2);
    EXPECT_EQ(display->layer(), 4);
    EXPECT_EQ(snapshot->layer(), 6);
    EXPECT_FLOAT_EQ(output->size()[1], 0.25f);
    // On the 128 x 128 screen this is 0.25 x 8192 / 16384 = 0.125, so the mark keeps its shape
    // although the screen is twice as tall.
    EXPECT_FLOAT_EQ(display->size()[1], 0.25f * (kW * kH) / (kW * kW));
    EXPECT_FLOAT_EQ(snapshot->size()[1], 0.25f);
    EXPECT_LT(snapshot->sign()[1], 0);  // the snapshot copy is turned over
    // Turned over, y = 0.75 becomes 0.25 from the top, which is 1 - 2 x 0.25 = 0.5 in the -1 to 1
    // range.
    EXPECT_FLOAT_EQ(snapshot->offset()[1], 1.0f - 2.0f * (1.0f - 0.75f));
  });
}

// Add-ons.

class RenderAdonsTest : public RenderRequestsTest {
 protected:
  // A folder with three pictures of 20 x 10 (red, green, blue), each shown
  // for 0.5 s, and the description's w x h.
  std::string MakeFolder(const std::string& name, float w = 20, float h = 10, const std::string& prefix = "pic") {
    const std::string dir = testing_util::OutputDir(name);
    const Rgb colours[3] = {scene_test::kRed, scene_test::kGreen, scene_test::kBlue};
    for (int i = 0; i < 3; ++i) {
      // The files are named pic0 to pic2 whatever the prefix, which goes only into the
      // description. A different prefix thus makes the description point at other files than the
      // ones written here.
      EXPECT_TRUE(WritePng(TwoHalves(20, 10, colours[i], colours[i]), 20, 10, dir + "/pic" + std::to_string(i) + ".png"));
    }
    // The stream is a temporary, so the file is closed and complete at the end of this statement.
    // The w and h written here give the add-on's shape, independent of the 20 x 10 pictures.
    std::ofstream(dir + "/config.json") << "{\"n\": \"" << prefix << "\", \"du\": 1.5, \"w\": " << w << ", \"h\": " << h
                                        << ", \"frameArry\": [{\"time\": 0, \"pic\": 0}, {\"time\": 0.5, \"pic\": 1},"
                                        << " {\"time\": 1.0, \"pic\": 2}], \"timeArry\": []}";
    return dir;
  }
  std::shared_ptr<RenderAddDynamicAdonsReq> Request(const std::string& dir, float x = 0.75f, float y = 0.25f,
                                                    float w = 0.25f) {
    auto req = std::make_shared<RenderAddDynamicAdonsReq>();
    req->path = dir;
    // The timeline starts at the clock's value when the request is built, so a Draw() right after
    // shows the picture for 0.1 s.
    req->start_time = now_.load();
    // The h of 0.1 does not decide the height: the tests below expect it to follow from w and the
    // description's shape.
    req->x = x, req->y = y, req->w = w, req->h = 0.1f;
    return req;
  }
};

TEST_F(RenderAdonsTest, PicturesOnTheTimelineInAllThreePictures) {
  Start();
  // Taken before the request is built and with the clock standing still, so it equals the
  // request's start_time.
  const int64_t start = now_.load();
  int32_t id = 0;
  ASSERT_EQ(plugin_->AddDynamicAdons(Request(MakeFolder("adon")), &id), 0);
  EXPECT_GT(id, camera_view_);
  const Rgb kColours[3] = {scene_test::kRed, scene_test::kGreen, scene_test::kBlue};
  // Frames at 0.1 s after the start and every 0.25 s: the picture of the
  // pass, looping every 1.5 s.
  for (int64_t t = 100 * kMs; t < 3200 * kMs; t += 250 * kMs) {
    SCOPED_TRACE(t / kMs);
    // Draw() adds the 100 ms taken off here, so the frame is drawn at exactly start + t.
    now_ = start + t - 100 * kMs;
    const Picture out = Draw();
    // At t = 600 ms, 600000 / 500000 gives 1, green; at 1600 ms the remainder is 100000, giving 0,
    // red again. The sampled times stay at least 100 ms away from a change of picture.
    const Rgb want = kColours[(t % 1500000) / 500000];
    // The add-on is 0.25 wide and keeps its shape 2:1 (0.25 high at 2:1 output).
    EXPECT_TRUE(Near(out.At(0.75f, 0.25f), want));
    EXPECT_TRUE(Near(Preview().At(0.75f, 0.25f), want));
  }
  // Drawn at 3600 ms: the remainder after two passes of 1500 is 600 ms, inside the second
  // picture's span.
  now_ = start + 3500 * kMs;  // the snapshot's frame is drawn 100 ms later: green
  const Picture shot = Snapshot();
  EXPECT_TRUE(Near(shot.At(0.75f, 0.25f), scene_test::kGreen));
  EXPECT_TRUE(Near(shot.At(0.25f, 0.25f), scene_test::kRed));  // the camera around it
  // One add-on runs three animations, for the output, display and snapshot copies.
  OnGl([&] { EXPECT_EQ(canvas()->engine()->running_count(), 3u); });
}

TEST_F(RenderAdonsTest, OwnShapeAndRemoval) {
  Start();
  // A tall add-on (1:2): 0.125 of the width, so 0.5 of the height.
  int32_t id = 0;
  // 0.125 of 128 is 16 pixels wide; at 1:2 that is 32 pixels high, or 0.5 of 64.
  ASSERT_EQ(plugin_->AddDynamicAdons(Request(MakeFolder("tall", 10, 20), 0.5f, 0.5f, 0.125f), &id), 0);
  const Picture out = Draw();
  // Measure the red area through its centre.
  int columns = 0, rows = 0;
  // Adding 0.5 probes the middle of a pixel. The tolerance is tighter than the default so that
  // blended edge pixels count less readily as red.
  for (int x = 0; x < kW; ++x) columns += Near(out.At((x + 0.5f) / kW, 0.5f), scene_test::kRed, 30) ? 1 : 0;
  for (int y = 0; y < kH; ++y) rows += Near(out.At(0.5f, (y + 0.5f) / kH), scene_test::kRed, 30) ? 1 : 0;
  EXPECT_NEAR(columns, kW / 8, 2);
  EXPECT_NEAR(rows, kH / 2, 2);

  int32_t animations[3] = {0, 0, 0};
  OnGl([&] {
    auto& c = *plugin_->context();
    // The output animation is found by the add-on's id itself; the other two go through the ids of
    // their display and snapshot views. They are noted before the removal, which empties these
    // maps.
    animations[0] = c.adon_output_animations.at(id);
    animations[1] = c.adon_display_animations.at(c.adon_display_views.at(id));
    animations[2] = c.adon_snapshot_animations.at(c.adon_snapshot_views.at(id));
  });
  ASSERT_EQ(plugin_->RemoveDynamicAdons(id), 0);
  // The removal is followed by a frame before the animations are checked, because a cancelled
  // animation is let go while a frame is prepared.
  const Picture after = Draw();
  // The camera picture where the add-on was: the centre of the four quadrants.
  EXPECT_TRUE(Near(after.At(0.45f, 0.45f), scene_test::kRed));
  EXPECT_TRUE(Near(after.At(0.55f, 0.55f), scene_test::kWhite));
  EXPECT_TRUE(Near(Preview().At(0.45f, 0.45f), scene_test::kRed));
  OnGl([&] {
    for (int32_t a : animations) EXPECT_EQ(canvas()->FindAnimation(a), nullptr);
    EXPECT_EQ(canvas()->engine()->running_count(), 0u);
    EXPECT_TRUE(plugin_->context()->adon_configs.empty());
    EXPECT_TRUE(plugin_->context()->adon_display_views.empty());
  });
  // Another add-on after the removal runs with all its animations.
  ASSERT_EQ(plugin_->AddDynamicAdons(Request(MakeFolder("again")), &id), 0);
  Draw();
  OnGl([&] {
    auto& c = *plugin_->context();
    EXPECT_NE(canvas()->FindAnimation(c.adon_output_animations.at(id)), nullptr);
    EXPECT_EQ(canvas()->engine()->running_count(), 3u);
  });
}

// Add-ons (layer 1) are drawn over watermarks (layer 2) over the camera,
// also when the output is mirrored (the camera picture only).
TEST_F(RenderAdonsTest, OverlayLayersStackInOrder) {
  Start();
  const std::string dir = MakeFolder("stack");
  const std::string png = dir + "/mark.png";
  ASSERT_TRUE(WritePng(TwoHalves(32, 16, kMagenta, kMagenta), 32, 16, png));
  auto mark = std::make_shared<RenderAddWatermarkReq>();
  mark->path = png;
  // The mark covers 0.125 to 0.375 across and the narrower add-on 0.1875 to 0.3125, so x = 0.25
  // tests the add-on and x = 0.15 the mark beside it.
  mark->x = 0.25f, mark->y = 0.25f, mark->w = 0.25f, mark->h = 0.25f;
  ASSERT_EQ(plugin_->AddWatermark(mark), 0);
  int32_t id = 0;
  ASSERT_EQ(plugin_->AddDynamicAdons(Request(dir, 0.25f, 0.25f, 0.125f), &id), 0);
  // I420 output, then pixel buffers for the hardware encoder (their output
  // view turns the picture over).
  for (int format : {I420, ARGB}) {
    if (format == ARGB) plugin_->PluginMsgProcess(std::make_shared<ExEventMsg>(4, 1, 3, 0, 0, 0, 0, "", ""));
    for (bool mirrored : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " mirrored " << mirrored);
      // Four frames are drawn in all, 100 to 400 ms after the add-on's start, so its red first
      // picture is due in each of them. A fifth Draw() would reach 500 ms and the green one.
      const Picture out = Draw();
      ASSERT_FALSE(out.rgba.empty());
      EXPECT_TRUE(Near(out.At(0.25f, 0.25f), scene_test::kRed));  // the add-on's first picture
      EXPECT_TRUE(Near(out.At(0.15f, 0.25f), kMagenta));          // the watermark around it
      EXPECT_TRUE(Near(out.At(0.25f, 0.75f), mirrored ? scene_test::kWhite : scene_test::kBlue));
      EXPECT_TRUE(Near(out.At(0.75f, 0.25f), mirrored ? scene_test::kRed : scene_test::kGreen));
      // This is a toggle: after the two rounds of a format the output is unmirrored again, as the
      // next format's first round expects.
      EXPECT_EQ(plugin_->SwitchOutputMirror(), 0);
    }
  }
}

TEST_F(RenderAdonsTest, Refusals) {
  // Set to 7 before each call so that -1 afterwards proves the call wrote it. Requests that are
  // ignored return 0 and a description that is refused returns -1, so the id is what tells success
  // from failure in both cases.
  int32_t id = 7;
  const std::string dir = MakeFolder("refused");
  EXPECT_EQ(plugin_->AddDynamicAdons(Request(dir), &id), 0);  // not initialised
  EXPECT_EQ(id, -1);
  Start();
  id = 7;
  EXPECT_EQ(plugin_->AddDynamicAdons(Request(dir + "/config.json"), &id), 0);  // a file
  EXPECT_EQ(id, -1);
  id = 7;
  EXPECT_EQ(plugin_->AddDynamicAdons(Request(dir + "/none"), &id), 0);
  EXPECT_EQ(id, -1);
  // The closing brace is left out, so this is not valid JSON.
  std::ofstream(dir + "/config.json") << "{\"n\": \"pic\", \"frameArry\": []";
  id = 7;
  EXPECT_EQ(plugin_->AddDynamicAdons(Request(dir), &id), -1);  // unparsable
  EXPECT_EQ(id, -1);
  std::ofstream(dir + "/config.json") << "{\"n\": \"pic\", \"frameArry\": [{\"pic\": 1}], \"timeArry\": []}";
  EXPECT_EQ(plugin_->AddDynamicAdons(Request(dir), &id), -1);  // refused: pictures not from 0
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(plugin_->context()->adon_configs.empty());
}

TEST_F(RenderAdonsTest, PrefixCannotLeaveTheFolder) {
  std::mutex mu;
  std::vector<std::string> decoded;
  // Records each path and then decodes as usual, so the add-ons behave normally. It is installed
  // before the first request, which means a read made for the refused add-on would be recorded
  // too.
  FramesAnimation::SetDecoderForTesting([&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    decoded.push_back(path);
    return PngReader::Read(path);
  });
  Start();
  // With this prefix the first picture's path becomes the folder plus /../outside0.png. That file
  // is written below, so the refusal cannot be put down to a missing picture.
  const std::string dir = MakeFolder("inside", 20, 10, "../outside");
  // The picture the prefix points at, beside the folder.
  ASSERT_TRUE(WritePng(TwoHalves(20, 10, kMagenta, kMagenta), 20, 10, dir + "/../outside0.png"));
  int32_t id = 0;
  EXPECT_EQ(plugin_->AddDynamicAdons(Request(dir), &id), -1);
  EXPECT_EQ(id, -1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Near(Draw().At(0.75f, 0.25f), kMagenta));
  // A good add-on decodes only its own pictures.
  ASSERT_EQ(plugin_->AddDynamicAdons(Request(MakeFolder("good")), &id), 0);
  for (int i = 0; i < 3; ++i) Draw();
  std::lock_guard<std::mutex> lock(mu);
  // Without any recorded path the loop below would pass without checking anything.
  ASSERT_FALSE(decoded.empty());
  for (const std::string& path : decoded) {
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
    EXPECT_EQ(path.find("outside"), std::string::npos) << path;
  }
}

// Mixed streams.

TEST_F(RenderRequestsTest, MixedStreamInItsRectangle) {
  Start();
  RenderMixFlowReq req;
  req.format = I420;
  req.width = 64, req.height = 32;
  // Here x and y are the rectangle's corner, unlike a watermark's, whose x and y are its centre.
  req.x = 0.5f, req.y = 0.0f, req.w = 0.25f, req.h = 0.25f;  // top, origin top left
  int32_t id = 0;
  ASSERT_EQ(plugin_->CreateRenderMixFlowView(req, &id), 0);
  ASSERT_GT(id, camera_view_);
  // Not adjusted: the width follows the picture's shape, 64x32 at 0.25 high.
  const MixFlowRecord record = plugin_->context()->mix_by_view.at(id);
  // 0.25 of the height is 16 pixels; at 2:1 that is 32 pixels wide, or 0.25 of 128.
  EXPECT_FLOAT_EQ(record.w, 0.25f);
  // 1 - y - h = 1 - 0 - 0.25: the record counts from the bottom, the request from the top.
  EXPECT_FLOAT_EQ(record.y, 0.75f);  // origin bottom left
  EXPECT_EQ(record.layer_id, 11);
  ASSERT_EQ(plugin_->MixFlowVisible({true, id, 0.5f, 0.0f, 0.25f, 0.25f}), 0);
  std::shared_ptr<lynx::VideoFrame> mix(QuadrantI420(64, 32, 64));
  // The stream id says which view the frame belongs to.
  mix->stream_id_ = static_cast<uint32_t>(id);
  mix->pts_ = now_;
  // Feeding a mixed stream only hands its picture over here, since the camera is the main source;
  // the camera frame in Draw() makes the output.
  EXPECT_EQ(Feed(mix), 0);
  Picture out = Draw();
  EXPECT_TRUE(QuadrantsIn(out, 0.5f, 0.0f, 0.25f, 0.25f));
  EXPECT_TRUE(QuadrantsIn(Preview(), 0.5f, 0.0f, 0.25f, 0.25f));
  EXPECT_TRUE(Near(out.At(0.25f, 0.75f), scene_test::kBlue));  // the camera around it

  // Mirrored and back.
  EXPECT_EQ(plugin_->MixFlowMirror(id), 0);
  // MixFlowMirror() toggles, so a second call restores the picture.
  EXPECT_TRUE(QuadrantsIn(Draw(), 0.5f, 0.0f, 0.25f, 0.25f, true));
  EXPECT_EQ(plugin_->MixFlowMirror(id), 0);
  EXPECT_TRUE(QuadrantsIn(Draw(), 0.5f, 0.0f, 0.25f, 0.25f));

  // Moved; a view without a record answers -1.
  EXPECT_EQ(plugin_->MixFlowPosChange(id, 0.0f, 0.5f, 0.25f, 0.25f), 0);
  EXPECT_TRUE(QuadrantsIn(Draw(), 0.0f, 0.5f, 0.25f, 0.25f));
  EXPECT_EQ(plugin_->MixFlowPosChange(id + 1, 0, 0, 1, 1), -1);

  // A stream whose rows grow longer: the picture keeps its right edge.
  std::shared_ptr<lynx::VideoFrame> padded(QuadrantI420(64, 32, 96));
  padded->stream_id_ = static_cast<uint32_t>(id);
  padded->pts_ = now_;
  Feed(padded);
  out = Draw();
  EXPECT_TRUE(QuadrantsIn(out, 0.0f, 0.5f, 0.25f, 0.25f));
  // x = 0.245 is in the last pixel column of the rectangle, which ends at 0.25. Dark padding drawn
  // into the picture would show here first; the wider tolerance allows for filtering at the edge.
  EXPECT_TRUE(Near(out.At(0.245f, 0.55f), scene_test::kGreen, 60));

  // A preview of this stream alone.
  ASSERT_EQ(plugin_->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), id), 0);
  Draw();
  EXPECT_TRUE(QuadrantsIn(Preview(), 0.0f, 0.0f, 1.0f, 1.0f));
  ASSERT_EQ(plugin_->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), 0), 0);
  Draw();
  EXPECT_TRUE(QuadrantsIn(Preview(), 0.0f, 0.5f, 0.25f, 0.25f));

  // Hidden, then gone with its records.
  ASSERT_EQ(plugin_->MixFlowVisible({false, id, 0.0f, 0.5f, 0.25f, 0.25f}), 0);
  // At this point the stream showed its red quadrant, so blue proves that the camera is seen
  // again.
  EXPECT_TRUE(Near(Draw().At(0.05f, 0.55f), scene_test::kBlue));
  ASSERT_EQ(plugin_->DestroyRenderMixFlowView(id), 0);
  Draw();
  EXPECT_TRUE(plugin_->context()->mix_by_view.empty());
  EXPECT_TRUE(plugin_->context()->mix_by_layer.empty());
  OnGl([&] {
    EXPECT_EQ(canvas()->FindView(id), nullptr);
    EXPECT_EQ(canvas()->Layer(11), nullptr);
  });
  EXPECT_EQ(plugin_->MixFlowPosChange(id, 0, 0, 1, 1), -1);
}

TEST_F(RenderRequestsTest, CameraMovesAndTextureFormatsMakeAdaptViews) {
  Start();
  // View id 0 addresses the camera here, without a mixed stream's record.
  EXPECT_EQ(plugin_->MixFlowPosChange(0, 0.5f, 0.5f, 0.5f, 0.5f), 0);
  EXPECT_TRUE(QuadrantsIn(Draw(), 0.5f, 0.5f, 0.5f, 0.5f));
  // A square stream keeps its shape in the 2:1 output: adjusted by its
  // height (0.5 of the width is 1.0 of the height), else by its width.
  for (bool adjust : {true, false}) {
    RenderMixFlowReq req;
    req.format = I420;
    req.width = req.height = 64;
    req.x = 0.1f, req.y = 0.2f, req.w = req.h = 0.5f;
    req.adjust = adjust;
    int32_t id = 0;
    ASSERT_EQ(plugin_->CreateRenderMixFlowView(req, &id), 0);
    const MixFlowRecord& r = plugin_->context()->mix_by_view.at(id);
    // Adjusted, w stays 0.5, which is 64 pixels, and a square of 64 fills the height: 1.0.
    // Otherwise h stays 0.5, which is 32 pixels, and the width becomes 32 / 128 = 0.25.
    EXPECT_FLOAT_EQ(r.w, adjust ? 0.5f : 0.25f);
    EXPECT_FLOAT_EQ(r.h, adjust ? 1.0f : 0.5f);
    EXPECT_FLOAT_EQ(r.x, 0.1f);
    // The adjusted height is used, so y can leave the picture: 1 - 0.2 - 1.0 = -0.2 in the first
    // case, 0.3 in the second.
    EXPECT_FLOAT_EQ(r.y, 1.0f - 0.2f - r.h);
    EXPECT_EQ(plugin_->DestroyRenderMixFlowView(id), 0);
  }
  for (int32_t format : {static_cast<int32_t>(TEXTURE_2D), static_cast<int32_t>(TEXTURE_OES)}) {
    RenderMixFlowReq req;
    req.format = format;
    req.width = 64, req.height = 32;
    req.w = req.h = 0.5f;
    req.adjust = true;
    int32_t id = 0;
    ASSERT_EQ(plugin_->CreateRenderMixFlowView(req, &id), 0);
    OnGl([&] {
      auto view = std::dynamic_pointer_cast<AdaptView>(canvas()->FindView(id));
      ASSERT_NE(view, nullptr) << format;
      // Both texture formats get an AdaptView, but only TEXTURE_2D has preview() set.
      EXPECT_EQ(view->preview(), format == TEXTURE_2D);
    });
  }
  // Not initialised: no view.
  plugin_->Destroy();
  int32_t id = 5;
  EXPECT_EQ(plugin_->CreateRenderMixFlowView(RenderMixFlowReq(), &id), 0);
  EXPECT_EQ(id, -1);
}

TEST_F(RenderRequestsTest, MainStreamDrivesDrawing) {
  Start();
  RenderMixFlowReq req;
  req.format = I420;
  req.width = 64, req.height = 32;
  req.w = req.h = 0.5f;
  req.main = true;
  int32_t id = 0;
  ASSERT_EQ(plugin_->CreateRenderMixFlowView(req, &id), 0);
  ASSERT_EQ(plugin_->MixFlowVisible({true, id, 0.0f, 0.0f, 0.5f, 0.5f}), 0);
  EXPECT_EQ(plugin_->context()->main_source_mode, 2);
  EXPECT_EQ(plugin_->context()->main_view_id, id);
  auto& monitor = plugin_->GetTaskQueue()->monitor();
  // The result is dropped on purpose: reading the counter sets its baseline, so the next read
  // covers just the frames fed below.
  monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal);
  // Camera frames are handed over but draw nothing.
  const int presents = layer_->present_count();
  // The camera frame is accepted, but with no output frame the sink stays empty and Draw() returns
  // an empty picture.
  EXPECT_TRUE(Draw().rgba.empty());
  EXPECT_EQ(layer_->present_count(), presents);
  // The main stream's frames are paced and drawn: 25 ms apart, one of two.
  int drawn = 0;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<lynx::VideoFrame> mix(QuadrantI420(64, 32, 64));
    mix->stream_id_ = static_cast<uint32_t>(id);
    // The clock moves first and the frame gets the new time, giving frames at 25, 50, 75 and 100
    // ms. At 40 ms a frame not all of them are due, and two of the four are drawn.
    mix->pts_ = now_ += 25 * kMs;
    Feed(mix);
    auto frames = sink_->Take();
    drawn += static_cast<int>(frames.size());
    if (!frames.empty()) {
      EXPECT_TRUE(QuadrantsIn(FromI420(*frames.back()), 0.0f, 0.0f, 0.5f, 0.5f));
    }
  }
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal), 2);
  // Hidden: the camera is the main source again.
  ASSERT_EQ(plugin_->MixFlowVisible({false, id, 0.0f, 0.0f, 0.5f, 0.5f}), 0);
  EXPECT_EQ(plugin_->context()->main_source_mode, 0);
  EXPECT_FALSE(Draw().rgba.empty());

  // A main stream's view goes with the canvas: after a new start the camera
  // drives the drawing.
  ASSERT_EQ(plugin_->CreateRenderMixFlowView(req, &id), 0);
  EXPECT_EQ(plugin_->context()->main_source_mode, 2);
  // The same order as in TearDown(), done by hand so that Start() can run again on the same
  // plugin.
  plugin_->GetTaskQueue()->ClearDataTasks();
  plugin_->Destroy();
  plugin_->DestroyDisplayWindow();
  plugin_->DetachGLContext();
  Start();
  // Records left over from the old canvas would name views that no longer exist and keep the
  // camera from driving the drawing.
  EXPECT_TRUE(plugin_->context()->mix_by_view.empty());
  EXPECT_EQ(plugin_->context()->main_source_mode, 0);
  EXPECT_FALSE(Draw().rgba.empty());
}

// Texture frames.

TEST_F(RenderRequestsTest, TextureFramesOnTheirView) {
  Start();
  int32_t texture = 0;
  ASSERT_EQ(plugin_->CreateTexture(TEXTURE_2D, &texture), 0);
  ASSERT_GT(texture, 0);
  // Filled upright the GL way: top row at t = 1.
  OnGl([&] {
    const std::vector<uint8_t> picture = scene_test::Picture();
    // scratch is declared outside the call because the returned rows may lie in it; it has to live
    // until glTexImage2D has copied them.
    std::vector<uint8_t> scratch;
    const uint8_t* rows = plat::FrameRowsForTexture(picture.data(), scene_test::kWidth * 4, scene_test::kHeight,
                                                    &scratch);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, scene_test::kWidth, scene_test::kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rows);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  RenderMixFlowReq req;
  req.texture_id = texture;
  req.format = TEXTURE_2D;
  req.width = scene_test::kWidth, req.height = scene_test::kHeight;
  req.w = req.h = 0.5f;
  int32_t id = 0;
  ASSERT_EQ(plugin_->CreateRenderMixFlowView(req, &id), 0);
  ASSERT_EQ(plugin_->MixFlowVisible({true, id, 0.5f, 0.5f, 0.5f, 0.5f}), 0);
  // The custom input's texture frame: handed to its view by the texture update.
  auto frame = std::make_shared<lynx::VideoFrame>(static_cast<unsigned>(texture), scene_test::kWidth,
                                                  scene_test::kHeight, TEXTURE_2D, now_.load());
  frame->is_texture_input_ = true;
  frame->stream_id_ = static_cast<uint32_t>(id);
  EXPECT_EQ(Feed(frame), 0);
  // The texture update is queued by the feed, so the view is checked only after the flush.
  plugin_->GetTaskQueue()->Flush(true, false);
  OnGl([&] {
    auto view = std::dynamic_pointer_cast<AdaptView>(canvas()->FindView(id));
    ASSERT_NE(view, nullptr);
    // The view draws from the given texture itself, not from a copy, so the texture must exist as
    // long as the view uses it.
    EXPECT_EQ(view->texture_set().texture(0), static_cast<GLuint>(texture));
    EXPECT_TRUE(view->preview());
  });
  const Picture out = Draw();
  EXPECT_TRUE(QuadrantsIn(out, 0.5f, 0.5f, 0.5f, 0.5f));
  EXPECT_TRUE(QuadrantsIn(Preview(), 0.5f, 0.5f, 0.5f, 0.5f));

  // Nothing changes while paused.
  int32_t other = 0;
  ASSERT_EQ(plugin_->CreateTexture(TEXTURE_2D, &other), 0);
  plugin_->SetPushPaused(true);
  auto paused = std::make_shared<lynx::VideoFrame>(static_cast<unsigned>(other), 8, 8, TEXTURE_2D, now_.load());
  paused->stream_id_ = static_cast<uint32_t>(id);
  // The call still answers 0 while paused; that the frame was ignored shows in the view's
  // unchanged texture.
  ASSERT_EQ(plugin_->UpdateTextureFrame(paused), 0);
  plugin_->GetTaskQueue()->Flush(true, false);
  OnGl([&] {
    auto view = std::dynamic_pointer_cast<AdaptView>(canvas()->FindView(id));
    EXPECT_EQ(view->texture_set().texture(0), static_cast<GLuint>(texture));
  });
  plugin_->SetPushPaused(false);

  // A missing frame is reported.
  ASSERT_EQ(plugin_->UpdateTextureFrame(nullptr), 0);
  plugin_->GetTaskQueue()->Flush(true, false);
  EXPECT_EQ(Count(kRenderTextureNoFrameEvent), 1);
  plugin_->DestroyTexture(other);
  plugin_->DestroyTexture(texture);
}

// A cancelled animation that leaves later must not take the entry of a newer
// animation under its id.
TEST_F(RenderRequestsTest, CancelledAnimationLeavesANewerOneAlone) {
  Start();
  // The whole sequence is one task on the queue, so no frame can be prepared between the cancel
  // and the second start and let the cancelled animation go too early.
  OnGl([&] {
    Canvas* c = canvas();
    for (int32_t view : {40, 41}) {
      auto create = std::make_unique<RenderOperation>(op_type::kCreateImage, 0);
      create->object_id = view;
      create->layer_id = 1;
      c->HandleOperation(create);
    }
    auto start = [&](int32_t view) {
      auto op = std::make_unique<RenderOperation>(op_type::kFramesAnimation, view, FramesPayload{});
      // 500 is the animation's id, shared on purpose by both animations; the view they act on, 40
      // or 41, is passed to the constructor.
      op->object_id = 500;
      op->duration = 1000000;
      c->HandleOperation(op);
    };
    start(40);
    auto cancel = std::make_unique<RenderOperation>(op_type::kCancelViewAnimation, 40);
    cancel->object_id = 500;
    c->HandleOperation(cancel);
    start(41);  // before the engine has let the cancelled one go
    // Held by the test so that the last check compares against this very animation and not merely
    // that some entry exists under 500.
    auto newer = c->FindAnimation(500);
    ASSERT_NE(newer, nullptr);
    c->prepareRender(now_.load());  // the cancelled animation is destroyed here
    EXPECT_EQ(c->FindAnimation(500), newer);
  });
}

}  // namespace
}  // namespace avcore
