/*
 * Checks the share arithmetic on hand-written samples, then live readings under real load: one
 * sample, a pinned spinner forked per allowed CPU, and a second sample while they still run.
 */
#include "testing/cpu_share.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace test_support {
namespace {

TEST(CpuShareTest, OtherWorkIsWhatTheCpusDidBeyondThisProcess) {
  struct Case {
    const char* what;
    CpuTimes from, to;
    double share;
  };
  // Half to others: 20 s in all, 15 busy, 5 of them own, so 1 - 10/20 = 0.5. Above the ticks: 2
  // busy less 3 own is -1, raised to 0, which gives 1.
  const Case cases[] = {
      {"unknown at the start", {-1, 0, 0}, {10, 5, 0}, 1},
      {"unknown at the end", {0, 0, 0}, {-1, 0, 0}, 1},
      {"no time passed", {4, 1, 1}, {4, 1, 1}, 1},
      {"idle", {100, 10, 0}, {120, 10, 0}, 1},
      {"only this process", {100, 10, 2}, {120, 25, 17}, 1},
      {"half to others", {100, 10, 2}, {120, 25, 7}, 0.5},
      {"this process counted above the ticks", {100, 10, 2}, {120, 12, 5}, 1},
      {"all to others", {0, 0, 0}, {8, 8, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(FreeCpuShare(c.from, c.to), c.share) << c.what;
  }
}

// A process spinning on every CPU this one may run on takes most of their
// time, however busy the machine is besides.
TEST(CpuShareTest, ABusyProcessOnEveryCpuLeavesLittle) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const CpuTimes from = ReadCpuTimes();
  ASSERT_GT(from.total, 0) << "/proc/stat unreadable";
  std::vector<pid_t> spinners;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      // Unpinned, two spinners could share one CPU and leave another idle.
      sched_setaffinity(0, sizeof(one), &one);
      // Volatile accesses are side effects, so the compiler must keep the endless loop.
      volatile unsigned n = 0;
      for (;;) n = n + 1;
    }
    spinners.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The spinners count as other work: RUSAGE_SELF leaves children out of `own`.
  const CpuTimes to = ReadCpuTimes();
  for (pid_t pid : spinners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  const double share = FreeCpuShare(from, to);
  std::printf("free share beside %zu spinning processes: %.2f\n", spinners.size(), share);
  EXPECT_LT(share, 0.5);
  EXPECT_GE(to.own, from.own);
}

}  // namespace
}  // namespace test_support
