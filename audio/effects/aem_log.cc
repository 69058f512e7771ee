/*
 * Formats a log line into a stack buffer and passes it to one process-wide callback, which is
 * swapped atomically and is never null because null is replaced by the stdout printer.
 */
#include "audio/effects/aem_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

void PrintToStdout(const char* text, int length) {
  std::fwrite(text, 1, static_cast<size_t>(length), stdout);
}

std::atomic<AemLogCallback> g_callback{PrintToStdout};

}  // namespace

extern "C" {

void aem_log(const char* file, int line, const char* format, ...) {
  char text[AEM_LOG_LINE_MAX + 1];
  int used = std::snprintf(text, sizeof(text), "[CorvanAem]: (%s: %d) ", file, line);
  if (used < 0) return;
  if (used > AEM_LOG_LINE_MAX) used = AEM_LOG_LINE_MAX;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text + used, sizeof(text) - static_cast<size_t>(used), format, args);
  va_end(args);
  // Both printf calls return the untruncated length, so it is cut back to 2048 before it serves as
  // an index.
  if (n > 0) used += n;
  if (used > AEM_LOG_LINE_MAX) used = AEM_LOG_LINE_MAX;
  text[used] = '\0';
  g_callback.load(std::memory_order_acquire)(text, used);
}

int aem_set_log_callback(AemLogCallback callback) {
  g_callback.store(callback != nullptr ? callback : PrintToStdout, std::memory_order_release);
  return 0;
}

}  // extern "C"
