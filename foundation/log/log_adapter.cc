/*
 * Carries log text from a logger source to a file and keeps that file usable. Init pairs a source
 * with a serializer registered as its sink, and the serializer opens no file until the first
 * message arrives or ChangeLogPath is called. Opening settles the directory, then the stem, then
 * the writer, since the full path needs the first two. After a write the serializer checks the
 * file and may rebuild the writer; the last outcome is held in its status, which TakeLastError
 * clears. DeleteOldLogFiles stands apart and takes ages from file names.
 */
#include "foundation/log/log_adapter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/rtc_base/time_utils.h"

namespace LogAdapter {
namespace {

constexpr unsigned int kDirMode = 0755;
// Limits the rebuilds counted since the serializer was made or its path last changed. Past it,
// messages still go to an open writer, but no rebuild is tried.
constexpr uint32_t kMaxReopens = 20;
// A stem from MakeFileStem has 19 characters of date and time and 3 of milliseconds; with ".log"
// that makes 26.
constexpr size_t kMinDatedNameLength = 26;

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

const char* SubDirectoryOf(uint32_t type) {
  switch (type) {
    case kLogTypeRtc: return "Zeno_RTC_Log";
    case kLogTypeLynx: return "Zeno_LYNX_Log";
    case kLogTypeBrisca: return "Brisca";
    default: return "default";
  }
}

// ---- LogAdapterSerializer ----

LogAdapterSerializer::LogAdapterSerializer(uint32_t type, const std::string& root,
                                           const std::string& stem,
                                           uint64_t part_kb)
    : part_kb_(part_kb), root_(root), stem_(stem), type_(type) {}

LogAdapterSerializer::~LogAdapterSerializer() { CloseWriter(); }

// Type 2 gives <home>/Library/Caches/tova_log/Zeno_LYNX_Log/, while type 1 has no tova_log level.
std::string LogAdapterSerializer::DefaultDirectory() const {
  std::string dir = Logger::HomeDirectory() + "/Library/Caches/";
  if (type_ != kLogTypeRtc) dir += "tova_log/";
  return dir + SubDirectoryOf(type_) + "/";
}

// Leaves directory_ either empty or naming a writable directory that ends in '/'. An unusable root
// falls back to the default directory without an error, so callers test only for empty.
void LogAdapterSerializer::ResolveDirectory() {
  // A root that does not exist yet is usable when it can be made.
  if (!root_.empty()) {
    const std::string candidate = WithSlash(root_) + SubDirectoryOf(type_) + "/";
    if (Logger::MakeDirectories(candidate, kDirMode)) {
      directory_ = candidate;
      return;
    }
  }
  const std::string fallback = DefaultDirectory();
  directory_ = Logger::MakeDirectories(fallback, kDirMode) ? fallback : "";
}

// A generated stem is kept from then on, so later opens append to the same file name instead of
// starting another.
void LogAdapterSerializer::MakeStemIfEmpty() {
  if (!stem_.empty()) return;
  stem_time_us_ = rtc::TimeUTCMicros();
  stem_ = Logger::MakeFileStem(stem_time_us_);
}

// Stores the new writer over writer_ without freeing an old one, so CloseWriter has to run first.
// A nonzero result can still leave a writer stored.
int LogAdapterSerializer::MakeWriter() {
  // Both strings must fit the 260-byte config arrays with their terminators. Otherwise snprintf
  // would cut them and the writer would use a file other than full_path_.
  if (directory_.size() >= Logger::kLoggerPathMax ||
      stem_.size() >= Logger::kLoggerPathMax) {
    return 1;
  }
  Logger::LoggerConfig config{};
  snprintf(config.dir, sizeof(config.dir), "%s", directory_.c_str());
  snprintf(config.name, sizeof(config.name), "%s", stem_.c_str());
  config.level = writer_level_;
  config.part_kb = part_kb_;
  return Logger::CreateLoggerClient(config, &writer_);
}

bool LogAdapterSerializer::WriterHealthy() {
  // The path is checked too because a POSIX stream stays open after its file is deleted, and
  // because the writer may have fallen back to a directory other than directory_.
  return writer_ && writer_->IsOpen() && FileExists(full_path_);
}

void LogAdapterSerializer::CloseWriter() {
  if (!writer_) return;
  writer_->SetRotationListener(nullptr);
  delete writer_;
  writer_ = nullptr;
}

void LogAdapterSerializer::Open() {
  ResolveDirectory();
  if (directory_.empty()) {
    status_ = kStatusNoDirectory;
    status_message_ = "Create log dir failed with init path: " +
                      (root_.empty() ? std::string("default path") : root_);
    // Leaving this false makes the next message resolve the directory again.
    opened_ = false;
    return;
  }
  MakeStemIfEmpty();
  full_path_ = directory_ + stem_ + ".log";
  CloseWriter();
  const int result = MakeWriter();
  if (result == 0 && WriterHealthy()) {
    status_ = kStatusOk;
    status_message_ = full_path_;
  } else {
    status_ = kStatusOpenFailed;
    status_message_ = "Create log file failed with code:" +
                      std::to_string(result) + ", path: " + full_path_;
    if (!root_.empty()) {
      directory_ = DefaultDirectory();
      Logger::MakeDirectories(directory_, kDirMode);
    }
  }
  // Records that an attempt was made, not that it worked; status_ holds the result.
  opened_ = true;
}

// Writes the text first and checks the file afterwards. If the status or the file is not in order,
// it builds a new writer once and leaves a note there.
void LogAdapterSerializer::OnLogMessage(const std::string& text) {
  if (!opened_) Open();
  if (directory_.empty() || !writer_) return;
  writer_->Write(text.data(), text.size());
  if (status_ == kStatusOk && WriterHealthy()) return;
  if (directory_.empty() || reopen_count_ > kMaxReopens) return;

  CloseWriter();
  full_path_ = directory_ + stem_ + ".log";
  MakeWriter();
  if (writer_) {
    if (listener_) writer_->SetRotationListener(listener_);
    ++reopen_count_;
    const std::string note = "Log message error, retry with path: " +
                             full_path_ + ", retry time: " +
                             std::to_string(reopen_count_);
    writer_->Write(note.data(), note.size());
  } else {
    ++reopen_count_;
  }
  // Closing even after a good rebuild sends the next message through Open, which resolves the
  // directory afresh and sets the status; the rebuild leaves status_ unchanged.
  CloseWriter();
  opened_ = false;
}

void LogAdapterSerializer::SetRotationListener(
    Logger::LoggerRotationListener* listener) {
  listener_ = listener;
  if (writer_) writer_->SetRotationListener(listener);
}

void LogAdapterSerializer::SetWriterLevel(uint32_t level) {
  // This level affects only the writer's Printf; text from OnLogMessage goes through Write
  // unfiltered. A writer made later starts at writer_level_ again.
  if (writer_ && writer_->IsOpen()) writer_->SetLevel(level);
}

// Opens the file at once instead of waiting for a message. The stem is kept, so the same file name
// continues in the new directory; an empty path selects the default one.
int LogAdapterSerializer::ChangeLogPath(const std::string& path) {
  CloseWriter();
  root_ = path;
  ResolveDirectory();
  if (directory_.empty()) {
    status_ = kStatusNoDirectory;
    status_message_ = "Create log dir failed with path: " + path;
    opened_ = false;
    return status_;
  }
  MakeStemIfEmpty();
  full_path_ = directory_ + stem_ + ".log";
  reopen_count_ = 0;
  MakeWriter();
  if (writer_ && listener_) writer_->SetRotationListener(listener_);
  if (WriterHealthy()) {
    status_ = kStatusOk;
    status_message_ = full_path_;
  } else {
    status_ = kStatusOpenFailed;
    status_message_ = "Create log file failed with path: " + full_path_;
  }
  opened_ = true;
  return status_;
}

// Reading also clears, even with null pointers, so IsHealthy is true afterwards until a later open
// records a failure.
void LogAdapterSerializer::TakeLastError(int* status, std::string* message) {
  if (status) *status = status_;
  if (message) *message = status_message_;
  status_ = kStatusOk;
  status_message_.clear();
}

// ---- LogAdapterImpl ----

LogAdapterImpl::LogAdapterImpl() = default;

LogAdapterImpl::~LogAdapterImpl() {
  source_.reset();
  serializer_.reset();
}

int LogAdapterImpl::Init(uint32_t type, const std::string& path,
                         const std::string& name, uint32_t level,
                         uint64_t part_kb) {
  serializer_ = std::make_shared<LogAdapterSerializer>(type, path, name, part_kb);
  // Levels outside 1 to 7 become 0 here, so 9 gives 0, whereas SetLevel clamps 9 to 7.
  const uint32_t source_level = (level >= 1 && level <= 7) ? level : 0;
  auto& factory = pellam::LoggerSourceFactory::Instance();
  // The factory made the source, so the deleter hands it back there instead of calling delete.
  source_ = std::shared_ptr<pellam::LoggerSourceInterface>(
      factory.Create(type, source_level),
      [](pellam::LoggerSourceInterface* source) {
        pellam::LoggerSourceFactory::Instance().Destroy(source);
      });
  if (!serializer_ || !source_) return 1;
  source_->AddSink(serializer_);
  return 0;
}

void LogAdapterImpl::SetRotationListener(Logger::LoggerRotationListener* listener) {
  if (serializer_) serializer_->SetRotationListener(listener);
}

void LogAdapterImpl::SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  level_ = static_cast<uint32_t>(level);
  if (source_) source_->SetLevel(level_);
  if (serializer_) serializer_->SetWriterLevel(level_);
}

// Reports the last recorded status without testing the file, so it is also true between Init and
// the first message.
bool LogAdapterImpl::IsHealthy() {
  return serializer_ && serializer_->status() == kStatusOk;
}

void LogAdapterImpl::SetExtra(const std::string& extra) {
  if (serializer_) serializer_->set_extra(extra);
}

std::string LogAdapterImpl::GetExtra() {
  return serializer_ ? serializer_->extra() : std::string();
}

std::string LogAdapterImpl::GetDefaultLogDirectory() {
  return serializer_ ? serializer_->DefaultDirectory() : std::string();
}

std::string LogAdapterImpl::GetLogFileName() {
  // When Init got no name, the stem is empty until the first open, and this returns just ".log".
  return serializer_ ? serializer_->stem() + ".log" : std::string();
}

std::string LogAdapterImpl::GetLogFileStem() {
  return serializer_ ? serializer_->stem() : std::string();
}

std::string LogAdapterImpl::GetLogDirectory() {
  return serializer_ ? serializer_->directory() : std::string();
}

void LogAdapterImpl::SetReserved(uint32_t value) {
  if (serializer_) serializer_->set_reserved(value);
}

void LogAdapterImpl::TakeLastError(int* status, std::string* message) {
  // Without a serializer the outputs stay untouched, so callers need to initialise them.
  if (serializer_) serializer_->TakeLastError(status, message);
}

int LogAdapterImpl::ChangeLogPath(const std::string& path) {
  return serializer_ ? serializer_->ChangeLogPath(path) : 0;
}

void LogAdapterImpl::Uninit() {
  // The sink is detached by raw pointer, so this has to happen while the serializer is still held.
  if (source_ && serializer_) source_->RemoveSink(serializer_.get());
  source_.reset();
  serializer_.reset();
}

// ---- old files ----

void DeleteOldLogFiles(const std::string& dir, int days) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = WithSlash(dir) + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the regular-file test and is kept.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.size() < kMinDatedNameLength) continue;
    char head[20] = {};
    // Milliseconds follow the seconds without a separator. Parsing all of
    // "2024-01-02-03-04-05678.log" would read 5678 seconds, so only the first 19 characters are
    // used.
    memcpy(head, name.data(), 19);
    tm date{};
    if (sscanf(head, "%d-%d-%d-%d-%d-%d", &date.tm_year, &date.tm_mon,
               &date.tm_mday, &date.tm_hour, &date.tm_min, &date.tm_sec) < 6) {
      unlink(path.c_str());
      continue;
    }
    // struct tm counts years from 1900 and months from 0, so 2024 and 1 become 124 and 0.
    date.tm_year -= 1900;
    date.tm_mon -= 1;
    date.tm_isdst = 0;
    const float age = static_cast<float>(difftime(now, mktime(&date)));
    // Age comes from the date in the name, not the modification time; 7 days means 604800 seconds.
    if (age >= static_cast<float>(days) * 86400.0f) unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace LogAdapter
