#include "render/render_target.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "render/gl_util.h"
#include "render/render_test_util.h"

namespace avcore {
namespace {

using testing_util::GlTest;
using testing_util::LogCapture;
using testing_util::ReadRgba;

class RenderTargetTest : public GlTest {};

// Fills rows [y0, y1) of the bound framebuffer (GL rows) with a colour.
void FillRows(int width, int y0, int y1, float r, float g, float b) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, y0, width, y1 - y0);
  glClearColor(r, g, b, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

TEST_F(RenderTargetTest, PortableTargetClearsBlackAndRestoresTheBinding) {
  GLuint outer = 0;
  GLuint outer_texture = 0;
  ASSERT_EQ(GlUtil::CreateFramebuffer(&outer, &outer_texture, 8, 8, 0), 0);
  glBindFramebuffer(GL_FRAMEBUFFER, outer);
  glViewport(1, 2, 3, 4);

  RenderTarget target;
  target.Init(16, 8);
  EXPECT_EQ(target.BufferSize(), 16 * 8 * 4);
  EXPECT_EQ(target.Stride(), 64);
  ASSERT_TRUE(target.BindSelf(true));
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 16);
  std::vector<uint8_t> abgr(target.BufferSize());
  target.FetchABGR(abgr.data());
  for (size_t i = 0; i < abgr.size(); i += 4) {
    ASSERT_EQ(abgr[i], 0);
    ASSERT_EQ(abgr[i + 1], 0);
    ASSERT_EQ(abgr[i + 2], 0);
    ASSERT_EQ(abgr[i + 3], 255);
  }
  target.Restore();
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), outer);
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[0], 1);
  EXPECT_EQ(viewport[3], 4);

  // I420 read-back: rows come out in reverse (the top GL row first).
  target.BindSelf(true);
  FillRows(16, 0, 4, 0, 0, 0);   // bottom half black
  FillRows(16, 4, 8, 1, 1, 1);   // top half white
  std::vector<uint8_t> y(16 * 8), u(8 * 4), v(8 * 4);
  target.FetchYUV420P(y.data(), u.data(), v.data());
  target.Restore();
  EXPECT_GT(y[0], 230);          // first Y row: the top of the picture
  EXPECT_LT(y[16 * 7], 20);
  target.Release();
  EXPECT_EQ(target.framebuffer(), 0u);
  EXPECT_EQ(target.texture(), 0u);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &outer);
  GlUtil::DeleteTextures(&outer_texture, 1);
}

TEST_F(RenderTargetTest, PoolTargetClearsCyanAndHandsOverTheBuffer) {
  RenderTargetiOS target;
  target.Init(32, 16);
  ASSERT_NE(target.pool(), nullptr);
  EXPECT_EQ(target.pool()->FreeCount(), 2);  // warmed up to the threshold
  EXPECT_EQ(target.pool()->OutstandingCount(), 0);
  ASSERT_TRUE(target.BindSelf(true));
  ReadRgba(32, 16);  // drawing is done on the GL side
  auto rgba = ReadRgba(32, 16);
  EXPECT_EQ(rgba[0], 0);
  EXPECT_EQ(rgba[1], 255);
  EXPECT_EQ(rgba[2], 255);
  EXPECT_EQ(rgba[3], 255);
  target.Restore();
  plat::PixelBuffer* frame = target.Flush();
  ASSERT_NE(frame, nullptr);
  // What was drawn is in the buffer once the texture is released ('BGRA').
  frame->LockBaseAddress(plat::kLockReadOnly);
  const uint8_t* p = frame->BaseAddress();
  EXPECT_EQ(p[0], 255);  // B
  EXPECT_EQ(p[1], 255);  // G
  EXPECT_EQ(p[2], 0);    // R
  frame->UnlockBaseAddress(plat::kLockReadOnly);
  frame->Release();
  EXPECT_EQ(target.pool()->OutstandingCount(), 0);
  target.Release();
}

TEST_F(RenderTargetTest, ExhaustedPoolFlushesOnceThenDropsTheFrame) {
  LogCapture log;
  RenderTargetiOS target;
  target.Init(16, 16);
  ASSERT_TRUE(target.BindSelf(true));
  target.Restore();
  plat::PixelBuffer* first = target.Flush();
  ASSERT_TRUE(target.BindSelf(true));
  target.Restore();
  plat::PixelBuffer* second = target.Flush();
  ASSERT_NE(first, second);
  EXPECT_EQ(target.texture_cache()->flush_count(), 0);

  EXPECT_FALSE(target.BindSelf(true));
  EXPECT_EQ(target.texture_cache()->flush_count(), 1);
  EXPECT_EQ(log.Count("Pool is out of buffers, dropping frame"), 1);
  EXPECT_EQ(target.current_pixel_buffer(), nullptr);
  EXPECT_EQ(target.Flush(), nullptr);
  target.Restore();

  // One buffer back: binding works again.
  first->Release();
  EXPECT_TRUE(target.BindSelf(false));
  target.Restore();
  target.Flush()->Release();
  second->Release();
  target.Release();
}

// A framebuffer read into a pool buffer comes out top row first, in 'BGRA',
// with the read binding kept; an exhausted pool or a failed read drops the
// frame and keeps no buffer.
TEST_F(RenderTargetTest, ReadFlippedTurnsTheRowsOverIntoPoolBuffers) {
  constexpr int kW = 15, kH = 7;  // rows padded; odd: the middle row stays
  RenderTarget source;
  source.Init(kW, kH);
  ASSERT_TRUE(source.BindSelf(false));
  for (int y = 0; y < kH; ++y) FillRows(kW, y, y + 1, y * 30 / 255.0f, 1.0f - y * 30 / 255.0f, 0.5f);
  source.Restore();

  RenderTargetiOS target;
  target.Init(kW, kH);
  GLuint outer = 0;
  glGenFramebuffers(1, &outer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, outer);
  plat::PixelBuffer* first = target.ReadFlipped(source.framebuffer());
  ASSERT_NE(first, nullptr);
  GLint bound = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), outer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &outer);
  first->LockBaseAddress(plat::kLockReadOnly);
  for (int row = 0; row < kH; ++row) {
    const int gl_row = kH - 1 - row;
    const uint8_t* p = first->BaseAddress() + row * first->BytesPerRow();
    for (int x = 0; x < kW; ++x) {
      ASSERT_EQ(p[x * 4 + 2], gl_row * 30) << row << " " << x;        // R
      ASSERT_EQ(p[x * 4 + 1], 255 - gl_row * 30) << row << " " << x;  // G
      ASSERT_NEAR(p[x * 4 + 0], 128, 1) << row << " " << x;           // B
    }
  }
  first->UnlockBaseAddress(plat::kLockReadOnly);

  LogCapture log;
  plat::PixelBuffer* second = target.ReadFlipped(source.framebuffer());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(target.ReadFlipped(source.framebuffer()), nullptr);
  EXPECT_EQ(log.Count("Pool is out of buffers, dropping frame"), 1);
  second->Release();
  // A framebuffer that cannot be read: the buffer goes back.
  GLuint empty = 0;
  glGenFramebuffers(1, &empty);
  glBindFramebuffer(GL_FRAMEBUFFER, empty);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(target.ReadFlipped(empty), nullptr);
  EXPECT_EQ(target.pool()->OutstandingCount(), 1);
  glDeleteFramebuffers(1, &empty);
  first->Release();
  EXPECT_EQ(target.pool()->OutstandingCount(), 0);
  target.Release();
  source.Release();
}

// A bound buffer that is never handed over goes back to the pool at the
// next bind, at Release and when the target goes.
TEST_F(RenderTargetTest, BuffersNotHandedOverGoBackToThePool) {
  {
    RenderTargetiOS target;
    target.Init(16, 16);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(target.BindSelf(true)) << i;
      target.Restore();
      EXPECT_EQ(target.pool()->OutstandingCount(), 1) << i;
    }
    // Handed over, the buffer is the caller's alone.
    plat::PixelBuffer* taken = target.Flush();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(target.Flush(), nullptr);
    ASSERT_TRUE(target.BindSelf(true));
    target.Restore();
    EXPECT_EQ(taken->RetainCount(), 1);
    EXPECT_EQ(target.pool()->OutstandingCount(), 2);
    taken->Release();

    plat::PixelBuffer* held = target.current_pixel_buffer();
    ASSERT_NE(held, nullptr);
    held->Retain();
    target.Release();
    EXPECT_EQ(held->RetainCount(), 1);
    held->Release();
  }
  {
    plat::PixelBuffer* held = nullptr;
    {
      RenderTargetiOS target;
      target.Init(16, 16);
      ASSERT_TRUE(target.BindSelf(true));
      target.Restore();
      held = target.current_pixel_buffer()->Retain();
    }
    EXPECT_EQ(held->RetainCount(), 1);
    held->Release();
  }
}

TEST_F(RenderTargetTest, FailedInitDropsEveryFrame) {
  LogCapture log;
  plat::GlContext::ClearCurrent();
  RenderTargetiOS target;
  target.Init(16, 16);  // no current context: no texture cache, no pool
  EXPECT_EQ(log.Count("CVOpenGLESTextureCacheCreate fail"), 1);
  ASSERT_TRUE(context_->MakeCurrent());
  EXPECT_FALSE(target.BindSelf(true));
  EXPECT_EQ(log.Count("Error at CVPixelBufferPoolCreatePixelBuffer"), 1);
  target.Release();
}

TEST_F(RenderTargetTest, FetchYUV420PReversesRowsAndReleasesTheBuffer) {
  RenderTargetiOS target;
  target.Init(16, 8);
  ASSERT_TRUE(target.BindSelf(true));
  FillRows(16, 0, 1, 1, 1, 1);  // GL row 0 (buffer row 0) white, the rest cyan
  std::vector<uint8_t> y(16 * 8), u(8 * 4), v(8 * 4);
  target.Restore();
  plat::PixelBuffer* buffer = target.current_pixel_buffer();
  buffer->Retain();
  target.FetchYUV420P(y.data(), u.data(), v.data());
  EXPECT_EQ(target.current_pixel_buffer(), nullptr);
  EXPECT_EQ(buffer->RetainCount(), 1);
  buffer->Release();
  // The last buffer row (GL top, cyan) is the first Y row; buffer row 0 the last.
  EXPECT_NEAR(y[0], 170, 8);        // cyan in studio-range luma
  EXPECT_NEAR(y[16 * 7], 235, 2);   // white
  EXPECT_EQ(target.pool()->OutstandingCount(), 0);
  target.Release();
}

TEST_F(RenderTargetTest, StrideAndFetchABGRFollowThePaddedRows) {
  RenderTargetiOS target;
  target.Init(100, 4);  // 400 bytes a row, padded to 448
  ASSERT_TRUE(target.BindSelf(true));
  EXPECT_EQ(target.Stride(), 112);
  EXPECT_EQ(target.BufferSize(), 100 * 4 * 4);
  FillRows(100, 3, 4, 1, 0, 0);  // GL row 3 red, synced by the lock inside FetchABGR
  std::vector<uint8_t> dst(448 * 4, 0xEE);
  target.FetchABGR(dst.data());
  EXPECT_EQ(dst[0], 255);          // row 0: cyan, B G R A = 255 255 0 255
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[448 * 3 + 2], 255);  // row 3: red
  EXPECT_EQ(dst[448 * 3 + 0], 0);
  EXPECT_EQ(dst[448 * 3 + 99 * 4 + 2], 255);
  EXPECT_NE(dst[448 * 4 - 1], 0xEE);  // the whole padded block is copied
  target.Restore();
  target.Flush()->Release();
  target.Release();
}

TEST_F(RenderTargetTest, AnotherThreadReadsTheFlushedFrame) {
  RenderTargetiOS target;
  target.Init(64, 32);
  ASSERT_TRUE(target.BindSelf(true));
  // A pattern: each quarter of the width a different colour.
  const float colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  glEnable(GL_SCISSOR_TEST);
  for (int i = 0; i < 4; ++i) {
    glScissor(i * 16, 0, 16, 32);
    glClearColor(colours[i][0], colours[i][1], colours[i][2], 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glScissor(0, 0, 64, 1);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);  // GL row 0 white
  glDisable(GL_SCISSOR_TEST);
  target.Restore();
  plat::PixelBuffer* frame = target.Flush();
  std::thread reader([frame] {
    frame->LockBaseAddress(plat::kLockReadOnly);
    const uint8_t* base = frame->BaseAddress();
    const size_t row = frame->BytesPerRow();
    const uint8_t expected[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}};  // B G R
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = base + 5 * row + (i * 16 + 8) * 4;
      EXPECT_EQ(p[0], expected[i][0]) << i;
      EXPECT_EQ(p[1], expected[i][1]) << i;
      EXPECT_EQ(p[2], expected[i][2]) << i;
      EXPECT_EQ(p[3], 255);
    }
    EXPECT_EQ(base[0], 255);
    EXPECT_EQ(base[2], 255);
    frame->UnlockBaseAddress(plat::kLockReadOnly);
    frame->Release();
  });
  reader.join();
  target.Release();
}

}  // namespace
}  // namespace avcore
