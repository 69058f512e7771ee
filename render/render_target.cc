/*
 * Draws into an offscreen framebuffer and hands the picture over as RGBA bytes, I420 planes or a
 * pixel buffer. The base target owns one texture and reads it back with glReadPixels; the iOS
 * target takes a pooled pixel buffer for each frame and draws into it through a cache texture. The
 * order is Init, then BindSelf, drawing and Restore for each frame, and Release at the end, with
 * the same GL context current throughout. The base fetches read the bound framebuffer and so
 * belong before Restore, while the iOS target's Flush belongs after it.
 */
#include "render/render_target.h"

#include <libyuv/convert.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "platform/gl/gl.h"
#include "render/gl_util.h"

// A macro so that __FILE__ and __LINE__ name the place of the call.
#define RT_LOG(sev, ...) LogPrintf(rtc::sev, "RenderTarget", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

// Used only for a logged duration, since the wall clock can be set back. The cast comes before the
// multiplication to keep it in 64 bits: 2 s and 345678 us give 2345.
int64_t WallClockMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

// The qualified name spells out that the base Release runs: any derived part is already gone here.
// It deletes GL objects, so the context must still be current.
RenderTarget::~RenderTarget() { RenderTarget::Release(); }

// There is one slot, not a stack. A second BindSelf on the same target before Restore would save
// the target's own framebuffer and lose the caller's.
void RenderTarget::SaveBinding() {
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_framebuffer_);
  glGetIntegerv(GL_VIEWPORT, saved_viewport_);
}

void RenderTarget::RestoreBinding() {
  const GLuint saved = static_cast<GLuint>(saved_framebuffer_);
  // The saved framebuffer may have been deleted in the meantime, and then the default one is
  // bound. A saved 0 takes the same path, as glIsFramebuffer(0) is false.
  glBindFramebuffer(GL_FRAMEBUFFER, glIsFramebuffer(saved) ? saved : 0);
  glViewport(saved_viewport_[0], saved_viewport_[1], saved_viewport_[2], saved_viewport_[3]);
}

void RenderTarget::Init(int width, int height) {
  width_ = width;
  height_ = height;
  GlUtil::CreateFramebuffer(&framebuffer_, &texture_, width, height, 0);
  std::free(read_back_);
  // Four bytes a pixel, 921600 for 640x360. If the allocation fails, FetchYUV420P returns without
  // writing its planes.
  read_back_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width) * height * 4));
}

bool RenderTarget::BindSelf(bool clear) {
  SaveBinding();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
  if (clear) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // Cannot fail here; the result matters for the iOS target, which may have no buffer for the
  // frame.
  return true;
}

void RenderTarget::Restore() { RestoreBinding(); }

// dst needs BufferSize() bytes and receives the rows bottom first. libyuv's name for this R, G, B,
// A byte order is ABGR.
void RenderTarget::FetchABGR(uint8_t* dst) {
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, dst);
  plat::GlFramePasses().read_back.fetch_add(1, std::memory_order_relaxed);
  RT_LOG(LS_DEBUG, "read pixel width %d height %d", width_, height_);
}

void RenderTarget::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) {
  if (!read_back_) return;
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, read_back_);
  plat::GlFramePasses().read_back.fetch_add(1, std::memory_order_relaxed);
  // The negative height makes libyuv turn the bottom-first GL rows over, so the planes start at
  // the top. The chroma strides assume an even width: 640x360 gives 320 bytes by 180 rows for each
  // of u and v.
  libyuv::ABGRToI420(read_back_, width_ * 4, y, width_, u, width_ / 2, v, width_ / 2, width_,
                     -height_);
}

int RenderTarget::BufferSize() { return width_ * height_ * 4; }

int RenderTarget::Stride() { return width_ * 4; }

// Can be called repeatedly: the names are zeroed, the GL checks reject 0, and free accepts null.
void RenderTarget::Release() {
  if (glIsFramebuffer(framebuffer_)) glDeleteFramebuffers(1, &framebuffer_);
  framebuffer_ = 0;
  if (glIsTexture(texture_)) GlUtil::DeleteTextures(&texture_, 1);
  texture_ = 0;
  std::free(read_back_);
  read_back_ = nullptr;
}

// Only the pixel buffer is a raw reference that needs an explicit release; the base destructor
// then deletes the framebuffer.
RenderTargetiOS::~RenderTargetiOS() { DropPixelBuffer(); }

// Failures are only logged. Without a cache or pool, each later BindSelf returns false.
void RenderTargetiOS::Init(int width, int height) {
  width_ = width;
  height_ = height;
  glGenFramebuffers(1, &framebuffer_);
  const int status = plat::TextureCache::Create(plat::GlContext::Current(), &cache_);
  if (status != 0) {
    RT_LOG(LS_ERROR, "CVOpenGLESTextureCacheCreate fail %d", status);
    return;
  }
  // 'BGRA' buffers of the output size; the pool keeps `pool_size_` of them.
  pool_ = plat::PixelBufferPool::Create(plat::PixelFormat::kBGRA, width, height,
                                        static_cast<int>(pool_size_));
  if (!pool_) {
    RT_LOG(LS_ERROR, "create pixel buffer pool fail");
    return;
  }
  aux_allocation_threshold_ = static_cast<int>(pool_size_);
  // Warm the pool up to its threshold so that the first frames do not allocate.
  std::vector<plat::PixelBuffer*> warm;
  // The buffers are held until the loop ends, because one released early would be handed out again
  // and the threshold never reached. With a pool size of 3, three are created and the fourth
  // request fails and ends the loop.
  for (;;) {
    plat::PixelBuffer* buffer = nullptr;
    if (pool_->CreatePixelBufferWithAllocationThreshold(aux_allocation_threshold_, &buffer) != 0) {
      break;
    }
    warm.push_back(buffer);
  }
  for (plat::PixelBuffer* buffer : warm) buffer->Release();
}

// On false nothing was bound, and the caller must skip drawing this frame.
bool RenderTargetiOS::BindSelf(bool clear) {
  GlUtil::CheckError("BindSelf");
  SaveBinding();
  // Clears what the last frame left if nobody took it. The texture goes first, because its release
  // writes into the pixel buffer.
  cache_texture_.reset();
  DropPixelBuffer();

  plat::PixelBuffer* buffer = TakePoolBuffer();
  if (!buffer) return false;

  // The output is drawn over whole: what the pooled buffer held is not
  // uploaded first.
  std::unique_ptr<plat::CacheTexture> texture;
  // A missing cache is turned into an error status so that it shares the failure path below.
  int status = cache_ ? cache_->CreateRenderTextureFromImage(buffer, width_, height_, &texture)
                  : plat::kPixelBufferInvalidArgument;
  if (status != 0 || !texture) {
    RT_LOG(LS_ERROR, "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", status);
    // The frame is dropped; the buffer goes back to the pool.
    buffer->Release();
    return false;
  }
  // Stored only after both steps succeeded, so a failed frame leaves both members null.
  pixel_buffer_ = buffer;
  cache_texture_ = std::move(texture);

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
  glBindTexture(cache_texture_->target(), cache_texture_->name());
  // The texture is new for each frame, so its parameters are set each time. Linear filtering needs
  // no mipmaps, and clamping allows sizes that are not powers of two.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Attached anew for each frame, since the texture belongs to that frame's buffer.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         cache_texture_->name(), 0);
  cache_texture_->MarkDirty();
  if (clear) {
    glClearColor(0.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  return true;
}

void RenderTargetiOS::Restore() {
  GlUtil::CheckError("Restore");
  // May already be null when FetchYUV420P ran before this call.
  if (cache_texture_) {
    glBindTexture(cache_texture_->target(), 0);
    // Releasing the texture copies what was drawn into the pixel buffer.
    cache_texture_.reset();
  }
  GlUtil::CheckError("glBindTexture");
  RestoreBinding();
  GlUtil::CheckError("Restore out");
}

// Returns a reference the caller must release, or null when the frame has to be dropped.
plat::PixelBuffer* RenderTargetiOS::TakePoolBuffer() {
  plat::PixelBuffer* buffer = nullptr;
  int status = plat::kPixelBufferInvalidArgument;
  if (pool_) {
    status = pool_->CreatePixelBufferWithAllocationThreshold(aux_allocation_threshold_, &buffer);
    if (status == plat::kPixelBufferPoolWouldExceedAllocationThreshold) {
      // Cached textures no longer in use can still hold buffers, so the cache is flushed and the
      // request repeated once.
      if (cache_) cache_->Flush(0);
      status = pool_->CreatePixelBufferWithAllocationThreshold(aux_allocation_threshold_, &buffer);
    }
  }
  if (status == plat::kPixelBufferPoolWouldExceedAllocationThreshold) {
    RT_LOG(LS_ERROR, "Pool is out of buffers, dropping frame");
    return nullptr;
  }
  if (status != 0) {
    RT_LOG(LS_ERROR, "Error at CVPixelBufferPoolCreatePixelBuffer %d", status);
    return nullptr;
  }
  return buffer;
}

// Reads another framebuffer into a fresh pool buffer, top row first, and leaves pixel_buffer_
// alone. The caller owns the result; null means no buffer or a failed read.
plat::PixelBuffer* RenderTargetiOS::ReadFlipped(GLuint source) {
  GlUtil::CheckError("ReadFlipped in");
  plat::PixelBuffer* buffer = TakePoolBuffer();
  if (!buffer) return nullptr;
  buffer->LockBaseAddress(0);
  uint8_t* base = buffer->BaseAddress();
  const size_t row_bytes = buffer->BytesPerRow();
  const size_t used = static_cast<size_t>(width_) * 4;
  GLenum error = GL_NO_ERROR;
  {
    // The row length is given in pixels so that padding is skipped: rows of 2560 bytes give 640
    // even if the picture is narrower.
    plat::ScopedPackedRead read(source, static_cast<GLint>(row_bytes / 4));
    // GL row y (bottom first) lands in buffer row y; turned over below.
    glReadPixels(0, 0, width_, height_, GL_BGRA_EXT, GL_UNSIGNED_BYTE, base);
    error = glGetError();
  }
  if (error == GL_NO_ERROR) {
    flip_row_.resize(used);
    // Swaps rows from the outside in. With height 5, rows 0 and 4 and then 1 and 3 change places,
    // and row 2 stays.
    for (int top = 0, bottom = height_ - 1; top < bottom; ++top, --bottom) {
      uint8_t* a = base + static_cast<size_t>(top) * row_bytes;
      uint8_t* b = base + static_cast<size_t>(bottom) * row_bytes;
      std::memcpy(flip_row_.data(), a, used);
      std::memcpy(a, b, used);
      std::memcpy(b, flip_row_.data(), used);
    }
    plat::GlFramePasses().read_back.fetch_add(1, std::memory_order_relaxed);
  }
  buffer->UnlockBaseAddress(0);
  if (error != GL_NO_ERROR) {
    RT_LOG(LS_ERROR, "read of framebuffer %u failed: 0x%x", source, error);
    buffer->Release();
    return nullptr;
  }
  return buffer;
}

// Passes ownership to the caller and clears the member, so that the next BindSelf does not release
// the buffer. Call it after Restore, which is what puts the picture into the buffer. Returns null
// if BindSelf failed or the buffer was already taken.
plat::PixelBuffer* RenderTargetiOS::Flush() {
  glFlush();
  return std::exchange(pixel_buffer_, nullptr);
}

void RenderTargetiOS::DropPixelBuffer() {
  if (pixel_buffer_) pixel_buffer_->Release();
  pixel_buffer_ = nullptr;
}

void RenderTargetiOS::FetchABGR(uint8_t* dst) {
  const int64_t start = WallClockMs();
  GlUtil::CheckError("FetchABGR in");
  if (pixel_buffer_) {
    pixel_buffer_->LockBaseAddress(0);
    // Copies whole rows, padding included, so dst needs BytesPerRow times the height. Bytes keep
    // the buffer's BGRA order and row order; without a buffer dst is left untouched.
    std::memcpy(dst, pixel_buffer_->BaseAddress(),
                pixel_buffer_->BytesPerRow() * static_cast<size_t>(pixel_buffer_->height()));
    pixel_buffer_->UnlockBaseAddress(0);
  }
  GlUtil::CheckError("FetchABGR out");
  RT_LOG(LS_DEBUG, "fetch waste %lld ms", static_cast<long long>(WallClockMs() - start));
}

void RenderTargetiOS::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) {
  GlUtil::CheckError("FetchYUV420P in");
  glFlush();
  // Releasing the texture copies the picture into the buffer once; a lock
  // with the texture still held would copy it, and the release again.
  if (cache_texture_) {
    glBindTexture(cache_texture_->target(), 0);
    cache_texture_.reset();
  }
  if (pixel_buffer_) {
    pixel_buffer_->LockBaseAddress(0);
    // BGRA bytes are what libyuv calls ARGB, and the negative height turns the rows over.
    libyuv::ARGBToI420(pixel_buffer_->BaseAddress(), static_cast<int>(pixel_buffer_->BytesPerRow()),
                       y, width_, u, width_ / 2, v, width_ / 2, width_, -height_);
    pixel_buffer_->UnlockBaseAddress(0);
    // The fetch uses the buffer up: a later Flush returns null and Stride returns 0.
    DropPixelBuffer();
  }
  GlUtil::CheckError("FetchYUV420P out");
}

int RenderTargetiOS::BufferSize() { return width_ * height_ * 4; }

// Counts pixels, where the base counts bytes: a row of 2560 bytes gives 640. The value may exceed
// width_ when rows are padded.
int RenderTargetiOS::Stride() {
  if (!pixel_buffer_) return 0;
  pixel_buffer_->LockBaseAddress(0);
  const size_t bytes_per_row = pixel_buffer_->BytesPerRow();
  pixel_buffer_->UnlockBaseAddress(0);
  return static_cast<int>(bytes_per_row / 4);
}

void RenderTargetiOS::Release() {
  if (glIsFramebuffer(framebuffer_)) glDeleteFramebuffers(1, &framebuffer_);
  framebuffer_ = 0;
  // The texture goes before the buffer it writes to, and the pool and cache go last.
  cache_texture_.reset();
  DropPixelBuffer();
  pool_.reset();
  aux_allocation_threshold_ = 0;
  cache_.reset();
}

}  // namespace avcore
