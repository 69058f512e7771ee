/*
 * Turns a frame's pixel buffer into GL textures without copying planes itself. Update picks a
 * plane layout from the buffer's pixel type, refreshes the rotation matrix and maps each plane
 * through the texture cache. Bind then hands the names to a shader, and GetDisplayMatrix uses the
 * stored rotation and plane 0 size, so both depend on an earlier Update.
 */
#include "foundation/rtc_base/logging.h"
#include "render/shader_registry.h"
#include "render/yuv_texture.h"

#define YTI_LOG(sev, ...) LogPrintf(rtc::sev, "render_service", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {

YUVTextureIOS::YUVTextureIOS(int uniform_slot) : slot_(uniform_slot) {
  const int status = plat::TextureCache::Create(plat::GlContext::Current(), &cache_);
  if (status != 0) YTI_LOG(LS_ERROR, "Error at CVOpenGLESTextureCacheCreate %d!", status);
}

YUVTextureIOS::~YUVTextureIOS() {
  // The mapped textures go first, while the cache that made them still exists.
  for (auto& texture : cache_textures_) texture.reset();
  cache_.reset();
}

int YUVTextureIOS::Update(const TextureFrame& frame, Mesh* mesh) {
  plat::PixelBuffer* buffer = frame.pixel_buffer;
  if (!buffer) return -1;
  const int width = buffer->width();
  const int height = buffer->height();
  const int bytes_per_row = static_cast<int>(buffer->BytesPerRowOfPlane(0));
  int format;
  int line_size;
  switch (buffer->format()) {
    case plat::PixelFormat::kNV12FullRange:
    case plat::PixelFormat::kNV12:
      format = image_format::kNV12;
      line_size = width;
      break;
    case plat::PixelFormat::kI420FullRange:
    case plat::PixelFormat::kI420:
      format = image_format::kI420;
      line_size = width;
      break;
    // Only here can the rows be longer than the picture: 448 bytes a row make a line of 112
    // pixels, so a width of 100 puts the quad's right edge at u = 100 / 112, about 0.893. The
    // planar cases use the width itself, and u is 1.
    case plat::PixelFormat::kBGRA:
      format = image_format::kARGB;
      line_size = bytes_per_row / 4;
      break;
    default:
      return -1;
  }

  // The matrix is rebuilt only when the rotation changes; the initial -1 makes a first frame with
  // rotation 0 set it too.
  if (frame.rotation != last_rotation_) {
    last_rotation_ = frame.rotation;
    if (frame.rotation != 0) YTI_LOG(LS_DEBUG, "adjust display for native rotation %d", frame.rotation);
    yuv_texture_internal::SetRotation(&display_, frame.rotation);
  }

  PlaneLayout layout;
  if (!LayoutPlanes(format, line_size, height, slot_, true, &layout)) {
    YTI_LOG(LS_ERROR, "not supported format");
    return 0;
  }
  plane_count_ = layout.count;
  for (int i = 0; i < 3; ++i) {
    widths_[i] = layout.widths[i];
    heights_[i] = layout.heights[i];
    internal_formats_[i] = layout.formats[i];
    pixel_formats_[i] = layout.pixel_formats[i];
    uniforms_[i] = layout.uniforms[i] ? layout.uniforms[i] : "";
  }
  format_ = format;
  yuv_texture_internal::SetRightEdge(mesh, static_cast<float>(width) / line_size);

  for (int i = 0; i < plane_count_; ++i) {
    // The last frame's mapping is dropped and its name cleared before the new attempt, so a
    // failure leaves 0 here and not a stale name.
    cache_textures_[i].reset();
    textures_[i] = 0;
    if (!cache_) continue;
    std::unique_ptr<plat::CacheTexture> texture;
    const int status = cache_->CreateTextureFromImage(
        buffer, GL_TEXTURE_2D, static_cast<GLint>(internal_formats_[i]), widths_[i], heights_[i],
        pixel_formats_[i], GL_UNSIGNED_BYTE, static_cast<size_t>(i), &texture);
    // A plane that cannot be mapped stays empty until the next frame.
    if (status != 0 || !texture) continue;
    glBindTexture(texture->target(), texture->name());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    textures_[i] = texture->name();
    // Keeps the object behind the bare name in textures_ alive until a later Update or the
    // destructor releases it.
    cache_textures_[i] = std::move(texture);
  }
  return 0;
}

int YUVTextureIOS::Bind(ShaderProgram* program, GLenum first_unit) {
  if (textures_[0] == 0) return -1;
  for (int i = 0; i < plane_count_; ++i) {
    glActiveTexture(first_unit + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // A sampler uniform takes the unit's index, not its enum: GL_TEXTURE0 + 1 is passed as 1.
    if (program) program->SetUniformInt(uniforms_[i].c_str(), static_cast<int>(first_unit + i - GL_TEXTURE0));
  }
  return static_cast<int>(first_unit) + plane_count_;
}

bool YUVTextureIOS::GetDisplayMatrix(float view_aspect, float alignment, Matrix4* texture_matrix,
                                     float view_size[3]) {
  // The height is 0 until an Update has laid out the planes; this also guards the division below.
  if (heights_[0] == 0) return false;
  const float content = static_cast<float>(widths_[0]) / heights_[0];
  return yuv_texture_internal::CropToView(display_, content, view_aspect, alignment,
                                          texture_matrix, view_size);
}

}  // namespace avcore
