#pragma once
// Collects the lines a C engine hands to its process-wide log callback while
// an instance is alive; `SetCallback` installs the callback.
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

template <auto SetCallback>
class LogCallbackCapture {
 public:
  LogCallbackCapture() {
    Clear();
    SetCallback(&LogCallbackCapture::Collect);
  }
  ~LogCallbackCapture() { SetCallback(&LogCallbackCapture::Quiet); }
  LogCallbackCapture(const LogCallbackCapture&) = delete;
  LogCallbackCapture& operator=(const LogCallbackCapture&) = delete;

  static void Quiet(const char*, int) {}

  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(Mutex());
    return Store();
  }
  // Lines that contain `text`.
  static int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static void Clear() {
    std::lock_guard<std::mutex> hold(Mutex());
    Store().clear();
  }

 private:
  static void Collect(const char* text, int length) {
    std::lock_guard<std::mutex> hold(Mutex());
    Store().emplace_back(text, static_cast<size_t>(length));
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Store() {
    static std::vector<std::string> lines;
    return lines;
  }
};

}  // namespace test_support
