#pragma once
// Texture, framebuffer and vertex-buffer helpers, GL error checks and the
// process-wide renderer quirk word. GL thread only.
#include <GLES3/gl3.h>

#include <cstdint>

namespace avcore {
namespace GlUtil {

// Flags of CreateTexture / CreateFramebuffer.
inline constexpr unsigned kTextureMipmap = 0x1;
inline constexpr unsigned kTextureRepeatS = 0x2;
inline constexpr unsigned kTextureRepeatT = 0x4;
inline constexpr unsigned kTextureNearest = 0x20;

// Bits of the quirk word.
inline constexpr uint32_t kQuirkTegra = 0x1;
inline constexpr uint32_t kQuirkAdreno200 = 0x100;

void CheckError(const char* label);
int CreateTexture(GLuint* id, const void* data, GLenum format, int width, int height,
                  unsigned flags);
// -1 when `data` is null. Re-specifies the whole texture.
int UpdateTexture(GLuint* id, const uint8_t* data, int width, int height, GLenum format, int x,
                  int y, int sub_width, int sub_height);
void DeleteTextures(GLuint* ids, int count);
// 0 when complete; -1 with "frame buffer failed" otherwise (names stay created).
int CreateFramebuffer(GLuint* framebuffer, GLuint* texture, int width, int height, unsigned flags);
int CreateVertexBuffer(GLuint* vbo, const float* data, int count);
void DeleteBuffers(int count, GLuint* ids);

// Reads GL_RENDERER of the current context and records its quirks.
void DetectRendererQuirks();
// The same for a given renderer string (null does nothing).
void DetectRendererQuirks(const char* renderer);
uint32_t RendererQuirks();
void SetRendererQuirks(uint32_t quirks);

}  // namespace GlUtil
}  // namespace avcore
