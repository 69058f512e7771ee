/*
 * Wraps the platform's audio session in one shared object that adds a configuration lock, counted
 * activation and a list of weakly held delegates. The platform setters, setActive and the WebRTC
 * session calls refuse to run unless the calling thread has taken lockForConfiguration.
 * Activations are counted, so nested users share one active platform session. The flags and the
 * delegate list are guarded separately by monitor_, which is not the configuration lock. State
 * changes reach delegates through ForEachDelegate, which walks a copy of the list.
 */
#include "audio/device/ios/rtc_audio_session.h"

#include <algorithm>
#include <chrono>

#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"

using webrtc::IosLogFormat;

const char kRTCAudioSessionErrorDomain[] = "org.lumen.RTCAudioSession";

namespace {

// Allocated once and left alive for the life of the process, like the slot below that it guards.
std::mutex& ClassLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
// Never destroyed: audio threads may still reach it while the process exits.
std::shared_ptr<RTCAudioSession>& SharedSlot() {
  static auto* slot = new std::shared_ptr<RTCAudioSession>();
  return *slot;
}

// Tested with a bitwise and, so either bit is enough: 4, 128 and 132 all match, while 3 does not.
constexpr int32_t kRestrictionKeepActive = 4 | 128;
// setActive treats this code and the next one as a sign that other audio holds the device, and
// raises "mic.bInterrupt" for them.
constexpr int64_t kErrorSiri = 0x73697269;
constexpr int64_t kErrorInsufficientPriority = 0x21707269;

// The name must be a string literal, because it is joined to its neighbours by literal
// concatenation.
#define SESSION_LOG(sev, name) IOS_AUDIO_LOG(sev, "-[RTCAudioSession " name "]")

}  // namespace

// The object is constructed while the class lock is held. That lock is not recursive, so nothing
// the constructor runs may call sharedInstance() or freeInstance() on the same thread.
std::shared_ptr<RTCAudioSession> RTCAudioSession::sharedInstance() {
  std::lock_guard<std::mutex> lock(ClassLock());
  if (!SharedSlot()) SharedSlot() = std::make_shared<RTCAudioSession>();
  return SharedSlot();
}

// Empties the slot, so the next sharedInstance() builds a new object. Holders of the old one keep
// it alive, but it no longer observes the platform. If this was the last reference, the destructor
// and its pause also run after the class lock is released.
void RTCAudioSession::freeInstance() {
  std::shared_ptr<RTCAudioSession> old;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    old = std::move(SharedSlot());
    IOS_AUDIO_LOG(LS_INFO, "+[RTCAudioSession freeInstance]") << "RTCAudioSession: freeInstance.";
  }
  // Outside the class lock: removal waits for an observer call in flight.
  if (old) old->removeObserver();
}

RTCAudioSessionError RTCAudioSession::lockError() {
  return {kRTCAudioSessionErrorDomain, kRTCAudioSessionErrorLockRequired,
          "Must call lockForConfiguration before calling this method."};
}

RTCAudioSessionError RTCAudioSession::configurationErrorWithDescription(
    const std::string& description) {
  return {kRTCAudioSessionErrorDomain, kRTCAudioSessionErrorConfiguration, description};
}

// The platform session is a process-wide object that is merely pointed to here. Observers are
// registered before the constructor returns, so a notification can arrive as soon as addObservers
// has run.
RTCAudioSession::RTCAudioSession() : session_(&plat::AudioSession::shared()) {
  SESSION_LOG(LS_INFO, "init") << IosLogFormat("RTCAudioSession (%p): init begin", (void*)this);
  addObservers();
  SESSION_LOG(LS_INFO, "init") << IosLogFormat("RTCAudioSession (%p): init.", (void*)this);
}

// Whoever drops the last reference waits here for about 50 ms. Observers are removed before the
// pause, which does nothing if freeInstance has already done it.
RTCAudioSession::~RTCAudioSession() {
  removeObserver();
  SESSION_LOG(LS_INFO, "dealloc") << IosLogFormat("RTCAudioSession (%p): dealloc start.", (void*)this);
  std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(0.05f)));
  SESSION_LOG(LS_INFO, "dealloc") << IosLogFormat("RTCAudioSession (%p): dealloc end.", (void*)this);
}

void RTCAudioSession::removeObserver() {
  SESSION_LOG(LS_INFO, "removeObserver") << "RTCAudioSession removeObserver";
  std::lock_guard<std::mutex> lock(observer_mutex_);
  // Makes a second call harmless; freeInstance and the destructor can both get here for the same
  // object.
  if (!observing_) return;
  observing_ = false;
  plat::NotificationCenter::defaultCenter().RemoveObserver(this);
  session_->removeOutputVolumeObserver(volume_observer_token_);
  volume_observer_token_ = 0;
}

// The values are fetched one after another, not as one snapshot, so a route change in between can
// mix old and new figures.
std::string RTCAudioSession::description() const {
  return IosLogFormat(
      "RTCAudioSession: {\n  category: %s\n  categoryOptions: %ld\n  mode: %s\n  isActive: %d\n"
      "  sampleRate: %.2f\n  IOBufferDuration: %f\n  outputNumberOfChannels: %ld\n"
      "  inputNumberOfChannels: %ld\n  outputLatency: %f\n  inputLatency: %f\n"
      "  outputVolume: %f\n}",
      category().c_str(), static_cast<long>(categoryOptions()), mode().c_str(), isActive() ? 1 : 0,
      sampleRate(), IOBufferDuration(), static_cast<long>(outputNumberOfChannels()),
      static_cast<long>(inputNumberOfChannels()), outputLatency(), inputLatency(),
      static_cast<double>(outputVolume()));
}

// ---- Configuration lock ----

void RTCAudioSession::lockForConfiguration() {
  crit_.Enter();
  // The owner is stored before the count rises above 0. isLocked() reads the two without entering
  // crit_, and in this order a positive count comes with a valid owner. Nested calls by the owner
  // just raise the count.
  if (lock_recursion_count_.load() == 0) lock_owner_ = std::this_thread::get_id();
  ++lock_recursion_count_;
}

// Entering first proves that no other thread holds the lock, since the owner can enter again. A
// call from a thread that does not hold the lock changes nothing, whether the lock is free or
// taken.
void RTCAudioSession::unlockForConfiguration() {
  if (!crit_.TryEnter()) return;  // another thread holds it
  if (lock_recursion_count_.load() == 0 || lock_owner_.load() != std::this_thread::get_id()) {
    // The lock was free: nothing of ours to release.
    SESSION_LOG(LS_WARNING, "unlockForConfiguration")
        << "unlockForConfiguration without lockForConfiguration; ignored.";
    crit_.Leave();
    return;
  }
  // After one lock and this call's TryEnter, crit_ has been entered twice by this thread. The
  // first Leave undoes the TryEnter and the second the matching lockForConfiguration. With two
  // nested locks the count goes from 2 to 1 and the owner stays.
  if (--lock_recursion_count_ == 0) lock_owner_ = std::thread::id();
  crit_.Leave();
  crit_.Leave();
}

// True for the owning thread alone. Another thread gets false even while the lock is held, so this
// does not tell whether the lock is free.
bool RTCAudioSession::isLocked() const {
  return lock_recursion_count_.load() > 0 && lock_owner_.load() == std::this_thread::get_id();
}

// The error is written only on failure and may be null; on success the caller's value is left as
// it was.
bool RTCAudioSession::checkLock(RTCAudioSessionError* error) const {
  if (isLocked()) return true;
  if (error) *error = lockError();
  return false;
}

// ---- Platform setters ----

#define LOCKED_FORWARD(call)                 \
  if (!checkLock(error)) return false;       \
  return session_->call

// This and the setters below go through LOCKED_FORWARD, which needs the parameter to be called
// error. Without the lock nothing reaches the platform: the call returns false with the lock
// error. With it, the platform's own result and error are passed back unchanged.
bool RTCAudioSession::setCategory(const std::string& category, uint64_t options,
                                  RTCAudioSessionError* error) {
  LOCKED_FORWARD(setCategory(category, options, error));
}
bool RTCAudioSession::setMode(const std::string& mode, RTCAudioSessionError* error) {
  LOCKED_FORWARD(setMode(mode, error));
}
bool RTCAudioSession::setInputGain(float gain, RTCAudioSessionError* error) {
  LOCKED_FORWARD(setInputGain(gain, error));
}
bool RTCAudioSession::setPreferredSampleRate(double rate, RTCAudioSessionError* error) {
  LOCKED_FORWARD(setPreferredSampleRate(rate, error));
}
bool RTCAudioSession::setPreferredIOBufferDuration(double duration, RTCAudioSessionError* error) {
  LOCKED_FORWARD(setPreferredIOBufferDuration(duration, error));
}
bool RTCAudioSession::setPreferredInputNumberOfChannels(int64_t count, RTCAudioSessionError* error) {
  LOCKED_FORWARD(setPreferredInputNumberOfChannels(count, error));
}
bool RTCAudioSession::setPreferredOutputNumberOfChannels(int64_t count,
                                                         RTCAudioSessionError* error) {
  LOCKED_FORWARD(setPreferredOutputNumberOfChannels(count, error));
}
bool RTCAudioSession::overrideOutputAudioPort(uint64_t portOverride, RTCAudioSessionError* error) {
  LOCKED_FORWARD(overrideOutputAudioPort(portOverride, error));
}
// An empty optional is forwarded as it is; no default port is chosen here.
bool RTCAudioSession::setPreferredInput(
    const std::optional<plat::AudioSessionPortDescription>& inPort, RTCAudioSessionError* error) {
  LOCKED_FORWARD(setPreferredInput(inPort, error));
}
bool RTCAudioSession::setInputDataSource(
    const std::optional<plat::AudioSessionDataSourceDescription>& source,
    RTCAudioSessionError* error) {
  LOCKED_FORWARD(setInputDataSource(source, error));
}
bool RTCAudioSession::setOutputDataSource(
    const std::optional<plat::AudioSessionDataSourceDescription>& source,
    RTCAudioSessionError* error) {
  LOCKED_FORWARD(setOutputDataSource(source, error));
}

// ---- Platform getters ----

std::string RTCAudioSession::category() const { return session_->category(); }
// These getters need no configuration lock and cache nothing; each one asks the platform session
// at the time of the call. isActive() is different, as it returns a flag kept by this object.
uint64_t RTCAudioSession::categoryOptions() const { return session_->categoryOptions(); }
std::string RTCAudioSession::mode() const { return session_->mode(); }
bool RTCAudioSession::secondaryAudioShouldBeSilencedHint() const {
  return session_->secondaryAudioShouldBeSilencedHint();
}
plat::AudioSessionRouteDescription RTCAudioSession::currentRoute() const {
  return session_->currentRoute();
}
int64_t RTCAudioSession::maximumInputNumberOfChannels() const {
  return session_->maximumInputNumberOfChannels();
}
int64_t RTCAudioSession::maximumOutputNumberOfChannels() const {
  return session_->maximumOutputNumberOfChannels();
}
float RTCAudioSession::inputGain() const { return session_->inputGain(); }
bool RTCAudioSession::inputGainSettable() const { return session_->isInputGainSettable(); }
bool RTCAudioSession::inputAvailable() const { return session_->isInputAvailable(); }
std::vector<plat::AudioSessionDataSourceDescription> RTCAudioSession::inputDataSources() const {
  return session_->inputDataSources();
}
std::vector<plat::AudioSessionDataSourceDescription> RTCAudioSession::outputDataSources() const {
  return session_->outputDataSources();
}
std::optional<plat::AudioSessionDataSourceDescription> RTCAudioSession::inputDataSource() const {
  return session_->inputDataSource();
}
std::optional<plat::AudioSessionDataSourceDescription> RTCAudioSession::outputDataSource() const {
  return session_->outputDataSource();
}
double RTCAudioSession::sampleRate() const { return session_->sampleRate(); }
double RTCAudioSession::preferredSampleRate() const { return session_->preferredSampleRate(); }
int64_t RTCAudioSession::inputNumberOfChannels() const { return session_->inputNumberOfChannels(); }
int64_t RTCAudioSession::outputNumberOfChannels() const {
  return session_->outputNumberOfChannels();
}
float RTCAudioSession::outputVolume() const { return session_->outputVolume(); }
double RTCAudioSession::inputLatency() const { return session_->inputLatency(); }
double RTCAudioSession::outputLatency() const { return session_->outputLatency(); }
double RTCAudioSession::IOBufferDuration() const { return session_->IOBufferDuration(); }
double RTCAudioSession::preferredIOBufferDuration() const {
  return session_->preferredIOBufferDuration();
}

// ---- Activation ----

bool RTCAudioSession::setActive(bool active, RTCAudioSessionError* error) {
  if (!checkLock(error)) return false;
  const int n = activation_count_.load();
  if (!active && n == 0) {
    SESSION_LOG(LS_WARNING, "setActive:error:")
        << "Attempting to deactivate without prior activation.";
  }
  // This object's own flag, not a query to the platform. It decides whether an activation has to
  // be passed on or merely counted.
  const bool a = isActive();
  bool call_platform = false;
  if (active) {
    call_platform = !a;
  } else if (a && n == 1) {
    // While a keep-active bit is set, the last release reports success but leaves both the count
    // and the active flag alone, so the session stays up.
    if (audioSessionRestriction() & kRestrictionKeepActive) {
      SESSION_LOG(LS_WARNING, "setActive:error:") << "Attempting to deactivate without auth";
      return true;
    }
    call_platform = true;
  }
  bool success = true;
  if (call_platform) {
    // A local error is used so that its code can be examined below even when the caller passes
    // null. On success the caller's error is cleared.
    RTCAudioSessionError platform_error;
    // Other apps' audio is told that it may resume only when the session is given up.
    const uint64_t options =
        active ? 0 : plat::kAudioSessionSetActiveOptionNotifyOthersOnDeactivation;
    success = session_->setActive(active, options, &platform_error);
    if (error) *error = success ? RTCAudioSessionError{} : platform_error;
    if (!success) {
      if (platform_error.code == kErrorSiri || platform_error.code == kErrorInsufficientPriority) {
        rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", true);
        SESSION_LOG(LS_ERROR, "setActive:error:") << "Failed to setActive: Audio Occupied";
      }
      SESSION_LOG(LS_ERROR, "setActive:error:")
          << IosLogFormat("Failed to setActive:%d. Error: %s", active ? 1 : 0,
                          platform_error.description.c_str());
      // The caller has let go of its activation even though the platform refused, so the count
      // drops while the active flag stays set. A failed activation is not counted.
      if (!active) decrementActivationCount();
    }
  }
  if (success) {
    // The flag changes only when the platform was really asked; a nested call leaves it as it is.
    if (call_platform) setIsActive(active);
    if (active)
      incrementActivationCount();
    else
      decrementActivationCount();
  }
  SESSION_LOG(LS_INFO, "setActive:error:")
      << IosLogFormat("Number of current activations: %d", activation_count_.load());
  return success;
}

// monitor_ guards the flag, so it can be read from any thread without the configuration lock.
bool RTCAudioSession::isActive() const {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return is_active_;
}

void RTCAudioSession::setIsActive(bool active) {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  is_active_ = active;
}

int RTCAudioSession::incrementActivationCount() {
  SESSION_LOG(LS_INFO, "incrementActivationCount") << "Incrementing activation count.";
  return ++activation_count_;
}

int RTCAudioSession::decrementActivationCount() {
  SESSION_LOG(LS_INFO, "decrementActivationCount") << "Decrementing activation count.";
  return --activation_count_;
}

// Brings the platform back to the state the activation count asks for, without changing the count.
// With a count of 2 it activates once more; with 0 it deactivates, unless the restriction forbids
// it. If the platform refuses, the failure is logged and the active flag keeps its value.
void RTCAudioSession::updateAudioSessionAfterEvent() {
  const bool should_be_active = activation_count_.load() >= 1;
  if (!should_be_active && (audioSessionRestriction() & kRestrictionKeepActive)) {
    // The restriction forbids giving the session up, as setActive honours it.
    return;
  }
  RTCAudioSessionError error;
  const uint64_t options =
      should_be_active ? 0 : plat::kAudioSessionSetActiveOptionNotifyOthersOnDeactivation;
  if (session_->setActive(should_be_active, options, &error)) {
    setIsActive(should_be_active);
  } else {
    SESSION_LOG(LS_ERROR, "updateAudioSessionAfterEvent")
        << IosLogFormat("Failed to set session active to %d. Error:%s", should_be_active ? 1 : 0,
                        error.description.c_str());
  }
}

void RTCAudioSession::audioSessionDidActivate(plat::AudioSession* session) {
  if (session != session_) {
    SESSION_LOG(LS_ERROR, "audioSessionDidActivate:")
        << "audioSessionDidActivate called on different AVAudioSession";
  }
  // An activation made outside setActive is counted as well, so a following setActive(true) finds
  // the session active and skips the platform call. A session pointer that differs is logged but
  // does not stop the update.
  incrementActivationCount();
  setIsActive(true);
}

void RTCAudioSession::audioSessionDidDeactivate(plat::AudioSession* session) {
  if (session != session_) {
    SESSION_LOG(LS_ERROR, "audioSessionDidDeactivate:")
        << "audioSessionDidDeactivate called on different AVAudioSession";
  }
  // Mirrors audioSessionDidActivate: the flag falls at once, even if other activations remain in
  // the count.
  setIsActive(false);
  decrementActivationCount();
}

// ---- WebRTC session ----

bool RTCAudioSession::beginWebRTCSession(RTCAudioSessionError* error) {
  // Cleared before the lock check, so an error that is set afterwards comes from this call.
  if (error) *error = {};
  if (!checkLock(error)) return false;
  ++webrtc_session_count_;
  // Delegates are called synchronously on this thread, while the caller still holds the
  // configuration lock.
  notifyDidStartPlayOrRecord();
  return true;
}

bool RTCAudioSession::endWebRTCSession(RTCAudioSessionError* error) {
  if (error) *error = {};
  if (!checkLock(error)) return false;
  --webrtc_session_count_;
  notifyDidStopPlayOrRecord();
  return true;
}

// Applies the stored configuration and activates the session, then checks what the hardware really
// offers. On a lock failure, a refused configuration or a missing input it returns false with
// error filled in.
bool RTCAudioSession::configureWebRTCSession(RTCAudioSessionError* error) {
  if (error) *error = {};
  if (!checkLock(error)) return false;
  auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  SESSION_LOG(LS_INFO, "configureWebRTCSession:") << IosLogFormat(
      "Configuring audio session for WebRTC category:%s options:%ld mode:%s",
      configuration->category.c_str(), static_cast<long>(configuration->categoryOptions),
      configuration->mode.c_str());
  RTCAudioSessionError config_error;
  if (!setConfigurationActive(*configuration, true, &config_error)) {
    SESSION_LOG(LS_ERROR, "configureWebRTCSession:")
        << IosLogFormat("Failed to set WebRTC audio configuration: %s",
                        config_error.description.c_str());
    if (error) *error = config_error;
    return false;
  }
  if (!inputAvailable()) {
    SESSION_LOG(LS_ERROR, "configureWebRTCSession:") << "No audio input path is available!";
    // Gives back the activation just made. It gets null so that its own outcome cannot mix with
    // the error reported here, which is set afterwards.
    unconfigureWebRTCSession(nullptr);
    if (error) *error = configurationErrorWithDescription("No input path.");
    return false;
  }
  const double session_rate = sampleRate();
  // The hardware may settle on another rate than the configured one. If 48000 was wanted and the
  // session runs at 44100, 44100 becomes the preferred rate, so that preference and reality agree.
  // A refusal is put in error, but the method still returns true because the session is already
  // configured.
  if (session_rate != configuration->sampleRate) {
    SESSION_LOG(LS_WARNING, "configureWebRTCSession:")
        << IosLogFormat("Current sample rate (%.2f) is not the preferred rate (%.2f)",
                        session_rate, configuration->sampleRate);
    RTCAudioSessionError rate_error;
    if (!setPreferredSampleRate(session_rate, &rate_error)) {
      SESSION_LOG(LS_ERROR, "configureWebRTCSession:") << IosLogFormat(
          "Failed to set preferred sample rate: %s", rate_error.description.c_str());
      if (error) *error = rate_error;
    }
  }
  return true;
}

bool RTCAudioSession::unconfigureWebRTCSession(RTCAudioSessionError* error) {
  if (error) *error = {};
  if (!checkLock(error)) return false;
  SESSION_LOG(LS_INFO, "unconfigureWebRTCSession:") << "Unconfiguring audio session for WebRTC.";
  // The return value says only that the lock was held. Whether the deactivation worked must be
  // read from error.
  setActive(false, error);
  return true;
}

// Applies the category settings again with the present active flag passed along. As in
// configureWebRTCSession, a missing input ends in deactivation and the "No input path." error.
bool RTCAudioSession::resetAudioSessionConfiguration(RTCAudioSessionError* error) {
  if (error) *error = {};
  if (!checkLock(error)) return false;
  RTCAudioSessionError reset_error;
  if (!resetConfigurationCategory(*RTCAudioSessionConfiguration::webRTCConfiguration(), isActive(),
                                  &reset_error)) {
    SESSION_LOG(LS_ERROR, "resetAudioSessionConfiguration:") << IosLogFormat(
        "resetAudioSessionConfiguration Failed to set WebRTC audio configuration: %s",
        reset_error.description.c_str());
    if (error) *error = reset_error;
    return false;
  }
  if (inputAvailable()) return true;
  SESSION_LOG(LS_ERROR, "resetAudioSessionConfiguration:") << "No audio input path is available!";
  unconfigureWebRTCSession(nullptr);
  if (error) *error = configurationErrorWithDescription("No input path.");
  return false;
}

void RTCAudioSession::updateAudioSessionConfigurationWithScene(int32_t scene) {
  // The change is made in the configuration object itself, and configureAudioSessionWithScene
  // relies on fetching the changed values again. Nothing is sent to the platform here. Scenes 0
  // and 1 differ in mode only, scene 2 has no recording category, and any other value leaves
  // category and mode alone.
  auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  switch (scene) {
    case 0:
      configuration->category = plat::kAudioSessionCategoryPlayAndRecord;
      configuration->mode = plat::kAudioSessionModeVoiceChat;
      break;
    case 1:
      configuration->category = plat::kAudioSessionCategoryPlayAndRecord;
      configuration->mode = plat::kAudioSessionModeDefault;
      break;
    case 2:
      configuration->category = plat::kAudioSessionCategoryPlayback;
      configuration->mode = plat::kAudioSessionModeDefault;
      break;
    default:
      break;
  }
}

bool RTCAudioSession::configureAudioSessionWithScene(int32_t scene, RTCAudioSessionError* error) {
  // The stored configuration is changed before it is applied, so a failure of setConfiguration
  // does not bring the former scene back.
  updateAudioSessionConfigurationWithScene(scene);
  if (error) *error = {};
  return setConfiguration(*RTCAudioSessionConfiguration::webRTCConfiguration(), error);
}

// ---- Manual audio and interruption ----

bool RTCAudioSession::useManualAudio() const {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return use_manual_audio_;
}

// Setting the value it already has does nothing. The inner block releases monitor_ before
// updateCanPlayOrRecord, so delegates are not called with it held by this method.
void RTCAudioSession::setUseManualAudio(bool use) {
  {
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    if (use_manual_audio_ == use) return;
    use_manual_audio_ = use;
  }
  updateCanPlayOrRecord();
}

bool RTCAudioSession::isAudioEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return is_audio_enabled_;
}

void RTCAudioSession::setIsAudioEnabled(bool enabled) {
  {
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    if (is_audio_enabled_ == enabled) return;
    is_audio_enabled_ = enabled;
  }
  updateCanPlayOrRecord();
}

bool RTCAudioSession::canPlayOrRecord() const { return !useManualAudio() || isAudioEnabled(); }

// Notifies delegates only when the combined result changes. With manual audio off the result is
// true, whatever the enabled flag says. Switching manual audio on while audio is disabled turns it
// false and notifies; enabling audio then turns it true and notifies again.
void RTCAudioSession::updateCanPlayOrRecord() {
  bool changed = false;
  bool value;
  {
    // Both flags and the remembered result are handled under one lock, so two threads cannot both
    // report the same change.
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    value = !use_manual_audio_ || is_audio_enabled_;
    if (value != can_play_or_record_) {
      can_play_or_record_ = value;
      changed = true;
    }
  }
  // Called after monitor_ is released, because a delegate may block or wait for another thread
  // that needs it.
  if (changed) notifyDidChangeCanPlayOrRecord(value);
}

bool RTCAudioSession::isInterrupted() const {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return is_interrupted_;
}

void RTCAudioSession::setIsInterrupted(bool interrupted) {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  is_interrupted_ = interrupted;
}

// The result is 0 whatever value is passed; the restriction is not checked here.
int32_t RTCAudioSession::setAudioSessionOperationRestriction(int32_t restriction) {
  setAudioSessionRestriction(restriction);
  return 0;
}

// ---- Delegates ----

void RTCAudioSession::addDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  SESSION_LOG(LS_INFO, "addDelegate:")
      << IosLogFormat("Adding delegate: (%p)", static_cast<void*>(delegate.get()));
  if (!delegate) return;
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  // Stored as a weak pointer, so the caller must keep the delegate alive. Duplicates are not
  // filtered: a delegate added twice is called twice.
  delegates_.push_back(delegate);
  removeZeroedDelegates();
}

// Puts the delegate at the front, so it is notified before the others. Earlier entries for it are
// removed first, which makes a repeated push a move and not a duplicate.
void RTCAudioSession::pushDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  SESSION_LOG(LS_INFO, "pushDelegate:")
      << IosLogFormat("push Delegate: (%p)", static_cast<void*>(delegate.get()));
  if (!delegate) return;
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const std::weak_ptr<RTCAudioSessionDelegate>& w) {
                                    return w.lock() == delegate;
                                  }),
                   delegates_.end());
  removeZeroedDelegates();
  delegates_.insert(delegates_.begin(), delegate);
  SESSION_LOG(LS_INFO, "pushDelegate:") << IosLogFormat(
      "after push Delegate, current size is: %lu", static_cast<unsigned long>(delegates_.size()));
}

void RTCAudioSession::removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  SESSION_LOG(LS_INFO, "removeDelegate:")
      << IosLogFormat("Removing delegate: (%p)", static_cast<void*>(delegate.get()));
  if (!delegate) return;
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const std::weak_ptr<RTCAudioSessionDelegate>& w) {
                                    // An expired entry locks to null and so never equals the
                                    // non-null delegate; removeZeroedDelegates clears those
                                    // entries.
                                    return w.lock() == delegate;
                                  }),
                   delegates_.end());
  removeZeroedDelegates();
}

void RTCAudioSession::removeZeroedDelegates() {
  // Callers already hold monitor_, so this depends on the mutex being recursive.
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [](const std::weak_ptr<RTCAudioSessionDelegate>& w) {
                                    return w.expired();
                                  }),
                   delegates_.end());
}

// Returns a copy, which ForEachDelegate can walk while other threads or the callbacks themselves
// change the list.
std::vector<std::weak_ptr<RTCAudioSessionDelegate>> RTCAudioSession::delegates() const {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return delegates_;
}

// Calls delegates in list order on the current thread. Locking the weak pointer keeps each one
// alive during its call and skips those already gone. A delegate removed by an earlier callback in
// the same pass is still called if it is alive, and one added during the pass is first called next
// time.
template <typename F>
void RTCAudioSession::ForEachDelegate(F&& call) {
  for (const auto& weak : delegates()) {
    if (auto delegate = weak.lock()) call(delegate.get());
  }
}

void RTCAudioSession::notifyDidBeginInterruption() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionDidBeginInterruption(this); });
}

void RTCAudioSession::notifyDidEndInterruptionWithShouldResumeSession(bool shouldResumeSession) {
  // Capturing by reference is fine here because the lambda runs before ForEachDelegate returns and
  // is not stored.
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidEndInterruption(this, shouldResumeSession);
  });
}

void RTCAudioSession::notifyDidChangeRouteWithReason(
    uint64_t reason, const plat::AudioSessionRouteDescription& currentRoute) {
  ForEachDelegate(
      [&](RTCAudioSessionDelegate* d) { d->audioSessionDidChangeRoute(this, reason, currentRoute); });
}

void RTCAudioSession::notifyMediaServicesWereLost() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionMediaServerTerminated(this); });
}

void RTCAudioSession::notifyMediaServicesWereReset() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionMediaServerReset(this); });
}

void RTCAudioSession::notifyDidChangeCanPlayOrRecord(bool canPlayOrRecord) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidChangeCanPlayOrRecord(this, canPlayOrRecord);
  });
}

void RTCAudioSession::notifyDidStartPlayOrRecord() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionDidStartPlayOrRecord(this); });
}

void RTCAudioSession::notifyDidStopPlayOrRecord() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionDidStopPlayOrRecord(this); });
}

void RTCAudioSession::notifyDidChangeOutputVolume(float volume) {
  ForEachDelegate(
      [&](RTCAudioSessionDelegate* d) { d->audioSessionDidChangeOutputVolume(this, volume); });
}

void RTCAudioSession::notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidDetectPlayoutGlitch(this, totalNumberOfGlitches);
  });
}
