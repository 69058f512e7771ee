// The pusher and the world outside the engine: application life cycle,
// network reachability and audio route.
#include <cstdint>
#include <memory>
#include <string>

#include "api/tova_live_assist_tools.h"
#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/logging.h"
#include "platform/audio_session/audio_session.h"
#include "platform/notify/notify.h"
#include "platform/reachability/reachability.h"

// A macro rather than a function, so that __FILE__ and __LINE__ give the place of the call.
#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

// A handler that reaches the pusher only while it lives.
plat::NotificationHandler Forward(std::weak_ptr<TovaLivePusher> weak,
                                  void (TovaLivePusher::*method)(const plat::Notification&)) {
  // The locked pointer is held until the handler returns, so the pusher can't be destroyed in the
  // middle of a notification. The method pointer is bound here because the centre only knows plain
  // handlers.
  return [weak, method](const plat::Notification& note) {
    if (const std::shared_ptr<TovaLivePusher> pusher = weak.lock()) ((*pusher).*method)(note);
  };
}

}  // namespace

void TovaLivePusher::addNotifications() {
  auto& center = plat::NotificationCenter::defaultCenter();
  // weak_from_this is empty until a shared_ptr owns the object, so this must run after
  // construction; handlers made from an empty pointer would do nothing.
  const std::weak_ptr<TovaLivePusher> self = weak_from_this();
  center.AddObserver(this, plat::kApplicationWillResignActiveNotification, nullptr,
                     Forward(self, &TovaLivePusher::applicationWillResignActive));
  center.AddObserver(this, plat::kApplicationDidBecomeActiveNotification, nullptr,
                     Forward(self, &TovaLivePusher::applicationDidBecomeActive));
  center.AddObserver(this, plat::kReachabilityChangedNotification, nullptr,
                     Forward(self, &TovaLivePusher::networkStatusChanged));
  center.AddObserver(this, plat::kAudioSessionRouteChangeNotification, nullptr,
                     Forward(self, &TovaLivePusher::audioRouteChange));
}

// Network.

void TovaLivePusher::startReachableNetwork() {
  std::shared_ptr<plat::Reachability> monitor;
  {
    // Only the creation and the copy of the pointer are under the lock. The notifier starts
    // outside it, since networkStatusChanged takes the same non-recursive mutex.
    std::lock_guard<std::mutex> l(_reachabilityLock);
    if (!_networkReachability) {
      _networkReachability = plat::Reachability::reachabilityForInternetConnection();
    }
    monitor = _networkReachability;
  }
  if (!monitor->startNotifier()) PUSHER_ERROR("startReachableNetwork notifier failed");
}

void TovaLivePusher::stopReachableNetwork() {
  std::shared_ptr<plat::Reachability> monitor;
  {
    std::lock_guard<std::mutex> l(_reachabilityLock);
    // The swap empties the member, so a second stop finds no monitor and a later start creates a
    // new one. The observer removed below is registered by addNotifications, not by
    // startReachableNetwork.
    monitor.swap(_networkReachability);
  }
  if (monitor) monitor->stopNotifier();
  plat::NotificationCenter::defaultCenter().RemoveObserver(this,
                                                          plat::kReachabilityChangedNotification);
}

void TovaLivePusher::checkCurrentNetwork() {
  std::shared_ptr<plat::Reachability> monitor;
  {
    std::lock_guard<std::mutex> l(_reachabilityLock);
    monitor = _networkReachability;
  }
  // After stopReachableNetwork there is nothing to ask, and the check ends without a log line.
  if (!monitor) return;
  switch (monitor->currentReachabilityStatus()) {
    case plat::kReachableViaWiFi:
      PUSHER_LOG("checkCurrentNetwork WIFI");
      break;
    case plat::kReachableViaWWAN:
      PUSHER_LOG("checkCurrentNetwork WWAN");
      break;
    case plat::kNotReachable:
      PUSHER_ERROR("checkCurrentNetwork NO NETWORK");
      break;
    default:
      break;
  }
}

void TovaLivePusher::networkStatusChanged(const plat::Notification&) { checkCurrentNetwork(); }

// Audio route.

void TovaLivePusher::audioRouteChange(const plat::Notification& note) {
  const uint64_t reason = note.UInt(plat::kAudioSessionRouteChangeReasonKey);
  // Only a device that appears or goes away can change the headset state; other reasons, such as a
  // category change, don't reach the engine.
  if (reason == plat::kRouteChangeReasonNewDeviceAvailable ||
      reason == plat::kRouteChangeReasonOldDeviceUnavailable) {
    updateCurrentHeadSetType();
  }
}

// Also refreshes _isUseBlueTooth as a side effect, so callers read that flag after this call. The
// scan stops at the first headset port: headphones listed before a Bluetooth port give true with
// the flag false. A route without outputs returns false and leaves the flag as it was.
bool TovaLivePusher::hasHeadset() {
  const plat::AudioSessionRouteDescription route = plat::AudioSession::shared().currentRoute();
  for (const plat::AudioSessionPortDescription& port : route.outputs) {
    if (port.portType == plat::kAudioSessionPortBluetoothA2DP ||
        port.portType == plat::kAudioSessionPortBluetoothHFP ||
        port.portType == plat::kAudioSessionPortBluetoothLE) {
      _isUseBlueTooth = true;
      return true;
    }
    _isUseBlueTooth = false;
    if (port.portType == plat::kAudioSessionPortHeadphones) return true;
  }
  return false;
}

void TovaLivePusher::updateCurrentHeadSetType() { updateHeadSetWithEngine(currentEngine()); }

void TovaLivePusher::updateHeadSetWithEngine(
    const std::shared_ptr<api::LivePusherEngine>& engine) {
  if (engine) engine->SetHeadSet(hasHeadset());
}

// Application life cycle.

void TovaLivePusher::applicationWillResignActive(const plat::Notification&) {
  if (!_statusMonitor || !_statusMonitor->checkPusherNeedPauseInBackground()) return;
  // Remembered before the engine and screen-push checks: a stop was still pending on the way out,
  // so applicationDidBecomeActive must not resume by itself.
  if (_statusMonitor->pushStatus() == TovaPusherStatusPushStopping) {
    _isBackgroundWithStopPush = true;
  }
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (_isScreenPush || !engine) return;
  const int result = engine->Pause();
  PUSHER_LOG("WillResignActive Pause ret:%d", result);
  const api::ReportParams figures = uploadFigures();
  report("pause", figures);
  // Start of the time away, from which applicationDidBecomeActive works out costTime.
  _currentPauseTime = static_cast<int64_t>(TovaLiveAssistTools::getCurrentTime());
}

void TovaLivePusher::applicationDidBecomeActive(const plat::Notification&) {
  if (_isScreenPush) return;
  // Puts the torch back to its recorded state. It comes before the resume checks, so it happens
  // even when the push itself stays paused.
  setFlash(_flash.load());
  if (!_statusMonitor || !_statusMonitor->checkPusherNeedResumeInBackground()) return;
  // The pusher stays paused here; the flag is left set for the next push start to deal with.
  if (_isBackgroundWithStopPush) return;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return;
  const int result = engine->Resume(false);
  PUSHER_LOG("DidBecameActive Resume ret:%d", result);
  api::ReportParams figures = uploadFigures();
  // Time away in milliseconds: a pause at 1700000000000 and a return at 1700000000300 give 300.
  figures["costTime"] = static_cast<uint64_t>(TovaLiveAssistTools::getCurrentTime()) -
                        static_cast<uint64_t>(_currentPauseTime.load());
  report("resume", figures);
}
