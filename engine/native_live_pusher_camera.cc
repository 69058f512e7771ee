// Camera, mirror, bitrate and resolution operations, on the caller's thread.
#include <cstdint>
#include <memory>

#include "engine/extern_video_packet_info.h"
#include "engine/native_live_pusher.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/capture_video_plugin_interface.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/services/video_canvas_plugin_interface.h"
#include "foundation/services/video_detect_plugin_interface.h"
#include "foundation/services/video_encoder_plugin_interface.h"

namespace engine {
namespace {

// Checks the engine's state, keeps a requested setting in config_ where there is a field for it,
// and hands it to the plugin concerned. The camera setters fill a CameraParam with one of these
// kinds and go through CameraOperation, while the getters go through CameraFigure. The two bitrate
// setters pass BitrateGate, store their bound and let ApplyBitrateBounds read both bounds back.
// ChangeResolution stores and rounds the size first, then gives the rounded one to the stages. A
// plugin is taken into a local and tested before use, so a missing one is skipped.
enum CameraKind : int32_t {
  kCameraSwitch = 0,
  kCameraAutoFocus = 1,
  kCameraFocusOnPoint = 2,
  kCameraZoom = 3,
  kCameraTorch = 4,
  kCameraExposure = 5,
};

}  // namespace

// Returns -4 when the state or an audio-only push refuses the call, the capture's own answer when
// it was asked, and 0 when no capture is attached. keep runs once the gates are passed but before
// the capture is asked, so the stored setting changes even if the capture is missing or answers
// with an error.
int NativeLivePusher::CameraOperation(const char* name, const avcore::CameraParam& param,
                                      bool any_state, const std::function<void()>& keep) {
  // any_state waives only the preview condition; an engine that is not initialised is still
  // refused.
  if (!initialised_.load() || (!any_state && state_.load() != kStatePreviewing)) {
    RTC_LOG(LS_ERROR) << name << " invalid state";
    return -4;
  }
  if (config_->audioOnly) return -4;
  // Setters with nothing to store pass nullptr, which makes an empty std::function; calling that
  // would throw, hence the test.
  if (keep) keep();
  int result = 0;
  if (auto capture = capture_.Get()) result = capture->SetCameraParam(param);
  RTC_LOG(LS_VERBOSE) << name << " return " << result;
  return result;
}

int NativeLivePusher::SwitchCamera() {
  RTC_LOG(LS_INFO) << "SwitchCamera";
  avcore::CameraParam param;
  param.kind = kCameraSwitch;
  // One minus the position swaps 0 and 1, so a second call restores the first value.
  return CameraOperation("SwitchCamera", param, false,
                         [this] { config_->cameraPosition = 1 - config_->cameraPosition; });
}

int NativeLivePusher::SetCameraAutoFocus(bool auto_focus) {
  RTC_LOG(LS_INFO) << "SetCameraAutoFocus autoFocus=" << auto_focus;
  avcore::CameraParam param;
  param.kind = kCameraAutoFocus;
  param.flag = auto_focus;
  return CameraOperation("SetCameraAutoFocus", param, false,
                         [this, auto_focus] { config_->autoFocus = auto_focus; });
}

int NativeLivePusher::SetCameraFocusOnPoint(float x, float y, bool auto_focus) {
  RTC_LOG(LS_INFO) << "SetCameraFocusOnPoint() x=" << x << ", y=" << y
                   << ", autoFocus=" << auto_focus;
  avcore::CameraParam param;
  param.kind = kCameraFocusOnPoint;
  // The x coordinate travels in value, the field that zoom and exposure also use; only y has a
  // field of its own.
  param.value = x;
  param.y = y;
  param.flag = auto_focus;
  return CameraOperation("SetCameraFocusOnPoint", param, false, nullptr);
}

int NativeLivePusher::SetCameraZoom(float zoom) {
  RTC_LOG(LS_INFO) << "SetCameraZoom zoom=" << zoom;
  avcore::CameraParam param;
  param.kind = kCameraZoom;
  param.value = zoom;
  // Passing true lets the zoom through on an initialised engine that has no preview yet.
  return CameraOperation("SetCameraZoom", param, true, nullptr);
}

int NativeLivePusher::SetFlash(bool flash) {
  RTC_LOG(LS_INFO) << "SetFlash flash=" << flash;
  avcore::CameraParam param;
  param.kind = kCameraTorch;
  param.flag = flash;
  return CameraOperation("SetFlash", param, false, [this, flash] { config_->flash = flash; });
}

int NativeLivePusher::SetCameraExposure(float exposure) {
  RTC_LOG(LS_INFO) << "SetCameraExposure exposure=" << exposure;
  avcore::CameraParam param;
  param.kind = kCameraExposure;
  param.value = exposure;
  return CameraOperation("SetCameraExposure", param, false, nullptr);
}

// Answers 0.0f when there is no preview, when the push is audio only and when no capture is
// attached. A caller can't tell these from a real figure of 0; only the state refusal is logged as
// an error.
float NativeLivePusher::CameraFigure(const char* name,
                                     float (avcore::CaptureVideoPluginInterface::*getter)()) {
  RTC_LOG(LS_INFO) << name;
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << name << " invalid state";
    return 0.0f;
  }
  if (config_->audioOnly) return 0.0f;
  auto capture = capture_.Get();
  if (!capture) return 0.0f;
  // The inner parentheses are required, because a function call binds tighter than the
  // member-pointer operator.
  return ((*capture).*getter)();
}

float NativeLivePusher::GetCameraMaxZoom() {
  return CameraFigure("GetCameraMaxZoom", &avcore::CaptureVideoPluginInterface::GetCameraMaxZoom);
}
float NativeLivePusher::GetCameraExposure() {
  return CameraFigure("GetCameraExposure",
                      &avcore::CaptureVideoPluginInterface::GetCameraExposure);
}
float NativeLivePusher::GetCameraMinExposure() {
  return CameraFigure("GetCameraMinExposure",
                      &avcore::CaptureVideoPluginInterface::GetCameraMinExposure);
}
float NativeLivePusher::GetCameraMaxExposure() {
  return CameraFigure("GetCameraMaxExposure",
                      &avcore::CaptureVideoPluginInterface::GetCameraMaxExposure);
}

// The render's mirror calls toggle, so the stored flag is the only record of
// the mirror state: it changes only when the render did.
void NativeLivePusher::SetPushMirror(bool mirror) {
  RTC_LOG(LS_INFO) << "SetPushMirror mirror=" << mirror;
  auto render = render_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !render) {
    RTC_LOG(LS_WARNING) << "SetPushMirror return invalid param";
    return;
  }
  if (config_->audioOnly) return;
  int result = 0;
  // Asking for the mirror state already stored must not reach the render, since a toggle would
  // turn it the other way. The result then stays 0.
  if (config_->pushMirror != mirror) {
    result = render->SwitchOutputMirror();
    // After a failed toggle the old flag stays, so repeating the same request tries the render
    // again.
    if (result == 0) config_->pushMirror = mirror;
  }
  RTC_LOG(LS_VERBOSE) << "SetPushMirror result " << result;
}

void NativeLivePusher::SetPreviewMirror(bool mirror) {
  RTC_LOG(LS_INFO) << "SetPreviewMirror mirror=" << mirror;
  auto render = render_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !render) {
    RTC_LOG(LS_WARNING) << "SetPreviewMirror return invalid param";
    return;
  }
  if (config_->audioOnly) return;
  int result = 0;
  if (config_->previewMirror != mirror) {
    // The render ignores the toggle while the push is paused, answering 0.
    if (paused_.load()) {
      // Going on here would take the render's 0 for success and store a mirror state it does not
      // have; later changes would then toggle the wrong way.
      RTC_LOG(LS_WARNING) << "SetPreviewMirror ignored while paused";
      return;
    }
    result = render->SwitchPreviewMirror();
    if (result == 0) config_->previewMirror = mirror;
  }
  RTC_LOG(LS_VERBOSE) << "SetPreviewMirror result " << result;
}

// Bitrate bounds need a running push on top of the preview. A false answer makes the setters
// return before they store anything; for an audio-only push that happens without a log line.
bool NativeLivePusher::BitrateGate(const char* name) {
  if (!initialised_.load() || state_.load() != kStatePreviewing || !pushing_.load()) {
    RTC_LOG(LS_WARNING) << name << " return invalid param";
    return false;
  }
  return !config_->audioOnly;
}

// Expects the new bound to be in config_ already, because both bounds are read from there.
void NativeLivePusher::ApplyBitrateBounds(const char* name) {
  int result = 0;
  if (auto encoder = video_encoder_.Get()) {
    // 32-bit result of the midpoint, truncated toward zero.
    const int64_t sum = static_cast<int64_t>(config_->minBitrate) + config_->maxBitrate;
    // The sum is taken in 64 bits since two 32-bit bounds can overflow together, while half of it
    // fits in 32 bits again. Bounds of 300 and 1001 give 1301 / 2 = 650 as the bitrate, with 1001
    // as the maximum.
    result = encoder->UpdateConfigReq(static_cast<int32_t>(sum / 2), config_->maxBitrate);
  }
  // The monitor gets the configuration even when no encoder is attached.
  bitrate_monitor_->SetConfig(config_);
  RTC_LOG(LS_VERBOSE) << name << " result " << result;
}

void NativeLivePusher::SetMaxVideoBitrate(int32_t kbps) {
  RTC_LOG(LS_INFO) << "SetMaxVideoBitrate maxBitrate=" << kbps;
  if (!BitrateGate("SetMaxVideoBitrate")) return;
  config_->maxBitrate = kbps;
  ApplyBitrateBounds("SetMaxVideoBitrate");
}

void NativeLivePusher::SetMinVideoBitrate(int32_t kbps) {
  RTC_LOG(LS_INFO) << "SetMinVideoBitrate() minBitrate=" << kbps;
  if (!BitrateGate("SetMinVideoBitrate")) return;
  config_->minBitrate = kbps;
  ApplyBitrateBounds("SetMinVideoBitrate");
}

void NativeLivePusher::ChangeResolution(int32_t width, int32_t height) {
  RTC_LOG(LS_INFO) << "ChangeResolution width=" << width << ", height=" << height;
  // The state is loaded once so that both comparisons below judge the same value.
  const int32_t state = state_.load();
  if (!initialised_.load() || (state != kStateInitialised && state != kStatePreviewing)) {
    RTC_LOG(LS_ERROR) << "ChangeResolution invalid state";
    return;
  }
  // A side that rounds below 2 would leave nothing to push: the push keeps
  // its size.
  if (EvenPushSide(width) < 2 || EvenPushSide(height) < 2) {
    RTC_LOG(LS_ERROR) << "ChangeResolution invalied param";
    return;
  }
  config_->width = width;
  config_->height = height;
  // Rounds the size held in config_ in place, which is why the raw one is stored first and read
  // back afterwards. A request for 367x641 continues as 366x640, and the stages below must get
  // that size, not the arguments.
  KeepPushSizeEven("ChangeResolution");
  width = config_->width;
  height = config_->height;
  SetEncodingSize(width, height);
  // Pictures that keep the stream's size take the new one.
  if (auto custom = custom_video_.Get()) custom->UpdateResolution(kMainStreamId, width, height);
  if (auto render = render_.Get()) {
    // Frames of the old size still waiting are dropped.
    DropPendingWork(render);
    render->SetOutputResolution(width, height);
  }
  if (auto detect = detect_.Get()) detect->SetResolution(width, height);
  if (auto canvas = canvas_.Get()) canvas->SetOutputResolution(width, height);
  RTC_LOG(LS_VERBOSE) << "ChangeResolution return";
}

// Resizes only the custom video's main stream: config_, the encoding size and the render stay as
// they are. Unlike ChangeResolution it does not round, and it refuses negative sides only, so 0
// and odd values are passed on.
void NativeLivePusher::ChangeCustomVideoResolution(int32_t width, int32_t height) {
  RTC_LOG(LS_INFO) << "ChangeCustomVideoResolution width=" << width << ", height=" << height;
  const int32_t state = state_.load();
  if (!initialised_.load() || (state != kStateInitialised && state != kStatePreviewing)) {
    RTC_LOG(LS_ERROR) << "ChangeCustomVideoResolution invalid state";
    return;
  }
  if (width < 0 || height < 0) {
    RTC_LOG(LS_ERROR) << "ChangeCustomVideoResolution invalid param";
    return;
  }
  if (auto custom = custom_video_.Get()) custom->UpdateResolution(kMainStreamId, width, height);
}

// Needs an initialised engine but no preview. Repeated calls are harmless to the record: the first
// one creates it with the frame rate and maximum bitrate of that moment, and later ones keep it.
void NativeLivePusher::SetIosScreenPusherFlag() {
  if (!initialised_.load()) {
    RTC_LOG(LS_ERROR) << "SetIosScreenPusherFlag invalid state";
    return;
  }
  config_->screenPush = true;
  // Carries the new record out of the update below; it stays null when one already existed.
  std::shared_ptr<avcore::ExternVideoPacketInfo> made;
  screen_push_.Update([&](ScreenPush& record) {
    record.on = true;
    if (record.statistics) return;
    made = std::make_shared<avcore::ExternVideoPacketInfo>(config_->fps, config_->maxBitrate);
    record.statistics = made;
  });
  // Runs after Update has returned, and only for a new record, so the monitor keeps the one it was
  // first given.
  if (made) bitrate_monitor_->SetExternVideoPacketInfo(made);
}

}  // namespace engine
