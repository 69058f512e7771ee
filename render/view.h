/*
 * Keeps the geometry, texture and flags of a drawable rectangle, and gives its kinds one cycle:
 * setters and Configure() change the stored state, then Render() lays the view out against the
 * parent size it is given and hands over to the subclass's Draw(). A group shares ownership of its
 * children and owns a background view. The filter template embeds a view and draws it into an
 * offscreen target kept between calls, so a texture goes in and a texture comes out. The shader
 * registry is held as a raw pointer and must outlive the views that draw with it.
 */
#pragma once
// Drawable rectangles of the canvas: the view base with layout and matrix
// composition, the plain textured quad, the layer group and the filter
// adapter. GL thread only.
#include <GLES3/gl3.h>

#include <cstdint>
#include <list>
#include <memory>

#include "render/draw_bitmap.h"
#include "render/matrix4.h"
#include "render/mesh.h"
#include "render/render_operation.h"
#include "render/render_target.h"
#include "render/shader_registry.h"

namespace avcore {

// Differs from 0, which GL itself accepts as a texture name to bind, so a view that was never
// given a texture can be told apart.
inline constexpr GLuint kNoTexture = 0xFFFFFFFFu;

class View {
 public:
  // Draw results.
  static constexpr int32_t kNoData = 8;
  // Configure results.
  static constexpr int32_t kNotHandled = 2;
  // Configure() answers this for a type that neither the view nor the base takes, and a group's
  // Render() for a mode it does not know.
  static constexpr int32_t kUnknownType = 3;

  View(int32_t id, int32_t layer);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  virtual void SetContext(ShaderRegistry* context) { context_ = context; }
  virtual void OnLayout() {}
  // 0 when drawn or skipped, kNoData without texture or data.
  virtual int32_t Draw(int64_t arg) = 0;
  // kNotHandled for a type the view leaves to the base types.
  virtual int32_t OnConfig(std::unique_ptr<RenderOperation>& op) = 0;
  // Asked while refit_needed_ is set: true settles the refit, false leaves it pending so that the
  // next Render() asks again.
  virtual bool FixAspect() { return true; }

  // Width and height are the parent's, in pixels: a view of size 0.5 x 0.5 in 720 x 1280 becomes
  // 360 x 640. A hidden view is still laid out and answers 0 without a Draw() call.
  int32_t Render(int width, int height, int64_t arg);
  // Hands out the texture of render_target_, which stays the view's own. Calls of the same size
  // reuse the target, so the next one draws over the earlier picture.
  int32_t RenderToTarget(int width, int height, GLuint* texture, int64_t arg);
  // May consume the message: a position change leaves `op` null, while a flip or an unknown type
  // leaves it with the caller. Test `op` before using it again.
  int32_t Configure(std::unique_ptr<RenderOperation>& op);
  void UpdateMatrix();
  // A texture of unknown size.
  void SetTexture(GLuint texture) { SetTexture(texture, 0, 0); }
  void SetTexture(GLuint texture, int width, int height) {
    texture_ = texture;
    texture_width_ = width;
    texture_height_ = height;
  }
  // The first bitmap fixes bitmap_width_ and bitmap_height_ and asks for a refit. A later one of
  // another size becomes pending but leaves those two as they were.
  void SetBitmap(std::shared_ptr<DrawBitmap> bitmap);
  void SetOffset(float x, float y);
  void SetSize(float w, float h);
  // The angle is in radians and `centre` may be null. An angle of 0 gives the same projection, bit
  // for bit, as a view without rotation.
  void SetRotation(const float axis[3], const float* centre, float angle);
  void FlipHorizontal() { sign_[0] = -sign_[0]; }
  // Bit 1 holds the visibility and the other bits are kept: hiding a view with the initial flags 3
  // leaves 1.
  void SetVisible(bool visible) { flags_ = visible ? (flags_ | 2u) : (flags_ & ~2u); }
  void SetPlainProjection(bool plain) { plain_projection_ = plain; }
  bool HasIdentityTexture() const;
  // Identity, or the texture turned over along one or both axes: texel
  // centres stay on texel centres.
  bool HasAlignedTexture() const;
  // No offset, unit size, no mirror or turn.
  bool HasPlainGeometry() const;
  // Plain geometry and identity texture matrix.
  bool HasPlainTransform() const;
  // As plain, but turned over top to bottom: pixel row y shows texel row
  // height - 1 - y.
  bool HasFlippedYTransform() const;
  void MarkFinished() { layout_state_ = 2; }
  bool IsAlive() const { return layout_state_ != 2; }

  int32_t id() const { return id_; }
  int32_t layer() const { return layer_; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  int32_t layout_state() const { return layout_state_; }
  const float* offset() const { return offset_; }
  const float* size() const { return size_; }
  const float* sign() const { return sign_; }
  const float* rotation_axis() const { return rotation_axis_.get(); }
  float rotation_angle() const { return rotation_angle_; }
  int pixel_width() const { return pixel_width_; }
  int pixel_height() const { return pixel_height_; }
  int bitmap_width() const { return bitmap_width_; }
  int bitmap_height() const { return bitmap_height_; }
  bool refit_needed() const { return refit_needed_; }
  GLuint texture() const { return texture_; }
  float alpha() const { return alpha_; }
  const Matrix4& projection() const { return projection_; }
  const Matrix4& texture_matrix() const { return texture_matrix_; }
  RenderTarget* render_target() const { return render_target_.get(); }
  const std::shared_ptr<DrawBitmap>& pending_bitmap() const { return pending_bitmap_; }
  ShaderRegistry* context() const { return context_; }
  Mesh& mesh() { return mesh_; }

 protected:
  // Sets up the mesh arrays of a textured quad.
  void BuildQuad(bool positions, bool tex_coords);
  // With `plain` (the draw neither moves, scales, turns nor mirrors the
  // texture) and a texture of the viewport's size, every pixel centre falls
  // on a texel centre: binds the nearest sampler on unit 0 and returns true.
  bool BeginExactDraw(bool plain) { return BeginExactDraw(plain, texture_width_, texture_height_); }
  bool BeginExactDraw(bool plain, int texture_width, int texture_height);
  // Takes the answer of BeginExactDraw(), so each draw has to carry that value from one call to
  // the other.
  void EndExactDraw(bool bound);

  std::unique_ptr<RenderTarget> render_target_;
  int32_t id_;
  int32_t layer_;
  uint32_t flags_ = 3;
  // 0 when a layout is due, 1 once laid out, 2 when finished. A new size sets it back to 0, but
  // never from 2.
  int32_t layout_state_ = 0;
  float base_[3] = {0, 0, 0};
  float sign_[3] = {1, 1, 1};
  std::unique_ptr<float[]> rotation_axis_;
  float rotation_centre_[3] = {0, 0, 0};
  float rotation_angle_ = 0;
  float offset_[3] = {0, 0, 0};
  float size_[3] = {1, 1, 1};
  float alpha_ = 1.0f;
  Matrix4 projection_;
  Matrix4 texture_matrix_;
  int pixel_width_ = 0;
  int pixel_height_ = 0;
  int bitmap_width_ = 0;
  int bitmap_height_ = 0;
  // As a blend function this pair expects colour already multiplied by alpha: half-transparent
  // white is (0.5, 0.5, 0.5, 0.5), not (1, 1, 1, 0.5).
  GLenum blend_src_ = GL_ONE;
  GLenum blend_dst_ = GL_ONE_MINUS_SRC_ALPHA;
  GLuint texture_ = kNoTexture;
  int texture_width_ = 0;
  int texture_height_ = 0;
  int32_t texture_flags_ = 0;
  bool refit_needed_ = false;
  bool plain_projection_ = false;
  Mesh mesh_;
  ShaderProgram* program_ = nullptr;
  std::shared_ptr<DrawBitmap> pending_bitmap_;
  ShaderRegistry* context_ = nullptr;
};

class BasicView : public View {
 public:
  BasicView(int32_t id, int32_t layer, int divisions);
  ~BasicView() override;

  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>&) override { return kNotHandled; }

 private:
  GLuint buffers_[2] = {0, 0};
  Matrix4 plain_;
};

class ViewGroup : public View {
 public:
  ViewGroup(int32_t id, int32_t layer);

  void SetContext(ShaderRegistry* context) override;
  int32_t Draw(int64_t arg) override;
  // Configuration such as a position lands on background_; the group's own offset does not move.
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;

  void AddView(std::shared_ptr<View> view);
  void RemoveView(int32_t id);
  void SetMode(uint32_t mode) { mode_ = mode; }

  uint32_t mode() const { return mode_; }
  int child_count() const { return child_count_; }
  bool shown() const { return shown_; }
  void set_shown(bool shown) { shown_ = shown; }
  BasicView* background() const { return background_.get(); }

 private:
  std::list<std::shared_ptr<View>> children_;
  int child_count_ = 0;
  uint32_t mode_ = 3;
  std::unique_ptr<BasicView> background_;
  bool shown_ = true;
};

// Hides the view type of GPUFilter, so that filters around different views can be held and called
// through one pointer type.
class BaseFilter {
 public:
  virtual ~BaseFilter() = default;
  virtual int32_t DrawDirect(GLuint texture, int width, int height) = 0;
  virtual GLuint Filter(GLuint texture, int width, int height) = 0;
  virtual int32_t Configure(std::unique_ptr<RenderOperation>& op) = 0;
  virtual bool IsAlive() = 0;
  virtual int32_t FilterEx(GLuint texture, int width, int height, GLuint* out) = 0;
  virtual GLuint FilterWithArg(GLuint texture, int width, int height, int64_t arg) = 0;
};

template <typename V, bool kExternal>
class GPUFilter : public BaseFilter {
 public:
  GPUFilter() : view_(0, 0) {}
  ~GPUFilter() override {
    if (target_) target_->Release();
  }

  int32_t DrawDirect(GLuint texture, int width, int height) override {
    // The one-argument form leaves the texture size unknown, since width and height describe the
    // output. This draw goes to whatever framebuffer is bound; target_ is not used.
    view_.SetTexture(texture);
    return view_.Render(width, height, 0);
  }
  GLuint Filter(GLuint texture, int width, int height) override {
    // The draw result is dropped here; use FilterEx() to see it. The returned texture belongs to
    // the filter and is drawn over by the next call.
    GLuint out = 0;
    Run(texture, width, height, 0, &out);
    return out;
  }
  // Goes straight to OnConfig(), past the types View::Configure() handles itself. Position, size
  // or finish have to go through view().Configure().
  int32_t Configure(std::unique_ptr<RenderOperation>& op) override { return view_.OnConfig(op); }
  bool IsAlive() override { return view_.IsAlive(); }
  int32_t FilterEx(GLuint texture, int width, int height, GLuint* out) override {
    return Run(texture, width, height, 0, out);
  }
  GLuint FilterWithArg(GLuint texture, int width, int height, int64_t arg) override {
    GLuint out = 0;
    Run(texture, width, height, arg, &out);
    return out;
  }

  V& view() { return view_; }
  RenderTarget* target() const { return target_.get(); }

 private:
  int32_t Run(GLuint texture, int width, int height, int64_t arg, GLuint* out) {
    // A target fits one size only. On a change it is released and replaced, so a texture name
    // returned earlier must not be kept across sizes.
    if (!target_ || target_->width() != width || target_->height() != height) {
      if (target_) target_->Release();
      target_ = std::make_unique<RenderTarget>();
      target_->Init(width, height);
    }
    // Everything drawn up to Restore() lands in target_. An early return added between the two
    // would leave the caller's later draws going there as well. `out` is written whatever Render()
    // answers, so it must not be null.
    target_->BindSelf(false);
    view_.SetTexture(texture);
    const int32_t r = view_.Render(width, height, arg);
    target_->Restore();
    *out = target_->texture();
    return r;
  }

  V view_;
  std::unique_ptr<RenderTarget> target_;
};

}  // namespace avcore
