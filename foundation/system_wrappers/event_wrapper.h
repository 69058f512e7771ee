#pragma once
#include <cstdint>

#include "foundation/rtc_base/event.h"

namespace webrtc {

enum EventTypeWrapper { kEventSignaled = 1, kEventError = 2, kEventTimeout = 3 };

// Waits of this value never time out.
constexpr uint32_t WEBRTC_EVENT_INFINITE = 0xFFFFFFFF;

class EventWrapper {
 public:
  // Auto-reset, not signalled. The caller owns the result.
  static EventWrapper* Create();
  virtual ~EventWrapper() = default;
  virtual bool Set() = 0;
  // kEventSignaled, or kEventTimeout after `max_time_ms`.
  virtual EventTypeWrapper Wait(uint32_t max_time_ms) = 0;
};

class EventWrapperImpl : public EventWrapper {
 public:
  EventWrapperImpl();
  ~EventWrapperImpl() override;
  bool Set() override;
  EventTypeWrapper Wait(uint32_t max_time_ms) override;

 private:
  rtc::Event event_;
};

}  // namespace webrtc
