/*
 * Keeps an off-screen drawable's size and turns a rendered renderbuffer into an image.
 * RenderbufferStorage gives the bound renderbuffer the current size and records what it allocated;
 * Present later reads back that recorded size, so storage must come before a read-back. The mutex
 * guards the sizes and the image pointer, and the GL calls run outside it.
 */
#include "platform/view/gl_layer.h"

#include <cstring>

#include "platform/gl/gl.h"

namespace plat {

std::shared_ptr<GLLayer> GLLayer::Create(int width, int height) {
  return std::shared_ptr<GLLayer>(new GLLayer(width, height));
}

void GLLayer::SetDrawableSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mu_);
  width_ = width;
  height_ = height;
}

int GLLayer::drawable_width() const {
  std::lock_guard<std::mutex> lock(mu_);
  return width_;
}

int GLLayer::drawable_height() const {
  std::lock_guard<std::mutex> lock(mu_);
  return height_;
}

bool GLLayer::RenderbufferStorage() {
  GLint bound = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
  int width;
  int height;
  {
    std::lock_guard<std::mutex> lock(mu_);
    width = width_;
    height = height_;
  }
  if (bound == 0 || width <= 0 || height <= 0) return false;
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  // The size is recorded only once GL has accepted it. A resize from 8x4 to 2x6 leaves Present
  // reading 8x4 until storage is allocated again.
  if (glGetError() != GL_NO_ERROR) return false;
  std::lock_guard<std::mutex> lock(mu_);
  storage_width_ = width;
  storage_height_ = height;
  return true;
}

bool GLLayer::Present(GLuint renderbuffer) {
  // Queued, not waited for, as a display present is; a read-back below waits
  // for the picture itself.
  glFlush();
  present_count_.fetch_add(1);
  if (!read_back_ || renderbuffer == 0) return true;
  int width;
  int height;
  {
    std::lock_guard<std::mutex> lock(mu_);
    width = storage_width_;
    height = storage_height_;
  }
  if (width <= 0 || height <= 0) return false;
  std::shared_ptr<Image> picture = Image::Create(width, height);
  if (!picture) return false;
  GLint read_framebuffer = 0;
  GLint pack_alignment = 4;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_framebuffer);
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
  // Alignment 1 packs rows without padding, as the flip below expects: 3 pixels take 12 bytes,
  // where an alignment of 8 would give 16.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, picture->mutableData());
  GlFramePasses().read_back.fetch_add(1, std::memory_order_relaxed);
  glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer));
  glDeleteFramebuffers(1, &framebuffer);
  // GL's bottom row comes first; the image keeps the top row first, as on screen.
  const size_t row = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> line(row);
  uint8_t* pixels = picture->mutableData();
  // Swaps rows from the outside in: with height 4, 0 with 3 and 1 with 2. An odd height leaves its
  // middle row in place.
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* a = pixels + y * row;
    uint8_t* b = pixels + (height - 1 - y) * row;
    std::memcpy(line.data(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, line.data(), row);
  }
  // Published only after the flip, so image() never hands out a half-turned picture.
  std::lock_guard<std::mutex> lock(mu_);
  image_ = std::move(picture);
  return true;
}

std::shared_ptr<Image> GLLayer::image() const {
  std::lock_guard<std::mutex> lock(mu_);
  return image_;
}

}  // namespace plat
