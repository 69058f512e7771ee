#pragma once
// Collects the voice-effect engine's log lines while alive. Test binaries
// that include this keep the engine quiet otherwise.
#include <mutex>
#include <string>
#include <vector>

#include "audio/effects/aem_log.h"

namespace aem_test {

class AemLogCapture {
 public:
  AemLogCapture() {
    Clear();
    aem_set_log_callback(&AemLogCapture::Collect);
  }
  ~AemLogCapture() { aem_set_log_callback(&AemLogCapture::Quiet); }
  AemLogCapture(const AemLogCapture&) = delete;
  AemLogCapture& operator=(const AemLogCapture&) = delete;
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

inline const bool kAemQuietByDefault = aem_set_log_callback(&AemLogCapture::Quiet) == 0;

}  // namespace aem_test
