#pragma once
// Watches one directory for files that were written and closed, or renamed
// into it, and calls a function with each such file name on a watcher thread
// of its own. Stop() (and the destructor) joins that thread, except from the
// thread itself, which is then left to finish on its own.
#include <functional>
#include <memory>
#include <string>

namespace plat {

class DirectoryWatcher {
 public:
  using Handler = std::function<void(const std::string& name)>;
  // Null when the directory cannot be watched. `thread_name` names the thread.
  static std::unique_ptr<DirectoryWatcher> Create(const std::string& directory,
                                                  const std::string& thread_name,
                                                  Handler handler);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // No call of the handler starts afterwards; waits for one in flight unless
  // called from inside it.
  void Stop();
  bool IsWatcherThread() const;

  struct State;

 private:
  explicit DirectoryWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace plat
