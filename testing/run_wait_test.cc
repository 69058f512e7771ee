#include "testing/run_wait.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace test_support {
namespace {

TEST(RunWaitTest, WaitBeyondTheSlackOfEachRunIsTakenFromTheWindow) {
  struct Kept {
    const char* what;
    double wait;
    uint64_t runs;
    double behind;  // of the wait, while behind its work
    uint64_t behind_runs;
    double kept;
  };
  const Kept kept[] = {
      {"never waited", 0, 100, 0, 0, 0},
      {"a few ms a run, as beside a busy loop", 2.5, 935, 0, 0, 0},
      {"exactly the slack a run", 1.0, 100, 0, 0, 0},
      {"starved: 200 ms a run", 0.8, 4, 0, 0, 0.76},
      {"one long wait", 0.5, 1, 0, 0, 0.49},
      {"a few ms a run, behind its work throughout", 2.5, 935, 2.5, 935, 2.5},
      {"behind a part of the time", 2.5, 935, 1.5, 300, 1.5},
      {"behind a part, beyond the slack elsewhere", 3.0, 150, 1.5, 100, 1.5 + 1.0},
      {"behind more than it waited, as readings round", 0.5, 100, 0.6, 100, 0.5},
  };
  for (const Kept& c : kept) {
    EXPECT_NEAR(KeptWaiting(c.wait, c.runs, c.behind, c.behind_runs), c.kept, 1e-9) << c.what;
  }
  struct Interval {
    const char* what;
    double run, wait;
    int64_t yields;
    double interval;
    bool behind;
  };
  const Interval intervals[] = {
      {"ran and waited throughout, never yielding", 0.05, 0.05, 0, 0.1, true},
      {"ready over nine tenths, never yielding", 0.035, 0.06, 0, 0.1, true},
      {"ready less than nine tenths", 0.03, 0.05, 0, 0.1, false},
      {"ready throughout, but it slept once: it caught up", 0.05, 0.05, 1, 0.1, false},
      {"a wait longer than the interval, as the kernel adds it late", 0.01, 0.3, 0, 0.1, true},
      {"yields unread: the ready time alone", 0.05, 0.05, -1, 0.1, true},
      {"no interval", 0.05, 0.05, 0, 0, false},
  };
  for (const Interval& c : intervals) EXPECT_EQ(Behind(c.run, c.wait, c.yields, c.interval), c.behind) << c.what;
  struct Share {
    const char* what;
    double waited, window, share;
  };
  const Share shares[] = {
      {"empty window", 0.5, 0, 1},     {"not kept waiting", 0, 6, 1},
      {"a tenth waited", 0.6, 6, 0.9}, {"half waited", 3, 6, 0.5},
      {"all waited", 6, 6, 0},         {"threads waited more than the window", 9, 6, 0},
  };
  for (const Share& c : shares) EXPECT_DOUBLE_EQ(ShareNotWaited(c.waited, c.window), c.share) << c.what;
  struct Excused {
    const char* what;
    double waited, busy, own, excused;
  };
  // Up to what others took, and of that the part of the CPUs' busy time they took.
  const Excused excused[] = {
      {"only other processes and the host ran", 0.8, 6, 0, 0.8},
      {"beside three busy loops a CPU, a light push: most of it", 0.8, 8, 0.4, 0.76},
      {"six threads of this process spinning beside a busy loop a CPU", 7.84, 7.99, 6.12,
       1.87 * 1.87 / 7.99},
      {"others took more than was waited: their part of it", 0.8, 6, 2, 0.8 * 4 / 6},
      {"others took a tenth: a tenth", 0.5, 6, 5.4, 0.05},
      {"others took less than was waited: their part of that", 0.8, 2.3, 2, 0.3 * 0.3 / 2.3},
      {"only this process ran", 5, 4, 4, 0},
      {"this process's clock ahead of the CPUs' ticks", 5, 3.98, 4, 0},
      {"nothing waited", 0, 6, 1, 0},
      {"no CPU busy: nothing to excuse", 0.8, 0, 0, 0},
      {"no CPU busy by the ticks, yet this process ran", 0.8, 0, 0.005, 0},
      {"the CPUs' time unknown: nothing", 0.8, -1, 2, 0},
  };
  for (const Excused& c : excused) {
    EXPECT_NEAR(ExcusedWaiting(c.waited, c.busy, c.own), c.excused, 1e-9) << c.what;
  }
  // Within a window, no more than the others' part of it: the waits of
  // several threads overlap, and beside busy loops alone they add up past
  // the window, yet the push lost at most the time the others held the CPUs.
  // The share never falls below this process's part of the CPUs' busy time.
  struct InWindow {
    const char* what;
    double waited, busy, own, window, excused;
  };
  const InWindow in_window[] = {
      {"beside three loops a CPU on two CPUs, a push's threads waiting 17 s of 10 s", 17, 20, 3, 10,
       17.0 / 20 * 10},
      {"the same, waiting 11 s", 11, 20, 4.6, 10, 15.4 / 20 * 10},
      {"eight threads each waiting nine tenths of 10 s beside loops on eight CPUs", 72, 80, 8, 10,
       72.0 / 80 * 10},
      {"waits within the window: as before", 0.8, 8, 0.4, 10, 0.76},
      {"others took less than the window: as before", 5, 6, 2, 10, 4 * 4 / 6.0},
      {"only other processes ran: the window whole", 12, 20, 0, 10, 10},
      {"the CPUs' time unknown: nothing", 12, -1, 2, 10, 0},
      {"no CPU busy: nothing", 12, 0, 0, 10, 0},
      {"an empty window: nothing", 12, 20, 3, 0, 0},
  };
  for (const InWindow& c : in_window) {
    EXPECT_NEAR(ExcusedInWindow(c.waited, c.busy, c.own, c.window), c.excused, 1e-9) << c.what;
    if (c.busy > 0 && c.own > 0) {
      EXPECT_GE(ShareNotWaited(ExcusedInWindow(c.waited, c.busy, c.own, c.window), c.window),
                c.own / c.busy - 1e-9)
          << c.what;
    }
  }
  RunWait w;
  w.window_s = 4;
  w.threads_s = 0.6;
  w.raw_threads_s = 3;
  w.steal_s = 0.2;
  EXPECT_DOUBLE_EQ(w.waited_s(), 0.8);
  // The CPUs' busy time unread: nothing excused, and the text says why.
  EXPECT_DOUBLE_EQ(w.share(), 1);
  EXPECT_NE(w.Text().find("excused nothing: the CPUs' busy time unread"), std::string::npos) << w.Text();
  EXPECT_NE(w.Text().find("share 1.000"), std::string::npos) << w.Text();
  w.busy_s = 3.4;
  w.own_s = 3;
  EXPECT_NEAR(w.others_s(), 0.4, 1e-9);
  EXPECT_NEAR(w.excused_s(), 0.4 * 0.4 / 3.4, 1e-9);
  EXPECT_NEAR(w.share(), 1 - 0.4 * 0.4 / 3.4 / 4, 1e-9);
  EXPECT_NE(w.Text().find("excused 0.047 s = 0.118 x min(waited 0.800 s, others 0.400 s, window 4.000 s)"),
            std::string::npos)
      << w.Text();
  // Threads that waited past the window beside loops of other processes.
  w.threads_s = 6;
  w.busy_s = 8;
  w.own_s = 1;
  EXPECT_NEAR(w.excused_s(), 7.0 / 8 * 4, 1e-9);
  EXPECT_NEAR(w.share(), 1.0 / 8, 1e-9);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A wait of a push's stage under this at a wake-up costs it nothing.
constexpr double kHarmlessWait = 0.010;

std::vector<int> AllowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

void PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof(one), &one);
}

// Processes spinning on one CPU each at the default priority, ended with the
// object.
class Spinners {
 public:
  explicit Spinners(const std::vector<int>& cpus) {
    for (int cpu : cpus) {
      const pid_t pid = fork();
      if (pid == 0) {
        PinTo(cpu);
        volatile unsigned n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  size_t size() const { return pids_.size(); }
  // Their CPU time so far, from the kernel's figures.
  double CpuSeconds() const {
    double sum = 0;
    for (pid_t pid : pids_) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
      if (FILE* f = std::fopen(path, "r")) {
        unsigned long long run = 0;
        if (std::fscanf(f, "%llu", &run) == 1) sum += static_cast<double>(run) / 1e9;
        std::fclose(f);
      }
    }
    return sum;
  }

 private:
  std::vector<pid_t> pids_;
};

// What a thread of this process saw of itself on its own clocks: the time
// it wanted to run but did not (how late it woke from each sleep, and its
// wall time less its CPU time while it worked), and of that the part beyond
// kHarmlessWait a wake-up.
struct OwnWait {
  std::atomic<double> seconds{0};
  std::atomic<double> beyond_slack{0};
  std::atomic<bool> noted{false};
  // For SpinOn: when it noted what it saw, and its kernel thread id.
  std::atomic<std::chrono::steady_clock::rep> noted_at{0};
  std::atomic<pid_t> tid{0};
};

// Whether thread `tid` of this process sleeps (blocked, not waiting to run).
bool Sleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // "tid (name) S ...": the state follows the name's closing parenthesis.
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' && close[2] == 'S';
}

// Wakes every 5 ms from `offset` on and works 1 ms of its own CPU time, like
// a push's stages, for `for_s`.
void PeriodicWork(std::chrono::microseconds offset, double for_s, OwnWait* own) {
  double kept = 0, beyond = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next = start + offset;
  while (Since(start) < for_s) {
    std::this_thread::sleep_until(next);
    const auto woke = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    while (ThreadCpuSeconds() - cpu < 0.001) {
    }
    const double late = std::max(0.0, std::chrono::duration<double>(woke - next).count()) +
                        std::max(0.0, Since(woke) - (ThreadCpuSeconds() - cpu));
    kept += late;
    beyond += std::max(0.0, late - kHarmlessWait);
    next += std::chrono::milliseconds(5);
  }
  own->seconds = kept;
  own->beyond_slack = beyond;
}

// Spins for `for_s` on `cpu` at the lowest priority and notes what it saw;
// then ends after a sleep longer than the meter's reading interval, or
// blocks until `release`.
void SpinOn(int cpu, double for_s, bool then_end, OwnWait* own, std::atomic<bool>* release) {
  // From its first moment, before it moves to `cpu`, where it waits at once.
  const auto start = std::chrono::steady_clock::now();
  const double cpu_from = ThreadCpuSeconds();
  own->tid = static_cast<pid_t>(syscall(SYS_gettid));
  PinTo(cpu);
  setpriority(PRIO_PROCESS, static_cast<id_t>(own->tid.load()), 19);
  while (Since(start) < for_s) {
  }
  own->seconds = Since(start) - (ThreadCpuSeconds() - cpu_from);
  own->noted_at = std::chrono::steady_clock::now().time_since_epoch().count();
  own->noted = true;
  if (then_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return;
  }
  release->wait(false);
}

// Processes spinning on every CPU this process may use take the CPUs whole,
// yet keep its threads waiting only the few milliseconds of each wake-up
// that fair sharing costs: with four threads doing a push's kind of
// periodic work the share stays near 1 (lowered at most by the waits beyond
// kHarmlessWait that those threads saw on their own clocks, as a busy
// machine may add).
TEST(RunWaitTest, BusyLoopsThatLeaveThisProcessItsTurnLeaveTheShareNearOne) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  Spinners spinners(cpus);
  ASSERT_EQ(spinners.size(), cpus.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RunWaitMeter meter;
  OwnWait own[4];
  std::vector<std::thread> workers;
  // A quarter period apart: they do not keep one another waiting.
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back(PeriodicWork, std::chrono::microseconds(1250 * i), 1.0, &own[i]);
  }
  for (std::thread& t : workers) t.join();
  const RunWait w = meter.Stop();
  double own_s = 0, beyond_s = 0;
  for (const OwnWait& o : own) {
    own_s += o.seconds;
    beyond_s += o.beyond_slack;
  }
  std::printf("beside %zu busy loops: %s; the workers saw %.3f s of waiting, %.3f s beyond the slack\n",
              spinners.size(), w.Text().c_str(), own_s, beyond_s);
  EXPECT_TRUE(w.known);
  EXPECT_GE(w.threads, 5);
  EXPECT_GE(w.share(), ShareNotWaited(beyond_s + w.steal_s + 0.02, w.window_s));
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Threads of this process spinning on every CPU it may use, one at the
// default priority and one at the lowest on each, with four threads doing a
// push's kind of periodic work among them: the lowest ones wait nearly the
// whole window, so the threads' waits add up to several windows, yet no
// other process took anything and the share stays near 1. Other processes
// may run meanwhile: with this process's spinners on every CPU, what they
// took is what this process's CPU time leaves of the CPUs over the window
// (background), and the share may fall by that, and by a tick a CPU that
// /proc/stat rounds to, and 0.1 more.
TEST(RunWaitTest, SpinningThreadsOfThisProcessLeaveTheShareNearOne) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  constexpr double kFor = 2.0;
  const auto from = std::chrono::steady_clock::now();
  const double cpu_from = ProcessCpuSeconds();
  RunWaitMeter meter;
  OwnWait own[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(PeriodicWork, std::chrono::microseconds(1250 * i), kFor, &own[i]);
  }
  for (int cpu : cpus) {
    for (int nice : {0, 19}) {
      threads.emplace_back([cpu, nice, kFor] {
        const auto start = std::chrono::steady_clock::now();
        PinTo(cpu);
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
        while (Since(start) < kFor) {
        }
      });
    }
  }
  for (std::thread& t : threads) t.join();
  const RunWait w = meter.Stop();
  const double window = Since(from);
  const double background =
      std::max(0.0, static_cast<double>(cpus.size()) * window - (ProcessCpuSeconds() - cpu_from));
  const double rounding = static_cast<double>(cpus.size()) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("%zu spinning threads: %s; uncapped share %.3f; other processes took %.3f s by this "
              "process's clock\n",
              2 * cpus.size(), w.Text().c_str(), ShareNotWaited(w.waited_s(), w.window_s), background);
  EXPECT_TRUE(w.known);
  EXPECT_GT(w.waited_s(), w.window_s) << "the spinners kept the threads waiting less than the window";
  EXPECT_GE(w.share(), 0.9 - (background + rounding) / w.window_s);
}

// A thread of this process spinning on every CPU it may use beside a busy
// loop of another process on each, and one more at the lowest priority on
// the last CPU, which waits nearly the whole window behind both: of the
// waits only the part of the CPUs' busy time the loops took is excused, and
// no more than that part of the window. The
// loops' part lies between their CPU time over the sum of theirs and this
// process's (as other processes may run meanwhile) and what this process's CPU
// time leaves of the CPUs over the window, each within 0.05 and a tick a CPU
// that /proc/stat rounds to.
TEST(RunWaitTest, WaitsBesideBusyLoopsOfAnotherProcessAreExcusedByTheirPartOfTheCpus) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  Spinners loops(cpus);
  ASSERT_EQ(loops.size(), cpus.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr double kFor = 1.5;
  const double loops_from = loops.CpuSeconds();
  RunWaitMeter meter;
  std::vector<std::thread> threads;
  OwnWait lowest;
  for (int cpu : cpus) {
    threads.emplace_back([cpu, kFor] {
      const auto start = std::chrono::steady_clock::now();
      PinTo(cpu);
      while (Since(start) < kFor) {
      }
    });
  }
  threads.emplace_back(SpinOn, cpus.back(), kFor, true, &lowest, nullptr);
  for (std::thread& t : threads) t.join();
  const RunWait w = meter.Stop();
  const double loops_s = loops.CpuSeconds() - loops_from;
  const double capacity = static_cast<double>(cpus.size()) * w.window_s;
  const double rounding = static_cast<double>(cpus.size()) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double others_most = std::max(0.0, capacity - w.own_s) + rounding;
  const double part_most = std::min(1.0, others_most / capacity + 0.05);
  const double part_least = std::max(0.0, loops_s / (loops_s + w.own_s) - 0.05);
  std::printf("%zu spinning threads and one at the lowest priority beside %zu busy loops: %s; the loops "
              "took %.3f s, their part %.3f to %.3f; the lowest thread saw %.3f s of waiting\n",
              cpus.size(), loops.size(), w.Text().c_str(), loops_s, part_least, part_most,
              lowest.seconds.load());
  EXPECT_TRUE(w.known);
  ASSERT_GE(w.busy_s, 0) << "/proc/stat unread";
  EXPECT_GT(lowest.seconds, kFor / 2) << "the busy loop and the spinner did not keep it waiting";
  EXPECT_GE(w.waited_s(), lowest.seconds - 0.1);
  EXPECT_LE(w.excused_s(), part_most * std::min(w.waited_s(), others_most));
  EXPECT_GE(w.excused_s(),
            part_least * std::min({w.waited_s(), std::max(0.0, loops_s - rounding), w.window_s}));
}

// A thread of this process that works without a pause beside a busy loop of
// another process on its CPU, at the same priority: fair sharing gives it
// turns often, each wait a few milliseconds, under the slack of a run, yet
// it never catches up. It is behind its work throughout, and the meter
// counts all its wait as the thread saw it on its own clocks, less what its
// first and last readings leave out (a reading interval each).
TEST(RunWaitTest, AThreadBehindItsWorkCountsItsWholeWait) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  Spinners loop({cpus.back()});
  ASSERT_EQ(loop.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RunWaitMeter meter;
  OwnWait own;
  std::thread working([&own, cpu = cpus.back()] {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_from = ThreadCpuSeconds();
    PinTo(cpu);
    while (Since(start) < 1.5) {
    }
    own.seconds = Since(start) - (ThreadCpuSeconds() - cpu_from);
  });
  working.join();
  const RunWait w = meter.Stop();
  std::printf("a thread working beside a busy loop: %s; it saw %.3f s of waiting\n", w.Text().c_str(),
              own.seconds.load());
  EXPECT_GT(own.seconds, 0.4) << "the busy loop did not keep it waiting";
  EXPECT_GE(w.threads_s, own.seconds - 0.25);
  EXPECT_LE(w.threads_s, own.seconds + 0.05);
}

// A thread of this process at the lowest priority beside a busy loop of
// another process on its CPU runs next to never: the meter counts the wait
// it saw on its own clocks, also once it has ended, and the share falls.
TEST(RunWaitTest, AThreadKeptWaitingLowersTheShare) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  Spinners spinners({cpus.back()});
  ASSERT_EQ(spinners.size(), 1u);
  struct Case {
    const char* what;
    bool ends_before_stop;
  };
  for (const Case& c : {Case{"blocked at the stop", false}, Case{"ended before the stop", true}}) {
    SCOPED_TRACE(c.what);
    RunWaitMeter meter;
    OwnWait own;
    std::atomic<bool> release{false};
    std::thread waiting(SpinOn, cpus.back(), 0.8, c.ends_before_stop, &own, &release);
    // Blocked at the stop, the thread may still wait to run after it noted
    // what it saw, until it blocks: unseen by it, seen by the meter.
    double after_noted = 0;
    if (c.ends_before_stop) {
      waiting.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      while (!own.noted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (!Sleeping(own.tid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      after_noted = Since(std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(own.noted_at.load())));
    }
    const RunWait w = meter.Stop();
    release = true;
    release.notify_all();
    if (waiting.joinable()) waiting.join();
    std::printf("%s: %s; the thread saw %.3f s, and waited to block %.3f s after\n", c.what, w.Text().c_str(),
                own.seconds.load(), after_noted);
    EXPECT_GT(own.seconds, 0.5) << "the busy loop did not keep it waiting";
    // All of it, less the slack of its few runs.
    EXPECT_GE(w.threads_s, own.seconds - 0.1);
    if (!c.ends_before_stop) {
      EXPECT_LE(w.threads_s, own.seconds + after_noted + 0.05) << after_noted << " s from noting to blocking";
    }
    EXPECT_LE(w.share(), ShareNotWaited(own.seconds - 0.1, w.window_s));
    EXPECT_LT(w.share(), 0.6);
  }
}


// A /proc/stat with no line for the CPUs this process may use (a container
// that shows only the total, or lines of other CPUs alone) cannot say what
// others took of them: it is not read, and a thread kept waiting beside a
// busy loop of another process is excused nothing; the text says why. A
// file with those lines is read.
TEST(RunWaitTest, WhereTheCpusBusyTimeCannotBeReadNothingIsExcused) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  char dir_template[] = "/tmp/run_wait_stat_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto write = [&dir](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    return path;
  };
  // user nice system idle iowait irq softirq steal: busy 1000 + 300 + 50 ticks.
  const std::string fields = " 600 400 300 9000 100 20 30 50 0 0\n";
  std::string own_lines;
  for (int cpu : cpus) own_lines += "cpu" + std::to_string(cpu) + fields;
  const int other = cpus.back() + 1 < CPU_SETSIZE ? cpus.back() + 1 : -1;
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"the total alone", "cpu  600 400 300 9000 100 20 30 50 0 0\nintr 12345\n", false},
      {"lines of other CPUs alone",
       other >= 0 ? "cpu  1 1 1 1\ncpu" + std::to_string(other) + fields : std::string("cpu  1 1 1 1\n"), false},
      {"no file", "", false},
      {"a line for each CPU", "cpu  1 1 1 1 1 1 1 1\n" + own_lines, true},
  };
  const long ticks = sysconf(_SC_CLK_TCK);
  ASSERT_GT(ticks, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.text.empty() ? dir + "/missing" : write("stat", c.text);
    CpuSeconds seconds;
    EXPECT_EQ(ReadCpuSeconds(&seconds, path), c.read);
    if (c.read) {
      EXPECT_EQ(seconds.cpus, static_cast<int>(cpus.size()));
      EXPECT_NEAR(seconds.busy_s, 1400.0 * static_cast<double>(cpus.size()) / static_cast<double>(ticks), 1e-9);
      EXPECT_NEAR(seconds.steal_s, 50.0 * static_cast<double>(cpus.size()) / static_cast<double>(ticks), 1e-9);
    }
  }
  // A thread at the lowest priority beside a busy loop, measured with the
  // total alone: its wait is seen and none of it excused.
  const std::string total_alone = write("total", cases[0].text);
  Spinners spinner({cpus.back()});
  ASSERT_EQ(spinner.size(), 1u);
  RunWaitMeter meter(total_alone);
  OwnWait own;
  std::thread waiting(SpinOn, cpus.back(), 0.6, true, &own, nullptr);
  waiting.join();
  const RunWait w = meter.Stop();
  std::printf("a thread kept waiting, the CPUs' busy time unread: %s; it saw %.3f s\n", w.Text().c_str(),
              own.seconds.load());
  EXPECT_GT(own.seconds, 0.3) << "the busy loop did not keep it waiting";
  EXPECT_GE(w.threads_s, own.seconds - 0.1);
  EXPECT_EQ(w.busy_s, -1);
  EXPECT_EQ(w.excused_s(), 0);
  EXPECT_EQ(w.share(), 1);
  EXPECT_NE(w.Text().find("excused nothing: the CPUs' busy time unread (no line for each CPU this process may use in " +
                          total_alone + ")"),
            std::string::npos)
      << w.Text();
  std::remove(total_alone.c_str());
  std::remove((dir + "/stat").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace test_support
