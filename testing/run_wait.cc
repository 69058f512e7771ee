/*
 * Turns the kernel's per-thread run-queue figures and per-CPU tick counts into the share of a time
 * window that a process can fairly be judged on. The meter takes baselines when built, then a
 * thread of its own rereads all threads at a fixed interval, adding up the waits of those that
 * were behind. Stop takes a last reading, ends that thread and fills a RunWait, whose methods
 * derive the excuse from the stored sums through the free functions. The readings share one map
 * under one mutex, which Read expects its caller to hold once the poller runs.
 */
#include "testing/run_wait.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test_support {
namespace {

// This is also the usual length of the intervals Behind judges: at 100 ms a thread must be ready
// for 90 ms to count as behind.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Time run, time waiting on a run queue and runs of thread `tid`.
bool ReadSchedStat(pid_t tid, double* run_s, double* wait_s, uint64_t* runs) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  unsigned long long run = 0, wait = 0, n = 0;
  // The three figures are nanoseconds run, nanoseconds waited and a count of runs, hence the
  // division by 1e9 for the first two only.
  const bool ok = std::fscanf(f, "%llu %llu %llu", &run, &wait, &n) == 3;
  std::fclose(f);
  *run_s = static_cast<double>(run) / 1e9;
  *wait_s = static_cast<double>(wait) / 1e9;
  *runs = n;
  return ok;
}

// Times thread `tid` gave up its CPU of its own accord; -1 unread.
int64_t ReadYields(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char line[128];
  long long yields = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &yields) == 1) break;
  }
  std::fclose(f);
  return yields;
}

std::string KernelName(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
  char name[64] = {};
  if (FILE* f = std::fopen(path, "r")) {
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
  }
  name[std::strcspn(name, "\n")] = 0;
  return name;
}

// This process's CPU time, exact. /proc/stat counts by the tick: over the
// window the two agree within a tick a CPU at each end, and /proc/self/stat's
// utime + stime would only add a rounding to ticks of its own.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Waits while behind count whole, the rest only beyond the slack. For 3.0 s over 150 runs, 1.5 s
// and 100 runs of it behind, the other 50 runs have 0.5 s of slack, so 1.5 + (1.5 - 0.5) = 2.5 s
// is kept.
double KeptWaiting(double wait_s, uint64_t runs, double behind_s, uint64_t behind_runs) {
  // The inner max keeps the upper bound from falling below 0, as std::clamp is undefined when its
  // bounds cross.
  behind_s = std::clamp(behind_s, 0.0, std::max(0.0, wait_s));
  // The counts are unsigned, so a plain subtraction would wrap to a huge slack if behind_runs were
  // the larger.
  const uint64_t other_runs = runs > behind_runs ? runs - behind_runs : 0;
  return behind_s + std::max(0.0, wait_s - behind_s - kSlackPerRun * static_cast<double>(other_runs));
}

// In a 0.1 s interval, 0.035 s run and 0.06 s waited reach the 0.09 s needed, while 0.03 s and
// 0.05 s do not. One voluntary switch is enough to rule it out.
bool Behind(double run_s, double wait_s, int64_t yields, double interval_s) {
  return interval_s > 0 && yields <= 0 && run_s + wait_s >= kReadyShare * interval_s;
}

double ShareNotWaited(double waited_s, double window_s) {
  if (window_s <= 0) return 1;
  return std::clamp(1 - waited_s / window_s, 0.0, 1.0);
}

double OthersPart(double busy_s, double own_s) {
  if (busy_s < 0) return -1;
  if (busy_s == 0) return 0;
  // Own time is exact but busy time comes in ticks, so own can be ahead, as 4 s against 3.98 s;
  // the part is then 0.
  return std::max(0.0, busy_s - own_s) / busy_s;
}

// The others' time enters twice, as a cap on the wait and as a factor. With 0.8 s waited, 6 s busy
// and 2 s own, others took 4 s, so 4/6 of 0.8 s is excused, about 0.533 s.
double ExcusedWaiting(double waited_s, double busy_s, double own_s) {
  if (busy_s < 0) return 0;
  return OthersPart(busy_s, own_s) * std::min(waited_s, std::max(0.0, busy_s - own_s));
}

double ExcusedInWindow(double waited_s, double busy_s, double own_s, double window_s) {
  if (busy_s < 0) return 0;
  const double excused = ExcusedWaiting(waited_s, busy_s, own_s);
  // With 17 s waited, 20 s busy and 3 s own, the first figure is 14.45 s, but a 10 s window allows
  // 0.85 * 10 = 8.5 s. The share is then 0.15, which is own / busy.
  return std::min(excused, OthersPart(busy_s, own_s) * std::max(0.0, window_s));
}

double RunWait::others_s() const { return busy_s < 0 ? -1 : std::max(0.0, busy_s - own_s); }

double RunWait::others_part() const { return OthersPart(busy_s, own_s); }

double RunWait::excused_s() const { return ExcusedInWindow(waited_s(), busy_s, own_s, window_s); }

double RunWait::share() const { return ShareNotWaited(excused_s(), window_s); }

std::string RunWait::Text() const {
  char excused[384];
  if (busy_s >= 0) {
    std::snprintf(excused, sizeof excused,
                  "excused %.3f s = %.3f x min(waited %.3f s, others %.3f s, window %.3f s), others' part "
                  "of the CPUs' busy %.3f s (%d CPUs, this process %.3f s)",
                  excused_s(), others_part(), waited_s(), others_s(), window_s, busy_s, cpus, own_s);
  } else {
    std::snprintf(excused, sizeof excused,
                  "excused nothing: the CPUs' busy time unread (no line for each CPU this process may use "
                  "in %s), so the time others took of them is unknown",
                  stat_path.c_str());
  }
  char text[800];
  std::snprintf(text, sizeof text,
                "%s; waited: threads %.3f s of %.3f s waiting over %d, steal %.3f s; in %.3f s, "
                "share %.3f%s%s%s",
                excused, threads_s, raw_threads_s, threads, steal_s, window_s, share(),
                known ? "" : ", the kernel's figures unread", longest.empty() ? "" : "; longest ",
                longest.c_str());
  return text;
}

bool ReadCpuSeconds(CpuSeconds* out, const std::string& stat_path) {
  *out = CpuSeconds{};
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  const long ticks = sysconf(_SC_CLK_TCK);
  FILE* f = std::fopen(stat_path.c_str(), "r");
  if (!f) return false;
  unsigned long long busy = 0, steal = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    int cpu = -1;
    // user nice system idle iowait irq softirq steal
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5], &v[6], &v[7]) < 9 ||
        cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
      continue;
    }
    // Idle (v[3]) and iowait (v[4]) are left out. Steal is part of busy as well as summed alone,
    // so time the host took counts as taken by others.
    busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    steal += v[7];
    ++out->cpus;
  }
  std::fclose(f);
  if (out->cpus == 0 || ticks <= 0) return false;
  out->busy_s = static_cast<double>(busy) / static_cast<double>(ticks);
  out->steal_s = static_cast<double>(steal) / static_cast<double>(ticks);
  return true;
}

RunWaitMeter::RunWaitMeter(std::string stat_path) : stat_path_(std::move(stat_path)) {
  from_ = Clock::now();
  own_from_s_ = ProcessCpuSeconds();
  // If this reading fails, busy_from_s_ stays -1, and Stop then leaves the busy time unknown even
  // if its own reading succeeds.
  if (CpuSeconds cpu; ReadCpuSeconds(&cpu, stat_path_)) {
    steal_from_s_ = cpu.steal_s / cpu.cpus;
    busy_from_s_ = cpu.busy_s;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    Read(true);
  }
  // Started last, so that the baselines and the first reading are complete before the poller can
  // touch the shared state.
  poller_ = std::thread([this] { Poll(); });
}

// Joins the poller if Stop was not called before; destroying a std::thread still joinable would
// end the program.
RunWaitMeter::~RunWaitMeter() { Stop(); }

RunWaitMeter::Waited RunWaitMeter::WaitOf(const Thread& t) {
  const double wait = std::max(0.0, t.last.wait_s - t.from.wait_s);
  const uint64_t runs = t.last.runs > t.from.runs ? t.last.runs - t.from.runs : 0;
  return {KeptWaiting(wait, runs, t.behind_s, t.behind_runs), wait, t.name};
}

// Threads that have ended are no longer listed, but their entries stay in threads_ with the last
// figures read. The first reading has interval 0, for which Behind is false.
void RunWaitMeter::Read(bool first) {
  const Clock::time_point at = Clock::now();
  const double interval = first ? 0 : std::chrono::duration<double>(at - last_read_).count();
  last_read_ = at;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
    if (tid == poller_tid_) continue;
    Figures now;
    // A thread can end between the listing and this read; skipping it leaves its earlier figures
    // in place.
    if (!ReadSchedStat(tid, &now.run_s, &now.wait_s, &now.runs)) continue;
    now.yields = ReadYields(tid);
    known_ = true;
    auto it = threads_.find(tid);
    // A thread's run time never falls, so a smaller figure means another thread. Clearing the
    // iterator sends it through the branch for new threads below.
    if (it != threads_.end() && now.run_s < it->second.last.run_s) {
      // The tid was taken by a new thread: the old one's figures are kept.
      replaced_.push_back(WaitOf(it->second));
      threads_.erase(it);
      it = threads_.end();
    }
    if (it == threads_.end()) {
      // A thread there at the start counts from then, a later one from nothing.
      Thread t;
      if (first) t.from = now;
      t.name = KernelName(tid);
      it = threads_.emplace(tid, std::move(t)).first;
    } else {
      Thread& t = it->second;
      const double wait = std::max(0.0, now.wait_s - t.last.wait_s);
      // A difference needs both counts; with either unread it is -1, and Behind goes by the ready
      // time alone.
      const int64_t yields = now.yields < 0 || t.last.yields < 0 ? -1 : now.yields - t.last.yields;
      if (Behind(now.run_s - t.last.run_s, wait, yields, interval)) {
        t.behind_s += wait;
        t.behind_runs += now.runs > t.last.runs ? now.runs - t.last.runs : 0;
      }
    }
    // Must follow the comparisons above, which need the previous reading.
    it->second.last = now;
  }
  closedir(dir);
}

void RunWaitMeter::Poll() {
  std::unique_lock<std::mutex> lock(mu_);
  poller_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
  // Stop may take the lock first and read while poller_tid_ is still 0, which enters the poller in
  // the map; this removes it.
  threads_.erase(poller_tid_);
  while (!cv_.wait_for(lock, kPollInterval, [this] { return stopping_; })) Read(false);
}

RunWait RunWaitMeter::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return result_;
  stopped_ = true;
  const Clock::time_point to = Clock::now();
  Read(false);
  // Set under the lock, so the poller either sees it before it waits or is woken by the notify. It
  // checks the flag again after a timeout, so no reading follows the one above.
  stopping_ = true;
  // The poller needs mu_ to return from its wait, so joining with the lock held would deadlock.
  lock.unlock();
  cv_.notify_all();
  poller_.join();
  lock.lock();

  RunWait r;
  r.window_s = std::chrono::duration<double>(to - from_).count();
  r.known = known_;
  // Threads whose tid was reused count in the sums and in the thread count, but not in per_thread.
  std::vector<Waited> waits = replaced_;
  for (const auto& [tid, t] : threads_) waits.push_back(WaitOf(t));
  for (const auto& [tid, t] : threads_) {
    r.per_thread.push_back({tid, t.name, std::max(0.0, t.last.run_s - t.from.run_s),
                            std::max(0.0, t.last.wait_s - t.from.wait_s)});
  }
  r.threads = static_cast<int>(waits.size());
  for (const Waited& w : waits) {
    r.threads_s += w.kept_s;
    r.raw_threads_s += w.wait_s;
  }
  std::sort(waits.begin(), waits.end(), [](const Waited& a, const Waited& b) {
    return a.kept_s != b.kept_s ? a.kept_s > b.kept_s : a.wait_s > b.wait_s;
  });
  for (size_t i = 0; i < waits.size() && i < 3; ++i) {
    char text[128];
    std::snprintf(text, sizeof text, "%s%s %.3f s of %.3f s", i ? ", " : "", waits[i].name.c_str(),
                  waits[i].kept_s, waits[i].wait_s);
    r.longest += text;
  }
  // Read just before the stat file, as in the constructor, so both differences cover nearly the
  // same span.
  const double own = ProcessCpuSeconds();
  r.stat_path = stat_path_;
  if (CpuSeconds cpu; ReadCpuSeconds(&cpu, stat_path_) && busy_from_s_ >= 0) {
    // Steal is averaged over the CPUs, to be added to waits as wall time, while busy stays a sum,
    // to compare with the CPU time of the whole process.
    r.steal_s = std::max(0.0, cpu.steal_s / cpu.cpus - steal_from_s_);
    r.busy_s = std::max(0.0, cpu.busy_s - busy_from_s_);
    r.own_s = own - own_from_s_;
    r.cpus = cpu.cpus;
  }
  result_ = r;
  return r;
}

}  // namespace test_support
