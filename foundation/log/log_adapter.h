/*
 * Gives callers one interface for setting up a file log and asking about it. LogAdapterImpl
 * forwards most calls to its serializer, where path, status and writer live, so before Init and
 * after Uninit those calls have no effect and the text getters return empty strings. Messages do
 * not pass through the adapter: they go from the source to the serializer's OnLogMessage.
 */
#pragma once
// File log set-up: the adapter owns a logger source and a serializer; the
// serializer finds the directory, names the file and owns the file writer.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/log/logger_client.h"
#include "foundation/log/logger_source.h"

namespace LogAdapter {

// Chain types and their sub-directories.
constexpr uint32_t kLogTypeRtc = 1;   // "Zeno_RTC_Log"
constexpr uint32_t kLogTypeLynx = 2;  // "Zeno_LYNX_Log"
constexpr uint32_t kLogTypeBrisca = 3;  // "Brisca"

const char* SubDirectoryOf(uint32_t type);

// Serializer states.
constexpr int kStatusOk = 0;
// Neither the given root nor the default directory could be used.
constexpr int kStatusNoDirectory = -1;
// A directory was found, but the writer is not open or its file is not at the expected path.
constexpr int kStatusOpenFailed = -2;

class LogAdapterInterface {
 public:
  virtual ~LogAdapterInterface() = default;
  // Returns 0, or 1 when no source could be made. The file is opened later, so a bad path shows in
  // the status and not in this result.
  virtual int Init(uint32_t type, const std::string& path,
                   const std::string& name, uint32_t level,
                   uint64_t part_kb) = 0;
  virtual void SetRotationListener(Logger::LoggerRotationListener* listener) = 0;
  virtual void SetLevel(int level) = 0;
  virtual bool IsHealthy() = 0;
  virtual void SetExtra(const std::string& extra) = 0;
  virtual std::string GetExtra() = 0;
  virtual std::string GetDefaultLogDirectory() = 0;
  virtual std::string GetLogFileName() = 0;
  virtual std::string GetLogFileStem() = 0;
  virtual std::string GetLogDirectory() = 0;
  virtual void SetReserved(uint32_t value) = 0;
  virtual void TakeLastError(int* status, std::string* message) = 0;
  // Returns a kStatus value; the implementation also gives 0 when it has no serializer.
  virtual int ChangeLogPath(const std::string& path) = 0;
  virtual void Uninit() = 0;
};

class LogAdapterSerializer : public pellam::LoggerSinkInterface {
 public:
  LogAdapterSerializer(uint32_t type, const std::string& root,
                       const std::string& stem, uint64_t part_kb);
  ~LogAdapterSerializer() override;

  void OnLogMessage(const std::string& text) override;

  void SetRotationListener(Logger::LoggerRotationListener* listener);
  void SetWriterLevel(uint32_t level);
  int ChangeLogPath(const std::string& path);
  void TakeLastError(int* status, std::string* message);
  std::string DefaultDirectory() const;

  int status() const { return status_; }
  const std::string& directory() const { return directory_; }
  const std::string& stem() const { return stem_; }
  std::string extra() const { return extra_; }
  void set_extra(const std::string& extra) { extra_ = extra; }
  void set_reserved(uint32_t value) { reserved_ = value; }

 private:
  void ResolveDirectory();
  void MakeStemIfEmpty();
  int MakeWriter();
  void Open();
  void CloseWriter();
  bool WriterHealthy();

  // Owned here; CloseWriter deletes it and has to run before a new one is stored.
  Logger::LoggerInterface* writer_ = nullptr;
  // Starting level of each new writer.
  const uint32_t writer_level_ = Logger::kLevelInfo;
  // Part size in units of 1024 bytes; 0 makes every non-empty write rotate.
  uint64_t part_kb_;
  std::string directory_;
  std::string root_;
  int64_t stem_time_us_ = 0;
  std::string stem_;
  // The path WriterHealthy looks for; rebuilt from directory and stem before each new writer.
  std::string full_path_;
  std::string extra_;
  uint32_t type_;
  uint32_t reopen_count_ = 0;
  int status_ = kStatusOk;
  std::string status_message_;
  // Not owned, so the listener must stay alive while it is set; null removes it.
  Logger::LoggerRotationListener* listener_ = nullptr;
  // False makes the next message call Open.
  bool opened_ = false;
  uint32_t reserved_ = 0;
};

class LogAdapterImpl : public LogAdapterInterface {
 public:
  LogAdapterImpl();
  ~LogAdapterImpl() override;

  int Init(uint32_t type, const std::string& path, const std::string& name,
           uint32_t level, uint64_t part_kb) override;
  void SetRotationListener(Logger::LoggerRotationListener* listener) override;
  void SetLevel(int level) override;
  bool IsHealthy() override;
  void SetExtra(const std::string& extra) override;
  std::string GetExtra() override;
  std::string GetDefaultLogDirectory() override;
  std::string GetLogFileName() override;
  std::string GetLogFileStem() override;
  std::string GetLogDirectory() override;
  void SetReserved(uint32_t value) override;
  void TakeLastError(int* status, std::string* message) override;
  int ChangeLogPath(const std::string& path) override;
  void Uninit() override;

  uint32_t level() const { return level_; }

 private:
  // Changed by SetLevel alone; Init passes its level to the source without storing it here.
  uint32_t level_ = Logger::kLevelInfo;
  std::shared_ptr<LogAdapterSerializer> serializer_;
  std::shared_ptr<pellam::LoggerSourceInterface> source_;
};

// Deletes regular files of `dir` whose names (26 characters or longer) date
// them `days` or more days back, or do not start with a date at all.
void DeleteOldLogFiles(const std::string& dir, int days);

}  // namespace LogAdapter
