/*
 * Registers itself as a log stream when constructed and unregisters when destroyed, storing the
 * lines it receives so that a test can search them by text. A mutex guards the stored lines, as
 * lines may be logged on other threads.
 */
#pragma once
// Collects log lines while it lives, for tests.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace rtc {

class LogCapture : public LogSink {
 public:
  explicit LogCapture(LoggingSeverity min_sev = LS_VERBOSE) {
    LogMessage::AddLogToStream(this, min_sev);
  }
  ~LogCapture() override { LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }

  // Lines holding `text`.
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Counts lines, not occurrences. It leaves the locking to Matching, because locking mu_ here as
  // well would deadlock.
  size_t Count(const std::string& text) { return Matching(text).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace rtc
