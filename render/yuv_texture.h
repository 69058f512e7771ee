#pragma once
// Plane textures of a video view. YUVTexture uploads a frame's planes from
// memory; YUVTextureIOS maps a frame's pixel buffer through the GL texture
// cache. Both keep the frame's display rotation and crop it to the view.
#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gl/gl.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "render/matrix4.h"
#include "render/mesh.h"

namespace avcore {

class ShaderProgram;

// Pixel formats of raw video frames, as the plane textures read them.
namespace image_format {
inline constexpr int kBGR3 = 0;
inline constexpr int kRGB3 = 1;
inline constexpr int kBGRA = 2;
inline constexpr int kARGB = 3;
inline constexpr int kABGR = 4;
inline constexpr int kI420 = 5;
inline constexpr int kYV12 = 6;
inline constexpr int kNV21 = 7;
inline constexpr int kNV12 = 8;
inline constexpr int kJ420 = 9;
inline constexpr int kJ420SP = 10;
inline constexpr int kI444 = 11;
inline constexpr int kJ444 = 12;
}  // namespace image_format

// What the plane textures read of a raw video frame.
struct TextureFrame {
  int format = -1;
  int width = 0;
  int height = 0;
  int rotation = 0;
  int line_size = 0;              // row length of plane 0, in pixels
  int plane_bytes[4] = {0, 0, 0, 0};  // bytes of each plane in `data`, one after another
  const uint8_t* data = nullptr;
  int size = 0;                   // bytes of the whole block at `data`
  plat::PixelBuffer* pixel_buffer = nullptr;
};

// Plane layout of a format with line size L and height H; false for formats
// the textures do not draw.
struct PlaneLayout {
  int count = 0;
  int widths[3] = {0, 0, 0};
  int heights[3] = {0, 0, 0};
  GLenum formats[3] = {0, 0, 0};
  GLenum pixel_formats[3] = {0, 0, 0};
  const char* uniforms[3] = {nullptr, nullptr, nullptr};
};
bool LayoutPlanes(int format, int line_size, int height, int uniform_slot, bool pixel_buffer_path,
                  PlaneLayout* layout);

namespace yuv_texture_internal {
// Display matrix for a rotation in degrees: a turn by -rotation about the centre.
void SetRotation(Matrix4* display, int rotation);
// Sets the u of the quad's right edge to `u`.
void SetRightEdge(Mesh* mesh, float u);
// Crop of content aspect `content` to the view, turned upside down about v = 0.5.
bool CropToView(const Matrix4& display, float content, float view_aspect, float alignment,
                Matrix4* texture_matrix, float view_size[3]);
}  // namespace yuv_texture_internal

class YUVTexture {
 public:
  explicit YUVTexture(int uniform_slot = 0);
  ~YUVTexture();
  YUVTexture(const YUVTexture&) = delete;
  YUVTexture& operator=(const YUVTexture&) = delete;

  // Always 1.
  int Update(const TextureFrame& frame, Mesh* mesh);
  // The next texture unit, or -1 when there is no texture.
  int Bind(ShaderProgram* program, GLenum first_unit);
  int GetFormat() const { return format_; }
  bool GetDisplayMatrix(float view_aspect, float alignment, Matrix4* texture_matrix,
                        float view_size[3]);

  int plane_count() const { return plane_count_; }
  GLuint texture(int i) const { return textures_[i]; }
  int plane_width(int i) const { return widths_[i]; }
  int plane_height(int i) const { return heights_[i]; }
  const Matrix4& display_matrix() const { return display_; }

 private:
  void UpdateInternal(const TextureFrame& frame, Mesh* mesh);
  void DeleteTextures();

  int slot_;
  GLuint textures_[3] = {0, 0, 0};
  int widths_[3] = {0, 0, 0};
  int heights_[3] = {0, 0, 0};
  int plane_count_ = 0;
  GLenum formats_[3] = {0, 0, 0};
  std::string uniforms_[3];
  int format_ = -1;
  Matrix4 display_;
  int last_rotation_ = -1;
  int last_width_ = -1;
  int last_height_ = -1;
  int last_line_size_ = -1;
  bool short_frame_logged_ = false;
  std::vector<uint8_t> rows_;  // a plane's rows in texture order
};

class YUVTextureIOS {
 public:
  // Creates the texture cache on the calling thread's current context.
  explicit YUVTextureIOS(int uniform_slot = 0);
  ~YUVTextureIOS();
  YUVTextureIOS(const YUVTextureIOS&) = delete;
  YUVTextureIOS& operator=(const YUVTextureIOS&) = delete;

  // 0, or -1 without a pixel buffer or for a pixel type other than '420f',
  // '420v', 'f420', 'y420' and 'BGRA'.
  int Update(const TextureFrame& frame, Mesh* mesh);
  int Bind(ShaderProgram* program, GLenum first_unit);
  int GetFormat() const { return format_; }
  bool GetDisplayMatrix(float view_aspect, float alignment, Matrix4* texture_matrix,
                        float view_size[3]);

  int plane_count() const { return plane_count_; }
  GLuint texture(int i) const { return textures_[i]; }
  int plane_width(int i) const { return widths_[i]; }
  int plane_height(int i) const { return heights_[i]; }
  bool has_cache() const { return cache_ != nullptr; }

 private:
  int slot_;
  GLuint textures_[3] = {0, 0, 0};
  int widths_[3] = {0, 0, 0};
  int heights_[3] = {0, 0, 0};
  int plane_count_ = 0;
  GLenum internal_formats_[3] = {0, 0, 0};
  GLenum pixel_formats_[3] = {0, 0, 0};
  std::string uniforms_[3];
  int format_ = -1;
  Matrix4 display_;
  int last_rotation_ = -1;
  std::unique_ptr<plat::TextureCache> cache_;
  std::unique_ptr<plat::CacheTexture> cache_textures_[3];
};

}  // namespace avcore
