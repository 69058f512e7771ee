/*
 * Drives a camera through a set of states and passes its pictures to the linked plugins.
 * CaptureInit creates and configures the camera; start, pause, resume and stop then move the
 * status, and CaptureDestory returns it to the uninitialised state. Camera frames enter through
 * OnFrame, which copies the pixels, while DataProcess takes over frames handed in by another
 * source; both update the rate in CountFrame and end in SendToLinks. Control calls and frame
 * callbacks share the context, whose status decides whether a frame goes on, and the link list has
 * its own mutex.
 */
#include "video/capture/capture_video_plugin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "foundation/consume_guard.h"
#include "foundation/micro_core.h"
#include "foundation/picture_ledger.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/time_now.h"

#define VC_LOG(sev, ...) LogPrintf(sev, "VideoCapture", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

const std::map<int32_t, const char*>& StatusNames() {
  static const std::map<int32_t, const char*> names = {
      {0, "UNINIT"},  {1, "INITED"}, {2, "BEFORE_START"}, {3, "STARTED"},       {4, "BEFORE_PAUSE"},
      {5, "PAUSED"},  {6, "BEFORE_STOP"}, {7, "STOPPED"}, {8, "BEFORE_DESTROY"}};
  return names;
}

// Maps the camera's type number, used as the index, to an ImageFormat value; -1 marks a type that
// is refused. Type 0 gives 5 and type 9 gives 1, while types 8 and 10 both give 3. A change in
// either numbering has to be carried over here.
constexpr int32_t kTypeTable[22] = {5, 8, 7, -1, -1, 6, -1, 4, 3, 1, 3,
                                    2, -1, -1, -1, -1, 15, -1, 14, -1, -1, 13};

}  // namespace

const char* CaptureStatusName(int32_t status) {
  auto it = StatusNames().find(status);
  return it == StatusNames().end() ? "UNKNOWN_STATUS" : it->second;
}

int32_t ConvertCaptureFrameType(int32_t type) {
  // A negative type turns into a huge unsigned index, so the single comparison below covers both
  // ends of the table.
  const uint32_t index = static_cast<uint32_t>(type);
  return index < 22 ? kTypeTable[index] : -1;
}

// Replaces some requested sizes with larger ones and passes the rest through. The 540/544 test
// comes first and width is tested before height, which decides the orientation: 540x960 gives
// 720x1280, 960x540 gives 1280x720, 640x360 gives 640x480 and 320x180 gives 352x288. A size such
// as 1280x720 is returned as it is. Both output pointers must be valid.
void SnapCaptureSize(int32_t w, int32_t h, int32_t* ow, int32_t* oh) {
  if (w == 544 || w == 540) {
    *ow = 720, *oh = 1280;
  } else if (h == 540 || h == 544) {
    *ow = 1280, *oh = 720;
  } else if (w == 360 || w == 368 || h == 360 || h == 368) {
    if (w == 368 || w == 360) {
      *ow = 480, *oh = 640;
    } else {
      *ow = 640, *oh = 480;
    }
  } else if (w == 180 || w == 192 || h == 180 || h == 192) {
    if (w == 192 || w == 180) {
      *ow = 288, *oh = 352;
    } else {
      *ow = 352, *oh = 288;
    }
  } else {
    *ow = w, *oh = h;
  }
}

CaptureVideoPlugin::CaptureVideoPlugin(MicroCoreHandler* owner, uint32_t id)
    : CaptureVideoPlugin(owner, id, &avbase::VideoCaptureInterface::Create) {}

// The context exists from construction on, so the other methods use it without a null check. An
// empty factory is accepted here and ends as a failed open in CaptureInit.
CaptureVideoPlugin::CaptureVideoPlugin(MicroCoreHandler* owner, uint32_t id, CaptureFactory factory)
    : CaptureVideoPluginInterface(owner, id, kCaptureVideoPluginName.name, kCaptureVideoPluginName.tag,
                                  nullptr, SerialTaskQueue::kOwnThread),
      context_(std::make_shared<CaptureVideoContext>()),
      factory_(std::move(factory)) {}

// The camera's callback is not removed here; CaptureDestory does that, so it has to run before the
// plugin goes away.
CaptureVideoPlugin::~CaptureVideoPlugin() {
  std::lock_guard<std::mutex> lock(links_mu_);
  links_.clear();
  context_.reset();
}

int CaptureVideoPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg>) { return 0; }

int CaptureVideoPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  if (!link) return 0;
  std::lock_guard<std::mutex> lock(links_mu_);
  links_.push_back(std::move(link));
  return 0;
}

// Waits for a send in progress, because SendToLinks holds the same mutex. One matching entry is
// removed, and an unknown link is ignored.
int CaptureVideoPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  std::lock_guard<std::mutex> lock(links_mu_);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (*it == link) {
      links_.erase(it);
      break;
    }
  }
  return 0;
}

int CaptureVideoPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int CaptureVideoPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

void CaptureVideoPlugin::SendOpenFailed(uint32_t code) {
  if (owner()) {
    owner()->SendExternMsg(std::make_shared<ExEventMsg>(kCaptureOpenFailed, code, 0, 0, 0, 0, 0, "", ""));
  }
}

int32_t CaptureVideoPlugin::CaptureInit(std::shared_ptr<CaptureInitReq> p) {
  CaptureVideoContext& c = *context_;
  // A second init while the camera is set up changes nothing and returns 0, even with a null
  // request, since the request is checked afterwards. CaptureDestory keeps the camera pointer but
  // resets the status, so a new init gets past this test.
  if (c.status.load() != kCaptureUninit && c.capture.load()) {
    VC_LOG(4, "CaptureInit() return invalid state");
    return 0;
  }
  if (!p) {
    VC_LOG(4, "CaptureInit() return invalid param");
    return -2;
  }
  avbase::VideoCaptureInterface* capture = factory_ ? factory_(0) : nullptr;
  // Stored before the null check, so after a failed creation the context holds null rather than an
  // earlier camera.
  c.capture = capture;
  if (!capture) {
    VC_LOG(4, "video capture init error result=%d", -1);
    SendOpenFailed(0);
    return kCaptureOpenFailed;
  }
  // Set before InitCapture, so errors raised during initialisation can already reach
  // OnCaptureError.
  capture->SetCallBack(this);
  avbase::VideoCaptureConfig config;
  config.camera = p->camera;
  config.autoFocus = p->auto_focus;
  config.torch = p->torch;
  config.zoom = 1.0f;
  SnapCaptureSize(p->width, p->height, &config.width, &config.height);
  config.fps = p->fps;
  // Orientation 1 becomes 270 degrees, 2 becomes 90, and other values 0.
  config.rotation = p->orientation == 1 ? 270 : (p->orientation == 2 ? 90 : 0);
  config.outputType = 1;
  config.exposure = static_cast<int32_t>(p->exposure);
  config.mirror = true;
  config.business = 2;
  // Cleared before the camera is touched, so that an error from this attempt is not swallowed by
  // the flag of an earlier one.
  error_reported_ = false;
  const int r = capture->InitCapture(config);
  if (r != 0) {
    SendOpenFailed(0);
    VC_LOG(4, "video capture init error result=%d", r);
    return kCaptureOpenFailed;
  }
  // Set after InitCapture has succeeded. On failure the status stays uninitialised, and that
  // status is what makes the other calls refuse to use the stored camera.
  c.status = kCaptureInited;
  VC_LOG(3, "video capture init success");
  return 0;
}

// The first argument is ignored and the stream id is cut to 32 bits. A start is accepted from any
// state but uninitialised, including paused; when already started it returns 0 and leaves the
// stream id as it was.
int32_t CaptureVideoPlugin::CaptureStart(uint64_t, int64_t stream_id) {
  CaptureVideoContext& c = *context_;
  VC_LOG(3, "CaptureStart()");
  const int32_t s = c.status.load();
  if (s == kCaptureUninit) {
    VC_LOG(4, "CaptureStart() return invalid state");
    return kCaptureInvalidState;
  }
  if (s == kCaptureStarted) {
    VC_LOG(4, "CaptureStart() already started");
    return 0;
  }
  if (avbase::VideoCaptureInterface* capture = c.capture.load()) {
    error_reported_ = false;
    capture->Resume();  // a pause from before a stop does not outlive the start
    const int r = capture->StartCapture();
    c.streamId = static_cast<int32_t>(stream_id);
    // The status is left as it was, so the caller can try again. No event is sent from here,
    // unlike the same failure in CaptureResume.
    if (r != 0) {
      VC_LOG(4, "CaptureStart() video capture start error");
      return kCaptureOpenFailed;
    }
    VC_LOG(4, "CaptureStart() video capture start success");
  }
  // A window start of 0 means that no window is open; the next frame opens one, so time spent
  // stopped does not lower the rate.
  c.windowStart = 0;
  c.windowFrames = 0;
  c.captureFps = 0;
  // Set last: frames the camera delivers between StartCapture and this line are counted and
  // dropped, so none goes out before the stream id is in place.
  c.status = kCaptureStarted;
  VC_LOG(4, "video capture start success");
  return 0;
}

int32_t CaptureVideoPlugin::CaptureStop() {
  CaptureVideoContext& c = *context_;
  VC_LOG(4, "CaptureStop()");
  const int32_t s = c.status.load();
  // Accepts BEFORE_START (2) to BEFORE_STOP (6). Stopping a camera that is merely initialised, or
  // stopping twice, therefore returns kCaptureInvalidState.
  if (s < 2 || s > 6) {
    VC_LOG(4, "CaptureStop() return invalid state");
    return kCaptureInvalidState;
  }
  if (avbase::VideoCaptureInterface* capture = c.capture.load()) {
    VC_LOG(4, "CaptureStop() stop video capture");
    capture->StopCapture();
    // Clears a pause on the camera itself, so that the next start does not begin paused.
    capture->Resume();
    if (owner()) owner()->SendExternMsg(std::make_shared<EventNotifyReq>(kCaptureClosed));
  }
  c.lastFrameTime = 0;
  c.windowStart = 0;
  c.windowFrames = 0;
  c.captureFps = 0;
  // The status changes after StopCapture returns, so frames delivered while the camera is stopping
  // are still sent on.
  c.status = kCaptureStopped;
  VC_LOG(4, "CaptureStop() return TOVA_COMMON_RETURN_SUCCESS");
  return 0;
}

int32_t CaptureVideoPlugin::CapturePause() {
  CaptureVideoContext& c = *context_;
  VC_LOG(4, "CapturePause()");
  const int32_t s = c.status.load();
  if (s == kCaptureStarted) {
    if (avbase::VideoCaptureInterface* capture = c.capture.load()) {
      VC_LOG(4, "CapturePause() pause video capture");
      capture->Pause();
    }
    // Closes the rate window so that the pause is not averaged into the next figure. The last
    // captureFps stays readable while paused.
    c.windowStart = 0;
    c.windowFrames = 0;
    c.status = kCapturePaused;
    VC_LOG(4, "CapturePause() return TOVA_COMMON_RETURN_SUCCESS");
    return 0;
  }
  if (s == kCapturePaused) {
    VC_LOG(4, "CapturePause() already paused");
    return 0;
  }
  VC_LOG(4, "CapturePause() return invalid state");
  return kCaptureInvalidState;
}

// Works as a start as well as an end to a pause, depending on the status. It does not touch the
// stream id, so frames carry the one from the latest CaptureStart.
int32_t CaptureVideoPlugin::CaptureResume() {
  CaptureVideoContext& c = *context_;
  VC_LOG(4, "CaptureResume()");
  const int32_t s = c.status.load();
  avbase::VideoCaptureInterface* capture = c.capture.load();
  switch (s) {
    case kCaptureUninit:
      VC_LOG(4, "CaptureResume() return invalid state");
      return kCaptureInvalidState;
    case kCaptureInited:
    case kCaptureStopped:
      // A stopped camera is started again, as from INITED.
      if (capture) {
        VC_LOG(4, "CaptureResume() start video capture");
        error_reported_ = false;
        capture->Resume();
        if (capture->StartCapture() != 0) {
          // The failure is both reported as an event and returned, and the status stays as it was.
          SendOpenFailed(0);
          return kCaptureOpenFailed;
        }
      }
      c.status = kCaptureStarted;
      return 0;
    case kCaptureStarted:
      // Passed on even though the status says started, which lifts a pause the camera may still
      // have.
      if (capture) capture->Resume();
      VC_LOG(4, "CaptureResume() already started");
      return 0;
    // Reached from paused and from the BEFORE_ states; the camera is resumed, not started.
    default:
      if (capture) {
        VC_LOG(4, "CaptureResume() resume video capture");
        capture->Resume();
      }
      c.status = kCaptureStarted;
      VC_LOG(4, "CaptureResume() return TOVA_COMMON_RETURN_SUCCESS");
      return 0;
  }
}

// Can be called from any state but uninitialised, without a stop first. It sends no closed event;
// CaptureStop does that.
int32_t CaptureVideoPlugin::CaptureDestory() {
  CaptureVideoContext& c = *context_;
  VC_LOG(4, "CaptureDestory()");
  if (c.status.load() == kCaptureUninit) {
    VC_LOG(4, "CaptureDestory() return invalid state");
    return kCaptureInvalidState;
  }
  if (avbase::VideoCaptureInterface* capture = c.capture.load()) {
    VC_LOG(4, "CaptureDestory() destory video capture");
    // The callback goes first, so that UnInitCapture runs with the plugin already detached from
    // the camera.
    capture->SetCallBack(nullptr);
    capture->UnInitCapture();
  }
  c.status = kCaptureUninit;
  VC_LOG(4, "CaptureDestory() return TOVA_COMMON_RETURN_SUCCESS");
  return 0;
}

bool CaptureVideoPlugin::IsPaused() { return context_->status.load() == kCapturePaused; }
int32_t CaptureVideoPlugin::GetCaptureFps() { return context_->captureFps.load(); }
// Frame times are in microseconds; the result is 0 before the first frame and after a stop.
int64_t CaptureVideoPlugin::GetLastFrameTimeMs() { return context_->lastFrameTime.load() / 1000; }

void CaptureVideoPlugin::SetFrameRate(int32_t fps) {
  CaptureVideoContext& c = *context_;
  const int32_t s = c.status.load();
  avbase::VideoCaptureInterface* capture = c.capture.load();
  // The fps > 0 test also protects the division in the log line, where 30 fps gives an interval of
  // 33 ms.
  if (s != kCaptureUninit && capture && fps > 0) {
    VC_LOG(3, "set frame rate fps=%d, frame_interval=%d", fps, 1000 / fps);
    capture->SetCameraFPS(fps);
    return;
  }
  VC_LOG(3, "set frame rate failure, invalid status or plugin, ex.fps=%d, status=%d, plugin=%d!", fps, s,
         capture ? 1 : 0);
}

// The kind selects which fields of p are used: x, y and flag for 2, value for 3 and 5, flag for 1
// and 4. An unknown kind does nothing and still returns 0, so success does not mean that a setting
// was applied.
int32_t CaptureVideoPlugin::SetCameraParam(const CameraParam& p) {
  CaptureVideoContext& c = *context_;
  if (c.status.load() == kCaptureUninit) return kCaptureInvalidState;
  avbase::VideoCaptureInterface* capture = c.capture.load();
  if (!capture) return 0;
  switch (p.kind) {
    case 0: capture->SwitchCamera(); break;
    case 1: capture->SetCameraAutoFocusFaceModeEnabled(p.flag); break;
    case 2:
      capture->SetCameraFocusPoint(p.x, p.y);
      capture->SetCameraAutoFocusFaceModeEnabled(p.flag);
      break;
    case 3: capture->SetCameraZoom(p.value); break;
    case 4: capture->SetTorch(p.flag); break;
    case 5: capture->SetExposure(p.value); break;
    default: break;
  }
  return 0;
}

// Takes the getter as a member pointer so that the zoom and exposure queries share one check of
// status and camera.
float CaptureVideoPlugin::FloatGetter(float (avbase::VideoCaptureInterface::*getter)()) {
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  // -1.0 is the camera's own "cannot answer".
  if (context_->status.load() == kCaptureUninit || !capture) return -1.0f;
  return (capture->*getter)();
}

float CaptureVideoPlugin::GetCameraMaxZoom() {
  return FloatGetter(&avbase::VideoCaptureInterface::GetCameraMaxZoomFactor);
}
float CaptureVideoPlugin::GetCameraExposure() {
  return FloatGetter(&avbase::VideoCaptureInterface::GetCurrentExposure);
}
float CaptureVideoPlugin::GetCameraMinExposure() {
  return FloatGetter(&avbase::VideoCaptureInterface::GetMinExposure);
}
float CaptureVideoPlugin::GetCameraMaxExposure() {
  return FloatGetter(&avbase::VideoCaptureInterface::GetMaxExposure);
}

// Measures the rate over windows of at least one second on the frames' own microsecond clock. Once
// a window is open, 15 frames over 1200000 us give 12, since the division truncates. The frame
// that closes a window opens the next, whose count restarts at 0. Callers count frames before
// deciding to drop them, so this is the rate of arrival, not of frames sent on.
void CaptureVideoPlugin::CountFrame(int64_t t) {
  CaptureVideoContext& c = *context_;
  const uint64_t frames = c.windowFrames.fetch_add(1) + 1;
  const int64_t start = c.windowStart.load();
  if (start == 0) {
    c.windowStart = t;
  } else if (t - start >= 1000000) {
    c.captureFps = static_cast<int32_t>(frames * 1000000ull / static_cast<uint64_t>(t - start));
    c.windowStart = t;
    c.windowFrames = 0;
  }
  c.lastFrameTime = t;
}

// The mutex is not recursive, so a link must not add or remove links on this plugin from inside
// SendData. Every link receives the same frame object, not a copy, so a change made by one
// receiver is seen by the others.
void CaptureVideoPlugin::SendToLinks(const std::shared_ptr<lynx::VideoFrame>& frame) {
  // Held while sending, so that no frame goes out on a link after its unlink.
  std::lock_guard<std::mutex> lock(links_mu_);
  // With nobody linked the picture ends here, so it is entered in the ledger as dropped.
  if (links_.empty()) CountPicture(PictureStage::kCapture, PictureCause::kStop);
  for (const auto& link : links_) {
    if (link) link->SendData(frame);
  }
}

// Checks run from format to buffer to pool, then the status. Each picture dropped here is counted
// once with a cause, and a frame arriving while capture is not started counts as kStop even if the
// copy had failed for another reason. The frame's type, size and strides come from the camera; the
// camera's buffer is not kept after the call.
void CaptureVideoPlugin::OnFrame(avbase::VideoFrame* frame) {
  if (!frame) return;
  CaptureVideoContext& c = *context_;
  const int32_t s = c.status.load();
  const int32_t f = ConvertCaptureFrameType(frame->type_);
  if (f < 0) {
    VC_LOG(4, "video frame of type %d not supported, dropped", frame->type_);
    CountFrame(frame->time_us_);
    CountPicture(PictureStage::kCapture, PictureCause::kFormat);
    return;
  }
  std::shared_ptr<lynx::VideoFrame> copy;
  // Why the picture was not copied, when it was not.
  PictureCause refused = PictureCause::kError;
  if (!frame->buffer() || frame->size_ == 0) {
    VC_LOG(5, "video_frame.Data() is nullptr or  video_frame.length_ <= 0!");
    refused = PictureCause::kFormat;
  } else if (frame->size_ > static_cast<uint32_t>(INT32_MAX)) {
    VC_LOG(5, "video frame of %u bytes is too large, dropped", frame->size_);
    refused = PictureCause::kFormat;
  } else if (std::shared_ptr<uint8_t> block = frame_pool_.TakeBlock(frame->size_); !block) {
    // TakeBlock returns null for two reasons. If the number of blocks out has reached
    // kFramesInFlight, receivers are holding too many frames; otherwise the allocation itself
    // failed and the cause stays kError.
    if (frame_pool_.out() >= kFramesInFlight) {
      refused = PictureCause::kQueueFull;
      // This local hides the PictureCause of the same name, so the cause has to be set before this
      // line.
      const uint64_t refused = frame_pool_.refused();
      // Logs the first refusal and then each hundredth, which keeps a stalled receiver from
      // flooding the log.
      if (refused == 1 || refused % 100 == 0)
        VC_LOG(4, "%zu video frames still held downstream, frame dropped (%llu so far)",
               kFramesInFlight, static_cast<unsigned long long>(refused));
    } else {
      VC_LOG(5, "no memory for a video frame of %u bytes, dropped", frame->size_);
    }
  } else {
    std::memcpy(block.get(), frame->buffer(), frame->size_);
    // An NV12 chroma stride of 1280 bytes becomes 640 pairs; the other planes keep the camera's
    // value.
    int strides[4] = {frame->strides_[0], frame->strides_[1], frame->strides_[2], frame->strides_[3]};
    // Interleaved chroma strides count chroma pairs.
    if (f == NV12 || f == NV21) strides[1] = frame->strides_[1] / 2;
    copy = std::make_shared<lynx::VideoFrame>(nullptr, static_cast<int32_t>(frame->size_),
                                              static_cast<int32_t>(frame->width_),
                                              static_cast<int32_t>(frame->height_), strides,
                                              static_cast<ImageFormat>(f), frame->time_us_,
                                              static_cast<int32_t>(frame->rotation_));
    // The raw pointer must be taken before the block is moved on the next line, or it would be
    // null. The buffer_ member then keeps the pixels alive for as long as a receiver holds the
    // frame.
    copy->data_ = block.get();
    copy->buffer_ = std::move(block);
    copy->capture_ms_ = TimeNowMs();
    copy->source_plugin_id_ = id();
  }
  CountFrame(frame->time_us_);
  // Uses the status read on entry; the one below reads it again, so a stop or pause that came in
  // during the copy is noticed as well. The frame may have no copy at this point, which the log
  // line prints as a null pointer.
  if (s != kCaptureStarted) {
    VC_LOG(2, "video data process, drop frame=%p, sec.no=%d, status=%s !", static_cast<void*>(copy.get()),
           static_cast<int>(c.windowFrames.load()), CaptureStatusName(s));
    CountPicture(PictureStage::kCapture, PictureCause::kStop);
    return;
  }
  if (!copy) {
    CountPicture(PictureStage::kCapture, refused);
    return;
  }
  copy->stream_id_ = static_cast<uint32_t>(c.streamId.load());
  // TEXTURE_OES frames pass on the first status check alone; other formats need the status to be
  // still started now.
  if (f == TEXTURE_OES || c.status.load() == kCaptureStarted) {
    VC_LOG(1, "video data process frame=%p w=%d, h=%d, fps=%d, pts=%lld, sec.no=%d !",
           static_cast<void*>(copy.get()), copy->width_, copy->height_, c.captureFps.load(),
           static_cast<long long>(copy->pts_), static_cast<int>(c.windowFrames.load()));
    SendToLinks(copy);
  } else {
    VC_LOG(2, "video data process, drop frame=%p, sec.no=%d, status=%s, format=%d not equal TEXTURE_OES !",
           static_cast<void*>(copy.get()), static_cast<int>(c.windowFrames.load()),
           CaptureStatusName(c.status.load()), f);
    CountPicture(PictureStage::kCapture, PictureCause::kStop);
  }
}

void CaptureVideoPlugin::OnCaptureError(int code, int) {
  // Reported once per start.
  if (error_reported_.exchange(true)) return;
  VC_LOG(5, "video capture error code=%d", code);
  SendOpenFailed(static_cast<uint32_t>(code));
}

// Entry for frames produced outside the camera. The pixels are taken over without a copy, and
// unlike OnFrame this path leaves the picture ledger alone for frames dropped here.
int CaptureVideoPlugin::DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) {
  auto* in = dynamic_cast<CaptureVideoPluginData*>(data.get());
  // The cast also yields null for null data, so both cases return the same error, before anything
  // is recorded in the monitor.
  if (!in) return static_cast<int>(0x80000102);
  std::shared_ptr<TaskQueueMonitor> monitor = GetTaskQueue() ? GetTaskQueue()->monitor() : nullptr;
  // The lambda holds its own reference to the monitor, so the monitor is still there when the
  // guard reports. The state is set to normal on the path that sends the frame; the other exits
  // leave the guard's initial state.
  ConsumeGuard guard([monitor](ConsumeState state) {
    if (monitor) monitor->IncIndexed(kMonitorVideo, state);
  });
  // Returns before the data pointer is taken, so ownership of the pixels stays with the input
  // object.
  if (!in->desc) {
    VC_LOG(4, "capture video data process failure, empty config obj !");
    return static_cast<int>(0x80000102);
  }
  CaptureVideoContext& c = *context_;
  const int32_t s = c.status.load();
  const CaptureVideoFrameDesc& d = *in->desc;
  int strides[4] = {0, 0, 0, 0};
  // ARGB strides go from bytes to pixels, 5120 to 1280. For NV12 and NV21 a stride of 1280 gives
  // 1280 and 640. Other formats leave the strides at 0.
  if (d.format == ARGB) {
    strides[0] = d.stride / 4;
  } else if (d.format == NV21 || d.format == NV12) {
    strides[0] = d.stride;
    strides[1] = d.stride / 2;
  }
  std::shared_ptr<lynx::VideoFrame> frame;
  // The same data pointer is either a PixelBuffer or plain bytes; the descriptor's flag must match
  // what it really points to, as the cast is not checked.
  if (d.pixel_buffer) {
    frame = std::make_shared<lynx::VideoFrame>(static_cast<plat::PixelBuffer*>(in->data), d.width, d.height,
                                               d.format, strides, in->timestamp_us, d.rotation);
  } else {
    frame = std::make_shared<lynx::VideoFrame>(static_cast<uint8_t*>(in->data), static_cast<int32_t>(in->size),
                                               d.width, d.height, strides, d.format, in->timestamp_us,
                                               d.rotation);
  }
  in->data = nullptr;  // the frame owns it now
  frame->capture_ms_ = TimeNowMs();
  frame->source_plugin_id_ = id();
  CountFrame(in->timestamp_us);
  // A frame that arrives while not started is released on return and reported as 0, so the caller
  // does not see it as an error.
  if (s != kCaptureStarted) {
    VC_LOG(2, "video data process, drop frame=%p, sec.no=%d, status=%s !", static_cast<void*>(frame.get()),
           static_cast<int>(c.windowFrames.load()), CaptureStatusName(s));
    return 0;
  }
  frame->stream_id_ = static_cast<uint32_t>(c.streamId.load());
  if (d.format == TEXTURE_OES || c.status.load() == kCaptureStarted) {
    VC_LOG(2, "video data process frame=%p w=%d, h=%d, fps=%d, pts=%lld, sec.no=%d !",
           static_cast<void*>(frame.get()), frame->width_, frame->height_, c.captureFps.load(),
           static_cast<long long>(frame->pts_), static_cast<int>(c.windowFrames.load()));
    SendToLinks(frame);
    guard.set_state(kConsumeStateNormal);
    return 0;
  }
  VC_LOG(2, "video data process, drop frame=%p, sec.no=%d, status=%s, format=%d not equal TEXTURE_OES !",
         static_cast<void*>(frame.get()), static_cast<int>(c.windowFrames.load()),
         CaptureStatusName(c.status.load()), static_cast<int>(d.format));
  // Reached when the status was started on entry but has changed since, for formats other than
  // TEXTURE_OES.
  return static_cast<int>(0x80000106);
}

}  // namespace avcore
