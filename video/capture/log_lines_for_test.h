/*
 * Registers itself as a log sink on construction, stores each delivered line under a mutex and
 * unregisters on destruction, so tests can search what was logged in between.
 */
#pragma once
// Test helper: collects the log lines written while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace capture_test {

class LogLines : public rtc::LogSink {
 public:
  explicit LogLines(rtc::LoggingSeverity min = rtc::LS_INFO,
                    unsigned int log_type = rtc::kLogTypeAll)
      : rtc::LogSink(log_type) {
    // Runs after the members are built, so a line may arrive as soon as the sink is added.
    rtc::LogMessage::AddLogToStream(this, min);
  }
  ~LogLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Lines holding `text`.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds 1.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The first line holding `text`, or "".
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace capture_test
