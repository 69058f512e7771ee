#pragma once
// Log file writer: appends lines to <dir><stem>.log and rotates the file over
// four backups <stem>_1.log .. <stem>_4.log when it grows past the part size.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace Logger {

constexpr size_t kLoggerPathMax = 260;
constexpr int kLoggerFileCount = 5;

// Writer levels, used by Printf only: DUMP .. NONE.
enum LoggerLevel : uint32_t {
  kLevelDump = 0,
  kLevelVerbose = 1,
  kLevelDebug = 2,
  kLevelInfo = 3,
  kLevelWarning = 4,
  kLevelError = 5,
  kLevelFatal = 6,
  kLevelNone = 7,
};

const char* LoggerLevelName(uint32_t level);

struct LoggerConfig {
  char dir[kLoggerPathMax];   // ends in '/'
  char name[kLoggerPathMax];  // file name stem; made by Init when empty
  uint32_t level;
  uint64_t part_kb;
};

// Told the backup path after each rotation.
class LoggerRotationListener {
 public:
  virtual void OnLogRotated(const char* backup_path) = 0;

 protected:
  ~LoggerRotationListener() = default;
};

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  virtual void SetRotationListener(LoggerRotationListener* listener) = 0;
  // Fills (*list)[0..count-1] with new 260-byte blocks holding the file paths.
  virtual int GetFileList(char*** list, int count) = 0;
  virtual int FileCount() = 0;
  virtual void SetLevel(uint32_t level) = 0;
  virtual uint32_t GetLevel() = 0;
  virtual bool IsOpen() = 0;
  virtual void Printf(const char* file, int line, uint32_t level,
                      const char* tag, const char* format, ...)
      __attribute__((format(printf, 6, 7))) = 0;
  virtual void Write(const char* text, size_t length) = 0;
};

class LoggerClient : public LoggerInterface {
 public:
  LoggerClient();
  ~LoggerClient() override;

  bool Init(const LoggerConfig& config);

  void SetRotationListener(LoggerRotationListener* listener) override;
  int GetFileList(char*** list, int count) override;
  int FileCount() override;
  void SetLevel(uint32_t level) override;
  uint32_t GetLevel() override;
  bool IsOpen() override;
  void Printf(const char* file, int line, uint32_t level, const char* tag,
              const char* format, ...) override
      __attribute__((format(printf, 6, 7)));
  void Write(const char* text, size_t length) override;

 private:
  bool FileAttached();
  void Rotate();
  void Close();
  std::string PathOf(int index) const;

  std::mutex mutex_;
  LoggerConfig config_{};
  std::atomic<bool> opened_{false};
  std::ofstream file_;
  char names_[kLoggerFileCount][kLoggerPathMax] = {};
  uint32_t next_backup_ = 1;
  uint64_t bytes_written_ = 0;
  uint64_t byte_limit_ = 0;
  LoggerRotationListener* listener_ = nullptr;
};

// Makes a writer and initialises it. Returns 0 with the writer stored when it
// is open, 1 with the writer stored when it is not, and 1 with nothing stored
// when initialisation failed.
int CreateLoggerClient(const LoggerConfig& config, LoggerInterface** out);

// Creates each missing component of `path` from the left with `mode`;
// nothing happens when it exists and is writable. Fails for paths of 512 or
// more characters.
bool MakeDirectories(const std::string& path, unsigned int mode);

// $HOME, or the user's home directory from the password database.
std::string HomeDirectory();

// Local time "%Y-%m-%d-%H-%M-%S" followed by three digits of milliseconds.
std::string MakeFileStem(int64_t utc_micros);

}  // namespace Logger
