/*
 * These tests run a real canvas plugin and a small sink plugin under one MicroCoreHandler and
 * judge the canvas by what reaches the sink. The fixture's Start attaches the GL context,
 * initialises the canvas and links the two; Feed then runs DataProcess on the canvas queue and
 * blocks until it returns. Sent frames cross to the sink, whose Take and Received flush its queue
 * before they read. ToRgba turns both output formats into plain RGBA rows, so that one picture
 * check serves for I420 and ARGB. State of the canvas is read through OnQueue, because it belongs
 * to the queue thread, and the rate of its drop log follows a clock that the test moves by hand.
 */
#include "render/video_canvas_plugin.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "platform/gl/gl.h"
#include "render/render_test_util.h"
#include "render/scene_test_util.h"

namespace avcore {
namespace {

using testing_util::LogCapture;

// Keeps the frames the canvas sends, or drops each at once.
class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner) : PluginInterface(owner, 5, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  // Runs while the test thread may be reading the same fields, so everything it records is written
  // under mu.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    std::lock_guard<std::mutex> lock(mu);
    ++received;
    // An ARGB frame has its picture in the pixel buffer alone, so one without a buffer counts as
    // empty, as does data that is no video frame.
    if (!frame || (frame->format_ == ARGB && !frame->pixel_buffer_)) ++empty;
    // The sizes are noted before the frame is moved into the list below, since the pointer is null
    // after the move.
    if (frame && frame->pixel_buffer_) {
      sizes.push_back({frame->width_, frame->height_, static_cast<int>(frame->pixel_buffer_->width()),
                       static_cast<int>(frame->pixel_buffer_->height())});
    }
    // With keep off, this reference ends on return, which lets a pixel buffer go back to its pool
    // at once.
    if (keep) frames.push_back(std::move(frame));
    return 0;
  }
  std::vector<std::shared_ptr<lynx::VideoFrame>> Take() {
    // The flush comes before the lock: DataProcess takes the same mutex, so waiting for the queue
    // with it held could block forever.
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    auto out = std::move(frames);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly for
    // the next round.
    frames.clear();
    return out;
  }
  // Counts frames that were dropped at once as well as kept ones, and Take does not reset it.
  int Received() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::mutex mu;
  bool keep = true;
  int received = 0;
  // Stays 0 as long as the canvas sends nothing without a picture behind it.
  int empty = 0;
  // Frame size and pixel-buffer size of each pixel-buffer frame.
  std::vector<std::array<int, 4>> sizes;
  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
};

// Lines of WARNING severity and above.
class WarningCapture : public rtc::LogSink {
 public:
  WarningCapture() : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_WARNING);
  }
  // Unregisters before lines_ and mu_ are destroyed, so that no later log line reaches a dead
  // sink.
  ~WarningCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    // Adds one for each line that holds the text, however often the text occurs within that line.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// RGBA rows top first of a frame the canvas sent.
std::vector<uint8_t> ToRgba(const lynx::VideoFrame& f) {
  // Four bytes a pixel without row padding: 64x32 gives 8192 bytes.
  std::vector<uint8_t> rgba(static_cast<size_t>(f.width_) * f.height_ * 4);
  if (f.format_ == ARGB) {
    plat::PixelBuffer* b = f.pixel_buffer_;
    // The base address of a pixel buffer may be read by the CPU only between lock and unlock.
    b->LockBaseAddress(plat::kLockReadOnly);
    for (int y = 0; y < f.height_; ++y) {
      // Rows are found by BytesPerRow and not by width * 4, because a buffer may pad its rows.
      const uint8_t* row = b->BaseAddress() + y * b->BytesPerRow();
      for (int x = 0; x < f.width_; ++x) {
        uint8_t* d = &rgba[(static_cast<size_t>(y) * f.width_ + x) * 4];
        // The buffer holds blue, green, red, alpha in memory, so bytes 2, 1, 0 become R, G, B.
        // Alpha is set to 255 and takes no part in the comparison.
        d[0] = row[x * 4 + 2], d[1] = row[x * 4 + 1], d[2] = row[x * 4 + 0], d[3] = 255;
      }
    }
    b->UnlockBaseAddress(plat::kLockReadOnly);
  } else {
    const uint8_t* y = f.data_;
    // The planes follow each other without gaps: at 64x32, U starts at byte 2048 and V at 2560.
    // This holds for even sizes with strides equal to the plane widths.
    const uint8_t* u = y + f.width_ * f.height_;
    // libyuv names its formats by the little-endian word, so its ABGR output lies in memory as R,
    // G, B, A, the same order as in the ARGB branch.
    const uint8_t* v = u + f.width_ * f.height_ / 4;
    // The matrix the read-back's conversion used (BT.601, limited range).
    libyuv::I420ToABGR(y, f.strides_[0], u, f.strides_[1], v, f.strides_[2], rgba.data(),
                       f.width_ * 4, f.width_, f.height_);
  }
  return rgba;
}

// Owns the handler, the canvas and the sink of one test. Helpers that touch the canvas hop to its
// queue and block, so a test body can be written as if it were single-threaded.
class VideoCanvasPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    plugin_ = std::make_shared<VideoCanvasPlugin>(core_.get(), 7);
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<SinkPlugin>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
    // The lambda reads the fixture's atomic on the canvas queue while the test advances it from
    // its own thread.
    plugin_->SetClockForTesting([this] { return now_ms_.load(); });
  }
  void TearDown() override {
    // Links go first, so nothing more is sent to the sink while the canvas is taken down.
    core_->UnlinkAll();
    if (plugin_) {
      plugin_->GetTaskQueue()->ClearDataTasks();
      plugin_->Uninit();
      // Must come before CommonUninit, because the detach needs the canvas queue to run on. A test
      // that already destroyed its canvas skips this block through the null check.
      plugin_->DetachGLContext();
      plugin_->CommonUninit();
    }
    sink_->CommonUninit();
    // Both plugins hold a raw pointer to the handler, so they go before it does.
    plugin_.reset();
    sink_.reset();
    core_.reset();
  }
  // The engine's push start.
  void Start(int format, int width, int height, bool link = true) {
    ASSERT_NE(plugin_->AttachGLContext(0), nullptr);
    ASSERT_EQ(plugin_->Initial(0, format, width, height), 0);
    if (link) Link();
  }
  void Link() {
    ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    // Waits for work queued on the canvas, so that the link is in place before the first Feed.
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  // The blocking call makes it right to capture rc and data by reference, and the result is that
  // of DataProcess itself.
  int Feed(std::shared_ptr<PluginData> data) {
    int rc = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { rc = plugin_->DataProcess(data, nullptr); });
    return rc;
  }
  int Feed(int64_t pts, lynx::VideoFrame* raw = nullptr) {
    // A raw frame passes into the shared pointer here, so the caller must not delete it. Null
    // stands for the standard test picture.
    std::shared_ptr<lynx::VideoFrame> frame(raw ? raw : scene_test::I420Frame());
    frame->pts_ = pts;
    return Feed(std::shared_ptr<PluginData>(frame));
  }
  // Consumed and dropped video frames since the last call.
  std::pair<int64_t, int64_t> Counted() {
    auto& monitor = plugin_->GetTaskQueue()->monitor();
    // Reading a delta also starts the next one, which is why tests call Counted once and ignore
    // the result before the frames they want to count.
    return {monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateNormal),
            monitor->GetIndexedDelta(kMonitorVideo, kConsumeStateRejected)};
  }
  // T has to be spelled out by the caller, since it cannot be deduced from a lambda. The value
  // starts zeroed, so a task that did not run gives 0 or null.
  template <typename T>
  T OnQueue(const std::function<T()>& read) {
    T value{};
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { value = read(); });
    return value;
  }

  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<VideoCanvasPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
  // Starts well above 0 and moves only when a test adds to it.
  std::atomic<int64_t> now_ms_{5000};
};

TEST_F(VideoCanvasPluginTest, NamesItsQueueAndTag) {
  EXPECT_EQ(plugin_->GetTaskQueue()->name(), "VideoCanvas7_tid");
  EXPECT_EQ(plugin_->tag(), "vca");
  EXPECT_EQ(plugin_->id(), 7u);
}

TEST_F(VideoCanvasPluginTest, I420FrameLayoutAndFields) {
  LogCapture log;
  Start(I420, 640, 360);
  EXPECT_EQ(log.Count("create gl context="), 1);
  EXPECT_EQ(log.Count("attach gl context="), 1);
  EXPECT_EQ(log.Count("init width=640, height=360, api.level=0 pixel.fmt=5"), 1);
  // Clears what the counters gathered so far, so the pair checked after the frame is that frame's
  // alone.
  Counted();
  ASSERT_EQ(Feed(123456), 0);
  EXPECT_EQ(Counted(), std::make_pair(int64_t{1}, int64_t{0}));
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  const lynx::VideoFrame& f = *frames[0];
  EXPECT_EQ(f.format_, I420);
  EXPECT_EQ(f.width_, 640);
  EXPECT_EQ(f.height_, 360);
  EXPECT_EQ(f.strides_[0], 640);
  EXPECT_EQ(f.strides_[1], 320);
  EXPECT_EQ(f.strides_[2], 320);
  EXPECT_EQ(f.strides_[3], 0);
  EXPECT_EQ(f.size_, 345600);
  // Y, then U at 230400 and V at 288000 bytes into the block.
  EXPECT_EQ(f.plane_sizes_[0], 230400);
  EXPECT_EQ(f.plane_sizes_[1], 57600);
  EXPECT_EQ(f.plane_sizes_[2], 57600);
  ASSERT_NE(f.data_, nullptr);
  EXPECT_EQ(f.pixel_buffer_, nullptr);
  EXPECT_EQ(f.pts_, 123456);
  EXPECT_EQ(f.rotation_, 0);
  EXPECT_EQ(f.capture_ms_, 0);
  EXPECT_EQ(f.stream_id_, 0u);
  EXPECT_EQ(f.source_plugin_id_, 0u);
  EXPECT_EQ(f.kind_, 1u);
  // The planes really lie there: the picture reads back whole from them.
  EXPECT_TRUE(scene_test::Upright(ToRgba(f), 640, 360, false));
}

TEST_F(VideoCanvasPluginTest, PixelBufferFrameGoesBackToThePool) {
  Start(ARGB, 640, 360);
  ASSERT_EQ(Feed(77), 0);
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  const lynx::VideoFrame& f = *frames[0];
  EXPECT_EQ(f.format_, ARGB);
  EXPECT_EQ(f.data_, nullptr);
  ASSERT_NE(f.pixel_buffer_, nullptr);
  // The stride of a pixel-buffer frame is in pixels: a row of 2560 bytes gives 640.
  EXPECT_EQ(f.strides_[0], static_cast<int>(f.pixel_buffer_->BytesPerRow() / 4));
  EXPECT_EQ(f.strides_[1], 0);
  EXPECT_EQ(f.strides_[2], 0);
  EXPECT_EQ(f.strides_[3], 0);
  EXPECT_EQ(f.pts_, 77);
  EXPECT_EQ(f.capture_ms_, 0);
  EXPECT_EQ(f.kind_, 1u);
  // Kept as a bare address for comparison; the frame that owned the buffer is dropped on the next
  // line.
  plat::PixelBuffer* buffer = f.pixel_buffer_;
  frames.clear();
  // Both buffers of the pool turn: the dropped ones come back.
  std::vector<plat::PixelBuffer*> seen;
  // Each frame is let go at the end of its round, before the next is fed, so the pool has a free
  // buffer every time and its first one must turn up again.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Feed(100 + i), 0);
    auto next = sink_->Take();
    ASSERT_EQ(next.size(), 1u) << i;
    seen.push_back(next[0]->pixel_buffer_);
  }
  EXPECT_EQ(OnQueue<int64_t>([&] { return plugin_->no_buffer_drops(); }), 0);
  int reused = 0;
  for (auto* b : seen) reused += b == buffer;
  EXPECT_GE(reused, 1);
}

// Both formats come out upright and as drawn, left to right, with the
// colours of the picture: the application's pictures are not mirrored.
class VideoCanvasPictureTest : public VideoCanvasPluginTest,
                               public ::testing::WithParamInterface<int> {};

TEST_P(VideoCanvasPictureTest, UprightUnmirroredWithItsColours) {
  using scene_test::kHeight;
  using scene_test::kWidth;
  Start(GetParam(), kWidth, kHeight);
  // More than one frame, because a turn applied again per frame instead of once per view would
  // show in the second picture.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Feed(i), 0);
    auto frames = sink_->Take();
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<uint8_t> rgba = ToRgba(*frames[0]);
    EXPECT_TRUE(scene_test::Upright(rgba, kWidth, kHeight, false)) << "frame " << i;
    // Patch centres within 8 of the picture's colours.
    const struct {
      float fx, fy;
      scene_test::Rgb want;
    } patches[] = {{0.25f, 0.3f, scene_test::kRed},
                   {0.75f, 0.3f, scene_test::kGreen},
                   {0.25f, 0.75f, scene_test::kBlue},
                   {0.75f, 0.75f, scene_test::kWhite}};
    for (const auto& p : patches) {
      const scene_test::Rgb got = scene_test::Probe(rgba, kWidth, kHeight, p.fx, p.fy, false);
      EXPECT_NEAR(got.r, p.want.r, 8) << p.fx << "," << p.fy;
      EXPECT_NEAR(got.g, p.want.g, 8) << p.fx << "," << p.fy;
      EXPECT_NEAR(got.b, p.want.b, 8) << p.fx << "," << p.fy;
    }
  }
  // The horizontal sign of the view stays positive, which is what leaves left and right as they
  // were.
  EXPECT_EQ(OnQueue<float>([&] { return plugin_->video_view()->sign()[0]; }), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoCanvasPictureTest, ::testing::Values(I420, ARGB),
                         [](const auto& info) { return info.param == ARGB ? "ARGB" : "I420"; });

TEST_F(VideoCanvasPluginTest, NewOutputSizeRemakesTheTarget) {
  LogCapture log;
  Start(I420, 640, 360);
  ASSERT_EQ(Feed(1), 0);
  ASSERT_EQ(Feed(2), 0);
  RenderTargetiOS* first = OnQueue<RenderTargetiOS*>([&] { return plugin_->render_target(); });
  // The stride is asked for when a target is made and not per frame, so two frames of one size
  // give one read.
  EXPECT_EQ(OnQueue<int64_t>([&] { return plugin_->stride_reads(); }), 1);
  plugin_->SetOutputResolution(1280, 720);
  EXPECT_EQ(log.Count("set output width=1280, height=720 "), 1);
  // The new size is taken up by this frame: the target is remade before it is drawn, which brings
  // the second stride read.
  ASSERT_EQ(Feed(3), 0);
  EXPECT_EQ(OnQueue<int32_t>([&] { return plugin_->target_width(); }), 1280);
  EXPECT_EQ(OnQueue<int32_t>([&] { return plugin_->target_height(); }), 720);
  EXPECT_EQ(OnQueue<int32_t>([&] { return plugin_->render_target()->width(); }), 1280);
  EXPECT_EQ(OnQueue<int64_t>([&] { return plugin_->stride_reads(); }), 2);
  EXPECT_EQ(OnQueue<int32_t>([&] { return plugin_->stride(); }), 1280);
  (void)first;
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]->width_, 640);
  EXPECT_EQ(frames[2]->width_, 1280);
  EXPECT_EQ(frames[2]->height_, 720);
  // Half of 1280: the chroma strides follow the new size too.
  EXPECT_EQ(frames[2]->strides_[1], 640);
  // The same view draws the new size whole.
  EXPECT_TRUE(scene_test::Upright(ToRgba(*frames[2]), 1280, 720, false));
}

// A frame whose rows are longer than its width moves the view's right edge;
// the same view draws it whole, and the plain frame after it again.
TEST_F(VideoCanvasPluginTest, AnotherLineSizeKeepsThePicture) {
  using scene_test::kHeight;
  using scene_test::kWidth;
  Start(I420, kWidth, kHeight);
  std::unique_ptr<lynx::VideoFrame> plain(scene_test::I420Frame());
  const int pad = kWidth;  // half of each row is padding
  // Each row is twice as long as its picture part, for the chroma planes as well: a width of 64
  // gives strides of 128, 64 and 64.
  const int strides[4] = {kWidth + pad, (kWidth + pad) / 2, (kWidth + pad) / 2, 0};
  auto* padded = new lynx::VideoFrame(kWidth, kHeight, strides, I420, 0, 0);
  // The padding is zeroed and so differs from the picture. A view that took the row length for the
  // width would squeeze the picture into the left half and show the padding beside it.
  std::memset(padded->data_, 0, static_cast<size_t>(padded->size_));
  const uint8_t* src = plain->data_;
  uint8_t* dst = padded->data_;
  const int src_strides[3] = {kWidth, kWidth / 2, kWidth / 2};
  const int rows[3] = {kHeight, kHeight / 2, kHeight / 2};
  for (int p = 0; p < 3; ++p) {
    // Rows are copied one by one because the strides differ: the source is packed and the target
    // skips its padding after each row.
    for (int r = 0; r < rows[p]; ++r) std::memcpy(dst + r * strides[p], src + r * src_strides[p], src_strides[p]);
    src += src_strides[p] * rows[p];
    // The target moves on by the padded plane size and the source by the packed one, so both stand
    // at the start of the next plane.
    dst += padded->plane_sizes_[p];
  }
  ASSERT_EQ(Feed(1), 0);
  // The frame passes to Feed, which owns it from here.
  ASSERT_EQ(Feed(2, padded), 0);
  ASSERT_EQ(Feed(3), 0);
  VideoView* view = OnQueue<VideoView*>([&] { return plugin_->video_view(); });
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_TRUE(scene_test::Upright(ToRgba(*f), kWidth, kHeight, false)) << f->pts_;
  }
  EXPECT_EQ(OnQueue<VideoView*>([&] { return plugin_->video_view(); }), view);
}

// A caller's frame with negative line sizes is consumed without an upload;
// the picture before it stays and the next good frame draws normally.
TEST_F(VideoCanvasPluginTest, NegativeLineSizeIsNotUploaded) {
  using scene_test::kHeight;
  using scene_test::kWidth;
  Start(I420, kWidth, kHeight);
  ASSERT_EQ(Feed(1), 0);
  const int strides[4] = {-kWidth, -kWidth / 2, -kWidth / 2, 0};
  // An I420 picture takes one and a half bytes a pixel: 64x32 gives 3072.
  const int32_t bytes = kWidth * kHeight * 3 / 2;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  // 0x80 in all three planes is a plain mid grey, so if this block were uploaded the picture check
  // below would fail.
  std::memset(block, 0x80, static_cast<size_t>(bytes));
  EXPECT_EQ(Feed(2, new lynx::VideoFrame(block, bytes, kWidth, kHeight, strides, I420, 2, 0)), 0);
  ASSERT_EQ(Feed(3), 0);
  auto frames = sink_->Take();
  // The frame with negative strides still leads to a picture being sent, drawn from what was
  // uploaded before it.
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_TRUE(scene_test::Upright(ToRgba(*f), kWidth, kHeight, false)) << f->pts_;
  }
}

TEST_F(VideoCanvasPluginTest, SizeChangesFromAnotherThreadGiveWholeFrames) {
  Start(ARGB, 640, 360);
  // Kept frames would hold both pool buffers and make the canvas drop the rest.
  sink_->keep = false;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Even rounds ask for 320x180 and odd ones for 640x360, as fast as the thread can go, so
      // changes fall at arbitrary points of a frame.
      if (i % 2) {
        plugin_->SetOutputResolution(640, 360);
      } else {
        plugin_->SetOutputResolution(320, 180);
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Feed(i), 0);
    sink_->Received();  // the sink has let the frame go: the pool never runs dry
  }
  stop.store(true);
  changer.join();
  ASSERT_EQ(sink_->Received(), 30);
  std::lock_guard<std::mutex> lock(sink_->mu);
  ASSERT_EQ(sink_->sizes.size(), 30u);
  for (const auto& s : sink_->sizes) {
    // Width and height have to come from the same request. A mix such as 640x180 would mean that
    // one half of the size was read before a change and the other half after it.
    const bool big = s[0] == 640 && s[1] == 360;
    const bool small = s[0] == 320 && s[1] == 180;
    ASSERT_TRUE(big || small) << s[0] << "x" << s[1];
    // The frame's size must also match its buffer, which shows that one reading of the size served
    // for the whole frame.
    ASSERT_EQ(s[2], s[0]);
    ASSERT_EQ(s[3], s[1]);
  }
}

TEST_F(VideoCanvasPluginTest, FramesWithoutContextAreDropped) {
  Link();
  Counted();
  {
    WarningCapture log;
    // A dropped frame still returns 0; the drop shows in the log and in the rejected count.
    ASSERT_EQ(Feed(1), 0);
    EXPECT_EQ(log.Count("gl.ctx=(nil), add video frame frame="), 1);
    EXPECT_EQ(log.Count("failure, invalid param"), 1);
    EXPECT_EQ(Counted(), std::make_pair(int64_t{0}, int64_t{1}));
  }
  ASSERT_NE(plugin_->AttachGLContext(0), nullptr);
  ASSERT_EQ(plugin_->Initial(0, I420, 64, 32), 0);
  // The same canvas draws as soon as it has a context and a size, with the link made earlier.
  ASSERT_EQ(Feed(2), 0);
  EXPECT_EQ(Counted(), std::make_pair(int64_t{1}, int64_t{0}));
  plugin_->Uninit();
  {
    LogCapture log;
    WarningCapture warnings;
    plugin_->DetachGLContext();
    EXPECT_EQ(log.Count("detech gl context"), 1);
    ASSERT_EQ(Feed(3), 0);
    EXPECT_EQ(warnings.Count("gl.ctx=(nil), add video frame frame="), 1);
    EXPECT_EQ(log.Count("failure, invalid param"), 1);
    EXPECT_EQ(Counted(), std::make_pair(int64_t{0}, int64_t{1}));
  }
  // Of the three frames, the one fed between attach and detach arrived.
  EXPECT_EQ(sink_->Take().size(), 1u);
}

TEST_F(VideoCanvasPluginTest, FramesWithNothingToDrawAreConsumed) {
  Start(I420, 64, 32);
  Counted();
  // Zero strides mean that there are no rows to upload, whatever width and height say.
  const int no_strides[4] = {0, 0, 0, 0};
  const int strides[4] = {64, 32, 32, 0};
  std::shared_ptr<PluginData> frames[] = {
      std::make_shared<lynx::VideoFrame>(5u, 64, 32, TEXTURE_2D, 1),
      std::make_shared<lynx::VideoFrame>(6u, 64, 32, TEXTURE_OES, 2),
      std::make_shared<lynx::VideoFrame>(nullptr, 0, 64, 32, no_strides, I420, 3, 0),
      // Sizes without memory or buffer behind them.
      std::make_shared<lynx::VideoFrame>(nullptr, 0, 64, 32, strides, I420, 4, 0),
  };
  for (auto& f : frames) ASSERT_EQ(Feed(f), 0);
  EXPECT_EQ(Counted(), std::make_pair(int64_t{4}, int64_t{0}));
  // View, programs and target are made on the first frame that can be drawn, so after these four
  // none of them exists.
  EXPECT_EQ(OnQueue<VideoView*>([&] { return plugin_->video_view(); }), nullptr);
  EXPECT_EQ(OnQueue<ShaderRegistry*>([&] { return plugin_->shader_registry(); }), nullptr);
  EXPECT_EQ(OnQueue<RenderTargetiOS*>([&] { return plugin_->render_target(); }), nullptr);
  EXPECT_EQ(sink_->Received(), 0);
}

TEST_F(VideoCanvasPluginTest, WithoutLinksFramesAreDrawnAndReleased) {
  Start(ARGB, 64, 32, /*link=*/false);
  Counted();
  // Five frames against a pool of two: a canvas that held on to unsent frames would run dry at the
  // third.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Feed(i), 0);
  EXPECT_EQ(Counted(), std::make_pair(int64_t{5}, int64_t{0}));
  // Released at once: the pool of two never ran dry.
  EXPECT_EQ(OnQueue<int64_t>([&] { return plugin_->no_buffer_drops(); }), 0);
  EXPECT_NE(OnQueue<VideoView*>([&] { return plugin_->video_view(); }), nullptr);
  EXPECT_EQ(OnQueue<int64_t>([&] { return plugin_->stride_reads(); }), 1);
}

TEST_F(VideoCanvasPluginTest, RefusesNullAndAudioData) {
  Start(I420, 64, 32);
  EXPECT_EQ(Feed(std::shared_ptr<PluginData>()), -1);
  EXPECT_EQ(Feed(std::make_shared<PluginData>(kPluginDataRawAudio)), -1);
  // A null message is accepted with 0, unlike null data.
  EXPECT_EQ(plugin_->PluginMsgProcess(nullptr), 0);
  EXPECT_EQ(sink_->Received(), 0);
}

TEST_F(VideoCanvasPluginTest, UnlinkOfAForeignLinkChangesNothing) {
  Link();
  ASSERT_EQ(plugin_->link_count(), 1u);
  // Source and destination are swapped against the real link, so it matches no entry of the list.
  auto foreign = std::make_shared<PluginLinkInfo>(sink_, plugin_, nullptr);
  EXPECT_EQ(plugin_->OnSourceUnlink(foreign), 0);
  EXPECT_EQ(plugin_->OnSourceUnlink(nullptr), 0);
  EXPECT_EQ(plugin_->OnSourceLink(nullptr), 0);
  EXPECT_EQ(plugin_->link_count(), 1u);
  EXPECT_EQ(plugin_->OnDestLink(foreign), 0);
  EXPECT_EQ(plugin_->OnDestUnlink(foreign), 0);
  core_->UnlinkAll();
  // Waits for the unlink to be handled on the canvas queue before the count is read.
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(plugin_->link_count(), 0u);
}

TEST_F(VideoCanvasPluginTest, DetachLeavesNoGlObjectAndAttachMakesANewContext) {
  // Counts are compared with this baseline, so objects that exist outside the canvas do not
  // matter.
  const plat::GlLiveCounts before = plat::GlLiveObjects();
  Start(ARGB, 64, 32);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Feed(i), 0);
  // The returned vector dies at the end of this statement and with it the kept frames, so their
  // buffers are free before objects are counted.
  sink_->Take();
  const plat::GlLiveCounts during = plat::GlLiveObjects();
  EXPECT_EQ(during.contexts, before.contexts + 1);
  EXPECT_GE(during.texture_caches, before.texture_caches + 1);
  EXPECT_EQ(plugin_->Uninit(), 0);
  plugin_->DetachGLContext();
  const plat::GlLiveCounts after = plat::GlLiveObjects();
  EXPECT_EQ(after.contexts, before.contexts);
  EXPECT_EQ(after.texture_caches, before.texture_caches);
  EXPECT_EQ(after.cache_textures, before.cache_textures);
  EXPECT_EQ(OnQueue<TovaEAGLContext*>([&] { return plugin_->gl_context(); }), nullptr);
  // A second detach finds nothing and still logs.
  {
    LogCapture log;
    plugin_->DetachGLContext();
    EXPECT_EQ(log.Count("detech gl context"), 1);
  }
  // A new context, and drawing starts over with new objects.
  {
    LogCapture log;
    ASSERT_NE(plugin_->AttachGLContext(0), nullptr);
    EXPECT_EQ(log.Count("create gl context="), 1);
  }
  // One context more than at the start, not two: the first one is really gone.
  EXPECT_EQ(plat::GlLiveObjects().contexts, before.contexts + 1);
  ASSERT_EQ(plugin_->Initial(0, ARGB, 64, 32), 0);
  ASSERT_EQ(Feed(9), 0);
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(scene_test::Upright(ToRgba(*frames[0]), 64, 32, false));
}

// Destroyed without DetachGLContext, after its queue stopped, on a thread
// with a context of its own: with its context free it is made current here,
// and while another thread holds it (MakeCurrent fails here) a context of its
// share group is. Either way every GL object and context of the canvas goes,
// and this thread's context stays current with its objects untouched.
TEST_F(VideoCanvasPluginTest, DestroyedWithoutDetachReleasesEverything) {
  for (const bool held_elsewhere : {false, true}) {
    SCOPED_TRACE(held_elsewhere ? "context held by another thread" : "context free");
    // The first round ends with the plugin destroyed, so the second one needs a new one.
    if (!plugin_) {
      plugin_ = std::make_shared<VideoCanvasPlugin>(core_.get(), 7);
      ASSERT_EQ(plugin_->CommonInit(), 0);
    }
    const plat::GlLiveCounts before = plat::GlLiveObjects();
    Start(ARGB, 64, 32);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Feed(i), 0);
    sink_->Take();
    plat::GlContext* canvas_context = OnQueue<plat::GlContext*>(
        [&] { return plugin_->gl_context()->GetNativeContext(); });
    ASSERT_TRUE(canvas_context);
    // The queue's thread lets go of the context; another thread may take it.
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] { plat::GlContext::ClearCurrent(); });
    // The holder sets taken once it has the context, and waits on release before giving it up,
    // which keeps the context busy during the whole destruction below.
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder;
    if (held_elsewhere) {
      holder = std::thread([&] {
        EXPECT_TRUE(canvas_context->MakeCurrent());
        taken.set_value();
        release.get_future().wait();
        plat::GlContext::ClearCurrent();
      });
      taken.get_future().wait();
    }
    // This thread's own context, with objects of the names the canvas used.
    std::unique_ptr<plat::GlContext> mine = plat::GlContext::Create();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(mine->MakeCurrent());
    GLuint buffers[4] = {};
    GLuint textures[4] = {};
    GLuint framebuffer = 0;
    glGenBuffers(4, buffers);
    glGenTextures(4, textures);
    glGenFramebuffers(1, &framebuffer);
    // Generating a name does not create the object; the first bind does. Without these binds the
    // glIs checks at the end would be false whatever the canvas did.
    for (GLuint b : buffers) glBindBuffer(GL_ARRAY_BUFFER, b);
    for (GLuint t : textures) glBindTexture(GL_TEXTURE_2D, t);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (held_elsewhere) {
      // A context can be current on one thread at a time, so this fails, and the failed call must
      // leave this thread's own context in place.
      EXPECT_FALSE(canvas_context->MakeCurrent());
      EXPECT_EQ(plat::GlContext::Current(), mine.get());
    }

    core_->UnlinkAll();
    // Takes the canvas queue down, so the destructor that runs in the next statement has to do its
    // GL work on this thread.
    plugin_->CommonUninit();
    plugin_.reset();

    EXPECT_EQ(plat::GlContext::Current(), mine.get());
    EXPECT_EQ(eglGetCurrentContext(), mine->native());
    // If the destructor had deleted its names with this context current, objects of equal names
    // here would be gone.
    for (GLuint b : buffers) EXPECT_TRUE(glIsBuffer(b)) << b;
    for (GLuint t : textures) EXPECT_TRUE(glIsTexture(t)) << t;
    EXPECT_TRUE(glIsFramebuffer(framebuffer));
    const plat::GlLiveCounts after = plat::GlLiveObjects();
    EXPECT_EQ(after.contexts, before.contexts + 1);  // this thread's own
    EXPECT_EQ(after.texture_caches, before.texture_caches);
    EXPECT_EQ(after.cache_textures, before.cache_textures);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(4, textures);
    glDeleteBuffers(4, buffers);
    mine.reset();
    if (held_elsewhere) {
      // The holder is released after the checks, so the destructor met a context that was busy
      // throughout.
      release.set_value();
      holder.join();
    }
  }
}

// A sink that keeps both pool buffers makes the next frame be dropped, with
// nothing sent and a log at most once a second; once it lets go, frames flow.
TEST_F(VideoCanvasPluginTest, NoFreeBufferDropsTheFrame) {
  LogCapture log;
  Start(ARGB, 64, 32);
  Counted();
  ASSERT_EQ(Feed(1), 0);
  ASSERT_EQ(Feed(2), 0);
  // Taking the frames keeps both pool buffers in use until held is cleared.
  auto held = sink_->Take();
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(Feed(3), 0);
  ASSERT_EQ(Feed(4), 0);
  // Two frames went through; the third and fourth found no buffer and count as rejected.
  EXPECT_EQ(Counted(), std::make_pair(int64_t{2}, int64_t{2}));
  EXPECT_EQ(sink_->Received(), 2);
  EXPECT_EQ(sink_->empty, 0);
  EXPECT_EQ(log.Count("render target has no buffer"), 1);
  // 999 ms after the first log line the fifth frame is dropped in silence.
  now_ms_ += 999;
  ASSERT_EQ(Feed(5), 0);
  EXPECT_EQ(log.Count("render target has no buffer"), 1);
  now_ms_ += 1;
  // At exactly 1000 ms the next line is due, and it gives the total so far: frames 3, 4, 5 and 6.
  ASSERT_EQ(Feed(6), 0);
  EXPECT_EQ(log.Count("render target has no buffer, 4 frames dropped"), 1);
  EXPECT_EQ(OnQueue<int64_t>([&] { return plugin_->no_buffer_drops(); }), 4);
  // The target holds no buffer after a failed bind.
  EXPECT_EQ(OnQueue<plat::PixelBuffer*>(
                [&] { return plugin_->render_target()->current_pixel_buffer(); }),
            nullptr);
  held.clear();
  Counted();
  ASSERT_EQ(Feed(7), 0);
  ASSERT_EQ(Feed(8), 0);
  EXPECT_EQ(Counted(), std::make_pair(int64_t{2}, int64_t{0}));
  auto frames = sink_->Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->pts_, 8);
  EXPECT_EQ(sink_->empty, 0);
}

// Odd sizes have no I420 layout: such frames are dropped, not overrun.
TEST_F(VideoCanvasPluginTest, OddI420OutputSizeIsDropped) {
  LogCapture log;
  // Half of 63 is no whole number of chroma samples, so this size can't be laid out as I420.
  Start(I420, 63, 32);
  Counted();
  ASSERT_EQ(Feed(1), 0);
  EXPECT_EQ(Counted(), std::make_pair(int64_t{0}, int64_t{1}));
  EXPECT_EQ(sink_->Received(), 0);
  EXPECT_EQ(log.Count("output 63x32 unusable for pixel.fmt=5"), 1);
  // A usable size is enough to recover; no new Initial is needed.
  plugin_->SetOutputResolution(64, 32);
  ASSERT_EQ(Feed(2), 0);
  EXPECT_EQ(sink_->Received(), 1);
}

}  // namespace
}  // namespace avcore
