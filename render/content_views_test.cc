/*
 * Tests the concrete views by configuring them with render operations, drawing them into an
 * offscreen target and checking the pixels read back, the state left in the view and the log
 * lines. The fixture owns the shader registry, which a view gets through SetContext before its
 * first draw. Op builds the messages, Draw renders one view into a new target, and SolidTexture
 * gives inputs of one colour. Some tests stop at Configure, as placement, signs and routing can be
 * read without drawing.
 */
#include "render/content_views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "platform/image/image.h"
#include "render/gl_util.h"
#include "render/render_test_util.h"
#include "render/scene_test_util.h"

namespace avcore {
namespace {

using scene_test::kHeight;
using scene_test::kWidth;
using testing_util::GlTest;
using testing_util::LogCapture;

// The payload can be left out for types that carry none, such as the flips.
std::unique_ptr<RenderOperation> Op(uint32_t type, OperationPayload payload = {}) {
  auto op = std::make_unique<RenderOperation>(type, 1);
  op->payload = std::move(payload);
  return op;
}

// The tolerance is absolute, which suits matrices whose entries are all close to 1 in size, as
// they are here.
bool SameMatrix(const Matrix4& a, const Matrix4& b) {
  for (int i = 0; i < 16; ++i) {
    if (std::fabs(a[i] - b[i]) > 1e-6f) return false;
  }
  return true;
}

class ContentViewTest : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    registry_ = std::make_unique<ShaderRegistry>();
  }
  // GL programs can only be deleted while their context exists, so they are released before the
  // base fixture is torn down.
  void TearDown() override {
    registry_->ReleasePrograms();
    registry_.reset();
    GlTest::TearDown();
  }
  // Renders `view` at w x h into a fresh target; the read-back, bottom row first.
  std::vector<uint8_t> Draw(View& view, int w, int h, int32_t* result = nullptr) {
    RenderTarget target;
    target.Init(w, h);
    target.BindSelf(true);
    const int32_t r = view.Render(w, h, 0);
    if (result) *result = r;
    // The pixels must be read while the target is still bound; after Restore the read would come
    // from another framebuffer.
    std::vector<uint8_t> out = testing_util::ReadRgba(w, h);
    target.Restore();
    return out;
  }
  GLuint SolidTexture(uint8_t r, uint8_t g, uint8_t b) {
    // All four pixels are equal, so the sampled colour does not depend on the texture matrix or
    // the filtering. The caller owns the texture and deletes it.
    const uint8_t px[16] = {r, g, b, 255, r, g, b, 255, r, g, b, 255, r, g, b, 255};
    GLuint t = 0;
    GlUtil::CreateTexture(&t, px, GL_RGBA, 2, 2, 0);
    return t;
  }
  std::unique_ptr<ShaderRegistry> registry_;
};

TEST_F(ContentViewTest, ImageAspectFit) {
  const struct {
    float aspect;
    float tx, ty, sx, sy;
  } kCases[] = {
      {2.0f, 0.25f, 1.0f, 0.5f, -1.0f},
      {0.5f, 0.0f, 1.25f, 1.0f, -0.5f},
      {1.0f, 0.0f, 1.25f, 1.0f, -1.0f},
  };
  // The target is square, so aspect 2 keeps 1 / 2 = 0.5 of the picture's width and aspect 0.5
  // keeps half of its height. The y scale is negative because the picture is turned over. In the
  // last two cases the second payload value, 0.25, is added to the vertical offset of 1, giving
  // 1.25.
  for (const auto& c : kCases) {
    ImageView view(3, 0, 1);
    view.SetContext(registry_.get());
    auto aspect = Op(op_type::kAspect, AspectPayload{c.aspect, 0.25f});
    EXPECT_EQ(view.Configure(aspect), 0);
    // The fit is worked out before the missing picture ends the draw, so the matrix can be checked
    // without a texture.
    EXPECT_EQ(view.Render(100, 100, 0), View::kNoData);  // no picture yet
    Matrix4 want;
    want.Translate(c.tx, c.ty, 0);
    want.Scale(c.sx, c.sy, 1);
    EXPECT_TRUE(SameMatrix(view.texture_matrix(), want)) << c.aspect;
    EXPECT_FALSE(view.refit_needed());
  }
}

TEST_F(ContentViewTest, ImageFromBitmapDrawsUprightOverItsTarget) {
  ImageView view(3, 0, 1);
  view.SetContext(registry_.get());
  const std::vector<uint8_t> rgba = scene_test::Picture();
  BitmapPayload b;
  b.width = kWidth;
  b.height = kHeight;
  b.pixels.reset(static_cast<uint8_t*>(std::malloc(rgba.size())));
  std::memcpy(b.pixels.get(), rgba.data(), rgba.size());
  // Positions run from 0 to 1 over the target, so 0.5 in both directions puts the picture in the
  // middle.
  b.placement.pos[0] = 0.5f;
  b.placement.pos[1] = 0.5f;
  auto op = Op(op_type::kBitmap, std::move(b));
  EXPECT_EQ(view.Configure(op), 0);
  // Configure took the message over and left the caller's pointer empty.
  EXPECT_EQ(op, nullptr);
  int32_t r = -1;
  const auto out = Draw(view, kWidth, kHeight, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(scene_test::Upright(out, kWidth, kHeight, true));
}

TEST_F(ContentViewTest, AdaptViewRetriesItsFitUntilAnAspectArrives) {
  AdaptView view(2, 0);
  view.SetContext(registry_.get());
  const GLuint red = SolidTexture(255, 0, 0);
  auto tex = Op(op_type::kAdaptTexture, UintPayload{red});
  EXPECT_EQ(view.Configure(tex), 0);
  auto matrix = Op(op_type::kAdaptMatrix, MatrixPayload{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}});
  EXPECT_EQ(view.Configure(matrix), 0);
  // A fit that fails for want of an aspect is tried again at every draw and not given up after the
  // first one.
  for (int i = 0; i < 3; ++i) {
    Draw(view, 40, 20);
    EXPECT_TRUE(view.refit_needed()) << i;
  }
  // The target is 40 / 20 = 2 wide for 1 high, so a square picture keeps 1 / 2 = 0.5 of its
  // height. The rest is shared by the second value: (1 - 0.5) * 0.5 = 0.25 is cut off on one side.
  auto aspect = Op(op_type::kAspect, AspectPayload{1.0f, 0.5f});
  view.Configure(aspect);
  const auto out = Draw(view, 40, 20);
  EXPECT_FALSE(view.refit_needed());
  Matrix4 want;
  want.Translate(0.0f, 0.25f, 0.0f);  // crop of a square to 2:1, centred
  want.Scale(1.0f, 0.5f, 1.0f);
  EXPECT_TRUE(SameMatrix(view.texture_matrix(), want));
  EXPECT_EQ(out[0], 255);
  // Disabled: laid out, nothing drawn.
  auto off = Op(op_type::kEnable, UintPayload{0});
  view.Configure(off);
  // Taken before the next draw, so the flags show the effect of the message alone.
  EXPECT_EQ(view.flags(), 2u);
  const auto none = Draw(view, 40, 20);
  EXPECT_EQ(none[0], 0);
  glDeleteTextures(1, &red);
}

// Frame rows are stored top first and reach the texture with the top row at
// t = 1, so a video view on its own draws the picture's top at GL row 0; turned
// over with 0x10064, as the render plugin sets it up, the picture is upright.
TEST_F(ContentViewTest, VideoViewTurnedOverDrawsFramesUpright) {
  const struct {
    const char* name;
    lynx::VideoFrame* (*make)();
    bool pixel_buffer;
  } kCases[] = {
      {"I420 memory", scene_test::I420Frame, false},
      {"NV12 pixel buffer", scene_test::NV12PixelBufferFrame, true},
      {"ARGB pixel buffer", scene_test::ARGBPixelBufferFrame, true},
      {"ARGB memory", scene_test::ARGBMemoryFrame, false},
      {"ABGR memory", scene_test::ABGRMemoryFrame, false},
  };
  for (const auto& c : kCases) {
    // Both directions are checked for every format: a format whose rows reached the texture the
    // other way round would fail in each of them.
    for (bool turned : {false, true}) {
      VideoView view(1, 0);
      view.SetContext(registry_.get());
      if (turned) {
        auto flip = Op(op_type::kFlipY);
        EXPECT_EQ(view.Configure(flip), 0) << c.name;
      }
      // The message carries a plain pointer, so the test keeps the frame alive until the view has
      // been configured and drawn.
      std::unique_ptr<lynx::VideoFrame> frame(c.make());
      auto op = Op(op_type::kFrame, FramePayload{frame.get()});
      EXPECT_EQ(view.Configure(op), 0) << c.name;
      EXPECT_EQ(view.pixel_buffer_path(), c.pixel_buffer) << c.name;
      int32_t r = -1;
      const auto out = Draw(view, kWidth, kHeight, &r);
      EXPECT_EQ(r, 0) << c.name;
      // Read back bottom row first: upright only when turned over.
      EXPECT_TRUE(scene_test::Upright(out, kWidth, kHeight, turned)) << c.name << " turned " << turned;
    }
  }
}

// RGB frames in memory lie top row first, as every other frame: neither they
// nor pixel-buffer ones turn the view over.
TEST_F(ContentViewTest, VideoViewNeverTurnsRgbFramesOver) {
  VideoView view(1, 0);
  view.SetContext(registry_.get());
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<lynx::VideoFrame> frame(scene_test::ARGBMemoryFrame());
    auto op = Op(op_type::kFrame, FramePayload{frame.get()});
    view.Configure(op);
    // Looked at after every frame and not just at the end, because two flips would cancel out and
    // leave the sign at 1 again.
    EXPECT_EQ(view.sign()[1], 1.0f) << i;
  }
  VideoView other(2, 0);
  std::unique_ptr<lynx::VideoFrame> frame(scene_test::ARGBPixelBufferFrame());
  auto op = Op(op_type::kFrame, FramePayload{frame.get()});
  // The sign is settled by configuration alone, so this view needs neither a registry nor a draw.
  other.Configure(op);
  EXPECT_EQ(other.sign()[1], 1.0f);
}

// Separates two cases: without a frame the draw answers kNoData, while a frame whose format has no
// program answers 0 and leaves the target black.
TEST_F(ContentViewTest, VideoViewWithoutProgramDrawsNothing) {
  LogCapture logs;
  VideoView view(1, 0);
  view.SetContext(registry_.get());
  int32_t r = -1;
  Draw(view, 16, 16, &r);
  EXPECT_EQ(r, View::kNoData);  // no frame yet
  EXPECT_EQ(logs.Count("video view TOVA_RENDER_DATA_MISSED !"), 1);
  // One plane of four bytes per pixel, so only the first stride is set.
  const int strides[4] = {kWidth * 4, 0, 0, 0};
  lynx::VideoFrame frame(kWidth, kHeight, strides, BGRA, 0, 0);
  // Every byte is made bright, so that a picture drawn by mistake could not pass for the black
  // target.
  std::memset(frame.data_, 200, frame.size_);
  for (int i = 0; i < 3; ++i) {
    auto op = Op(op_type::kFrame, FramePayload{&frame});
    view.Configure(op);
    const auto out = Draw(view, 16, 16, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out[0], 0);  // black: nothing drawn
  }
  // Three frames were drawn but the message appears once; the view remembers that it has logged
  // it.
  EXPECT_EQ(logs.Count("has no program"), 1);
  // Types the video view does not know are answered 0.
  auto unknown = Op(0x1abcd);
  EXPECT_EQ(view.Configure(unknown), 0);
}

// Payload positions count from 0 to 1 with y downwards, while offsets run from -1 to 1 with y
// upwards. So x is 2 * 0.25 - 1 = -0.5 and y is 1 - 2 * 0.75 = -0.5.
TEST_F(ContentViewTest, VideoViewPlacement) {
  VideoView view(1, 0);
  PlacementPayload p;
  p.pos[0] = 0.25f;
  p.pos[1] = 0.75f;
  p.size[0] = 0.5f;
  p.size[1] = 0.5f;
  auto op = Op(op_type::kPlacement, p);
  EXPECT_EQ(view.Configure(op), 0);
  EXPECT_FLOAT_EQ(view.offset()[0], -0.5f);
  EXPECT_FLOAT_EQ(view.offset()[1], -0.5f);
  EXPECT_FLOAT_EQ(view.size()[0], 0.5f);
}

TEST_F(ContentViewTest, PlayerViewRoutesPlacementToItsInnerView) {
  PlayerView2 player(1, 0);
  player.SetContext(registry_.get());
  PlacementPayload p;
  p.pos[0] = 0.0f;
  p.pos[1] = 0.0f;
  p.size[0] = 0.5f;
  p.size[1] = 0.5f;
  auto op = Op(op_type::kPlacement, p);
  EXPECT_EQ(player.Configure(op), 0);
  // Position 0 becomes 2 * 0 - 1 = -1 on the inner view. The player's own offset and size keep
  // their defaults, so its final draw still covers the whole target.
  EXPECT_FLOAT_EQ(player.filter().view().offset()[0], -1.0f);
  EXPECT_FLOAT_EQ(player.filter().view().size()[0], 0.5f);
  EXPECT_FLOAT_EQ(player.offset()[0], 0.0f);
  EXPECT_FLOAT_EQ(player.size()[0], 1.0f);
  // Base types never reach the player view.
  auto pos = Op(op_type::kPosition, Vec3Payload{0, 0, 0});
  EXPECT_EQ(player.Configure(pos), 0);
  // The message is answered 0 but dropped. Had it been applied, the offset would be -1, as it is
  // for the camera view in CameraViewRouting.
  EXPECT_FLOAT_EQ(player.offset()[0], 0.0f);
}

TEST_F(ContentViewTest, PlayerViewDrawsThroughFilterAndCallback) {
  PlayerView2 player(1, 0);
  player.SetContext(registry_.get());
  std::unique_ptr<lynx::VideoFrame> frame(scene_test::NV12PixelBufferFrame());
  // The detection data has to be in the frame before Configure, which copies it into the player's
  // own record.
  frame->has_detect_ = true;
  std::memset(frame->detect_head_, 7, sizeof(frame->detect_head_));
  auto op = Op(op_type::kFrame, FramePayload{frame.get()});
  player.Configure(op);
  EXPECT_TRUE(player.detection().valid);
  EXPECT_EQ(player.detection().head[3], 7);
  int calls = 0;
  int64_t extra = 0;
  auto cb = Op(op_type::kFilterCallback,
               FilterCallbackPayload{[&](int32_t texture, int32_t w, int32_t h, int64_t e) {
                 ++calls;
                 extra = e;
                 EXPECT_EQ(w, kWidth);
                 EXPECT_EQ(h, kHeight);
                 return texture;
               }});
  // Without a callback the player turns its inner view's picture over:
  // upright in GL.
  EXPECT_TRUE(scene_test::Upright(Draw(player, kWidth, kHeight), kWidth, kHeight, true));
  // A callback comes with a turn of the filter stage, as the render plugin
  // posts them; the picture stays upright.
  auto flip = Op(op_type::kFlipY);
  // The picture must be turned over exactly once. Without a callback the final draw does it; with
  // one, this flip does it in the filter stage and IsFlipVertical turns false. Posting only one of
  // the two messages would leave the picture upside down.
  EXPECT_EQ(player.Configure(flip), 0);
  EXPECT_EQ(player.Configure(cb), 0);
  const auto out = Draw(player, kWidth, kHeight);
  // The first draw came before the callback was installed, so the single call belongs to the
  // second draw.
  EXPECT_EQ(calls, 1);
  // The argument is the address of the player's own record, so a callback can read the detection
  // data of the frame being drawn.
  EXPECT_EQ(extra, reinterpret_cast<int64_t>(&player.detection()));
  EXPECT_TRUE(scene_test::Upright(out, kWidth, kHeight, true));
}

TEST_F(ContentViewTest, EffectViewShaders) {
  LogCapture logs;
  CameraView camera(1, 0);  // an effect view over an adaptive inner view
  camera.SetContext(registry_.get());
  const GLuint red = SolidTexture(255, 0, 0);
  auto tex = Op(op_type::kAdaptTexture, UintPayload{red});
  // The camera view passes the texture on to its inner view, which draws it into the filter stage.
  EXPECT_EQ(camera.Configure(tex), 0);
  auto aspect = Op(op_type::kAspect, AspectPayload{1.0f, 0.5f});
  camera.Configure(aspect);
  // The empty record installed at construction: pass-through.
  auto out = Draw(camera, 16, 16);
  EXPECT_EQ(out[0], 255);
  // Green is checked as well as red, since a white picture would also have 255 in its first byte.
  EXPECT_EQ(out[1], 0);
  // A fragment source: logged, used from the next draw.
  EffectView effect(2, 0);
  effect.SetContext(registry_.get());
  effect.SetTexture(red);
  out = Draw(effect, 16, 16);
  EXPECT_EQ(out[0], 255);
  // This shader ignores its input and gives plain blue, so a change from red to blue proves that
  // the new program is in use.
  EffectPayload params;
  params.fragment_source =
      "precision highp float;\nvarying highp vec2 textureCoordinate;\n"
      "uniform sampler2D inputImageTexture;\n"
      "void main() { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); }\n";
  auto set = Op(op_type::kEffectParams, params);
  EXPECT_EQ(effect.Configure(set), 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(logs.Count("mv set param fs precision highp float;"), 1);
  // Configure only stores the record. The next draw applies it and clears it, which the check
  // after that draw confirms.
  EXPECT_TRUE(effect.has_pending_params());
  out = Draw(effect, 16, 16);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 255);
  EXPECT_FALSE(effect.has_pending_params());
  glDeleteTextures(1, &red);
}

// Writes a w x h PNG of one colour; its path.
std::string SolidPng(const std::string& dir, const std::string& name, uint8_t r, uint8_t g,
                     uint8_t b) {
  // Four by four pixels of four bytes each, which makes the 16 bytes per row passed to Wrap.
  std::vector<uint8_t> pixels(4 * 4 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r, pixels[i + 1] = g, pixels[i + 2] = b, pixels[i + 3] = 255;
  }
  const std::string path = dir + "/" + name;
  auto image = plat::Image::Wrap(pixels.data(), 4, 4, 16, nullptr);
  EXPECT_TRUE(image && image->WritePng(path)) << path;
  return path;
}

TEST_F(ContentViewTest, EffectViewExtraImages) {
  LogCapture logs;
  const std::string dir = testing_util::OutputDir("effect_images");
  EffectView effect(2, 0);
  effect.SetContext(registry_.get());
  // Six asked for, four kept: images 1, 3 and 4 decode, 2 is missing.
  EffectPayload params;
  // More than kMaxImages on purpose, while only the four paths that will be used are filled in.
  params.image_count = 6;
  params.image_paths[0] = SolidPng(dir, "red.png", 255, 0, 0);
  params.image_paths[1] = dir + "/missing.png";
  params.image_paths[2] = SolidPng(dir, "green.png", 0, 255, 0);
  params.image_paths[3] = SolidPng(dir, "blue.png", 0, 0, 255);
  // The picture is the sum of the four extra inputs.
  params.fragment_source =
      "precision highp float;\nvarying highp vec2 textureCoordinate;\n"
      "uniform sampler2D inputImageTexture;\nuniform sampler2D inputImageTexture2;\n"
      "uniform sampler2D inputImageTexture3;\nuniform sampler2D inputImageTexture4;\n"
      "uniform sampler2D inputImageTexture5;\n"
      "void main() {\n"
      "  vec2 c = vec2(0.5, 0.5);\n"
      "  gl_FragColor = vec4(texture2D(inputImageTexture2, c).r,\n"
      "                      texture2D(inputImageTexture4, c).g + texture2D(inputImageTexture3, c).g,\n"
      "                      texture2D(inputImageTexture5, c).b, 1.0);\n"
      "}\n";
  // Extra image i is bound to the sampler numbered i + 2, since inputImageTexture is the view's
  // own input. Image 0 is therefore read as inputImageTexture2 and image 3 as inputImageTexture5.
  auto set = Op(op_type::kEffectParams, params);
  effect.Configure(set);
  const auto out = Draw(effect, 8, 8);
  EXPECT_EQ(effect.extra_count(), 4);
  EXPECT_EQ(logs.Count("effect images 6 cut to 4"), 1);
  EXPECT_NE(effect.extra_texture(0), 0u);
  // The failed image leaves its slot at 0 instead of letting the later ones move up, so green and
  // blue stay on the samplers the shader expects.
  EXPECT_EQ(effect.extra_texture(1), 0u);  // unbound
  EXPECT_NE(effect.extra_texture(2), 0u);
  EXPECT_NE(effect.extra_texture(3), 0u);
  // Red from the first image, green from the third, blue from the fourth.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2], 255);
}

TEST_F(ContentViewTest, CameraViewRouting) {
  CameraView camera(1, 0);
  auto flip = Op(op_type::kFlipX);
  EXPECT_EQ(camera.Configure(flip), 0);
  EXPECT_EQ(camera.sign()[0], -1.0f);
  // The flip stays with the outer view. If the inner view took it too, the two would cancel out on
  // the screen.
  EXPECT_EQ(camera.filter().view().sign()[0], 1.0f);
  // Types the inner view does not know fall to the camera view's base types.
  auto pos = Op(op_type::kPosition, Vec3Payload{0, 0, 0});
  EXPECT_EQ(camera.Configure(pos), 0);
  // Unlike the player view, the camera view applies a position to itself: 2 * 0 - 1 = -1.
  EXPECT_FLOAT_EQ(camera.offset()[0], -1.0f);
  auto preview = Op(op_type::kAdaptPreview, UintPayload{1});
  EXPECT_EQ(camera.Configure(preview), 0);
  EXPECT_TRUE(camera.filter().view().preview());
}

// A particle view with nothing to show answers kNoData and logs no failure here, yet it still
// takes base settings such as alpha.
TEST_F(ContentViewTest, ParticleViewWithoutTextureOrBitmap) {
  ParticleView particles(1, 0);
  particles.SetContext(registry_.get());
  int32_t r = -1;
  Draw(particles, 8, 8, &r);
  EXPECT_EQ(r, View::kNoData);
  auto alpha = Op(op_type::kAlpha, FloatPayload{0.5f});
  EXPECT_EQ(particles.Configure(alpha), 0);
  EXPECT_EQ(particles.alpha(), 0.5f);
}

}  // namespace
}  // namespace avcore
