#pragma once
// Collects every log line, stream and printf forms, while it exists.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace api_testing {

struct LogEntry {
  char severity = '?';  // V, D, I, W, E ...
  std::string text;     // after the location, without the newline
};

class LogCapture {
 public:
  // Takes lines of `min_severity` and above (every line by default).
  explicit LogCapture(rtc::LoggingSeverity min_severity = rtc::LS_SENSITIVE);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  // Texts of the printf lines of `tag`, with the "[tag]" prefix removed.
  std::vector<std::string> Tagged(const std::string& tag) const;
  // Same, with the severity letter in front: "E:text".
  std::vector<std::string> TaggedWithSeverity(const std::string& tag) const;
  int Count(const std::string& fragment) const;
  void Clear();
  // Sees every entry as it arrives, on the logging thread.
  void SetObserver(std::function<void(const LogEntry&)> observer);

 private:
  class Sink : public rtc::LogSink {
   public:
    Sink(LogCapture* owner, unsigned int type) : rtc::LogSink(type), owner_(owner) {}
    void OnLogMessage(const std::string& line) override { owner_->Add(line); }

   private:
    LogCapture* owner_;
  };
  void Add(const std::string& line);

  mutable std::mutex lock_;
  std::vector<LogEntry> entries_;
  std::function<void(const LogEntry&)> observer_;
  Sink stream_sink_;
  Sink printf_sink_;
};

}  // namespace api_testing
