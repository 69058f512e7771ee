/*
 * Checks views at two levels. The ViewTest cases use no GL fixture and drive a probe subclass that
 * counts its callbacks, looking at layout, configuration, matrices and the bitmap hand-over. The
 * ViewGlTest cases draw small solid textures through real views, groups and the filter adapter,
 * then read single pixels or compare target pointers. Where a registry is used it is declared
 * before the views that point to it, so it is destroyed after them.
 */
#include "render/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "render/gl_util.h"
#include "render/render_test_util.h"

namespace avcore {
namespace {

using testing_util::GlTest;
using testing_util::LogCapture;

// A view that records its slots; FixAspect answers `fit`.
class ProbeView : public View {
 public:
  ProbeView() : View(7, 0) {}
  int32_t Draw(int64_t) override {
    ++draws;
    return 0;
  }
  int32_t OnConfig(std::unique_ptr<RenderOperation>&) override { return kNotHandled; }
  void OnLayout() override { ++layouts; }
  bool FixAspect() override {
    ++fits;
    return fit;
  }
  int draws = 0, layouts = 0, fits = 0;
  bool fit = false;
};

// Types that carry no data, such as the flips and finish, use the empty default payload.
std::unique_ptr<RenderOperation> Op(uint32_t type, OperationPayload payload = {}) {
  auto op = std::make_unique<RenderOperation>(type, 7);
  op->payload = std::move(payload);
  return op;
}

TEST(ViewTest, LayoutAgainstTheParent) {
  ProbeView v;
  v.SetSize(0.5f, 0.5f);
  EXPECT_EQ(v.Render(720, 1280, 0), 0);
  EXPECT_EQ(v.pixel_width(), 360);
  EXPECT_EQ(v.pixel_height(), 640);
  EXPECT_EQ(v.layouts, 1);
  EXPECT_EQ(v.fits, 0);  // the first layout does not ask for a refit
  // Half of 1281 is 640.5 and is cut to 640, so the pixel size is unchanged and no layout runs.
  // Half of 1282 is 641, which lays out again and asks for a refit. The repeated 1282 shows that a
  // pending refit alone causes no further layout.
  const struct {
    int height;
    int pixel_height;
    int layouts;
    bool refit;
  } kSteps[] = {{1281, 640, 1, false}, {1282, 641, 2, true}, {1282, 641, 2, true}};
  for (const auto& s : kSteps) {
    v.Render(720, s.height, 0);
    EXPECT_EQ(v.pixel_height(), s.pixel_height) << s.height;
    EXPECT_EQ(v.layouts, s.layouts) << s.height;
    EXPECT_EQ(v.refit_needed(), s.refit) << s.height;  // FixAspect answers false: kept
  }
  // The size stays the same, so only the repeated FixAspect() question can clear the refit.
  v.fit = true;
  v.Render(720, 1282, 0);
  EXPECT_FALSE(v.refit_needed());
}

TEST(ViewTest, BaseConfigurationTypes) {
  ProbeView v;
  // Positions run from 0 to 1 with y downwards, offsets from -1 to 1 with y upwards: ox = 2x - 1
  // and oy = 1 - 2y. For (1, 0.25) that is (1, 0.5), and the middle (0.5, 0.5) is no offset.
  const struct {
    float x, y;
    float ox, oy;
  } kPositions[] = {{0.5f, 0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f, 1.0f}, {1.0f, 0.25f, 1.0f, 0.5f}};
  for (const auto& p : kPositions) {
    auto op = Op(op_type::kPosition, Vec3Payload{p.x, p.y, 0.0f});
    EXPECT_EQ(v.Configure(op), 0);
    EXPECT_EQ(op, nullptr);  // consumed
    EXPECT_FLOAT_EQ(v.offset()[0], p.ox);
    EXPECT_FLOAT_EQ(v.offset()[1], p.oy);
    EXPECT_FLOAT_EQ(v.offset()[2], 0.0f);
  }
  // Mirroring: twice restores; the message stays with the caller.
  for (int i = 0; i < 2; ++i) {
    auto op = Op(op_type::kFlipX);
    EXPECT_EQ(v.Configure(op), 0);
    EXPECT_NE(op, nullptr);
    EXPECT_EQ(v.sign()[0], i == 0 ? -1.0f : 1.0f);
  }
  auto flip_y = Op(op_type::kFlipY);
  v.Configure(flip_y);
  EXPECT_EQ(v.sign()[1], -1.0f);
  // Takes the layout state to 1; without this the check for 0 after the size change would hold
  // even if the size message did nothing.
  v.Render(100, 100, 0);
  auto size = Op(op_type::kSize, Vec3Payload{0.5f, 0.25f, 1.0f});
  EXPECT_EQ(v.Configure(size), 0);
  EXPECT_EQ(v.layout_state(), 0);
  // The payload starts with the angle, followed by the axis x, y, z.
  auto rotation = Op(op_type::kRotation, RotationPayload{0.5f, 0, 0, 1});
  EXPECT_EQ(v.Configure(rotation), 0);
  ASSERT_NE(v.rotation_axis(), nullptr);
  EXPECT_EQ(v.rotation_axis()[2], 1.0f);
  EXPECT_EQ(v.rotation_angle(), 0.5f);
  auto finish = Op(op_type::kFinish);
  EXPECT_EQ(v.Configure(finish), 0);
  EXPECT_FALSE(v.IsAlive());
  // A size message normally sets the state to 0. Were that done here too, IsAlive() would turn
  // true again for a finished view.
  auto resize = Op(op_type::kSize, Vec3Payload{1, 1, 1});
  v.Configure(resize);
  EXPECT_EQ(v.layout_state(), 2);  // finished stays finished
  auto unknown = Op(0x1abcd);
  EXPECT_EQ(v.Configure(unknown), View::kUnknownType);
  EXPECT_NE(unknown, nullptr);
}

TEST(ViewTest, ZeroAngleComposesNoRotation) {
  ProbeView plain, rotated;
  for (ProbeView* v : {&plain, &rotated}) {
    v->SetSize(0.5f, 0.25f);
    v->SetOffset(0.2f, -0.3f);
  }
  const float axis[3] = {0, 0, 1};
  rotated.SetRotation(axis, nullptr, 0.0f);
  plain.Render(720, 1280, 0);
  rotated.Render(720, 1280, 0);
  // 64 bytes are the 16 floats of the matrix. Comparing bytes asks for identical bits, so even the
  // rounding of a rotation by zero would fail here.
  EXPECT_EQ(std::memcmp(plain.projection().data(), rotated.projection().data(), 64), 0);
  rotated.SetRotation(axis, nullptr, 0.3f);
  rotated.Render(720, 1280, 0);
  EXPECT_NE(std::memcmp(plain.projection().data(), rotated.projection().data(), 64), 0);
}

TEST(ViewTest, RotationKeepsTheViewUndistortedOnANonSquareParent) {
  // A quarter turn about the view axis of a square view on a 720x1280 parent:
  // the corner (1, 1) of the unit quad lands where a square stays square.
  ProbeView v;
  // Gives 360 pixels both ways: 0.5 * 720 across, and 0.28125 * 1280 down.
  v.SetSize(0.5f, 0.5f * 720.0f / 1280.0f);
  const float axis[3] = {0, 0, 1};
  v.SetRotation(axis, nullptr, 1.5707963f);
  v.Render(720, 1280, 0);
  const float corner[3] = {1.0f, 1.0f, -10.0f};
  float out[3];
  // Post-multiplied column-major matrices transform column vectors: P * v.
  const float* m = v.projection().data();
  float clip[4];
  // Column-major storage puts row r of column c at m[4 * c + r]. The last term stands alone
  // because the corner's w is 1.
  for (int r = 0; r < 4; ++r) {
    clip[r] = m[r] * corner[0] + m[4 + r] * corner[1] + m[8 + r] * corner[2] + m[12 + r];
  }
  // After the division by w, 1 stands for half the parent: 360 pixels across and 640 up, which are
  // the factors of the check below.
  out[0] = clip[0] / clip[3];
  out[1] = clip[1] / clip[3];
  // In pixels the rotated half-extents are equal: a square.
  EXPECT_NEAR(std::fabs(out[0]) * 360.0f, std::fabs(out[1]) * 640.0f, 0.5f);
}

TEST(ViewTest, HiddenViewIsLaidOutButNotDrawn) {
  ProbeView v;
  v.SetVisible(false);
  // The initial flags are 3; hiding clears bit 1 and leaves bit 0.
  EXPECT_EQ(v.flags(), 1u);
  EXPECT_EQ(v.Render(200, 100, 0), 0);
  EXPECT_EQ(v.layout_state(), 1);
  EXPECT_EQ(v.pixel_width(), 200);
  EXPECT_EQ(v.draws, 0);
  v.SetVisible(true);
  v.Render(200, 100, 0);
  EXPECT_EQ(v.draws, 1);
}

// Zeroed RGBA pixels, four bytes each. The cast makes w * h a size_t product, and the releaser
// uses free() because the block comes from calloc().
std::shared_ptr<DrawBitmap> Bitmap(int w, int h) {
  auto b = std::make_shared<DrawBitmap>();
  b->width = w;
  b->height = h;
  b->pixels = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(w) * h, 4));
  b->releaser = [](uint8_t* p) { std::free(p); };
  return b;
}

TEST(ViewTest, BitmapHandOverKeepsTheFirstSize) {
  LogCapture logs;
  ProbeView v;
  v.SetBitmap(Bitmap(100, 50));
  EXPECT_EQ(v.bitmap_width(), 100);
  EXPECT_TRUE(v.refit_needed());
  v.SetBitmap(Bitmap(80, 40));
  EXPECT_EQ(v.bitmap_width(), 100);
  EXPECT_EQ(v.bitmap_height(), 50);
  EXPECT_EQ(v.pending_bitmap()->width, 80);  // pending all the same
  EXPECT_EQ(logs.Count("unmatched data when set Texture Bitmap !"), 1);
  v.SetBitmap(nullptr);
  EXPECT_EQ(logs.Count("view setTxt Bitmap null!"), 1);
}

// Programs are freed with the registry.
struct Registry : ShaderRegistry {
  // Runs when the test body ends, before the fixture is torn down, so the GL calls still have
  // their context.
  ~Registry() { ReleasePrograms(); }
};

class ViewGlTest : public GlTest {
 protected:
  // Four equal opaque texels, so filtering cannot change the colour that is read back. The caller
  // deletes the texture.
  GLuint SolidTexture(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t px[16] = {r, g, b, 255, r, g, b, 255, r, g, b, 255, r, g, b, 255};
    GLuint t = 0;
    GlUtil::CreateTexture(&t, px, GL_RGBA, 2, 2, 0);
    return t;
  }
  // Reads from the framebuffer bound at the moment, with row 0 at the bottom, so the target must
  // still be bound.
  std::vector<uint8_t> Pixel(int x, int y) {
    std::vector<uint8_t> p(4);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  }
};

TEST_F(ViewGlTest, GroupModes) {
  Registry registry;
  const GLuint red = SolidTexture(255, 0, 0);
  const GLuint green = SolidTexture(0, 255, 0);
  RenderTarget target;
  target.Init(64, 64);

  // Mode 2 without children: only the background, with the group's texture.
  ViewGroup group(0, 0);
  group.SetContext(&registry);
  group.SetMode(2);
  group.SetTexture(red);
  // Binding with true also starts the target over at opaque black; the untouched pixels further
  // down read (0, 0, 0, 255). Each mode is therefore checked without remains of the one before.
  target.BindSelf(true);
  EXPECT_EQ(group.Render(64, 64, 0), 0);
  EXPECT_EQ(Pixel(32, 32), (std::vector<uint8_t>{255, 0, 0, 255}));

  // Mode 0: each child draws the group's texture; here over the left half.
  auto child = std::make_shared<BasicView>(4, 0, 1);
  child->SetContext(&registry);
  child->SetTexture(green);
  // Half the width centred at -0.5 covers -1 to 0, which is pixel columns 0 to 31. Column 16 lies
  // inside the child and column 48 outside.
  child->SetSize(0.5f, 1.0f);
  child->SetOffset(-0.5f, 0.0f);
  group.AddView(child);
  group.SetMode(0);
  target.BindSelf(true);
  group.Render(64, 64, 0);
  EXPECT_EQ(Pixel(16, 32), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(48, 32), (std::vector<uint8_t>{0, 0, 0, 255}));

  // Mode 1: children keep their own textures.
  child->SetTexture(green);
  group.SetMode(1);
  target.BindSelf(true);
  group.Render(64, 64, 0);
  EXPECT_EQ(Pixel(16, 32), (std::vector<uint8_t>{0, 255, 0, 255}));

  // Unknown mode: nothing drawn, 3.
  group.SetMode(4);
  target.BindSelf(true);
  EXPECT_EQ(group.Render(64, 64, 0), View::kUnknownType);
  EXPECT_EQ(Pixel(16, 32), (std::vector<uint8_t>{0, 0, 0, 255}));

  group.RemoveView(4);
  EXPECT_EQ(group.child_count(), 0);
  group.RemoveView(4);  // nothing
  target.Restore();
  GLuint textures[2] = {red, green};
  glDeleteTextures(2, textures);
}

TEST_F(ViewGlTest, GroupConfigurationGoesToItsBackground) {
  LogCapture logs;
  ViewGroup group(0, 0);
  // Position (0, 0) is the top left corner, offset -1 in x. It shows up on the background while
  // the group keeps 0.
  auto pos = Op(op_type::kPosition, Vec3Payload{0, 0, 0});
  EXPECT_EQ(group.Configure(pos), 0);
  EXPECT_FLOAT_EQ(group.background()->offset()[0], -1.0f);
  EXPECT_FLOAT_EQ(group.offset()[0], 0.0f);
  auto unknown = Op(0x1abcd);
  EXPECT_EQ(group.Configure(unknown), View::kUnknownType);
  EXPECT_EQ(logs.Count("on config failure, ret=3"), 1);
}

TEST_F(ViewGlTest, BasicViewWithoutTextureAnswersNoData) {
  Registry registry;
  BasicView v(1, 0, 1);
  // With the registry in place, the texture is the only thing lacking, so kNoData can be put down
  // to that.
  v.SetContext(&registry);
  EXPECT_EQ(v.Render(16, 16, 0), View::kNoData);
}

TEST_F(ViewGlTest, RenderToTargetReusesItsTargetAtOneSize) {
  Registry registry;
  BasicView v(1, 0, 1);
  v.SetContext(&registry);
  const GLuint red = SolidTexture(255, 0, 0);
  v.SetTexture(red);
  GLuint out = 0;
  EXPECT_EQ(v.RenderToTarget(32, 16, &out, 0), 0);
  RenderTarget* first = v.render_target();
  EXPECT_EQ(out, first->texture());
  GLuint again = 0;
  v.RenderToTarget(32, 16, &again, 0);
  EXPECT_EQ(v.render_target(), first);
  EXPECT_EQ(again, out);
  GLuint other = 0;
  v.RenderToTarget(16, 16, &other, 0);
  // The new target is checked by its width and not against `first`: the old one may be gone, and a
  // new object can get the same address.
  ASSERT_NE(v.render_target(), nullptr);
  EXPECT_EQ(v.render_target()->width(), 16);
  // The picture is in the target's texture.
  GLuint fb = 0;
  // GLES has no call that reads a texture directly, so it is attached to a framebuffer for
  // glReadPixels.
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, other, 0);
  EXPECT_EQ(Pixel(8, 8), (std::vector<uint8_t>{255, 0, 0, 255}));
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  glDeleteTextures(1, &red);
}

TEST_F(ViewGlTest, FilterDrawsItsViewIntoItsOwnTarget) {
  // A basic view stands in for the wrapped view here.
  struct Wrapped : BasicView {
    // GPUFilter builds its view from an id and a layer alone; this supplies the third argument
    // BasicView wants.
    Wrapped(int32_t id, int32_t layer) : BasicView(id, layer, 1) {}
  };
  Registry registry;
  GPUFilter<Wrapped, false> filter;
  filter.view().SetContext(&registry);
  const GLuint green = SolidTexture(0, 255, 0);
  const GLuint out = filter.Filter(green, 20, 10);
  ASSERT_NE(filter.target(), nullptr);
  EXPECT_EQ(out, filter.target()->texture());
  RenderTarget* t = filter.target();
  filter.Filter(green, 20, 10);
  EXPECT_EQ(filter.target(), t);
  EXPECT_TRUE(filter.IsAlive());
  auto finish = Op(op_type::kFinish);
  // Sent to the view, because the filter's Configure() calls OnConfig() directly and a basic view
  // answers kNotHandled there.
  filter.view().Configure(finish);
  EXPECT_FALSE(filter.IsAlive());
  glDeleteTextures(1, &green);
}

}  // namespace
}  // namespace avcore
