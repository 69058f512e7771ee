#pragma once
// The crash reporter's own log: a level, a "file:line" tag and a printf text
// handed to a sink. No sink is installed by default, so nothing is delivered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace avbase::crash {

using CrashLogSink = std::function<void(int32_t level, const char* tag, const char* text)>;

class CrashLogger {
 public:
  static CrashLogger& GetInstance();

  // True when `level` reaches the threshold and a sink is installed.
  bool IsEnabled(int32_t level);
  void Write(int32_t level, const char* tag, const char* text);

  // For hosts and tests, from any thread while others log. The log itself
  // takes no lock (a crashing thread logs too). SetSink returns once no call
  // of the sink it replaced is running, so a sink must not call it.
  void SetSink(CrashLogSink sink);
  void SetLevel(int32_t level);

 private:
  CrashLogger() = default;
  std::atomic<int32_t> level{0};
  std::mutex mutex;  // one SetSink at a time
  std::atomic<const CrashLogSink*> sink{nullptr};
  std::atomic<int32_t> users{0};  // calls reading the sink
};

// Formats into 2048 bytes on the stack (longer texts are cut to 2047) and
// delivers; a message that will not be delivered is not formatted.
void CrashLog(int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace avbase::crash

#define TOVA_CRASH_STR2(x) #x
#define TOVA_CRASH_STR(x) TOVA_CRASH_STR2(x)
// A source file defines TOVA_CRASH_LOG_FILE (its base name) before using this.
#define TOVA_CRASH_LOG(level, ...) \
  ::avbase::crash::CrashLog(level, TOVA_CRASH_LOG_FILE ":" TOVA_CRASH_STR(__LINE__), __VA_ARGS__)
