#pragma once
// Off-screen render targets: RenderTarget draws into a texture of its own and
// reads back RGBA or I420; RenderTargetiOS draws into pool pixel buffers
// mapped through the GL texture cache, so the encoder takes the buffer itself.
// GL thread only.
#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gl/gl.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace avcore {

class RenderTarget {
 public:
  RenderTarget() = default;
  virtual ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  virtual void Init(int width, int height);
  // True when the target is bound for drawing.
  virtual bool BindSelf(bool clear);
  virtual void Restore();
  virtual void FetchABGR(uint8_t* dst);
  virtual void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v);
  virtual int BufferSize();
  virtual int Stride();
  virtual void Release();
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }

  GLuint texture() const { return texture_; }
  GLuint framebuffer() const { return framebuffer_; }
  int width() const { return width_; }
  int height() const { return height_; }

 protected:
  void SaveBinding();
  void RestoreBinding();

  GLuint texture_ = 0;
  GLuint framebuffer_ = 0;
  int width_ = 0;
  int height_ = 0;
  GLint saved_viewport_[4] = {0, 0, 0, 0};
  GLint saved_framebuffer_ = 0;
  uint8_t* read_back_ = nullptr;
};

class RenderTargetiOS : public RenderTarget {
 public:
  static constexpr uint32_t kDefaultPoolSize = 2;

  explicit RenderTargetiOS(uint32_t pool_size = kDefaultPoolSize) : pool_size_(pool_size) {}
  ~RenderTargetiOS() override;

  void Init(int width, int height) override;
  // False, with the frame dropped, when the pool stays exhausted after one
  // cache flush or the buffer cannot be mapped.
  bool BindSelf(bool clear) override;
  void Restore() override;
  // Destination of bytes-per-row x height bytes.
  void FetchABGR(uint8_t* dst) override;
  void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) override;
  int BufferSize() override;
  int Stride() override;
  void Release() override;
  // glFlush; the caller takes the current pixel buffer's reference. Until
  // then the target holds it: the next BindSelf, FetchYUV420P or Release
  // gives it back.
  plat::PixelBuffer* Flush();
  // Reads the colour buffer of `source` (a framebuffer of this size) into a
  // buffer of the pool, rows turned over top to bottom, with no draw of its
  // own; the caller takes the buffer's reference. Null, with the frame
  // dropped, when the pool stays exhausted or the read fails.
  plat::PixelBuffer* ReadFlipped(GLuint source);

  plat::PixelBufferPool* pool() const { return pool_.get(); }
  plat::TextureCache* texture_cache() const { return cache_.get(); }
  plat::PixelBuffer* current_pixel_buffer() const { return pixel_buffer_; }

 private:
  // Gives back the buffer the target still holds.
  void DropPixelBuffer();
  // A buffer of the pool (one cache flush when it is exhausted); null with
  // the reason logged.
  plat::PixelBuffer* TakePoolBuffer();

  plat::PixelBuffer* pixel_buffer_ = nullptr;  // a reference of its own
  std::shared_ptr<plat::PixelBufferPool> pool_;
  int aux_allocation_threshold_ = 0;  // 0: no auxiliary attributes
  std::unique_ptr<plat::CacheTexture> cache_texture_;
  std::unique_ptr<plat::TextureCache> cache_;
  uint32_t pool_size_;
  std::vector<uint8_t> flip_row_;  // one row, for turning a read over
};

}  // namespace avcore
