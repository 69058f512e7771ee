#pragma once
// The off-screen GL drawable of a preview view, held by the view's layer
// record: it stands for the application's view and its GL layer. The render
// engine gives a bound renderbuffer storage of the layer's current size and
// presents it; with read-back on, each present copies the picture into an RGBA
// image (top row first) that tests can read and write as PNG.
#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace plat {

class GLLayer {
 public:
  static std::shared_ptr<GLLayer> Create(int width, int height);

  // Size in pixels of the drawable; any thread (rotation, resize).
  void SetDrawableSize(int width, int height);
  int drawable_width() const;
  int drawable_height() const;

  // GL thread: storage of the current size for the bound renderbuffer. False
  // when no renderbuffer is bound or the size is empty.
  bool RenderbufferStorage();
  // GL thread: submits the drawing into `renderbuffer` without waiting for it,
  // counts the present and, with read-back on, copies the picture into the
  // image.
  bool Present(GLuint renderbuffer);

  void set_read_back(bool on) { read_back_ = on; }
  bool read_back() const { return read_back_; }
  int present_count() const { return present_count_; }
  // The picture of the last present with read-back on; null before one.
  std::shared_ptr<Image> image() const;

 private:
  GLLayer(int width, int height) : width_(width), height_(height) {}

  mutable std::mutex mu_;
  int width_;
  int height_;
  int storage_width_ = 0;
  int storage_height_ = 0;
  std::atomic<bool> read_back_{false};
  std::atomic<int> present_count_{0};
  std::shared_ptr<Image> image_;
};

}  // namespace plat
