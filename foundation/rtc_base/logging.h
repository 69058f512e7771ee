#pragma once
// Log statements: the stream form (RTC_LOG and rtc::LogMessage) and the
// printf form (LogPrintf). A finished line goes to standard error when it
// passes the console threshold and to every registered sink that accepts it.
#include <atomic>
#include <sstream>
#include <string>

namespace rtc {

enum LoggingSeverity : int {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_DEBUG = 2,
  LS_INFO = 3,
  LS_WARNING = 4,
  LS_ERROR = 5,
  LS_NONE = 6,
};

enum LogErrorContext : int { ERRCTX_NONE = 0, ERRCTX_ERRNO = 1 };

// Log type 0 reaches every sink; type 2 (printf form) only sinks of type 2.
constexpr int kLogTypeAll = 0;
constexpr int kLogTypePrintf = 2;

class LogSink {
 public:
  explicit LogSink(unsigned int log_type = kLogTypeAll) : log_type_(log_type) {}
  virtual ~LogSink() = default;
  // `line` ends in a newline. Called with the process-wide log lock held.
  virtual void OnLogMessage(const std::string& line) = 0;

  unsigned int log_type() const { return log_type_; }

 protected:
  unsigned int log_type_;
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity sev,
             LogErrorContext err_ctx = ERRCTX_NONE, int err = 0,
             int log_type = kLogTypeAll);
  LogMessage(const char* file, int line, LoggingSeverity sev,
             const std::string& tag, int log_type = kLogTypeAll);
  LogMessage(const char* file, int line, LoggingSeverity sev,
             const std::string& tag, const std::string& subtag,
             int log_type = kLogTypeAll);
  // No location and no severity name.
  explicit LogMessage(LoggingSeverity sev);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return print_stream_; }

  // Console threshold; recomputes the minimum severity.
  static void LogToDebug(LoggingSeverity min_sev);
  static LoggingSeverity GetLogToDebug() {
    return static_cast<LoggingSeverity>(
        console_sev_.load(std::memory_order_relaxed));
  }
  // Switches the "[pid:tid] " prefix.
  static void LogThreads(bool on);
  static void AddLogToStream(LogSink* sink, LoggingSeverity min_sev);
  static void RemoveLogToStream(LogSink* sink);

  // Lowest severity any destination accepts.
  static LoggingSeverity GetMinLogSeverity() {
    return static_cast<LoggingSeverity>(
        min_sev_.load(std::memory_order_relaxed));
  }
  static bool Loggable(LoggingSeverity sev) {
    return sev >= min_sev_.load(std::memory_order_relaxed);
  }

 private:
  static void UpdateMinLogSeverity();

  static std::atomic<int> min_sev_;
  static std::atomic<int> console_sev_;
  static std::atomic<bool> thread_prefix_;

  std::ostringstream print_stream_;
  LoggingSeverity severity_;
  int log_type_;
  std::string extra_;
};

// Makes the stream expression of the macros a void statement.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

// Formats "[tag]" and the message into a 2048-byte buffer and emits it as a
// statement of log type 2. A line below every destination's threshold is
// dropped before formatting: nothing would take it.
void LogPrintf(int severity, const char* tag, const char* file, int line,
               const char* format, ...) __attribute__((format(printf, 5, 6)));

#define RTC_LOG_FILE_LINE(sev, file, line)                \
  !rtc::LogMessage::Loggable(sev)                         \
      ? static_cast<void>(0)                              \
      : rtc::LogMessageVoidify() &                        \
            rtc::LogMessage((file), (line), (sev)).stream()

#define RTC_LOG(sev) RTC_LOG_FILE_LINE(rtc::sev, __FILE__, __LINE__)
// Severity given as a value.
#define RTC_LOG_V(sev) RTC_LOG_FILE_LINE(sev, __FILE__, __LINE__)

#define RTC_LOG_E(sev, ctx, err)                                       \
  !rtc::LogMessage::Loggable(rtc::sev)                                 \
      ? static_cast<void>(0)                                           \
      : rtc::LogMessageVoidify() &                                     \
            rtc::LogMessage(__FILE__, __LINE__, rtc::sev, rtc::ERRCTX_##ctx, \
                            (err))                                     \
                .stream()
#define RTC_LOG_ERRNO_EX(sev, err) RTC_LOG_E(sev, ERRNO, err)
#define RTC_LOG_ERRNO(sev) RTC_LOG_ERRNO_EX(sev, errno)

#define RTC_LOG_TAG(sev, tag)                                         \
  !rtc::LogMessage::Loggable(rtc::sev)                                \
      ? static_cast<void>(0)                                          \
      : rtc::LogMessageVoidify() &                                    \
            rtc::LogMessage(__FILE__, __LINE__, rtc::sev, (tag)).stream()
