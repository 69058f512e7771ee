#include "platform/gl/gl.h"

#include <gtest/gtest.h>

#include <GLES2/gl2ext.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

// Reads the RGBA pixels of a 2D texture through a framebuffer.
std::vector<uint8_t> ReadTexture(GLuint texture, int width, int height) {
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  return out;
}

TEST(GlContextTest, ProbeFindsEs3AndLeavesTheCurrentContextAlone) {
  auto context = GlContext::Create();
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->MakeCurrent());
  // Mesa's llvmpipe makes ES 3 contexts.
  EXPECT_EQ(GlContext::ProbeVersion(), 3);
  EXPECT_EQ(GlContext::ProbeVersion(), 3);
  EXPECT_EQ(eglGetCurrentContext(), context->native());
  EXPECT_EQ(GlContext::Current(), context.get());
}

TEST(GlContextTest, CreateMakeCurrentShareAndDestroy) {
  ASSERT_NE(GlDisplay(), EGL_NO_DISPLAY);
  auto first = GlContext::Create();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->sharegroup(), nullptr);
  ASSERT_TRUE(first->MakeCurrent());
  EXPECT_EQ(GlContext::Current(), first.get());
  EXPECT_EQ(eglGetCurrentContext(), first->native());
  EXPECT_NE(glGetString(GL_VERSION), nullptr);

  const uint8_t texel[4] = {10, 20, 30, 255};
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  glFinish();

  auto second = GlContext::Create(first.get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->sharegroup(), first.get());
  ASSERT_TRUE(second->MakeCurrent());
  EXPECT_EQ(GlContext::Current(), second.get());
  EXPECT_TRUE(glIsTexture(texture));
  EXPECT_EQ(ReadTexture(texture, 1, 1), std::vector<uint8_t>({10, 20, 30, 255}));

  // A context of another group does not see it.
  auto other = GlContext::Create();
  ASSERT_TRUE(other->MakeCurrent());
  EXPECT_FALSE(glIsTexture(texture));

  // Each thread has its own current context.
  std::thread([] { EXPECT_EQ(GlContext::Current(), nullptr); }).join();

  other.reset();
  EXPECT_EQ(GlContext::Current(), nullptr);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  ASSERT_TRUE(first->MakeCurrent());
  glDeleteTextures(1, &texture);
  second.reset();
  first.reset();
  EXPECT_EQ(GlContext::Current(), nullptr);
}

TEST(GlContextTest, LiveObjectsAreCounted) {
  const GlLiveCounts before = GlLiveObjects();
  {
    auto context = GlContext::Create();
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(context->MakeCurrent());
    EXPECT_EQ(GlLiveObjects().contexts, before.contexts + 1);
    std::unique_ptr<TextureCache> cache;
    ASSERT_EQ(TextureCache::Create(context.get(), &cache), 0);
    PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kBGRA, 4, 4);
    std::unique_ptr<CacheTexture> texture;
    ASSERT_EQ(cache->CreateRenderTextureFromImage(buffer, 4, 4, &texture), 0);
    const GlLiveCounts during = GlLiveObjects();
    EXPECT_EQ(during.texture_caches, before.texture_caches + 1);
    EXPECT_EQ(during.cache_textures, before.cache_textures + 1);
    texture.reset();
    cache.reset();
    buffer->Release();
  }
  const GlLiveCounts after = GlLiveObjects();
  EXPECT_EQ(after.contexts, before.contexts);
  EXPECT_EQ(after.texture_caches, before.texture_caches);
  EXPECT_EQ(after.cache_textures, before.cache_textures);
}

class TextureCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = GlContext::Create();
    ASSERT_NE(context_, nullptr);
    ASSERT_TRUE(context_->MakeCurrent());
    ASSERT_EQ(TextureCache::Create(context_.get(), &cache_), 0);
  }
  void TearDown() override {
    cache_.reset();
    context_.reset();
  }
  std::unique_ptr<GlContext> context_;
  std::unique_ptr<TextureCache> cache_;
};

TEST_F(TextureCacheTest, RefusesAContextThatIsNotCurrent) {
  auto other = GlContext::Create();
  std::unique_ptr<TextureCache> cache;
  EXPECT_NE(TextureCache::Create(other.get(), &cache), 0);
  EXPECT_EQ(cache, nullptr);
  EXPECT_NE(TextureCache::Create(nullptr, &cache), 0);
}

TEST_F(TextureCacheTest, UploadsPlanesWithRowZeroAtTheTop) {
  PixelBuffer* nv12 = PixelBuffer::Create(PixelFormat::kNV12FullRange, 4, 4, 64);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) nv12->BaseAddressOfPlane(0)[y * nv12->BytesPerRowOfPlane(0) + x] = 10 * y + x;
  }
  for (int y = 0; y < 2; ++y) {
    uint8_t* row = nv12->BaseAddressOfPlane(1) + y * nv12->BytesPerRowOfPlane(1);
    for (int x = 0; x < 2; ++x) {
      row[2 * x] = 100 + 10 * y + x;
      row[2 * x + 1] = 200 + 10 * y + x;
    }
  }
  std::unique_ptr<CacheTexture> y_tex;
  std::unique_ptr<CacheTexture> uv_tex;
  ASSERT_EQ(cache_->CreateTextureFromImage(nv12, GL_TEXTURE_2D, GL_LUMINANCE, 4, 4, GL_LUMINANCE,
                                           GL_UNSIGNED_BYTE, 0, &y_tex), 0);
  ASSERT_EQ(cache_->CreateTextureFromImage(nv12, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA, 2, 2,
                                           GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 1, &uv_tex), 0);
  EXPECT_EQ(nv12->RetainCount(), 3);
  // Luminance planes are checked by sampling in the render tests.
  EXPECT_NE(y_tex->name(), 0u);
  EXPECT_EQ(y_tex->target(), static_cast<GLenum>(GL_TEXTURE_2D));
  // Planes that do not exist or sizes beyond the plane are refused.
  std::unique_ptr<CacheTexture> bad;
  EXPECT_NE(cache_->CreateTextureFromImage(nv12, GL_TEXTURE_2D, GL_LUMINANCE, 4, 4, GL_LUMINANCE,
                                           GL_UNSIGNED_BYTE, 2, &bad), 0);
  EXPECT_NE(cache_->CreateTextureFromImage(nv12, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA, 2, 3,
                                           GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 1, &bad), 0);
  y_tex.reset();
  uv_tex.reset();
  EXPECT_EQ(nv12->RetainCount(), 1);
  nv12->Release();

  // 'BGRA' with padded rows: buffer row 0 (the picture's top) is the top
  // texture row, t = 1; the padding is skipped.
  PixelBuffer* bgra = PixelBuffer::Create(PixelFormat::kBGRA, 3, 2, 128);
  ASSERT_EQ(bgra->BytesPerRow(), 128u);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = bgra->BaseAddress() + y * bgra->BytesPerRow() + 4 * x;
      p[0] = 1 + x;       // B
      p[1] = 10 * y;      // G
      p[2] = 100;         // R
      p[3] = 255;
    }
  }
  std::unique_ptr<CacheTexture> tex;
  ASSERT_EQ(cache_->CreateTextureFromImage(bgra, GL_TEXTURE_2D, GL_RGBA, 3, 2, GL_BGRA_EXT,
                                           GL_UNSIGNED_BYTE, 0, &tex), 0);
  auto rgba = ReadTexture(tex->name(), 3, 2);
  EXPECT_EQ(rgba[0], 100);
  EXPECT_EQ(rgba[1], 10);  // texture row 0 holds buffer row 1
  EXPECT_EQ(rgba[2], 1);
  EXPECT_EQ(rgba[4 * 4 + 1], 0);  // texture row 1, column 1: buffer row 0
  EXPECT_EQ(rgba[4 * 4 + 2], 2);
  tex.reset();
  bgra->Release();
}

TEST_F(TextureCacheTest, RenderedPixelsReachTheBufferAtLockAndRelease) {
  PixelBuffer* bgra = PixelBuffer::Create(PixelFormat::kBGRA, 8, 4, 128);
  std::unique_ptr<CacheTexture> tex;
  ASSERT_EQ(cache_->CreateTextureFromImage(bgra, GL_TEXTURE_2D, GL_RGBA, 8, 4, GL_BGRA_EXT,
                                           GL_UNSIGNED_BYTE, 0, &tex), 0);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex->name(), 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  tex->MarkDirty();
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Bottom row (GL y = 0) green.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 8, 1);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);

  // A lock on another thread does not sync (it has no context).
  std::thread([&] {
    bgra->LockBaseAddress(kLockReadOnly);
    EXPECT_EQ(bgra->BaseAddress()[2], 0);
    bgra->UnlockBaseAddress(kLockReadOnly);
  }).join();
  EXPECT_TRUE(tex->dirty());

  ASSERT_EQ(bgra->LockBaseAddress(kLockReadOnly), 0);
  const uint8_t* row0 = bgra->BaseAddress();
  const uint8_t* row3 = bgra->BaseAddress() + 3 * bgra->BytesPerRow();
  EXPECT_EQ(row0[0], 0);    // B
  EXPECT_EQ(row0[1], 255);  // G: GL row 0 is buffer row 0
  EXPECT_EQ(row3[2], 255);  // R
  EXPECT_EQ(row3[1], 0);
  bgra->UnlockBaseAddress(kLockReadOnly);

  // Drawn again, then released: the release syncs.
  tex->MarkDirty();
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  tex.reset();
  glDeleteFramebuffers(1, &fb);
  std::thread([&] {
    bgra->LockBaseAddress(kLockReadOnly);
    EXPECT_EQ(bgra->BaseAddress()[0], 255);
    EXPECT_EQ(bgra->BaseAddress()[2], 0);
    bgra->UnlockBaseAddress(kLockReadOnly);
  }).join();
  cache_->Flush(0);
  EXPECT_EQ(cache_->flush_count(), 1);
  bgra->Release();
}

// Removes the read-back hook when the test ends, however it ends.
struct ReadBackHookScope {
  explicit ReadBackHookScope(std::function<void()> hook) { SetReadBackHookForTesting(std::move(hook)); }
  ~ReadBackHookScope() { SetReadBackHookForTesting(nullptr); }
};

// Set in the run of the case below in a process of its own.
constexpr char kFreedMemoryOverwritten[] = "LUMEN_GL_TEST_FREED_MEMORY_OVERWRITTEN";

// A lock on another thread copies the observer of the buffer's texture and
// runs it after letting go of the buffer's own lock, while the GL thread may
// drop the texture: the observer must not reach the texture then. Here the
// observer has found the texture alive and is held there until the GL thread
// has dropped it. AddressSanitizer shows a read of the dropped texture; for
// the plain build the case runs once more in a process of its own whose
// allocator overwrites freed blocks at once (no per-thread cache, freed
// bytes set to 0xA5), where such a read follows a wild pointer and crashes.
TEST_F(TextureCacheTest, LocksOnAnotherThreadOutliveTheTexturesOfTheBuffer) {
  PixelBuffer* bgra = PixelBuffer::Create(PixelFormat::kBGRA, 16, 16);
  std::unique_ptr<CacheTexture> tex;
  ASSERT_EQ(cache_->CreateRenderTextureFromImage(bgra, 16, 16, &tex), 0);
  enum class Step { kLocking, kObserverHeld, kDropped, kLocked };
  std::mutex mu;
  std::condition_variable changed;
  Step step = Step::kLocking;
  int held = 0;
  {
    ReadBackHookScope hook([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++held;
      step = Step::kObserverHeld;
      changed.notify_all();
      changed.wait(lock, [&] { return step == Step::kDropped; });
    });
    std::thread locker([&] {
      bgra->LockBaseAddress(kLockReadOnly);
      bgra->UnlockBaseAddress(kLockReadOnly);
      std::lock_guard<std::mutex> lock(mu);
      step = Step::kLocked;
      changed.notify_all();
    });
    bool observer_held = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      changed.wait(lock, [&] { return step != Step::kLocking; });
      observer_held = step == Step::kObserverHeld;
    }
    tex.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (observer_held) step = Step::kDropped;
      changed.notify_all();
    }
    locker.join();
    EXPECT_TRUE(observer_held) << "the lock's observer did not find the texture";
  }
  EXPECT_EQ(held, 1);
  EXPECT_FALSE(bgra->IsLocked());
  bgra->Release();
  if (std::getenv(kFreedMemoryOverwritten)) return;

  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  ASSERT_GT(length, 0);
  const std::string command =
      std::string("exec env ") + kFreedMemoryOverwritten + "=1 " +
      "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.perturb=165 "
      "LUMEN_TEST_STACKS_WITHOUT_GDB=1 '" + std::string(path, static_cast<size_t>(length)) +
      "' --gtest_filter=TextureCacheTest.LocksOnAnotherThreadOutliveTheTexturesOfTheBuffer 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, child)) > 0) output.append(buf, n);
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "with freed memory overwritten: wait status " << status << "\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// As above, with no hold: the GL thread makes and drops texture after
// texture while another thread locks the buffer over and over.
TEST_F(TextureCacheTest, LocksOnAnotherThreadOutliveManyTexturesOfTheBuffer) {
  PixelBuffer* bgra = PixelBuffer::Create(PixelFormat::kBGRA, 16, 16);
  std::atomic<bool> stop{false};
  std::atomic<int> locks{0};
  std::thread locker([&] {
    while (!stop.load()) {
      bgra->LockBaseAddress(kLockReadOnly);
      bgra->UnlockBaseAddress(kLockReadOnly);
      locks.fetch_add(1);
    }
  });
  while (locks.load() == 0) std::this_thread::yield();
  int made = 0;
  for (int i = 0; i < 20000; ++i) {
    std::unique_ptr<CacheTexture> tex;
    if (cache_->CreateRenderTextureFromImage(bgra, 16, 16, &tex) != 0) break;
    ++made;
  }
  stop = true;
  locker.join();
  EXPECT_EQ(made, 20000);
  EXPECT_FALSE(bgra->IsLocked());
  bgra->Release();
}

// Fills a 'BGRA' buffer with one colour (B, G, R) over rows of `stride` bytes.
PixelBuffer* SolidBgra(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kBGRA, width, height, 64);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->BaseAddress() + y * buffer->BytesPerRow();
    for (int x = 0; x < width; ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

TEST_F(TextureCacheTest, RenderTexturesAreReusedAndAFewKept) {
  // Frames one after another: each render texture takes over the last one's
  // name, and its buffer gets this frame's drawing.
  GLuint first_name = 0;
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  for (int frame = 0; frame < 3; ++frame) {
    PixelBuffer* buffer = SolidBgra(4, 2, 0, 0, 0);
    std::unique_ptr<CacheTexture> tex;
    ASSERT_EQ(cache_->CreateRenderTextureFromImage(buffer, 4, 2, &tex), 0);
    if (frame == 0) first_name = tex->name();
    EXPECT_EQ(tex->name(), first_name) << frame;
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex->name(), 0);
    glClearColor(static_cast<float>(frame) / 4.0f, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    tex.reset();
    EXPECT_EQ(cache_->kept_textures(), 1u);
    ASSERT_EQ(buffer->LockBaseAddress(kLockReadOnly), 0);
    EXPECT_NEAR(buffer->BaseAddress()[2], 255 * frame / 4, 1) << frame;  // R of BGRA
    buffer->UnlockBaseAddress(kLockReadOnly);
    buffer->Release();
  }
  glDeleteFramebuffers(1, &fb);

  // Uploaded textures are not reused: each gets its own, with its own pixels.
  PixelBuffer* camera = SolidBgra(4, 2, 1, 2, 3);
  std::unique_ptr<CacheTexture> upload;
  ASSERT_EQ(cache_->CreateTextureFromImage(camera, GL_TEXTURE_2D, GL_RGBA, 4, 2, GL_BGRA_EXT,
                                           GL_UNSIGNED_BYTE, 0, &upload), 0);
  EXPECT_NE(upload->name(), first_name);
  EXPECT_EQ(ReadTexture(upload->name(), 4, 2)[0], 3);
  upload.reset();
  EXPECT_EQ(cache_->kept_textures(), 1u);
  camera->Release();

  // Many released at once: only a few names are kept, the rest deleted.
  std::vector<PixelBuffer*> buffers;
  std::vector<std::unique_ptr<CacheTexture>> textures(12);
  for (auto& tex : textures) {
    buffers.push_back(SolidBgra(4, 2, 0, 0, 0));
    ASSERT_EQ(cache_->CreateRenderTextureFromImage(buffers.back(), 4, 2, &tex), 0);
  }
  textures.clear();
  EXPECT_LT(cache_->kept_textures(), 12u);
  for (PixelBuffer* b : buffers) b->Release();
}

TEST_F(TextureCacheTest, RenderTextureTakesTheDrawingNotTheOldPixels) {
  PixelBuffer* bgra = PixelBuffer::Create(PixelFormat::kBGRA, 8, 4, 128);
  ASSERT_EQ(bgra->LockBaseAddress(0), 0);
  std::memset(bgra->BaseAddress(), 7, bgra->BytesPerRow() * 4);
  bgra->UnlockBaseAddress(0);
  std::unique_ptr<CacheTexture> tex;
  ASSERT_EQ(cache_->CreateRenderTextureFromImage(bgra, 8, 4, &tex), 0);
  EXPECT_TRUE(tex->dirty());
  EXPECT_EQ(bgra->RetainCount(), 2);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex->name(), 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  tex.reset();
  EXPECT_EQ(bgra->RetainCount(), 1);
  ASSERT_EQ(bgra->LockBaseAddress(kLockReadOnly), 0);
  for (int y = 0; y < 4; ++y) {
    const uint8_t* row = bgra->BaseAddress() + y * bgra->BytesPerRow();
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(row[4 * x + 0], 0) << x << "," << y;
      ASSERT_EQ(row[4 * x + 1], 255) << x << "," << y;
      ASSERT_EQ(row[4 * x + 2], 0) << x << "," << y;
    }
  }
  bgra->UnlockBaseAddress(kLockReadOnly);
  bgra->Release();

  // Only 'BGRA' buffers, and sizes within the buffer.
  PixelBuffer* nv12 = PixelBuffer::Create(PixelFormat::kNV12FullRange, 8, 4, 64);
  EXPECT_NE(cache_->CreateRenderTextureFromImage(nv12, 8, 4, &tex), 0);
  EXPECT_EQ(tex, nullptr);
  nv12->Release();
  bgra = PixelBuffer::Create(PixelFormat::kBGRA, 8, 4, 128);
  EXPECT_NE(cache_->CreateRenderTextureFromImage(bgra, 8, 5, &tex), 0);
  EXPECT_NE(cache_->CreateRenderTextureFromImage(nullptr, 8, 4, &tex), 0);
  EXPECT_EQ(bgra->RetainCount(), 1);
  bgra->Release();
}

}  // namespace
}  // namespace plat
