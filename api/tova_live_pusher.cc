/*
 * Creates a pusher from a configuration, owns the link to the native engine and provides
 * process-wide settings, test hooks and guarded text values. Start-up runs in a fixed order:
 * register the pusher, adjust and check the configuration, create and initialise the engine, then
 * install callbacks, defaults and reporting. Engine events come back through handleEngineEvent,
 * which passes them on to dispatchEvent. Separate locks protect the engine pointer, the strings,
 * the watermark count and the global hooks.
 */
#include "api/tova_live_pusher.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "api/diagnostics_services.h"
#include "api/live_pusher_engine_settings.h"
#include "api/pusher_for_call.h"
#include "foundation/rtc_base/logging.h"
#include "platform/device/device.h"
#include "platform/dispatch/dispatch.h"
#include "platform/thread/thread.h"
#include "platform/fs/fs.h"

// These are macros so that __FILE__ and __LINE__ name the place of the call.
#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

// Shared by all pushers and atomic, so logging code can read it on any thread without a lock.
std::atomic<bool> g_debug_view_shown{false};

// Deleting the engine joins its threads, so the last reference never deletes
// it on the engine's own event thread.
std::shared_ptr<api::LivePusherEngine> ShareEngine(std::unique_ptr<api::LivePusherEngine> engine) {
  // release() hands ownership to the shared pointer, whose deleter runs on whichever thread drops
  // the last reference.
  return std::shared_ptr<api::LivePusherEngine>(engine.release(), [](api::LivePusherEngine* e) {
    if (plat::CurrentThreadName() == "live_pusher_tid") {
      // A thread cannot join itself, so on the event thread the deletion moves to a global queue.
      // The lambda then holds the only pointer to the engine.
      plat::DispatchQueue::Global()->Async([e] { delete e; });
    } else {
      delete e;
    }
  });
}

// Guards both hooks below. They are returned by reference, so read or assign them only while
// holding it.
std::mutex g_hooks_lock;
std::function<bool()>& HevcDecodeQuery() {
  // Allocated once and never freed, so the hook stays usable while other static objects are
  // destroyed at exit.
  static auto* query = new std::function<bool()>();
  return *query;
}
TovaLivePusher::EngineEventObserver& EventObserver() {
  static auto* observer = new TovaLivePusher::EngineEventObserver();
  return *observer;
}

// No hardware HEVC decoder is reachable on this platform.
bool HardwareHevcDecodeSupported() {
  std::function<bool()> query;
  {
    std::lock_guard<std::mutex> l(g_hooks_lock);
    // The copy is called after the lock is released, so a hook that calls its own setter does not
    // deadlock.
    query = HevcDecodeQuery();
  }
  return query ? query() : false;
}

// "major.minor" at least 11.0.
bool SystemVersionAtLeast11(const std::string& version) {
  int major = 0;
  // Only the leading number counts: "11.0" gives 11 and passes, "10.3.1" gives 10 and fails. Empty
  // or non-numeric text yields no number and counts as too old.
  if (sscanf(version.c_str(), "%d", &major) != 1) return false;
  return major >= 11;
}

}  // namespace

std::shared_ptr<TovaLivePusher> TovaLivePusher::initWithConfig(
    std::shared_ptr<TovaLivePushConfig> config) {
  // Built from a raw pointer because std::make_shared cannot take a custom deleter.
  std::shared_ptr<TovaLivePusher> self(new TovaLivePusher(), &api::DeletePusher);
  // Registration comes before the engine is given any callback context for this pusher.
  api::RegisterPusher(self);
  self->_reportView = std::make_shared<ReportView>(self.get());
  self->setupLiveCommomParams();

  self->_dynamicWaterMarkCount = 0;
  self->_isSetNullPreview = false;
  self->_isCheckSizeForScreen = false;
  self->_isDestoryed = false;
  self->_startPushReportResult = false;
  self->_mLastVideoRotation = -1;
  self->_mediaInfoCount = 0;

  api::Diagnostics().setLivePusher(self);
  // Without a configuration, mode 0 is reported, the same mode the default configuration created
  // below has.
  api::Diagnostics().setLivePusherMode(config ? config->livePushMode() : 0);

  if (config) {
    // Codec 1 together with encoder mode 0 needs device support; otherwise codec 0 is used. This
    // writes to the caller's own object, and it comes before the branch below so that both
    // start-up paths see the result.
    if (config->videoEncoderMode() == 0 && config->videoHardEncoderCodec() == 1 &&
        !self->checkIsDeviceSupportH265()) {
      config->setVideoHardEncoderCodec(0);
    }
    // An external main stream takes its own start-up path, and nothing after this block runs for
    // it. Interactive mode cannot be combined with it and yields null.
    if (config->externMainStream()) {
      if (config->livePushMode() == TovaLivePushInteractiveMode) {
        PUSHER_ERROR(
            "livePushMode TovaLivePushInteractiveMode not support config set externMainStream, "
            "chang to TovaLivePushBasicMode");
        return nullptr;
      }
      return initStreaming(std::move(self), std::move(config));
    }
  }

  // An exception from the steps below is logged and turned into a null result, so callers have to
  // test for null only.
  try {
    if (!config) config = std::make_shared<TovaLivePushConfig>();
    self->_config = config;

    self->_statusMonitor = std::make_shared<TovaPusherStatusCheck>();
    self->_statusMonitor->checkPusherCanInit();
    // Done before the engine exists, so a rejected configuration never creates one.
    if (!self->_statusMonitor->checkConfigValueLegitimate(*config)) {
      self->addDebugLog("Pusher Init Param Error");
      PUSHER_ERROR("Pusher Init Param Error");
      return nullptr;
    }

    self->_nativePusher = ShareEngine(api::CreateLivePusherEngine());
    const avcore::LivePusherConfig record =
        self->transTovaLivePushConfigToNativeLivePusherConfig(*config);
    const int init = self->_nativePusher->InitWithConfig(record, &api::NativeLivePusherEventCallback,
                                                         api::CallContext(self.get()));
    if (init != 0) {
      PUSHER_ERROR("Pusher Init Engine Error:%d", init);
      // Called while the engine still exists, since the next line gives up this reference to it.
      self->_nativePusher->ResetEventNotifyContext();
      self->_nativePusher.reset();
      return nullptr;
    }
    // Installed only after a successful initialisation, with the same context as the event
    // callback.
    self->_nativePusher->SetCustomFilterCallbacks(&api::CustomFilterCreateCallback,
                                                  &api::CustomFilterProcessCallback,
                                                  &api::CustomFilterDestroyCallback,
                                                  api::CallContext(self.get()));
    self->_nativePusher->SetCustomDetectorCallbacks(&api::CustomDetectorCreateCallback,
                                                    &api::CustomDetectorProcessCallback,
                                                    &api::CustomDetectorDestroyCallback,
                                                    api::CallContext(self.get()));

    self->setPerformanceInfo(std::make_shared<TovaLivePushStatsInfo>());
    self->startReachableNetwork();
    self->checkCurrentNetwork();
    // Uses the width after any swap for orientation: 544 for the default configuration, 960 once
    // its orientation is not 0.
    self->_displayView = TovaLiveGLDisplayView::initWithVideoWidth(config->getPushResolution().width);
    self->setDefaultValues();
    self->addNotifications();
    self->pusherTypeChangedWithStatus(TovaPusherStatusInitialized);
    PUSHER_LOG("TovaLivePusher Init");
    self->startUpdateDebugInfo();
    self->addDebugLog("Pusher Init, Version:%s", getSDKVersion().c_str());
    // Comes last, when the rest of the set-up is complete; the destructor starts with the matching
    // detach.
    self->_reportView->attach();
  } catch (const std::exception& e) {
    PUSHER_ERROR("Pusher Init Exception:%s", e.what());
    return nullptr;
  }
  return self;
}

// Returns a shared reference taken under the lock. It may be null, but once obtained it keeps the
// engine alive for the caller even if another thread resets the member.
std::shared_ptr<api::LivePusherEngine> TovaLivePusher::currentEngine() const {
  std::lock_guard<std::mutex> lock(_engineLock);
  return _nativePusher;
}

TovaLivePusher::~TovaLivePusher() {
  // The report view was given a raw pointer to this object, so it is detached before anything is
  // torn down.
  if (_reportView) _reportView->detach();
  // Skipped when destory has already been completed, so the teardown does not run twice.
  if (!_isDestoryed) destory();
}

std::string TovaLivePusher::getSDKVersion() {
  const std::string version = api::EngineSettings().GetSDKVersion();
  PUSHER_LOG("SDK Version:%s", version.c_str());
  return version;
}

int TovaLivePusher::setLogPath(const std::string& directory, int32_t maxPartFileSizeInKB) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) {
    PUSHER_ERROR("TovaLivePusher Not Init");
    // -4 means that there is no engine. The setting itself goes to the shared engine settings, not
    // to this one engine.
    return -4;
  }
  api::EngineSettings().SetLogPath(directory, maxPartFileSizeInKB);
  return 0;
}

int TovaLivePusher::setLogLevel(int64_t level) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) {
    PUSHER_ERROR("TovaLivePusher Not Init");
    return -4;
  }
  api::EngineSettings().SetLogLevel(static_cast<int32_t>(level));
  return 0;
}

void TovaLivePusher::pusherTypeChangedWithStatus(int64_t status) {
  // Without a status monitor the change is silently dropped; initWithConfig creates it before
  // reporting the first status.
  if (_statusMonitor) _statusMonitor->setPushStatus(status);
}

void TovaLivePusher::bgmTypeChangedWithStatus(int64_t status) {
  if (_statusMonitor) _statusMonitor->setBgmStatus(status);
}

// Runs before the engine is created, so the crash directory and common parameters are in place by
// then.
void TovaLivePusher::setupLiveCommomParams() {
  api::EngineSettings().SetCacheLogPath(defaultCrashDir());
  std::map<std::string, std::string> params;
  for (const auto& [key, value] : api::Diagnostics().getCommomProperties()) {
    // emplace keeps the first value if a key occurs twice.
    params.emplace(key, value);
  }
  api::EngineSettings().SetCommonParams(params);
}

std::string TovaLivePusher::defaultCrashDir() {
  const std::string path = plat::CachesDirectory() + "/TovaLivePusher_Crash";
  // The directory is created on first use and reused afterwards.
  if (!plat::PathExists(path)) plat::CreateDirectories(path);
  return path;
}

// Reads _config without a null test, so it must be set first. The values copied here are the
// running state; later changes to the configuration do not reach them.
void TovaLivePusher::setDefaultValues() {
  _currentZoom = 1.0f;
  _isPushMirror = _config->pushMirror();
  _isPreviewMirror = _config->previewMirror();
  _cameraType = static_cast<int32_t>(_config->cameraType());
  _currentTargetBitrate = _config->targetVideoBitrate();
  _currentMinBitrate = _config->minVideoBitrate();
  _flash = _config->flash();
  _currentPauseTime = 0;
  {
    // The lock covers only the counter; the other fields are set without it.
    std::lock_guard<std::mutex> l(_watermarkLock);
    _watermarkCount = 0;
  }
  _isRestart = false;
  _isUseBlueTooth = false;
  _needSendReconnectStart = true;
  _bgmValues.captureVolume = 50;
  _bgmValues.bgmVolume = 50;
  _isBackgroundWithStopPush = false;
  _isSetNetworkPoorImage = false;
  _pushURLAuthDuration = 0;
}

std::string TovaLivePusher::createUUID() { return plat::NewUUID(); }

// Translates the configuration field by field and changes neither the object nor the pusher. The
// range check has to come first, since nothing is validated here.
avcore::LivePusherConfig TovaLivePusher::transTovaLivePushConfigToNativeLivePusherConfig(
    const TovaLivePushConfig& c) {
  avcore::LivePusherConfig r;
  const plat::Size size = c.getPushResolution();
  // The conversion cuts off fractions, so a sample-buffer width of 1170.7 becomes 1170.
  r.width = static_cast<int32_t>(size.width);
  r.height = static_cast<int32_t>(size.height);
  r.fps = static_cast<int32_t>(c.fps());
  r.minFps = static_cast<int32_t>(c.minFps());
  // The target bitrate serves as the engine's upper limit.
  r.maxBitrate = c.targetVideoBitrate();
  r.minBitrate = c.minVideoBitrate();
  r.initialBitrate = c.initialVideoBitrate();
  // Scaled by 1000, so the default 64 becomes 64000, while the video bitrates pass unscaled.
  // Unsigned arithmetic makes an oversized product wrap instead of being undefined.
  r.audioBitrate = static_cast<int32_t>(static_cast<uint32_t>(c.audioBitrate()) * 1000u);
  r.videoGOPSize = static_cast<int32_t>(c.videoEncodeGop());
  r.audioSample = static_cast<int32_t>(c.audioSampleRate());
  r.audioChannel = static_cast<int32_t>(c.audioChannel());
  r.connectRetryCount = c.connectRetryCount();
  // The engine takes whole numbers, so 1000.5 becomes 1000.
  r.connectRetryInterval = static_cast<int32_t>(c.connectRetryInterval());
  r.sendDataTimeout = c.sendDataTimeout();
  r.orientaion = static_cast<int32_t>(c.orientation());
  r.cameraPosition = static_cast<int32_t>(c.cameraType());
  r.encoderMode = static_cast<int32_t>(c.videoEncoderMode());
  // Fixed at 1, not read from the configuration.
  r.audioEncoderSwitch = 1;
  r.audioEncoderProfile = static_cast<int32_t>(c.audioEncoderProfile());
  r.pushMirror = c.pushMirror();
  r.previewMirror = c.previewMirror();
  r.audioOnly = c.audioOnly();
  r.videoOnly = c.videoOnly();
  r.autoFocus = c.autoFocus();
  r.flash = c.flash();
  r.qualityMode = static_cast<int32_t>(c.qualityMode());
  r.enableBitrateControl = c.enableAutoBitrate();
  r.enableAutoResolution = c.enableAutoResolution();
  r.displayMode = static_cast<int32_t>(c.previewDisplayMode());
  r.requireGLSharedContext = c.requireGLSharedContext();
  r.useZenoPlayerForBGM = c.useCorvanPlayerForBGM();
  r.useSharpForScreenPush = c.enableNarrowbandAndHDForScreenPusher();
  r.audioScene = static_cast<int32_t>(c.audioScene());
  r.audioFromExternal = c.audioFromExternal();
  r.videoHardEncoderCodec = static_cast<int32_t>(c.videoHardEncoderCodec());
  // The engine field is a number, so the switch becomes 1 or 0.
  r.bFrames = c.openBFrame() ? 1 : 0;
  r.audioSessionOperationRestriction = static_cast<int32_t>(c.audioSessionOperationRestriction());
  return r;
}

bool TovaLivePusher::checkIsDeviceSupportH265() {
  // The version is tested first, so the decoder query is not called on older systems.
  bool supported = SystemVersionAtLeast11(plat::MobileOSVersion()) && HardwareHevcDecodeSupported();
  if (supported) {
    const std::string machine = plat::MachineName();
    const size_t at = machine.find("iPhone");
    int generation = 0, minor = 0;
    // The name must contain "iPhone" followed by a generation of 9 or more: "iPhone9,1" passes,
    // "iPhone8,4" does not, and an iPad name fails for lack of the word. One parsed number is
    // enough, so a missing minor part does no harm.
    supported = at != std::string::npos &&
                sscanf(machine.c_str() + at, "iPhone%d,%d", &generation, &minor) >= 1 &&
                generation >= 9;
  }
  if (supported) {
    PUSHER_LOG("TovaLivePusher : Support H265 Encode/Decode!");
  } else {
    PUSHER_LOG("TovaLivePusher : Not support H265 Encode/Decode!");
  }
  return supported;
}

void TovaLivePusher::setHardwareHevcDecodeQueryForTesting(std::function<bool()> query) {
  std::lock_guard<std::mutex> l(g_hooks_lock);
  // An empty function removes the override, and the decoder query then answers false again.
  HevcDecodeQuery() = std::move(query);
}

void TovaLivePusher::handleEngineEvent(int event_id, avcore::LivePusherCallbackData& data) {
  EngineEventObserver observer;
  {
    std::lock_guard<std::mutex> l(g_hooks_lock);
    // Copied under the lock and called outside it, so the observer may replace itself. It runs
    // before the event is dispatched and therefore sees the state before any handling.
    observer = EventObserver();
  }
  if (observer) observer(this, event_id);
  dispatchEvent(event_id, data);
}

void TovaLivePusher::setEngineEventObserverForTesting(EngineEventObserver observer) {
  std::lock_guard<std::mutex> l(g_hooks_lock);
  EventObserver() = std::move(observer);
}

void TovaLivePusher::addDebugLog(const char* format, ...) {
  // Tested before formatting, so a hidden debug view costs only one atomic read.
  if (!format || !g_debug_view_shown.load()) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 2047 characters plus the terminating zero.
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  api::Diagnostics().addDebugLog(buffer);
}

bool TovaLivePusher::isDebugViewShown() { return g_debug_view_shown.load(); }
void TovaLivePusher::setDebugViewFlag(bool shown) { g_debug_view_shown.store(shown); }

// One lock serves all three strings. The getters return copies, because a reference would be read
// after the lock is released.
std::string TovaLivePusher::groupFileUrl() const {
  std::lock_guard<std::mutex> l(_stringLock);
  return _groupFileUrl;
}
void TovaLivePusher::setGroupFileUrl(const std::string& url) {
  std::lock_guard<std::mutex> l(_stringLock);
  _groupFileUrl = url;
}
std::string TovaLivePusher::groupVideoFileUrl() const {
  std::lock_guard<std::mutex> l(_stringLock);
  return _groupVideoFileUrl;
}
void TovaLivePusher::setGroupVideoFileUrl(const std::string& url) {
  std::lock_guard<std::mutex> l(_stringLock);
  _groupVideoFileUrl = url;
}
std::string TovaLivePusher::currentUrl() const {
  std::lock_guard<std::mutex> l(_stringLock);
  return _currentUrl;
}
// Each call locks for itself, so two strings set one after the other can be seen half updated by
// another thread.
void TovaLivePusher::setCurrentUrl(const std::string& url) {
  std::lock_guard<std::mutex> l(_stringLock);
  _currentUrl = url;
}
