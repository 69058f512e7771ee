/*
 * Shares a dictionary of values between processes through one property-list file in the group's
 * container. Reads parse the file afresh, and changes rewrite it under a lock file. For observers,
 * a directory watcher calls FileChanged, which compares the file with the values last seen and
 * reports the differences. The file lock orders writers, while lock_ guards the observer state and
 * is not held during callbacks.
 */
#include "platform/defaults/shared_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "platform/fs/dir_watcher.h"
#include "platform/fs/fs.h"

namespace plat {

namespace {
// Holds the suite's advisory lock for a read-modify-write.
class FileLock {
 public:
  // Waits until any other holder lets go. The lock belongs to this open file, so two threads of
  // one process that each open it also exclude each other.
  explicit FileLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }

 private:
  int fd_;
};
}  // namespace

// Gives null when the group has no container directory. The object must be owned by a shared_ptr,
// because addObserver calls weak_from_this.
std::shared_ptr<SharedDefaults> SharedDefaults::initWithSuiteName(const std::string& suite) {
  const std::string directory = ContainerPathForAppGroup(suite);
  if (directory.empty()) return nullptr;
  const std::string file = suite + ".plist";
  return std::shared_ptr<SharedDefaults>(
      new SharedDefaults(directory, directory + "/" + file, file));
}

SharedDefaults::SharedDefaults(std::string directory, std::string path, std::string file_name)
    : directory_(std::move(directory)), path_(std::move(path)), file_name_(std::move(file_name)) {}

SharedDefaults::~SharedDefaults() {
  std::unique_ptr<DirectoryWatcher> watcher;
  {
    std::lock_guard<std::mutex> l(lock_);
    // The watcher is taken out under the lock but stopped outside it, so a callback that needs
    // lock_ is not held up by the destructor.
    watcher.swap(watcher_);
  }
  if (watcher) watcher->Stop();
}

PlistDict SharedDefaults::Read() const {
  std::string bytes;
  // A missing, oversized or malformed file, or a root that is no dictionary, reads as no values at
  // all.
  if (!ReadFileAtMost(path_, kMaxPropertyListBytes, &bytes)) return {};
  std::optional<PlistValue> root = ParsePropertyList(bytes.data(), bytes.size());
  if (!root || root->type() != PlistValue::Type::kDict) return {};
  return root->dict();
}

PlistValue SharedDefaults::objectForKey(const std::string& key) const {
  const PlistDict values = Read();
  auto it = values.find(key);
  return it == values.end() ? PlistValue() : it->second;
}

bool SharedDefaults::setObject(const PlistValue& value, const std::string& key) {
  // Held until the function returns, so that the read and the write form one step and another
  // process's change in between is not lost.
  FileLock hold(path_ + ".lock");
  PlistDict values = Read();
  // Storing a none value removes the key.
  if (value.isNone()) {
    values.erase(key);
  } else {
    values[key] = value;
  }
  return WriteFileAtomically(path_, PropertyListToXml(PlistValue::Dict(std::move(values))), 0600);
}

// Nothing waits to be flushed, since setObject writes at once; this only tells whether the file
// exists.
bool SharedDefaults::synchronize() { return PathExists(path_); }

SharedDefaults::Token SharedDefaults::addObserver(const std::string& key, Observer observer) {
  // Read before lock_ is taken, to keep file access outside the mutex.
  const PlistValue current = objectForKey(key);
  std::lock_guard<std::mutex> l(lock_);
  if (!watcher_) {
    // The object owns the watcher, so a strong reference in the callback would be a cycle that
    // keeps both alive.
    std::weak_ptr<SharedDefaults> weak = weak_from_this();
    const std::string file = file_name_;
    watcher_ = DirectoryWatcher::Create(directory_, "shared_defaults",
                                        [weak, file](const std::string& name) {
                                          // The watcher covers the whole directory, where the lock
                                          // file also lives.
                                          if (name != file) return;
                                          if (auto self = weak.lock()) self->FileChanged();
                                        });
    // Token 0 means failure. watcher_ is still null, so the next call tries again.
    if (!watcher_) return 0;
  }
  const Token token = next_token_++;
  observers_[token] = {key, std::move(observer)};
  // Does nothing when the key is already followed, so a second observer cannot hide a change that
  // the first has yet to hear about.
  last_seen_.emplace(key, current);
  return token;
}

void SharedDefaults::removeObserver(Token token) {
  std::lock_guard<std::mutex> l(lock_);
  observers_.erase(token);
}

void SharedDefaults::removeAllObservers() {
  std::lock_guard<std::mutex> l(lock_);
  observers_.clear();
}

void SharedDefaults::FileChanged() {
  const PlistDict values = Read();
  std::vector<std::pair<Observer, std::pair<std::string, PlistValue>>> calls;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto& [key, seen] : last_seen_) {
      auto it = values.find(key);
      const PlistValue now = it == values.end() ? PlistValue() : it->second;
      // A write to another key also lands here and is skipped. If "bitrate" goes from 900 to 1200,
      // each of its observers gets one call with 1200; a removed key is reported as a none value.
      if (now == seen) continue;
      seen = now;
      for (const auto& [token, entry] : observers_) {
        if (entry.key == key) calls.push_back({entry.observer, {key, now}});
      }
    }
  }
  // Called from copies after the lock is released, so an observer may add or remove observers
  // without a deadlock.
  for (const auto& [observer, change] : calls) observer(change.first, change.second);
}

}  // namespace plat
