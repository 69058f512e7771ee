#include "diagnostics/crash/tova_crash_log.h"

#include <cstdarg>
#include <cstdio>

namespace avbase::crash {

CrashLogger& CrashLogger::GetInstance() {
  static CrashLogger logger;
  return logger;
}

bool CrashLogger::IsEnabled(int32_t lvl) {
  CrashLogSink copy = sink;
  return lvl >= level && static_cast<bool>(copy);
}

void CrashLogger::Write(int32_t lvl, const char* tag, const char* text) {
  CrashLogSink copy = sink;
  if (copy) copy(lvl, tag, text);
}

void CrashLogger::SetSink(CrashLogSink s) { sink = std::move(s); }
void CrashLogger::SetLevel(int32_t lvl) { level = lvl; }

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
