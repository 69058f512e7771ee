#pragma once
// The engine's push-by-subscription list: for every published track that the
// server delivers only while somebody subscribes to it, whether it has
// subscribers now. Fed by the engine (published tracks, the server's
// notifications) and by the video dynamic control (key-frame requests).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace webrtc_qos {

class VornSubscriptionList {
 public:
  struct Entry {
    bool subscribed = false;
    int64_t change_time_ms = 0;  // last change of `subscribed` by a notification
    bool stopped = false;        // the last notification did not name the track
  };

  struct PublishedTrack {
    std::string label;
    bool push_by_sub = false;
  };

  // A track stays pushed this long after its subscribers went away.
  static constexpr int64_t kUnsubscribeGraceMs = 500;

  VornSubscriptionList() = default;
  VornSubscriptionList(const VornSubscriptionList&) = delete;
  VornSubscriptionList& operator=(const VornSubscriptionList&) = delete;

  // Keeps the entries of push-by-subscription tracks that are still
  // published, adds new ones unsubscribed and drops the rest.
  void OnPublishUpdate(const std::vector<PublishedTrack>& tracks);
  // The server's list of subscribed labels; true when any entry changed.
  bool OnNotifyPushBySub(const std::vector<std::string>& labels);
  // A key-frame request proves a watcher; true when the track was not
  // subscribed before.
  bool StartPushingByFir(const std::string& label);
  bool IsSubscribed(const std::string& label) const;
  // Whether the track is stopped; true for a label without an entry.
  bool GetSubscribeState(const std::string& label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace webrtc_qos
