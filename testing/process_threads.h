#pragma once
// The threads of this process as /proc/self/task lists them, for tests that
// check which threads run and that none is left behind. Header only: needs
// only lumen_platform for the full thread names.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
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

// Nanoseconds thread `tid` of this process has waited on a run queue, ready
// to run while others held the CPUs; -1 where it cannot be read (the thread
// is gone, or the kernel keeps no such figures). A thread that sleeps, or
// blocks on a lock, a condition or a socket, is not on a run queue: only a
// thread that could run and was kept from it adds to this.
inline int64_t RunQueueWaitNs(pid_t tid) { return ThreadSchedStat(tid).wait_ns; }

// How long a call took, and that time less what the machine kept the
// threads that do the call's work waiting on a run queue meanwhile: a bound
// on how long a call took that a busy machine cannot break, and that still
// fails when the call itself sleeps, blocks or works too long.
//
// Which waits excuse the call. Only those of the threads named when the
// stopwatch is made: by default the thread making the call, and the worker
// threads the call waits on (by tid; ThreadsNamed, ThreadsNamedAnyOf and
// AwaitThreadsNamed find them by name); or, with OfThreads, exactly the
// threads given, for work the thread that reads the stopwatch only waits
// for (a timer's firing). Any other thread of the
// process (spinners, other tests' threads, the test's own polling) excuses
// nothing, however long it waits: its waits did not hold the call up.
//
// Waits at the same moment. The kernel counts each thread's wait, not when
// it fell, so two named threads that wait at once (the call held up once,
// not twice) cannot be told from two that wait in turn. The excuse is the
// sum of the named threads' waits, which is right where the call's work
// passes from thread to thread (the caller posts, a worker runs, the caller
// runs on, each kept waiting in turn), and never more than the elapsed
// time, the most that any overlap of waits can have held the call up. So
// name only the threads the call's work passes through: each thread named
// that runs meanwhile without doing that work can excuse its own waits in
// place of the call's. A call that sleeps or blocks for 2 s while its
// threads wait on nothing is never excused.
//
// A named thread that ends before a reading keeps the wait of the last
// reading that found it (a read after the call is made while the workers
// still live excuses all of their waits); one that cannot be read at the
// start excuses nothing. All readings may be taken from any thread.
class OwnTimeStopwatch {
 public:
  // A call made on this thread, whose work no other thread does.
  OwnTimeStopwatch() : OwnTimeStopwatch(std::vector<pid_t>{}) {}
  // A call made on this thread that waits on `workers` (threads of this
  // process).
  explicit OwnTimeStopwatch(const std::vector<pid_t>& workers)
      : OwnTimeStopwatch(WithCaller(workers), Exactly{}) {}
  // Work that `threads` alone do, not the thread making the stopwatch.
  static OwnTimeStopwatch OfThreads(const std::vector<pid_t>& threads) {
    return OwnTimeStopwatch(threads, Exactly{});
  }

  OwnTimeStopwatch(const OwnTimeStopwatch&) = delete;
  OwnTimeStopwatch& operator=(const OwnTimeStopwatch&) = delete;

  int64_t ElapsedMs() const { return Take().elapsed_ms; }
  // What the named threads waited on a run queue since the start, summed:
  // overlapping waits count once for each thread, so this may exceed the
  // elapsed time.
  int64_t KeptWaitingMs() const { return Take().waited_ms; }
  // What excuses the call: KeptWaitingMs, no more than ElapsedMs.
  int64_t ExcusedMs() const { return Take().excused_ms(); }
  // Elapsed less excused, both read now; never negative.
  int64_t UnexcusedMs() const {
    const Reading r = Take();
    return r.elapsed_ms - r.excused_ms();
  }
  // "2003 ms elapsed, 1 excused (2 threads waited 1 ms: 1234 1 ms, 1240 0 ms)",
  // for failure messages.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    const Reading r = TakeLocked();
    std::string text = std::to_string(r.elapsed_ms) + " ms elapsed, " + std::to_string(r.excused_ms()) +
                       " excused (" + std::to_string(threads_.size()) + " threads waited " +
                       std::to_string(r.waited_ms) + " ms:";
    const char* sep = " ";
    for (const Thread& t : threads_) {
      text += sep + std::to_string(t.tid) + " " +
              (t.from_ns < 0 ? std::string("unread") : std::to_string((t.last_ns - t.from_ns) / 1000000) + " ms");
      sep = ", ";
    }
    return text + ")";
  }
  // The threads whose waits excuse the call.
  std::vector<pid_t> Threads() const {
    std::vector<pid_t> tids;
    for (const Thread& t : threads_) tids.push_back(t.tid);
    return tids;
  }

 private:
  struct Exactly {};
  struct Thread {
    pid_t tid;
    int64_t from_ns;  // at the start, -1 unread
    int64_t last_ns;  // at the latest reading that found the thread
  };
  struct Reading {
    int64_t elapsed_ms;
    int64_t waited_ms;
    int64_t excused_ms() const { return waited_ms < elapsed_ms ? waited_ms : elapsed_ms; }
  };

  OwnTimeStopwatch(const std::vector<pid_t>& threads, Exactly) {
    for (pid_t tid : threads) {
      bool seen = false;
      for (const Thread& t : threads_) seen = seen || t.tid == tid;
      if (seen) continue;
      const int64_t wait = RunQueueWaitNs(tid);
      threads_.push_back({tid, wait, wait});
    }
    start_ = std::chrono::steady_clock::now();
  }

  static std::vector<pid_t> WithCaller(std::vector<pid_t> workers) {
    workers.insert(workers.begin(), static_cast<pid_t>(gettid()));
    return workers;
  }

  Reading Take() const {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }
  // The waits first, then the clock: every wait read lies within the
  // elapsed time read after it.
  Reading TakeLocked() const {
    int64_t waited_ns = 0;
    for (Thread& t : threads_) {
      if (t.from_ns < 0) continue;
      const int64_t now = RunQueueWaitNs(t.tid);
      if (now >= t.last_ns) t.last_ns = now;
      waited_ns += t.last_ns - t.from_ns;
    }
    const int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    return {elapsed_ms, waited_ns / 1000000};
  }

  mutable std::mutex mu_;
  mutable std::vector<Thread> threads_;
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

// Threads with any of the full names `names`, e.g. the queues a call's work
// passes through.
inline std::vector<pid_t> ThreadsNamedAnyOf(std::initializer_list<std::string> names) {
  std::vector<pid_t> tids;
  for (pid_t tid : ProcessThreadIds()) {
    const std::string name = plat::ThreadNameOf(tid);
    for (const std::string& n : names) {
      if (name == n) {
        tids.push_back(tid);
        break;
      }
    }
  }
  return tids;
}

// The threads with any of the full names `names` once there are `count` of
// them: a thread names itself as it starts, so one just started may not
// have yet. Waits up to 10 s, then gives those there are.
inline std::vector<pid_t> AwaitThreadsNamed(std::initializer_list<std::string> names, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> tids = ThreadsNamedAnyOf(names);
  while (tids.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tids = ThreadsNamedAnyOf(names);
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
