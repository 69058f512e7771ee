#pragma once
// The threads of this process as /proc/self/task lists them, for tests that
// check which threads run and that none is left behind. Header only: needs
// only lumen_platform for the full thread names.
#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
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

// A thread of this process as the kernel's scheduler counts it: nanoseconds
// on a CPU and waiting on a run queue; -1 each where they cannot be read.
struct SchedStat {
  int64_t run_ns = -1;
  int64_t wait_ns = -1;
};

inline SchedStat ThreadSchedStat(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long run = 0, wait = 0;
  if (!(in >> run >> wait)) return {};
  return {run, wait};
}

// Milliseconds this process's live threads have waited on a run queue in
// all, from the kernel's scheduler statistics (0 where they cannot be read).
// The difference between two readings bounds what a busy machine kept the
// process's threads from running meanwhile (less the waits of threads that
// ended between them): a test of how soon its threads ran excuses that and
// nothing else.
inline int64_t ProcessRunQueueWaitMs() {
  int64_t wait_ns = 0;
  for (pid_t tid : ProcessThreadIds()) {
    const int64_t wait = ThreadSchedStat(tid).wait_ns;
    if (wait > 0) wait_ns += wait;
  }
  return wait_ns / 1000000;
}

// Wall time since it was made, and that time less what the machine kept
// this process's threads waiting meanwhile: a bound on how long a call took
// that a busy machine cannot break, and that still fails when the call
// itself waits or works too long.
class OwnTimeStopwatch {
 public:
  OwnTimeStopwatch() : waited_at_start_(ProcessRunQueueWaitMs()), start_(std::chrono::steady_clock::now()) {}
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
  }
  int64_t KeptWaitingMs() const {
    const int64_t kept = ProcessRunQueueWaitMs() - waited_at_start_;
    return kept > 0 ? kept : 0;
  }
  // Elapsed less kept waiting, both read now.
  int64_t UnexcusedMs() const {
    const int64_t kept = KeptWaitingMs();
    return ElapsedMs() - kept;
  }

 private:
  int64_t waited_at_start_;
  std::chrono::steady_clock::time_point start_;
};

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
