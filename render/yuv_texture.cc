/*
 * Turns raw RGB and YUV frames into one GL texture per plane and supplies what a shader needs to
 * sample them. Update() derives the plane sizes from the pixel format, then either re-fills the
 * existing textures or creates new ones. Bind() puts them on consecutive texture units, and
 * GetDisplayMatrix() builds the crop and rotation for the view. Both work from the sizes, names
 * and rotation the last update stored, so Update() comes first. Uploading, binding and destruction
 * need the GL context current.
 */
#include "render/yuv_texture.h"

#include <cmath>

#include "foundation/rtc_base/logging.h"
#include "platform/gl/gl.h"
#include "render/gl_util.h"
#include "render/shader_registry.h"

#define YT_LOG(sev, ...) LogPrintf(rtc::sev, "YUVText", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

constexpr float kPi = 3.14159265358979323846f;

// One row of names per slot, so a program can sample up to four YUV pictures at once without their
// uniforms clashing.
const char* const kUniformY[4] = {"uTxtY", "uTxtY1", "uTxtY2", "uTxtY3"};
const char* const kUniformU[4] = {"uTxtU", "uTxtU1", "uTxtU2", "uTxtU3"};
const char* const kUniformV[4] = {"uTxtV", "uTxtV1", "uTxtV2", "uTxtV3"};
const char* const kUniformUV[4] = {"uTxtUV", "uTxtUV1", "uTxtUV2", "uTxtUV3"};

// The default of 1 serves GL_LUMINANCE. A new format with larger texels needs its own case, since
// both the size check and the row length rest on this value.
int BytesPerTexel(GLenum format) {
  switch (format) {
    case GL_RGB:
      return 3;
    case GL_RGBA:
      return 4;
    case GL_LUMINANCE_ALPHA:
      return 2;
    default:
      return 1;
  }
}

// Half of `v` rounded up (a negative `v` stays negative), without overflow.
int HalfUp(int v) { return static_cast<int>((static_cast<int64_t>(v) + 1) >> 1); }

}  // namespace

// Widths come from the line size, not the visible width, so row padding becomes part of the
// texture. `layout` is written only when the answer is true.
bool LayoutPlanes(int format, int line_size, int height, int uniform_slot, bool pixel_buffer_path,
                  PlaneLayout* layout) {
  using namespace image_format;
  // Keeps the index within the four names: 5 becomes 1, and -1 becomes 3.
  const int slot = uniform_slot & 3;
  PlaneLayout l;
  switch (format) {
    case kBGR3:
    case kRGB3:
      l.count = 1;
      l.widths[0] = line_size;
      l.heights[0] = height;
      l.formats[0] = l.pixel_formats[0] = GL_RGB;
      l.uniforms[0] = "uSrc";
      break;
    case kARGB:
    case kABGR:
      l.count = 1;
      l.widths[0] = line_size;
      l.heights[0] = height;
      l.formats[0] = l.pixel_formats[0] = GL_RGBA;
      // Only the format of the source pixels changes; the texture itself stays GL_RGBA.
      if (pixel_buffer_path && format == kARGB) l.pixel_formats[0] = GL_BGRA_EXT;
      l.uniforms[0] = "uSrc";
      break;
    case kI420:
    case kJ420:
      l.count = 3;
      l.widths[0] = line_size;
      l.heights[0] = height;
      // Chroma planes of (w + 1) / 2 x (h + 1) / 2: odd sizes have a last
      // chroma sample for their last column and row.
      l.widths[1] = l.widths[2] = HalfUp(line_size);
      l.heights[1] = l.heights[2] = HalfUp(height);
      for (int i = 0; i < 3; ++i) l.formats[i] = l.pixel_formats[i] = GL_LUMINANCE;
      l.uniforms[0] = kUniformY[slot];
      l.uniforms[1] = kUniformU[slot];
      l.uniforms[2] = kUniformV[slot];
      break;
    case kNV21:
    case kNV12:
    case kJ420SP:
      l.count = 2;
      l.widths[0] = line_size;
      l.heights[0] = height;
      // Counted in texels that hold a U and V pair: a line of 1920 gives 960 texels, again 1920
      // bytes. A line of 5 gives 3 texels, or 6 bytes.
      l.widths[1] = HalfUp(line_size);
      l.heights[1] = HalfUp(height);
      l.formats[0] = l.pixel_formats[0] = GL_LUMINANCE;
      l.formats[1] = l.pixel_formats[1] = GL_LUMINANCE_ALPHA;
      l.uniforms[0] = kUniformY[slot];
      l.uniforms[1] = kUniformUV[slot];
      break;
    case kI444:
    case kJ444:
      l.count = 3;
      for (int i = 0; i < 3; ++i) {
        l.widths[i] = line_size;
        l.heights[i] = height;
        l.formats[i] = l.pixel_formats[i] = GL_LUMINANCE;
      }
      l.uniforms[0] = kUniformY[slot];
      l.uniforms[1] = kUniformU[slot];
      l.uniforms[2] = kUniformV[slot];
      break;
    default:
      return false;
  }
  *layout = l;
  return true;
}

namespace yuv_texture_internal {

void SetRotation(Matrix4* display, int rotation) {
  display->SetIdentity();
  if (rotation == 0) return;
  // Moves the picture's centre to the origin for the turn and back afterwards; without this it
  // would turn about a corner and leave the 0 to 1 range. The angle goes from degrees to radians
  // with the sign reversed, so 90 becomes -pi / 2.
  display->Translate(0.5f, 0.5f, 0.0f);
  display->Rotate(static_cast<float>(rotation) * kPi / -180.0f, 0.0f, 0.0f, 1.0f);
  display->Translate(-0.5f, -0.5f, 0.0f);
}

// Finds the right edge as the largest u in the mesh, not as 1.0, so it still works after an
// earlier call moved the edge. The exact comparison holds because `right` is a copy of one of
// these values. A mesh whose u are all 0 is left alone.
void SetRightEdge(Mesh* mesh, float u) {
  if (!mesh || !mesh->tex_coords) return;
  const int count = mesh->ArrayVertexCount();
  float right = 0.0f;
  for (int i = 0; i < count; ++i) right = std::fmax(right, mesh->tex_coords[2 * i]);
  if (right <= 0.0f) return;
  for (int i = 0; i < count; ++i) {
    if (mesh->tex_coords[2 * i] == right) mesh->tex_coords[2 * i] = u;
  }
}

bool CropToView(const Matrix4& display, float content, float view_aspect, float alignment,
                Matrix4* texture_matrix, float view_size[3]) {
  // Written as a negation so that NaN is refused along with zero and negative ratios.
  if (!(content > 0.0f)) return false;
  const float in[3] = {content, 1.0f, 0.0f};
  float out[3];
  display.TransformPoint(in, out);
  const float r = std::fabs(out[0] / out[1]);
  float sx = 1.0f;
  float sy = 1.0f;
  float tx = 0.0f;
  float ty = 0.0f;
  // The side that is too long is cut and the other kept whole. For an unrotated 720 x 1280 frame
  // in a square view r is 0.5625, so sy is 0.5625 and, at alignment 0.5, ty is 0.21875. A 1280 x
  // 720 frame gets the same numbers in x. Alignment 0 or 1 keeps one end of the picture.
  if (r <= view_aspect) {
    sy = r / view_aspect;
    ty = (1.0f - r / view_aspect) * alignment;
  } else {
    sx = view_aspect / r;
    tx = (1.0f - sx) * alignment;
  }
  // Each step multiplies from the right, so a texture coordinate meets them in reverse: turned
  // over, scaled, shifted, then rotated by `display`. Reordering the calls changes the crop.
  texture_matrix->Assign(display);
  texture_matrix->Translate(tx, ty, 0.0f);
  texture_matrix->Scale(sx, sy, 1.0f);
  // Frame rows are stored top first: turn the picture over about v = 0.5.
  texture_matrix->Translate(0.0f, 0.5f, 0.0f);
  // A half turn about x negates v, so between the two shifts 0.2 becomes 0.8 while u stays.
  texture_matrix->Rotate(kPi, 1.0f, 0.0f, 0.0f);
  texture_matrix->Translate(0.0f, -0.5f, 0.0f);
  if (view_size) view_size[0] = view_size[1] = view_size[2] = 1.0f;
  return true;
}

}  // namespace yuv_texture_internal

YUVTexture::YUVTexture(int uniform_slot) : slot_(uniform_slot) {}

YUVTexture::~YUVTexture() { DeleteTextures(); }

void YUVTexture::DeleteTextures() {
  for (GLuint& name : textures_) {
    if (name) GlUtil::DeleteTextures(&name, 1);
    // Zero marks a plane without a texture: it makes a second call do nothing, and Bind() and the
    // re-fill path test textures_[0] for it.
    name = 0;
  }
}

// Answers 1 for refused and unsupported frames too, so the result does not tell whether anything
// was uploaded.
int YUVTexture::Update(const TextureFrame& frame, Mesh* mesh) {
  YT_LOG(LS_VERBOSE, "yuv texture update ...");
  UpdateInternal(frame, mesh);
  return 1;
}

void YUVTexture::UpdateInternal(const TextureFrame& frame, Mesh* mesh) {
  if (frame.rotation != last_rotation_) {
    last_rotation_ = frame.rotation;
    if (frame.rotation != 0) YT_LOG(LS_DEBUG, "adjust display for native rotation %d", frame.rotation);
    yuv_texture_internal::SetRotation(&display_, frame.rotation);
  }

  // Planes are read from the frame's block one after another; a block too
  // short for them, or a plane of negative size (a negative line size from
  // the caller), is not uploaded and the previous texture stays.
  auto fits = [&](int count, const int* widths, const int* heights, const GLenum* formats) {
    if (!frame.data) return false;
    int64_t offset = 0;
    for (int i = 0; i < count; ++i) {
      if (widths[i] < 0 || heights[i] < 0 || frame.plane_bytes[i] < 0) return false;
      // Multiplied in 64 bits, as large dimensions could overflow an int and pass the check.
      const int64_t need = static_cast<int64_t>(widths[i]) * heights[i] * BytesPerTexel(formats[i]);
      // A 4 x 4 I420 frame with planes of 16, 4 and 4 bytes needs 24. With 23 the third plane
      // fails, as 20 + 4 exceeds the size.
      if (offset + need > frame.size) return false;
      // Steps by plane_bytes just as the upload loops move `p`. The two must agree, or the check
      // would cover other bytes than those read.
      offset += frame.plane_bytes[i];
    }
    return true;
  };
  auto refuse = [&] {
    // Logged once per object, so a stream of short frames does not flood the log.
    if (!short_frame_logged_) {
      YT_LOG(LS_ERROR, "frame data of %d bytes is shorter than its planes, not uploaded", frame.size);
      short_frame_logged_ = true;
    }
  };

  // Same picture layout: the textures are re-filled in place.
  if (frame.width == last_width_ && frame.height == last_height_ && frame.line_size == last_line_size_ &&
      frame.format == format_ && textures_[0] != 0) {
    if (!fits(plane_count_, widths_, heights_, formats_)) return refuse();
    const uint8_t* p = frame.data;
    for (int i = 0; i < plane_count_; ++i) {
      const uint8_t* rows = plat::FrameRowsForTexture(
          p, static_cast<size_t>(widths_[i]) * BytesPerTexel(formats_[i]), heights_[i], &rows_);
      GlUtil::UpdateTexture(&textures_[i], rows, widths_[i], heights_[i], formats_[i], 0, 0,
                            widths_[i], heights_[i]);
      p += frame.plane_bytes[i];
    }
    return;
  }

  PlaneLayout layout;
  const bool supported = LayoutPlanes(frame.format, frame.line_size, frame.height, slot_, false, &layout);
  // Checked before the stored sizes and textures are touched, which is what lets a refused frame
  // leave the previous picture in place.
  if (supported && !fits(layout.count, layout.widths, layout.heights, layout.formats)) {
    return refuse();
  }

  if (frame.width != last_width_ || frame.height != last_height_) {
    last_width_ = frame.width;
    last_height_ = frame.height;
    DeleteTextures();
  }
  last_line_size_ = frame.line_size;

  // The visible share of a padded row: 1080 pixels in a line of 1088 give about 0.993, which
  // becomes the mesh's right edge so that the padding is not shown.
  const float ratio = frame.line_size > 0 ? static_cast<float>(frame.width) / frame.line_size : 1.0f;
  YT_LOG(LS_DEBUG, "format line size(%d) / width(%d) = %f", frame.line_size, frame.width, ratio);
  if (!supported) {
    YT_LOG(LS_DEBUG, "not supported format");
    return;
  }
  plane_count_ = layout.count;
  for (int i = 0; i < 3; ++i) {
    widths_[i] = layout.widths[i];
    heights_[i] = layout.heights[i];
    formats_[i] = layout.formats[i];
    // Formats with fewer than three planes may leave null names, and a string cannot be built from
    // null.
    uniforms_[i] = layout.uniforms[i] ? layout.uniforms[i] : "";
  }
  yuv_texture_internal::SetRightEdge(mesh, ratio);

  YT_LOG(LS_DEBUG, "reallocYUV texture");
  // CreateTexture() writes new names into textures_, so the old ones have to be deleted first or
  // they would leak. After a size change they are already 0.
  DeleteTextures();
  const uint8_t* p = frame.data;
  for (int i = 0; i < plane_count_; ++i) {
    YT_LOG(LS_DEBUG, "texture count %d", i);
    YT_LOG(LS_DEBUG, "texture w %d h %d", widths_[i], heights_[i]);
    const uint8_t* rows = plat::FrameRowsForTexture(
        p, static_cast<size_t>(widths_[i]) * BytesPerTexel(formats_[i]), heights_[i], &rows_);
    GlUtil::CreateTexture(&textures_[i], rows, formats_[i], widths_[i], heights_[i], 0);
    p += frame.plane_bytes[i];
  }
  format_ = frame.format;
  YT_LOG(LS_DEBUG, "render create texture");
}

int YUVTexture::Bind(ShaderProgram* program, GLenum first_unit) {
  if (textures_[0] == 0) return -1;
  for (int i = 0; i < plane_count_; ++i) {
    glActiveTexture(first_unit + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // A sampler uniform takes the unit's index, not its enum: GL_TEXTURE2 is passed as 2.
    if (program) program->SetUniformInt(uniforms_[i].c_str(), static_cast<int>(first_unit + i - GL_TEXTURE0));
  }
  // The next free unit as an enum value: three planes from GL_TEXTURE0 give GL_TEXTURE3, where a
  // caller can bind more.
  return static_cast<int>(first_unit) + plane_count_;
}

bool YUVTexture::GetDisplayMatrix(float view_aspect, float alignment, Matrix4* texture_matrix,
                                  float view_size[3]) {
  YT_LOG(LS_DEBUG, "yuv cut mode");
  // Refusing a zero size also keeps the division below defined.
  if (widths_[0] == 0 || heights_[0] == 0) return false;
  const float content = static_cast<float>(widths_[0]) / heights_[0];
  return yuv_texture_internal::CropToView(display_, content, view_aspect, alignment,
                                          texture_matrix, view_size);
}

}  // namespace avcore
