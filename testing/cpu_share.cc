#include "testing/cpu_share.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace test_support {

CpuTimes ReadCpuTimes() {
  CpuTimes t;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return t;
  const long ticks = sysconf(_SC_CLK_TCK);
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f || ticks <= 0) {
    if (f) std::fclose(f);
    return t;
  }
  double total = 0, busy = 0;
  int cpus = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    int cpu = -1;
    // user nice system idle iowait irq softirq steal (guest time is in user)
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) < 5 ||
        cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
      continue;
    }
    const unsigned long long idle = v[3] + v[4];
    const unsigned long long all = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    total += static_cast<double>(all) / ticks;
    busy += static_cast<double>(all - idle) / ticks;
    ++cpus;
  }
  std::fclose(f);
  if (cpus == 0) return t;
  rusage self{};
  if (getrusage(RUSAGE_SELF, &self) != 0) return t;
  t.total = total;
  t.busy = busy;
  t.own = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
          static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  return t;
}

double FreeCpuShare(const CpuTimes& from, const CpuTimes& to) {
  const double total = to.total - from.total;
  if (from.total < 0 || to.total < 0 || total <= 0) return 1;
  // The kernel counts in ticks and this process in microseconds: other work
  // is what the CPUs did beyond this process, never below nothing.
  const double other = std::max(0.0, (to.busy - from.busy) - (to.own - from.own));
  return std::clamp(1 - other / total, 0.0, 1.0);
}

}  // namespace test_support
