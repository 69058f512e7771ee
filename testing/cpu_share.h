// How much of the processors a test could have: the share of the time of the
// CPUs this process may run on that other work did not take (other
// processes, and the hypervisor's other guests as steal time). A test that
// judges what its process did in real time judges it against that share: a
// busy machine leaves it less, an idle one all.
#pragma once

namespace test_support {

// Seconds of the CPUs this process may run on, in all and busy (steal
// counted as busy), and the CPU time of this process. `total` is below 0
// when they cannot be read.
struct CpuTimes {
  double total = -1;
  double busy = 0;
  double own = 0;
};
CpuTimes ReadCpuTimes();

// Of the CPUs' time from `from` to `to`, the share that other work left;
// 1 when unknown. Between 0 and 1.
double FreeCpuShare(const CpuTimes& from, const CpuTimes& to);

}  // namespace test_support
