#pragma once
// The threads of this process as /proc/self/task lists them, for tests that
// check which threads run and that none is left behind. Header only: needs
// only lumen_platform for the full thread names.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/thread/thread.h"

namespace test_support {

inline std::vector<pid_t> ProcessThreadIds() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    tids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  closedir(dir);
  return tids;
}

inline size_t ProcessThreadCount() { return ProcessThreadIds().size(); }

// Full names, beyond the kernel's 15 bytes where the thread was named
// through the platform layer.
inline std::vector<std::string> ProcessThreadNames() {
  std::vector<std::string> names;
  for (pid_t tid : ProcessThreadIds()) names.push_back(plat::ThreadNameOf(tid));
  return names;
}

inline std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> tids;
  for (pid_t tid : ProcessThreadIds()) {
    if (plat::ThreadNameOf(tid) == name) tids.push_back(tid);
  }
  return tids;
}

// Threads of task queues (named "..._tid"), but the one named `except`.
inline std::vector<std::string> QueueThreadNames(const std::string& except = "") {
  std::vector<std::string> names;
  for (std::string& name : ProcessThreadNames()) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_tid") == 0 && name != except) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// The kernel's name of a thread (its first 15 bytes), "" once it is gone.
inline std::string KernelThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The kernel's names of all threads, also of threads the platform layer
// did not name.
inline std::vector<std::string> KernelThreadNames() {
  std::vector<std::string> names;
  for (pid_t tid : ProcessThreadIds()) names.push_back(KernelThreadName(tid));
  return names;
}

}  // namespace test_support
