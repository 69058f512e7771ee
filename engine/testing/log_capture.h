#pragma once
// Collects the log lines written while it exists.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace engine_testing {

class LogCapture : public rtc::LogSink {
 public:
  // `log_type` rtc::kLogTypePrintf collects the printf-form lines.
  explicit LogCapture(rtc::LoggingSeverity min = rtc::LS_VERBOSE,
                      unsigned int log_type = rtc::kLogTypeAll)
      : rtc::LogSink(log_type) {
    rtc::LogMessage::AddLogToStream(this, min);
  }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
  }
  // Number of lines containing `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
  }
  // The first line containing `text`, or "".
  std::string Find(const std::string& text) const {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace engine_testing
