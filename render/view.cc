/*
 * Draws textured quads with OpenGL and stacks them into groups, with sizes and offsets held as
 * fractions of the surface. Setters and Configure only change stored state; Render then settles
 * the pixel size, rebuilds the projection matrix and calls the subclass's Draw. A group's Draw
 * calls Render on its children with its own pixel size, so nested sizes multiply. GL objects are
 * created on the first draw, so drawing needs a current GL context.
 */
#include "render/view.h"

#include <cmath>
#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "render/gl_util.h"

#define VIEW_LOG(sev, ...) LogPrintf(rtc::sev, "View", __FILE__, __LINE__, __VA_ARGS__)
#define GROUP_LOG(sev, ...) LogPrintf(rtc::sev, "VideoRender", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {

View::View(int32_t id, int32_t layer) : id_(id), layer_(layer) {
  // Negative because the quad lies in front of the eye along -z. UpdateMatrix passes the negated
  // value to SetPerspective and uses the depth itself for the rotation pivot.
  mesh_.depth = -10.0f;
  mesh_.divisions = 1;
  mesh_.layers = 1;
  mesh_.indexed = false;
  mesh_.Build();
}

View::~View() {
  pending_bitmap_.reset();
  render_target_.reset();
}

void View::BuildQuad(bool positions, bool tex_coords) {
  mesh_.Build();
  if (tex_coords) mesh_.BuildTexCoords();
  if (positions) mesh_.BuildPositions();
}

// Layout is brought up to date even when flags_ stops the draw, and that early exit returns 0, as
// a successful draw would.
int32_t View::Render(int width, int height, int64_t arg) {
  const float want_w = static_cast<float>(width) * size_[0];
  const float want_h = static_cast<float>(height) * size_[1];
  // State 0 means a layout is due. This path leaves refit_needed_ alone, while the branch below,
  // taken when the surface or size_ changes later, also asks for a new aspect fit.
  if (layout_state_ == 0) {
    pixel_width_ = static_cast<int>(want_w);
    pixel_height_ = static_cast<int>(want_h);
    OnLayout();
    layout_state_ = 1;
  } else if (std::fabs(static_cast<float>(pixel_width_) - want_w) > 0.5f ||
             std::fabs(static_cast<float>(pixel_height_) - want_h) > 0.5f) {
    pixel_width_ = static_cast<int>(want_w);
    pixel_height_ = static_cast<int>(want_h);
    OnLayout();
    refit_needed_ = true;
  }
  if (flags_ != 3) return 0;
  // FixAspect returning false keeps the flag set, so the fit is tried again on the next frame.
  if (refit_needed_) refit_needed_ = !FixAspect();
  UpdateMatrix();
  return Draw(arg);
}

// The target is kept between calls and replaced only when the size changes, so callers should take
// the texture id afresh from each call. Restore runs whatever Render returns.
int32_t View::RenderToTarget(int width, int height, GLuint* texture, int64_t arg) {
  if (!render_target_ || render_target_->width() != width || render_target_->height() != height) {
    render_target_ = std::make_unique<RenderTarget>();
    render_target_->Init(width, height);
  }
  render_target_->BindSelf(false);
  const int32_t r = Render(width, height, arg);
  render_target_->Restore();
  *texture = render_target_->texture();
  return r;
}

// Position, rotation and size consume the operation by resetting op; flips and finish leave it
// with the caller. OnConfig sees it first and can claim it by returning anything but kNotHandled.
int32_t View::Configure(std::unique_ptr<RenderOperation>& op) {
  if (!op) return kUnknownType;
  const int32_t r = OnConfig(op);
  if (r != kNotHandled) return r;
  // OnConfig receives the pointer by reference and may have emptied it.
  if (!op) return kUnknownType;
  switch (op->type) {
    case op_type::kPosition: {
      const Vec3Payload* p = op->As<Vec3Payload>();
      if (!p) return kUnknownType;
      VIEW_LOG(LS_DEBUG, "gif set before pos %f %f %f", p->x, p->y, p->z);
      // Maps 0..1 coordinates with y pointing down to -1..1 with y pointing up: (0.25, 0.25)
      // becomes (-0.5, 0.5). p points into op, so it must be read before the reset.
      offset_[0] = 2.0f * p->x - 1.0f;
      offset_[1] = 1.0f - 2.0f * p->y;
      offset_[2] = p->z;
      VIEW_LOG(LS_DEBUG, "gif set pos %f %f %f", offset_[0], offset_[1], offset_[2]);
      op.reset();
      return 0;
    }
    case op_type::kRotation: {
      const RotationPayload* p = op->As<RotationPayload>();
      if (!p) return kUnknownType;
      const float axis[3] = {p->x, p->y, p->z};
      const float centre[3] = {0, 0, 0};
      SetRotation(axis, centre, p->angle);
      op.reset();
      return 0;
    }
    case op_type::kSize: {
      const Vec3Payload* p = op->As<Vec3Payload>();
      if (!p) return kUnknownType;
      size_[0] = p->x;
      size_[1] = p->y;
      size_[2] = p->z;
      VIEW_LOG(LS_DEBUG, "gif set size %f %f %f", p->x, p->y, p->z);
      if (layout_state_ != 2) layout_state_ = 0;
      op.reset();
      return 0;
    }
    case op_type::kFlipX:
      // Flips toggle, so sending the same one twice restores the original direction.
      sign_[0] = -sign_[0];
      return 0;
    case op_type::kFlipY:
      sign_[1] = -sign_[1];
      return 0;
    case op_type::kFinish:
      // From here on, size changes no longer return the state to 0; Render notices them by
      // comparing pixel sizes instead.
      layout_state_ = 2;
      return 0;
    default:
      return kUnknownType;
  }
}

void View::UpdateMatrix() {
  projection_.SetIdentity();
  projection_.SetPerspective(1.0f, -mesh_.depth, 0.1f, 100.0f);
  projection_.Translate(base_[0] + offset_[0], base_[1] + offset_[1], base_[2] + offset_[2]);
  if (rotation_axis_ && rotation_angle_ != 0.0f) {
    // Reduces to surface height over width, as size_ cancels out. A 1920x1080 surface with size
    // 0.5 by 0.25 gives 960x270 pixels and r = (270 * 0.5) / (960 * 0.25) = 0.5625. Scaling by r
    // and later by 1/r keeps the rotation from skewing the image on a non-square surface.
    const float r = (static_cast<float>(pixel_height_) * size_[0]) /
                    (static_cast<float>(pixel_width_) * size_[1]);
    projection_.Scale(r, 1.0f, 1.0f);
    // Moves the pivot to the rotation centre on the quad's plane; the opposite translation after
    // Rotate must mirror it exactly.
    projection_.Translate(rotation_centre_[0], rotation_centre_[1],
                          mesh_.depth + rotation_centre_[2]);
    projection_.Rotate(rotation_angle_, rotation_axis_[0], rotation_axis_[1], rotation_axis_[2]);
    projection_.Translate(-rotation_centre_[0], -rotation_centre_[1],
                          -mesh_.depth - rotation_centre_[2]);
    projection_.Scale(1.0f / r, 1.0f, 1.0f);
  }
  projection_.Scale(size_[0] * sign_[0], size_[1] * sign_[1], size_[2] * sign_[2]);
}

void View::SetBitmap(std::shared_ptr<DrawBitmap> bitmap) {
  pending_bitmap_ = std::move(bitmap);
  if (!pending_bitmap_) {
    VIEW_LOG(LS_DEBUG, "view setTxt Bitmap null!");
    return;
  }
  if (!pending_bitmap_->pixels) VIEW_LOG(LS_DEBUG, "view bitmap ptr null !");
  // The first bitmap fixes the stored dimensions and requests an aspect fit. Later bitmaps of
  // another size are still kept as pending, but the dimensions stay as they were.
  if (bitmap_width_ * bitmap_height_ == 0) {
    bitmap_width_ = pending_bitmap_->width;
    bitmap_height_ = pending_bitmap_->height;
    refit_needed_ = true;
  } else if (pending_bitmap_->width != bitmap_width_ || pending_bitmap_->height != bitmap_height_) {
    VIEW_LOG(LS_DEBUG, "unmatched data when set Texture Bitmap !");
  }
}

void View::SetOffset(float x, float y) {
  offset_[0] = x;
  offset_[1] = y;
  offset_[2] = 0;
}

void View::SetSize(float w, float h) {
  size_[0] = w;
  size_[1] = h;
  size_[2] = 1.0f;
  if (layout_state_ != 2) layout_state_ = 0;
}

// A null centre keeps the previous one. The axis array stays unallocated until the first call, and
// the other methods read that as no rotation.
void View::SetRotation(const float axis[3], const float* centre, float angle) {
  if (!rotation_axis_) {
    rotation_axis_ = std::make_unique<float[]>(3);
    std::memset(rotation_axis_.get(), 0, 3 * sizeof(float));
  }
  std::memcpy(rotation_axis_.get(), axis, 3 * sizeof(float));
  if (centre) std::memcpy(rotation_centre_, centre, 3 * sizeof(float));
  rotation_angle_ = angle;
}

bool View::HasIdentityTexture() const {
  const float* t = texture_matrix_.data();
  for (int i = 0; i < 16; ++i) {
    // Indices 0, 5, 10 and 15 are the diagonal of the 4x4 matrix. The comparison is exact, without
    // tolerance.
    if (t[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
  }
  return true;
}

bool View::HasAlignedTexture() const {
  // Texture coordinates are (m0 u + m4 v + m12, m1 u + m5 v + m13).
  const float* m = texture_matrix_.data();
  auto near = [](float a, float b) { return std::fabs(a - b) <= 1e-6f; };
  if (!near(m[1], 0) || !near(m[4], 0)) return false;
  if (!near(std::fabs(m[0]), 1) || !near(std::fabs(m[5]), 1)) return false;
  // A mirrored axis needs an offset of 1 to stay within 0..1: with m[0] = -1 and m[12] = 1, u =
  // 0.25 samples at 0.75.
  return near(m[12], m[0] < 0 ? 1.0f : 0.0f) && near(m[13], m[5] < 0 ? 1.0f : 0.0f);
}

bool View::HasPlainTransform() const { return HasIdentityTexture() && HasPlainGeometry(); }

bool View::HasPlainGeometry() const {
  if (rotation_axis_ && rotation_angle_ != 0.0f) return false;
  for (int i = 0; i < 3; ++i) {
    if (offset_[i] != 0.0f || size_[i] != 1.0f || sign_[i] != 1.0f) return false;
  }
  return true;
}

bool View::HasFlippedYTransform() const {
  if (!HasIdentityTexture() || (rotation_axis_ && rotation_angle_ != 0.0f)) return false;
  for (int i = 0; i < 3; ++i) {
    if (offset_[i] != 0.0f || size_[i] != 1.0f || sign_[i] != (i == 1 ? -1.0f : 1.0f)) return false;
  }
  return true;
}

// Switches to nearest sampling when the viewport matches the texture size, so each pixel maps to
// one texel and filtering would add nothing. The result must be handed to EndExactDraw.
bool View::BeginExactDraw(bool plain, int texture_width, int texture_height) {
  if (!plain || !context_ || texture_width <= 0 || texture_height <= 0) return false;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (viewport[2] != texture_width || viewport[3] != texture_height) return false;
  const GLuint sampler = context_->NearestSampler();
  if (sampler == 0) return false;
  glBindSampler(0, sampler);
  context_->NoteExactDraw();
  return true;
}

void View::EndExactDraw(bool bound) {
  // A sampler bound to a unit overrides the filtering of any texture there, so leaving it bound
  // would affect later draws.
  if (bound) glBindSampler(0, 0);
}

// Plain quad.

BasicView::BasicView(int32_t id, int32_t layer, int divisions) : View(id, layer) {
  // The base constructor has already built the mesh with one division, so it is rebuilt here with
  // the requested count.
  mesh_.divisions = divisions;
  BuildQuad(true, true);
  plain_.SetPerspective(1.0f, -mesh_.depth, 0.1f, 100.0f);
}

BasicView::~BasicView() {
  if (buffers_[0] != 0) GlUtil::DeleteBuffers(2, buffers_);
}

int32_t BasicView::Draw(int64_t) {
  // The program lookup is repeated on each draw until it succeeds, while the buffers are uploaded
  // just once.
  if (!program_) {
    if (context_) program_ = context_->GetProgram("pSpirit");
    if (buffers_[0] == 0) {
      const int n = mesh_.ArrayVertexCount();
      GlUtil::CreateVertexBuffer(&buffers_[0], mesh_.positions, n * 3);
      GlUtil::CreateVertexBuffer(&buffers_[1], mesh_.tex_coords, n * 2);
    }
  }
  if (texture_ == kNoTexture || !program_) return kNoData;
  program_->Use();
  // The null pointer means offset zero in the bound buffer, so each bind must directly precede its
  // attribute setup.
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
  program_->SetAttribStride("aVtx", nullptr, 3, 0);
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
  program_->SetAttribStride("aPos", nullptr, 2, 0);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", plain_projection_ ? plain_.data() : projection_.data(),
                              false, 1);
  program_->SetUniformFloat("uAlpha", 1.0f);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  program_->SetUniformInt("uSrc", 0);
  const bool exact = BeginExactDraw(HasPlainTransform() || (plain_projection_ && HasIdentityTexture()));
  mesh_.DrawMesh();
  EndExactDraw(exact);
  program_->SetAttrib("aVtx", nullptr, 0);
  program_->SetAttrib("aPos", nullptr, 0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return 0;
}

// Layer group.

ViewGroup::ViewGroup(int32_t id, int32_t layer)
    : View(id, layer), background_(std::make_unique<BasicView>(0, 0, 1)) {}

void ViewGroup::SetContext(ShaderRegistry* context) {
  // Children are not given the context here or in AddView, so each needs its own SetContext call.
  View::SetContext(context);
  background_->SetContext(context);
}

void ViewGroup::AddView(std::shared_ptr<View> view) {
  children_.push_back(std::move(view));
  ++child_count_;
}

void ViewGroup::RemoveView(int32_t id) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->id() == id) {
      // Erasing invalidates the iterator, hence the immediate return. If ids repeat, only the
      // first match goes.
      children_.erase(it);
      --child_count_;
      return;
    }
  }
}

int32_t ViewGroup::OnConfig(std::unique_ptr<RenderOperation>& op) {
  // Operations go to the background, so a position or size sent to the group moves or resizes that
  // quad, not the group itself.
  const int32_t r = background_->Configure(op);
  if (r != 0) GROUP_LOG(LS_DEBUG, "on config failure, ret=%d", r);
  return r;
}

int32_t ViewGroup::Draw(int64_t arg) {
  switch (mode_) {
    case 0:
    case 3:
      for (auto& child : children_) {
        // Modes 0 and 3 give every child the group's texture, whereas modes 1 and 2 let children
        // keep their own.
        child->SetTexture(texture_);
        child->Render(pixel_width_, pixel_height_, arg);
      }
      return 0;
    case 1:
      for (auto& child : children_) child->Render(pixel_width_, pixel_height_, arg);
      return 0;
    case 2:
      // The background is drawn first so that the children land on top of it.
      background_->SetTexture(texture_);
      background_->Render(pixel_width_, pixel_height_, arg);
      for (auto& child : children_) child->Render(pixel_width_, pixel_height_, arg);
      return 0;
    default:
      return kUnknownType;
  }
}

}  // namespace avcore
