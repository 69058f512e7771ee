#pragma once
// Installs a sink on the crash log that keeps every message, and removes it
// (threshold back to 0) at destruction.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_log.h"

namespace avbase::crash::testing {

struct LoggedMessage {
  int32_t level;
  std::string tag;
  std::string text;
};

class CrashLogCapture {
 public:
  explicit CrashLogCapture(int32_t threshold = 0) {
    CrashLogger::GetInstance().SetLevel(threshold);
    CrashLogger::GetInstance().SetSink([this](int32_t level, const char* tag, const char* text) {
      std::lock_guard<std::mutex> l(lock_);
      messages_.push_back({level, tag, text});
    });
  }
  ~CrashLogCapture() {
    CrashLogger::GetInstance().SetSink(nullptr);
    CrashLogger::GetInstance().SetLevel(0);
  }
  CrashLogCapture(const CrashLogCapture&) = delete;
  CrashLogCapture& operator=(const CrashLogCapture&) = delete;

  std::vector<LoggedMessage> messages() {
    std::lock_guard<std::mutex> l(lock_);
    return messages_;
  }
  // Texts of the messages, in order.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const LoggedMessage& m : messages()) out.push_back(m.text);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> l(lock_);
    messages_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<LoggedMessage> messages_;
};

}  // namespace avbase::crash::testing
