/*
 * Keeps, per label, whether a push_by_sub track has subscribers now. One map under one mutex holds
 * all the state: a publish update decides which labels have entries, a notification overwrites
 * every entry, and a FIR can mark an entry subscribed in between. Notifications and FIRs never add
 * entries, so OnPublishUpdate has to come first.
 */
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"

namespace webrtc_qos {

void VornSubscriptionList::OnPublishUpdate(const std::vector<PublishedTrack>& tracks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool published = std::any_of(tracks.begin(), tracks.end(),
                                        [&](const PublishedTrack& t) { return t.label == it->first; });
    it = published ? std::next(it) : entries_.erase(it);
  }
  std::string text;
  for (const PublishedTrack& track : tracks) {
    if (!track.push_by_sub) continue;
    // operator[] inserts a default entry for a new label and leaves an existing one untouched, so
    // publishing again does not lose its state.
    const Entry& entry = entries_[track.label];
    text += track.label + ":" + (entry.subscribed ? "1" : "0") + " ";
  }
  RTC_LOG(LS_INFO) << "VornSubscriptionList::OnPublishUpdate, " << text;
}

bool VornSubscriptionList::OnNotifyPushBySub(const std::vector<std::string>& labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  std::string text;
  for (auto& [label, entry] : entries_) {
    const bool found = std::find(labels.begin(), labels.end(), label) != labels.end();
    // Compared before the overwrite below. Only a real change moves the time, so repeated
    // notifications without the label do not prolong the grace period.
    if (entry.subscribed != found) {
      entry.change_time_ms = rtc::TimeMillis();
      changed = true;
    }
    entry.subscribed = found;
    entry.stopped = !found;
    text += label + ":" + (found ? "1" : "0") + "  ";
  }
  if (changed) RTC_LOG(LS_INFO) << "noti push_by_sub chg: " << text;
  return changed;
}

bool VornSubscriptionList::StartPushingByFir(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  const bool was_subscribed = entry.subscribed;
  if (!was_subscribed) RTC_LOG(LS_ERROR) << "vorn push_by_sub: start pushing by fir " << label;
  entry.subscribed = true;
  entry.stopped = false;
  RTC_LOG(LS_INFO) << "fir push_by_sub: " << label;
  return !was_subscribed;
}

bool VornSubscriptionList::IsSubscribed(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return false;
  if (it->second.subscribed) return true;
  // With a change at 1000 this is true up to 1499 and false from 1500.
  return rtc::TimeMillis() < it->second.change_time_ms + kUnsubscribeGraceMs;
}

bool VornSubscriptionList::GetSubscribeState(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(label);
  return it == entries_.end() ? true : it->second.stopped;
}

}  // namespace webrtc_qos
