#pragma once
// Process-wide notification centre: named notifications with a sender and a
// user-info map, delivered synchronously on the posting thread.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace plat {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  const void* object = nullptr;
  UserInfo userInfo;

  // An unsigned value of the user info; a missing key (or another type) reads 0.
  uint64_t UInt(const std::string& key) const;
  // A value of type T, or null when absent or of another type.
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

using NotificationHandler = std::function<void(const Notification&)>;

class NotificationCenter {
 public:
  using Token = uint64_t;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers `handler` of `target` for `name` (empty: every name), from
  // `object` only when it is not null. Returns a token for removal.
  Token AddObserver(const void* target, const std::string& name, const void* object,
                    NotificationHandler handler);
  // Block observer: `block` gets a copy of each matching notification on
  // `queue`, or on a worker of its own when `queue` is null. Removed by token.
  Token AddObserverForName(const std::string& name, const void* object,
                           std::shared_ptr<DispatchQueue> queue, NotificationHandler block);
  void RemoveObserver(Token token);
  void RemoveObserver(const void* target);
  void RemoveObserver(const void* target, const std::string& name);

  // Calls every matching observer in registration order on this thread. An
  // observer removed before its turn (also from inside a handler) is skipped.
  void Post(const std::string& name, const void* object, UserInfo userInfo = {});

  size_t ObserverCount() const;

 private:
  struct Entry {
    Token token;
    const void* target;
    std::string name;
    const void* object;
    NotificationHandler handler;
    bool removed = false;
  };
  void RemoveIf(const std::function<bool(const Entry&)>& match);

  mutable std::mutex mutex_;
  Token next_token_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Names of the audio session's notifications and their user-info keys.
extern const char kAudioSessionInterruptionNotification[];
extern const char kAudioSessionRouteChangeNotification[];
extern const char kAudioSessionMediaServicesWereLostNotification[];
extern const char kAudioSessionMediaServicesWereResetNotification[];
extern const char kAudioSessionSilenceSecondaryAudioHintNotification[];
extern const char kApplicationDidBecomeActiveNotification[];
extern const char kApplicationWillResignActiveNotification[];
extern const char kApplicationDidEnterBackgroundNotification[];
extern const char kApplicationWillEnterForegroundNotification[];
// Posted by the host program (or a test) when the process is about to end and
// when the wall clock was set.
extern const char kApplicationWillTerminateNotification[];
extern const char kApplicationSignificantTimeChangeNotification[];

// Camera session, capture device and device orientation notifications.
extern const char kCaptureSessionRuntimeErrorNotification[];
extern const char kCaptureSessionDidStartRunningNotification[];
extern const char kCaptureSessionDidStopRunningNotification[];
extern const char kCaptureSessionWasInterruptedNotification[];
extern const char kCaptureSessionInterruptionEndedNotification[];
extern const char kCaptureDeviceWasConnectedNotification[];
extern const char kCaptureDeviceWasDisconnectedNotification[];
extern const char kDeviceOrientationDidChangeNotification[];
// User info of the runtime error (int64_t code, std::string description) and
// of an interruption (int64_t reason 1..5).
extern const char kCaptureSessionErrorCodeKey[];
extern const char kCaptureSessionErrorDescriptionKey[];
extern const char kCaptureSessionInterruptionReasonKey[];

extern const char kAudioSessionInterruptionTypeKey[];
extern const char kAudioSessionInterruptionOptionKey[];
extern const char kAudioSessionRouteChangeReasonKey[];
extern const char kAudioSessionRouteChangePreviousRouteKey[];
extern const char kAudioSessionSilenceSecondaryAudioHintTypeKey[];

}  // namespace plat
