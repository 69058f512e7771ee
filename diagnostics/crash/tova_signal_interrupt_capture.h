#pragma once
// Crash type 0: the fatal signals.
#include <signal.h>

#include <string>

#include "diagnostics/crash/tova_darwin_crash_capture.h"

namespace avbase::crash {

// SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP and the
// slot of SIGEMT, which Linux lacks (-1, skipped).
inline constexpr int kCapturedSignals[9] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE,
                                            SIGSEGV, SIGSYS, SIGTRAP, -1};

class SignalInterruptCapture : public DarwinCrashSubCapture {
 public:
  ~SignalInterruptCapture() override;
  CrashType GetCrashType() override { return kCrashTypeSignal; }
  bool Setup(std::string& error) override;
};

void TovaSignalHandler(int signal, siginfo_t* info, void* context);

// Signal with which other threads are asked for their frames (default
// SIGRTMIN + 5); takes effect at the next Setup.
void SetThreadCaptureSignal(int signo);

namespace testing {
// Runs in the handler after the saved actions were put back, before the
// signal is raised again.
using AfterRestoreHook = void (*)(int signal);
void SetAfterRestoreHook(AfterRestoreHook hook);
}  // namespace testing

}  // namespace avbase::crash
