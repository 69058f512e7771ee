/*
 * Registers with the logging facility as a stream, stamps the lines it gets back and passes them
 * to the sinks through Deliver, under one lock. Text from OnLoggingText takes the same last step
 * but skips the level check and the stamp. The level acts twice: as the threshold given to the
 * facility and as a check in OnLogMessage.
 */
#include "foundation/log/logger_source.h"

#include <time.h>

#include <cstdio>

#include "foundation/rtc_base/time_utils.h"

namespace pellam {
namespace {

constexpr uint32_t kLevelNone = 7;
constexpr int64_t kUtc8OffsetSeconds = 28800;

}  // namespace

rtc::LoggingSeverity LevelToSeverity(uint32_t level) {
  if (level >= kLevelNone) return rtc::LS_NONE;
  // Levels 5 and 6 both end up here.
  if (level >= 5) return rtc::LS_ERROR;
  return static_cast<rtc::LoggingSeverity>(level);
}

std::string Utc8TimeOfDay(int64_t utc_micros) {
  const time_t secs = static_cast<time_t>(utc_micros / 1000000 + kUtc8OffsetSeconds);
  // For 1500000 the seconds are 1 + 28800 and the milliseconds 1500 % 1000, which gives
  // "08:00:01.500 ".
  const int millis = static_cast<int>((utc_micros / 1000) % 1000);
  tm utc;
  gmtime_r(&secs, &utc);
  char text[128];
  size_t n = strftime(text, sizeof(text), "%H:%M:%S.", &utc);
  snprintf(text + n, sizeof(text) - n, "%03d ", millis);
  return text;
}

LoggerSource::LoggerSource(uint32_t type, uint32_t level)
    : rtc::LogSink(type), level_(level) {
  rtc::LogMessage::LogThreads(true);
  rtc::LogMessage::AddLogToStream(this, LevelToSeverity(level));
  SetLevel(level);
}

LoggerSource::~LoggerSource() {
  rtc::LogMessage::RemoveLogToStream(this);
  rtc::CritScope cs(&crit_);
  sinks_.clear();
}

void LoggerSource::SetLevel(uint32_t level) {
  // The threshold is handed over at registration, so a new one means registering again.
  rtc::LogMessage::RemoveLogToStream(this);
  rtc::LogMessage::AddLogToStream(this, LevelToSeverity(level));
  level_ = level;
}

void LoggerSource::AddSink(std::shared_ptr<LoggerSinkInterface> sink) {
  rtc::CritScope cs(&crit_);
  sinks_.push_back(std::move(sink));
}

void LoggerSource::RemoveSink(LoggerSinkInterface* sink) {
  rtc::CritScope cs(&crit_);
  sinks_.remove_if([sink](const auto& entry) { return entry.get() == sink; });
}

void LoggerSource::OnLogMessage(const std::string& line) {
  // Lines logged at LS_NONE still pass an LS_NONE threshold, so level 7 needs this check.
  if (level_ == kLevelNone) return;
  Deliver(Utc8TimeOfDay(rtc::TimeUTCMicros()) + line);
}

void LoggerSource::OnLoggingText(const std::string& text) { Deliver(text); }

void LoggerSource::Deliver(const std::string& text) {
  // The lock is held through the calls, so once RemoveSink returns on another thread, the removed
  // sink gets no more lines from here.
  rtc::CritScope cs(&crit_);
  for (const auto& sink : sinks_) sink->OnLogMessage(text);
}

LoggerSourceInterface* LoggerSourceFactory::Create(uint32_t type, uint32_t level) {
  return new LoggerSource(type, level);
}

void LoggerSourceFactory::Destroy(LoggerSourceInterface* source) { delete source; }

LoggerSourceFactory& LoggerSourceFactory::Instance() {
  static LoggerSourceFactory factory;
  return factory;
}

}  // namespace pellam
