#pragma once
// Shared user defaults of an app group: one suite, kept as a property list
// "<suite>.plist" in the group's container (plat/fs). Every change rewrites
// the file atomically (a temporary file renamed over it) under an advisory
// lock that the group's processes share, so read-modify-write by several
// processes loses nothing. Observers of a key are called with its new value
// on a watcher thread when the file changes, whichever process changed it;
// changes in quick succession may be coalesced.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/defaults/property_list.h"

namespace plat {

class DirectoryWatcher;

class SharedDefaults : public std::enable_shared_from_this<SharedDefaults> {
 public:
  using Token = uint64_t;
  using Observer = std::function<void(const std::string& key, const PlistValue& value)>;

  // The suite of the app group `suite`; null for a name no container can
  // have.
  static std::shared_ptr<SharedDefaults> initWithSuiteName(const std::string& suite);
  ~SharedDefaults();
  SharedDefaults(const SharedDefaults&) = delete;
  SharedDefaults& operator=(const SharedDefaults&) = delete;

  // A none value when the key is absent or the file cannot be read.
  PlistValue objectForKey(const std::string& key) const;
  // A none value removes the key. False when the file could not be written.
  bool setObject(const PlistValue& value, const std::string& key);
  bool removeObjectForKey(const std::string& key) { return setObject(PlistValue(), key); }
  // Changes are written at once; true when the suite's file is readable.
  bool synchronize();

  // Calls `observer` with each new value of `key` (a none value once it is
  // removed). False token (0) when the container cannot be watched.
  Token addObserver(const std::string& key, Observer observer);
  // A call in flight on the watcher thread may still finish.
  void removeObserver(Token token);
  void removeAllObservers();

  const std::string& filePath() const { return path_; }

 private:
  SharedDefaults(std::string directory, std::string path, std::string file_name);
  PlistDict Read() const;
  void FileChanged();

  const std::string directory_;
  const std::string path_;
  const std::string file_name_;
  mutable std::mutex lock_;
  struct Entry {
    std::string key;
    Observer observer;
  };
  std::map<Token, Entry> observers_;
  std::map<std::string, PlistValue> last_seen_;
  Token next_token_ = 1;
  std::unique_ptr<DirectoryWatcher> watcher_;
};

}  // namespace plat
