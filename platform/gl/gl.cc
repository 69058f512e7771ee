#include "platform/gl/gl.h"

#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

thread_local GlContext* t_current = nullptr;

std::atomic<int> g_live_contexts{0};
std::atomic<int> g_live_texture_caches{0};
std::atomic<int> g_live_cache_textures{0};

// Run by lock observers between finding a texture's state and copying it.
std::atomic<std::function<void()>*> g_read_back_hook{nullptr};

void RunReadBackHook() {
  if (auto* hook = g_read_back_hook.load(std::memory_order_acquire)) (*hook)();
}

// The software rasteriser draws on the thread that flushes, with no threads
// of its own, unless the application chose a count. Its threads signal a
// scene's fence (lock, count, wake, unlock) while the drawing thread may
// already see the count complete, reuse the scene and free the fence: the
// unlock then writes into freed memory and corrupts the heap. A busy machine
// that stops a rasteriser thread inside that window makes it likely enough
// to crash a long push. The count is set as the library loads, before the
// program's main and before any of its threads start, because setenv may
// move the environment under another thread's getenv; the early priority
// runs it ahead of the static initialisers linked with it.
__attribute__((constructor(101))) void SetRasteriserThreads() { setenv("LP_NUM_THREADS", "0", 0); }

EGLDisplay OpenDisplay() {
  EGLDisplay display = EGL_NO_DISPLAY;
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display) {
    display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY) {
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) {
    std::fprintf(stderr, "plat::GlDisplay: eglInitialize failed 0x%x\n", eglGetError());
    return EGL_NO_DISPLAY;
  }
  return display;
}

int BytesPerTexel(GLenum format) {
  switch (format) {
    case GL_LUMINANCE:
    case GL_ALPHA:
      return 1;
    case GL_LUMINANCE_ALPHA:
      return 2;
    case GL_RGB:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

GlLiveCounts GlLiveObjects() {
  GlLiveCounts counts;
  counts.contexts = g_live_contexts.load();
  counts.texture_caches = g_live_texture_caches.load();
  counts.cache_textures = g_live_cache_textures.load();
  return counts;
}

void SetReadBackHookForTesting(std::function<void()> hook) {
  auto* next = hook ? new std::function<void()>(std::move(hook)) : nullptr;
  delete g_read_back_hook.exchange(next, std::memory_order_acq_rel);
}

GlPassCounts& GlFramePasses() {
  static GlPassCounts counts;
  return counts;
}

EGLDisplay GlDisplay() {
  static std::once_flag once;
  static EGLDisplay display = EGL_NO_DISPLAY;
  std::call_once(once, [] { display = OpenDisplay(); });
  return display;
}

std::unique_ptr<GlContext> GlContext::Create(GlContext* share) {
  EGLDisplay display = GlDisplay();
  if (display == EGL_NO_DISPLAY) return nullptr;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return nullptr;
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  EGLContext context =
      eglCreateContext(display, EGL_NO_CONFIG_KHR,
                       share ? static_cast<EGLContext>(share->context_) : EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return nullptr;
  return std::unique_ptr<GlContext>(new GlContext(context, share));
}

int GlContext::ProbeVersion() {
  EGLDisplay display = GlDisplay();
  if (display == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_ES_API)) return 0;
  for (const EGLint major : {3, 2}) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context != EGL_NO_CONTEXT) {
      eglDestroyContext(display, context);
      return major;
    }
  }
  return 0;
}

GlContext::GlContext(EGLContext context, GlContext* share) : context_(context), share_(share) {
  g_live_contexts.fetch_add(1);
}

GlContext::~GlContext() {
  if (t_current == this) ClearCurrent();
  eglDestroyContext(GlDisplay(), context_);
  g_live_contexts.fetch_sub(1);
}

bool GlContext::MakeCurrent() {
  if (!eglMakeCurrent(GlDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) return false;
  t_current = this;
  return true;
}

bool GlContext::ClearCurrent() {
  t_current = nullptr;
  EGLDisplay display = GlDisplay();
  if (display == EGL_NO_DISPLAY) return false;
  return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
}

GlContext* GlContext::Current() { return t_current; }

int TextureCache::Create(GlContext* context, std::unique_ptr<TextureCache>* out) {
  if (!out) return kPixelBufferInvalidArgument;
  out->reset();
  if (!context || GlContext::Current() != context) return kPixelBufferInvalidArgument;
  out->reset(new TextureCache(context));
  return 0;
}

const uint8_t* FrameRowsForTexture(const uint8_t* data, size_t stride, int rows,
                                   std::vector<uint8_t>* scratch) {
  if (!data || rows <= 0) return data;
  scratch->resize(stride * static_cast<size_t>(rows));
  for (int y = 0; y < rows; ++y) {
    std::memcpy(scratch->data() + stride * static_cast<size_t>(rows - 1 - y),
                data + stride * static_cast<size_t>(y), stride);
  }
  return scratch->data();
}

namespace {
// Names kept per shape: a pool's worth of frames in flight.
constexpr size_t kKeptPerShape = 4;
}  // namespace

TextureRecycler::~TextureRecycler() {
  if (eglGetCurrentContext() != context_) return;
  for (const auto& [shape, name] : free_) glDeleteTextures(1, &name);
}

GLuint TextureRecycler::Take(const Shape& shape) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->first == shape) {
      const GLuint name = it->second;
      free_.erase(it);
      return name;
    }
  }
  return 0;
}

void TextureRecycler::Give(const Shape& shape, GLuint name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t same = 0;
    for (const auto& entry : free_) same += entry.first == shape ? 1 : 0;
    if (same < kKeptPerShape) {
      free_.emplace_back(shape, name);
      return;
    }
  }
  glDeleteTextures(1, &name);
}

size_t TextureRecycler::kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

TextureCache::TextureCache(GlContext* context)
    : context_(context), recycler_(std::make_shared<TextureRecycler>(context->native())) {
  g_live_texture_caches.fetch_add(1);
}

TextureCache::~TextureCache() { g_live_texture_caches.fetch_sub(1); }

void TextureCache::Flush(uint64_t) { ++flush_count_; }

int TextureCache::CreateTextureFromImage(PixelBuffer* buffer, GLenum target, GLint internal_format,
                                         int width, int height, GLenum format, GLenum type,
                                         size_t plane, std::unique_ptr<CacheTexture>* out) {
  return MakeTexture(buffer, target, internal_format, width, height, format, type, plane, true, out);
}

int TextureCache::CreateRenderTextureFromImage(PixelBuffer* buffer, int width, int height,
                                               std::unique_ptr<CacheTexture>* out) {
  if (buffer && buffer->format() != PixelFormat::kBGRA) {
    if (out) out->reset();
    return kPixelBufferInvalidArgument;
  }
  const int r = MakeTexture(buffer, GL_TEXTURE_2D, GL_RGBA, width, height, GL_BGRA_EXT,
                            GL_UNSIGNED_BYTE, 0, false, out);
  if (r == 0) (*out)->MarkDirty();
  return r;
}

int TextureCache::MakeTexture(PixelBuffer* buffer, GLenum target, GLint internal_format, int width,
                              int height, GLenum format, GLenum type, size_t plane, bool upload,
                              std::unique_ptr<CacheTexture>* out) {
  if (!out) return kPixelBufferInvalidArgument;
  out->reset();
  if (!buffer || plane >= buffer->PlaneCount() || width <= 0 || height <= 0 ||
      height > buffer->HeightOfPlane(plane) || GlContext::Current() != context_ ||
      type != GL_UNSIGNED_BYTE) {
    return kPixelBufferInvalidArgument;
  }
  // A texture may span the row padding (the caller crops it with u < 1).
  const int texel = BytesPerTexel(format);
  const size_t row_bytes = buffer->BytesPerRowOfPlane(plane);
  if (row_bytes % texel != 0 || static_cast<size_t>(width) * texel > row_bytes) {
    return kPixelBufferInvalidArgument;
  }
  // ES takes BGRA only with a matching internal format.
  if (format == GL_BGRA_EXT) internal_format = GL_BGRA_EXT;

  const TextureRecycler::Shape shape{target, internal_format, width, height, format};
  std::unique_ptr<CacheTexture> texture(new CacheTexture);
  // Only render textures are reused: new pixels for a texture still read by
  // queued drawing would make the upload wait for that drawing.
  CacheTexture::ReadBack& r = *texture->read_back_;
  r.name = upload ? 0 : recycler_->Take(shape);
  const bool reused = r.name != 0;
  if (!reused) glGenTextures(1, &r.name);
  r.target = target;
  r.width = width;
  r.height = height;
  r.buffer = buffer->Retain();
  r.plane = plane;
  r.context = context_->native();
  texture->shape_ = shape;
  texture->render_target_ = !upload;
  texture->recycler_ = recycler_;

  GLint unpack_alignment = 4;
  GLint unpack_row_length = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_alignment);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row_length);
  glBindTexture(target, r.name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_bytes / texel));
  if (!reused) {
    glTexImage2D(target, 0, internal_format, width, height, 0, format, type,
                 upload ? FrameRowsForTexture(buffer->BaseAddressOfPlane(plane), row_bytes, height, &rows_)
                        : nullptr);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row_length);
  if (glGetError() != GL_NO_ERROR) {
    texture->recycler_.reset();  // not kept: its storage may be missing
    return kPixelBufferInvalidArgument;
  }

  if (format == GL_BGRA_EXT) {
    // A lock on this GL thread while the texture is dirty copies the pixels
    // back. The observer keeps what the copy needs, not the texture: a lock
    // on another thread may run it while the texture goes.
    std::weak_ptr<CacheTexture::ReadBack> weak = texture->read_back_;
    buffer->SetLockObserver(
        [weak] {
          if (auto kept = weak.lock()) {
            RunReadBackHook();
            CacheTexture::SyncToBuffer(*kept);
          }
        },
        texture.get());
  }
  *out = std::move(texture);
  return 0;
}

void CacheTexture::MarkDirty() { read_back_->dirty.store(true); }

ScopedPackedRead::ScopedPackedRead(GLuint framebuffer, GLint row_pixels) {
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_framebuffer_);
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment_);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &pack_row_length_);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, row_pixels);
}

ScopedPackedRead::~ScopedPackedRead() {
  glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment_);
  glPixelStorei(GL_PACK_ROW_LENGTH, pack_row_length_);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer_));
}

void CacheTexture::SyncToBuffer(const ReadBack& r) {
  if (!r.dirty.load() || !r.buffer || eglGetCurrentContext() != r.context) return;
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  {
    ScopedPackedRead read(framebuffer, static_cast<GLint>(r.buffer->BytesPerRowOfPlane(r.plane) / 4));
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, r.target, r.name, 0);
    // GL row y lands in buffer row y.
    glReadPixels(0, 0, r.width, r.height, GL_BGRA_EXT, GL_UNSIGNED_BYTE, r.buffer->BaseAddressOfPlane(r.plane));
    GlFramePasses().read_back.fetch_add(1, std::memory_order_relaxed);
  }
  glDeleteFramebuffers(1, &framebuffer);
}

CacheTexture::CacheTexture() { g_live_cache_textures.fetch_add(1); }

CacheTexture::~CacheTexture() {
  ReadBack& r = *read_back_;
  if (r.buffer) {
    SyncToBuffer(r);
    r.dirty.store(false);
    r.buffer->ClearLockObserver(this);
  }
  if (r.name && eglGetCurrentContext() == r.context) {
    if (recycler_ && render_target_)
      recycler_->Give(shape_, r.name);
    else
      glDeleteTextures(1, &r.name);
  }
  PixelBufferRelease(r.buffer);
  g_live_cache_textures.fetch_sub(1);
}

}  // namespace plat
