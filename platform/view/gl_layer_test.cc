#include "platform/view/gl_layer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/gl/gl.h"

namespace plat {
namespace {

TEST(GLLayerTest, StorageFollowsTheSizeAndPresentReadsBackTopRowFirst) {
  auto context = GlContext::Create();
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->MakeCurrent());
  auto layer = GLLayer::Create(8, 4);
  EXPECT_FALSE(layer->RenderbufferStorage());  // no renderbuffer bound

  GLuint framebuffer = 0;
  GLuint renderbuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glGenRenderbuffers(1, &renderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
  ASSERT_TRUE(layer->RenderbufferStorage());
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 3, 8, 1);  // top GL row
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  layer->set_read_back(true);
  ASSERT_TRUE(layer->Present(renderbuffer));
  EXPECT_EQ(layer->present_count(), 1);
  RgbaImage image = layer->image();
  ASSERT_EQ(image.width, 8);
  ASSERT_EQ(image.height, 4);
  EXPECT_EQ(image.At(0, 0)[0], 255);
  EXPECT_EQ(image.At(0, 0)[1], 0);
  EXPECT_EQ(image.At(7, 3)[1], 255);

  layer->SetDrawableSize(0, 4);
  EXPECT_FALSE(layer->RenderbufferStorage());
  layer->SetDrawableSize(2, 6);
  EXPECT_EQ(layer->drawable_width(), 2);
  ASSERT_TRUE(layer->RenderbufferStorage());
  GLint height = 0;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
  EXPECT_EQ(height, 6);

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("gl_layer_test_" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_TRUE(WriteRgbaPng(path, image));
  RgbaImage back;
  ASSERT_TRUE(ReadRgbaPng(path, &back));
  EXPECT_EQ(back.pixels, image.pixels);
  std::filesystem::remove(path);
  EXPECT_FALSE(WriteRgbaPng(path, RgbaImage()));

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteRenderbuffers(1, &renderbuffer);
}

}  // namespace
}  // namespace plat
