#pragma once
// Peers a test starts (servers, decoders, tools) end with the test process,
// however it ends: a crash, an abort from the watchdog, ctest's kill. Header
// only, so that test peers outside the test support library can use it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace test_support {

// In a child forked to run a peer, before it execs: the child receives
// `signal` when the thread that forked it, or its whole process, ends. Only
// async-signal-safe calls, as a child of a threaded process needs.
inline void EndWithTestProcess(pid_t test_pid, int signal = SIGKILL) {
  prctl(PR_SET_PDEATHSIG, signal);
  // The test process ended before the line above took effect.
  if (getppid() != test_pid) _exit(127);
}

}  // namespace test_support
