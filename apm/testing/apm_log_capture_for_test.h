#pragma once
// Collects the engine's log lines while alive (the process-wide callback).
// Test binaries that include this keep the engine quiet otherwise.
#include <mutex>
#include <string>
#include <vector>

#include "apm/corvan_apm.h"

namespace apm_test {

class ApmLogCapture {
 public:
  ApmLogCapture() {
    Clear();
    CorvanAP_SetLogCallback(&ApmLogCapture::Collect);
  }
  ~ApmLogCapture() { CorvanAP_SetLogCallback(&ApmLogCapture::Quiet); }
  static void Quiet(const char*, int) {}
  ApmLogCapture(const ApmLogCapture&) = delete;
  ApmLogCapture& operator=(const ApmLogCapture&) = delete;

  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(Mutex());
    return Store();
  }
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

inline const bool kApmQuietByDefault = CorvanAP_SetLogCallback(&ApmLogCapture::Quiet) == 0;

}  // namespace apm_test
