/*
 * Formats each line in a stack buffer and passes it to the callback held in an atomic pointer.
 * Replacing the callback takes no lock, so a call already under way may still use the old one.
 */
#include "apm/dsp/apm_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void PrintToStdout(const char* text, int) { std::printf("%s", text); }

std::atomic<ApmLogCallback> g_callback{PrintToStdout};

}  // namespace

void apm_log(const char* prefix, const char* format, ...) {
  char line[kApmLogLineMax + 1];
  size_t used = std::strlen(prefix);
  if (used > kApmLogLineMax) used = kApmLogLineMax;
  std::memcpy(line, prefix, used);
  line[used] = '\0';
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + used, sizeof(line) - used, format, args);
  va_end(args);
  // vsnprintf returns the uncut length: a prefix of 40 and a message of 3000 give 3040, which is
  // then limited to 2047.
  if (n > 0) used += static_cast<size_t>(n);
  if (used > kApmLogLineMax) used = kApmLogLineMax;
  line[used] = '\0';
  ApmLogCallback callback = g_callback.load(std::memory_order_acquire);
  if (callback != nullptr) callback(line, static_cast<int>(used));
}

int apm_set_log_callback(ApmLogCallback callback) {
  g_callback.store(callback != nullptr ? callback : PrintToStdout, std::memory_order_release);
  return 0;
}

int64_t apm_time_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t apm_time_ms() { return apm_time_ns() / 1000000; }
