#include "testing/process_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A call that sleeps or blocks this long is never excused, whatever else
// the machine or the process runs: at least kFault less the waits of its
// threads' few wake-ups must stay unexcused.
constexpr int64_t kFaultMs = 2000;
constexpr int64_t kLeastUnexcusedMs = 1800;

int CpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

int FirstCpuOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// Busy loops for the length of a test: `processes` forked children that
// spin (killed with the test, and at its end), and `threads` threads of this
// process that spin on one of its CPUs, so that they surely wait on a run
// queue, whatever the number of CPUs.
class Load {
 public:
  Load(int processes, int threads) {
    const pid_t parent = getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);  // the test ended before the line above
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) children_.push_back(pid);
    }
    for (int i = 0; i < threads; ++i) {
      spinners_.emplace_back([this] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(FirstCpuOfThisProcess(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : spinners_) t.join();
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  size_t processes() const { return children_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<pid_t> children_;
  std::vector<std::thread> spinners_;
};

struct Outcome {
  int64_t unexcused_ms = -1;
  std::string text;
};

// A stop made on this thread that sleeps kFault before it ends the wait of
// the worker it stops, and returns once the worker has. Its stopwatch names
// this thread and the worker, and is read while both still live.
Outcome SleepingStop() {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false, done = false, released = false;
  std::atomic<pid_t> worker_tid{0};
  std::thread worker([&] {
    worker_tid = static_cast<pid_t>(gettid());
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopped; });
    done = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  while (worker_tid == 0) std::this_thread::sleep_for(milliseconds(1));
  Outcome out;
  {
    const OwnTimeStopwatch watch({worker_tid.load()});
    std::this_thread::sleep_for(milliseconds(kFaultMs));  // the fault
    std::unique_lock<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    out = {watch.UnexcusedMs(), watch.Text()};
    released = true;
    cv.notify_all();
  }
  worker.join();
  return out;
}

// A timer due at once that fires kFault late, on a thread of its own. Its
// stopwatch names that thread alone (the thread that set the timer only
// waits for it), and the firing reads it.
Outcome LateTimer() {
  std::mutex mu;
  std::condition_variable cv;
  const OwnTimeStopwatch* armed = nullptr;
  std::atomic<pid_t> timer_tid{0};
  Outcome out;
  std::thread timer([&] {
    timer_tid = static_cast<pid_t>(gettid());
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return armed != nullptr; });
    // Due now; the fault: the firing comes kFault later.
    cv.wait_until(lock, Clock::now() + milliseconds(kFaultMs), [] { return false; });
    out = {armed->UnexcusedMs(), armed->Text()};
  });
  while (timer_tid == 0) std::this_thread::sleep_for(milliseconds(1));
  const auto watch = OwnTimeStopwatch::OfThreads({timer_tid.load()});
  {
    std::lock_guard<std::mutex> lock(mu);
    armed = &watch;
  }
  cv.notify_all();
  timer.join();
  return out;
}

// Both faults at once, each of which a bound of a few hundred milliseconds
// must catch: at least kLeastUnexcused of each stays unexcused.
void ExpectFaultsUnexcused() {
  Outcome timer;
  std::thread timing([&] { timer = LateTimer(); });
  const Outcome stop = SleepingStop();
  timing.join();
  EXPECT_GE(stop.unexcused_ms, kLeastUnexcusedMs) << "a stop that slept " << kFaultMs << " ms: " << stop.text;
  EXPECT_GE(timer.unexcused_ms, kLeastUnexcusedMs) << "a timer " << kFaultMs << " ms late: " << timer.text;
}

TEST(OwnTimeStopwatchTest, ASleepingStopAndALateTimerStayUnexcusedIdle) { ExpectFaultsUnexcused(); }

TEST(OwnTimeStopwatchTest, ASleepingStopAndALateTimerStayUnexcusedBesideBusyProcesses) {
  const Load load(3 * CpusOfThisProcess(), 0);  // three busy loops a CPU
  ASSERT_EQ(load.processes(), static_cast<size_t>(3 * CpusOfThisProcess()));
  ExpectFaultsUnexcused();
}

TEST(OwnTimeStopwatchTest, ASleepingStopAndALateTimerStayUnexcusedBesideSpinnersOfItsOwn) {
  const Load load(0, 8);
  ExpectFaultsUnexcused();
}

// Four named threads that spin on one CPU each wait about three quarters of
// the time: together about three times the time that passed. The work they
// do was held up once, not four times: the excuse stops at the elapsed time.
TEST(OwnTimeStopwatchTest, ExcusesNoMoreThanTheTimeItMeasured) {
  ASSERT_GE(RunQueueWaitNs(static_cast<pid_t>(gettid())), 0) << "the kernel's scheduler figures cannot be read";
  std::atomic<bool> stop{false};
  std::atomic<int> pinned{0};
  std::mutex mu;
  std::vector<pid_t> tids;
  std::vector<std::thread> spinners;
  for (int i = 0; i < 4; ++i) {
    spinners.emplace_back([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(FirstCpuOfThisProcess(), &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      {
        std::lock_guard<std::mutex> lock(mu);
        tids.push_back(static_cast<pid_t>(gettid()));
      }
      ++pinned;
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  while (pinned < 4) std::this_thread::sleep_for(milliseconds(1));
  const auto watch = OwnTimeStopwatch::OfThreads(tids);
  std::this_thread::sleep_for(milliseconds(300));
  const int64_t elapsed = watch.ElapsedMs();
  const int64_t kept = watch.KeptWaitingMs();
  const int64_t unexcused = watch.UnexcusedMs();
  const std::string text = watch.Text();
  stop = true;
  for (std::thread& t : spinners) t.join();
  EXPECT_GT(kept, elapsed) << text;
  EXPECT_EQ(unexcused, 0) << text;
}

}  // namespace
}  // namespace test_support
