/*
 * Draws camera and player pictures, images, video frames and particles with OpenGL ES, one View
 * subclass for each kind of content. Operations arrive through OnConfig, which stores what they
 * carry; a handler that takes an operation over resets or moves the pointer, while kNotHandled
 * leaves it to the caller. Draw then does the postponed work, such as fetching a program or
 * creating a texture, and returns kNoData while something it needs is absent. CameraView and
 * PlayerView2 chain two passes: their filter_ renders to a texture, an optional callback may
 * replace that texture, and EffectView::Draw puts the result on screen. Drawing and destruction
 * both issue GL calls, so the GL context must be current for them.
 */
#include "render/content_views.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/rtc_base/logging.h"
#include "render/draw_bitmap.h"
#include "render/gl_util.h"

// The severity is pasted after rtc::, so callers pass a bare name such as LS_DEBUG. Being a macro,
// it records the file and line of the call.
#define CV_LOG(tag, sev, ...) LogPrintf(rtc::sev, tag, __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {

// Adaptive view.

AdaptView::AdaptView(int32_t id, int32_t layer) : View(id, layer) { BuildQuad(true, true); }

// An operation is consumed only if its payload has the type that its op type calls for. On a
// mismatch the case breaks out to kNotHandled and op stays intact for the caller.
int32_t AdaptView::OnConfig(std::unique_ptr<RenderOperation>& op) {
  switch (op->type) {
    case op_type::kAdaptTexture:
      if (auto* p = op->As<UintPayload>()) {
        set_.SetSingle(p->value);
        op.reset();
        return 0;
      }
      break;
    case op_type::kAdaptPreview:
      if (auto* p = op->As<UintPayload>()) {
        const bool preview = p->value != 0;
        // Draw chooses the program from preview_ and fetches it only when program_ is null, so a
        // changed value has to drop the pointer. Repeating the same value keeps the program.
        if (preview != preview_) program_ = nullptr;
        preview_ = preview;
        op.reset();
        return 0;
      }
      break;
    case op_type::kAdaptPlanes:
      if (auto* p = op->As<PlanesPayload>()) {
        // The kind is tested before SetPlanes, while it still describes the set for which the
        // present program was chosen.
        if (set_.kind() != TextureSet::kKindSemiPlanar) program_ = nullptr;
        set_.SetPlanes(p->y, p->uv);
        op.reset();
        return 0;
      }
      break;
    case op_type::kAdaptMatrix:
      if (auto* p = op->As<MatrixPayload>()) {
        set_.SetBaseMatrix(p->m);
        // FixAspect derives the texture matrix from set_, so a new base matrix or a new aspect
        // makes the last fit stale.
        refit_needed_ = true;
        op.reset();
        return 0;
      }
      break;
    case op_type::kAspect:
      if (auto* p = op->As<AspectPayload>()) {
        set_.SetAspect(p->aspect, p->alignment);
        refit_needed_ = true;
        op.reset();
        return 0;
      }
      break;
    case op_type::kEnable:
      if (auto* p = op->As<UintPayload>()) {
        // Bit 0 holds the enabled state, bit 1 is carried over and higher bits are cleared. With
        // flags_ at 3, a value of 0 gives 2; with flags_ at 2, a value of 7 gives 3.
        flags_ = (flags_ & 2u) | (p->value != 0 ? 1u : 0u);
        op.reset();
        return 0;
      }
      break;
    default:
      break;
  }
  return kNotHandled;
}

// The program is looked up on the first draw after it was dropped, by which time the texture kind
// and preview_ are settled. Without a context or a matching program the result is kNoData, and the
// next call tries again.
int32_t AdaptView::Draw(int64_t) {
  if (!program_ && context_) {
    // Semi-planar input is tested first, so preview_ has a say only for the other kinds.
    const char* name = set_.kind() == TextureSet::kKindSemiPlanar ? "pJ420sp"
                       : preview_                                  ? "pPreview"
                                                                   : "pRGBA";
    program_ = context_->GetProgram(name);
  }
  if (!program_) return kNoData;
  program_->Use();
  program_->SetAttrib("aPos", mesh_.tex_coords, 2);
  program_->SetAttrib("aVtx", mesh_.positions, 3);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", projection_.data(), false, 1);
  set_.Bind(program_);
  mesh_.DrawMesh();
  program_->SetAttrib("aPos", nullptr, 2);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->Unuse();
  return 0;
}

bool AdaptView::FixAspect() {
  // The product is zero when either side is zero, which keeps the division below from a zero
  // height. The cast makes that division a float one: 1280 by 720 gives about 1.78, not 1.
  if (pixel_width_ * pixel_height_ == 0) return false;
  return set_.Fit(&texture_matrix_, static_cast<float>(pixel_width_) / pixel_height_);
}

// Effect view.

std::string EffectView::DefaultVertexSource(bool flip_x, bool flip_y) {
  // A flip mirrors the sampling coordinate inside 0 to 1, so x = 0.25 reads from 0.75. The
  // geometry itself stays as it is.
  const char* coordinate = flip_x && flip_y ? "vec2(1.0 - inputTextureCoordinate.x, 1.0 - inputTextureCoordinate.y)"
                           : flip_x         ? "vec2(1.0 - inputTextureCoordinate.x, inputTextureCoordinate.y)"
                           : flip_y         ? "vec2(inputTextureCoordinate.x, 1.0 - inputTextureCoordinate.y)"
                                            : "inputTextureCoordinate.xy";
  // The clip position comes from the texture coordinate, not from the position attribute: 0 maps
  // to -1 and 1 to 1, so the quad fills the viewport whatever the mesh positions are.
  // textureCoordinate2 carries the unflipped coordinate for fragment sources that need it.
  return std::string(
             "attribute vec4 position;\n"
             "attribute vec4 inputTextureCoordinate;\n"
             "varying vec2 textureCoordinate;\n"
             "varying vec2 textureCoordinate2;\n"
             "void main() {\n"
             "  gl_Position = vec4(inputTextureCoordinate.xy * 2.0 - 1.0, 0.0, 1.0);\n"
             "  textureCoordinate2 = inputTextureCoordinate.xy;\n"
             "  textureCoordinate = ") +
         coordinate + ";\n}\n";
}

// A custom vertex source may be paired with this fragment source, and must then write
// textureCoordinate, or the two will not link into a program.
const char* EffectView::DefaultFragmentSource() {
  return "precision highp float;\n"
         "varying highp vec2 textureCoordinate;\n"
         "uniform sampler2D inputImageTexture;\n"
         "void main() {\n"
         "  gl_FragColor = texture2D(inputImageTexture, textureCoordinate);\n"
         "}\n";
}

EffectView::EffectView(int32_t id, int32_t layer) : View(id, layer) {
  BuildQuad(false, true);
  RequestDefaultProgram();
}

// Queues an empty payload, which ApplyParams turns into the default program at the next Draw.
// Parameters still waiting in pending_ are replaced.
void EffectView::RequestDefaultProgram() {
  pending_ = std::make_unique<EffectParams>(op_type::kEffectParams, 0, EffectPayload{});
}

EffectView::~EffectView() {
  DeleteExtras();
  if (effect_program_) effect_program_->Delete();
}

// Goes over every slot, not just extra_count_ of them, and zeroes each one, so a second call finds
// nothing to delete.
void EffectView::DeleteExtras() {
  for (int i = 0; i < kMaxImages; ++i) {
    if (extra_[i] != 0) GlUtil::DeleteTextures(&extra_[i], 1);
    extra_[i] = 0;
  }
  extra_count_ = 0;
}

// Only keeps the operation, since compiling and uploading wait for Draw. If two arrive between
// draws, the later one wins and the earlier is never built.
int32_t EffectView::OnConfig(std::unique_ptr<RenderOperation>& op) {
  if ((op->type == op_type::kEffectParams || op->type == op_type::kEffectParamsAlt) &&
      op->As<EffectPayload>()) {
    CV_LOG("EffectView", LS_DEBUG, "mv set param fs %s",
           op->As<EffectPayload>()->fragment_source.c_str());
    pending_ = std::move(op);
    return 0;
  }
  return kNotHandled;
}

// Needs a non-null pending_, which Draw checks. The old program and images are released before the
// new ones are made, so nothing of the previous effect carries over.
void EffectView::ApplyParams() {
  EffectPayload* p = pending_->As<EffectPayload>();
  if (effect_program_) effect_program_->Delete();
  effect_program_.reset();
  DeleteExtras();
  // Each source falls back on its own, so a custom fragment source can run with the default vertex
  // source. The flip state is read at this moment and baked into the text; a later flip shows only
  // after the program is built again.
  const std::string vertex =
      p && !p->vertex_source.empty()
          ? p->vertex_source
          : DefaultVertexSource(IsFlipBoth() || IsFlipHorizontal(), IsFlipBoth() || IsFlipVertical());
  const std::string fragment =
      p && !p->fragment_source.empty() ? p->fragment_source : DefaultFragmentSource();
  effect_program_ = std::make_unique<ShaderProgram>(vertex.c_str(), fragment.c_str());
  int count = p ? p->image_count : 0;
  // True only if neither source nor image count asks for anything custom. Draw passes it to
  // BeginExactDraw, because a custom shader may sample anywhere and cannot count on a one to one
  // match of texels and pixels.
  default_program_ = !p || (p->vertex_source.empty() && p->fragment_source.empty() && count <= 0);
  // extra_ and the sampler names in Draw are indexed by this count, so it must not exceed
  // kMaxImages. A negative count is treated as no images.
  if (count > kMaxImages) {
    CV_LOG("EffectView", LS_WARNING, "effect images %d cut to %d", count, kMaxImages);
    count = kMaxImages;
  }
  if (count < 0) count = 0;
  for (int i = 0; i < count; ++i) {
    // Unit 0 is reserved for the input picture, so image 0 goes to unit 1, image 1 to unit 2 and
    // so on. Draw binds with the same offset.
    glActiveTexture(GL_TEXTURE1 + i);
    std::shared_ptr<DrawBitmap> bitmap = PngReader::Read(p->image_paths[i]);
    // An image that does not decode leaves its input unbound.
    if (bitmap && bitmap->pixels) {
      GlUtil::CreateTexture(&extra_[i], bitmap->pixels, GL_RGBA, bitmap->width, bitmap->height, 0);
    }
  }
  // The loop leaves a higher unit active; later texture calls that expect unit 0 would otherwise
  // change the binding of an extra image.
  glActiveTexture(GL_TEXTURE0);
  extra_count_ = count;
  pending_.reset();
}

int32_t EffectView::Draw(int64_t) {
  static const char* const kExtraNames[kMaxImages] = {"inputImageTexture2", "inputImageTexture3",
                                                      "inputImageTexture4", "inputImageTexture5"};
  // Must come first: the constructor queues a default program, so this step is what makes
  // effect_program_ non-null for the first draw.
  if (pending_) ApplyParams();
  ShaderProgram* program = effect_program_.get();
  program->Use();
  program->SetAttrib("inputTextureCoordinate", mesh_.tex_coords, 2);
  // The default vertex source does not read position, but a custom one may, so it is supplied
  // whenever the mesh has it.
  if (mesh_.positions) program->SetAttrib("position", mesh_.positions, 3);
  glActiveTexture(GL_TEXTURE0);
  GlUtil::CheckError("after glActiveTexture");
  // kNoTexture is a marker of the view and not a GL name, so it is translated to 0, which unbinds
  // the unit.
  glBindTexture(GL_TEXTURE_2D, texture_ == kNoTexture ? 0 : texture_);
  GlUtil::CheckError("after glBindTexture");
  program->SetUniformInt("inputImageTexture", 0);
  for (int i = 0; i < extra_count_; ++i) {
    // A slot is 0 when its image did not decode. The remaining images keep their own unit and
    // sampler name instead of moving up.
    if (extra_[i] == 0) continue;
    glActiveTexture(GL_TEXTURE1 + i);
    glBindTexture(GL_TEXTURE_2D, extra_[i]);
    program->SetUniformInt(kExtraNames[i], 1 + i);
  }
  glActiveTexture(GL_TEXTURE0);
  GlUtil::CheckError("after uniform");
  // The default program covers the viewport and at most turns the texture
  // over along an axis, which keeps texel centres on pixel centres.
  const bool exact = BeginExactDraw(default_program_);
  mesh_.DrawMesh();
  EndExactDraw(exact);
  GlUtil::CheckError("after drawmesh");
  program->SetAttrib("inputTextureCoordinate", nullptr, 2);
  program->SetAttrib("position", nullptr, 3);
  program->Unuse();
  return 0;
}

// Camera composite.

CameraView::CameraView(int32_t id, int32_t layer) : EffectView(id, layer) { BuildQuad(true, true); }

// The view inside filter_ is a separate object and would not receive the registry through the base
// call.
void CameraView::SetContext(ShaderRegistry* context) {
  EffectView::SetContext(context);
  filter_.view().SetContext(context);
}

// Anything without a case of its own, effect parameters included, goes to filter_ and not to
// EffectView::OnConfig. The final pass therefore stays with the default program queued by the
// constructor.
int32_t CameraView::OnConfig(std::unique_ptr<RenderOperation>& op) {
  switch (op->type) {
    case op_type::kFilterCallback:
      if (auto* p = op->As<FilterCallbackPayload>()) {
        callback_ = std::move(p->callback);
        op.reset();
        return 0;
      }
      return kNotHandled;
    case op_type::kFlipX:
      sign_[0] = -sign_[0];
      return 0;
    case op_type::kPlacement:
      // The filter's answer is dropped: a placement is reported as handled whatever Configure
      // returns.
      filter_.Configure(op);
      return 0;
    default:
      return filter_.Configure(op);
  }
}

// The callback receives the filtered texture name and the view size, and the value it returns is
// drawn as a texture name. The texture is set again on each draw, so adding or removing the
// callback takes effect with the next one.
int32_t CameraView::Draw(int64_t arg) {
  GLuint texture = filter_.Filter(0, pixel_width_, pixel_height_);
  if (callback_) {
    // A filter's texture is of a size of its own.
    SetTexture(static_cast<GLuint>(callback_(static_cast<int32_t>(texture), pixel_width_, pixel_height_, 0)));
  } else {
    SetTexture(texture, pixel_width_, pixel_height_);
  }
  return EffectView::Draw(arg);
}

// Player composite.

PlayerView2::PlayerView2(int32_t id, int32_t layer) : EffectView(id, layer) { BuildQuad(true, true); }

void PlayerView2::SetContext(ShaderRegistry* context) {
  EffectView::SetContext(context);
  filter_.view().SetContext(context);
}

// Unlike CameraView, op types not listed here are neither forwarded nor consumed, yet the result
// is still 0.
int32_t PlayerView2::OnConfig(std::unique_ptr<RenderOperation>& op) {
  switch (op->type) {
    case op_type::kFilterCallback:
      if (auto* p = op->As<FilterCallbackPayload>()) {
        // Read before the move overwrites callback_. Only a change between having a callback and
        // having none rebuilds the program; swapping one callback for another does not.
        const bool had = static_cast<bool>(callback_);
        callback_ = std::move(p->callback);
        // The way up of the final draw depends on the callback.
        if (had != static_cast<bool>(callback_)) RequestDefaultProgram();
        op.reset();
      }
      return 0;
    case op_type::kPlacement:
    case op_type::kFlipX:
    case op_type::kFlipY:
      return filter_.Configure(op);
    case op_type::kFrame: {
      // The detection data is copied out before op is handed on, because the filter may consume
      // the operation together with its frame. A frame without detection clears only the valid
      // mark and leaves the old numbers in place, so readers must check valid first.
      if (auto* p = op->As<FramePayload>(); p && p->frame) {
        if (p->frame->has_detect_) {
          std::memcpy(detection_.head, p->frame->detect_head_, sizeof(detection_.head));
          std::memcpy(detection_.body, p->frame->detect_body_, sizeof(detection_.body));
          detection_.valid = true;
        } else {
          detection_.valid = false;
        }
      }
      return filter_.Configure(op);
    }
    default:
      return 0;
  }
}

// Works like CameraView::Draw, but also passes the address of detection_ as an integer. The
// callback must not keep it beyond the life of the view, and the contents change with the next
// frame operation.
int32_t PlayerView2::Draw(int64_t arg) {
  GLuint texture = filter_.Filter(0, pixel_width_, pixel_height_);
  if (callback_) {
    // A filter's texture is of a size of its own.
    SetTexture(static_cast<GLuint>(callback_(static_cast<int32_t>(texture), pixel_width_, pixel_height_,
                                             reinterpret_cast<int64_t>(&detection_))));
  } else {
    SetTexture(texture, pixel_width_, pixel_height_);
  }
  return EffectView::Draw(arg);
}

// Image view.

ImageView::ImageView(int32_t id, int32_t layer, int divisions) : View(id, layer) {
  // Both mesh settings are made before BuildQuad so that the quad is built with them.
  mesh_.divisions = divisions;
  mesh_.indexed = true;
  BuildQuad(true, true);
}

// own_texture_ is set only where Draw creates the texture; one supplied from outside is left to
// its owner.
ImageView::~ImageView() {
  if (own_texture_ && texture_ != kNoTexture) GlUtil::DeleteTextures(&texture_, 1);
}

// Does nothing once a program is held or while there is no context. Draw calls it again in case
// the program could not be fetched at layout time.
void ImageView::OnLayout() {
  if (!program_ && context_) program_ = context_->GetProgram("pSpirit");
}

// Turns a position in 0 to 1 with y pointing down into clip space with y pointing up. For example
// (0.25, 0.25) becomes (-0.5, 0.5), and (0.5, 0.5) becomes the centre, (0, 0).
void ImageView::Place(const PlacementPayload& p, const char* what) {
  offset_[0] = 2.0f * p.pos[0] - 1.0f;
  offset_[1] = 1.0f - 2.0f * p.pos[1];
  offset_[2] = p.pos[2];
  SetRotation(p.axis, nullptr, p.angle);
  size_[0] = p.size[0];
  size_[1] = p.size[1];
  size_[2] = p.size[2];
  if (p.flip_vertical) sign_[1] = -sign_[1];
  if (p.flip_horizontal) sign_[0] = -sign_[0];
  texture_flags_ = p.texture_flags;
  if (layout_state_ != 2) layout_state_ = 0;
  CV_LOG("ImagView", LS_DEBUG, "%s pos %f %f size %f %f r %f", what, offset_[0], offset_[1],
         size_[0], size_[1], rotation_angle_);
}

int32_t ImageView::OnConfig(std::unique_ptr<RenderOperation>& op) {
  switch (op->type) {
    case op_type::kImagePath:
      if (auto* p = op->As<PathPayload>()) {
        // Only the path is kept here; the file is read by Draw when the view has no texture yet.
        path_ = std::move(p->path);
        op.reset();
        return 0;
      }
      break;
    case op_type::kPlacement:
      if (auto* p = op->As<PlacementPayload>()) {
        path_ = std::move(p->path);
        Place(*p, "gif image");
        op.reset();
        return 0;
      }
      break;
    case op_type::kAspect:
      if (auto* p = op->As<AspectPayload>()) {
        content_aspect_ = p->aspect;
        alignment_ = p->alignment;
        refit_needed_ = true;
        op.reset();
        return 0;
      }
      break;
    case op_type::kAlpha:
      if (auto* p = op->As<FloatPayload>()) {
        alpha_ = p->value;
        op.reset();
        return 0;
      }
      break;
    case op_type::kBitmap:
      if (auto* p = op->As<BitmapPayload>()) {
        auto bitmap = std::make_shared<DrawBitmap>();
        // Ownership passes from the payload to the bitmap, whose releaser calls std::free. The
        // pixels must therefore come from malloc or a relative of it, not from new.
        bitmap->pixels = p->pixels.release();
        bitmap->format = 0;
        // The stride equals the width, so rows are expected to follow each other without padding.
        bitmap->stride = p->width;
        bitmap->width = p->width;
        bitmap->height = p->height;
        bitmap->releaser = [](uint8_t* px) { std::free(px); };
        SetBitmap(std::move(bitmap));
        // The placement lies inside the payload, so op may be reset only after this call.
        Place(p->placement, "gif bitmap");
        op.reset();
        return 0;
      }
      break;
    case op_type::kBlend:
      if (auto* p = op->As<UintPayload>()) {
        blend_src_ = p->value;
        op.reset();
        return 0;
      }
      break;
    case op_type::kEnable:
      if (auto* p = op->As<UintPayload>()) {
        // Draw needs both low bits set, so enabling alone shows nothing until bit 1 is set as
        // well.
        flags_ = (flags_ & 2u) | (p->value != 0 ? 1u : 0u);
        op.reset();
        return 0;
      }
      break;
    default:
      break;
  }
  return kNotHandled;
}

// Works out a texture matrix that crops the image to the view instead of stretching it. A known
// bitmap size overrides the configured aspect and is stored in its place.
bool ImageView::FixAspect() {
  float c = content_aspect_;
  if (bitmap_width_ * bitmap_height_ >= 1) {
    c = static_cast<float>(bitmap_width_) / static_cast<float>(bitmap_height_);
    content_aspect_ = c;
  }
  // Written as a negated comparison so that a NaN aspect is refused along with zero and negative
  // ones.
  if (!(c > 0.0f) || pixel_width_ * pixel_height_ == 0) return false;
  const float a = static_cast<float>(pixel_width_) / static_cast<float>(pixel_height_);
  float sx, sy, tx, ty;
  // An image wider than the view loses part of its width, otherwise part of its height. Aspect 2
  // in a square view gives sx = 1 / 2, so half the width is sampled; aspect 1 in a view of aspect
  // 2 gives sy = -0.5, half the height. The negative sy together with the offset of 1 turns the
  // rows over, and alignment_ shifts the window along the cropped axis.
  if (c > a) {
    sx = a / c;
    sy = -1.0f;
    tx = alignment_;
    ty = 1.0f;
  } else {
    sx = 1.0f;
    sy = -(c / a);
    tx = 0.0f;
    ty = alignment_ + 1.0f;
  }
  texture_matrix_.SetIdentity();
  texture_matrix_.Translate(tx, ty, 0.0f);
  texture_matrix_.Scale(sx, sy, 1.0f);
  return true;
}

int32_t ImageView::Draw(int64_t) {
  // Draws only with both the enable bit and bit 1 set; any other state is a quiet success, not a
  // lack of data.
  if (flags_ != 3) return 0;
  if (texture_ == kNoTexture) {
    if (!path_.empty()) {
      SetBitmap(PngReader::Read(path_));
      // The bitmap size was not known before the file was read, so the fit is computed now, ahead
      // of this very draw.
      FixAspect();
    }
    if (!pending_bitmap_ || !pending_bitmap_->pixels) return kNoData;
    GlUtil::CreateTexture(&texture_, pending_bitmap_->pixels, GL_RGBA, pending_bitmap_->width,
                          pending_bitmap_->height, static_cast<unsigned>(texture_flags_));
    own_texture_ = true;
    CV_LOG("ImagView", LS_DEBUG, "tid new image mTid %d", static_cast<int>(texture_));
    pending_bitmap_.reset();
  }
  // Reached with a bitmap only if the texture already existed, since creation above clears it. New
  // pixels then go into the same texture.
  if (pending_bitmap_) {
    if (pending_bitmap_->pixels) {
      GlUtil::UpdateTexture(&texture_, pending_bitmap_->pixels, pending_bitmap_->width,
                            pending_bitmap_->height, GL_RGBA, 0, 0, pending_bitmap_->width,
                            pending_bitmap_->height);
    }
    pending_bitmap_.reset();
  }
  if (!program_) OnLayout();
  if (!program_) return kNoData;
  program_->Use();
  // Blending is on for this draw only and is switched off below, so views drawn later do not
  // inherit it.
  glEnable(GL_BLEND);
  glBlendFunc(blend_src_, blend_dst_);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", projection_.data(), false, 1);
  program_->SetAttrib("aPos", mesh_.tex_coords, 2);
  program_->SetAttrib("aVtx", mesh_.positions, 3);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  program_->SetUniformInt("uSrc", 0);
  program_->SetUniformFloat("uAlpha", alpha_);
  mesh_.DrawMesh();
  glDisable(GL_BLEND);
  program_->SetAttrib("aPos", nullptr, 2);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->Unuse();
  return 0;
}

// Video view.

VideoView::VideoView(int32_t id, int32_t layer)
    : View(id, layer),
      pixel_texture_(std::make_unique<YUVTextureIOS>(0)),
      upload_texture_(std::make_unique<YUVTexture>(0)) {
  // The initialiser list creates both texture holders, so the methods below use them without null
  // checks.
  BuildQuad(true, true);
  refit_needed_ = true;
}

VideoView::~VideoView() {
  // Draw creates the two buffers together, so the first one stands for the pair.
  if (buffers_[0] != 0) GlUtil::DeleteBuffers(2, buffers_);
}

// Several formats share one program. Null means that the format cannot be drawn; Draw then logs
// once and skips the frame.
const char* VideoView::ProgramFor(int format) {
  switch (format) {
    case 0:
    case 1:
    case 4:
      return "pRGBAnormal";
    case 3:
      return "pBGRA";
    case 5:
      return "pI420";
    case 7:
    case 10:
      return "pJ420sp";
    case 8:
      return "pNV21Full";
    case 9:
      return "pJ420";
    case 11:
      return "pJ444";
    default:
      return nullptr;
  }
}

// Both holders may have seen frames, so pixel_buffer_path_ tells which one took the latest.
int VideoView::ActiveFormat() const {
  return pixel_buffer_path_ ? pixel_texture_->GetFormat() : upload_texture_->GetFormat();
}

// Hands the frame to one of two texture holders and remembers which. The aspect fit is redone only
// when size or rotation differs from the previous frame.
void VideoView::UpdateFrame(const lynx::VideoFrame& frame) {
  if (frame.width_ != frame_width_ || frame.height_ != frame_height_ ||
      frame.rotation_ != frame_rotation_) {
    frame_width_ = frame.width_;
    frame_height_ = frame.height_;
    frame_rotation_ = frame.rotation_;
    refit_needed_ = true;
  }
  TextureFrame tf;
  tf.format = frame.format_;
  tf.width = frame.width_;
  tf.height = frame.height_;
  tf.rotation = frame.rotation_;
  // Planar formats keep 1 byte per sample. A packed four-byte format with a plane size of 640 *
  // 480 = 307200 pixels gives 1228800 bytes.
  int bytes_per_pixel = 1;
  if (frame.format_ == BGR3 || frame.format_ == RGB3) bytes_per_pixel = 3;
  if (frame.format_ == BGRA || frame.format_ == ARGB || frame.format_ == ABGR) bytes_per_pixel = 4;
  // Strides and plane sizes count the planes' own samples: pixels of a
  // packed format.
  tf.line_size = frame.strides_[0];
  for (int i = 0; i < 4; ++i) tf.plane_bytes[i] = frame.plane_sizes_[i] * bytes_per_pixel;
  // 4:2:0 chroma planes have (h + 1) / 2 rows: an odd height's last chroma
  // row lies in the block too, before the next plane.
  const bool planar = frame.format_ == I420 || frame.format_ == J420;
  const bool semi_planar = frame.format_ == NV12 || frame.format_ == NV21 || frame.format_ == J420SP;
  if (planar || semi_planar) {
    // Height 5 gives (5 + 1) >> 1 = 3 rows, where plain halving would give 2. The sum and the
    // product below are done in 64 bits so that large values cannot overflow an int.
    const int64_t chroma_rows = (static_cast<int64_t>(frame.height_) + 1) >> 1;
    // Planar formats have two chroma planes, 1 and 2; semi-planar ones interleave both in plane 1.
    // Plane 0 keeps the size computed above.
    for (int i = 1; i < (planar ? 3 : 2); ++i) {
      const int64_t bytes = static_cast<int64_t>(frame.strides_[i]) * chroma_rows;
      tf.plane_bytes[i] = static_cast<int>(std::clamp<int64_t>(bytes, INT32_MIN, INT32_MAX));
    }
  }
  tf.data = frame.data_;
  tf.size = frame.size_;
  tf.pixel_buffer = frame.pixel_buffer_;
  // Memory data wins if a frame carries both kinds. With neither, the earlier textures and path
  // stay in use.
  if (frame.data_) {
    upload_texture_->Update(tf, &mesh_);
    pixel_buffer_path_ = false;
  } else if (frame.pixel_buffer_) {
    pixel_texture_->Update(tf, &mesh_);
    pixel_buffer_path_ = true;
  }
  // Rows lie top first in memory as in pixel buffers, RGB ones included:
  // nothing is turned over.
  frame_format_ = frame.format_;
  // Together with frame_format_ this lets Draw tell a frame it cannot show from no frame at all.
  frame_seen_ = true;
}

int32_t VideoView::OnConfig(std::unique_ptr<RenderOperation>& op) {
  switch (op->type) {
    case op_type::kFrame:
      if (auto* p = op->As<FramePayload>(); p && p->frame) UpdateFrame(*p->frame);
      // The operation is consumed even if it carries no frame, and the previous picture then
      // remains.
      op.reset();
      return 0;
    case op_type::kPlacement:
      if (auto* p = op->As<PlacementPayload>()) {
        offset_[0] = 2.0f * p->pos[0] - 1.0f;
        offset_[1] = 1.0f - 2.0f * p->pos[1];
        offset_[2] = p->pos[2];
        SetRotation(p->axis, nullptr, p->angle);
        size_[0] = p->size[0];
        size_[1] = p->size[1];
        size_[2] = p->size[2];
        if (layout_state_ != 2) layout_state_ = 0;
        CV_LOG("VideoView", LS_DEBUG, "image param pos %f %f size %f %f r %f", offset_[0],
               offset_[1], size_[0], size_[1], rotation_angle_);
        op.reset();
      }
      return 0;
    case op_type::kFlipX:
      CV_LOG("VideoView", LS_DEBUG, "render operation flip !");
      sign_[0] = -sign_[0];
      return 0;
    case op_type::kFlipY:
      sign_[1] = -sign_[1];
      return 0;
    default:
      return 0;
  }
}

bool VideoView::FixAspect() {
  CV_LOG("VideoView", LS_DEBUG, "video view fix aspect width %d height %d", pixel_width_,
         pixel_height_);
  if (pixel_width_ * pixel_height_ == 0) return false;
  const float aspect = static_cast<float>(pixel_width_) / static_cast<float>(pixel_height_);
  float view_size[3] = {1, 1, 1};
  const bool ok = pixel_buffer_path_
                      ? pixel_texture_->GetDisplayMatrix(aspect, 0.5f, &texture_matrix_, view_size)
                      : upload_texture_->GetDisplayMatrix(aspect, 0.5f, &texture_matrix_, view_size);
  // The fit lives in the texture matrix, so on success the size set by an earlier placement is
  // replaced by 1 on each axis.
  if (ok) {
    size_[0] = size_[1] = size_[2] = 1.0f;
  }
  return ok;
}

// Returns kNoData only while no frame has come in. A format without a program gives 0 instead,
// with one warning for the life of the view rather than one per draw.
int32_t VideoView::Draw(int64_t) {
  if (pixel_texture_->GetFormat() == -1 && upload_texture_->GetFormat() == -1) {
    if (frame_seen_ && !ProgramFor(frame_format_)) {
      if (!no_program_logged_) {
        CV_LOG("VideoView", LS_WARNING, "video view format %d has no program, not drawn", frame_format_);
        no_program_logged_ = true;
      }
      return 0;
    }
    CV_LOG("VideoView", LS_DEBUG, "video view TOVA_RENDER_DATA_MISSED !");
    return kNoData;
  }
  const int format = ActiveFormat();
  // Runs until a program name is found, then not again. The early return for an unknown format
  // leaves program_fetched_ false, so a later frame in a usable format still gets here.
  if (!program_fetched_) {
    // A 'BGRA' buffer is mapped with the BGRA pixel format and already samples in
    // RGBA order; the swizzling program would swap red and blue again.
    const char* name = pixel_buffer_path_ && format == ARGB ? "pRGBAnormal" : ProgramFor(format);
    if (!name) {
      if (!no_program_logged_) {
        CV_LOG("VideoView", LS_WARNING, "video view format %d has no program, not drawn", format);
        no_program_logged_ = true;
      }
      return 0;
    }
    program_ = context_ ? context_->GetProgram(name) : nullptr;
    // Six vertices make up the two triangles of the quad: 6 * 3 = 18 position floats and 6 * 2 =
    // 12 texture floats.
    GlUtil::CreateVertexBuffer(&buffers_[0], mesh_.positions, 18);
    GlUtil::CreateVertexBuffer(&buffers_[1], mesh_.tex_coords, 12);
    std::memcpy(uploaded_tex_coords_, mesh_.tex_coords, sizeof(uploaded_tex_coords_));
    program_fetched_ = true;
  }
  if (!program_) return 0;
  // A frame of another line size moves the mesh's right edge.
  if (std::memcmp(uploaded_tex_coords_, mesh_.tex_coords, sizeof(uploaded_tex_coords_)) != 0) {
    std::memcpy(uploaded_tex_coords_, mesh_.tex_coords, sizeof(uploaded_tex_coords_));
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(uploaded_tex_coords_), uploaded_tex_coords_);
  }
  program_->Use();
  // While a buffer is bound, a null attribute pointer means offset 0 in that buffer. Each bind
  // must therefore come right before its own SetAttribStride.
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
  program_->SetAttribStride("aVtx", nullptr, 3, 0);
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
  program_->SetAttribStride("aPos", nullptr, 2, 0);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", projection_.data(), false, 1);
  const int bound = pixel_buffer_path_ ? pixel_texture_->Bind(program_, GL_TEXTURE0)
                                       : upload_texture_->Bind(program_, GL_TEXTURE0);
  // The first plane (luma, or the whole picture) on unit 0 may be read 1:1;
  // smaller chroma planes are always filtered.
  const int plane_w = pixel_buffer_path_ ? pixel_texture_->plane_width(0) : upload_texture_->plane_width(0);
  const int plane_h = pixel_buffer_path_ ? pixel_texture_->plane_height(0) : upload_texture_->plane_height(0);
  // Without a bound plane the && stops before BeginExactDraw, exact stays false and the mesh is
  // not drawn, but the clean-up below still runs.
  const bool exact = bound > static_cast<int>(GL_TEXTURE0) &&
                     BeginExactDraw(HasPlainGeometry() && HasAlignedTexture(), plane_w, plane_h);
  if (bound > static_cast<int>(GL_TEXTURE0)) mesh_.DrawMesh();
  EndExactDraw(exact);
  glActiveTexture(GL_TEXTURE0);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->SetAttrib("aPos", nullptr, 2);
  // Other views pass client memory pointers as attributes. With a buffer still bound, GL would
  // read those pointers as offsets into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return 0;
}

// Particle view.

ParticleView::ParticleView(int32_t id, int32_t layer) : View(id, layer) { mesh_.depth = 0.0f; }

ParticleView::~ParticleView() {
  if (own_texture_ && texture_ != kNoTexture) GlUtil::DeleteTextures(&texture_, 1);
}

void ParticleView::OnLayout() {
  if (!program_ && context_) program_ = context_->GetProgram("pParticle");
}

// Only the alpha and the source blend factor can be set here; other operations go back to the
// caller untouched.
int32_t ParticleView::OnConfig(std::unique_ptr<RenderOperation>& op) {
  switch (op->type) {
    case op_type::kAlpha:
      if (auto* p = op->As<FloatPayload>()) {
        alpha_ = p->value;
        op.reset();
        return 0;
      }
      break;
    case op_type::kBlend:
      if (auto* p = op->As<UintPayload>()) {
        blend_src_ = p->value;
        op.reset();
        return 0;
      }
      break;
    default:
      break;
  }
  return kNotHandled;
}

int32_t ParticleView::Draw(int64_t) {
  // The projection is rebuilt from the current view size on each draw, so particle positions are
  // in pixels: a 200 by 100 view spans 0 to 200 and 0 to 100.
  projection_.SetIdentity();
  projection_.SetOrtho(0, static_cast<float>(pixel_width_), 0, static_cast<float>(pixel_height_), -1, 1);
  if (!program_) OnLayout();
  if (!program_) return kNoData;
  program_->Use();
  if (texture_ == kNoTexture) {
    // The program is already in use at this point, so the early returns from here on must release
    // it first.
    if (!pending_bitmap_ || !pending_bitmap_->pixels) {
      program_->Unuse();
      return kNoData;
    }
    GlUtil::CreateTexture(&texture_, pending_bitmap_->pixels, GL_RGBA, pending_bitmap_->width,
                          pending_bitmap_->height, 0);
    own_texture_ = true;
    pending_bitmap_.reset();
  }
  // Particles are filled into the mesh arrays by their owner; none, nothing drawn.
  if (!mesh_.positions || !mesh_.tex_coords || !mesh_.colors) {
    program_->Unuse();
    return 0;
  }
  program_->SetAttrib("aPos", mesh_.tex_coords, 2);
  program_->SetAttrib("aVtx", mesh_.positions, 3);
  program_->SetAttrib("aColor", mesh_.colors, 4);
  program_->SetUniformMatrix4("uProjMat", projection_.data(), false, 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  program_->SetUniformInt("uSrc", 0);
  program_->SetUniformFloat("uAlpha", alpha_);
  glEnable(GL_BLEND);
  glBlendFunc(blend_src_, blend_dst_);
  mesh_.DrawMesh();
  // The blend function is state of the whole context, so ordinary alpha blending is put back for
  // code that enables blending without choosing its own factors.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_BLEND);
  program_->SetAttrib("aPos", nullptr, 2);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->SetAttrib("aColor", nullptr, 4);
  program_->Unuse();
  return 0;
}

}  // namespace avcore
