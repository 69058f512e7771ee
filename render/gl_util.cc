/*
 * Wraps common GL object creation so that errors are logged and most callers' bindings survive.
 * The texture and framebuffer creators save the current binding, work on the new object and put
 * the old binding back. Errors go to the log through CheckError and do not change return values. A
 * separate process-wide word holds renderer quirks, filled by DetectRendererQuirks and read
 * through RendererQuirks.
 */
#include "render/gl_util.h"

#include <atomic>
#include <cstring>

#include "foundation/rtc_base/logging.h"

#define GLU_LOG(sev, ...) LogPrintf(rtc::sev, "GlUtil", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace GlUtil {
namespace {

// Atomic, so a read or write of the word from another thread is not a data race.
std::atomic<uint32_t> g_quirks{0};

}  // namespace

// glGetError also clears the flag it returns, so an error is reported once, under the first label
// checked after it. That label may follow a later call than the one that failed.
void CheckError(const char* label) {
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) GLU_LOG(LS_DEBUG, "Error %08x after %s\n", error, label);
}

// Always returns 0; a GL failure shows up only in the log. Null data allocates storage with
// undefined contents, which is how CreateFramebuffer uses it.
int CreateTexture(GLuint* id, const void* data, GLenum format, int width, int height,
                  unsigned flags) {
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glGenTextures(1, id);
  GLU_LOG(LS_DEBUG, "new texture w %d h %d id %d", width, height, static_cast<int>(*id));
  CheckError("glGenTextures");
  glBindTexture(GL_TEXTURE_2D, *id);
  CheckError("glBindTexture");
  // Rows are tightly packed. With the default alignment of 4, a one-byte format 5 pixels wide
  // would be read as 8 bytes per row.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  CheckError("glPixelStorei");
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format,
               GL_UNSIGNED_BYTE, data);
  CheckError("glTexImage2D");
  const bool mipmap = flags & kTextureMipmap;
  const bool nearest = flags & kTextureNearest;
  GLint min_filter;
  if (nearest) {
    min_filter = mipmap ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST;
  } else {
    min_filter = mipmap ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR;
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S,
                  (flags & kTextureRepeatS) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T,
                  (flags & kTextureRepeatT) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  // Goes back to GL's default of 4, not to whatever value the caller had set.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Has to follow the upload, because the smaller levels are computed from level 0.
  if (mipmap) {
    glGenerateMipmap(GL_TEXTURE_2D);
    CheckError("glGenerateMipmap");
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved));
  CheckError("glBindTexture");
  return 0;
}

int UpdateTexture(GLuint* id, const uint8_t* data, int width, int /*height*/, GLenum format,
                  int /*x*/, int y, int /*sub_width*/, int sub_height) {
  if (!data) return -1;
  GLint saved = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
  glBindTexture(GL_TEXTURE_2D, *id);
  CheckError("glBindTexture");
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const size_t bytes_per_pixel = format == GL_RGBA ? 4 : 1;
  // Skips y source rows: y = 2 at width 4 in GL_RGBA moves the pointer by 2 * 4 * 4 = 32 bytes.
  data += static_cast<size_t>(y) * width * bytes_per_pixel;
  CheckError("glTexParameteri");
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, sub_height, 0, format,
               GL_UNSIGNED_BYTE, data);
  CheckError("glTexImage2D");
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved));
  return 0;
}

// The log line reads ids[0], so the array must hold at least one name.
void DeleteTextures(GLuint* ids, int count) {
  glDeleteTextures(count, ids);
  CheckError("glDeleteTextures");
  GLU_LOG(LS_DEBUG, "delete texture id %d", static_cast<int>(ids[0]));
}

int CreateFramebuffer(GLuint* framebuffer, GLuint* texture, int width, int height,
                      unsigned flags) {
  GLint saved = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
  CreateTexture(texture, nullptr, GL_RGBA, width, height, flags);
  glGenFramebuffers(1, framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
  // The check looks at the bound framebuffer, so it has to run before the old binding returns.
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved));
  if (status == GL_FRAMEBUFFER_COMPLETE) return 0;
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  GLU_LOG(LS_ERROR, "frame buffer failed");
  return -1;
}

// count is in floats, not bytes or vertices. GL_ARRAY_BUFFER is left at 0 instead of being
// restored.
int CreateVertexBuffer(GLuint* vbo, const float* data, int count) {
  glGenBuffers(1, vbo);
  glBindBuffer(GL_ARRAY_BUFFER, *vbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * 4, data, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  CheckError("glBindBuffer");
  return 0;
}

void DeleteBuffers(int count, GLuint* ids) {
  glDeleteBuffers(count, ids);
  CheckError("glDeleteBuffers");
}

void DetectRendererQuirks() {
  DetectRendererQuirks(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
}

void DetectRendererQuirks(const char* renderer) {
  if (!renderer) return;
  GLU_LOG(LS_INFO, "glGetString(GL_RENDERER) %s", renderer);
  // Matches are exact. This one replaces the whole word, while the next only adds its bit to what
  // is there.
  if (std::strcmp(renderer, "NVIDIA Tegra") == 0) g_quirks = kQuirkTegra;
  if (std::strcmp(renderer, "Adreno (TM) 200") == 0) g_quirks |= kQuirkAdreno200;
}

uint32_t RendererQuirks() { return g_quirks; }

void SetRendererQuirks(uint32_t quirks) { g_quirks = quirks; }

}  // namespace GlUtil
}  // namespace avcore
