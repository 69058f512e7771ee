/*
 * Exercises the GL context against a real platform context and in-memory checks of its layers. The
 * first test covers creation, sharing and teardown on two contexts. The SurfaceTest cases get a
 * fresh current context each, then create, bind, draw, present and destroy surfaces, reading GL
 * state and the layer's image to see the effect.
 */
#include "render/gl_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/view/gl_layer.h"
#include "render/render_test_util.h"

namespace avcore {
namespace {

using testing_util::OutputDir;

TEST(TovaEAGLContextTest, CreateShareAndDestroy) {
  TovaEAGLContext first;
  ASSERT_EQ(first.Create(nullptr), 0);
  ASSERT_NE(first.GetNativeContext(), nullptr);
  EXPECT_EQ(plat::GlContext::Current(), first.GetNativeContext());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  // A generated name only becomes a texture object once bound, and glIsTexture below would report
  // false without this.
  glBindTexture(GL_TEXTURE_2D, texture);
  const uint8_t texel[4] = {1, 2, 3, 4};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  // Completes the upload in the first context before the second one becomes current.
  glFinish();

  TovaEAGLContext second;
  ASSERT_EQ(second.Create(first.GetNativeContext()), 0);
  EXPECT_EQ(plat::GlContext::Current(), second.GetNativeContext());
  EXPECT_EQ(second.GetNativeContext()->sharegroup(), first.GetNativeContext());
  // The second context is current here, so seeing the first one's texture proves that objects are
  // shared.
  EXPECT_TRUE(glIsTexture(texture));

  second.Destroy();
  EXPECT_EQ(second.GetNativeContext(), nullptr);
  EXPECT_EQ(plat::GlContext::Current(), nullptr);
  // second.Destroy left no context current, and glDeleteTextures needs one.
  first.GetNativeContext()->MakeCurrent();
  glDeleteTextures(1, &texture);
  first.Destroy();
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

class SurfaceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can rely on a current
  // context.
  void SetUp() override { ASSERT_EQ(context_.Create(nullptr), 0); }
  void TearDown() override { context_.Destroy(); }
  TovaEAGLContext context_;
};

TEST_F(SurfaceTest, BindGivesStorageOfTheLayersCurrentSize) {
  auto layer = plat::GLLayer::Create(64, 48);
  // Zero sizes show that the storage follows the layer and not these arguments.
  GLSurface* surface = context_.CreateSurface(layer.get(), 0, 0);
  ASSERT_NE(surface, nullptr);
  EXPECT_NE(surface->framebuffer, 0u);
  EXPECT_NE(surface->renderbuffer, 0u);
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);

  // Queries whichever renderbuffer is bound, so it is meaningful only after a BindSurface with a
  // layer.
  auto storage_size = [&] {
    GLint w = 0, h = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
    return std::make_pair(w, h);
  };
  context_.BindSurface(surface);
  EXPECT_EQ(storage_size(), std::make_pair(64, 48));
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

  // Rotated: the next bind follows.
  layer->SetDrawableSize(48, 64);
  context_.BindSurface(surface);
  EXPECT_EQ(storage_size(), std::make_pair(48, 64));
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), surface->framebuffer);

  context_.BindSurface(nullptr);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);

  // A surface without a layer binds nothing either.
  GLSurface bare;
  // Borrows a real framebuffer name: if BindSurface looked at the name alone, the binding would
  // come back non-zero.
  bare.framebuffer = surface->framebuffer;
  context_.BindSurface(&bare);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);

  context_.DestroySurface(&surface);
  EXPECT_EQ(surface, nullptr);
  context_.DestroySurface(&surface);  // nothing to do
}

TEST_F(SurfaceTest, PresentCountsAndReadsBackWhatWasDrawn) {
  auto layer = plat::GLLayer::Create(32, 16);
  GLSurface* surface = context_.CreateSurface(layer.get(), 32, 16);
  context_.BindSurface(surface);
  // The viewport does not limit glClear; only the scissor box below does.
  glViewport(0, 0, 32, 16);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Top half red (GL rows 8..15).
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 8, 32, 8);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);

  EXPECT_EQ(context_.Present(), 0);
  EXPECT_EQ(layer->present_count(), 1);
  EXPECT_EQ(layer->image(), nullptr);  // read-back off

  layer->set_read_back(true);
  EXPECT_EQ(context_.Present(), 0);
  EXPECT_EQ(layer->present_count(), 2);
  std::shared_ptr<plat::Image> image = layer->image();
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width(), 32);
  ASSERT_EQ(image->height(), 16);
  // Four bytes per pixel in rows of 32: at(31, 15) is (15 * 32 + 31) * 4 = 2044, the last pixel of
  // 2048 bytes.
  auto at = [&](int x, int y) { return image->data() + (y * 32 + x) * 4; };
  // The image keeps the top row first.
  EXPECT_EQ(at(0, 0)[0], 255);
  EXPECT_EQ(at(0, 0)[2], 0);
  // Byte 0 is red and byte 2 is blue, so the bottom right pixel still shows the first, full clear.
  EXPECT_EQ(at(31, 15)[2], 255);
  EXPECT_EQ(at(31, 15)[0], 0);

  const std::string path = OutputDir("surface") + "/present.png";
  ASSERT_TRUE(image->WritePng(path));
  auto back = plat::Image::LoadPng(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->width(), 32);
  // PNG is lossless, so all 32 * 16 * 4 = 2048 bytes have to survive the round trip.
  EXPECT_EQ(std::vector<uint8_t>(back->data(), back->data() + 32 * 16 * 4),
            std::vector<uint8_t>(image->data(), image->data() + 32 * 16 * 4));

  // Unbinding makes Present a successful no-op, which is why the count stays at 2.
  context_.BindSurface(nullptr);
  EXPECT_EQ(context_.Present(), 0);  // nothing bound: nothing presented
  EXPECT_EQ(layer->present_count(), 2);
  context_.DestroySurface(&surface);
}

}  // namespace
}  // namespace avcore
