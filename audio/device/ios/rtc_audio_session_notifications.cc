// Platform notifications and the outputVolume observation of the session.
#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session.h"

using webrtc::IosLogFormat;

#define HANDLER_LOG(name) IOS_AUDIO_LOG(LS_INFO, "-[RTCAudioSession " name "]")

namespace {

// Publishes the interruption state in the process-wide property database, where it can be read
// without going through the session.
void SetMicInterrupted(bool interrupted) {
  rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", interrupted);
}

}  // namespace

// Registers one handler per platform notification, with this session as the observer, and then the
// volume observation. The callbacks hold a plain `this`, so the registrations must be removed
// before the session is destroyed. observer_mutex_ is held throughout, and observing_ turns true
// only once everything is registered.
void RTCAudioSession::addObservers() {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  auto& center = plat::NotificationCenter::defaultCenter();
  const struct {
    const char* name;
    void (RTCAudioSession::*handler)(const plat::Notification&);
  } kTable[] = {
      {plat::kAudioSessionInterruptionNotification, &RTCAudioSession::handleInterruptionNotification},
      {plat::kAudioSessionRouteChangeNotification, &RTCAudioSession::handleRouteChangeNotification},
      {plat::kAudioSessionMediaServicesWereLostNotification,
       &RTCAudioSession::handleMediaServicesWereLost},
      {plat::kAudioSessionMediaServicesWereResetNotification,
       &RTCAudioSession::handleMediaServicesWereReset},
      {plat::kAudioSessionSilenceSecondaryAudioHintNotification,
       &RTCAudioSession::handleSilenceSecondaryAudioHintNotification},
      {plat::kApplicationDidBecomeActiveNotification,
       &RTCAudioSession::handleApplicationDidBecomeActive},
  };
  for (const auto& row : kTable) {
    auto handler = row.handler;
    center.AddObserver(this, row.name, nullptr,
                       [this, handler](const plat::Notification& n) { (this->*handler)(n); });
  }
  // The pointer is captured as it is at registration and handed on with each change, so
  // observeOutputVolume can tell whether it still matches session_.
  plat::AudioSession* platform_session = session_;
  volume_observer_token_ = session_->addOutputVolumeObserver(
      [this, platform_session](float new_volume, float) {
        observeOutputVolume(platform_session, new_volume);
      });
  observing_ = true;
}

void RTCAudioSession::handleInterruptionNotification(const plat::Notification& notification) {
  const uint64_t type = notification.UInt(plat::kAudioSessionInterruptionTypeKey);
  if (type == plat::kAudioSessionInterruptionTypeBegan) {
    HANDLER_LOG("handleInterruptionNotification:") << "Audio session interruption began.";
    // Both flags change before the delegates are called, so a delegate that asks the session finds
    // it inactive and interrupted.
    setIsActive(false);
    setIsInterrupted(true);
    notifyDidBeginInterruption();
    // Set after the delegates have run, so during their begin call the property still holds its
    // earlier value. At the end of an interruption it is cleared before they run.
    SetMicInterrupted(true);
  } else if (type == plat::kAudioSessionInterruptionTypeEnded) {
    HANDLER_LOG("handleInterruptionNotification:") << "Audio session interruption ended.";
    setIsInterrupted(false);
    // Must come before the delegates are told, since they may read the session's state in their
    // callback.
    updateAudioSessionAfterEvent();
    SetMicInterrupted(false);
    const uint64_t options = notification.UInt(plat::kAudioSessionInterruptionOptionKey);
    notifyDidEndInterruptionWithShouldResumeSession(
        (options & plat::kAudioSessionInterruptionOptionShouldResume) != 0);
  }
}

// The reason only selects the log text. A value without a text, such as 5, gets no reason line but
// is still passed to the delegates with its number.
void RTCAudioSession::handleRouteChangeNotification(const plat::Notification& notification) {
  const uint64_t reason = notification.UInt(plat::kAudioSessionRouteChangeReasonKey);
  HANDLER_LOG("handleRouteChangeNotification:") << "Audio route changed:";
  const char* text = nullptr;
  switch (reason) {
    case 0: text = "Audio route changed: ReasonUnknown"; break;
    case 1: text = "Audio route changed: NewDeviceAvailable"; break;
    case 2: text = "Audio route changed: OldDeviceUnavailable"; break;
    case 4: text = "Audio route changed: Override"; break;
    case 6: text = "Audio route changed: WakeFromSleep"; break;
    case 7: text = "Audio route changed: NoSuitableRouteForCategory"; break;
    case 8: text = "Audio route changed: RouteConfigurationChange"; break;
    default: break;
  }
  if (text) {
    HANDLER_LOG("handleRouteChangeNotification:") << text;
  } else if (reason == 3) {
    // Category, options and mode are read from the session now, so the line shows the values after
    // the change.
    HANDLER_LOG("handleRouteChangeNotification:")
        << IosLogFormat("Audio route changed: CategoryChange to :%s options:%ld mode:%s",
                        session_->category().c_str(), static_cast<long>(session_->categoryOptions()),
                        session_->mode().c_str());
  }
  const auto* previous = notification.Get<plat::AudioSessionRouteDescription>(
      plat::kAudioSessionRouteChangePreviousRouteKey);
  // Delegates receive the route as it is at this moment. The previous route is only logged, and it
  // may be absent from the notification.
  const plat::AudioSessionRouteDescription current = plat::AudioSession::shared().currentRoute();
  HANDLER_LOG("handleRouteChangeNotification:")
      << IosLogFormat("Previous route: %s\nCurrent route:%s",
                      previous ? previous->description().c_str() : "(null)",
                      current.description().c_str());
  notifyDidChangeRouteWithReason(reason, current);
}

void RTCAudioSession::handleMediaServicesWereLost(const plat::Notification&) {
  HANDLER_LOG("handleMediaServicesWereLost:") << "Media services were lost.";
  updateAudioSessionAfterEvent();
  notifyMediaServicesWereLost();
}

void RTCAudioSession::handleMediaServicesWereReset(const plat::Notification&) {
  HANDLER_LOG("handleMediaServicesWereReset:") << "Media services were reset.";
  updateAudioSessionAfterEvent();
  notifyMediaServicesWereReset();
}

// Another application's audio is handled like an interruption: type 1 takes the same steps as a
// begin, type 0 the same as an end. The end is reported with resume set to true, without looking
// for a resume option. Other types are ignored.
void RTCAudioSession::handleSilenceSecondaryAudioHintNotification(
    const plat::Notification& notification) {
  const uint64_t type = notification.UInt(plat::kAudioSessionSilenceSecondaryAudioHintTypeKey);
  if (type == 1) {
    HANDLER_LOG("handleSilenceSecondaryAudioHintNotification:")
        << "Another application's primary audio has started.";
    setIsActive(false);
    setIsInterrupted(true);
    notifyDidBeginInterruption();
    SetMicInterrupted(true);
  } else if (type == 0) {
    HANDLER_LOG("handleSilenceSecondaryAudioHintNotification:")
        << "Another application's primary audio has stopped.";
    setIsInterrupted(false);
    updateAudioSessionAfterEvent();
    SetMicInterrupted(false);
    notifyDidEndInterruptionWithShouldResumeSession(true);
  }
}

// Delegates are told of an interruption end even when none was in progress, so they must accept an
// end without a matching begin. Only the state update depends on isInterrupted.
void RTCAudioSession::handleApplicationDidBecomeActive(const plat::Notification&) {
  // Logged before the flag is cleared, so that the line shows the old value.
  HANDLER_LOG("handleApplicationDidBecomeActive:") << IosLogFormat(
      "Application became active after an interruption. Treating as interruption  end. "
      "isInterrupted changed from %d to 0.",
      isInterrupted() ? 1 : 0);
  if (isInterrupted()) {
    setIsInterrupted(false);
    updateAudioSessionAfterEvent();
  }
  notifyDidEndInterruptionWithShouldResumeSession(true);
}

// Changes reported for an object other than session_, null included, are dropped.
void RTCAudioSession::observeOutputVolume(const plat::AudioSession* object, float new_volume) {
  if (object != session_) return;
  HANDLER_LOG("observeValueForKeyPath:ofObject:change:context:")
      << IosLogFormat("OutputVolumeDidChange to %f", static_cast<double>(new_volume));
  notifyDidChangeOutputVolume(new_volume);
}
