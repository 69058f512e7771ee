#pragma once
// The network SDK's own logger and monotonic clock.
//
// Lines read "[LEVEL]<NETSDK>[tag][file->function:line] message" (with the
// local time in front when time is enabled) and go to the application's
// callback, or to standard output when none is set. Call sites test
// ShouldLog first (the NETSDK_LOG macros do), so a disabled level costs one
// relaxed load and a few comparisons.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace mirel {

enum NetsdkLogLevel : int32_t {
  kNetsdkLogOff = -1,
  kNetsdkLogDebug = 1,
  kNetsdkLogInfo = 2,
  kNetsdkLogWarn = 3,
  kNetsdkLogError = 4,
};

class NetsdkLogger {
 public:
  // Receives each finished line (no line end); the result is ignored. Called
  // with the logger's lock held: it must not log through this logger.
  using Callback = int (*)(void* user_data, int32_t level, const char* text);

  static NetsdkLogger& Instance() {
    static NetsdkLogger logger;
    return logger;
  }

  // Prints the new settings to standard output, then takes user data,
  // callback and time flag; the minimum level only when it lies in -1..4.
  void SetLogParam(void* user_data, Callback callback, int32_t min_level, bool enable_time);

  bool ShouldLog(int32_t level) const {
    const int32_t min = min_level_.load(std::memory_order_relaxed);
    return min != kNetsdkLogOff && min <= level && level < 5;
  }

  // Composes one line and emits it. The callback gets it only when the level
  // passes; standard output gets it whenever no callback is set.
  void Log(const char* file, int line, const char* function, int32_t level, const char* tag,
           const char* format, ...) __attribute__((format(printf, 7, 8)));

  int32_t min_level() const { return min_level_.load(std::memory_order_relaxed); }

 private:
  NetsdkLogger() = default;

  Callback callback_ = nullptr;
  void* user_data_ = nullptr;
  std::mutex mu_;
  std::atomic<int32_t> min_level_{kNetsdkLogDebug};
  bool enable_time_ = true;
};

}  // namespace mirel

// Monotonic time of the network SDK: rtc::SystemTimeNanos, which tests replace
// with rtc::ScopedFakeClock.
int64_t MirelNowNanos();
int64_t MirelNowMs();

#define NETSDK_LOG(level, tag, ...)                                                      \
  do {                                                                                   \
    ::mirel::NetsdkLogger& netsdk_logger_ = ::mirel::NetsdkLogger::Instance();           \
    if (netsdk_logger_.ShouldLog(level))                                                 \
      netsdk_logger_.Log(__FILE__, __LINE__, __func__, (level), (tag), __VA_ARGS__);     \
  } while (0)
#define NETSDK_LOGD(tag, ...) NETSDK_LOG(::mirel::kNetsdkLogDebug, tag, __VA_ARGS__)
#define NETSDK_LOGI(tag, ...) NETSDK_LOG(::mirel::kNetsdkLogInfo, tag, __VA_ARGS__)
#define NETSDK_LOGW(tag, ...) NETSDK_LOG(::mirel::kNetsdkLogWarn, tag, __VA_ARGS__)
#define NETSDK_LOGE(tag, ...) NETSDK_LOG(::mirel::kNetsdkLogError, tag, __VA_ARGS__)
