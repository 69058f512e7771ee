/*
 * Adapts rtc::Event to the EventWrapper interface, turning an unsigned timeout into the int it
 * waits for and its bool result into an event type.
 */
#include "foundation/system_wrappers/event_wrapper.h"

#include <climits>

namespace webrtc {

EventWrapper* EventWrapper::Create() { return new EventWrapperImpl(); }

EventWrapperImpl::EventWrapperImpl() : event_(false, false) {}
EventWrapperImpl::~EventWrapperImpl() = default;

bool EventWrapperImpl::Set() {
  event_.Set();
  return true;
}

// 2147483647 ms is still a timed wait; 2147483648 ms waits forever.
EventTypeWrapper EventWrapperImpl::Wait(uint32_t max_time_ms) {
  // Waits beyond INT_MAX ms are as good as forever.
  const int ms = (max_time_ms == WEBRTC_EVENT_INFINITE || max_time_ms > INT_MAX)
                     ? rtc::Event::kForever
                     : static_cast<int>(max_time_ms);
  return event_.Wait(ms) ? kEventSignaled : kEventTimeout;
}

}  // namespace webrtc
