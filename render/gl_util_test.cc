/*
 * Checks the GL helpers by reading state back from GL, and the quirk detection by feeding it
 * strings. The GlUtilTest cases create an object, query or render from it and delete it again. Log
 * output is captured where the message itself is part of the expected behaviour. The quirk tests
 * set the process-wide word before detection, since its earlier value affects the result.
 */
#include "render/gl_util.h"

#include <gtest/gtest.h>

#include "render/render_test_util.h"

namespace avcore {
namespace {

using testing_util::GlTest;
using testing_util::LogCapture;

class GlUtilTest : public GlTest {};

// One row of the table: the flags passed in and the four sampler parameters GL should then report.
struct FlagCase {
  unsigned flags;
  GLint min_filter, mag_filter, wrap_s, wrap_t;
};

TEST_F(GlUtilTest, CreateTextureFlagTable) {
  const FlagCase cases[] = {
      {0, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureMipmap, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureRepeatS, GL_LINEAR, GL_LINEAR, GL_REPEAT, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureRepeatT, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_REPEAT},
      {GlUtil::kTextureNearest, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureNearest | GlUtil::kTextureMipmap | GlUtil::kTextureRepeatS |
           GlUtil::kTextureRepeatT,
       GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST, GL_REPEAT, GL_REPEAT},
  };
  // A non-zero binding is needed here, as a restore to 0 would otherwise look the same as a
  // correct one.
  GLuint outer = 0;
  glGenTextures(1, &outer);
  glBindTexture(GL_TEXTURE_2D, outer);
  const uint8_t pixels[4 * 4 * 4] = {};
  for (const auto& c : cases) {
    GLuint id = 0;
    ASSERT_EQ(GlUtil::CreateTexture(&id, pixels, GL_RGBA, 4, 4, c.flags), 0);
    ASSERT_NE(id, 0u);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), outer) << "the previous binding comes back";
    // glGetTexParameteriv reads the bound texture, so the new one is bound for the queries.
    glBindTexture(GL_TEXTURE_2D, id);
    GLint v = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &v);
    EXPECT_EQ(v, c.min_filter) << "flags " << c.flags;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &v);
    EXPECT_EQ(v, c.mag_filter) << "flags " << c.flags;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &v);
    EXPECT_EQ(v, c.wrap_s) << "flags " << c.flags;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &v);
    EXPECT_EQ(v, c.wrap_t) << "flags " << c.flags;
    // Deleting a bound texture resets the binding to 0, which would break the check against outer
    // in the next round.
    glBindTexture(GL_TEXTURE_2D, outer);
    GlUtil::DeleteTextures(&id, 1);
    EXPECT_FALSE(glIsTexture(id));
  }
  glDeleteTextures(1, &outer);
  // CheckError has already consumed errors it saw, so this catches only what is left over.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlUtilTest, UpdateTextureRefusesNullAndRespecifies) {
  GLuint id = 0;
  // Null is accepted here and just allocates storage, whereas UpdateTexture refuses it.
  GlUtil::CreateTexture(&id, nullptr, GL_RGBA, 2, 2, 0);
  EXPECT_EQ(GlUtil::UpdateTexture(&id, nullptr, 2, 2, GL_RGBA, 0, 0, 2, 2), -1);
  const uint8_t pixels[4 * 4] = {9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(GlUtil::UpdateTexture(&id, pixels, 2, 2, GL_RGBA, 0, 0, 2, 2), 0);
  // OpenGL ES has no glGetTexImage, so the texels are read back through a framebuffer.
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, id, 0);
  auto rgba = testing_util::ReadRgba(2, 2);
  // The first pixel is {9, 8, 7, 6}; its red and alpha show that the upload arrived in RGBA order.
  EXPECT_EQ(rgba[0], 9);
  EXPECT_EQ(rgba[3], 6);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  GlUtil::DeleteTextures(&id, 1);
}

TEST_F(GlUtilTest, FramebufferCompleteOrLoggedFailure) {
  LogCapture log;
  GLuint fb = 0;
  GLuint texture = 0;
  EXPECT_EQ(GlUtil::CreateFramebuffer(&fb, &texture, 16, 8, 0), 0);
  EXPECT_TRUE(glIsFramebuffer(fb));
  EXPECT_TRUE(glIsTexture(texture));
  glDeleteFramebuffers(1, &fb);
  GlUtil::DeleteTextures(&texture, 1);

  // An empty colour texture leaves the framebuffer incomplete.
  fb = texture = 0;
  EXPECT_EQ(GlUtil::CreateFramebuffer(&fb, &texture, 0, 0, 0), -1);
  // Exactly one message: the successful call above must not have logged it.
  EXPECT_EQ(log.Count("frame buffer failed"), 1);
  // The names exist despite the failure, so the caller still has to delete both.
  EXPECT_NE(fb, 0u);
  glDeleteFramebuffers(1, &fb);
  GlUtil::DeleteTextures(&texture, 1);
}

TEST_F(GlUtilTest, VertexBuffer) {
  const float data[6] = {1, 2, 3, 4, 5, 6};
  GLuint vbo = 0;
  EXPECT_EQ(GlUtil::CreateVertexBuffer(&vbo, data, 6), 0);
  // CreateVertexBuffer leaves nothing bound, and the size query needs the buffer bound.
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  GLint size = 0;
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  // Six floats of 4 bytes each.
  EXPECT_EQ(size, 24);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  GlUtil::DeleteBuffers(1, &vbo);
  EXPECT_FALSE(glIsBuffer(vbo));
}

// Passes strings directly and so needs no GL context, hence the plain TEST.
TEST(GlUtilQuirksTest, RendererStrings) {
  // The Tegra rows show earlier bits being wiped: 0x12345678 becomes 1. The Adreno 330 row shows
  // that a similar name does not match and leaves 0x80 alone, as does a null string.
  const struct {
    const char* renderer;
    uint32_t before;
    uint32_t after;
  } cases[] = {
      {"Adreno (TM) 200", 0, GlUtil::kQuirkAdreno200},
      {"NVIDIA Tegra", GlUtil::kQuirkAdreno200, GlUtil::kQuirkTegra},
      {"NVIDIA Tegra", 0x12345678u, 1},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", 0, 0},
      {"Adreno (TM) 330", 0x80u, 0x80u},
      {nullptr, 0x5u, 0x5u},
  };
  for (const auto& c : cases) {
    GlUtil::SetRendererQuirks(c.before);
    GlUtil::DetectRendererQuirks(c.renderer);
    EXPECT_EQ(GlUtil::RendererQuirks(), c.after) << (c.renderer ? c.renderer : "null");
  }
  // The word outlives the test, so it is cleared for those that follow.
  GlUtil::SetRendererQuirks(0);
}

TEST_F(GlUtilTest, DetectsNothingOnLlvmpipe) {
  LogCapture log;
  // Detection without a match leaves the word as it was, so the expected 0 has to be set first.
  GlUtil::SetRendererQuirks(0);
  GlUtil::DetectRendererQuirks();
  EXPECT_EQ(GlUtil::RendererQuirks(), 0u);
  // Ties the test to a software renderer: it passes only where GL_RENDERER begins with llvmpipe.
  EXPECT_EQ(log.Count("glGetString(GL_RENDERER) llvmpipe"), 1);
}

}  // namespace
}  // namespace avcore
