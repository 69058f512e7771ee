/*
 * Keeps one or two texture names with their sampler uniforms, binds them to consecutive units from
 * 0, and builds the matrix that crops the content to a view.
 */
#include "render/texture_set.h"

#include <cmath>

#include "render/shader_registry.h"

namespace avcore {

void TextureSet::SetSingle(GLuint texture) {
  kind_ = kKindSingle;
  textures_[0] = texture;
  textures_[1] = 0;
  count_ = 1;
  names_[0] = "uSrc";
  names_[1].clear();
}

void TextureSet::SetPlanes(GLuint y_texture, GLuint uv_texture) {
  kind_ = kKindSemiPlanar;
  textures_[0] = y_texture;
  textures_[1] = uv_texture;
  count_ = 2;
  names_[0] = "uTxtY";
  names_[1] = "uTxtUV";
}

void TextureSet::SetBaseMatrix(const float* matrix16) { base_.Assign(matrix16); }

void TextureSet::SetAspect(float content_aspect, float alignment) {
  content_aspect_ = content_aspect;
  alignment_ = alignment;
}

void TextureSet::SetTarget(bool) { target_ = GL_TEXTURE_2D; }

void TextureSet::Bind(ShaderProgram* program) {
  for (int i = 0; i < count_; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(target_, textures_[i]);
    if (program) program->SetUniformInt(names_[i].c_str(), i);
  }
}

bool TextureSet::Fit(Matrix4* texture_matrix, float view_aspect) {
  // The negated test refuses NaN as well as zero and negative aspects, before the output is
  // touched.
  if (!(content_aspect_ > 0.0f)) return false;
  const float in[3] = {content_aspect_, 1.0f, 0.0f};
  float out[3];
  base_.TransformPoint(in, out);
  // A quarter turn in the base swaps the aspect, 16:9 to 9:16; fabs drops the turn's signs.
  const float r = std::fabs(out[0] / out[1]);
  float sx = 1.0f;
  float sy = 1.0f;
  float tx = 0.0f;
  float ty = 0.0f;
  // Content of 16:9 in a square view gives sx = 0.5625 and, at alignment 0.5, tx = 0.21875.
  if (r > view_aspect) {
    sx = view_aspect / r;
    tx = (1.0f - sx) * alignment_;
  } else {
    sy = r / view_aspect;
    ty = (1.0f - sy) * alignment_;
  }
  texture_matrix->Assign(base_);
  texture_matrix->Translate(tx, ty, 0.0f);
  texture_matrix->Scale(sx, sy, 1.0f);
  return true;
}

}  // namespace avcore
