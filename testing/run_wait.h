// How long this process's own threads were kept from running while they
// could run, over a window of the meter's clock, as far as other processes
// and the host took the CPUs meanwhile. A test that judges what its process
// did in real time excuses only that: neighbours that take the CPUs but
// leave this process its turn excuse nothing, and neither do its own busy
// threads, however long they keep one another waiting.
//
// For each thread over the window, from /proc/self/task/*/schedstat: its
// time waiting on a run queue (wait_i, the second figure) and the times it
// was put on a CPU (runs_i, the third); and of those the part in the
// intervals between two readings where it was behind its work (behind_i and
// behind_runs_i): ready to run for kReadyShare of the interval or more and
// never giving up its CPU of its own accord (voluntary_ctxt_switches of
// /proc/self/task/*/status). From /proc/stat, over the CPUs this process
// may use: the host's steal time averaged over them (steal), and their busy
// time summed (busy: user, nice, system, irq, softirq and steal; guest time
// is already in user). This process's CPU time (own).
//   kept_i  = behind_i
//             + max(0, wait_i - behind_i - kSlackPerRun * (runs_i - behind_runs_i))
//   waited  = sum of kept_i + steal
//   others  = max(0, busy - own)
//   excused = others / busy * min(waited, others, window)   (0 when busy is 0)
//   share   = clamp(1 - excused / window, 0, 1)
// A CPU shared fairly with busy neighbours keeps a thread that wakes a few
// milliseconds each time before it runs: beside one busy loop per CPU a
// push's threads wait that way for half the window or more in all, yet
// lose nothing, as a stage of a push has 40 to 50 ms between its pictures.
// Only the part of a thread's wait beyond kSlackPerRun a run, on average,
// counts: a thread starved of its turn, or a CPU the host took, shows. A
// stage that needs more of a CPU than fair sharing leaves it waits only a
// few milliseconds a turn, but never catches up: while it neither sleeps
// nor blocks it is behind, and all its wait then counts. (Beside three busy
// loops a CPU the render of a push is behind throughout and loses a third
// of its pictures; beside one it catches up between pictures.)
// Threads of this process that spin keep the others waiting as long as any
// neighbour would, yet took nothing from it: the wait counts only up to the
// time other processes and the host took, and of that only their part of
// the CPUs' busy time, as the threads waited behind all that ran, this
// process's own threads among them. Beside its own spinners, which take
// most of the CPUs and wait long themselves, little is excused; beside
// busy loops of other processes alone, most of the wait.
// The waits of several threads overlap in time: beside three busy loops a
// CPU a push's threads wait 11 to 17 s in all over 10 s. What they lost
// together is no more than the part of the window the others took of the
// CPUs, so the excuse stops there: the share never falls below this
// process's part of the CPUs' busy time, and a floor scaled by it stays a
// check that can fail.
//
// Threads are read at the start, at the end and every 100 ms between by a
// thread of the meter's own (not counted): one that starts in the window
// counts from nothing, one that ends in it counts up to its last reading
// (the kernel adds a wait once the thread runs after it, so only the waits
// that ended in its last 100 ms go uncounted). A tid taken again by a new
// thread keeps the old one's figures. Without the kernel's figures the wait
// reads as nothing (share 1). Without the CPUs' busy time (no /proc/stat,
// or one with no line for each CPU, as some containers show) the time others
// took is unknown, and nothing is excused: share 1, and Text says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

inline constexpr double kSlackPerRun = 0.010;
inline constexpr double kReadyShare = 0.9;

// One thread's figures over the window: the time it ran and the time it
// waited on a run queue, ready to run.
struct ThreadRunWait {
  pid_t tid = 0;
  std::string name;
  double run_s = 0;
  double wait_s = 0;
};

struct RunWait {
  double window_s = 0;
  double threads_s = 0;      // the sum of kept_i
  double raw_threads_s = 0;  // the sum of wait_i, for reports
  double steal_s = 0;
  double busy_s = -1;        // busy, -1 when it was not read
  std::string stat_path = "/proc/stat";  // where it was read
  double own_s = 0;          // own
  int cpus = 0;              // the CPUs this process may use
  int threads = 0;           // threads seen in the window
  std::string longest;       // the three threads kept waiting longest: "name 0.123 s, ..."
  bool known = false;        // the kernel's figures were read
  // Each thread running at the end (a tid a later thread took is left out).
  std::vector<ThreadRunWait> per_thread;

  double waited_s() const { return threads_s + steal_s; }
  // The time other processes and the host took, -1 unknown.
  double others_s() const;
  // others / busy: 0 when nothing was busy, -1 unknown.
  double others_part() const;
  double excused_s() const;
  double share() const;
  // "excused 0.004 s = 0.365 x min(waited 0.012 s, others 3.456 s, window
  // 6.000 s), others' part of the CPUs' busy 9.456 s (8 CPUs, this process
  // 6.000 s); waited:
  // threads 0.010 s of 1.234 s waiting over 31, steal 0.002 s; in 6.000 s,
  // share 0.999; longest ..."
  std::string Text() const;
};

// kept_i for a thread that waited `wait_s` over `runs` runs, `behind_s` and
// `behind_runs` of them while it was behind its work.
double KeptWaiting(double wait_s, uint64_t runs, double behind_s = 0, uint64_t behind_runs = 0);
// Whether a thread that ran `run_s`, waited `wait_s` and gave up its CPU of
// its own accord `yields` times (-1 unknown) in an interval of `interval_s`
// was behind its work there: ready to run for kReadyShare of it or more,
// and never yielding (with the yields unknown, by the ready time alone).
bool Behind(double run_s, double wait_s, int64_t yields, double interval_s);
// others / busy for the CPUs busy `busy` seconds of which this process took
// `own`: 0 for `busy` 0, -1 for an unknown `busy` (< 0).
double OthersPart(double busy_s, double own_s);
// excused for `waited` seconds, with the CPUs busy `busy` seconds of which
// this process took `own`; nothing for an unknown `busy` (< 0). Not
// bounded by a window: for waits that add up along a road (each thread a
// picture passes through keeps it waiting in turn).
double ExcusedWaiting(double waited_s, double busy_s, double own_s);
// The same within a `window` of seconds: no more than others / busy of the
// window, the part of it the others took of the CPUs (nothing for an
// unknown `busy`).
double ExcusedInWindow(double waited_s, double busy_s, double own_s, double window_s);
// The share for `waited` seconds in a `window` of seconds; 1 for an empty
// window.
double ShareNotWaited(double waited_s, double window_s);

class RunWaitMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts measuring; the CPUs' busy time comes from `stat_path`.
  explicit RunWaitMeter(std::string stat_path = "/proc/stat");
  ~RunWaitMeter();
  RunWaitMeter(const RunWaitMeter&) = delete;
  RunWaitMeter& operator=(const RunWaitMeter&) = delete;

  // Ends the window (the first call) and returns what it found.
  RunWait Stop();

 private:
  struct Figures {
    double run_s = 0;
    double wait_s = 0;
    uint64_t runs = 0;
    int64_t yields = 0;  // voluntary switches, -1 unknown
  };
  struct Thread {
    Figures from;  // at the first reading in the window (nothing for a thread started in it)
    Figures last;  // at the latest reading
    // In the intervals between readings where it was behind its work.
    double behind_s = 0;
    uint64_t behind_runs = 0;
    std::string name;
  };
  struct Waited {
    double kept_s, wait_s;
    std::string name;
  };
  void Read(bool first);
  void Poll();
  static Waited WaitOf(const Thread& t);

  const std::string stat_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  pid_t poller_tid_ = 0;
  std::map<pid_t, Thread> threads_;
  std::vector<Waited> replaced_;  // threads whose tid a later thread took
  bool known_ = false;
  double steal_from_s_ = -1;
  double busy_from_s_ = -1;
  double own_from_s_ = 0;
  Clock::time_point from_;
  Clock::time_point last_read_;
  bool stopped_ = false;
  RunWait result_;
  std::thread poller_;
};

// From `stat_path` (/proc/stat), summed over the CPUs this process may run
// on: their busy and steal seconds, and their number; false when it cannot
// be read, or has no line for any of those CPUs (some containers show only
// the total).
struct CpuSeconds {
  double busy_s = 0;
  double steal_s = 0;
  int cpus = 0;
};
bool ReadCpuSeconds(CpuSeconds* out, const std::string& stat_path = "/proc/stat");

}  // namespace test_support
