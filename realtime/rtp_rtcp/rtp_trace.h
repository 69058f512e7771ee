#pragma once
// Trace events of the RTP senders. Nothing is recorded while no tracer is
// installed or the category is disabled; the category is asked at every
// event, so a tracer installed later is seen at once.
#include <cstdint>
#include <initializer_list>

#include "foundation/rtc_base/event_tracer.h"

namespace webrtc_qos {
namespace rtp_trace {

constexpr const char kCategory[] = "webrtc";
constexpr const char kRtpCategory[] = "disabled-by-default-webrtc_rtp";

// Phases and argument type codes of the trace event format.
constexpr char kInstant = 'I';
constexpr char kAsyncBegin = 'S';
constexpr char kAsyncStep = 'T';
constexpr char kAsyncEnd = 'F';
constexpr unsigned char kUintArg = 2;
constexpr unsigned char kIntArg = 3;
constexpr unsigned char kStringArg = 6;

struct Arg {
  const char* name;
  unsigned char type;
  unsigned long long value;
};

inline Arg Uint(const char* name, uint64_t value) { return {name, kUintArg, value}; }
inline Arg Int(const char* name, int64_t value) {
  return {name, kIntArg, static_cast<unsigned long long>(value)};
}
inline Arg Text(const char* name, const char* value) {
  return {name, kStringArg, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value))};
}

// At most two arguments are passed on.
inline void Event(char phase, const char* category, const char* name, unsigned long long id,
                  std::initializer_list<Arg> args) {
  const unsigned char* enabled = webrtc::EventTracer::GetCategoryEnabled(category);
  if (!*enabled) return;
  const char* names[2] = {};
  unsigned char types[2] = {};
  unsigned long long values[2] = {};
  int count = 0;
  for (const Arg& arg : args) {
    if (count == 2) break;
    names[count] = arg.name;
    types[count] = arg.type;
    values[count] = arg.value;
    ++count;
  }
  webrtc::EventTracer::AddTraceEvent(phase, enabled, name, id, count, names, types, values, 0);
}

}  // namespace rtp_trace
}  // namespace webrtc_qos
