/*
 * Admits or refuses pusher and background-music operations by comparing two atomic status numbers
 * with a fixed set for each operation. A check loads the push status once and decides on that
 * snapshot, and many refusals log an error with the status text before returning false. The music
 * checks first demand a confirmed preview through PreviewConfirmed, then look at the music status
 * if they need it. Admission does not store a new status: the caller sets it afterwards, so check
 * and change are two separate steps and not one atomic one. The configuration check uses neither
 * status.
 */
#include "api/tova_pusher_status_check.h"

#include "api/tova_live_push_config.h"
#include "foundation/rtc_base/logging.h"

// Has to stay a macro: __FILE__ and __LINE__ then expand at the refusing check, whereas inside a
// helper function they would give the helper's own position.
#define GUARD_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaPusherStatusCheck", __FILE__, __LINE__, __VA_ARGS__)

// The mapping can't be reversed, since 2 and 3 both give "Preview" and 7 and 8 both give "Pause".
// The results are string literals, so they stay valid and must not be freed.
const char* TovaPusherStatusCheck::StatusText(int64_t status) {
  switch (status) {
    case 1: return "Initlized";
    case 2:
    case 3: return "Preview";
    case 4:
    case 5: return "Push";
    case 6: return "Stop";
    case 7:
    case 8: return "Pause";
    case 9: return "Resume";
    case 10: return "Restart";
    case 11: return "Error";
    default: return "None";
  }
}

std::string TovaPusherStatusCheck::getCurrentStatusString() const {
  return StatusText(pushStatus_.load());
}

bool TovaPusherStatusCheck::checkPusherCanInit() const {
  const int64_t s = pushStatus_.load();
  // Initializing again is admitted while the status is still 1; from 2 onward, and for negative
  // values, it is refused.
  if (s == 0 || s == 1) return true;
  GUARD_ERROR("TovaLivePusher Has Already Initialized");
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanStartPreview() const {
  const int64_t s = pushStatus_.load();
  // Status 2 is refused, so a preview that is still starting doesn't admit another request, while
  // a running one (3) does.
  if (s == 1 || s == 3) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Push Or Pause Or Error,Current Status:%s",
              StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanStopPreview() const {
  // Sharing the check means a change to the start set or its message changes stopping as well.
  return checkPusherCanStartPreview();
}

bool TovaPusherStatusCheck::checkPusherCanStartPush(bool preview_first) const {
  const int64_t s = pushStatus_.load();
  // This branch refuses without logging. The flag also changes the set: status 5 is admitted when
  // preview_first is false and refused when it is true.
  if (preview_first) return s == 1 || s == 2 || s == 3;
  if (s == 3 || s == 5) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Previewed,Current Status:%s", StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanStopPush() const {
  const int64_t s = pushStatus_.load();
  // Status 11 is included, so a push in the error state can still be stopped; 4 is not, so one
  // that is still starting can't.
  if (s == 5 || s == 8 || s == 11) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Pushing,Current Status:%s", StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanReconnect() const {
  const int64_t s = pushStatus_.load();
  if (s == 5 || s == 8 || s == 11) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Push Or Error Or Pause,Current Status:%s",
              StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanRestart() const {
  const int64_t s = pushStatus_.load();
  // Narrower than the reconnect set: a paused pusher (8) may reconnect but not restart.
  if (s == 5 || s == 11) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Push Or Error,Current Status:%s",
              StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanPause() const {
  const int64_t s = pushStatus_.load();
  // Pausing again is admitted once the pause is complete (8), but not while it is under way (7).
  if (s == 3 || s == 5 || s == 8) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Push Or Preview,Current Status:%s",
              StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanResume() const {
  const int64_t s = pushStatus_.load();
  if (s == 8) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Pause,Current Status:%s", StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanSendSEI() const {
  const int64_t s = pushStatus_.load();
  if (s == 5) return true;
  GUARD_ERROR("TovaLivePusher Current Status Is Not Push Or Preview,Current Status:%s",
              StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanChangeParam() const {
  const int64_t s = pushStatus_.load();
  // Excludes one value only, so numbers outside the enum, such as 12 or -1, pass.
  if (s != 0) return true;
  GUARD_ERROR("TovaLivePusher Not Init Or Previewd,Current Status:%s", StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherCanChangeCamera() const {
  const int64_t s = pushStatus_.load();
  // Bounded on both sides, so 12 is refused here although checkPusherCanChangeParam admits it.
  if (s >= 3 && s <= 11) return true;
  GUARD_ERROR("TovaLivePusher Not Init Or Previewd,Current Status:%s", StatusText(s));
  return false;
}

bool TovaPusherStatusCheck::checkPusherNeedPauseInBackground() const {
  const int64_t s = pushStatus_.load();
  return s != 7 && s != 8;
}

bool TovaPusherStatusCheck::checkPusherNeedResumeInBackground() const {
  const int64_t s = pushStatus_.load();
  return s != 7 && s != 8;
}

bool TovaPusherStatusCheck::getPusherIsPausing() const { return pushStatus_.load() == 7; }
bool TovaPusherStatusCheck::getPusherIsResuming() const { return pushStatus_.load() == 9; }

namespace {

// The common first condition of the background-music checks.
bool PreviewConfirmed(int64_t push_status) {
  // Status 2 fails because the preview is still starting; 3 is the first that passes. There is no
  // upper bound.
  if (push_status > 2) return true;
  GUARD_ERROR("TovaLivePusher Not Init");
  return false;
}

}  // namespace

// The music status is not consulted, so a start is admitted while music is already playing.
bool TovaPusherStatusCheck::checkBGMCanStart() const { return PreviewConfirmed(pushStatus_.load()); }

bool TovaPusherStatusCheck::checkBGMCanStop() const {
  // Returning here keeps a refusal to one log line: with push status 2 and music status 0, only
  // "Not Init" is reported.
  if (!PreviewConfirmed(pushStatus_.load())) return false;
  const int64_t b = bgmStatus_.load();
  // Stopping music that is already stopped (3) is admitted; music that was not started (0) is
  // refused.
  if (b == 1 || b == 2 || b == 3) return true;
  GUARD_ERROR("TovaLivePusher BGM Not Start");
  return false;
}

bool TovaPusherStatusCheck::checkBGMCanPause() const {
  if (!PreviewConfirmed(pushStatus_.load())) return false;
  // Unlike the pusher's own pause check, a second pause of already paused music is refused.
  if (bgmStatus_.load() == 1) return true;
  GUARD_ERROR("TovaLivePusher BGM Not Start");
  return false;
}

bool TovaPusherStatusCheck::checkBGMCanResume() const {
  if (!PreviewConfirmed(pushStatus_.load())) return false;
  if (bgmStatus_.load() == 2) return true;
  GUARD_ERROR("TovaLivePusher BGM Not Pause");
  return false;
}

bool TovaPusherStatusCheck::checkBGMCanChangeParam() const {
  return PreviewConfirmed(pushStatus_.load());
}

bool TovaPusherStatusCheck::getBGMIsPausing() const { return bgmStatus_.load() == 2; }

bool TovaPusherStatusCheck::getBGMIsStoped() const {
  const int64_t b = bgmStatus_.load();
  // Music that has not been started counts as stopped too.
  return b == 0 || b == 3;
}

// Each bitrate passes its own range test before the bitrates are compared with each other. Target
// 800, minimum 300 and initial 1000 pass, because initial is compared with the minimum and not
// with the target.
bool TovaPusherStatusCheck::checkConfigValueLegitimate(const TovaLivePushConfig& c) const {
  const int32_t target = c.targetVideoBitrate();
  const int32_t minimum = c.minVideoBitrate();
  const int32_t initial = c.initialVideoBitrate();
  if (target < 100 || target > 5000) {
    GUARD_ERROR("PushConfig TargetBitrate Value Illegality, Permissible Range:[100 5000]");
    return false;
  }
  if (minimum < 100 || minimum > 5000) {
    GUARD_ERROR("PushConfig MinBitrate Value Illegality, Permissible Range:[100 5000]");
    return false;
  }
  if (initial < 100 || initial > 5000) {
    GUARD_ERROR("PushConfig InitialVideoBitrate Value Illegality, Permissible Range:[100 5000]");
    return false;
  }
  if (target < minimum) {
    GUARD_ERROR("PushConfig TargetBiterate:%d < MinBitrate:%d", target, minimum);
    return false;
  }
  if (initial < minimum) {
    GUARD_ERROR("PushConfig InitialVideoBitrate:%d < Minbitrate:%d", initial, minimum);
    return false;
  }
  if (c.audioBitrate() < 10 || c.audioBitrate() > 1000) {
    GUARD_ERROR("PushConfig AudioVideoBitrate Value Illegality, Permissible Range:[10 1000]");
    return false;
  }
  if (c.connectRetryCount() < 0 || c.connectRetryCount() > 100) {
    GUARD_ERROR("PushConfig ConnectRetryCount Value Illegality, Permissible Range:[0 100]");
    return false;
  }
  // Written so that a NaN interval fails.
  if (!(c.connectRetryInterval() > 0.0f && c.connectRetryInterval() <= 10000.0f)) {
    GUARD_ERROR("PushConfig ConnectRetryInterval Value Illegality, Permissible Range:(0 10000]");
    return false;
  }
  // Together with the next test this also forces fps to be at least 1.
  if (c.minFps() < 1) {
    GUARD_ERROR("PushConfig MinFPS Value Illegality");
    return false;
  }
  if (c.minFps() > c.fps()) {
    GUARD_ERROR("PushConfig MinFPS > FPS");
    return false;
  }
  // Both flags false is the ordinary case of audio with video and passes.
  if (c.audioOnly() && c.videoOnly()) {
    GUARD_ERROR("PushConfig AudioOnly And ViedeoOnly Just Allow One");
    return false;
  }
  // An empty list passes; otherwise the first bad watermark ends the check.
  for (const auto& w : c.watermarkArray()) {
    const float x = static_cast<float>(w.watermarkCoordX);
    const float y = static_cast<float>(w.watermarkCoordY);
    const float width = static_cast<float>(w.watermarkWidth);
    // Comparisons with NaN are false, so the negated form refuses NaN, which x < 0 || x > 1 would
    // let through.
    if (!(x >= 0.0f && x <= 1.0f)) {
      GUARD_ERROR("PushConfig Watermark Setting X Value Illegality, Permissible Range:[0 1]");
      return false;
    }
    if (!(y >= 0.0f && y <= 1.0f)) {
      GUARD_ERROR("PushConfig Watermark Setting Y Value Illegality, Permissible Range:[0 1]");
      return false;
    }
    if (!(width > 0.0f && width <= 1.0f)) {
      GUARD_ERROR("PushConfig Watermark Setting Width Value Illegality, Permissible Range:(0 1]");
      return false;
    }
  }
  return true;
}
