#pragma once
// Optional trace hooks. Nothing installs them by default, so every category
// reads as disabled and no trace event is produced.
#include <cstdint>

namespace webrtc {

typedef const unsigned char* (*GetCategoryEnabledPtr)(const char* name);
typedef void (*AddTraceEventPtr)(char phase,
                                 const unsigned char* category_enabled,
                                 const char* name,
                                 unsigned long long id,
                                 int num_args,
                                 const char** arg_names,
                                 const unsigned char* arg_types,
                                 const unsigned long long* arg_values,
                                 unsigned char flags);

// Installs (or, with nulls, removes) the two hooks.
void SetupEventTracer(GetCategoryEnabledPtr get_category_enabled,
                      AddTraceEventPtr add_trace_event);

class EventTracer {
 public:
  // The installed query's answer, or a pointer to a 0 byte.
  static const unsigned char* GetCategoryEnabled(const char* name);
  // Forwards to the installed sink; does nothing without one.
  static void AddTraceEvent(char phase,
                            const unsigned char* category_enabled,
                            const char* name,
                            unsigned long long id,
                            int num_args,
                            const char** arg_names,
                            const unsigned char* arg_types,
                            const unsigned long long* arg_values,
                            unsigned char flags);
};

}  // namespace webrtc
