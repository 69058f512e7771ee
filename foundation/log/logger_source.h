#pragma once
// The file log's sink on the logging facility: filters by level, puts the
// UTC+8 time of day in front of each line and hands it to attached sinks.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/logging.h"

namespace pellam {

class LoggerSinkInterface {
 public:
  virtual ~LoggerSinkInterface() = default;
  virtual void OnLogMessage(const std::string& line) = 0;
};

class LoggerSourceInterface {
 public:
  virtual ~LoggerSourceInterface() = default;
  virtual void SetLevel(uint32_t level) = 0;
  virtual void AddSink(std::shared_ptr<LoggerSinkInterface> sink) = 0;
  // Removes every attached entry of `sink`.
  virtual void RemoveSink(LoggerSinkInterface* sink) = 0;
};

// Text passed on unchanged, without time.
class LoggingSink {
 public:
  virtual ~LoggingSink() = default;
  virtual void OnLoggingText(const std::string& text) = 0;
};

// File-log level (0 DUMP .. 7 NONE) to the severity given to the facility.
rtc::LoggingSeverity LevelToSeverity(uint32_t level);

// "HH:MM:SS.mmm " of `utc_micros` + 8 hours, formatted as UTC.
std::string Utc8TimeOfDay(int64_t utc_micros);

class LoggerSource : public LoggerSourceInterface,
                     public rtc::LogSink,
                     public LoggingSink {
 public:
  LoggerSource(uint32_t type, uint32_t level);
  ~LoggerSource() override;

  void SetLevel(uint32_t level) override;
  void AddSink(std::shared_ptr<LoggerSinkInterface> sink) override;
  void RemoveSink(LoggerSinkInterface* sink) override;

  void OnLogMessage(const std::string& line) override;
  void OnLoggingText(const std::string& text) override;

  uint32_t level() const { return level_; }

 private:
  void Deliver(const std::string& text);

  std::atomic<uint32_t> level_;
  rtc::CriticalSection crit_;
  std::list<std::shared_ptr<LoggerSinkInterface>> sinks_;
};

class LoggerSourceFactoryInterface {
 public:
  virtual LoggerSourceInterface* Create(uint32_t type, uint32_t level) = 0;
  virtual void Destroy(LoggerSourceInterface* source) = 0;

 protected:
  ~LoggerSourceFactoryInterface() = default;
};

class LoggerSourceFactory : public LoggerSourceFactoryInterface {
 public:
  LoggerSourceInterface* Create(uint32_t type, uint32_t level) override;
  void Destroy(LoggerSourceInterface* source) override;

  // The process-wide factory.
  static LoggerSourceFactory& Instance();
};

}  // namespace pellam
