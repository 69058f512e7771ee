/*
 * Turns posts into rewrites of a file per name, and changes in that directory back into handler
 * calls. Post calls no handler itself, so observers in the posting process are reached through the
 * watcher too. The watcher exists only while there are observers, and lock_ guards both.
 */
#include "platform/notify/system_notify.h"

#include <cstdlib>
#include <vector>

#include "platform/fs/dir_watcher.h"
#include "platform/fs/fs.h"

namespace plat {

namespace {
// The name becomes the last part of a path, so separators and the dot directories are refused. The
// explicit length 2 keeps the NUL in the search set.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos &&
         name.find(".XXXXXX") == std::string::npos && name.size() < 200;
}

std::string NotifyDirectory() {
  const std::string dir = AppGroupRoot() + "/notify";
  // The root and the directory are private to the user.
  CreatePrivateDirectories(dir);
  return dir;
}
}  // namespace

SystemNotificationCenter& SystemNotificationCenter::Get() {
  static auto* center = new SystemNotificationCenter();
  return *center;
}

SystemNotificationCenter::Token SystemNotificationCenter::AddObserver(const std::string& name,
                                                                      Handler handler) {
  if (!ValidName(name) || !handler) return 0;
  std::lock_guard<std::mutex> l(lock_);
  if (!watcher_) {
    watcher_ = DirectoryWatcher::Create(NotifyDirectory(), "system_notify",
                                        [this](const std::string& file) { Deliver(file); });
    if (!watcher_) return 0;
  }
  const Token token = next_token_++;
  observers_[token] = {name, std::move(handler)};
  return token;
}

void SystemNotificationCenter::RemoveObserver(Token token) {
  std::unique_ptr<DirectoryWatcher> stopped;
  {
    std::lock_guard<std::mutex> l(lock_);
    observers_.erase(token);
    if (observers_.empty()) stopped.swap(watcher_);
  }
  // Stopped outside lock_: the watcher thread takes that lock in Deliver, so joining it with the
  // lock held could deadlock.
  if (stopped) stopped->Stop();
}

size_t SystemNotificationCenter::ObserverCount() const {
  std::lock_guard<std::mutex> l(lock_);
  return observers_.size();
}

bool SystemNotificationCenter::Post(const std::string& name) {
  if (!ValidName(name)) return false;
  const std::string path = NotifyDirectory() + "/" + name;
  std::string old;
  unsigned long long count = 0;
  // The count changes the content with each post: "41\n" becomes "42\n", and a failed read leaves
  // 0, so 1 is written.
  if (ReadFileAtMost(path, 64, &old)) count = std::strtoull(old.c_str(), nullptr, 10);
  return WriteFileAtomically(path, std::to_string(count + 1) + "\n", 0600);
}

void SystemNotificationCenter::Deliver(const std::string& name) {
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (const auto& [token, entry] : observers_) {
      if (entry.first == name) handlers.push_back(entry.second);
    }
  }
  // Called on copies without the lock, so a handler may add or remove observers.
  for (const Handler& h : handlers) h(name);
}

}  // namespace plat
