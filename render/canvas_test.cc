/*
 * Runs the canvas in a GL context and checks what comes out of it: operation results, layer
 * bookkeeping, viewports, snapshots and output frames. The tests build operations with Create or
 * ForView and send them either straight to HandleOperation through Handle, or into the queue
 * through Push, where they wait for the next prepareRender. OutputTest adds a full frame pass and
 * keeps the delivered frames in frames_, so clearing that vector is also what gives buffers back
 * to the output pool. The last test stands apart: it has its own context and pushes from several
 * threads while the main one drains.
 */
#include "render/canvas.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <thread>
#include <vector>

#include "render/content_views.h"
#include "render/render_test_util.h"
#include "render/scene_test_util.h"

namespace avcore {
namespace {

using scene_test::kHeight;
using scene_test::kWidth;
using testing_util::GlTest;
using testing_util::LogCapture;

// For operations that make or destroy an object: the id travels in object_id, while the view field
// stays 0.
std::unique_ptr<RenderOperation> Create(uint32_t type, int32_t id, int32_t layer) {
  auto op = std::make_unique<RenderOperation>(type, 0);
  op->object_id = id;
  op->layer_id = layer;
  return op;
}

// For operations aimed at an existing view, which is named in the constructor; object_id is left
// for animations.
std::unique_ptr<RenderOperation> ForView(uint32_t type, int32_t view, OperationPayload payload = {}) {
  auto op = std::make_unique<RenderOperation>(type, view);
  op->payload = std::move(payload);
  return op;
}

// The canvas is made after the base SetUp and destroyed before the base TearDown, so the GL state
// of GlTest surrounds its whole life.
class CanvasTest : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    canvas_ = std::make_unique<Canvas>(true);
    canvas_->InitRender();
  }
  void TearDown() override {
    canvas_.reset();
    GlTest::TearDown();
  }
  // Bypasses the queue, so the result code can be checked at once. HandleOperation takes a
  // reference to the pointer, hence the named parameter.
  int32_t Handle(std::unique_ptr<RenderOperation> op) { return canvas_->HandleOperation(op); }
  void Push(std::unique_ptr<RenderOperation> op) { canvas_->PushOperation(op); }

  std::unique_ptr<Canvas> canvas_;
};

// A creates view 7 and B and C address it, so any other order would leave B or C without a view.
// The observer also pushes while the queue is being drained, which must not extend the current
// drain.
TEST_F(CanvasTest, OperationsRunOldestFirstAtTheNextFrame) {
  std::vector<uint32_t> handled;
  canvas_->SetOperationObserverForTesting([&](const RenderOperation& op) {
    handled.push_back(op.type);
    // Pushed while draining: waits for the next frame.
    if (op.type == op_type::kSize) Push(ForView(op_type::kFinish, 7));
  });
  Push(Create(op_type::kCreateImage, 7, 0));                                // A
  Push(ForView(op_type::kPosition, 7, Vec3Payload{0.25f, 0.25f, 0}));       // B
  Push(ForView(op_type::kSize, 7, Vec3Payload{0.5f, 0.5f, 1}));             // C
  // Pushing alone runs nothing; the observer first fires inside prepareRender.
  EXPECT_TRUE(handled.empty());
  canvas_->prepareRender(0);
  // Three entries and not four: the kFinish pushed during C is still waiting.
  EXPECT_EQ(handled, (std::vector<uint32_t>{op_type::kCreateImage, op_type::kPosition, op_type::kSize}));
  // The shared pointer keeps the view object valid, so IsAlive can still be asked after kFinish
  // has run.
  auto view = canvas_->FindView(7);
  ASSERT_NE(view, nullptr);
  // The stored offset is not the position sent: 0.25 reads back as -0.5, which equals 2 * 0.25 -
  // 1.
  EXPECT_FLOAT_EQ(view->offset()[0], -0.5f);  // B reached the view made by A
  EXPECT_FLOAT_EQ(view->size()[0], 0.5f);
  EXPECT_TRUE(view->IsAlive());
  canvas_->prepareRender(0);
  EXPECT_EQ(handled.back(), op_type::kFinish);
  EXPECT_FALSE(view->IsAlive());
}

// Walks through the result codes, including the operations that find no view or have an unknown
// type.
TEST_F(CanvasTest, HandlingResults) {
  LogCapture logs;
  EXPECT_EQ(Handle(Create(op_type::kCreateVideo, 5, 0)), Canvas::kHandled);
  std::shared_ptr<View> first = canvas_->FindView(5);
  // A duplicate id keeps the first view; the new one still joins its layer.
  EXPECT_EQ(Handle(Create(op_type::kCreateImage, 5, 0)), Canvas::kHandled);
  EXPECT_EQ(canvas_->FindView(5), first);
  EXPECT_EQ(logs.Count("video render vid has id 5"), 1);
  // The layer counts children, not distinct ids: the second view is a child although the id map
  // still leads to the first.
  EXPECT_EQ(canvas_->Layer(0)->child_count(), 2);
  EXPECT_EQ(Handle(ForView(op_type::kPosition, 42, Vec3Payload{})), Canvas::kUnknown);  // no view
  EXPECT_EQ(Handle(Create(0x100099, 1, 0)), Canvas::kUnknown);
  EXPECT_EQ(Handle(Create(op_type::kNothing, 1, 0)), Canvas::kHandled);
  // Kept in a local, not passed through Handle, because the test also checks what happens to the
  // pointer.
  auto anim = std::make_unique<RenderOperation>(op_type::kDisplayAnimation, 42, AnimationPayload{});
  EXPECT_EQ(canvas_->HandleOperation(anim), Canvas::kNoView);
  // The operation is consumed even when the view is missing, so a caller can't send the same
  // object again after kNoView.
  EXPECT_EQ(anim, nullptr);
}

// A layer comes into being with its first view, may start hidden, and goes when its last view is
// destroyed.
TEST_F(CanvasTest, LayersAndVisibility) {
  canvas_->SetOutputSize(64, 32);
  Handle(Create(op_type::kCreateBasic, 20, 12));
  Handle(Create(op_type::kCreateBasic, 21, 3));
  ASSERT_NE(canvas_->Layer(12), nullptr);
  EXPECT_FALSE(canvas_->Layer(12)->shown());  // ids from 10 start hidden
  EXPECT_TRUE(canvas_->Layer(3)->shown());
  // A hidden layer draws nothing and returns 0, the same value a missing layer gives below.
  EXPECT_EQ(canvas_->DrawLayer(12, 0, 0, 0, 1, 1, 0), 0);
  canvas_->SetLayerVisible(12, true);
  EXPECT_EQ(canvas_->DrawLayer(12, 0, 0, 0, 1, 1, 0), 1);
  canvas_->SetLayerVisible(77, true);  // no such layer: nothing
  EXPECT_EQ(canvas_->DrawLayer(77, 0, 0, 0, 1, 1, 0), 0);
  EXPECT_EQ(canvas_->DrawBaseLayer(0, 0, 0, 1, 1), 6);

  // A second view in layer 12, so that destroying view 20 leaves the layer in place and only
  // destroying view 22 removes it.
  Handle(Create(op_type::kCreateBasic, 22, 12));
  auto destroy = [&](int id) {
    auto op = Create(op_type::kDestroyView, id, 12);
    return canvas_->HandleOperation(op);
  };
  destroy(20);
  ASSERT_NE(canvas_->Layer(12), nullptr);
  EXPECT_EQ(canvas_->FindView(20), nullptr);
  destroy(22);
  EXPECT_EQ(canvas_->Layer(12), nullptr);  // its last view went
}

// The rectangle is given in fractions of the output: 0.5 of 720 x 1280 gives 360 x 640 at (360,
// 640), whose aspect is 0.5625. An aspect hint further than 0.1 from that shrinks one side and
// keeps the corner: 1.0 gives 360 / 1.0 = 360 high, 0.25 gives 640 * 0.25 = 160 wide.
TEST_F(CanvasTest, LayerPlacement) {
  canvas_->SetOutputSize(720, 1280);
  canvas_->onChange(720, 1280);
  Handle(Create(op_type::kCreateBasic, 30, 11));
  canvas_->SetLayerVisible(11, true);
  const struct {
    float aspect;
    GLint viewport[4];
    int to_display;
  } kCases[] = {
      {0.0f, {360, 640, 360, 640}, 1},     // no hint
      {0.6f, {360, 640, 360, 640}, 1},     // within 0.1 of 0.5625
      {1.0f, {360, 640, 360, 360}, 0},     // wider: full width
      {0.25f, {360, 640, 160, 640}, 0},    // narrower: full height
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(canvas_->DrawLayer(11, 0, 0.5f, 0.5f, 0.5f, 0.5f, c.aspect), 1) << c.aspect;
    GLint v[4];
    glGetIntegerv(GL_VIEWPORT, v);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.viewport[i]) << c.aspect << " " << i;
    // The surface has the output's size, so this rectangle is 360 x 640 too. Here a hint outside
    // the tolerance gives 0 instead of a fitted viewport.
    EXPECT_EQ(canvas_->DrawLayerToDisplay(11, 0, 0, 0, 0.5f, 0.5f, c.aspect), c.to_display) << c.aspect;
  }
}

// Covers the four outcomes for a 0.5625 output: exact aspect, fitted inside the surface (mode 1),
// filling it (mode 2), and an aspect so close that the picture is stretched.
TEST_F(CanvasTest, Viewports) {
  LogCapture logs;
  using Rect = Canvas::Rect;
  auto same = [](const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
  };
  canvas_->SetOutputSize(720, 1280);
  canvas_->onChange(1080, 1920);
  EXPECT_TRUE(same(canvas_->display_viewport(), Rect{0, 0, 1080, 1920}));
  EXPECT_EQ(logs.Count("Fbo Size::Aspect"), 0);  // exact aspect: nothing recomputed

  canvas_->onChange(375, 812);
  canvas_->SetDisplayMode(1);
  // Width decides: 375 / 0.5625 = 666.67, cut to 666. The offset matches the uncut height, (812 -
  // 666.67) / 2 = 72.67, cut to 72; from 666 it would have been 73.
  EXPECT_TRUE(same(canvas_->display_viewport(), Rect{0, 72, 375, 666}));
  canvas_->SetDisplayMode(2);
  // Height decides: 812 * 0.5625 = 456.75, wider than the 375 of the surface, so x is negative and
  // both sides are cropped.
  const Rect fill = canvas_->display_viewport();
  EXPECT_GT(fill.w, 375);
  EXPECT_LT(fill.x, 0);
  EXPECT_EQ(fill.h, 812);
  // Integer division rounds towards zero, so a width of 456 gives -81 / 2 = -40.
  EXPECT_EQ(fill.x, (375 - fill.w) / 2);

  // The difference of 0.0005 is not worth bars or cropping: the whole surface is used and the
  // distortion is only logged.
  canvas_->onChange(563, 1000);  // 0.563 against 0.5625
  EXPECT_TRUE(same(canvas_->display_viewport(), Rect{0, 0, 563, 1000}));
  EXPECT_GE(logs.Count("Fbo Size::Aspect does not match, and will cause distortion"), 1);
}

// The snapshot takes its width from the output and its aspect from the surface: 720 * 812 / 375 =
// 1559.04, cut to 1559.
TEST_F(CanvasTest, SnapshotSizeAndLayout) {
  canvas_->SetOutputSize(720, 1280);
  canvas_->onChange(375, 812);
  // The snapshot size is read after a frame has been prepared, since prepareRender also sizes the
  // display target.
  canvas_->prepareRender(0);
  EXPECT_EQ(canvas_->snapshot_width(), 720);
  EXPECT_EQ(canvas_->snapshot_height(), 1559);
  std::unique_ptr<lynx::VideoFrame> shot(canvas_->CreateSnapshot(9));
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->width_, 720);
  EXPECT_EQ(shot->height_, 1559);
  EXPECT_EQ(shot->format_, ABGR);
  // Four bytes a pixel without padding: 720 * 4 = 2880.
  EXPECT_EQ(shot->strides_[0], 2880);
  EXPECT_EQ(shot->pts_, 9);
}

// A resolution change makes the next snapshot at the new size, drawn whole.
TEST_F(CanvasTest, SnapshotAfterAResolutionChange) {
  // The surface and the three output sizes all have the aspect 2:1, so the snapshot must equal the
  // output size and has no bars that would spoil the red count. The sizes grow and then shrink, to
  // catch a target that keeps an old size.
  canvas_->onChange(64, 32);
  for (const auto& [w, h] : {std::pair{64, 32}, std::pair{128, 64}, std::pair{32, 16}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    canvas_->SetOutputSize(w, h);
    canvas_->prepareRender(0);
    GLuint texture = 0;
    canvas_->BindDisplayTarget(&texture, true);
    glClearColor(1, 0, 0, 1);  // the display picture: red
    glClear(GL_COLOR_BUFFER_BIT);
    // The display target is released before CreateSnapshot, which draws from its picture into a
    // target of its own.
    canvas_->RestoreDisplayTarget();
    EXPECT_EQ(canvas_->snapshot_width(), w);
    EXPECT_EQ(canvas_->snapshot_height(), h);
    std::unique_ptr<lynx::VideoFrame> shot(canvas_->CreateSnapshot(1));
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(shot->width_, w);
    ASSERT_EQ(shot->height_, h);
    EXPECT_EQ(canvas_->snapshot_target()->width(), w);
    EXPECT_EQ(canvas_->snapshot_target()->height(), h);
    int red = 0;
    for (int i = 0; i < w * h; ++i) {
      // Indexing by i * 4 relies on rows of exactly w * 4 bytes. Alpha is not compared.
      const uint8_t* p = shot->data_ + i * 4;
      red += p[0] == 255 && p[1] == 0 && p[2] == 0;
    }
    EXPECT_EQ(red, w * h);
  }
}

// Output and surface have the same size here, so no scaling or bars come between them. The
// callback takes ownership of each frame by putting the raw pointer into frames_.
class OutputTest : public CanvasTest {
 protected:
  void SetUp() override {
    CanvasTest::SetUp();
    canvas_->SetOutputSize(kWidth, kHeight);
    canvas_->onChange(kWidth, kHeight);
    canvas_->SetOutputCallback([this](lynx::VideoFrame* f) { frames_.emplace_back(f); });
  }
  // One frame in the order the canvas needs: prepare sizes the target, the bind yields its
  // texture, the layer is drawn, and only then does RenderOutput read that texture. The restore
  // comes last. 1234 and 777 are the times the tests look for in the delivered frame.
  void Frame(GLuint* texture = nullptr) {
    canvas_->prepareRender(0);
    GLuint t = 0;
    canvas_->BindDisplayTarget(&t, true);
    canvas_->DrawBaseLayer(0, 0, 0, 1, 1);
    canvas_->RenderOutput(t, 1234, 777);
    canvas_->RestoreDisplayTarget();
    if (texture) *texture = t;
  }
  // Frames left here are freed with the fixture, after TearDown has destroyed the canvas, so a
  // frame must be able to outlive the canvas that made it.
  std::vector<std::unique_ptr<lynx::VideoFrame>> frames_;
};

// I420 comes twice so that the way back from ARGB is covered as well as the way there.
TEST_F(OutputTest, FramesOfBothKindsWithTheirTimes) {
  const struct {
    ImageFormat format;
  } kCases[] = {{I420}, {ARGB}, {I420}};
  for (const auto& c : kCases) {
    canvas_->SetOutputFormat(c.format);
    frames_.clear();
    Frame();
    ASSERT_EQ(frames_.size(), 1u);
    const lynx::VideoFrame& f = *frames_[0];
    EXPECT_EQ(f.format_, c.format);
    EXPECT_EQ(f.width_, kWidth);
    EXPECT_EQ(f.height_, kHeight);
    EXPECT_EQ(f.pts_, 1234);
    EXPECT_EQ(f.capture_ms_, 777);
    EXPECT_GT(f.render_begin_ms_, 0);
    EXPECT_GE(f.render_end_ms_, f.render_begin_ms_);
    // An ARGB frame carries its picture in a platform pixel buffer and leaves data_ null; the
    // other kind has it in memory.
    if (c.format == ARGB) {
      EXPECT_NE(f.pixel_buffer_, nullptr);
      EXPECT_EQ(f.data_, nullptr);
    } else {
      EXPECT_NE(f.data_, nullptr);
      EXPECT_EQ(f.strides_[1], kWidth / 2);
    }
  }
}

// The sign is -1 for ARGB and 1 for the memory formats. Each step draws two frames, so a flip
// applied once a frame instead of once a switch would show. ARGB to ARGB and I420 to J420 must
// leave the sign alone.
TEST_F(OutputTest, FormatSwitchFlipsTheOutputViewOnceEachTime) {
  Frame();
  ASSERT_NE(canvas_->output_view(), nullptr);
  EXPECT_EQ(canvas_->output_view()->sign()[1], 1.0f);
  const struct {
    ImageFormat format;
    float sign;
  } kSteps[] = {{ARGB, -1.0f}, {ARGB, -1.0f}, {I420, 1.0f}, {J420, 1.0f}, {ARGB, -1.0f}};
  for (const auto& s : kSteps) {
    canvas_->SetOutputFormat(s.format);
    Frame();
    Frame();
    EXPECT_EQ(canvas_->output_view()->sign()[1], s.sign) << s.format;
  }
}

TEST_F(OutputTest, ExhaustedPoolDropsTheFrame) {
  LogCapture logs;
  canvas_->SetOutputFormat(ARGB);
  // Frames 1 and 2 stay in frames_ and keep their buffers; 3 and 4 find none and are counted as
  // dropped.
  for (int i = 0; i < 4; ++i) Frame();
  // The encoder holds both buffers of the pool: the rest are dropped.
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_EQ(canvas_->dropped_frames(), 2);
  EXPECT_EQ(logs.Count("output target has no buffer"), 1);  // once a second at most
  // Freeing the held frames returns their buffers, and the very next frame is delivered again.
  frames_.clear();
  Frame();
  EXPECT_EQ(frames_.size(), 1u);
}

// The I420 read-back writes chroma planes of (w + 1) / 2 x (h + 1) / 2
// samples: every memory frame handed on holds them, and a frame of an odd
// size, whose layout has no room for them, is dropped instead. Also when the
// picture is drawn into the output target first.
TEST_F(OutputTest, MemoryFramesHoldWhatTheReadBackWrites) {
  LogCapture logs;
  const struct {
    int width;
    int height;
    bool handed_on;
  } kCases[] = {{kWidth, kHeight, true},
                {kWidth - 1, kHeight, false},
                {kWidth, kHeight - 1, false},
                {kWidth + 1, kHeight + 1, false},
                {kWidth + 2, kHeight + 2, true}};
  for (const bool direct : {true, false}) {
    canvas_->SetDirectReadBackForTesting(direct);
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (direct ? " direct" : " drawn"));
      canvas_->SetOutputFormat(I420);
      canvas_->SetOutputSize(c.width, c.height);
      frames_.clear();
      // The counter runs on over the cases, so each case compares against its own starting value.
      const int64_t dropped = canvas_->dropped_frames();
      Frame();
      EXPECT_EQ(frames_.size(), c.handed_on ? 1u : 0u);
      EXPECT_EQ(canvas_->dropped_frames() - dropped, c.handed_on ? 0 : 1);
      for (const auto& f : frames_) {
        // Rounding up matters for odd sizes: 5 x 3 needs chroma planes of 3 x 2, so 15 + 2 * 6 =
        // 27 bytes, while 5 * 3 * 3 / 2 gives only 22.
        const int64_t chroma = static_cast<int64_t>((f->width_ + 1) / 2) * ((f->height_ + 1) / 2);
        EXPECT_GE(f->size_, static_cast<int64_t>(f->width_) * f->height_ + 2 * chroma);
      }
    }
  }
  // Six odd cases are dropped, but drops are logged at most once a second, so the number of lines
  // depends on timing.
  EXPECT_GE(logs.Count("odd output size for I420"), 1);
}

// Uses a hand-set clock to take an animation from waiting to running, then compares the two ways
// of cancelling. Cancelling through the view removes the map entry at once and the engine's entry
// at the next step; kCancelAnimation leaves both until that step.
TEST_F(OutputTest, AnimationsThroughTheCanvas) {
  int64_t now = 0;
  canvas_->SetClockForTesting([&] { return now; });
  Handle(Create(op_type::kCreateImage, 8, 0));
  auto display = std::make_unique<RenderOperation>(op_type::kDisplayAnimation, 8,
                                                   AnimationPayload{0, 0, 0, 1});
  display->object_id = 30;
  display->start = 1000;
  display->duration = 1000;
  // Starting an animation returns 0, not kHandled.
  EXPECT_EQ(canvas_->HandleOperation(display), 0);
  ASSERT_NE(canvas_->FindAnimation(30), nullptr);
  canvas_->prepareRender(0);
  EXPECT_EQ(canvas_->FindView(8)->flags(), 1u);  // waiting: hidden
  // Halfway: the animation starts at 1000 and lasts 1000.
  now = 1500;
  canvas_->prepareRender(0);
  EXPECT_EQ(canvas_->FindView(8)->flags(), 3u);
  // Cancel through the view: erased from the map, gone at the next step.
  auto cancel = std::make_unique<RenderOperation>(op_type::kCancelViewAnimation, 8);
  cancel->object_id = 30;
  EXPECT_EQ(canvas_->HandleOperation(cancel), 0);
  EXPECT_EQ(canvas_->FindAnimation(30), nullptr);
  canvas_->prepareRender(0);
  EXPECT_EQ(canvas_->engine()->running_count(), 0u);

  auto del = std::make_unique<RenderOperation>(op_type::kDelAnimation2, 8, AnimationPayload{});
  del->object_id = 31;
  del->start = 2000;
  del->duration = 500;
  canvas_->HandleOperation(del);
  // Names no view: the animation is found by its own id alone.
  auto cancel_any = std::make_unique<RenderOperation>(op_type::kCancelAnimation, 0);
  cancel_any->object_id = 31;
  EXPECT_EQ(canvas_->HandleOperation(cancel_any), 0);
  EXPECT_NE(canvas_->FindAnimation(31), nullptr);  // kept in the map until it goes
  // The clock still reads 1500, so animation 31 is removed before its start at 2000.
  canvas_->prepareRender(0);
  EXPECT_EQ(canvas_->FindAnimation(31), nullptr);
  EXPECT_TRUE(canvas_->FindView(8)->IsAlive());  // no OnEnd
}

// Read-back of a frame as RGBA rows top first.
std::vector<uint8_t> ToRgba(const lynx::VideoFrame& f) {
  std::vector<uint8_t> rgba(static_cast<size_t>(f.width_) * f.height_ * 4);
  if (f.format_ == ARGB) {
    plat::PixelBuffer* b = f.pixel_buffer_;
    b->LockBaseAddress(plat::kLockReadOnly);
    for (int y = 0; y < f.height_; ++y) {
      // Rows are found through BytesPerRow, as a pixel buffer may pad them beyond width * 4.
      const uint8_t* row = b->BaseAddress() + y * b->BytesPerRow();
      for (int x = 0; x < f.width_; ++x) {
        uint8_t* d = &rgba[(y * f.width_ + x) * 4];
        // The buffer holds B, G, R, A in memory, so red and blue change places; alpha is set to
        // opaque.
        d[0] = row[x * 4 + 2];
        d[1] = row[x * 4 + 1];
        d[2] = row[x * 4 + 0];
        d[3] = 255;
      }
    }
    b->UnlockBaseAddress(plat::kLockReadOnly);
  } else {
    // Takes the planes as packed one after another, Y, U, V, with no padding. The divisions by 4
    // and 2 are exact only for even sizes.
    const uint8_t* y = f.data_;
    const uint8_t* u = y + f.width_ * f.height_;
    const uint8_t* v = u + f.width_ * f.height_ / 4;
    // In libyuv's naming ABGR is the word order, which in memory gives the bytes R, G, B, A.
    libyuv::I420ToABGR(y, f.width_, u, f.width_ / 2, v, f.width_ / 2, rgba.data(), f.width_ * 4,
                       f.width_, f.height_);
  }
  return rgba;
}

// Which way up a picture came out: 1 upright, -1 turned over top to bottom, 0
// neither (mirrored, garbled or missing).
int WayUp(const std::vector<uint8_t>& rgba, bool rows_bottom_first) {
  // The picture is tried in the stated row order first and then in the reverse one; a match only
  // in the reverse means it is turned over.
  if (scene_test::Upright(rgba, kWidth, kHeight, rows_bottom_first)) return 1;
  if (scene_test::Upright(rgba, kWidth, kHeight, !rows_bottom_first)) return -1;
  return 0;
}

// The camera view as the render plugin sets it up: a player view, or a video
// view turned over with 0x10064. A back-camera picture (marker in its top rows)
// comes out upright and unmirrored in the output frames of both kinds, the
// preview and the snapshot.
TEST_F(OutputTest, CameraPictureComesOutUprightEverywhere) {
  const struct {
    const char* name;
    uint32_t create;
    bool flip;
  } kSetups[] = {{"player view", op_type::kCreatePlayer, false},
                 {"video view", op_type::kCreateVideo, true}};
  for (const auto& s : kSetups) {
    // A fresh canvas for each setup, so that flips made for the previous one don't carry over.
    canvas_ = std::make_unique<Canvas>(true);
    canvas_->InitRender();
    canvas_->SetOutputSize(kWidth, kHeight);
    canvas_->onChange(kWidth, kHeight);
    canvas_->SetOutputCallback([this](lynx::VideoFrame* f) { frames_.emplace_back(f); });
    Handle(Create(s.create, 4, 0));
    if (s.flip) Handle(ForView(op_type::kFlipY, 4));
    // The render plugin turns the snapshot view over at initialisation.
    Push(ForView(op_type::kFlipY, 3));
    // The preview surface stands in for the application's view.
    GLuint fb = 0, rb = 0;
    // A renderbuffer of the surface's size gives DrawDisplay something to draw into that can be
    // read back.
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    for (ImageFormat format : {I420, ARGB}) {
      canvas_->SetOutputFormat(format);
      // The payload holds only a raw pointer, so the camera frame lives until the end of the
      // iteration, past the last draw.
      std::unique_ptr<lynx::VideoFrame> camera(scene_test::NV12PixelBufferFrame());
      Handle(ForView(op_type::kFrame, 4, FramePayload{camera.get()}));
      frames_.clear();
      // Bound again before every frame, so that the preview ends up in fb and ReadRgba reads it
      // from there.
      glBindFramebuffer(GL_FRAMEBUFFER, fb);
      canvas_->prepareRender(0);
      GLuint t = 0;
      canvas_->BindDisplayTarget(&t, true);
      canvas_->DrawBaseLayer(0, 0, 0, 1, 1);
      canvas_->RenderOutput(t, 0, 0);
      canvas_->DrawDisplay();
      const std::vector<uint8_t> preview = testing_util::ReadRgba(kWidth, kHeight);
      std::unique_ptr<lynx::VideoFrame> shot(canvas_->CreateSnapshot(0));
      ASSERT_EQ(frames_.size(), 1u) << s.name;
      const std::string where = std::string(s.name) + " format " + std::to_string(format);
      EXPECT_EQ(WayUp(ToRgba(*frames_[0]), false), 1) << where << " output";
      // GL reads back from the bottom row up, hence true here; output frame and snapshot are
      // stored top row first.
      EXPECT_EQ(WayUp(preview, true), 1) << where << " preview";
      const std::vector<uint8_t> snapshot(shot->data_, shot->data_ + kWidth * kHeight * 4);
      EXPECT_EQ(WayUp(snapshot, false), 1) << where << " snapshot";
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    glDeleteRenderbuffers(1, &rb);
    frames_.clear();
  }
}

// Four threads push a million operations in total while this one drains. kNothing has no effect on
// the scene, so the test loads the queue alone.
TEST(CanvasStressIntegration, FourProducersLoseNoOperation) {
  auto context = plat::GlContext::Create();
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->MakeCurrent());
  Canvas canvas(false);
  std::atomic<int64_t> handled{0};
  canvas.SetOperationObserverForTesting([&](const RenderOperation&) { ++handled; });
  constexpr int kPerProducer = 250000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto op = std::make_unique<RenderOperation>(op_type::kNothing, 0);
        canvas.PushOperation(op);
      }
    });
  }
  std::atomic<bool> done{false};
  // The joins happen on a thread of their own because this one must go on draining while the
  // producers push.
  std::thread joiner([&] {
    for (auto& t : producers) t.join();
    done = true;
  });
  while (!done) canvas.prepareRender(0);
  joiner.join();
  // Picks up operations that arrived after the loop's last drain but before it saw done.
  canvas.prepareRender(0);
  // An exact count shows both a lost operation and one handled twice.
  EXPECT_EQ(handled.load(), 4LL * kPerProducer);
}

}  // namespace
}  // namespace avcore
