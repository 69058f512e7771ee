/*
 * Holds two process-wide hooks, one that answers whether a trace category is enabled and one that
 * receives trace events. SetupEventTracer stores them, and the EventTracer calls load them each
 * time and fall back to "disabled" or to doing nothing when null.
 */
#include "foundation/rtc_base/event_tracer.h"

#include <atomic>

namespace webrtc {
namespace {

std::atomic<GetCategoryEnabledPtr> g_get_category_enabled{nullptr};
std::atomic<AddTraceEventPtr> g_add_trace_event{nullptr};
const unsigned char kDisabled = 0;

}  // namespace

void SetupEventTracer(GetCategoryEnabledPtr get_category_enabled,
                      AddTraceEventPtr add_trace_event) {
  // The hooks are stored separately, so a thread tracing at the same time may see one new and one
  // old.
  g_get_category_enabled.store(get_category_enabled, std::memory_order_relaxed);
  g_add_trace_event.store(add_trace_event, std::memory_order_relaxed);
}

const unsigned char* EventTracer::GetCategoryEnabled(const char* name) {
  // Loading once into a local keeps the null test and the call on the same pointer.
  auto query = g_get_category_enabled.load(std::memory_order_relaxed);
  return query ? query(name) : &kDisabled;
}

void EventTracer::AddTraceEvent(char phase,
                                const unsigned char* category_enabled,
                                const char* name,
                                unsigned long long id,
                                int num_args,
                                const char** arg_names,
                                const unsigned char* arg_types,
                                const unsigned long long* arg_values,
                                unsigned char flags) {
  auto sink = g_add_trace_event.load(std::memory_order_relaxed);
  if (sink) {
    sink(phase, category_enabled, name, id, num_args, arg_names, arg_types,
         arg_values, flags);
  }
}

}  // namespace webrtc
