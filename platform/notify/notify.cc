/*
 * Keeps a list of observers behind one mutex and hands each posted notification to the matching
 * ones. Post copies the matching entries under the lock and calls their handlers outside it, so
 * handlers may themselves add, remove or post. Removal marks an entry before dropping it, which
 * lets a post already under way skip it. A block observer is an ordinary entry whose handler only
 * forwards a copy of the notification to a queue.
 */
#include "platform/notify/notify.h"

#include <algorithm>

namespace plat {

// Observers and posts are matched by the text of these names, not by their address, so two
// constants with equal text would be one notification.
const char kAudioSessionInterruptionNotification[] = "AudioSessionInterruptionNotification";
const char kAudioSessionRouteChangeNotification[] = "AudioSessionRouteChangeNotification";
const char kAudioSessionMediaServicesWereLostNotification[] =
    "AudioSessionMediaServicesWereLostNotification";
const char kAudioSessionMediaServicesWereResetNotification[] =
    "AudioSessionMediaServicesWereResetNotification";
const char kAudioSessionSilenceSecondaryAudioHintNotification[] =
    "AudioSessionSilenceSecondaryAudioHintNotification";
const char kApplicationDidBecomeActiveNotification[] = "ApplicationDidBecomeActiveNotification";
const char kApplicationWillResignActiveNotification[] = "ApplicationWillResignActiveNotification";
const char kApplicationDidEnterBackgroundNotification[] =
    "ApplicationDidEnterBackgroundNotification";
const char kApplicationWillEnterForegroundNotification[] =
    "ApplicationWillEnterForegroundNotification";
const char kApplicationWillTerminateNotification[] = "ApplicationWillTerminateNotification";
const char kApplicationSignificantTimeChangeNotification[] =
    "ApplicationSignificantTimeChangeNotification";

const char kCaptureSessionRuntimeErrorNotification[] = "CaptureSessionRuntimeErrorNotification";
const char kCaptureSessionDidStartRunningNotification[] = "CaptureSessionDidStartRunningNotification";
const char kCaptureSessionDidStopRunningNotification[] = "CaptureSessionDidStopRunningNotification";
const char kCaptureSessionWasInterruptedNotification[] = "CaptureSessionWasInterruptedNotification";
const char kCaptureSessionInterruptionEndedNotification[] =
    "CaptureSessionInterruptionEndedNotification";
const char kCaptureDeviceWasConnectedNotification[] = "CaptureDeviceWasConnectedNotification";
const char kCaptureDeviceWasDisconnectedNotification[] = "CaptureDeviceWasDisconnectedNotification";
const char kDeviceOrientationDidChangeNotification[] = "DeviceOrientationDidChangeNotification";
// User-info keys, looked up by text. Get needs the exact stored type: a code stored as a plain int
// gives null from Get<int64_t>, while UInt still reads it.
const char kCaptureSessionErrorCodeKey[] = "CaptureSessionErrorCodeKey";
const char kCaptureSessionErrorDescriptionKey[] = "CaptureSessionErrorDescriptionKey";
const char kCaptureSessionInterruptionReasonKey[] = "CaptureSessionInterruptionReasonKey";

const char kAudioSessionInterruptionTypeKey[] = "AudioSessionInterruptionTypeKey";
const char kAudioSessionInterruptionOptionKey[] = "AudioSessionInterruptionOptionKey";
const char kAudioSessionRouteChangeReasonKey[] = "AudioSessionRouteChangeReasonKey";
const char kAudioSessionRouteChangePreviousRouteKey[] = "AudioSessionRouteChangePreviousRouteKey";
const char kAudioSessionSilenceSecondaryAudioHintTypeKey[] =
    "AudioSessionSilenceSecondaryAudioHintTypeKey";

// Tries the integer types one after the other, because any_cast succeeds only for the exact type
// stored. A result of 0 can therefore mean a stored zero, a missing key or a type not listed here.
uint64_t Notification::UInt(const std::string& key) const {
  auto it = userInfo.find(key);
  if (it == userInfo.end()) return 0;
  const std::any& v = it->second;
  if (auto p = std::any_cast<uint64_t>(&v)) return *p;
  // A negative value wraps: -1 reads as 18446744073709551615.
  if (auto p = std::any_cast<int64_t>(&v)) return static_cast<uint64_t>(*p);
  if (auto p = std::any_cast<uint32_t>(&v)) return *p;
  if (auto p = std::any_cast<int>(&v)) return static_cast<uint64_t>(*p);
  if (auto p = std::any_cast<bool>(&v)) return *p ? 1 : 0;
  return 0;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  // Created on first use and never deleted, so code that runs during static destruction can still
  // reach it.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

// Each call adds an entry of its own, so registering the same target and name twice gives two
// tokens and two calls per post. Tokens count up from 1. The target and object pointers are only
// compared here, never dereferenced or kept alive.
NotificationCenter::Token NotificationCenter::AddObserver(const void* target,
                                                          const std::string& name,
                                                          const void* object,
                                                          NotificationHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto e = std::make_shared<Entry>();
  e->token = next_token_++;
  e->target = target;
  e->name = name;
  e->object = object;
  e->handler = std::move(handler);
  entries_.push_back(e);
  return e->token;
}

NotificationCenter::Token NotificationCenter::AddObserverForName(const std::string& name,
                                                                 const void* object,
                                                                 std::shared_ptr<DispatchQueue> queue,
                                                                 NotificationHandler block) {
  // A target no other observer has, so removal by target never takes it.
  static const char kBlockObserverTarget = 0;
  // The handler below holds the queue, so a queue made here lives as long as its entry.
  if (!queue) queue = std::make_shared<DispatchQueue>("NotificationObserverQueue");
  // The block runs later, when the notification inside Post may be gone, hence the copy. The copy
  // takes the user info along, but its object is still a bare pointer.
  return AddObserver(&kBlockObserverTarget, name, object, [queue, block](const Notification& n) {
    queue->Async([block, copy = n] { block(copy); });
  });
}

// Shared by the three RemoveObserver overloads. The match function runs with mutex_ held, so it
// must not call back into the center.
void NotificationCenter::RemoveIf(const std::function<bool(const Entry&)>& match) {
  // Removed entries die outside the lock: a block observer's worker is joined then.
  std::vector<std::shared_ptr<Entry>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) {
      if (match(*e)) {
        // The list alone is not enough: a Post under way works from its own vector and reads this
        // flag before each call.
        e->removed = true;
        gone.push_back(e);
      }
    }
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const std::shared_ptr<Entry>& e) { return e->removed; }),
                   entries_.end());
  }
  // Joining a worker with mutex_ held could deadlock when its block is itself waiting for that
  // mutex. If a Post still holds an entry, the entry dies when that Post drops it.
  gone.clear();
}

void NotificationCenter::RemoveObserver(Token token) {
  // An unknown or already removed token matches nothing and has no effect.
  RemoveIf([token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::RemoveObserver(const void* target) {
  RemoveIf([target](const Entry& e) { return e.target == target; });
}

void NotificationCenter::RemoveObserver(const void* target, const std::string& name) {
  // The name is compared literally here: an empty one removes just the entries registered with an
  // empty name, not all entries of the target.
  RemoveIf([target, &name](const Entry& e) { return e.target == target && e.name == name; });
}

void NotificationCenter::Post(const std::string& name, const void* object, UserInfo userInfo) {
  Notification n{name, object, std::move(userInfo)};
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      // An entry for "x" with a null object gets "x" from any sender; with object &b it gets only
      // posts whose object is &b, so not those posted with null.
      if ((e->name.empty() || e->name == name) && (!e->object || e->object == object))
        matching.push_back(e);
    }
  }
  for (const auto& e : matching) {
    bool removed;
    {
      // The flag is read again before every call, since an earlier handler or another thread may
      // have removed the entry after the vector was filled.
      std::lock_guard<std::mutex> lock(mutex_);
      removed = e->removed;
    }
    if (!removed) e->handler(n);
  }
}

size_t NotificationCenter::ObserverCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace plat
