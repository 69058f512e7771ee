#include "render/video_canvas_plugin.h"

#include <chrono>
#include <memory>
#include <utility>

#include "foundation/consume_guard.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/logging.h"
#include "platform/gl/gl.h"
#include "render/gl_util.h"
#include "render/render_operation.h"

#define VC_LOG(sev, ...) \
  LogPrintf(rtc::sev, "VideoCanvas", "video_canvas_plugin", __LINE__, __VA_ARGS__)
#define VC_HERE(name) \
  ::rtc::Location(name, "video_canvas_plugin:" RTC_LOCATION_STRINGIFY(__LINE__))

namespace avcore {
namespace {

uint64_t PackSize(int32_t width, int32_t height) {
  return static_cast<uint64_t>(static_cast<uint32_t>(width)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32);
}

void UnpackSize(uint64_t packed, int32_t* width, int32_t* height) {
  *width = static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFFu));
  *height = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
}

}  // namespace

VideoCanvasPlugin::VideoCanvasPlugin(MicroCoreHandler* owner, uint32_t id)
    : VideoCanvasPluginInterface(owner, id, kVideoCanvasPluginName.name,
                                 kVideoCanvasPluginName.tag, nullptr, SerialTaskQueue::kOwnThread) {}

VideoCanvasPlugin::~VideoCanvasPlugin() {
  if (!gl_context_) return;  // detached: nothing of GL is left
  // Without DetachGLContext the GL objects are released here with the
  // context current. When it cannot be made current here (it still is on
  // another thread), a context of its share group is: the shared objects
  // go through it and the rest with the context itself.
  plat::GlContext* const previous = plat::GlContext::Current();
  plat::GlContext* const own = gl_context_->GetNativeContext();
  std::unique_ptr<plat::GlContext> stand_in;
  bool current = !own || own->MakeCurrent();
  if (!current) {
    stand_in = plat::GlContext::Create(own);
    current = stand_in && stand_in->MakeCurrent();
  }
  if (current) {
    ReleaseGL();
  } else {
    // No context of its group can be current here: its GL names would be
    // released in whatever context is. Left to the context's share group.
    VC_LOG(LS_ERROR, "video canvas=%p no context for the release of its GL objects",
           static_cast<void*>(this));
    (void)video_view_.release();
    (void)shader_registry_.release();
    (void)render_target_.release();
    (void)gl_context_.release();
  }
  stand_in.reset();
  // The calling thread gets back the context it had.
  if (previous && previous != own) previous->MakeCurrent();
}

int64_t VideoCanvasPlugin::NowMs() const {
  if (now_ms_) return now_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool VideoCanvasPlugin::NeedsVerticalFlip(int32_t format) {
  // The view draws a frame's top row at GL row 0, and read-back keeps GL's
  // row order, so the pixel buffer comes out top row first; the I420 fetch
  // reverses the rows and needs the picture turned over first.
  return format != ARGB;
}

// Links.

int VideoCanvasPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  links_.Add(std::move(link));
  return 0;
}

int VideoCanvasPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  links_.Remove(link);
  return 0;
}

int VideoCanvasPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int VideoCanvasPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

size_t VideoCanvasPlugin::link_count() {
  return links_.size();
}

// Life cycle.

void* VideoCanvasPlugin::AttachGLContext(int32_t) {
  void* native = nullptr;
  GetTaskQueue()->InvokeInternal(VC_HERE("AttachGLContext"), [&] {
    if (!gl_context_) {
      gl_context_ = std::make_unique<TovaEAGLContext>();
      VC_LOG(LS_INFO, "video canvas=%p create gl context=%p", static_cast<void*>(this),
             static_cast<void*>(gl_context_.get()));
    }
    gl_context_->Create(nullptr);
    VC_LOG(LS_INFO, "video canvas=%p attach gl context=%p", static_cast<void*>(this), nullptr);
    native = gl_context_->GetNativeContext();
  });
  return native;
}

int32_t VideoCanvasPlugin::Initial(int32_t api_level, int32_t pixel_format, int32_t width,
                                   int32_t height) {
  GetTaskQueue()->InvokeInternal(VC_HERE("Initial"), [&] {
    GlUtil::DetectRendererQuirks();
    pixel_format_ = pixel_format;
    output_size_.store(PackSize(width, height));
    VC_LOG(LS_INFO, "video canvas=%p init width=%d, height=%d, api.level=%d pixel.fmt=%d",
           static_cast<void*>(this), width, height, api_level, pixel_format);
  });
  return 0;
}

void VideoCanvasPlugin::ReleaseGL() {
  video_view_.reset();
  if (shader_registry_) shader_registry_->ReleasePrograms();
  shader_registry_.reset();
  if (render_target_) render_target_->Release();
  render_target_.reset();
  target_width_ = target_height_ = 0;
  stride_ = 0;
  view_flipped_ = false;
  if (gl_context_) gl_context_->Destroy();
  gl_context_.reset();
}

void VideoCanvasPlugin::DetachGLContext() {
  GetTaskQueue()->InvokeInternal(VC_HERE("DetachGLContext"), [&] {
    ReleaseGL();
    VC_LOG(LS_INFO, "video canvas=%p detech gl context", static_cast<void*>(this));
  });
}

void VideoCanvasPlugin::SetOutputResolution(int32_t width, int32_t height) {
  output_size_.store(PackSize(width, height));
  VC_LOG(LS_INFO, "video canvas=%p set output width=%d, height=%d ", static_cast<void*>(this),
         width, height);
}

int32_t VideoCanvasPlugin::Uninit() { return 0; }

// Media and messages.

int VideoCanvasPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
  if (!frame) return -1;
  AddVideoFrame(frame);
  return 0;
}

int VideoCanvasPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg>) { return 0; }

void VideoCanvasPlugin::Send(lynx::VideoFrame* frame) {
  const std::vector<std::shared_ptr<PluginLinkInfo>> links = links_.Snapshot();
  std::shared_ptr<lynx::VideoFrame> shared(frame);
  if (links.empty()) CountPicture(PictureStage::kCanvas, PictureCause::kStop);
  for (auto& link : links) link->SendData(shared);
}

void VideoCanvasPlugin::AddVideoFrame(const std::shared_ptr<lynx::VideoFrame>& frame) {
  const uint32_t data_type = frame->type;
  ConsumeGuard guard([this, data_type](ConsumeState state) {
    if (auto& monitor = GetTaskQueue()->monitor()) monitor->IncIndexed(MonitorClassOf(data_type), state);
  });
  if (!gl_context_) {
    VC_LOG(LS_WARNING, "video canvas=%p, gl.ctx=%p, add video frame frame=%p failure, invalid param",
           static_cast<void*>(this), nullptr, static_cast<void*>(frame.get()));
    CountPicture(PictureStage::kCanvas, PictureCause::kStop);
    return;
  }
  guard.set_state(kConsumeStateNormal);
  // Textures, and sizes without pixels behind them: nothing the view could
  // draw.
  if (frame->format_ == TEXTURE_2D || frame->format_ == TEXTURE_OES ||
      (frame->size_ < 1 && frame->plane_sizes_[0] < 1) || (!frame->data_ && !frame->pixel_buffer_)) {
    CountPicture(PictureStage::kCanvas, PictureCause::kFormat);
    return;
  }

  int32_t width = 0;
  int32_t height = 0;
  UnpackSize(output_size_.load(), &width, &height);
  const int32_t format = pixel_format_;
  // The I420 planes are laid out for even sizes only.
  if (width < 1 || height < 1 || (format != ARGB && (width % 2 != 0 || height % 2 != 0))) {
    guard.set_state(kConsumeStateRejected);
    ++bad_size_drops_;
    CountPicture(PictureStage::kCanvas, PictureCause::kFormat);
    const int64_t now = NowMs();
    if (last_drop_log_ms_ < 0 || now - last_drop_log_ms_ >= 1000) {
      VC_LOG(LS_WARNING, "video canvas=%p output %dx%d unusable for pixel.fmt=%d, %lld frames dropped",
             static_cast<void*>(this), width, height, format, static_cast<long long>(bad_size_drops_));
      last_drop_log_ms_ = now;
    }
    return;
  }

  // The application's pictures go out as it drew them: the view is not
  // mirrored.
  if (!video_view_) video_view_ = std::make_unique<VideoView>(0, 0);
  if (!shader_registry_) {
    shader_registry_ = std::make_unique<ShaderRegistry>();
    video_view_->SetContext(shader_registry_.get());
  }
  if (NeedsVerticalFlip(format) != view_flipped_) {
    auto flip = std::make_unique<RenderOperation>(op_type::kFlipY, 0);
    video_view_->OnConfig(flip);
    view_flipped_ = !view_flipped_;
  }
  {
    auto op = std::make_unique<RenderOperation>(op_type::kFrame, 0);
    op->payload = FramePayload{frame.get()};
    video_view_->OnConfig(op);
  }

  if (render_target_ && (target_width_ != width || target_height_ != height)) {
    render_target_->Release();
    render_target_.reset();
    stride_ = 0;
  }
  if (!render_target_) {
    render_target_ = std::make_unique<RenderTargetiOS>();
    render_target_->Init(width, height);
    target_width_ = width;
    target_height_ = height;
  }
  if (!render_target_->BindSelf(false)) {
    // Every buffer of the pool is still out (the encoder holds them): no
    // frame to draw into, nothing sent.
    guard.set_state(kConsumeStateRejected);
    ++no_buffer_drops_;
    CountPicture(PictureStage::kCanvas, PictureCause::kQueueFull);
    const int64_t now = NowMs();
    if (last_drop_log_ms_ < 0 || now - last_drop_log_ms_ >= 1000) {
      VC_LOG(LS_WARNING, "video canvas=%p render target has no buffer, %lld frames dropped",
             static_cast<void*>(this), static_cast<long long>(no_buffer_drops_));
      last_drop_log_ms_ = now;
    }
    return;
  }
  video_view_->Render(width, height, frame->pts_);
  if (stride_ < 1) {
    stride_ = render_target_->Stride();
    ++stride_reads_;
  }

  lynx::VideoFrame* out = nullptr;
  if (format == ARGB) {
    plat::PixelBuffer* buffer = render_target_->Flush();
    render_target_->Restore();
    const int strides[4] = {stride_, 0, 0, 0};
    out = new lynx::VideoFrame(buffer, width, height, ARGB, strides, frame->pts_, 0);
  } else {
    // Always the I420 block; another format only labels it.
    const int strides[4] = {width, width / 2, width / 2, 0};
    out = new lynx::VideoFrame(width, height, strides, I420, frame->pts_, 0);
    out->format_ = static_cast<ImageFormat>(format);
    uint8_t* data = out->data_;
    render_target_->FetchYUV420P(data, data + width * height, data + (width * height * 5) / 4);
    render_target_->Restore();
  }
  render_target_->Restore();
  Send(out);
}

}  // namespace avcore
