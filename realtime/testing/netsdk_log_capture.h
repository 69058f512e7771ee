#pragma once
// Collects the network SDK's log lines while it lives (the logger's callback),
// with time stamps off; restores printing to standard output afterwards.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace testing {

class NetsdkLogCapture {
 public:
  explicit NetsdkLogCapture(int32_t min_level = kNetsdkLogDebug)
      : previous_level_(NetsdkLogger::Instance().min_level()) {
    NetsdkLogger::Instance().SetLogParam(this, &NetsdkLogCapture::Sink, min_level, false);
  }
  ~NetsdkLogCapture() {
    NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, previous_level_, true);
  }
  NetsdkLogCapture(const NetsdkLogCapture&) = delete;
  NetsdkLogCapture& operator=(const NetsdkLogCapture&) = delete;

  void SetMinLevel(int32_t min_level) {
    NetsdkLogger::Instance().SetLogParam(this, &NetsdkLogCapture::Sink, min_level, false);
  }

  struct Line {
    int32_t level;
    std::string text;
  };

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Texts of the lines holding `part`.
  std::vector<std::string> Matching(const std::string& part) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Line& l : lines_) {
      if (l.text.find(part) != std::string::npos) out.push_back(l.text);
    }
    return out;
  }
  size_t Count(const std::string& part) { return Matching(part).size(); }
  // Waits (up to `timeout`; only a hang should reach it) until `n` lines hold `part`.
  bool WaitCount(const std::string& part, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (const Line& l : lines_) count += l.text.find(part) != std::string::npos ? 1 : 0;
      return count >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  static int Sink(void* user_data, int32_t level, const char* text) {
    auto* self = static_cast<NetsdkLogCapture*>(user_data);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.push_back(Line{level, text});
    self->cv_.notify_all();
    return 0;
  }

  const int32_t previous_level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace testing
}  // namespace mirel
