// Preview and push control of the pusher.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "api/diagnostics_services.h"
#include "api/pusher_for_call.h"
#include "api/tova_live_assist_tools.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_url_tools.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/url_mask.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "platform/view/gl_layer.h"

// Turns the application's preview, push, pause, resume, restart, reconnect and SEI calls into
// engine calls. An operation is first refused with -1 while interactive mode is on, then with -4
// when the status monitor does not admit it or the engine is gone; a push start has no monitor
// check. Past these guards the status is moved first, then the engine is called, and a report goes
// to diagnostics. Start, reconnect and fall-back share the stored URL, its expiry pair and its
// RTMP twin. Operations work on their own shared pointer to the engine, so a tear-down on another
// thread cannot delete it under them.
#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr int kMaxSeiLength = 4000;
constexpr int kRestartPauseMs = 900;

std::mutex g_host_lock;
// Unset and empty differ. Unset lets ReservedPushHost read the environment; an empty string is
// returned as it is, and checkValidatePushUrl then refuses no host at all.
std::optional<std::string> g_reserved_host;

// Returns a copy, so callers compare URLs without holding the lock. A host set in code wins over
// the environment variable.
std::string ReservedPushHost() {
  {
    std::lock_guard<std::mutex> l(g_host_lock);
    if (g_reserved_host) return *g_reserved_host;
  }
  const char* env = std::getenv("LUMEN_BOLT_PUSH_HOST");
  // getenv gives null for a missing variable, and a std::string must not be built from null.
  return env ? env : "";
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

const char* SyncWord(bool sync) { return sync ? "Sync" : "Async"; }

std::string RectText(const plat::Rect& r) {
  // %g prints at most 13 characters for a double, so four numbers and the punctuation fit well
  // inside 128. Whole numbers lose their decimals, as in "{{0, 0}, {544, 960}}".
  char text[128];
  snprintf(text, sizeof(text), "{{%g, %g}, {%g, %g}}", r.origin.x, r.origin.y, r.size.width,
           r.size.height);
  return text;
}

}  // namespace

// The setting is shared by all pushers in the process; passing nullopt brings the environment
// lookup back.
void TovaLivePusher::setReservedPushHost(const std::optional<std::string>& host) {
  std::lock_guard<std::mutex> l(g_host_lock);
  g_reserved_host = host;
}

// The parameters come by value because the event name is added to them under "value"; the caller's
// own map stays as it was.
void TovaLivePusher::report(const std::string& name, api::ReportParams extra, int64_t group) {
  extra["value"] = name;
  api::Diagnostics().commitMonitorWithGroupType(group, extra);
}

// Refreshes the statistics at the time of the call and gives zeros when there are none. The size
// is cut by integer division: 123456 becomes 123, while the time is passed on unchanged.
api::ReportParams TovaLivePusher::uploadFigures() {
  const std::shared_ptr<TovaLivePushStatsInfo> stats = refreshPerformanceInfo();
  const uint64_t size = stats ? stats->totalSizeOfUploadedPackets : 0;
  const uint64_t time = stats ? stats->totalTimeOfUploading : 0;
  return {{"totalUploadSize", size / 1000}, {"totalTime", time}};
}

std::string TovaLivePusher::lynxDownRtmpURL() const {
  std::lock_guard<std::mutex> l(_stringLock);
  return _lynxDownRtmpURL;
}

void TovaLivePusher::setLynxDownRtmpURLFrom(const std::string& url) {
  std::lock_guard<std::mutex> l(_stringLock);
  _lynxDownRtmpURL = StartsWith(url, "bolt") ? "rtmp" + url.substr(4) : std::string();
}

// Preview.

int TovaLivePusher::startPreview(const std::shared_ptr<plat::View>& view) {
  // The interactive-mode check sits in the two public forms. startPreviewSync does not repeat it,
  // so a new caller of that method has to make the check itself.
  if (checkLiveInteractiveMode()) return -1;
  return startPreviewSync(view, true);
}

int TovaLivePusher::startPreviewAsync(const std::shared_ptr<plat::View>& view) {
  if (checkLiveInteractiveMode()) return -1;
  return startPreviewSync(view, false);
}

// All guards run before anything is changed: a refused call leaves the view tree, the layer and
// the status alone. A missing view is reported first, as -2; the other refusals share -4.
int TovaLivePusher::startPreviewSync(const std::shared_ptr<plat::View>& view, bool sync) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  PUSHER_LOG("TovaLivePusher startPreview %s", SyncWord(sync));
  addDebugLog("StartPreview %s", SyncWord(sync));
  if (!view) {
    PUSHER_ERROR("Preview View Illegality");
    addDebugLog("StartPreview View Illegality");
    return -2;
  }
  if (!_statusMonitor || !_statusMonitor->checkPusherCanStartPreview()) {
    addDebugLog("StartPreview Sequence Error");
    PUSHER_ERROR("StartPreview Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("start preview Pusher Illegality");
    return -4;
  }
  std::shared_ptr<TovaLiveGLDisplayView> display;
  {
    // destory swaps the display view out under the same lock. The local copy keeps the view alive
    // to the end of this call.
    std::lock_guard<std::mutex> lock(_engineLock);
    display = _displayView;
  }
  if (!display) {
    PUSHER_ERROR("TovaLivePusher DisplayView Illegality");
    return -4;
  }
  PUSHER_LOG("Preview view frame: %s", RectText(view->frame()).c_str());
  // The display is placed in the view's own coordinates, hence bounds and not frame: a view at
  // (10, 20) of 360x640 gets a display at (0, 0) of 360x640.
  display->setFrame(view->bounds());
  display->setBackgroundColor(plat::Color{});
  view->addSubview(display);
  view->bringSubviewToFront(display);

  // The render engine draws into the layer's GL drawable, sized as the view.
  const plat::Rect frame = display->frame();
  const int width = static_cast<int>(frame.size.width);
  const int height = static_cast<int>(frame.size.height);
  plat::Layer layer = display->layer();
  if (!layer.glLayer) {
    layer.glLayer = plat::GLLayer::Create(width, height);
    // layer is a local copy, so a newly made drawable has to be stored back, or the display would
    // not own the one the engine draws into. In the other branch the drawable is already the
    // display's and is resized in place.
    display->setLayer(layer);
  } else {
    layer.glLayer->SetDrawableSize(width, height);
  }
  // Set before the engine call, so that a status the engine reports during the call comes after
  // this one and is not overwritten by it.
  pusherTypeChangedWithStatus(TovaPusherStatusPreviewStarting);
  int result = 0;
  if (!isExternMainStream()) {
    result = engine->StartPreview(layer.glLayer.get(), width, height, sync);
  } else if (_config->resolution() != 7) {
    // An external main stream is previewed with sync fixed to true, whatever the caller chose.
    // With resolution 7 neither engine call is made and the result stays 0.
    result = engine->StartPreviewStream(layer.glLayer.get(), width, height, true);
    // startPushWithURLSync reads this to avoid starting a second preview stream, and stopPush
    // reads it to leave the application's preview running.
    _isExternStreamHasPreview = true;
  }
  setPushImage(_config->pauseImg(), _config->networkPoorImg());
  report("startPreview", {{"sync", static_cast<int64_t>(sync ? 1 : 0)}});
  return result;
}

// Does not move the status itself: a stop admitted in status 3 returns with the status still 3.
// The engine's result is handed back as it is.
int TovaLivePusher::stopPreview() {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher stopPreview");
  addDebugLog("StopPreview");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanStopPreview()) {
    addDebugLog("StopPreview Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("stop preview Pusher Illegality");
    return -4;
  }
  const int result = engine->StopPreview();
  resetDynamicWaterMarks();
  report("stopPreview");
  return result;
}

// Push.

bool TovaLivePusher::checkValidatePushUrl(const std::optional<std::string>& url) {
  if (!url) return false;
  if (!StartsWith(*url, "bolt") && !StartsWith(*url, "rtmp")) return false;
  const std::string host = ReservedPushHost();
  if (!host.empty() && StartsWith(*url, ("bolt://" + host + "/push/").c_str())) return false;
  return true;
}

bool TovaLivePusher::checkCouldPushAudioOrVideoOnly(const std::optional<std::string>& url) {
  if (!url || !StartsWith(*url, "bolt://")) return true;
  return !(_config && (_config->audioOnly() || _config->videoOnly()));
}

int TovaLivePusher::startPushWithURL(const std::string& url) {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher startPush Sync");
  return startPushWithURLSync(url, true);
}

int TovaLivePusher::startPushWithURLAsync(const std::string& url) {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher startPush Async");
  return startPushWithURLSync(url, false);
}

// Shared by both public forms and by lynxDownToRTMP. The status monitor is not asked, so a start
// during a running push goes through to the engine. Refusals are -2 for the URL, -5 for audio- or
// video-only over bolt, and -4 without an engine.
int TovaLivePusher::startPushWithURLSync(const std::optional<std::string>& url, bool sync) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  // The URL carries the stream key and auth_key: logs get the masked form.
  const std::string shown = url ? MaskUrlForLog(*url) : std::string("(null)");
  addDebugLog("StartPush :%s url:%s", SyncWord(sync), shown.c_str());
  PUSHER_LOG("StartPush :%s url:%s", SyncWord(sync), shown.c_str());
  if (!url || url->empty() || !checkValidatePushUrl(url)) {
    PUSHER_ERROR("startPushWithURL PushURL Illegality");
    addDebugLog("StartPush URL Illegality");
    return -2;
  }
  // The resume held off by a return to the foreground during a pending stop;
  // it is consumed here.
  if (_isBackgroundWithStopPush && engine) {
    // This comes ahead of the -5 check below, so a push refused there has still resumed the
    // engine. Without an engine the flag stays set for the next start.
    engine->Resume(false);
    _isBackgroundWithStopPush = false;
  }
  if (!checkCouldPushAudioOrVideoOnly(url)) return -5;
  if (!engine) {
    PUSHER_ERROR("startPushWithURL pusher Illegality");
    return -4;
  }
  // A push started straight after initialization has had no preview, so one without a view, sized
  // 0x0, is started first. _isSetNullPreview records it, so that stopPush knows it has to end it.
  if (!isExternMainStream() && _statusMonitor &&
      _statusMonitor->pushStatus() == TovaPusherStatusInitialized) {
    engine->StartPreview(nullptr, 0, 0, true);
    _isSetNullPreview = true;
  }
  _startPushReportResult = false;
  pusherTypeChangedWithStatus(TovaPusherStatusPushStarting);
  // The check compares the delegate's answer with this URL; a fresh URL it
  // adopts is the one pushed.
  setCurrentUrl(*url);
  // adoptFreshPushURL reads the expiry pair, so the pair must belong to the new URL before the
  // check; otherwise the previous push's expiry would be measured.
  setPushURLAuthFrom(*url);
  adoptFreshPushURL();
  std::string pushUrl = currentUrl();
  // The delegate's URL has not been validated yet. If it fails the check, the push falls back to
  // the URL the caller passed, with its expiry pair restored here and the stored URL rewritten
  // below.
  if (pushUrl != *url && !checkValidatePushUrl(pushUrl)) {
    pushUrl = *url;
    setPushURLAuthFrom(pushUrl);
  }
  const std::string pushId = createUUID();
  PUSHER_LOG("StartPush with pushId :%s ", pushId.c_str());
  api::Diagnostics().setPushId(pushId);
  setCurrentUrl(pushUrl);
  setLynxDownRtmpURLFrom(pushUrl);
  int result = 0;
  if (!isExternMainStream()) {
    result = engine->StartPush(pushUrl.c_str(), sync);
    // A -5 from the engine is returned to the caller without a startPush report; other results are
    // reported.
    if (result != -5) report("startPush");
  } else {
    // Without a preview from the application the external stream gets one with no view. Screen
    // push and resolution 7 go without it.
    if (_config->resolution() != 7 && !_isExternStreamHasPreview && !_isScreenPush) {
      engine->StartPreviewStream(nullptr, 0, 0, false);
    }
    startStreaming(pushUrl);
  }
  updateHeadSetWithEngine(engine);
  // Ends the mark set by restartPushWithSync; this push is a fresh start.
  _isRestart = false;
  return result;
}

int TovaLivePusher::stopPush() {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher stopPush");
  addDebugLog("StopPush");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanStopPush()) {
    PUSHER_ERROR("StopPush Sequence Error");
    addDebugLog("StopPush Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("stopPush pusher Illegality");
    return -4;
  }
  _startPushReportResult = false;
  pusherTypeChangedWithStatus(TovaPusherStatusPushStopping);
  int result = 0;
  if (!isExternMainStream()) {
    // Ends only the viewless preview that the push start made itself. A preview the application
    // started is left running.
    if (_isSetNullPreview) engine->StopPreview();
    result = engine->StopPush();
  } else {
    stopStreaming();
    if (!_isExternStreamHasPreview) engine->StopPreviewStream();
  }
  // Cleared so that a second stopPush does not stop a preview that was started later for a view.
  _isSetNullPreview = false;
  // Undoes the screen push: the encoder ends, and the config loses the external sample size, so
  // that a later camera push does not inherit it.
  if (_isScreenPush) {
    stopScreenEncoder();
    _config->setEnableExternSampleBufferSize(false);
    _config->setSampleBufferSize(plat::Size{});
    removeScreenObservations();
    _isScreenPush = false;
  }
  report("stopPush", uploadFigures());
  return result;
}

int TovaLivePusher::reconnectPushAsync() {
  if (checkLiveInteractiveMode()) return -1;
  const std::string url = currentUrl();
  return reconnectPushAsync(url);
}

int TovaLivePusher::reconnectPushAsync(const std::string& url) {
  return reconnectPushTo(url, true);
}

// Passing false for check is meant for a caller that has just adopted a fresh URL; a second check
// would ask the delegate again. The URL is stored only after the guards pass, so a refused
// reconnect keeps the old one.
int TovaLivePusher::reconnectPushTo(const std::string& url, bool check) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher Reconnect Async");
  addDebugLog("ReconnectPush");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanReconnect()) {
    PUSHER_ERROR("ReconnectPush Sequence Error");
    addDebugLog("ReconnectPush Sequence Error");
    return -4;
  }
  if (!checkCouldPushAudioOrVideoOnly(url)) return -5;
  if (!engine) {
    PUSHER_ERROR("reconnectPushAsync pusher Illegality");
    return -4;
  }
  setCurrentUrl(url);
  setPushURLAuthFrom(url);
  // One check per reconnect; a fresh URL it adopts is the one reconnected to.
  if (check) adoptFreshPushURL();
  // Read again because the check may have replaced the URL passed in.
  const std::string pushUrl = currentUrl();
  setLynxDownRtmpURLFrom(pushUrl);
  pusherTypeChangedWithStatus(TovaPusherStatusRestarting);
  const int result = engine->ReconnectPush(pushUrl.c_str(), false);
  destoryCountDownTimer();
  report("reconnect");
  return result;
}

int TovaLivePusher::restartPush() {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher RestartPush Sync");
  return restartPushWithSync(true);
}

int TovaLivePusher::restartPushAsync() {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher RestartPush Async");
  return restartPushWithSync(false);
}

int TovaLivePusher::restartPushWithSync(bool sync) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  PUSHER_LOG("RestartPush %s", SyncWord(sync));
  addDebugLog("RestartPush %s", SyncWord(sync));
  if (!_statusMonitor || !_statusMonitor->checkPusherCanRestart()) {
    addDebugLog("RestartPush Sequence Error");
    return -4;
  }
  const std::string url = currentUrl();
  // Restart takes no new URL, so the stored one is examined. An empty string stands for no URL and
  // becomes nullopt, which the check allows.
  if (!checkCouldPushAudioOrVideoOnly(url.empty() ? std::nullopt : std::optional(url))) {
    return -5;
  }
  if (!engine) {
    PUSHER_ERROR("restartPushWithSync pusher Illegality");
    return -4;
  }
  pusherTypeChangedWithStatus(TovaPusherStatusRestarting);
  // A restart gives two reports: this one in any case, before the new push id is set, and
  // startPush afterwards unless the engine returned -5.
  report("restartPush", {{"sync", static_cast<int64_t>(sync ? 1 : 0)}});
  const std::string pushId = createUUID();
  PUSHER_LOG("restartPush with pushId :%s ", pushId.c_str());
  api::Diagnostics().setPushId(pushId);
  _startPushReportResult = false;
  const int result = engine->Restart(sync, kRestartPauseMs);
  setPushImage(_config->pauseImg(), _config->networkPoorImg());
  if (result != -5) report("startPush");
  resetDynamicWaterMarks();
  _isRestart = true;
  return result;
}

int TovaLivePusher::pause() {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher Pause");
  addDebugLog("Pause");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanPause()) {
    addDebugLog("Pause Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("pause pusher Illegality");
    return -4;
  }
  pusherTypeChangedWithStatus(TovaPusherStatusPausing);
  int result = 0;
  if (!isExternMainStream()) {
    result = engine->Pause();
  } else {
    // No engine call is made for an external stream, so the paused status is set here at once.
    pusherTypeChangedWithStatus(TovaPusherStatusPaused);
  }
  api::ReportParams figures = uploadFigures();
  // Kept for resumeWithSync, which reports the difference as costTime.
  _currentPauseTime = static_cast<int64_t>(TovaLiveAssistTools::getCurrentTime());
  report("pause", figures);
  return result;
}

int TovaLivePusher::resume() {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher Resume Sync");
  return resumeWithSync(true);
}

int TovaLivePusher::resumeAsync() {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher Resume Async");
  return resumeWithSync(false);
}

int TovaLivePusher::resumeWithSync(bool sync) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  addDebugLog("Resume %s", SyncWord(sync));
  if (!_statusMonitor || !_statusMonitor->checkPusherCanResume()) {
    addDebugLog("Resume Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("resumeWithSync pusher Illegality");
    return -4;
  }
  pusherTypeChangedWithStatus(TovaPusherStatusResuming);
  int result = 0;
  if (!isExternMainStream()) {
    result = engine->Resume(sync);
  } else {
    pusherTypeChangedWithStatus(TovaPusherStatusPushing);
  }
  api::ReportParams figures = uploadFigures();
  // Paused at 1000 and resumed at 4500 gives a costTime of 3500, in the unit of getCurrentTime.
  figures["costTime"] = static_cast<int64_t>(TovaLiveAssistTools::getCurrentTime()) -
                        _currentPauseTime.load();
  report("resume", figures);
  return result;
}

// SEI.

int TovaLivePusher::sendMessage(const std::string& msg, int repeatCount, int delayTime,
                                bool keyFrameOnly) {
  if (checkLiveInteractiveMode()) return -1;
  return sendMessageInternal(msg, repeatCount, delayTime, keyFrameOnly, false);
}

// Takes an optional so that a missing message can be logged as "(null)" and refused with -2. The
// checks go from the message to the status to the engine, so an overlong message gives -2 in any
// status.
int TovaLivePusher::sendMessageInternal(const std::optional<std::string>& msg, int repeatCount,
                                        int delayTime, bool keyFrameOnly, bool isGDelayInfo) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  const char* text = msg ? msg->c_str() : "(null)";
  PUSHER_LOG("TovaLivePusher sendMessage:%s ", text);
  addDebugLog("TovaLivePusher sendMessage:%s ", text);
  if (!msg) {
    PUSHER_ERROR("sendMessageInternal msg error");
    return -2;
  }
  // The limit applies to what getStringlength counts, while the engine is given the size in bytes.
  // Exactly 4000 passes and 4001 is refused.
  if (TovaLiveAssistTools::getStringlength(*msg) > kMaxSeiLength) {
    PUSHER_ERROR("msg string length range : 0 - 4000 byte");
    return -2;
  }
  if (!_statusMonitor || !_statusMonitor->checkPusherCanSendSEI()) return -4;
  if (!engine) {
    PUSHER_ERROR("pusher Illegality");
    return -4;
  }
  engine->AddSeiInfo(reinterpret_cast<const uint8_t*>(msg->data()),
                            static_cast<int>(msg->size()), repeatCount, delayTime, keyFrameOnly,
                            isGDelayInfo);
  return 0;
}

// Fall-back from the real-time path.

void TovaLivePusher::lynxDownToRTMP() {
  // A copy is needed: the start below rewrites the stored twin.
  const std::string url = lynxDownRtmpURL();
  if (url.empty() || !StartsWith(url, "rtmp://")) return;
  // stopPush is admitted only from certain statuses. Moving to the error status first lets the
  // stop through from a status such as 3, where it would otherwise be refused and the new push
  // would start over the old one.
  pusherTypeChangedWithStatus(TovaPusherStatusError);
  stopPush();
  startPushWithURLSync(url, false);
  // Taken only after the start, which locks _stringLock itself; holding this non-recursive mutex
  // across the call would deadlock.
  std::lock_guard<std::mutex> l(_stringLock);
  _lynxDownRtmpURL.clear();
}

// Push-URL expiry.

void TovaLivePusher::setPushURLAuthFrom(const std::string& url) {
  _pushURLExpiry = TovaLiveURLTools::getPushURLTimestamp(url);
  _pushURLAuthDuration = TovaLiveURLTools::getPushURLValidTime(url);
}

// Returns true only when the stored URL was replaced. It does not reconnect; the caller decides
// what to do with the new URL.
bool TovaLivePusher::adoptFreshPushURL() {
  const int64_t expiry = _pushURLExpiry.load();
  if (expiry < 0 || _pushURLAuthDuration.load() == -1) return false;  // never expires
  // Measured at every check, whatever the checks' cadence; 0 stays 0.
  const int64_t left = expiry >= 1 ? expiry - TovaLiveURLTools::getCurrentTimeStamp() : 0;
  _pushURLAuthDuration = left;
  // The delegate is asked once 65 or less is left: an expiry of 1000 checked at 900 leaves 100 and
  // nothing happens, checked at 940 it leaves 60 and the delegate is asked.
  if (left > 65) return false;
  const std::shared_ptr<TovaLivePusherNetworkDelegate> delegate = networkDelegate();
  if (!delegate) return false;
  const std::optional<std::string> fresh = delegate->onPushURLAuthenticationOverdue(this);
  // The URL already in use does not count as fresh; otherwise a delegate that returns it would
  // cause a reconnect at each check.
  if (!fresh || *fresh == currentUrl()) return false;
  setCurrentUrl(*fresh);
  setPushURLAuthFrom(*fresh);
  return true;
}

void TovaLivePusher::checkPushURLAuthentication() {
  // Passes false because the check has just been made.
  if (adoptFreshPushURL()) reconnectPushTo(currentUrl(), false);
}

// State.

bool TovaLivePusher::isPushing() { const std::shared_ptr<api::LivePusherEngine> engine = currentEngine(); return engine && engine->pushing(); }

std::string TovaLivePusher::getPushURL() { return currentUrl(); }

int64_t TovaLivePusher::getLiveStatus() {
  return _statusMonitor ? _statusMonitor->pushStatus() : 0;
}

std::string TovaLivePusher::getTraceId() {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  return engine ? engine->GetTraceId() : std::string();
}

std::shared_ptr<TovaLivePushConfig> TovaLivePusher::getLivePusherConfig() { return _config; }

// Delegates.

void TovaLivePusher::setErrorDelegate(const std::shared_ptr<TovaLivePusherErrorDelegate>& d) {
  writeDelegate(_errorDelegate, d);
  PUSHER_LOG("Set Error Delegate");
  addDebugLog("Set Error Delegate");
}

void TovaLivePusher::setInfoDelegate(const std::shared_ptr<TovaLivePusherInfoDelegate>& d) {
  // The field does not keep the delegate alive. Once the application drops its last reference,
  // infoDelegate() gives null, so the application must hold the object.
  writeDelegate(_infoDelegate, d);
  PUSHER_LOG("Set Info Delegate");
  addDebugLog("Set Info Delegate");
}

void TovaLivePusher::setNetworkDelegate(const std::shared_ptr<TovaLivePusherNetworkDelegate>& d) {
  writeDelegate(_networkDelegate, d);
  PUSHER_LOG("Set Network Delegate");
  addDebugLog("Set Network Delegate");
}

void TovaLivePusher::setBGMDelegate(const std::shared_ptr<TovaLivePusherBGMDelegate>& d) {
  writeDelegate(_bgmDelegate, d);
  PUSHER_LOG("Set BGM Delegate");
  addDebugLog("Set BGM Delegate");
}

void TovaLivePusher::setSnapshotDelegate(const std::shared_ptr<TovaLivePusherSnapshotDelegate>& d) {
  writeDelegate(_snapshotDelegate, d);
  PUSHER_LOG("Set Snapshot Delegate");
  addDebugLog("Set Snapshot Delegate");
}

void TovaLivePusher::setCustomFilterDelegate(
    const std::shared_ptr<TovaLivePusherCustomFilterDelegate>& d) {
  writeDelegate(_customFilterDelegate, d);
  PUSHER_LOG("Set custom filter Delegate");
}

void TovaLivePusher::setCustomDetectorDelegate(
    const std::shared_ptr<TovaLivePusherCustomDetectorDelegate>& d) {
  writeDelegate(_customDetectorDelegate, d);
  PUSHER_LOG("Set custom detector Delegate");
}

namespace {
// Captured audio for the application, on the audio capture thread; the
// context is the pusher.
void AudioSampleCallback(const void* data, int samples, int bytes_per_sample, int channels,
                         int sample_rate, void* context) {
  api::PusherForCall self(context);
  // Without a pusher behind the context the block is dropped.
  if (!self.get()) return;
  self.get()->deliverAudioSample(data, samples, bytes_per_sample, channels, sample_rate);
}
}  // namespace

void TovaLivePusher::deliverAudioSample(const void* data, int samples, int bytesPerSample,
                                        int channels, int sampleRate) {
  // Nothing here allocates: the block lives on the stack for the call.
  const std::shared_ptr<TovaLivePusherAudioSampleDelegate> delegate = audioSampleDelegate();
  if (!delegate) return;
  TovaLivePusherAudioDataSample sample;
  // The address travels as an integer and the samples are not copied here; a delegate that needs
  // them after the call has to copy them.
  sample.dataPtr = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
  sample.numOfSamples = samples;
  sample.bytesPerSample = bytesPerSample;
  sample.numOfChannels = channels;
  sample.samplesPerSec = sampleRate;
  delegate->onAudioSampleCallback(this, sample);
}

void TovaLivePusher::setAudioSampleDelegate(
    const std::shared_ptr<TovaLivePusherAudioSampleDelegate>& d) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  writeDelegate(_audioSampleDelegate, d);
  // The delegate is stored first, so that the first block already finds it. The observer is set
  // for a null delegate too; deliverAudioSample then returns early.
  if (engine) engine->SetAudioDataObserver(&AudioSampleCallback, api::CallContext(this));
  PUSHER_LOG("Set AudioSampleDelegate Delegate");
}

void TovaLivePusher::showDebugView() {
  api::Diagnostics().show();
  setDebugViewFlag(true);
}

void TovaLivePusher::hideDebugView() {
  api::Diagnostics().remove();
  setDebugViewFlag(false);
}

// Tear-down.

void TovaLivePusher::destory() {
  PUSHER_LOG("TovaLivePusher Destory");
  _isDestoryed = true;
  std::shared_ptr<api::LivePusherEngine> engine;
  {
    std::lock_guard<std::mutex> lock(_engineLock);
    // From here on currentEngine() gives null to new calls, while an operation that already took
    // its copy keeps the engine alive until it returns.
    engine.swap(_nativePusher);
  }
  // Withdrawn before the engine is released, so that its events stop reaching a pusher that is
  // being taken apart.
  if (engine) engine->ResetEventNotifyContext();
  if (isExternMainStream()) {
    // The engine's ownership moves into this call, and the steps below are not run on this path.
    destoryStreamingWithEngine(std::move(engine));
    return;
  }
  stopBGMWithEngine(engine);
  // Released ahead of the display view, because the engine was given that view's drawable as a raw
  // pointer. The engine is deleted here unless a running operation still holds it.
  engine.reset();
  std::shared_ptr<TovaLiveGLDisplayView> display;
  {
    std::lock_guard<std::mutex> lock(_engineLock);
    display.swap(_displayView);
  }
  if (plat::DispatchQueue::IsMainThread()) {
    // The view tree is touched only on the main thread. From another thread the display stays in
    // its superview, which then keeps it alive.
    if (display) display->removeFromSuperview();
  }
  display.reset();
  {
    std::lock_guard<std::mutex> l(_delegateLock);
    _errorDelegate.reset();
    _infoDelegate.reset();
    _networkDelegate.reset();
    _customFilterDelegate.reset();
    _customDetectorDelegate.reset();
  }
  destoryCountDownTimer();
  setPerformanceInfo(nullptr);
  stopReachableNetwork();
  // The observer is registered by raw pointer and must be gone before the object is.
  plat::NotificationCenter::defaultCenter().RemoveObserver(this);
  writeDelegate(_bgmDelegate, std::shared_ptr<TovaLivePusherBGMDelegate>());
  stopUpdateDebugInfo();
  TovaLiveURLTools::destory();
  // With the status back at none, later operations such as startPreview are refused by the monitor
  // before they look for the engine.
  pusherTypeChangedWithStatus(TovaPusherStatusNone);
  addDebugLog("Pusher Destory");
}
