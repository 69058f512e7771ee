/*
 * Turns a log statement into one text line and hands it to the console and the registered sinks. A
 * LogMessage lives for one statement: the constructor writes the prefix, the caller streams the
 * text, and the destructor adds error suffix and newline and delivers. Thresholds are atomics read
 * without the lock that guards the sink list; changing a destination recomputes the lowest
 * threshold, which Loggable tests. LogPrintf formats into a buffer and then takes the same path.
 */
#include "foundation/rtc_base/logging.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <list>
#include <utility>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/thread_identity.h"

namespace rtc {
namespace {

// UpdateMinLogSeverity takes the lock again while AddLogToStream holds it, so it has to be
// recursive.
struct LogState {
  CriticalSection lock;
  std::list<std::pair<LogSink*, LoggingSeverity>> sinks;
};

// Alive until the process ends: statements may come from threads that
// outlive static destruction.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

const char* SeverityName(LoggingSeverity sev) {
  switch (sev) {
    case LS_SENSITIVE: return "SENSITIVE";
    case LS_VERBOSE: return "V";
    case LS_DEBUG: return "D";
    case LS_INFO: return "I";
    case LS_WARNING: return "W";
    case LS_ERROR: return "E";
    default: return "NONE";
  }
}

const char* FileBaseName(const char* file) {
  // Both separators count and the later one wins: src/net\a.cc gives a.cc.
  const char* end1 = strrchr(file, '/');
  const char* end2 = strrchr(file, '\\');
  if (!end1 && !end2) return file;
  return (end1 > end2 ? end1 : end2) + 1;
}

void WriteConsole(const std::string& line) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char stamp[120];
  snprintf(stamp, sizeof(stamp), "[%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d]",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
  fprintf(stderr, "%s %s", stamp, line.c_str());
  fflush(stderr);
}

}  // namespace

// Starting at LS_NONE keeps every severity below it off until a destination is set.
std::atomic<int> LogMessage::min_sev_{LS_NONE};
std::atomic<int> LogMessage::console_sev_{LS_NONE};
std::atomic<bool> LogMessage::thread_prefix_{false};

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev,
                       LogErrorContext err_ctx, int err, int log_type)
    : severity_(sev), log_type_(log_type) {
  if (thread_prefix_.load(std::memory_order_relaxed)) {
    print_stream_ << "[" << getpid() << ":" << CurrentThreadId() << "] ";
  }
  print_stream_ << "[" << SeverityName(sev) << "] ";
  if (file) {
    print_stream_ << "(" << FileBaseName(file) << ":" << line << "): ";
  }
  // Kept aside for the destructor so that it follows the message; err 2 starts it with
  // [0x00000002].
  if (err_ctx != ERRCTX_NONE) {
    char hex[16];
    snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned int>(err));
    extra_ = std::string("[0x") + hex + "]";
    if (err_ctx == ERRCTX_ERRNO) {
      char buf[256];
      extra_ += " ";
      extra_ += strerror_r(err, buf, sizeof(buf));
    }
  }
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev,
                       const std::string& tag, int log_type)
    : LogMessage(file, line, sev, ERRCTX_NONE, 0, log_type) {
  print_stream_ << tag << ": ";
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev,
                       const std::string& tag, const std::string& subtag,
                       int log_type)
    : LogMessage(file, line, sev, ERRCTX_NONE, 0, log_type) {
  // Tag net with subtag tcp reads net_tcp, and an empty subtag leaves net without the underscore.
  if (subtag.empty()) {
    print_stream_ << tag << ": ";
  } else {
    print_stream_ << tag << "_" << subtag << ": ";
  }
}

LogMessage::LogMessage(LoggingSeverity sev)
    : severity_(sev), log_type_(kLogTypeAll) {
  if (thread_prefix_.load(std::memory_order_relaxed)) {
    print_stream_ << "[" << CurrentThreadId() << "] ";
  }
}

LogMessage::~LogMessage() {
  if (!extra_.empty()) print_stream_ << " : " << extra_;
  print_stream_ << "\n";
  const std::string line = print_stream_.str();

  // Loggable compares with the lowest threshold of all destinations, so the console's own still
  // has to be tested here, as does that of each sink below.
  if (severity_ >= console_sev_.load(std::memory_order_relaxed)) {
    WriteConsole(line);
  }

  LogState& state = State();
  CritScope cs(&state.lock);
  for (const auto& [sink, min_sev] : state.sinks) {
    // A type 2 line reaches sinks of type 2; a type 0 line is offered to every sink.
    if (log_type_ != kLogTypeAll &&
        static_cast<unsigned int>(log_type_) != sink->log_type()) {
      continue;
    }
    if (severity_ >= min_sev) sink->OnLogMessage(line);
  }
}

void LogMessage::LogToDebug(LoggingSeverity min_sev) {
  // Stored first because the recomputation reads it.
  console_sev_.store(min_sev, std::memory_order_relaxed);
  UpdateMinLogSeverity();
}

void LogMessage::LogThreads(bool on) {
  thread_prefix_.store(on, std::memory_order_relaxed);
}

void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_sev) {
  LogState& state = State();
  CritScope cs(&state.lock);
  state.sinks.emplace_back(sink, min_sev);
  UpdateMinLogSeverity();
}

void LogMessage::RemoveLogToStream(LogSink* sink) {
  LogState& state = State();
  CritScope cs(&state.lock);
  // One entry goes per call, so a sink added twice needs two removals. Lines are delivered under
  // the same lock, so once its last entry is gone no other thread is still inside the sink.
  for (auto it = state.sinks.begin(); it != state.sinks.end(); ++it) {
    if (it->first == sink) {
      state.sinks.erase(it);
      break;
    }
  }
  UpdateMinLogSeverity();
}

void LogMessage::UpdateMinLogSeverity() {
  LogState& state = State();
  CritScope cs(&state.lock);
  // Console LS_NONE (6) with sinks at 4 and 3 gives 3.
  int min_sev = console_sev_.load(std::memory_order_relaxed);
  for (const auto& entry : state.sinks) {
    if (entry.second < min_sev) min_sev = entry.second;
  }
  min_sev_.store(min_sev, std::memory_order_relaxed);
}

}  // namespace rtc

void LogPrintf(int severity, const char* tag, const char* file, int line,
               const char* format, ...) {
  if (!rtc::LogMessage::Loggable(static_cast<rtc::LoggingSeverity>(severity))) return;
  constexpr size_t kBufferSize = 2048;
  char buffer[kBufferSize] = {};
  // The tag takes at most 2046 characters.
  int used = snprintf(buffer, kBufferSize - 1, "[%s]", tag ? tag : "");
  // snprintf reports the length it wanted: a 3000-character tag gives 3002, cut to 2046, which
  // leaves two bytes for one message character and the terminator. A negative result counts as no
  // tag.
  size_t len = used < 0 ? 0 : static_cast<size_t>(used);
  if (len > kBufferSize - 2) len = kBufferSize - 2;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer + len, kBufferSize - len, format, args);
  va_end(args);
  buffer[kBufferSize - 1] = '\0';
  // The temporary is destroyed at the end of this statement, which emits the line. The text is
  // streamed, so percent signs in it are not interpreted again.
  rtc::LogMessage(file, line, static_cast<rtc::LoggingSeverity>(severity),
                  rtc::ERRCTX_NONE, 0, rtc::kLogTypePrintf)
          .stream()
      << buffer;
}
