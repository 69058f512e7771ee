#pragma once
// A facade event function that records every event with the thread it ran on.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/services/live_pusher_callback.h"

namespace engine_testing {

struct RecordedEvent {
  int id;
  avcore::LivePusherCallbackData data;
  std::string thread;  // full name of the calling thread
};

class RecordingCallback {
 public:
  // The event function; `context` must be a RecordingCallback.
  static void OnEvent(int event_id, avcore::LivePusherCallbackData& data, void* context);
  // The function and the context to hand to the engine.
  NativeLivePusherEventCallback function() const { return &OnEvent; }
  void* context() { return this; }

  std::vector<RecordedEvent> Events() const;
  std::vector<int> Ids() const;
  // Waits until at least `count` events arrived.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until an event `id` arrived.
  bool WaitForId(int id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until `count` events `id` arrived.
  bool WaitForIdCount(int id, size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace engine_testing
