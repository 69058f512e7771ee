/*
 * Checks the drawable against a real GL context, then its place in a view's layer record. The
 * first test draws two colours, presents with read-back on, and follows the picture through the
 * row flip, a resize and a PNG round trip. The second shows that copies of a layer record share
 * one drawable.
 */
#include "platform/view/gl_layer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/gl/gl.h"
#include "platform/view/view.h"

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
  // GL counts rows from the bottom, so y 3 of height 4 is the top row. It turns red while the
  // other three stay green.
  glScissor(0, 3, 8, 1);  // top GL row
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  layer->set_read_back(true);
  ASSERT_TRUE(layer->Present(renderbuffer));
  EXPECT_EQ(layer->present_count(), 1);
  std::shared_ptr<Image> image = layer->image();
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width(), 8);
  ASSERT_EQ(image->height(), 4);
  // The first pixel of the image is top left, so red here proves the rows were flipped.
  EXPECT_EQ(image->data()[0], 255);
  EXPECT_EQ(image->data()[1], 0);
  // Green byte of the bottom right pixel: row 3, column 7 gives pixel 31, and 31 * 4 + 1 is byte
  // 125.
  EXPECT_EQ(image->data()[(3 * 8 + 7) * 4 + 1], 255);

  // A width of zero makes the size empty even though a renderbuffer is still bound.
  layer->SetDrawableSize(0, 4);
  EXPECT_FALSE(layer->RenderbufferStorage());
  layer->SetDrawableSize(2, 6);
  EXPECT_EQ(layer->drawable_width(), 2);
  ASSERT_TRUE(layer->RenderbufferStorage());
  GLint height = 0;
  // Asks GL itself for the height, so the check covers the real storage and not just the layer's
  // fields.
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
  EXPECT_EQ(height, 6);

  // The process id keeps test runs at the same time from sharing a file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("gl_layer_test_" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_TRUE(image->WritePng(path));
  auto back = Image::LoadPng(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(back->data(), back->data() + 8 * 4 * 4),
            std::vector<uint8_t>(image->data(), image->data() + 8 * 4 * 4));
  std::filesystem::remove(path);

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteRenderbuffers(1, &renderbuffer);
}

TEST(GLLayerTest, TheViewsLayerRecordCarriesTheDrawable) {
  auto view = View::Create(Rect{{0, 0}, {360, 640}});
  EXPECT_EQ(view->layer().glLayer, nullptr);
  Layer layer = view->layer();
  layer.glLayer = GLLayer::Create(360, 640);
  view->setLayer(layer);
  ASSERT_NE(view->layer().glLayer, nullptr);
  // Compares pointers: layer() returns a copy of the record, and both copies hold the same
  // drawable.
  EXPECT_EQ(view->layer().glLayer, layer.glLayer);
  // Rotation: the drawable's size changes in place.
  view->layer().glLayer->SetDrawableSize(640, 360);
  EXPECT_EQ(layer.glLayer->drawable_width(), 640);
}

}  // namespace
}  // namespace plat
