/*
 * Stores incoming engine events under a lock and wakes the threads waiting for them. Events are
 * only ever appended, so the waits also count those that arrived before the call, and they return
 * false on timeout.
 */
#include "engine/testing/recording_callback.h"

#include "platform/thread/thread.h"

namespace engine_testing {

void RecordingCallback::OnEvent(int event_id, avcore::LivePusherCallbackData& data,
                                void* context) {
  auto* self = static_cast<RecordingCallback*>(context);
  {
    std::lock_guard<std::mutex> lock(self->lock_);
    self->events_.push_back(RecordedEvent{event_id, data, plat::CurrentThreadName()});
  }
  // Notifies after the lock is released, so a woken waiter need not block on it; all are woken
  // because their conditions differ.
  self->changed_.notify_all();
}

std::vector<RecordedEvent> RecordingCallback::Events() const {
  std::lock_guard<std::mutex> lock(lock_);
  return events_;
}

std::vector<int> RecordingCallback::Ids() const {
  std::vector<int> ids;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& e : events_) ids.push_back(e.id);
  return ids;
}

bool RecordingCallback::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool RecordingCallback::WaitForId(int id, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.id == id) return true;
    }
    return false;
  });
}

bool RecordingCallback::WaitForIdCount(int id, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    // With recorded ids 3, 5, 3 and a wait for two of id 3, seen ends at 2 and the wait succeeds.
    for (const auto& e : events_) seen += e.id == id ? 1 : 0;
    return seen >= count;
  });
}

}  // namespace engine_testing
