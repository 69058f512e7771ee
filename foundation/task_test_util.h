#pragma once
// Helpers for the framework tests: a log sink that records lines, and
// lookups of threads by their full name.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "platform/thread/thread.h"
#include "testing/process_threads.h"

namespace lumen_test {

using test_support::ThreadsNamed;

// Records every log line of severity info and above while it lives.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
    cv_.notify_all();
  }

  // Lines containing `text`.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // The first line containing `text`, or empty.
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return line;
    return std::string();
  }
  // Waits until `count` lines contain `text`.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& line : lines_) n += line.find(text) != std::string::npos;
      return n >= count;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds or `timeout` passes (for outcomes no event
// announces, such as a thread having exited).
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A one-shot gate: Open() releases every Wait().
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    return open_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace lumen_test
