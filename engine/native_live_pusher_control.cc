// Restart, reconnect, pause and resume of a running preview or push.
#include <chrono>
#include <string>
#include <thread>

#include "engine/native_live_pusher.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/url_mask.h"

// Runs restart, reconnect, pause and resume as tasks on the engine queue, so state, URL and
// publishers are examined there and not on the caller's thread. Each task checks the state itself,
// because it may have changed since the call. A synchronous call returns the outcome of the work,
// an asynchronous one only that of posting. Restart chains the internal stop and start steps under
// restarting_; pause and resume share paused_ and take the bitrate monitor off the publisher and
// put it back.
#define ENGINE_HERE(op) ::rtc::Location(op, __FILE_NAME__ ":" RTC_LOCATION_STRINGIFY(__LINE__))

namespace engine {
namespace {

// Only the first four bytes decide.
int UrlKindOf(const std::string& url) {
  if (url.compare(0, 4, "rtmp") == 0) return 1;
  if (url.compare(0, 4, "bolt") == 0) return 2;
  return 0;
}

}  // namespace

// Restart.

int NativeLivePusher::Restart(bool sync, int32_t delay_ms) {
  RTC_LOG(LS_VERBOSE) << "Restart sync " << sync;
  // Holds the delay by value, since a posted body runs after this call has returned.
  auto body = [this, delay_ms] {
    if (!initialised_.load() || state_.load() != kStatePreviewing) {
      RTC_LOG(LS_ERROR) << "Restart return invalid state";
      return -4;
    }
    // Stored only once the state check has passed; RestartInternal reads it between the push stop
    // and the preview stop.
    restart_delay_ms_ = delay_ms;
    return RestartInternal();
  };
  int result;
  if (sync) {
    result = RunTask(ENGINE_HERE("Restart"), true, body);
  } else {
    result = PostBuiltTask(avcore::CreateCoreTask(ENGINE_HERE("Restart"), "Restart",
                                                  [body] { body(); }));
  }
  // Turns plugin codes into public ones: 0x10005003 reaches the caller as -1, while -4 stays -4.
  result = MapResult(result);
  RTC_LOG(LS_VERBOSE) << "Restart return " << result;
  return result;
}

int NativeLivePusher::RestartInternal() {
  // Set before the first stop. It must be cleared on each way out that no push-started event
  // follows, or capture and device events stay held back.
  restarting_.store(true);
  // Back to the capture size: automatic resolution steps are undone.
  SetEncodingSize(config_->width, config_->height);
  // Comes after the size because the preset's bitrates depend on it; the monitor then gets the
  // finished config.
  SetQualityMode(config_->qualityMode);
  bitrate_monitor_->SetConfig(config_);
  // Shared exit for each failing stage: ends the restart, logs the plugin's own code and returns
  // it unmapped.
  auto failed = [this](const char* line, int code) {
    restarting_.store(false);
    RTC_LOG(LS_ERROR) << line << code;
    return code;
  };

  // Both must hold: a stored URL is enough to take the push path below, even with pushing_ false.
  if (!pushing_ && push_url_.empty()) {
    int r = StopPreviewInternal();
    if (r != 0) return failed("restart stopPreview failed with ", r);
    r = StartPreviewInternal();
    if (r != 0) return failed("restart startPreview failed with ", r);
    // No push start will end the restart: capture and device events must
    // reach the application again.
    restarting_.store(false);
    RTC_LOG(LS_VERBOSE) << "restart return " << 0;
    return 0;
  }

  int r = StopPushInternal();
  if (r != 0) return failed("restart stopPush failed with ", r);
  // Sleeps on the engine queue, so other tasks wait as well. Zero or a negative delay skips it.
  if (restart_delay_ms_ > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(restart_delay_ms_));
  }
  r = StopPreviewInternal();
  if (r != 0) return failed("restart stopPreview failed with ", r);
  r = StartPreviewInternal();
  if (r != 0) return failed("restart startPreview failed with ", r);
  // The push needs the preview running, hence last. It goes to push_url_, which ReconnectPush may
  // have replaced since the first start.
  r = StartPushInternal(std::string());
  if (r != 0) return failed("restart startPush failed with ", r);
  // The push-started event ends the restart.
  RTC_LOG(LS_VERBOSE) << "restart return " << 0;
  return 0;
}

// Reconnect.

int NativeLivePusher::ReconnectPush(const char* url, bool sync) {
  RTC_LOG(LS_VERBOSE) << "ReconnectPush() sync " << sync;
  // Checked before the body is built, because constructing a std::string from null is undefined.
  if (!url) {
    RTC_LOG(LS_ERROR) << "ReconnectPush return invalid param";
    return -2;
  }
  // An own copy of the URL: the caller's buffer may be gone when a posted task runs.
  auto body = [this, copy = std::string(url)] {
    if (!initialised_.load() || !pushing_ || state_.load() != kStatePreviewing) {
      RTC_LOG(LS_ERROR) << "ReconnectPush return invalid state";
      return -4;
    }
    // The running publisher reconnects: a URL of another kind would leave
    // the push without a publisher to stop.
    if (UrlKindOf(copy) != UrlKindOf(push_url_)) {
      RTC_LOG(LS_ERROR) << "ReconnectPush url kind differs from the push, url="
                        << MaskUrlForLog(copy);
      return -2;
    }
    if (copy != push_url_) RTC_LOG(LS_ERROR) << "url is not equal push_url_";
    // Stored before the attempt, so the new URL remains for a later restart even if the reconnect
    // fails.
    push_url_ = copy;
    int result = 0;
    auto rtmp = rtmp_pusher_.Get();
    auto bolt = bolt_pusher_.Get();
    if (UrlKindOf(push_url_) == 1 && rtmp) {
      result = MapResult(rtmp->Reconnect(push_url_));
    } else if (UrlKindOf(push_url_) == 2 && bolt) {
      result = MapResult(bolt->PusherReconnectReq(push_url_));
    }
    RTC_LOG(LS_VERBOSE) << "ReconnectPush return " << result;
    return result;
  };
  if (sync) return RunTask(ENGINE_HERE("ReconnectPush"), true, body);
  return PostBuiltTask(avcore::CreateCoreTask(ENGINE_HERE("ReconnectPush"), "ReconnectPush",
                                              [body] { body(); }));
}

// Pause and resume.

int NativeLivePusher::Pause() {
  RTC_LOG(LS_INFO) << "PausePush()";
  auto task = avcore::CreateCoreTask(ENGINE_HERE("Pause"), "Pause", [this] {
    if (!initialised_.load() || state_.load() != kStatePreviewing) {
      RTC_LOG(LS_WARNING) << "PausePush return invalid param";
      return;
    }
    RTC_LOG(LS_VERBOSE) << "video capture pause";
    // Comes first so that a camera that can't pause leaves the render, paused_ and the application
    // untouched.
    int r = PauseVideoCapture();
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "pause video capture return " << r;
      return;
    }
    // A bare preview leaves audio capture alone.
    if (pushing_) PauseAudioCapture();
    auto render = render_.Get();
    if (!render) {
      RTC_LOG(LS_WARNING) << "video_render is null";
      return;
    }
    r = render->SetPushPaused(1);
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "pause return " << r;
      return;
    }
    render->DisplayPushImage(true, false);
    paused_.store(true);
    NotifyEvent(avcore::kPushPaused, 0, 0, 0, 0, 0, 0, "", "");
    // No bitrate decisions on the still picture.
    if (!config_->audioOnly) bitrate_monitor_->Unbind();
    RTC_LOG(LS_VERBOSE) << "PausePush() return " << 0;
  });
  return PostBuiltTask(std::move(task));
}

int NativeLivePusher::Resume(bool sync) {
  RTC_LOG(LS_INFO) << "ResumePush sync " << sync;
  auto body = [this] {
    auto render = render_.Get();
    if (!initialised_.load() || state_.load() != kStatePreviewing || !render) {
      RTC_LOG(LS_WARNING) << "ResumePush return invalid param";
      return -4;
    }
    render->DisplayPushImage(false, false);
    auto encoder = video_encoder_.Get();
    // Done before the camera resumes, so that the first new frames meet the configured encoder.
    if (pushing_ && !config_->audioOnly && encoder) {
      // The configured encoder: 1 hardware, 0 software.
      encoder->SwitchEncoderType(config_->encoderMode == 0 ? 1 : 0);
    }
    render->SetPushPaused(0);
    const int r = ResumeVideoCapture();
    // paused_ stays true and no event is raised. The capture code goes back unmapped, unlike in
    // Restart.
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "pause return " << r;
      return r;
    }
    if (pushing_) ResumeAudioCapture();
    paused_.store(false);
    NotifyEvent(avcore::kPushResumed, 0, 0, 0, 0, 0, 0, "", "");
    if (!config_->audioOnly) {
      // Bound again to the running push's publisher only.
      if (auto rtmp = active_rtmp_.Get()) {
        bitrate_monitor_->BindRtmp(encoder, rtmp);
      } else if (auto bolt = active_bolt_.Get()) {
        bitrate_monitor_->BindBolt(encoder, bolt);
      }
    }
    RTC_LOG(LS_VERBOSE) << "ResumePush result " << 0;
    return 0;
  };
  if (sync) return RunTask(ENGINE_HERE("Resume"), true, body);
  return PostBuiltTask(
      avcore::CreateCoreTask(ENGINE_HERE("Resume"), "Resume", [body] { body(); }));
}

}  // namespace engine
