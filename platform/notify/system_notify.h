#pragma once
// The system-wide notification centre: names without payload, delivered to
// every observing process of the machine's app-group root. Posting replaces
// the counter file "<root>/notify/<name>" atomically; each process watches
// that directory and calls its observers of the name on its watcher thread.
// Posts in quick succession may be coalesced into one delivery.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat {

class DirectoryWatcher;

class SystemNotificationCenter {
 public:
  using Token = uint64_t;
  using Handler = std::function<void(const std::string& name)>;

  static SystemNotificationCenter& Get();

  // 0 when the name is not a plain file name or the directory cannot be
  // watched. The first observer starts watching under the root of that time.
  Token AddObserver(const std::string& name, Handler handler);
  // The last removal stops the watcher (joined, except from its own thread).
  void RemoveObserver(Token token);
  // False when the name is invalid or the file could not be written.
  bool Post(const std::string& name);
  size_t ObserverCount() const;

 private:
  void Deliver(const std::string& name);
  mutable std::mutex lock_;
  std::map<Token, std::pair<std::string, Handler>> observers_;
  Token next_token_ = 1;
  std::unique_ptr<DirectoryWatcher> watcher_;
};

}  // namespace plat
