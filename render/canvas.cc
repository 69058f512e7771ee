/*
 * Composes video frames from views grouped in numbered layers. Operations are queued without a
 * lock; prepareRender applies them in order and then steps the animations, so it comes before the
 * drawing of a frame. The composed picture lives in the display target, whose texture feeds the
 * output frames, the screen and the snapshots. Layer 0 is the base, layers 1 and 2 go over the
 * output, 3 and 4 over the screen, 5 and 6 over snapshots. Apart from the queue, the state has no
 * lock, so everything but PushOperation belongs on the rendering thread.
 */
#include "render/canvas.h"

#include <sys/time.h>

#include <cmath>
#include <cstdlib>

#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/logging.h"
#include "platform/gl/gl.h"
#include "render/content_views.h"
#include "render/frames_animation.h"
#include "render/gl_util.h"

#define CANVAS_LOG(sev, ...) LogPrintf(rtc::sev, "VideoRender", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

// Wall-clock time in microseconds. It follows changes to the system clock, so a difference between
// two readings can be negative.
int64_t WallUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t WallMs() { return WallUs() / 1000; }

}  // namespace

// The ids 1, 2 and 3, and 99 for the output view made later, name the canvas's own views. They
// share the id map with created views, so operations can address them in the same way.
Canvas::Canvas(bool with_display_view)
    : engine_(std::make_unique<AnimEngineSync>()),
      registry_(std::make_unique<ShaderRegistry>()),
      with_display_view_(with_display_view) {
  if (with_display_view_) {
    display_view_ = std::make_shared<BasicView>(1, 0, 1);
    display_view_->SetContext(registry_.get());
    views_.Insert(1, display_view_);
  }
  source_view_ = std::make_shared<BasicView>(2, 0, 1);
  source_view_->SetContext(registry_.get());
  views_.Insert(2, source_view_);
  snapshot_view_ = std::make_shared<BasicView>(3, 0, 1);
  snapshot_view_->SetContext(registry_.get());
  views_.Insert(3, snapshot_view_);
}

Canvas::~Canvas() {
  // Animations leave the map as they go, so the engine goes first.
  engine_.reset();
  // Operations still queued are deleted without being run.
  Node* node = operations_.exchange(nullptr);
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  if (display_target_) display_target_->Release();
  if (output_target_) output_target_->Release();
  if (snapshot_target_) snapshot_target_->Release();
  views_.Clear();
  animations_.Clear();
  layers_.clear();
  display_view_.reset();
  source_view_.reset();
  output_view_.reset();
  snapshot_view_.reset();
  // The views and groups were given a raw pointer to the registry, so they are let go before it is
  // destroyed.
  if (registry_) registry_->ReleasePrograms();
  registry_.reset();
}

// An injected clock takes precedence, which lets the animations be driven by chosen times.
int64_t Canvas::NowUs() const { return now_us_ ? now_us_() : WallUs(); }

std::shared_ptr<ViewGroup> Canvas::Layer(int32_t id) const {
  // Uses find because operator[] would leave an empty entry behind for each layer that is merely
  // asked for.
  auto it = layers_.find(id);
  return it == layers_.end() ? nullptr : it->second;
}

// The engine ignores requests until it is started, so animations stand still before this call.
void Canvas::InitRender() {
  engine_->Start();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
}

void Canvas::SetOutputCallback(std::function<void(lynx::VideoFrame*)> callback) {
  output_callback_ = std::move(callback);
}

void Canvas::SetOutputFormat(ImageFormat format) {
  // Only a change into or out of ARGB needs the picture turned over. The flip is left pending
  // because the output view may not exist yet; RenderOutput applies it.
  if ((format == ARGB) != (output_format_ == ARGB)) output_flip_pending_ = true;
  output_format_ = format;
}

void Canvas::SetOutputSize(int width, int height) {
  output_width_ = width;
  output_height_ = height;
  // Zero makes RenderOutput ask the output target for its stride again.
  output_stride_ = 0;
  if (surface_width_ * surface_height_ > 0) {
    snapshot_width_ = width;
    // The snapshot has the output's width and the surface's shape: an output 720 wide on a 1080 x
    // 1920 surface gives 720 x 1280. The product is taken in 64 bits so that it cannot overflow an
    // int.
    snapshot_height_ = static_cast<int>(static_cast<int64_t>(width) * surface_height_ / surface_width_);
    snapshot_viewport_ = Rect{0, 0, snapshot_width_, snapshot_height_};
  }
  if (output_target_ && output_format_ != ARGB) output_target_->SetSize(width, height);
  // The snapshot target is made again at the new size by the next snapshot.
  UpdateViewports();
}

void Canvas::onChange(int width, int height) {
  surface_width_ = width;
  surface_height_ = height;
  display_viewport_.w = width;
  display_viewport_.h = height;
  // Checking the width keeps the division below from dividing by zero while the surface has no
  // size.
  if (output_width_ * output_height_ > 0 && width > 0) {
    snapshot_width_ = output_width_;
    snapshot_height_ = static_cast<int>(static_cast<int64_t>(output_width_) * height / width);
    snapshot_viewport_.w = snapshot_width_;
    snapshot_viewport_.h = snapshot_height_;
  }
  CANVAS_LOG(LS_DEBUG, "onChange %d X %d", width, height);
  GlUtil::CheckError("glViewport");
  UpdateViewports();
}

void Canvas::SetDisplayMode(int mode) {
  if (mode == display_mode_) return;
  display_mode_ = mode;
  UpdateViewports();
}

// A layer that does not exist yet is skipped and the setting is not remembered, so the layer's
// first view has to be created before this call counts.
void Canvas::SetLayerVisible(int layer, bool visible) {
  auto it = layers_.find(layer);
  if (it != layers_.end()) it->second->set_shown(visible);
}

void Canvas::SetDisplayViewPlain(bool plain) {
  // The display view exists only if the canvas was constructed with one.
  if (display_view_) display_view_->SetPlainProjection(plain);
}

void Canvas::SetSourceViewPlain(bool plain) {
  if (source_view_) source_view_->SetPlainProjection(plain);
}

// Mode 1 shows the whole picture and leaves bars, mode 2 fills the target and crops. Take a 1920 x
// 1080 output on a 1000 x 1000 surface: mode 1 gives 1000 x 562 at y 218, mode 2 gives 1777 x 1000
// at x -388, with the sides falling outside the surface.
void Canvas::UpdateViewports() {
  const int sw = surface_width_, sh = surface_height_;
  const int ow = output_width_, oh = output_height_;
  const int pw = snapshot_width_, ph = snapshot_height_;
  if (sw * sh == 0 || ow * oh == 0) return;
  // Equal shapes are found by cross-multiplying in 64 bits, which is exact where two float
  // quotients might differ by rounding.
  if (static_cast<int64_t>(ow) * sh == static_cast<int64_t>(oh) * sw) return;
  const float ro = static_cast<float>(ow) / static_cast<float>(oh);
  const float rs = static_cast<float>(sw) / static_cast<float>(sh);
  // Letterbox: full width, centred vertically; pillarbox: full height, centred horizontally.
  auto full_width = [ro](int w, int h) {
    return Rect{0, static_cast<int>((h - w / ro) * 0.5f), w, static_cast<int>(w / ro)};
  };
  auto full_height = [ro](int w, int h) {
    return Rect{static_cast<int>((w - h * ro) * 0.5f), 0, static_cast<int>(h * ro), h};
  };
  if (display_mode_ == 2 && ro - rs > 0.01f) {
    display_viewport_ = full_height(sw, sh);
    snapshot_viewport_ = full_height(pw, ph);
  } else if (display_mode_ == 2 && rs - ro > 0.01f) {
    display_viewport_ = full_width(sw, sh);
    snapshot_viewport_ = full_width(pw, ph);
  } else if (display_mode_ == 1 && ro - rs > 0.01f) {
    display_viewport_ = full_width(sw, sh);
    snapshot_viewport_ = full_width(pw, ph);
  } else if (display_mode_ == 1 && rs - ro > 0.01f) {
    display_viewport_ = full_height(sw, sh);
    snapshot_viewport_ = full_height(pw, ph);
  } else {
    // Stretches the picture over the whole target. This is reached in any mode other than 1 and 2,
    // and also when the two ratios differ by no more than 0.01.
    display_viewport_ = Rect{0, 0, sw, sh};
    snapshot_viewport_ = Rect{0, 0, pw, ph};
    CANVAS_LOG(LS_DEBUG, "Fbo Size::Aspect does not match, and will cause distortion");
  }
}

// Operations.

void Canvas::PushOperation(std::unique_ptr<RenderOperation>& op) {
  // Takes the operation over, so the caller's pointer is empty afterwards. A null operation is
  // ignored here, and the nodes in the queue therefore carry one.
  if (!op) return;
  Node* node = new Node;
  node->op = std::move(op);
  Node* head = operations_.load(std::memory_order_relaxed);
  do {
    // A failed exchange stores the current head in head, so the link has to be set again on each
    // try. The release order publishes the node's contents to the acquire in RunPendingOperations.
    // As the reader detaches the whole list instead of popping nodes, a reused node address can do
    // no harm here.
    node->next = head;
  } while (!operations_.compare_exchange_weak(head, node, std::memory_order_release,
                                              std::memory_order_relaxed));
}

int32_t Canvas::CreateView(const RenderOperation& op) {
  std::shared_ptr<View> view;
  const int32_t id = op.object_id;
  const int32_t layer = op.layer_id;
  switch (op.type) {
    case op_type::kCreateCamera:
      view = std::make_shared<CameraView>(id, layer);
      break;
    case op_type::kCreateBasic:
      view = std::make_shared<BasicView>(id, layer, 1);
      break;
    case op_type::kCreatePlayer:
      view = std::make_shared<PlayerView2>(id, layer);
      break;
    case op_type::kCreateVideo:
      view = std::make_shared<VideoView>(id, layer);
      break;
    case op_type::kCreateParticle:
      view = std::make_shared<ParticleView>(id, layer);
      break;
    case op_type::kCreateImage:
      view = std::make_shared<ImageView>(id, layer, 1);
      break;
    case op_type::kCreateAdapt:
      view = std::make_shared<AdaptView>(id, layer);
      break;
    default:
      // Returns before layers_ is touched, so an unknown type does not leave an empty layer.
      return kUnknown;
  }
  view->SetContext(registry_.get());
  // A view whose id is not positive lives in its layer only and cannot be reached by later
  // operations that look it up by id.
  if (id > 0) views_.Insert(id, view);
  std::shared_ptr<ViewGroup>& group = layers_[layer];
  if (!group) {
    group = std::make_shared<ViewGroup>(0, 0);
    // Layers from 10 up start hidden and need SetLayerVisible before they count as shown.
    if (layer >= 10) group->set_shown(false);
    group->SetContext(registry_.get());
  }
  // The group is handed the view's reference, so from here on the layer keeps the view alive.
  group->AddView(std::move(view));
  return kHandled;
}

int32_t Canvas::StartAnimation(std::unique_ptr<RenderOperation>& op) {
  // Taken before the view is looked up, so the caller's pointer is empty even when the result is
  // kNoView.
  std::unique_ptr<RenderOperation> taken = std::move(op);
  std::shared_ptr<View> view = views_.Find(taken->view_id).lock();
  if (!view) return kNoView;
  // Read now because FramesAnimation is given the pointer itself and may empty it.
  const int32_t id = taken->object_id;
  std::shared_ptr<Animation> animation;
  if (taken->type == op_type::kFramesAnimation) {
    animation = std::make_shared<FramesAnimation>(taken);
  } else if (taken->type == op_type::kDisplayAnimation) {
    animation = std::make_shared<DisplayAnimation>(*taken);
  } else {
    animation = std::make_shared<DelAnimation>(*taken);
  }
  // An animation with id 0 is not registered, so it cannot be cancelled by id and runs until it
  // ends or its view goes.
  if (id != 0) {
    animations_.Insert(id, animation);
    animation->SetMap(&animations_);
  }
  // The view must be set before the engine gets the animation, since an animation without a living
  // view is dropped at the next step.
  animation->SetView(view);
  engine_->Add(std::move(animation));
  return 0;
}

// Tries the addressed view first and the canvas second. A handler may move the operation out of
// op, so callers must not rely on it afterwards. If the view is gone, the operation falls through
// to the switch, where a type that is not listed gives kUnknown.
int32_t Canvas::HandleOperation(std::unique_ptr<RenderOperation>& op) {
  if (!op) return kUnknown;
  // The observer runs first, while the operation is still whole.
  if (observer_) observer_(*op);
  if (op->type & op_type::kViewBit) {
    if (auto view = views_.Find(op->view_id).lock()) return view->Configure(op);
  }
  // Routed types serve both sides: with a view id they go to that view, with view id 0 they are
  // meant for the canvas.
  if ((op->type & op_type::kRoutedBit) && op->view_id != 0) {
    if (auto view = views_.Find(op->view_id).lock()) return view->Configure(op);
  }
  switch (op->type) {
    case op_type::kCreateCamera:
    case op_type::kCreateBasic:
    case op_type::kCreatePlayer:
    case op_type::kCreateVideo:
    case op_type::kCreateParticle:
    case op_type::kCreateImage:
    case op_type::kCreateAdapt:
      return CreateView(*op);
    case op_type::kNothing:
      return kHandled;
    case op_type::kDestroyView: {
      // The view to destroy is named by object_id, not view_id. One that is already gone counts as
      // handled, so destroying twice is harmless.
      if (!views_.Find(op->object_id).lock()) return kHandled;
      views_.Erase(op->object_id);
      auto it = layers_.find(op->layer_id);
      if (it != layers_.end()) {
        it->second->RemoveView(op->object_id);
        // An emptied layer is removed together with its visibility. A view created there later
        // gets a fresh group with the default setting.
        if (it->second->child_count() == 0) layers_.erase(it);
      }
      return kHandled;
    }
    case op_type::kDelAnimation1:
    case op_type::kDelAnimation2:
    case op_type::kDelAnimation3:
    case op_type::kDelAnimation4:
    case op_type::kDelAnimation5:
    case op_type::kDelAnimation6:
    case op_type::kFramesAnimation:
    case op_type::kDisplayAnimation:
      return StartAnimation(op);
    case op_type::kCancelViewAnimation:
    case op_type::kCancelAnimation: {
      std::unique_ptr<RenderOperation> taken = std::move(op);
      const bool per_view = taken->type == op_type::kCancelViewAnimation;
      if (per_view && !views_.Find(taken->view_id).lock()) return kNoView;
      if (auto animation = animations_.Find(taken->object_id).lock()) {
        // Cancel only marks the animation; the engine drops it at its next request without calling
        // OnEnd. OnStop therefore has to be called here.
        animation->Cancel();
        animation->OnStop();
        if (per_view) animations_.Erase(taken->object_id);
      }
      // An id with no running animation also gives 0, because it may simply have ended by itself.
      return 0;
    }
    default:
      return kUnknown;
  }
}

// Frame.

int Canvas::prepareRender(long long) {
  // Makes the display target again when the output size has changed. This has to come before any
  // drawing in the frame, since the views keep the texture they were last given and must be
  // pointed at the new one.
  if (output_width_ * output_height_ > 0 &&
      (!display_target_ || display_target_width_ != output_width_ ||
       display_target_height_ != output_height_)) {
    if (display_target_) display_target_->Release();
    display_target_ = std::make_unique<RenderTarget>();
    display_target_->Init(output_width_, output_height_);
    if (display_view_) display_view_->SetTexture(display_target_->texture(), output_width_, output_height_);
    source_view_->SetTexture(display_target_->texture(), output_width_, output_height_);
    display_target_width_ = output_width_;
    display_target_height_ = output_height_;
    if (output_target_) {
      // The output target still has the old size; RenderOutput makes a new one when it next needs
      // it.
      output_target_->Release();
      output_target_.reset();
    }
  }
  // Operations run before the animations are stepped, so an animation queued before this frame
  // gets its first step in it.
  RunPendingOperations();
  engine_->Request(NowUs());
  GlUtil::CheckError("before draw call");
  return 0;
}

// Pushing puts the newest node in front, so A, B, C arrive here as C, B, A. The first loop turns
// the links round and the second runs them as A, B, C. Anything pushed meanwhile goes to a new
// list and waits for the next frame.
void Canvas::RunPendingOperations() {
  Node* node = operations_.exchange(nullptr, std::memory_order_acquire);
  Node* oldest_first = nullptr;
  while (node) {
    Node* next = node->next;
    node->next = oldest_first;
    oldest_first = node;
    node = next;
  }
  while (oldest_first) {
    Node* next = oldest_first->next;
    // The result is not looked at: an operation is deleted after one attempt and not retried.
    HandleOperation(oldest_first->op);
    delete oldest_first;
    oldest_first = next;
  }
}

void Canvas::BindDisplayTarget(GLuint* texture, bool clear) {
  // Without a display target, which prepareRender makes once the output has a size, the caller's
  // texture variable is left as it was.
  if (!display_target_) return;
  display_target_->BindSelf(clear);
  if (texture) *texture = display_target_->texture();
}

void Canvas::RestoreDisplayTarget() {
  if (display_target_) display_target_->Restore();
}

// The position and size are fractions of the output. An aspect above 0 shrinks the box to that
// shape, keeping its X and Y corner. On a 1280 x 720 output, half by half is 640 x 360: aspect 2
// makes it 640 x 320 and aspect 1 makes it 360 x 360. Returns 0 if the layer is absent or hidden,
// otherwise 1.
int Canvas::DrawLayer(int layer, long long arg, float x, float y, float w, float h, float aspect) {
  auto group = Layer(layer);
  if (!group || !group->shown()) return 0;
  group->SetMode(1);
  const float fw = output_width_ * w, fh = output_height_ * h;
  const int X = static_cast<int>(output_width_ * x), Y = static_cast<int>(output_height_ * y);
  // Shapes within 0.1 of the box are treated as matching, which avoids thin gaps from small
  // differences in ratio.
  if (aspect <= 0 || std::fabs(aspect - fw / fh) <= 0.1f) {
    glViewport(X, Y, static_cast<int>(fw), static_cast<int>(fh));
    group->Render(static_cast<int>(fw), static_cast<int>(fh), arg);
  } else if (fw / fh < aspect) {
    glViewport(X, Y, static_cast<int>(fw), static_cast<int>(fw / aspect));
    group->Render(static_cast<int>(fw), static_cast<int>(fw / aspect), arg);
  } else {
    const int pw = static_cast<int>(output_height_ * aspect * h);
    glViewport(X, Y, pw, static_cast<int>(fh));
    group->Render(static_cast<int>(aspect * h * output_height_), static_cast<int>(fh), arg);
  }
  return 1;
}

int Canvas::DrawBaseLayer(long long arg, float x, float y, float w, float h) {
  auto group = Layer(0);
  if (!group) return 6;
  group->SetMode(3);
  glViewport(static_cast<int>(x * output_width_), static_cast<int>(y * output_height_),
             static_cast<int>(w * output_width_), static_cast<int>(h * output_height_));
  // The viewport alone places the layer in its part of the output; the views still lay themselves
  // out for the full output size.
  group->Render(output_width_, output_height_, arg);
  GlUtil::CheckError("glFinish");
  return 0;
}

int Canvas::DrawLayerToDisplay(int layer, long long arg, float, float, float w, float h,
                               float aspect) {
  // The viewport covers the whole surface, so the sizes worked out below only tell the views what
  // to lay out for and do not place the layer.
  glViewport(0, 0, surface_width_, surface_height_);
  auto group = Layer(layer);
  if (!group) return 0;
  group->SetMode(1);
  const float fw = output_width_ * w, fh = output_height_ * h;
  if (aspect > 0 && std::fabs(aspect - fw / fh) > 0.1f) {
    if (aspect > fw / fh) {
      group->Render(static_cast<int>(fw), static_cast<int>(fw / aspect), arg);
    } else {
      group->Render(static_cast<int>(aspect * h * output_height_), static_cast<int>(fh), arg);
    }
    return 0;
  }
  group->Render(static_cast<int>(fw), static_cast<int>(fh), arg);
  return 1;
}

// Makes one output frame from the texture by the cheapest path that gives the same picture: a
// direct read for I420, a flipped read for ARGB, or drawing into the output target. Each path ends
// in one call of DeliverOutput or DropOutputFrame, so each frame is either handed on or counted.
void Canvas::RenderOutput(GLuint texture, long long pts, long long capture_ms) {
  const int64_t begin_ms = WallMs();
  // The I420 read-back writes chroma planes of (w + 1) / 2 x (h + 1) / 2
  // samples, which a frame of an odd size has no room for.
  if (output_format_ != ARGB && (output_width_ % 2 != 0 || output_height_ % 2 != 0)) {
    DropOutputFrame(begin_ms, PictureCause::kFormat, "odd output size for I420");
    return;
  }
  glViewport(0, 0, output_width_, output_height_);
  if (!output_view_) {
    output_view_ = std::make_shared<BasicView>(99, 0, 1);
    output_view_->SetContext(registry_.get());
    views_.Insert(99, output_view_);
  }
  // Applied before the transform checks below, since the flip decides which of the direct paths
  // may be taken.
  if (output_flip_pending_) {
    auto flip = std::make_unique<RenderOperation>(op_type::kFlipY, 99);
    output_view_->Configure(flip);
    output_flip_pending_ = false;
  }
  // Every texture drawn here is of the output size.
  source_view_->SetTexture(texture, output_width_, output_height_);
  // An absent layer and a hidden one both come back as null, so the tests below need only one
  // check.
  auto shown = [this](int id) {
    auto group = Layer(id);
    return group && group->shown() ? group : nullptr;
  };
  // The source view's copy is exact when it neither mirrors nor moves the
  // picture; then the output view, or the first overlay layer, reads the
  // display picture itself.
  const bool copy_needed = !source_view_->HasPlainTransform() || registry_->NearestSampler() == 0;
  auto upper = shown(2), lower = shown(1);
  // With nothing over it and a plain output view the output pass would copy
  // the composed picture texel for texel: it is read back as it is.
  if (direct_read_back_ && output_format_ != ARGB && !copy_needed && !upper && !lower &&
      output_view_->HasPlainTransform() && display_target_ && texture == display_target_->texture() &&
      display_target_width_ == output_width_ && display_target_height_ == output_height_) {
    lynx::VideoFrame* frame = TakeMemoryFrame(pts);
    if (!frame) {
      DropOutputFrame(begin_ms, PictureCause::kQueueFull);
      return;
    }
    const int w = output_width_, h = output_height_;
    uint8_t* data = frame->data_;
    display_target_->BindSelf(false);
    // The planes lie one after another. For 640 x 480 the luma takes 307200 bytes, the first
    // chroma plane starts there and the second at 384000, which is five quarters of the luma size.
    display_target_->FetchYUV420P(data, data + w * h, data + w * h * 5 / 4);
    display_target_->Restore();
    DeliverOutput(frame, begin_ms, capture_ms);
    return;
  }
  if (!output_target_) {
    output_target_ = std::make_unique<RenderTargetiOS>();
    output_target_->Init(output_width_, output_height_);
  }
  // Pixel buffers hold the picture top row first: with nothing over it and
  // an output view that only turns it over, the composed picture is read
  // into the buffer turned over instead of drawn.
  if (direct_read_back_ && output_format_ == ARGB && !copy_needed && !upper && !lower &&
      output_view_->HasFlippedYTransform() && display_target_ &&
      texture == display_target_->texture() && display_target_width_ == output_width_ &&
      display_target_height_ == output_height_) {
    plat::PixelBuffer* buffer = output_target_->ReadFlipped(display_target_->framebuffer());
    if (!buffer) {
      DropOutputFrame(begin_ms, PictureCause::kQueueFull);
      return;
    }
    // The frame counts its ARGB stride in pixels, so the bytes per row are divided by the 4 bytes
    // of a pixel: 7680 becomes 1920.
    const int strides[4] = {static_cast<int>(buffer->BytesPerRow() / 4), 0, 0, 0};
    DeliverOutput(new lynx::VideoFrame(buffer, output_width_, output_height_, ARGB, strides, pts, 0),
                  begin_ms, capture_ms);
    return;
  }
  // From here on the output target stays bound, and each way out must restore it.
  if (!output_target_->BindSelf(false)) {
    // No buffer to draw into: this frame is dropped.
    DropOutputFrame(begin_ms, PictureCause::kQueueFull);
    return;
  }
  if (copy_needed) {
    // The texture is passed by address, and the passes below draw from whatever it names after
    // this call.
    source_view_->RenderToTarget(output_width_, output_height_, &texture, 0);
    plat::GlFramePasses().drawn.fetch_add(1, std::memory_order_relaxed);
  }
  // With a plain output view the overlay layers draw their views straight
  // over the picture in the output buffer. Otherwise they go over one copy
  // of the picture: the first shown layer draws it with its views, the
  // second adds its views to that target.
  const bool overlays_direct = output_view_->HasPlainTransform();
  // Null when the overlays are drawn directly. Layer 2 goes first in both arrangements, so layer 1
  // ends up over it.
  auto first = overlays_direct ? nullptr : upper ? upper : lower;
  if (first) {
    first->SetMode(2);
    first->SetTexture(texture);
    first->RenderToTarget(output_width_, output_height_, &texture, 0);
    plat::GlFramePasses().drawn.fetch_add(1, std::memory_order_relaxed);
    if (upper && lower) {
      RenderTarget* target = first->render_target();
      // Bound without clearing, because the target already holds the picture and the views of the
      // first layer.
      target->BindSelf(false);
      lower->SetMode(1);
      lower->Render(output_width_, output_height_, 0);
      // Must be undone before the output view renders, or its pass would not land in the output
      // buffer.
      target->Restore();
    }
  }
  output_view_->SetTexture(texture, output_width_, output_height_);
  output_view_->Render(output_width_, output_height_, pts);
  plat::GlFramePasses().drawn.fetch_add(1, std::memory_order_relaxed);
  if (overlays_direct) {
    for (const auto& group : {upper, lower}) {
      if (!group) continue;
      group->SetMode(1);
      group->Render(output_width_, output_height_, 0);
    }
  }
  // The stride is asked for once and kept until SetOutputSize resets it.
  if (output_stride_ <= 0) output_stride_ = output_target_->Stride();
  lynx::VideoFrame* frame = nullptr;
  if (output_format_ == ARGB) {
    const int strides[4] = {output_stride_, 0, 0, 0};
    // The buffer is flushed while the target is still bound and then goes into the frame.
    plat::PixelBuffer* buffer = output_target_->Flush();
    output_target_->Restore();
    frame = new lynx::VideoFrame(buffer, output_width_, output_height_, ARGB, strides, pts, 0);
  } else {
    frame = TakeMemoryFrame(pts);
    if (!frame) {
      // The target is still bound at this point, so it is restored before the frame is dropped.
      output_target_->Restore();
      DropOutputFrame(begin_ms, PictureCause::kQueueFull);
      return;
    }
    const int w = output_width_, h = output_height_;
    uint8_t* data = frame->data_;
    output_target_->FetchYUV420P(data, data + w * h, data + w * h * 5 / 4);
    output_target_->Restore();
  }
  DeliverOutput(frame, begin_ms, capture_ms);
}

// Gives null when the pool has no frame to lend, which callers must treat as a dropped frame. The
// halved chroma strides rely on RenderOutput having turned away odd sizes.
lynx::VideoFrame* Canvas::TakeMemoryFrame(long long pts) {
  const int w = output_width_, h = output_height_;
  const int strides[4] = {w, w / 2, w / 2, 0};
  // Always the I420 block the read-back fills; another format only labels it.
  lynx::VideoFrame* frame = frame_pool_.Take(w, h, strides, I420, pts);
  if (frame) frame->format_ = output_format_;
  return frame;
}

void Canvas::DropOutputFrame(int64_t now_ms, PictureCause cause, const char* reason) {
  ++dropped_frames_;
  CountPicture(PictureStage::kRender, cause);
  // Every drop is counted, but at most one a second is logged. With drops at 5000, 5400 and 6000
  // ms, the first and third are logged, the third with a total of 3. A negative time means that
  // nothing has been logged yet.
  if (last_drop_log_ms_ < 0 || now_ms - last_drop_log_ms_ >= 1000) {
    CANVAS_LOG(LS_WARNING, "%s, %lld frames dropped", reason, static_cast<long long>(dropped_frames_));
    last_drop_log_ms_ = now_ms;
  }
}

// Takes the frame over. The callback becomes its owner; without a callback the frame is counted as
// stopped and deleted here.
void Canvas::DeliverOutput(lynx::VideoFrame* frame, int64_t begin_ms, long long capture_ms) {
  frame->capture_ms_ = capture_ms;
  frame->render_begin_ms_ = begin_ms;
  frame->render_end_ms_ = WallMs();
  if (output_callback_) {
    output_callback_(frame);
  } else {
    CountPicture(PictureStage::kRender, PictureCause::kStop);
    delete frame;
  }
}

void Canvas::DrawDisplay() {
  // Goes back from the display target to the framebuffer that was bound before it, which is the
  // one to be shown.
  if (display_target_) display_target_->Restore();
  // Mode 1 leaves bars beside the picture, and without this clear they would keep old contents.
  if (display_mode_ == 1) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // Without a display view the overlay layers 4 and 3 are skipped as well.
  if (!with_display_view_) return;
  glViewport(display_viewport_.x, display_viewport_.y, display_viewport_.w, display_viewport_.h);
  display_view_->Render(output_width_, output_height_, 0);
  // Layer 4 is drawn first, so layer 3 lies over it.
  for (int id : {4, 3}) {
    auto group = Layer(id);
    if (!group || !group->shown()) continue;
    group->SetMode(1);
    group->Render(surface_width_, surface_height_, 0);
  }
}

// Draws the display picture and then layers 6 and 5 into a target of the snapshot size and reads
// it back. The target is kept for the next call and made again only when the size has changed. The
// caller owns the returned frame.
lynx::VideoFrame* Canvas::CreateSnapshot(long long pts) {
  if (snapshot_target_ && (snapshot_target_->width() != snapshot_width_ ||
                           snapshot_target_->height() != snapshot_height_)) {
    snapshot_target_->Release();
    snapshot_target_.reset();
  }
  if (!snapshot_target_) {
    snapshot_target_ = std::make_unique<RenderTarget>();
    snapshot_target_->Init(snapshot_width_, snapshot_height_);
  }
  snapshot_target_->BindSelf(false);
  if (display_mode_ == 1) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // This viewport also applies to the two layers below, so they cover the picture and not the bars
  // around it.
  glViewport(snapshot_viewport_.x, snapshot_viewport_.y, snapshot_viewport_.w, snapshot_viewport_.h);
  if (display_target_) snapshot_view_->SetTexture(display_target_->texture(), output_width_, output_height_);
  snapshot_view_->Render(snapshot_viewport_.w, snapshot_viewport_.h, pts);
  if (auto group = Layer(6); group && group->shown()) {
    group->SetMode(1);
    group->Render(output_width_, output_height_, pts);
    CANVAS_LOG(LS_DEBUG, "watermark for screen snapshot width %d height %d", snapshot_viewport_.w,
               snapshot_viewport_.h);
    CANVAS_LOG(LS_DEBUG, "watermark for screen snapshot width %d height %d", snapshot_width_,
               snapshot_height_);
  }
  if (auto group = Layer(5); group && group->shown()) {
    group->SetMode(1);
    group->Render(output_width_, output_height_, pts);
    CANVAS_LOG(LS_DEBUG, "watermark for screen snapshot %d height %d", snapshot_width_,
               snapshot_height_);
  }
  const int s = snapshot_target_->Stride();
  const int strides[4] = {s, s, s, s};
  auto* frame = new lynx::VideoFrame(snapshot_width_, snapshot_height_, strides, ABGR, pts, 0);
  // The pixels are fetched while the snapshot target is still bound, hence before Restore.
  snapshot_target_->FetchABGR(frame->data_);
  snapshot_target_->Restore();
  return frame;
}

}  // namespace avcore
