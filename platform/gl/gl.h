#pragma once
// OpenGL ES 3 contexts on one process-wide headless EGL display, and a texture
// cache that maps pixel buffers to GL textures.
//
// Contexts are made current without a surface; drawing goes into framebuffer
// objects. Every GL call of a cache runs on the thread whose context is current.
#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/pixel_buffer/pixel_buffer.h"

#ifndef GL_BGRA_EXT
#define GL_BGRA_EXT 0x80E1
#endif

namespace plat {

// Objects of this module alive in the process, for leak checks in tests.
struct GlLiveCounts {
  int contexts = 0;        // GlContext
  int texture_caches = 0;  // TextureCache
  int cache_textures = 0;  // CacheTexture
};
GlLiveCounts GlLiveObjects();

// Full-frame GL passes made since start, for measuring programs: pictures
// drawn whole into a target, and pictures read back into memory.
struct GlPassCounts {
  std::atomic<uint64_t> drawn{0};
  std::atomic<uint64_t> read_back{0};
};
GlPassCounts& GlFramePasses();

// For a read of 4-byte pixels from `framebuffer` into rows of `row_pixels`:
// binds it for reading with packing alignment 1 and that row length, and
// puts the earlier binding and packing back when it goes.
class ScopedPackedRead {
 public:
  ScopedPackedRead(GLuint framebuffer, GLint row_pixels);
  ~ScopedPackedRead();
  ScopedPackedRead(const ScopedPackedRead&) = delete;
  ScopedPackedRead& operator=(const ScopedPackedRead&) = delete;

 private:
  GLint read_framebuffer_ = 0;
  GLint pack_alignment_ = 4;
  GLint pack_row_length_ = 0;
};

// The display, initialised once on first use from any thread (Mesa's
// surfaceless platform). EGL_NO_DISPLAY when EGL cannot be brought up.
EGLDisplay GlDisplay();

class GlContext {
 public:
  // The highest OpenGL ES major version a context can be made for: 3 when an
  // ES 3 context can, else 2 when an ES 2 context can, else 0 (also when EGL
  // cannot be brought up). The probe contexts are destroyed at once; every
  // call probes anew.
  static int ProbeVersion();

  // An ES 3 context sharing objects with `share` (null: a new share group).
  // Null when the display or the context cannot be made.
  static std::unique_ptr<GlContext> Create(GlContext* share = nullptr);
  // Clears the calling thread's current context when it is this one.
  ~GlContext();
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  // Binds this context to the calling thread, without a surface.
  bool MakeCurrent();
  // Unbinds whatever context the calling thread has.
  static bool ClearCurrent();
  // The calling thread's current context (made current through this class).
  static GlContext* Current();

  // Opaque handle of the underlying context.
  void* native() const { return context_; }
  // The context this one was made to share with; null for the first of a group.
  GlContext* sharegroup() const { return share_; }

 private:
  GlContext(EGLContext context, GlContext* share);

  EGLContext context_;
  GlContext* share_;
};

// Row order of pictures in GL. Frame pictures (pixel buffers and frames in
// memory) are stored top row first; a texture keeps the top row at t = 1, so
// the rows are handed to GL last row first. Returns `rows` rows of `row_bytes`
// bytes, `stride` bytes apart in `data`, reversed into `scratch` (rows keep
// `stride` bytes). Rendered pictures read back into pixel buffers keep GL's
// order (GL row y into buffer row y), so a picture drawn upright in GL lands
// bottom row first.
const uint8_t* FrameRowsForTexture(const uint8_t* data, size_t stride, int rows,
                                   std::vector<uint8_t>* scratch);

// Render texture names of one context kept for reuse by shape, so that a
// frame's render target takes over the storage of an earlier one of the same
// size instead of allocating its own. Shared by a TextureCache and its
// textures.
class TextureRecycler {
 public:
  struct Shape {
    GLenum target = 0;
    GLint internal_format = 0;
    int width = 0;
    int height = 0;
    GLenum format = 0;
    bool operator==(const Shape&) const = default;
  };
  explicit TextureRecycler(void* context) : context_(context) {}
  // Deletes the kept names when the context is current here (else the
  // context's own end frees them).
  ~TextureRecycler();
  // A kept name of `shape`, or 0.
  GLuint Take(const Shape& shape);
  // Keeps `name` (up to a few per shape) or deletes it; the context is current.
  void Give(const Shape& shape, GLuint name);
  size_t kept() const;

 private:
  void* const context_;
  mutable std::mutex mu_;
  std::vector<std::pair<Shape, GLuint>> free_;
};

// A GL texture over one plane of a pixel buffer, made by TextureCache. It holds
// a reference to the buffer; destroying it deletes the texture (a render
// texture goes back to its cache for reuse) and, when the texture was
// rendered into, first copies the pixels back into the buffer.
class CacheTexture {
 public:
  ~CacheTexture();
  CacheTexture(const CacheTexture&) = delete;
  CacheTexture& operator=(const CacheTexture&) = delete;

  GLuint name() const { return read_back_->name; }
  GLenum target() const { return read_back_->target; }
  PixelBuffer* buffer() const { return read_back_->buffer; }

  // Marks the texture as a render target: from now on every lock of the buffer
  // on this GL thread, and the texture's release, copy the pixels back. Only
  // for 'BGRA' buffers.
  void MarkDirty();
  bool dirty() const { return read_back_->dirty.load(); }

 private:
  friend class TextureCache;
  // The texture's GL name and the buffer plane it copies back into. The
  // buffer's lock observer holds this, never the texture, so that a lock on
  // another thread may outlast the texture.
  struct ReadBack {
    std::atomic<bool> dirty{false};
    GLuint name = 0;
    GLenum target = 0;
    int width = 0;
    int height = 0;
    PixelBuffer* buffer = nullptr;  // retained by the texture; a locker holds its own
    size_t plane = 0;
    void* context = nullptr;  // EGLContext the texture lives in
  };

  CacheTexture();
  // Copies the texture into the buffer when dirty and this thread has the
  // texture's context current.
  static void SyncToBuffer(const ReadBack& read_back);

  std::shared_ptr<ReadBack> read_back_ = std::make_shared<ReadBack>();
  TextureRecycler::Shape shape_;
  bool render_target_ = false;  // made to be drawn into: kept for reuse
  std::shared_ptr<TextureRecycler> recycler_;
};

// For tests: `hook` runs in a buffer's lock observer once the observer has
// found its texture's read-back state alive and before it copies (empty:
// none). Set it only while no lock observer runs.
void SetReadBackHookForTesting(std::function<void()> hook);

class TextureCache {
 public:
  // Made while `context` is current on the calling thread. 0 on success,
  // kPixelBufferInvalidArgument otherwise.
  static int Create(GlContext* context, std::unique_ptr<TextureCache>* out);
  ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // Uploads one plane of `buffer` into a new texture of `target`: Y planes as
  // GL_LUMINANCE, CbCr planes as GL_LUMINANCE_ALPHA, 'BGRA' as GL_BGRA_EXT
  // (internal format and format both, as ES requires). Buffer row 0 (the
  // picture's top) becomes the top texture row, t = 1 (see FrameRowsForTexture);
  // `width` may reach into the row padding. 0 on success;
  // the texture is bound to `target` on return.
  int CreateTextureFromImage(PixelBuffer* buffer, GLenum target, GLint internal_format,
                             int width, int height, GLenum format, GLenum type, size_t plane,
                             std::unique_ptr<CacheTexture>* out);
  // A GL_TEXTURE_2D over a 'BGRA' buffer that the caller draws over whole
  // before anything reads it: as above, but what the buffer holds is not
  // uploaded (the texture's pixels are undefined until drawn). Marked as a
  // render target.
  int CreateRenderTextureFromImage(PixelBuffer* buffer, int width, int height,
                                   std::unique_ptr<CacheTexture>* out);

  // Textures are released by their owners; nothing is held back here.
  void Flush(uint64_t options);
  int flush_count() const { return flush_count_; }
  // Texture names kept for reuse.
  size_t kept_textures() const { return recycler_->kept(); }

  GlContext* context() const { return context_; }

 private:
  explicit TextureCache(GlContext* context);
  int MakeTexture(PixelBuffer* buffer, GLenum target, GLint internal_format, int width, int height,
                  GLenum format, GLenum type, size_t plane, bool upload,
                  std::unique_ptr<CacheTexture>* out);

  GlContext* context_;
  // Rows reordered for upload; kept so that each upload does not allocate.
  std::vector<uint8_t> rows_;
  std::shared_ptr<TextureRecycler> recycler_;
  int flush_count_ = 0;
};

}  // namespace plat
