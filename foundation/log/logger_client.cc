/*
 * Writes log text to a size-limited file and supplies the path helpers that the adapter shares.
 * CreateLoggerClient builds a client, whose Init settles directory, names and byte limit before
 * opening the stream. Printf formats a line and passes it to Write, which adds up bytes and calls
 * Rotate before a write that would pass the limit. mutex_ guards the stream and the byte count in
 * Write, Rotate and Close, and since it is not recursive, code that runs under it must not call
 * IsOpen or Write.
 */
#include "foundation/log/logger_client.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/rtc_base/thread_identity.h"

namespace Logger {
namespace {

constexpr size_t kMaxDirLength = 512;
constexpr size_t kPrintfBufferSize = 4096;

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Accepts both separators and cuts after the later one, so "a/b\c.cc" gives "c.cc".
const char* BaseName(const char* file) {
  if (!file) return "";
  const char* end1 = strrchr(file, '/');
  const char* end2 = strrchr(file, '\\');
  if (!end1 && !end2) return file;
  return (end1 > end2 ? end1 : end2) + 1;
}

}  // namespace

const char* LoggerLevelName(uint32_t level) {
  // The order must match the LoggerLevel values, which serve as indexes.
  static const char* const kNames[] = {"DUMP",    "VERBOSE", "DEBUG", "INFO",
                                       "WARNING", "ERROR",   "FATAL", "NONE"};
  return level <= kLevelNone ? kNames[level] : "NONE";
}

bool MakeDirectories(const std::string& path, unsigned int mode) {
  if (path.empty() || path.size() >= kMaxDirLength) return false;
  if (access(path.c_str(), W_OK) == 0) return true;
  std::string partial;
  size_t pos = 0;
  // Grows the path one component at a time: "/a/b/" yields an empty part, which is skipped, then
  // "/a" and "/a/b".
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // leading '/'
    // EEXIST is expected for the parts that are already there.
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported for a plain file, so the final path must prove to be a writable
  // directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(path.c_str(), W_OK) == 0;
}

std::string MakeFileStem(int64_t utc_micros) {
  const time_t secs = static_cast<time_t>(utc_micros / 1000000);
  tm local;
  localtime_r(&secs, &local);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &local);
  // The milliseconds are appended without a separator: 1234567 microseconds is second 1 and "234".
  snprintf(stamp + n, sizeof(stamp) - n, "%03d",
           static_cast<int>((utc_micros / 1000) % 1000));
  return stamp;
}

LoggerClient::LoggerClient() = default;

LoggerClient::~LoggerClient() { Close(); }

bool LoggerClient::Init(const LoggerConfig& config) {
  config_ = config;
  config_.dir[kLoggerPathMax - 1] = '\0';
  config_.name[kLoggerPathMax - 1] = '\0';
  // Kilobytes to bytes: 1 gives 1024. A part size of -1 cast to unsigned gives 2^64 - 1024, which
  // in practice never rotates.
  byte_limit_ = config_.part_kb << 10;

  bool dir_ok = false;
  // The first pass tries the configured directory, the second the user's cache directory. The
  // fallback overwrites config_.dir, so PathOf follows it.
  for (int attempt = 0; attempt < 2 && !dir_ok; ++attempt) {
    if (attempt == 1) {
      snprintf(config_.dir, kLoggerPathMax, "%s/Library/Caches/",
               HomeDirectory().c_str());
    }
    if (config_.dir[0] == '\0') {
      printf("log_dir was empty!\n");
    } else if (MakeDirectories(config_.dir, 0777)) {
      dir_ok = true;
    } else {
      printf("mkdirs log failed\n");
    }
  }
  if (!dir_ok) return false;

  if (config_.name[0] == '\0') {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const std::string stem =
        MakeFileStem(int64_t{tv.tv_sec} * 1000000 + tv.tv_usec);
    snprintf(config_.name, kLoggerPathMax, "%s", stem.c_str());
  }
  snprintf(names_[0], kLoggerPathMax, "%s", config_.name);
  for (int i = 1; i < kLoggerFileCount; ++i) {
    // Cutting the stem to 250 characters leaves room for the suffix, so the backup number survives
    // even with a long name.
    snprintf(names_[i], kLoggerPathMax, "%.250s_%d", config_.name, i);
  }
  next_backup_ = 1;

  const std::string path = PathOf(0);
  std::lock_guard<std::mutex> lock(mutex_);
  file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
  // Append mode keeps text already in the file; the count covers only what this writer adds.
  bytes_written_ = 0;
  if (!file_.is_open()) {
    printf("fopen %s failed\n", path.c_str());
    return false;
  }
  opened_ = true;
  return true;
}

// Index 0 is the current file, 1 to 4 the backups. No separator is added, so the directory must
// end in '/'. The cut to 259 characters lets the path and its terminator fit the blocks made by
// GetFileList.
std::string LoggerClient::PathOf(int index) const {
  std::string path = std::string(config_.dir) + names_[index] + ".log";
  if (path.size() >= kLoggerPathMax) path.resize(kLoggerPathMax - 1);
  return path;
}

void LoggerClient::SetRotationListener(LoggerRotationListener* listener) {
  listener_ = listener;
}

// The caller supplies an array with room for count pointers and frees each block with delete[].
// Paths are listed whether or not the files exist, and 0 is returned even when nothing was filled.
int LoggerClient::GetFileList(char*** list, int count) {
  if (count > kLoggerFileCount) count = kLoggerFileCount;
  if (count <= 0 || !list || !*list) return 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = PathOf(i);
    (*list)[i] = new char[kLoggerPathMax];
    memcpy((*list)[i], path.c_str(), path.size() + 1);
    printf("log file %d: %s\n", i, (*list)[i]);
  }
  return 0;
}

int LoggerClient::FileCount() { return kLoggerFileCount; }

void LoggerClient::SetLevel(uint32_t level) { config_.level = level; }

uint32_t LoggerClient::GetLevel() { return config_.level; }

// Takes no lock because Write, Rotate and IsOpen call it while holding mutex_.
bool LoggerClient::FileAttached() { return file_.is_open(); }

bool LoggerClient::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_ && FileAttached() && !file_.bad();
}

void LoggerClient::Write(const char* text, size_t length) {
  // A writer whose rotation lost the file keeps trying to rotate.
  if (!opened_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Testing before the write keeps a text whole in one file. With a limit of 1024 and 22-byte
  // lines, 46 lines make 1012 bytes and the 47th rotates first.
  if (bytes_written_ + length > byte_limit_) Rotate();
  if (FileAttached()) {
    file_.write(text, static_cast<std::streamsize>(length));
    bytes_written_ += length;
  }
}

// The caller must hold mutex_. The stream is closed before the rename so that buffered text ends
// up in the backup.
void LoggerClient::Rotate() {
  const std::string current = PathOf(0);
  const std::string backup = PathOf(static_cast<int>(next_backup_));
  if (file_.is_open()) {
    file_.flush();
    file_.close();
  }
  if (FileExists(backup)) remove(backup.c_str());
  if (rename(current.c_str(), backup.c_str()) == 0) {
    file_.clear();
    file_.open(current, std::ios::out | std::ios::app | std::ios::binary);
    bytes_written_ = 0;
    if (FileAttached() && FileExists(current)) {
      // Slots run 1, 2, 3, 4 and then 1 again, as 4 % 4 + 1 is 1. The slot advances only once the
      // new file exists.
      next_backup_ = next_backup_ % (kLoggerFileCount - 1) + 1;
    }
  }
  // Runs under mutex_, so a listener must not call Write, Printf or IsOpen on this writer.
  if (listener_) listener_->OnLogRotated(backup.c_str());
}

void LoggerClient::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = false;
  if (file_.is_open()) {
    file_.flush();
    file_.close();
  }
  next_backup_ = 1;
  memset(names_, 0, sizeof(names_));
}

void LoggerClient::Printf(const char* file, int line, uint32_t level,
                          const char* tag, const char* format, ...) {
  if (!IsOpen() || level < config_.level) return;

  timeval tv;
  gettimeofday(&tv, nullptr);
  const time_t secs = tv.tv_sec;
  tm local;
  localtime_r(&secs, &local);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.%03d",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));

  char text[kPrintfBufferSize];
  int used = snprintf(text, sizeof(text), "[%s] [%d:%d] [%s] (%s:%d)", stamp,
                      static_cast<int>(rtc::CurrentThreadId()),
                      static_cast<int>(getpid()), LoggerLevelName(level),
                      BaseName(file), line);
  // snprintf returns the length it wanted, not what it stored, so each step clamps to the 4095
  // characters that fit.
  size_t len = used < 0 ? 0 : std::min(static_cast<size_t>(used), sizeof(text) - 1);
  // The tag brings its own spaces; without one, the message follows the closing parenthesis
  // directly.
  if (tag && tag[0] != '\0' && len < sizeof(text) - 1) {
    used = snprintf(text + len, sizeof(text) - len, " [%s] ", tag);
    if (used > 0) len = std::min(len + static_cast<size_t>(used), sizeof(text) - 1);
  }
  if (len < sizeof(text) - 1) {
    va_list args;
    va_start(args, format);
    used = vsnprintf(text + len, sizeof(text) - len, format, args);
    va_end(args);
    if (used > 0) len = std::min(len + static_cast<size_t>(used), sizeof(text) - 1);
  }
  // The newline needs room for itself and the terminator; a line that fills the buffer goes out
  // without it.
  if (len + 1 <= sizeof(text) - 1) {
    text[len++] = '\n';
    text[len] = '\0';
  }
  if (IsOpen()) Write(text, len);
}

int CreateLoggerClient(const LoggerConfig& config, LoggerInterface** out) {
  auto* client = new LoggerClient;
  if (!client->Init(config)) {
    delete client;
    return 1;
  }
  *out = client;
  return client->IsOpen() ? 0 : 1;
}

std::string HomeDirectory() {
  const char* home = getenv("HOME");
  if (home && home[0] != '\0') return home;
  passwd pw;
  passwd* result = nullptr;
  char buf[1024];
  // A zero return with a null result means the user has no entry. pw_dir points into buf, so it is
  // copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "";
}

}  // namespace Logger
