/*
 * Composes the camera picture, mixed streams, watermarks, add-ons and push images on a Canvas,
 * shows the result in a preview window and sends it to the linked plugins. Requests reach the
 * plugin's queue thread, which owns the GL context, through Sync, which blocks for a result, or
 * Async, which only posts. An incoming frame updates its view and, if it belongs to the main
 * source, draws one whole picture; while a push image is on show, a looper task produces the
 * pictures instead. Shared state lives in VideoRenderContext, where display_source chooses between
 * the two paths (2 for frames, 1 for the push image). The context must be created and attached
 * before Initial, and Destroy must run before DetachGLContext, since the canvas needs a current
 * context to be taken down.
 */
#include "render/video_render_plugin.h"

#include <GLES2/gl2ext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/consume_guard.h"
#include "foundation/core_task.h"
#include "foundation/micro_core.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/logging.h"
#include "platform/gl/gl.h"
#include "render/gl_util.h"
#include "render/image_matrix.h"

// A macro and not a function, so that __LINE__ is the line of the log call.
#define VR_LOG(sev, ...) LogPrintf(sev, "VideoRender", "video_render_plugin", __LINE__, __VA_ARGS__)
#define VR_HERE(name) ::rtc::Location(name, "video_render_plugin:" RTC_LOCATION_STRINGIFY(__LINE__))

namespace avcore {
namespace {

constexpr uint32_t kEncoderWindowEvent = 3;
constexpr uint32_t kEncoderTypeEvent = 4;
// The layer that the pause and poor-network images share. When it draws something, the frame path
// skips the camera and the mixed streams.
constexpr int32_t kPushImageLayer = 10;
// Layers of the output, display and snapshot passes.
constexpr int32_t kWatermarkLayers[3] = {2, 4, 6};
// Index 0 is the output pass, 1 the display pass and 2 the snapshot pass, the same order as the
// views made in InnerAddDynamicAdons.
constexpr int32_t kAdonLayers[3] = {1, 3, 5};
constexpr float kPi = 3.1415927f;

// An operation on an existing view: the view id goes to the constructor. Compare CreateOp, which
// names its view in object_id.
std::unique_ptr<RenderOperation> ViewOp(uint32_t type, int32_t view, OperationPayload payload = {}) {
  auto op = std::make_unique<RenderOperation>(type, view);
  op->payload = std::move(payload);
  return op;
}

// Used for creating and for destroying views. The view goes into object_id and its layer into
// layer_id, while the constructor's own view argument stays 0.
std::unique_ptr<RenderOperation> CreateOp(uint32_t type, int32_t view, int32_t layer) {
  auto op = std::make_unique<RenderOperation>(type, 0);
  op->object_id = view;
  op->layer_id = layer;
  return op;
}

// A bitmap operation with a packed copy of `rows` (stride in pixels).
std::unique_ptr<RenderOperation> BitmapOp(int32_t view, const uint8_t* rows, int32_t width, int32_t height,
                                          int32_t stride, float x, float y, float w, float h,
                                          int32_t texture_flags = 1, bool flip_vertical = false) {
  BitmapPayload bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.row_bytes = stride * 4;
  const size_t row = static_cast<size_t>(width) * 4;
  // A height of 0 or less would give an empty or, after the cast, a huge size, so at least one row
  // is allocated; the copy loop then runs zero times.
  auto* copy = static_cast<uint8_t*>(std::malloc(row * static_cast<size_t>(height > 0 ? height : 1)));
  // Source and target rows advance by different steps. With width 100 and stride 128, row 2 is
  // read at byte 1024 and written at byte 800. The cast comes before the multiplication to keep it
  // in 64 bits on 64-bit platforms.
  for (int32_t r = 0; r < height; ++r) std::memcpy(copy + r * row, rows + static_cast<size_t>(r) * stride * 4, row);
  bitmap.pixels.reset(copy);
  bitmap.placement.pos[0] = x;
  bitmap.placement.pos[1] = y;
  bitmap.placement.size[0] = w;
  bitmap.placement.size[1] = h;
  bitmap.placement.axis[2] = 1;
  bitmap.placement.texture_flags = texture_flags;
  bitmap.placement.flip_vertical = flip_vertical;
  return ViewOp(op_type::kBitmap, view, std::move(bitmap));
}

// Carries the path alone; the image file is not opened here. Position and size are stored as they
// are given.
std::unique_ptr<RenderOperation> PathOp(int32_t view, const std::string& path, float x, float y, float w,
                                        float h, bool flip_vertical = false) {
  PlacementPayload placement;
  placement.path = path;
  placement.pos[0] = x;
  placement.pos[1] = y;
  placement.size[0] = w;
  placement.size[1] = h;
  placement.axis[2] = 1;
  placement.texture_flags = 1;
  placement.flip_vertical = flip_vertical;
  return ViewOp(op_type::kPlacement, view, std::move(placement));
}

// The empty path is sorted out first; access then asks whether this process may read the file,
// which also fails for one that does not exist.
bool Readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false.
bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Tells frames that are GL textures from those with pixels in memory or in a pixel buffer.
bool IsTextureFormat(int32_t format) { return format == TEXTURE_2D || format == TEXTURE_OES; }

}  // namespace

VideoRenderPlugin::VideoRenderPlugin(MicroCoreHandler* owner, uint32_t id)
    : VideoRenderPluginInterface(owner, id, kVideoRenderPluginName.name, kVideoRenderPluginName.tag, nullptr,
                                 SerialTaskQueue::kOwnThread),
      context_(std::make_shared<VideoRenderContext>()) {
  // The length of the average that UpdateAverageCost keeps, in samples.
  context_->sample_window = 200;
}

// Takes down in dependency order what an earlier Destroy left. GL objects can be deleted only with
// their context current on this thread, so that is tried first.
VideoRenderPlugin::~VideoRenderPlugin() {
  // A canvas left behind (no Destroy) goes with its context.
  if (context_->canvas && context_->gl_context && context_->gl_context->GetNativeContext() &&
      context_->gl_context->GetNativeContext()->MakeCurrent()) {
    // The canvas goes before the surface and the context, because its objects live in that
    // context.
    context_->canvas.reset();
    if (context_->display_target) context_->gl_context->DestroySurface(&context_->display_target);
    context_->gl_context->Destroy();
  } else {
    (void)context_->canvas.release();
    // The context could not be made current, so the canvas was let go of above without running its
    // destructor, and no GL call is made for it. The target object itself is deleted here.
    delete context_->display_target;
  }
  context_->display_target = nullptr;
}

// Wall-clock time in microseconds, or the value of now_us_ when that is set. It can step back;
// CheckFrameInterval then passes the picture and counts on from the new time.
int64_t VideoRenderPlugin::NowUs() const {
  if (now_us_) return now_us_();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t VideoRenderPlugin::Sync(const rtc::Location& from, const std::function<int32_t()>& body) {
  // A task that did not run (queue stopped) reports a refusal.
  int32_t result = kRenderRefused;
  // The caller is blocked until the body has run, so the reference captures here and in the bodies
  // passed in stay valid.
  GetTaskQueue()->InvokeInternal(from, [&] { result = body(); });
  return result;
}

// Posts the body and returns at once. The result tells how the posting went and says nothing about
// the body, so bodies report their refusals in the log.
int32_t VideoRenderPlugin::Async(const rtc::Location& from, std::function<void(VideoRenderPlugin*)> body) {
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  auto task = CoreTask::create(from, from.function_name(), kCoreTaskInvoke,
                               [weak, body = std::move(body)] {
                                 // The task holds a weak pointer, so it does not keep the plugin
                                 // alive while it waits. Once it starts, the locked pointer keeps
                                 // the plugin until the body is done; if the plugin is gone,
                                 // nothing runs.
                                 auto self = weak.lock();
                                 if (self) body(static_cast<VideoRenderPlugin*>(self.get()));
                               });
  return GetTaskQueue()->PostTask(task);
}

// Tells the handler about an event by id alone, with the other values zero or empty. Without an
// owner the event is dropped.
void VideoRenderPlugin::SendEvent(uint64_t id) {
  if (owner()) owner()->SendExternMsg(std::make_shared<ExEventMsg>(id, 0, 0, 0, 0, 0, 0, "", ""));
}

// Hands out increasing ids from a plain counter, so it must run on the queue. The counter survives
// ForgetViews, so ids of an earlier canvas do not come back.
int32_t VideoRenderPlugin::NextViewId() {
  int32_t next = context_->next_view_id + 1;
  // 99 is left out: after 98 comes 100.
  if (next == 99) next = 100;
  context_->next_view_id = next;
  return next;
}

// Queues an operation for the canvas to carry out later, in contrast to HandleOperation, which
// does it at once. Without a canvas the operation is freed on return.
void VideoRenderPlugin::PostOp(std::unique_ptr<RenderOperation> op) {
  if (context_->canvas) context_->canvas->PushOperation(op);
}

// Asked for per picture, because links can come and go between two of them.
size_t VideoRenderPlugin::link_count() {
  return links_.size();
}

// Links.

int VideoRenderPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  links_.Add(std::move(link));
  return 0;
}

// Handles links on which this plugin is the sender. Those on which it receives are not recorded,
// as the two methods below show.
int VideoRenderPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  links_.Remove(link);
  return 0;
}

int VideoRenderPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int VideoRenderPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

// Takes over the frame. It is called by the canvas output callback and by RenderOnce.
void VideoRenderPlugin::SendOutput(lynx::VideoFrame* frame) {
  // A copy of the list is walked, so a link added or removed during the sending does not disturb
  // the loop.
  const std::vector<std::shared_ptr<PluginLinkInfo>> links = links_.Snapshot();
  if (links.empty()) {
    // The push's link went while the picture was drawn.
    CountPicture(PictureStage::kRender, PictureCause::kStop);
    delete frame;
    return;
  }
  std::shared_ptr<lynx::VideoFrame> shared(frame);
  // The links share one frame, which is freed when the last receiver lets go; the picture is not
  // copied per link.
  for (auto& link : links) link->SendData(shared);
}

// Life cycle.

int32_t VideoRenderPlugin::CreateGLContext() {
  return Sync(VR_HERE("CreateGLContext"), [this] {
    // Makes just the wrapper object. The native context follows in AttachGLContext, which refuses
    // to work without the wrapper.
    context_->gl_context = std::make_unique<TovaEAGLContext>();
    return 0;
  });
}

// Returns the native context, or null when CreateGLContext has not run or the queue has stopped.
// Running on the queue matters, because the thread that creates the context is the one that draws.
void* VideoRenderPlugin::AttachGLContext(int32_t) {
  void* native = nullptr;
  Sync(VR_HERE("AttachGLContext"), [&] {
    if (!context_->gl_context) return -1;
    context_->gl_context->Create(nullptr);
    native = context_->gl_context->GetNativeContext();
    return 0;
  });
  return native;
}

// The view arrives as an integer that holds the layer's address. A null window, or a call before
// CreateGLContext, is refused and leaves an existing window as it was.
int32_t VideoRenderPlugin::SetDisplayWindow(uint64_t view, int32_t display_view) {
  return Sync(VR_HERE("SetDisplayWindow"), [&] {
    auto* window = reinterpret_cast<plat::GLLayer*>(static_cast<uintptr_t>(view));
    VR_LOG(rtc::LS_DEBUG, "RenderSetDisplayWindowReq window %p", static_cast<void*>(window));
    if (!window || !context_->gl_context) return kRenderRefused;
    context_->display_view = display_view;
    VR_LOG(rtc::LS_DEBUG, "render window %p", static_cast<void*>(window));
    // A window set earlier is given up before the new surface is made, so there is at most one
    // display target.
    if (context_->display_target) context_->gl_context->DestroySurface(&context_->display_target);
    // The surface gets the output size known at this moment. A later SetOutputResolution changes
    // the canvas but not this surface.
    context_->display_target =
        context_->gl_context->CreateSurface(window, context_->output_width, context_->output_height);
    context_->gl_context->BindSurface(context_->display_target);
    return 0;
  });
}

// A null request is refused on the queue in the same way as a queue that no longer runs.
int32_t VideoRenderPlugin::Initial(std::shared_ptr<RenderInitReq> request) {
  return Sync(VR_HERE("Initial"), [&] { return request ? InnerInitial(*request) : kRenderRefused; });
}

// Builds the canvas, configures it and starts the looper. The state is set at the very end, so the
// methods that test Inited do nothing until the whole set-up is there.
int32_t VideoRenderPlugin::InnerInitial(const RenderInitReq& req) {
  if (context_->render_state.load() == RENDER_STATE_INITED) {
    // A second canvas and looper would leak the first ones.
    VR_LOG(rtc::LS_WARNING, "render already initialised");
    return 0;
  }
  // Examines the GL renderer before the canvas is built, so it needs the context to be current
  // already.
  GlUtil::DetectRendererQuirks();
  context_->canvas = std::make_unique<Canvas>(req.shared_gl_context);
  Canvas* canvas = context_->canvas.get();
  context_->output_width = req.width;
  context_->output_height = req.height;
  canvas->SetOutputSize(req.width, req.height);
  canvas->SetOutputFormat(static_cast<ImageFormat>(req.render_mode));
  context_->output_format = req.render_mode;
  VR_LOG(rtc::LS_INFO, "render init with output width=%d, height=%d, format=%d", req.width, req.height,
         req.render_mode);
  // The callback holds a bare this. That is enough because the context owns the canvas, and both
  // Destroy and the destructor end the canvas before the plugin is gone. The frame passed in
  // becomes the property of SendOutput.
  canvas->SetOutputCallback([this](lynx::VideoFrame* frame) { SendOutput(frame); });
  canvas->InitRender();
  // A filter set before Initial gets the native context here, ahead of the first view that uses
  // it.
  if (context_->custom_filter && context_->gl_context) {
    context_->custom_filter->Create(context_->gl_context->GetNativeContext());
  }
  PostOp(ViewOp(op_type::kFlipY, 3));
  // RenderOnce runs on this same queue, between frames and requests, so it needs no lock on the
  // context's state.
  looper_ = GetTaskQueue()->StartLooperTask(10, [this] { RenderOnce(); });
  context_->render_state.store(RENDER_STATE_INITED);
  return 0;
}

void VideoRenderPlugin::StopLooperForTesting() {
  Sync(VR_HERE("StopLooperForTesting"), [this] {
    // Stops the periodic RenderOnce while canvas and state stay as they are. Resetting the handle
    // makes a later Destroy skip its own stop.
    if (looper_) GetTaskQueue()->StopLooperTask(looper_);
    looper_.reset();
    return 0;
  });
}

// Undoes InnerInitial on the queue, so no frame can come between its steps. The window and the GL
// context stay; DestroyDisplayWindow and DetachGLContext release them.
int32_t VideoRenderPlugin::Destroy() {
  return Sync(VR_HERE("Destroy"), [this] {
    // First of all, while the GL context is still there for the canvas to release its objects in.
    context_->canvas.reset();
    ForgetViews();
    if (context_->custom_filter) context_->custom_filter->Destroy();
    context_->render_state.store(RENDER_STATE_UNINITED);
    // Back to drawing from frames, so that a next Initial does not start with a push image that
    // went with the canvas.
    context_->display_source = 2;
    if (looper_) GetTaskQueue()->StopLooperTask(looper_);
    looper_.reset();
    return 0;
  });
}

// Gives up the preview surface while drawing goes on: DisplayToWindow leaves out its part when
// there is no target.
int32_t VideoRenderPlugin::DestroyDisplayWindow() {
  return Sync(VR_HERE("DestroyDisplayWindow"), [this] {
    if (context_->gl_context) {
      if (context_->display_target) context_->gl_context->DestroySurface(&context_->display_target);
      // No surface remains bound after this, so nothing refers to the destroyed one.
      context_->gl_context->BindSurface(nullptr);
    }
    context_->display_target = nullptr;
    // The next window gets its own first-frame event.
    context_->first_frame_reported = false;
    VR_LOG(rtc::LS_WARNING, "render destroy display window");
    return 0;
  });
}

// Destroys the native context but keeps the wrapper, so AttachGLContext can create a new one
// without another CreateGLContext.
int32_t VideoRenderPlugin::DetachGLContext() {
  return Sync(VR_HERE("DetachGLContext"), [this] {
    if (context_->gl_context) context_->gl_context->Destroy();
    return 0;
  });
}

// Queries and settings.

int32_t VideoRenderPlugin::GetRenderFps() { return context_->render_fps.load(); }

// In milliseconds. Like the frame rate it is an atomic written by AddVideoFrame, so it can be read
// on other threads without waiting for the queue.
int64_t VideoRenderPlugin::GetAvgRenderCost() { return context_->avg_cost.load(); }

// Changes the flag without going through the queue, so it takes effect with the next picture that
// reads it. Many requests on the queue are ignored while it is 1.
int32_t VideoRenderPlugin::SetPushPaused(int32_t paused) {
  context_->push_paused.exchange(paused);
  return 0;
}

// Sets both intervals, so a correction that CheckFrameInterval made for the old rate is dropped.
// Zero and negative rates keep the old setting, though 0 is returned.
int32_t VideoRenderPlugin::SetFrameRate(int32_t fps) {
  if (fps <= 0) {
    VR_LOG(rtc::LS_WARNING, "set frame rate fps=%d refused", fps);
    return 0;
  }
  // Microseconds, rounded down: 30 fps gives 33333. A rate above a million gives 0, which
  // CheckFrameInterval takes as no limit.
  const int64_t interval = 1000000 / fps;
  context_->nominal_interval.store(interval);
  context_->current_interval.store(interval);
  VR_LOG(rtc::LS_INFO, "set frame rate fps=%d, frame_interval=%d", fps, static_cast<int>(interval));
  return 0;
}

// Keeps a running average in whole numbers. The rest of each division is carried into the next
// call, so rounding does not add up. With a window of 4, at least 4 samples and an average of 10,
// a cost of 15 gives 3 * 10 + 15 = 45, hence average 11 and remainder 1.
void VideoRenderPlugin::UpdateAverageCost(int64_t cost, int32_t window, int64_t* samples, int64_t* average,
                                          int64_t* remainder) {
  const int64_t n = *samples;
  // k is the weight of the old average. It is 0 for the first sample, which then becomes the
  // average itself, grows by one a sample and stays at window - 1.
  const int64_t k = n < window ? n : window - 1;
  const int64_t total = *remainder + k * *average + (window - k) * cost;
  *average = total / window;
  *remainder = total % window;
  *samples = n + 1;
}

// Returns 1 to hold a picture back and 0 to let it pass. A picture that passes late shortens the
// next wait, so the mean rate holds. With an interval of 40000 and the last picture at 100000,
// 130000 is held, 160000 passes 20000 late and the next wait is 20000, so 190000 passes as well.
int32_t VideoRenderPlugin::CheckFrameInterval(int64_t interval, int64_t now) {
  VideoRenderContext& c = *context_;
  // The first picture, an interval of 0 and a time that has not advanced skip the check: the
  // picture passes and becomes the new starting point.
  if (interval > 0 && 1 <= c.last_due && c.last_due < now) {
    const int64_t current = c.current_interval.load();
    // A gap exactly equal to the wait is still held. Nothing is stored in this case, so the gap
    // keeps growing until a picture passes.
    if (now - c.last_due <= current) return 1;
    int64_t next = interval - ((now - c.last_due) - current);
    // A delay longer than the interval can't be made up in one step, so the wait starts afresh at
    // the nominal interval.
    if (next < 0) next = c.nominal_interval.load();
    c.current_interval.store(next);
  }
  c.last_due = now;
  return 0;
}

// Media and messages.

int VideoRenderPlugin::DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) {
  // The cast gives null for null data and for anything but a video frame. These are refused here
  // and do not reach the consume counters.
  auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
  if (!frame) return kRenderRefused;
  return AddVideoFrame(frame);
}

// Acts on two encoder events and answers 0 to everything else, null included.
int VideoRenderPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg> msg) {
  VR_LOG(rtc::LS_DEBUG, "plugin a msg process");
  // The type tag and the class both have to match before the event's fields are read.
  auto* event = msg && msg->type == kPluginMsgExEvent ? dynamic_cast<ExEventMsg*>(msg.get()) : nullptr;
  if (!event) return 0;
  if (event->event_id == kEncoderWindowEvent) {
    VR_LOG(rtc::LS_WARNING, "receive encoder surface window update event, window=%lld",
           static_cast<long long>(event->value));
    if (event->value != 0) Sync(VR_HERE("SetOutputWindow"), [] { return 0; });
  } else if (event->event_id == kEncoderTypeEvent) {
    VR_LOG(rtc::LS_WARNING, "receive encoder update event, init_type=%d, real_type=%d",
           static_cast<int>(event->param0), static_cast<int>(event->param1));
    // The second parameter becomes the output format, through the same path and with the same
    // refusals as a direct SetImageFormat call.
    SetImageFormat(static_cast<int32_t>(event->param1));
  }
  return 0;
}

// Puts one frame into the view it belongs to and, for the main source, composes and sends a
// picture. Returns 0 also when the frame is dropped; the monitor and the picture counts tell the
// difference.
int32_t VideoRenderPlugin::AddVideoFrame(const std::shared_ptr<lynx::VideoFrame>& frame) {
  VideoRenderContext& c = *context_;
  const uint32_t data_type = frame->type;
  // Reports when it goes out of scope, so each return below is counted. The state becomes normal
  // on the last lines alone; an early return leaves the guard's initial state. The type is copied,
  // so the guard does not depend on the frame.
  ConsumeGuard guard([this, data_type](ConsumeState state) {
    if (auto& monitor = GetTaskQueue()->monitor()) monitor->IncIndexed(MonitorClassOf(data_type), state);
  });
  if (!Inited()) {
    VR_LOG(rtc::LS_WARNING, "add video frame=%p failure, invalid render status=UNITED",
           static_cast<void*>(frame.get()));
    CountPicture(PictureStage::kRender, PictureCause::kStop);
    return 0;
  }
  // This posts a task that updates the view, and the code below goes on with the same frame
  // without waiting for it.
  if (frame->is_texture_input_) UpdateTextureFrame(frame);
  auto found = c.mix_by_view.find(static_cast<int32_t>(frame->stream_id_));
  const MixFlowRecord* mix = found == c.mix_by_view.end() ? nullptr : &found->second;
  // The stream id is looked up as a view id. A frame without a mix record belongs to the camera
  // view.
  const int32_t target = mix ? mix->view_id : c.camera_view_id;
  const bool main = IsMainSource(mix);
  const int64_t start_ms = NowUs() / 1000;
  Canvas* canvas = c.canvas.get();
  // Read once, so the decision to hold the frame and the reason counted for it agree even if the
  // flag changes meanwhile.
  const bool paused = c.push_paused.load() == 1;
  // A picture that goes no further while the push is paused, or that comes
  // over the frame rate; the main source's are counted as shed.
  auto held_back = [&] {
    if (paused) {
      if (main) CountPicture(PictureStage::kRender, PictureCause::kPaused);
      return true;
    }
    // Limited to the main source, because the check moves the shared last_due; frames of a mixed
    // stream would use up the main source's turns. It goes by the frame's own time stamp and not
    // by the clock. Since it changes state, it is called once per frame, in whichever branch
    // applies.
    if (main && CheckFrameInterval(c.nominal_interval.load(), frame->pts_) == 1) {
      CountPicture(PictureStage::kRender, PictureCause::kFrameRate);
      return true;
    }
    return false;
  };
  if (IsTextureFormat(frame->format_) && frame->texture_id_ > 0) {
    if (held_back()) return 0;
    const float aspect =
        frame->height_ != 0 ? static_cast<float>(frame->width_) / static_cast<float>(frame->height_) : 0.0f;
    // The aspect is queued ahead of the texture, so the view knows the shape before it gets the
    // picture. 1280x720 gives about 1.78, and a height of 0 gives 0 instead of a division by zero.
    PostOp(ViewOp(op_type::kAspect, target, AspectPayload{aspect, 0.5f}));
    PostOp(ViewOp(op_type::kAdaptTexture, target, UintPayload{frame->texture_id_}));
  } else if (frame->size_ > 0 || frame->plane_sizes_[0] > 0 || frame->pixel_buffer_) {
    if (held_back()) return 0;
    // The operation that makes the target view may still be queued.
    canvas->RunPendingOperations();
    // The payload is a bare pointer to the frame, so the operation is handled at once, while the
    // caller still holds the frame. In the queue it could outlive it.
    auto op = ViewOp(op_type::kFrame, target, FramePayload{frame.get()});
    canvas->HandleOperation(op);
  }
  // Frames of a stream that is not the main source are only handed over.
  if (!main) return 0;
  if (c.display_source == 2) {
    const bool has_links = link_count() > 0;
    // 4 without links and 6 with them. The bit of value 2 is tested below to decide whether a
    // picture is produced for the push.
    const int32_t pass_mode = 4 + 2 * (has_links ? 1 : 0);
    canvas->prepareRender(frame->pts_);
    GLuint texture = 0;
    // Drawing goes to an off-screen texture from here until RestoreDisplayTarget; window and
    // output are both fed from it.
    canvas->BindDisplayTarget(&texture, false);
    const int drawn = canvas->DrawLayer(kPushImageLayer, frame->pts_, 0, 0, 1, 1, 0);
    // Nothing drawn on the push-image layer means that the normal picture is due: first the camera
    // in its rectangle, then the mixed streams over it.
    if (drawn <= 0) {
      canvas->DrawBaseLayer(frame->pts_, c.camera_rect[0], c.camera_rect[1], c.camera_rect[2], c.camera_rect[3]);
      for (const auto& [layer, record] : c.mix_by_layer) {
        canvas->DrawLayer(layer, frame->pts_, record.x, record.y, record.w, record.h, record.aspect);
      }
    }
    plat::GlFramePasses().drawn.fetch_add(1, std::memory_order_relaxed);
    canvas->SetDisplayViewPlain(drawn > 0);
    canvas->SetSourceViewPlain(drawn > 0);
    // With a display view chosen, the preview shows that stream alone, while the output below
    // still gets the whole picture.
    DisplayToWindow(pass_mode, c.display_view <= 0);
    if (pass_mode & 2) {
      canvas->RenderOutput(texture, frame->pts_, frame->capture_ms_);
    } else {
      // Shown in the preview only: no push takes it.
      CountPicture(PictureStage::kRender, PictureCause::kNotPushing);
    }
    canvas->RestoreDisplayTarget();
    CheckSnapshot(frame->pts_);
  } else {
    // The push shows its own image in place of the camera's pictures.
    CountPicture(PictureStage::kRender, PictureCause::kPaused);
  }
  if (c.display_source == 2) c.drawn_frames.fetch_add(1);
  ++c.window_frames;
  const int64_t now = NowUs() / 1000;
  const int64_t cost = now - start_ms;
  // The count is stored as it is and not scaled to a second: 31 frames in 1033 ms are reported as
  // 31. The average cost takes one sample per such period, the cost of the frame that closes it.
  if (now - c.window_start_ms > 1000) {
    c.render_fps.store(c.window_frames);
    c.window_start_ms = now;
    c.window_frames = 0;
    // The helper works on plain integers, so the atomic is loaded, changed and stored. That is
    // enough because this queue is the only writer.
    int64_t average = c.avg_cost.load();
    UpdateAverageCost(cost, c.sample_window, &c.cost_samples, &average, &c.cost_remainder);
    c.avg_cost.store(average);
  }
  VR_LOG(rtc::LS_DEBUG, "render st fps %d waste %lld ms", c.render_fps.load(), static_cast<long long>(cost));
  // Sent once per window, whether or not one is set at this moment; DestroyDisplayWindow clears
  // the flag.
  if (!c.first_frame_reported) {
    SendEvent(kRenderFirstFrameEvent);
    c.first_frame_reported = true;
  }
  guard.set_state(kConsumeStateNormal);
  return 0;
}

// Draws the composed picture, or one layer of it, into the window and presents it. It can be
// called without a window or during a pause, and then does nothing.
void VideoRenderPlugin::DisplayToWindow(int32_t pass_mode, bool whole) {
  VideoRenderContext& c = *context_;
  if (c.push_paused.load() == 1 || !c.display_target) return;
  c.gl_context->BindSurface(c.display_target);
  // Asking for the whole picture gives the end iterator, so it shares the branch for a view that
  // was not found.
  auto found = whole ? c.mix_by_view.end() : c.mix_by_view.find(c.display_view);
  if (found == c.mix_by_view.end()) {
    // The whole picture; also for a display view that has no stream.
    c.canvas->DrawDisplay();
  } else {
    // One layer need not cover the window, so the rest is made opaque black instead of showing
    // what was there before.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    c.canvas->DrawLayerToDisplay(found->second.layer_id, pass_mode, 0, 0, 1, 1, found->second.aspect);
  }
  c.gl_context->Present();
  plat::GlFramePasses().drawn.fetch_add(1, std::memory_order_relaxed);
  // Later drawing must not land in the window surface, so the canvas gets its own target back.
  c.canvas->RestoreDisplayTarget();
}

// Serves at most one due request per picture; if several are due, the next pictures take them in
// turn. Request times come from NowUs, so a frame's time stamp must be on that same scale, in
// microseconds, to be compared with them.
void VideoRenderPlugin::CheckSnapshot(int64_t pts) {
  VideoRenderContext& c = *context_;
  if (c.snapshot_times.empty() || *c.snapshot_times.begin() > pts) return;
  // Without a callback the request is still used up by the erase below, and so is one whose
  // snapshot has no data.
  if (c.snapshot_callback) {
    std::unique_ptr<lynx::VideoFrame> shot(c.canvas->CreateSnapshot(pts));
    if (shot && shot->data_) {
      auto image = std::make_shared<SnapshotImage>();
      image->width = shot->width_;
      image->height = shot->height_;
      image->stride = shot->strides_[0] > 0 ? shot->strides_[0] : shot->width_ * 4;
      // The rows are copied, so the image handed to the callback stays valid when the snapshot
      // frame is freed at the end of this block.
      image->rgba.assign(shot->data_, shot->data_ + static_cast<size_t>(image->stride) * image->height);
      c.snapshot_callback->OnSnapshot(std::move(image));
    }
  }
  c.snapshot_times.erase(c.snapshot_times.begin());
}

// Converts the push image into an I420 frame of the output size, which RenderOnce then copies for
// each picture, so the conversion is not repeated per picture.
void VideoRenderPlugin::MakePushFrame() {
  VideoRenderContext& c = *context_;
  const int w = c.output_width, h = c.output_height;
  // Cleared first, so a size that can't be used leaves no frame behind, not one of the old size.
  c.push_frame.reset();
  // The conversion writes an I420 picture of w * h * 3 / 2 bytes, which
  // only a frame of an even size holds.
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) return;
  // One luma plane and two chroma planes of half the width: 640x360 gives 640, 320, 320.
  const int strides[4] = {w, w / 2, w / 2, 0};
  auto frame = std::make_shared<lynx::VideoFrame>(w, h, strides, I420, NowUs(), 0);
  ImageMatrix matrix;
  matrix.src_width = c.push_image->stride;
  matrix.src_height = c.push_image->height;
  ImageMatrix::ToFourCC(ABGR, &matrix.mSrcPixFormat);
  matrix.SetOutput(w, h, I420, 1);
  matrix.SetCrop(0, 0, 0, matrix.src_width, matrix.src_height);
  if (matrix.Init() == 0) matrix.Process(c.push_image->pixels, frame->data_);
  matrix.Reset();
  c.push_frame = std::move(frame);
}

// The looper's step, which replaces incoming frames while a push image is on show. A paused push
// with pixels in memory is served by copying, with no GL work; otherwise the image layer is drawn
// by the canvas.
int32_t VideoRenderPlugin::RenderOnce() {
  VideoRenderContext& c = *context_;
  if (c.display_source != 1 || !Inited()) return 0;
  const int64_t now = NowUs();
  if (c.push_paused.load() == 1 && c.push_image) {
    // The converted frame is kept until the output size changes or InnerSetImage brings another
    // picture.
    if (!c.push_frame || c.push_frame->width_ != c.output_width || c.push_frame->height_ != c.output_height) {
      MakePushFrame();
    }
    if (!c.push_frame) return 0;
    if (CheckFrameInterval(c.nominal_interval.load(), now) == 1) return 0;
    const lynx::VideoFrame& src = *c.push_frame;
    // A copy is sent because receivers may hold their frame while the next one is made. If the
    // pool gives none, this turn is skipped.
    lynx::VideoFrame* copy = c.push_frame_pool.Take(src.width_, src.height_, src.strides_, src.format_, now);
    if (!copy) return 0;
    std::memcpy(copy->data_, src.data_, static_cast<size_t>(src.size_));
    // A picture of the render's own, in place of the camera's.
    CountPicture(PictureStage::kRender, PictureCause::kRepeated);
    SendOutput(copy);
    return 0;
  }
  const bool has_links = link_count() > 0;
  // At least 200000 microseconds between drawn pictures: a still image needs about five a second,
  // whatever frame rate is set.
  if (CheckFrameInterval(200000, now) == 1) return 0;
  Canvas* canvas = c.canvas.get();
  canvas->prepareRender(now);
  GLuint texture = 0;
  canvas->BindDisplayTarget(&texture, true);
  if (texture <= 0) return 0;
  canvas->DrawLayer(kPushImageLayer, now, 0, 0, 1, 1, 0);
  canvas->SetDisplayViewPlain(true);
  canvas->SetSourceViewPlain(true);
  if (has_links) {
    CountPicture(PictureStage::kRender, PictureCause::kRepeated);
    // The picture has no camera frame behind it, so its time is the present one.
    canvas->RenderOutput(texture, now, now);
  }
  canvas->RestoreDisplayTarget();
  // The whole picture is asked for, so the push image fills the preview even when a single stream
  // was chosen for display.
  DisplayToWindow(4 + 2 * (has_links ? 1 : 0), true);
  return 0;
}

// Requests.

int32_t VideoRenderPlugin::SetDisplayMode(int32_t mode) {
  VR_LOG(rtc::LS_INFO, "VideoRenderService set display mode %d", mode);
  return Sync(VR_HERE("SetDisplayMode"), [&] {
    // Before Initial there is no canvas to take the mode. It is not remembered, so it has to be
    // set again afterwards.
    if (Inited()) context_->canvas->SetDisplayMode(mode);
    return 0;
  });
}

// Passes the size to the canvas and keeps it for watermarks from memory, whose display copy is
// shaped by it. Before Initial the size is logged but not stored.
int32_t VideoRenderPlugin::ScreenSizeDoChange(int32_t width, int32_t height) {
  return Sync(VR_HERE("ScreenSizeDoChange"), [&] {
    if (Inited()) {
      context_->canvas->onChange(width, height);
      context_->screen_width = width;
      context_->screen_height = height;
    }
    VR_LOG(rtc::LS_INFO, "render screen size change width=%d, height=%d", width, height);
    return 0;
  });
}

// Flips the views with ids 1 and 3 in one step on the queue, so no picture shows one without the
// other. An ignored call returns 0, while SwitchOutputMirror answers kRenderRefused in the same
// case.
int32_t VideoRenderPlugin::SwitchPreviewMirror() {
  return Sync(VR_HERE("SwitchPreviewMirror"), [this] {
    VR_LOG(rtc::LS_WARNING, "RenderSwitchPreviewMirrorReq switch preview mirror");
    if (context_->push_paused.load() == 1 || !context_->canvas) {
      VR_LOG(rtc::LS_WARNING, "RenderSwitchPreviewMirrorReq ignore by state != RENDER_STATE_INITED");
      return 0;
    }
    PostOp(ViewOp(op_type::kFlipX, 1));
    PostOp(ViewOp(op_type::kFlipX, 3));
    return 0;
  });
}

// Flips view 2 alone and leaves the two views of the preview switch as they are.
int32_t VideoRenderPlugin::SwitchOutputMirror() {
  return Sync(VR_HERE("SwitchOutputMirror"), [this] {
    VR_LOG(rtc::LS_WARNING, "RenderSwitchOutputMirrorReq switch output mirror");
    if (context_->push_paused.load() == 1 || !context_->canvas) {
      VR_LOG(rtc::LS_WARNING, "RenderSwitchOutputMirrorReq ignore by state != RENDER_STATE_INITED");
      return kRenderRefused;
    }
    PostOp(ViewOp(op_type::kFlipX, 2));
    return 0;
  });
}

// Changes the size between two pictures, so none is drawn with half of it changed. RenderOnce
// notices the difference to its converted push frame and makes a new one. During a pause the
// request is ignored and not caught up on later.
int32_t VideoRenderPlugin::SetOutputResolution(int32_t width, int32_t height) {
  return Sync(VR_HERE("SetOutputResolution"), [&] {
    VR_LOG(rtc::LS_DEBUG, "RenderSetOutputResolution");
    if (context_->push_paused.load() == 1 || !context_->canvas) {
      VR_LOG(rtc::LS_DEBUG, "RenderSetOutputResolution ignore by state != RENDER_STATE_INITED");
      return 0;
    }
    context_->output_width = width;
    context_->output_height = height;
    context_->canvas->SetOutputSize(width, height);
    return 0;
  });
}

// Keeps the format in the context and in the canvas alike. It is also reached from the encoder
// event in PluginMsgProcess.
int32_t VideoRenderPlugin::SetImageFormat(int32_t format) {
  return Sync(VR_HERE("SetImageFormat"), [&] {
    VR_LOG(rtc::LS_INFO, "SetImageFormat");
    if (context_->push_paused.load() == 1 || !context_->canvas) {
      VR_LOG(rtc::LS_DEBUG, "SetImageFormat ignore by state != RENDER_STATE_INITED");
      return 0;
    }
    context_->output_format = format;
    context_->canvas->SetOutputFormat(static_cast<ImageFormat>(format));
    return 0;
  });
}

// Stores the filter and nothing more. InnerInitial creates its GL side and AddFrameView attaches
// it to the camera view, so it has to be set before both to take effect.
int32_t VideoRenderPlugin::SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter) {
  return Sync(VR_HERE("SetCustomBeauty"), [&] {
    context_->custom_filter = std::move(filter);
    return 0;
  });
}

// Replaced on the queue, where CheckSnapshot uses it, so the old callback is not called any more
// once this has returned. Null turns delivery off.
int32_t VideoRenderPlugin::SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) {
  return Sync(VR_HERE("SetSnapshotCallback"), [&] {
    context_->snapshot_callback = std::move(callback);
    return 0;
  });
}

// Makes the view that receives the frames without a mix record. Its id is written to view_id on
// the queue while the caller waits.
int32_t VideoRenderPlugin::AddFrameView(bool, bool player_view, int32_t* view_id) {
  return Sync(VR_HERE("AddFrameView"), [&] {
    VR_LOG(rtc::LS_DEBUG, "RenderAddFrameViewReq");
    if (context_->push_paused.load() == 1 || !context_->canvas) {
      VR_LOG(rtc::LS_WARNING, "RenderAddFrameViewReq ignore by state != RENDER_STATE_INITED");
      return kRenderRefused;
    }
    const int32_t id = NextViewId();
    // From here on camera frames go to the new view. A view made by an earlier call is not
    // destroyed by this.
    context_->camera_view_id = id;
    // The queue keeps its order, so the view is created before the operations below that refer to
    // it.
    PostOp(CreateOp(player_view ? op_type::kCreatePlayer : op_type::kCreateVideo, id, 0));
    if (context_->custom_filter) {
      PostOp(ViewOp(op_type::kFlipY, id));
      // The callback is stored with the view and holds the filter weakly, so SetCustomBeauty can
      // replace or clear the filter without the view keeping the old one alive.
      std::weak_ptr<CustomBeautyFilter> weak = context_->custom_filter;
      FilterCallbackPayload payload;
      payload.callback = [weak](int32_t texture, int32_t width, int32_t height, int64_t extra) {
        auto filter = weak.lock();
        // With the filter gone, the texture passes through unchanged.
        if (!filter) return texture;
        return static_cast<int32_t>(filter->Process(static_cast<uint32_t>(texture), width, height,
                                                    reinterpret_cast<void*>(static_cast<intptr_t>(extra))));
      };
      PostOp(ViewOp(op_type::kFilterCallback, id, std::move(payload)));
    }
    if (!player_view) PostOp(ViewOp(op_type::kFlipY, id));
    if (view_id) *view_id = id;
    // The period for the frame rate starts with the view, so the time before it does not count.
    context_->window_start_ms = NowUs() / 1000;
    return 0;
  });
}

// A texture name is valid only in the context that made it, so this runs on the queue, with the
// context attached. The name is 0 if none could be made.
int32_t VideoRenderPlugin::CreateTexture(int32_t format, int32_t* texture) {
  return Sync(VR_HERE("CreateTexture"), [&] {
    GLuint name = 0;
    glGenTextures(1, &name);
    GlUtil::CheckError("glGenTextures");
    if (texture) *texture = static_cast<int32_t>(name);
    glBindTexture(format == TEXTURE_OES ? GL_TEXTURE_EXTERNAL_OES : GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return 0;
  });
}

// Has to run on the queue for the same reason as CreateTexture. 0 is ignored, since it names no
// texture object.
int32_t VideoRenderPlugin::DestroyTexture(int32_t texture) {
  return Sync(VR_HERE("DestroyTexture"), [&] {
    if (texture != 0) {
      GLuint name = static_cast<GLuint>(texture);
      GlUtil::DeleteTextures(&name, 1);
      VR_LOG(rtc::LS_WARNING, "delete texture %u", name);
    }
    return 0;
  });
}

// The task shares the request, so the pixel blocks in it live until InnerSetImage has run. A null
// request is refused before anything is posted.
int32_t VideoRenderPlugin::SetImage(std::shared_ptr<RenderSetImageReq> request) {
  if (!request) return kRenderRefused;
  return Async(VR_HERE("SetImage"), [request](VideoRenderPlugin* self) { self->InnerSetImage(*request); });
}

// Replaces both push images at once: the old views go first, then a view is made for each image
// given. Nothing is shown yet; InnerDisplayPushImage decides that.
void VideoRenderPlugin::InnerSetImage(RenderSetImageReq& req) {
  VideoRenderContext& c = *context_;
  VR_LOG(rtc::LS_DEBUG, "RenderSetImageReq buffer width %d height %d  w %f h %f x %f y %f", req.width,
         req.height, static_cast<double>(req.w), static_cast<double>(req.h), static_cast<double>(req.x),
         static_cast<double>(req.y));
  if (!Inited()) {
    // The request frees the blocks it carries.
    VR_LOG(rtc::LS_DEBUG, "RenderSetImageReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  if (c.pause_image_view > 0) {
    PostOp(CreateOp(op_type::kDestroyView, c.pause_image_view, kPushImageLayer));
    c.push_image.reset();
    // The converted frame shows the old image, so it goes together with it.
    c.push_frame.reset();
    c.pause_image_view = -1;
  }
  if (c.poor_image_view > 0) {
    PostOp(CreateOp(op_type::kDestroyView, c.poor_image_view, kPushImageLayer));
    c.poor_image_view = -1;
  }
  c.canvas->SetLayerVisible(kPushImageLayer, false);
  // Pixels in memory are preferred to a path. A path that can't be read counts as no image, so a
  // request without a usable source just removes the old ones.
  const bool pause_given = req.pixels || (!req.path.empty() && access(req.path.c_str(), R_OK) == 0);
  const bool poor_given = req.poor_pixels || (!req.poor_path.empty() && access(req.poor_path.c_str(), R_OK) == 0);
  if (!pause_given && !poor_given) {
    VR_LOG(rtc::LS_DEBUG, "RenderSetImageReq null");
    return;
  }
  // The views are made at once, so that their new layer can be hidden until
  // DisplayPushImage shows it.
  if (pause_given) {
    c.pause_image_view = NextViewId();
    auto op = CreateOp(op_type::kCreateImage, c.pause_image_view, kPushImageLayer);
    c.canvas->HandleOperation(op);
  }
  if (poor_given) {
    c.poor_image_view = NextViewId();
    auto op = CreateOp(op_type::kCreateImage, c.poor_image_view, kPushImageLayer);
    c.canvas->HandleOperation(op);
  }
  c.canvas->SetLayerVisible(kPushImageLayer, false);
  if (pause_given) {
    // The operation takes its own copy of the pixels, so the request's block is still free to be
    // kept as push_image below.
    if (req.pixels) {
      PostOp(BitmapOp(c.pause_image_view, req.pixels, req.width, req.height, req.stride, req.x, req.y, req.w, req.h));
    } else {
      PostOp(PathOp(c.pause_image_view, req.path, req.x, req.y, req.w, req.h));
    }
  }
  if (poor_given) {
    if (req.poor_pixels) {
      PostOp(BitmapOp(c.poor_image_view, req.poor_pixels, req.poor_width, req.poor_height, req.poor_stride,
                      req.x, req.y, req.w, req.h));
    } else {
      PostOp(PathOp(c.poor_image_view, req.poor_path, req.x, req.y, req.w, req.h));
    }
  }
  // An image that came as a path leaves push_image empty, and RenderOnce then draws it through the
  // canvas also during a pause.
  if (req.pixels) {
    auto bitmap = std::make_shared<DrawBitmap>();
    bitmap->pixels = req.pixels;
    bitmap->releaser = [](uint8_t* p) { std::free(p); };
    bitmap->width = req.width;
    bitmap->height = req.height;
    bitmap->stride = req.stride;
    // The bitmap frees the block from now on. Clearing the pointer keeps the request from freeing
    // it a second time.
    req.pixels = nullptr;
    c.push_image = std::move(bitmap);
  }
  // The poor-network block goes with the request.
}

int32_t VideoRenderPlugin::DisplayPushImage(bool show, bool poor) {
  return Async(VR_HERE("DisplayPushImage"), [show, poor](VideoRenderPlugin* self) { self->InnerDisplayPushImage(show, poor); });
}

// Switches between the push image and the normal picture. show wins over poor: with both set the
// pause image appears, with poor alone the poor-network image, and with neither the camera comes
// back. If the image asked for was not set, the normal picture is shown too.
void VideoRenderPlugin::InnerDisplayPushImage(bool show, bool poor) {
  VideoRenderContext& c = *context_;
  if (!Inited()) {
    VR_LOG(rtc::LS_DEBUG, "RenderDisplayPushImageReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  Canvas* canvas = c.canvas.get();
  if ((show && c.pause_image_view > 0) || (!show && poor && c.poor_image_view > 0)) {
    canvas->SetLayerVisible(kPushImageLayer, true);
    // The watermark and add-on layers of the three passes are hidden, so the image stands alone.
    for (int layer : {2, 4, 6, 1, 3, 5}) canvas->SetLayerVisible(layer, false);
    c.display_source = 1;
    // Both images lie on one layer, so exactly one of them is enabled: the pause image for show,
    // the other one for poor without show.
    if (c.pause_image_view > 0) PostOp(ViewOp(op_type::kEnable, c.pause_image_view, UintPayload{show ? 1u : 0u}));
    if (c.poor_image_view > 0) {
      PostOp(ViewOp(op_type::kEnable, c.poor_image_view, UintPayload{(poor && !show) ? 1u : 0u}));
    }
  } else {
    canvas->SetLayerVisible(kPushImageLayer, false);
    for (int layer : {2, 4, 6, 1, 3, 5}) canvas->SetLayerVisible(layer, true);
    // AddVideoFrame draws again from the next frame on, and RenderOnce returns at its first test.
    c.display_source = 2;
  }
}

// Plans count snapshots, the first one for now. Three at 500 ms are due at now, now + 500000 and
// now + 1000000 microseconds; CheckSnapshot takes them as pictures reach those times. A count of 0
// or less plans nothing.
int32_t VideoRenderPlugin::Snapshot(int32_t count, int32_t interval_ms) {
  return Async(VR_HERE("Snapshot"), [count, interval_ms](VideoRenderPlugin* self) {
    const int64_t now = self->NowUs();
    // 64-bit offsets: long schedules do not overflow.
    for (int32_t i = 0; i < count; ++i) {
      self->context_->snapshot_times.insert(now + static_cast<int64_t>(interval_ms) * 1000 * i);
    }
  });
}

// The records of views that went with the canvas: mixed streams (and the
// main source with them) and add-ons.
void VideoRenderPlugin::ForgetViews() {
  VideoRenderContext& c = *context_;
  c.mix_by_view.clear();
  c.mix_by_layer.clear();
  // The camera is the main source again. Without this, mode 2 would wait for a view that is gone
  // and camera frames would no longer be drawn.
  c.main_view_id = -1;
  c.main_source_mode = 0;
  c.adon_display_views.clear();
  c.adon_output_animations.clear();
  c.adon_display_animations.clear();
  c.adon_snapshot_views.clear();
  c.adon_snapshot_animations.clear();
  c.adon_configs.clear();
}

// Main source.

bool VideoRenderPlugin::IsMainSource(const MixFlowRecord* mix) const {
  // Mode 0 takes the camera, whose frames have no mix record. Mode 2 takes the one mixed stream
  // whose view is main_view_id. With another value each source counts as main.
  switch (context_->main_source_mode) {
    case 0:
      return mix == nullptr;
    case 2:
      return mix != nullptr && mix->view_id == context_->main_view_id;
    default:
      return true;
  }
}

// The height, as a share of the output, that keeps a stream's shape at width w. In a 1280x720
// output a 640x480 stream at w 0.5 is 640 pixels wide, needs 480 pixels of height and gets 480 /
// 720, about 0.667. Without a stream width or an output size the given h stays.
float VideoRenderPlugin::ShapedHeight(int32_t width, int32_t height, float w, float h) const {
  const VideoRenderContext& c = *context_;
  if (width < 1 || c.output_width * c.output_height <= 0) return h;
  return static_cast<float>(c.output_width) * w * static_cast<float>(height) /
         (static_cast<float>(width) * static_cast<float>(c.output_height));
}

// Watermarks.

int32_t VideoRenderPlugin::AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request) {
  // The request is shared with the task, so its path stays valid after the caller returns.
  if (!request) return kRenderRefused;
  return Async(VR_HERE("AddWatermark"), [request](VideoRenderPlugin* self) { self->InnerAddWatermark(*request); });
}

// Puts the same image file on three views, one for each of the output, display and snapshot
// passes, as each pass draws its own layer. State and path are tested before the first id is
// taken, so a refused request leaves nothing behind.
void VideoRenderPlugin::InnerAddWatermark(const RenderAddWatermarkReq& req) {
  VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq path %s w %f h %f x %f y %f", req.path.c_str(),
         static_cast<double>(req.w), static_cast<double>(req.h), static_cast<double>(req.x),
         static_cast<double>(req.y));
  if (!Inited()) {
    VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  if (!Readable(req.path)) {
    VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq watermark path %s not exits", req.path.c_str());
    return;
  }
  for (int32_t layer : kWatermarkLayers) {
    const int32_t id = NextViewId();
    const bool snapshot = layer == 6;
    PostOp(CreateOp(op_type::kCreateImage, id, layer));
    // The snapshot pass is turned top to bottom against the others, so its copy is flipped and its
    // position mirrored: y 0.25 becomes 0.75.
    PostOp(PathOp(id, req.path, req.x, snapshot ? 1.0f - req.y : req.y, req.w, req.h, snapshot));
    if (layer == 2) {
      VR_LOG(rtc::LS_WARNING, "00 x = %f, y = %f, w = %f, h = %f", static_cast<double>(req.x),
             static_cast<double>(req.y), static_cast<double>(req.w), static_cast<double>(req.h));
    }
  }
}

int32_t VideoRenderPlugin::AddWatermarkByBuffer(std::shared_ptr<RenderAddWatermarkByBufferReq> request) {
  if (!request) return kRenderRefused;
  return Async(VR_HERE("AddWatermarkByBuffer"),
               [request](VideoRenderPlugin* self) { self->InnerAddWatermarkByBuffer(*request); });
}

// The variant for pixels in memory. Beyond what the path variant does, it checks the sizes it is
// given and corrects the height for the preview.
void VideoRenderPlugin::InnerAddWatermarkByBuffer(RenderAddWatermarkByBufferReq& req) {
  VideoRenderContext& c = *context_;
  VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq buffer width %d height %d  w %f h %f x %f y %f", req.width,
         req.height, static_cast<double>(req.w), static_cast<double>(req.h), static_cast<double>(req.x),
         static_cast<double>(req.y));
  // A refused request frees its block with it.
  if (!Inited()) {
    VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  if (!req.pixels) {
    VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq watermark null");
    return;
  }
  constexpr int32_t kMaxSide = static_cast<int32_t>(PngReader::kMaxSide);
  // The stride counts pixels and must cover the width, because BitmapOp reads a full width from
  // each row. The upper limits bound what the three copies can allocate.
  if (req.width <= 0 || req.height <= 0 || req.stride < req.width || req.width > kMaxSide ||
      req.height > kMaxSide || req.stride > 4 * kMaxSide) {
    VR_LOG(rtc::LS_WARNING, "RenderAddWatermarkReq watermark size %dx%d stride %d refused", req.width, req.height,
           req.stride);
    return;
  }
  // The display copy keeps its shape on a screen of another aspect.
  float display_h = req.h;
  // The products are formed in 64 bits, so large sizes do not overflow. If either is 0, the size
  // is not known and the height stays as requested.
  const int64_t screen = static_cast<int64_t>(c.screen_width) * c.screen_height;
  const int64_t output = static_cast<int64_t>(c.output_width) * c.output_height;
  if (screen > 0 && output > 0) {
    // With a 720x1280 output on a 1080x2160 screen the factor is 1382400 / 1555200, about 0.889,
    // so a height of 0.1 becomes 0.0889. Equal aspects give 1.
    display_h = req.h * static_cast<float>(static_cast<int64_t>(c.screen_width) * c.output_height) /
                static_cast<float>(static_cast<int64_t>(c.output_width) * c.screen_height);
  }
  for (int32_t layer : kWatermarkLayers) {
    const int32_t id = NextViewId();
    const bool snapshot = layer == 6;
    PostOp(CreateOp(op_type::kCreateImage, id, layer));
    PostOp(BitmapOp(id, req.pixels, req.width, req.height, req.stride, req.x, snapshot ? 1.0f - req.y : req.y,
                    req.w, layer == 4 ? display_h : req.h, 0x21, snapshot));
  }
  // The three operations hold copies by now, so the block is freed at once, and the cleared
  // pointer keeps the request from doing it again.
  std::free(req.pixels);
  req.pixels = nullptr;
}

// Shows or hides the watermark layers of the three passes together; add-ons have layers of their
// own and are not touched.
int32_t VideoRenderPlugin::SetWaterMarkVisible(bool visible) {
  return Async(VR_HERE("SetWaterMarkVisible"), [visible](VideoRenderPlugin* self) {
    VR_LOG(rtc::LS_WARNING, "RenderWaterMarkVisibleReq");
    if (!self->Inited()) {
      VR_LOG(rtc::LS_WARNING, "RenderWaterMarkVisibleReq ignore by state != RENDER_STATE_INITED");
      return;
    }
    for (int32_t layer : kWatermarkLayers) self->context_->canvas->SetLayerVisible(layer, visible);
  });
}

// Add-ons.

int32_t VideoRenderPlugin::AddDynamicAdons(std::shared_ptr<RenderAddDynamicAdonsReq> request, int32_t* id) {
  // Set before anything can fail, so the caller finds -1 after a null request and also when the
  // queue no longer runs the task.
  if (id) *id = -1;
  if (!request) return kRenderRefused;
  return Sync(VR_HERE("AddDynamicAdons"), [&] { return InnerAddDynamicAdons(*request, id); });
}

// Makes one add-on out of three views and three looping animations, one pair for each pass. The id
// handed back is that of the output view. A missing canvas or directory gives 0 with the id at -1,
// and a configuration that can't be parsed gives -1.
int32_t VideoRenderPlugin::InnerAddDynamicAdons(const RenderAddDynamicAdonsReq& req, int32_t* id) {
  VideoRenderContext& c = *context_;
  VR_LOG(rtc::LS_WARNING, "RenderAddDynamicAdonsReq path %s", req.path.c_str());
  if (id) *id = -1;
  if (!Inited() || !Readable(req.path) || !IsDirectory(req.path)) {
    VR_LOG(rtc::LS_WARNING, "RenderAddDynamicAdonsReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  std::unique_ptr<AdonsConfig> config = ParseAdonsConfig(req.path.c_str());
  if (!config) return -1;
  const int32_t views[3] = {NextViewId(), NextViewId(), NextViewId()};  // output, display, snapshot
  const int32_t adon = views[0];
  // The views are queued before their animations, which name them.
  for (int i = 0; i < 3; ++i) PostOp(CreateOp(op_type::kCreateImage, views[i], kAdonLayers[i]));
  // Three ids in a row, in the order of the views; InnerRemoveDynamicAdons needs them to cancel
  // the animations.
  const int32_t animations[3] = {c.next_animation_id + 1, c.next_animation_id + 2, c.next_animation_id + 3};
  c.next_animation_id += 3;
  // The add-on keeps its own shape in the output picture.
  float h = req.h;
  if (config->w * config->h > 0 && c.output_width * c.output_height > 0) {
    // In a 1280x720 output an add-on of 200x100 at width 0.25 is 320 pixels wide, so it gets 160
    // pixels of height, about 0.222. The height asked for counts only while one of the sizes is
    // unknown.
    h = req.w * static_cast<float>(c.output_width) * config->h / (static_cast<float>(c.output_height) * config->w);
  }
  std::vector<TimeSection> sections;
  sections.reserve(config->sections.size());
  // The sections are translated once and copied into each of the three payloads.
  for (const AdonsTimeSection& s : config->sections) sections.push_back({s.begin, s.end, s.shrink, s.min, s.max});
  for (int i = 0; i < 3; ++i) {
    const bool snapshot = i == 2;
    FramesPayload p;
    p.animation.repeat = Animation::kLoop;
    p.animation.easing = 1;  // linear: the pictures follow the clock
    p.cache_mode = -1;
    p.natural_duration = config->du;
    p.paths = config->picture_paths;
    p.pictures = config->frame_pictures;
    p.start_times = config->frame_times;
    p.sections = sections;
    p.pos[0] = req.x;
    p.pos[1] = snapshot ? 1.0f - req.y : req.y;
    p.size[0] = req.w;
    p.size[1] = h;
    p.size[2] = 1.0f;
    // A half turn swaps top with bottom and also left with right. The inverted mirror below undoes
    // the second part, so the snapshot copy ends up turned top to bottom only, matching its
    // mirrored y.
    p.angle = static_cast<float>(req.rotation) + (snapshot ? kPi : 0.0f);
    p.axis[2] = 1.0f;
    p.mirror = snapshot ? !req.flip : req.flip;
    auto op = std::make_unique<RenderOperation>(op_type::kFramesAnimation, views[i], std::move(p));
    // For this operation object_id is the animation and the view goes to the constructor, as in
    // the cancel operation later.
    op->object_id = animations[i];
    op->layer_id = kAdonLayers[i];
    op->start = req.start_time;
    op->duration = config->du;
    PostOp(std::move(op));
  }
  c.adon_output_animations[adon] = animations[0];
  // The display and snapshot animations are filed under their own view ids, the output animation
  // under the add-on's id. Removal therefore goes from the add-on to its view and from there to
  // the animation.
  c.adon_display_animations[views[1]] = animations[1];
  c.adon_display_views[adon] = views[1];
  c.adon_snapshot_animations[views[2]] = animations[2];
  c.adon_snapshot_views[adon] = views[2];
  // The configuration stays with the add-on until it is removed. The local pointer is empty after
  // this, so the values needed from it were read above.
  c.adon_configs[adon] = std::move(config);
  if (id) *id = adon;
  return 0;
}

int32_t VideoRenderPlugin::RemoveDynamicAdons(int32_t id) {
  return Async(VR_HERE("RemoveDynamicAdons"), [id](VideoRenderPlugin* self) { self->InnerRemoveDynamicAdons(id); });
}

// Takes the three parts down again: animations first, then views, then the records. It works
// without Inited, as long as there is a canvas.
void VideoRenderPlugin::InnerRemoveDynamicAdons(int32_t id) {
  VideoRenderContext& c = *context_;
  if (!c.canvas) return;
  // Each cancel names its view, so that the canvas stops the animation at once.
  auto cancel = [this](int32_t animation, int32_t view, int32_t layer) {
    auto op = std::make_unique<RenderOperation>(op_type::kCancelViewAnimation, view);
    op->object_id = animation;
    op->layer_id = layer;
    PostOp(std::move(op));
  };
  auto display = c.adon_display_views.find(id);
  auto snapshot = c.adon_snapshot_views.find(id);
  // 0 stands for no such view, and the steps for that pass are then left out. The ids are copied
  // out here, so the records can be erased last.
  const int32_t display_view = display == c.adon_display_views.end() ? 0 : display->second;
  const int32_t snapshot_view = snapshot == c.adon_snapshot_views.end() ? 0 : snapshot->second;
  if (auto it = c.adon_output_animations.find(id); it != c.adon_output_animations.end()) {
    cancel(it->second, id, kAdonLayers[0]);
    c.adon_output_animations.erase(it);
  }
  if (auto it = c.adon_display_animations.find(display_view); display_view && it != c.adon_display_animations.end()) {
    cancel(it->second, display_view, kAdonLayers[1]);
    c.adon_display_animations.erase(it);
  }
  if (auto it = c.adon_snapshot_animations.find(snapshot_view);
      snapshot_view && it != c.adon_snapshot_animations.end()) {
    cancel(it->second, snapshot_view, kAdonLayers[2]);
    c.adon_snapshot_animations.erase(it);
  }
  // Queued after the cancels, so no animation is still running on a view when it is destroyed.
  PostOp(CreateOp(op_type::kDestroyView, id, kAdonLayers[0]));
  if (display_view) PostOp(CreateOp(op_type::kDestroyView, display_view, kAdonLayers[1]));
  if (snapshot_view) PostOp(CreateOp(op_type::kDestroyView, snapshot_view, kAdonLayers[2]));
  if (display != c.adon_display_views.end()) c.adon_display_views.erase(display);
  if (snapshot != c.adon_snapshot_views.end()) c.adon_snapshot_views.erase(snapshot);
  c.adon_configs.erase(id);
}

// Mixed streams.

int32_t VideoRenderPlugin::CreateRenderMixFlowView(const RenderMixFlowReq& request, int32_t* view_id) {
  // As with add-ons, the id is -1 from the start and the caller finds a real one only after
  // success.
  if (view_id) *view_id = -1;
  return Sync(VR_HERE("CreateRenderMixFlowView"), [&] { return InnerCreateMixFlowView(request, view_id); });
}

// Makes the view of one mixed stream and works out where it is drawn. Frames whose stream id
// equals the returned view id go to it.
int32_t VideoRenderPlugin::InnerCreateMixFlowView(const RenderMixFlowReq& req, int32_t* view_id) {
  VideoRenderContext& c = *context_;
  if (view_id) *view_id = -1;
  VR_LOG(rtc::LS_WARNING, "RenderMixFlowReq");
  if (!Inited()) {
    VR_LOG(rtc::LS_WARNING, "CreateRenderMixFlowViewReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  const int32_t id = NextViewId();
  // Each stream gets a layer of its own, and a layer number is not used again after the stream has
  // gone.
  const int32_t layer = c.next_mix_layer_id++;
  auto create = CreateOp(IsTextureFormat(req.format) ? op_type::kCreateAdapt : op_type::kCreateVideo, id, layer);
  // Handled at once and not queued, so the view is there for the preview setting that follows and
  // for the first frame.
  c.canvas->HandleOperation(create);
  if (req.format == TEXTURE_2D) {
    auto preview = ViewOp(op_type::kAdaptPreview, id, UintPayload{1});
    c.canvas->HandleOperation(preview);
  }
  // Frame pictures come top row first and are turned over once, as on the
  // camera's video view; textures hold their top row at t = 1 already.
  if (!IsTextureFormat(req.format)) PostOp(ViewOp(op_type::kFlipY, id));
  // The stream takes over from the camera: from now on its frames trigger the drawing. A later
  // stream with this flag replaces it.
  if (req.main) {
    c.main_view_id = id;
    c.main_source_mode = 2;
  }
  if (view_id) *view_id = id;
  float w = req.w, h = req.h;
  const bool output_known = c.output_width * c.output_height > 0;
  // One side of the rectangle follows from the other, to keep the stream's shape. In a 1280x720
  // output, 360x640 with adjust and w 0.25 is 320 pixels wide and about 569 high, so h is 0.79.
  // Without adjust the height stays: h 0.5 is 360 pixels, 202.5 wide, so w is about 0.158.
  if (req.width > 0 && req.adjust && output_known) {
    h = static_cast<float>(req.height) * static_cast<float>(c.output_width) * req.w /
        (static_cast<float>(c.output_height) * static_cast<float>(req.width));
  } else if (req.height > 0 && !req.adjust && output_known) {
    w = static_cast<float>(req.width) * static_cast<float>(c.output_height) * req.h /
        (static_cast<float>(c.output_width) * static_cast<float>(req.height));
  }
  MixFlowRecord record;
  record.view_id = id;
  record.layer_id = layer;
  record.format = req.format;
  record.width = req.width;
  record.height = req.height;
  record.x = req.x;
  // Requests measure y from the top and the canvas from the bottom, so the lower edge is stored: y
  // 0.1 with h 0.3 gives 0.6. It has to use the corrected height.
  record.y = 1.0f - req.y - h;
  record.w = w;
  record.h = h;
  record.value = req.value;
  record.aspect = req.aspect;
  // Two separate copies: this one is found by view when a frame arrives, the other is walked by
  // layer when the picture is composed.
  c.mix_by_view[id] = record;
  c.mix_by_layer[layer] = record;
  return 0;
}

// Moves a stream in the composed picture. The new height is worked out from the width by the
// stream's shape, so h matters only when that shape or the output size is unknown. An unknown view
// gives -1.
int32_t VideoRenderPlugin::MixFlowPosChange(int32_t view_id, float x, float y, float w, float h) {
  return Sync(VR_HERE("MixFlowPosChange"), [&] {
    VideoRenderContext& c = *context_;
    // View 0 stands for the camera, whose rectangle is taken as given, apart from turning y over.
    if (view_id == 0) {
      c.camera_rect[0] = x;
      c.camera_rect[1] = 1.0f - y - h;
      c.camera_rect[2] = w;
      c.camera_rect[3] = h;
      return 0;
    }
    // The composed picture is drawn from the records by layer, so this is the copy that moves.
    // They are keyed by layer, hence the search for the view.
    for (auto& [layer, record] : c.mix_by_layer) {
      if (record.view_id != view_id) continue;
      const float shaped = ShapedHeight(record.width, record.height, w, h);
      record.x = x;
      record.y = 1.0f - y - shaped;
      record.w = w;
      record.h = shaped;
      return 0;
    }
    return -1;
  });
}

// Sets visibility and rectangle in one step, so a stream does not appear at its old place first.
// Unknown views are ignored with 0.
int32_t VideoRenderPlugin::MixFlowVisible(const MixFlowVisibility& visibility) {
  return Sync(VR_HERE("MixFlowVisible"), [&] {
    VideoRenderContext& c = *context_;
    auto found = c.mix_by_view.find(visibility.view_id);
    if (!Inited() || found == c.mix_by_view.end()) return 0;
    MixFlowRecord& record = found->second;
    c.canvas->SetLayerVisible(record.layer_id, visibility.visible);
    const float shaped = ShapedHeight(record.width, record.height, visibility.w, visibility.h);
    // Both copies are changed, so the lookup by view and the drawing by layer agree.
    for (MixFlowRecord* copy : {&record, &c.mix_by_layer[record.layer_id]}) {
      copy->x = visibility.x;
      copy->y = 1.0f - visibility.y - shaped;
      copy->w = visibility.w;
      copy->h = shaped;
    }
    // A hidden main stream gives its role back to the camera, so that pictures go on. Showing it
    // again later does not return the role.
    if (!visibility.visible && c.main_view_id == visibility.view_id) {
      c.main_view_id = 0;
      c.main_source_mode = 0;
    }
    return 0;
  });
}

// Ids below 1 mean the camera view. The operation is handled at once, so the next picture already
// shows it.
int32_t VideoRenderPlugin::MixFlowMirror(int32_t view_id) {
  return Sync(VR_HERE("MixFlowMirror"), [&] {
    VideoRenderContext& c = *context_;
    if (!c.canvas) return 0;
    auto op = ViewOp(op_type::kFlipX, view_id < 1 ? c.camera_view_id : view_id);
    c.canvas->HandleOperation(op);
    return 0;
  });
}

// Removes the view and both of its records. Later frames with this stream id find no record and
// are treated as camera frames.
int32_t VideoRenderPlugin::DestroyRenderMixFlowView(int32_t view_id) {
  return Sync(VR_HERE("DestroyRenderMixFlowView"), [&] {
    VideoRenderContext& c = *context_;
    auto found = c.mix_by_view.find(view_id);
    if (!Inited() || found == c.mix_by_view.end()) return 0;
    // Copied out before the erase below, which makes the iterator invalid.
    const int32_t layer = found->second.layer_id;
    PostOp(CreateOp(op_type::kDestroyView, view_id, layer));
    c.mix_by_view.erase(found);
    c.mix_by_layer.erase(layer);
    // If the stream was the main source, the camera takes over again.
    if (c.main_view_id == view_id) {
      c.main_view_id = -1;
      c.main_source_mode = 0;
    }
    return 0;
  });
}

// Texture frames.

int32_t VideoRenderPlugin::UpdateTextureFrame(std::shared_ptr<lynx::VideoFrame> frame) {
  // The task owns a reference to the frame, so its texture id stays readable until the task has
  // run, even when the sender has let go.
  return Async(VR_HERE("UpdateTextureFrame"),
               [frame = std::move(frame)](VideoRenderPlugin* self) { self->InnerUpdateTextureFrame(frame); });
}

// Hands a texture frame to its view without drawing a picture; the drawing happens in
// AddVideoFrame. The operations are handled at once, in the order shape, preview setting, texture.
void VideoRenderPlugin::InnerUpdateTextureFrame(const std::shared_ptr<lynx::VideoFrame>& frame) {
  VideoRenderContext& c = *context_;
  if (c.render_state.load() == RENDER_STATE_UNINITED || !c.canvas) {
    VR_LOG(rtc::LS_DEBUG, "AddVideoFrameReq ignore frame");
    return;
  }
  // A missing frame is reported as an event, but only once the render is running; before that it
  // is just logged.
  if (!frame) {
    SendEvent(kRenderTextureNoFrameEvent);
    return;
  }
  // Frames with pixels in memory are not for this path. During a pause the view keeps the texture
  // it has.
  if (!IsTextureFormat(frame->format_) || c.push_paused.load() != 0) return;
  auto found = c.mix_by_view.find(static_cast<int32_t>(frame->stream_id_));
  // The same choice of view as in AddVideoFrame, made anew because streams may have changed since
  // the task was posted.
  const int32_t target = found == c.mix_by_view.end() ? c.camera_view_id : found->second.view_id;
  const float aspect = frame->height_ != 0 ? static_cast<float>(frame->width_) / static_cast<float>(frame->height_) : 0;
  auto op = ViewOp(op_type::kAspect, target, AspectPayload{aspect, 0.5f});
  c.canvas->HandleOperation(op);
  if (frame->format_ == TEXTURE_2D) {
    op = ViewOp(op_type::kAdaptPreview, target, UintPayload{1});
    c.canvas->HandleOperation(op);
  }
  op = ViewOp(op_type::kAdaptTexture, target, UintPayload{frame->texture_id_});
  c.canvas->HandleOperation(op);
}

}  // namespace avcore
