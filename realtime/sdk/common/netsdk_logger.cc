#include "realtime/sdk/common/netsdk_logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/rtc_base/time_utils.h"

namespace mirel {
namespace {

constexpr char kModule[] = "NETSDK";

const char* LevelName(int32_t level) {
  static const char* const kNames[] = {"", "DEBUG", "INFO", "WARN", "ERROR"};
  return level >= 0 && level <= 4 ? kNames[level] : "";
}

const char* BaseName(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void FormatLocalTime(char* out, size_t size) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  const int millis = static_cast<int>((int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000) % 1000);
  std::snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

void AppendV(std::string* out, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int len = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len <= 0) return;
  const size_t start = out->size();
  out->resize(start + static_cast<size_t>(len) + 1);
  std::vsnprintf(out->data() + start, static_cast<size_t>(len) + 1, format, args);
  out->resize(start + static_cast<size_t>(len));
}

__attribute__((format(printf, 2, 3))) void AppendF(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(out, format, args);
  va_end(args);
}

}  // namespace

void NetsdkLogger::SetLogParam(void* user_data, Callback callback, int32_t min_level,
                               bool enable_time) {
  std::printf("<%s> set log param, user data=%p, callback=%p, min level=%d, enable time=%d\n",
              kModule, user_data, reinterpret_cast<void*>(callback), min_level,
              enable_time ? 1 : 0);
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(mu_);
  user_data_ = user_data;
  callback_ = callback;
  if (min_level >= kNetsdkLogOff && min_level <= kNetsdkLogError) {
    min_level_.store(min_level, std::memory_order_relaxed);
  }
  enable_time_ = enable_time;
}

void NetsdkLogger::Log(const char* file, int line, const char* function, int32_t level,
                       const char* tag, const char* format, ...) {
  bool with_time;
  {
    std::lock_guard<std::mutex> lock(mu_);
    with_time = enable_time_;
  }
  char time_text[64] = "";
  if (with_time) FormatLocalTime(time_text, sizeof(time_text));
  const char* base = BaseName(file);
  const char* name = LevelName(level);
  const char* func = function ? function : "";
  const bool with_tag = tag && *tag;

  std::string text;
  if (with_tag && with_time) {
    AppendF(&text, "[%s][%s]<%s>[%s][%s->%s:%d] ", time_text, name, kModule, tag, base, func, line);
  } else if (with_tag) {
    AppendF(&text, "[%s]<%s>[%s][%s->%s:%d] ", name, kModule, tag, base, func, line);
  } else if (with_time) {
    AppendF(&text, "[%s][%s]<%s>[%s->%s:%d] ", time_text, name, kModule, base, func, line);
  } else {
    AppendF(&text, "[%s]<%s>[%s->%s:%d] ", name, kModule, base, func, line);
  }
  va_list args;
  va_start(args, format);
  AppendV(&text, format, args);
  va_end(args);

  std::unique_lock<std::mutex> lock(mu_);
  if (callback_) {
    const int32_t min = min_level_.load(std::memory_order_relaxed);
    if (level <= kNetsdkLogError && min != kNetsdkLogOff && min <= level) {
      callback_(user_data_, level, text.c_str());
    }
    return;
  }
  lock.unlock();
  std::printf("%s\n", text.c_str());
}

}  // namespace mirel

int64_t MirelNowNanos() { return rtc::SystemTimeNanos(); }

int64_t MirelNowMs() { return MirelNowNanos() / rtc::kNumNanosecsPerMillisec; }
