/*
 * Registers itself as a log sink on construction and stores each delivered line under a mutex, so
 * a test can search or copy the lines while other threads log.
 */
#pragma once
// Collects every log line (all severities) while alive.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace avcore {
namespace testing {

class LogCapture : public rtc::LogSink {
 public:
  LogCapture() : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_SENSITIVE);
  }
  // Unregisters while mutex_ and lines_ still exist, since members are destroyed only after this
  // body.
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing
}  // namespace avcore
