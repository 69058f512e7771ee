#pragma once
// Log sink and clock of the audio processing engine. Every line goes through
// one process-wide callback; the default prints to standard output.
#include <cstdint>
#include <cstdio>

using ApmLogCallback = void (*)(const char* text, int length);

// Longest line handed to the callback, prefix included.
constexpr int kApmLogLineMax = 2047;

// Writes `prefix` and the formatted message into one line of at most 2047
// characters (the message is cut to fit) and hands it to the callback.
void apm_log(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Null restores the default printer. Returns 0.
int apm_set_log_callback(ApmLogCallback callback);

// Monotonic clock; 0 where none exists.
int64_t apm_time_ns();
int64_t apm_time_ms();

// Logs with the engine's prefix, naming this source file and line.
#define APM_LOG(...)                                                                 \
  do {                                                                               \
    char apm_log_prefix_[96];                                                        \
    std::snprintf(apm_log_prefix_, sizeof(apm_log_prefix_), "[CorvanApm]: (%s: %d) ", \
                       __FILE_NAME__, __LINE__);                                     \
    apm_log(apm_log_prefix_, __VA_ARGS__);                                           \
  } while (0)
