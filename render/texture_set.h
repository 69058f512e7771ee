#pragma once
// The textures of an adaptive view: one RGBA texture or a Y and a UV plane,
// with the content's aspect, its own base transform and a crop-to-fit.
#include <GLES3/gl3.h>

#include <string>

#include "render/matrix4.h"

namespace avcore {

class ShaderProgram;

class TextureSet {
 public:
  static constexpr int kKindSingle = 4;
  static constexpr int kKindSemiPlanar = 10;

  void SetSingle(GLuint texture);
  void SetPlanes(GLuint y_texture, GLuint uv_texture);
  void SetBaseMatrix(const float* matrix16);
  void SetAspect(float content_aspect, float alignment);
  // Always GL_TEXTURE_2D.
  void SetTarget(bool external);
  void Bind(ShaderProgram* program);
  // The largest window of the content with the view's aspect (a crop, never
  // bars). False when the content aspect is unknown.
  bool Fit(Matrix4* texture_matrix, float view_aspect);

  int kind() const { return kind_; }
  int count() const { return count_; }
  GLuint texture(int i) const { return textures_[i]; }
  const std::string& uniform_name(int i) const { return names_[i]; }

 private:
  int kind_ = kKindSingle;
  GLuint textures_[2] = {0, 0};
  int count_ = 0;
  std::string names_[2];
  float content_aspect_ = 0.0f;
  float alignment_ = 0.0f;
  Matrix4 base_;
  GLenum target_ = GL_TEXTURE_2D;
};

}  // namespace avcore
