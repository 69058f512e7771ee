/*
 * Delivers crash log lines to one replaceable sink. CrashLog asks the shared logger whether a line
 * would be delivered, formats it on the stack and passes it to Write. Readers count themselves in
 * users before they load the sink; SetSink swaps the pointer first, then waits for that count to
 * reach zero before it deletes the old sink.
 */
#include "diagnostics/crash/tova_crash_log.h"

#include <cstdarg>
#include <cstdio>
#include <thread>

namespace avbase::crash {

CrashLogger& CrashLogger::GetInstance() {
  static CrashLogger logger;
  return logger;
}

bool CrashLogger::IsEnabled(int32_t lvl) {
  if (lvl < level.load()) return false;
  users.fetch_add(1);
  const CrashLogSink* current = sink.load();
  const bool enabled = current && *current;
  users.fetch_sub(1);
  return enabled;
}

void CrashLogger::Write(int32_t lvl, const char* tag, const char* text) {
  users.fetch_add(1);
  // Loads the sink again, since it may have been replaced or removed after IsEnabled returned.
  if (const CrashLogSink* current = sink.load(); current && *current) (*current)(lvl, tag, text);
  users.fetch_sub(1);
}

void CrashLogger::SetSink(CrashLogSink s) {
  std::lock_guard<std::mutex> l(mutex);
  const CrashLogSink* replaced = sink.exchange(s ? new CrashLogSink(std::move(s)) : nullptr);
  // A call that read the old sink counted itself before reading it.
  while (users.load() != 0) std::this_thread::yield();
  delete replaced;
}

void CrashLogger::SetLevel(int32_t lvl) { level.store(lvl); }

void CrashLog(int32_t level, const char* tag, const char* format, ...) {
  CrashLogger& logger = CrashLogger::GetInstance();
  if (!logger.IsEnabled(level)) return;
  char buffer[2048];
  buffer[0] = '\0';
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  logger.Write(level, tag, buffer);
}

}  // namespace avbase::crash
