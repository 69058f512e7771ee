/*
 * Catches fatal signals, records the crash and then raises the signal again. Setup puts
 * TovaSignalHandler in place and keeps the replaced actions in g_previous_signal_actions, which
 * the handler and the destructor read later. In the handler one thread claims the crash, arms an
 * alarm, notes the exception fields, walks the stack and records it; only then does it call the
 * earlier handler, restore the actions and raise again. The claim has to come first, because the
 * frame buffer is shared by all threads.
 */
#include "diagnostics/crash/tova_signal_interrupt_capture.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"
#include "platform/crash/crash.h"

#define TOVA_CRASH_LOG_FILE "tova_signal_interrupt_capture"

namespace avbase::crash {
namespace {

constexpr size_t kSignalCount = sizeof(kCapturedSignals) / sizeof(kCapturedSignals[0]);

struct SavedAction {
  bool taken = false;  // our handler replaced this action
  struct sigaction action {};
};
SavedAction g_previous_signal_actions[kSignalCount];

std::atomic<int> g_capture_signal{0};
std::atomic<testing::AfterRestoreHook> g_after_restore{nullptr};

// The deadline of a handler that never finishes.
constexpr unsigned kDeadlineSeconds = 5;
// How long a second faulting thread waits for the claimant's record.
constexpr int64_t kClaimWaitMs = (kDeadlineSeconds + 1) * 1000;

// Static, so that it takes no room on the handler's stack, which may be a small alternate one. It
// is filled only after the claim is won, so two crashing threads do not write it together.
uint64_t g_crash_frames[plat::crash::kMaxCurrentFrames];

int IndexOf(int signal) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kCapturedSignals[i] == signal) return static_cast<int>(i);
  }
  return -1;
}

void SetDefault(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
}

// The signal stays blocked until the handler returns; then the default
// action ends the process.
void RaiseAgain(int signal) {
  syscall(SYS_tgkill, getpid(), plat::crash::CurrentTid(), signal);
}

void Forward(int signal, siginfo_t* info, void* context) {
  const int i = IndexOf(signal);
  if (i < 0 || !g_previous_signal_actions[i].taken) return;
  const struct sigaction& saved = g_previous_signal_actions[i].action;
  // The flag tells which member of the handler union is valid. SIG_DFL and SIG_IGN are markers,
  // not functions, so they must not be called.
  if (saved.sa_flags & SA_SIGINFO) {
    if (saved.sa_sigaction) saved.sa_sigaction(signal, info, context);
  } else if (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN) {
    saved.sa_handler(signal);
  }
}

// Puts back what Setup replaced, except for the crashing signal: that one gets the default action,
// so that raising it again does not enter the earlier handler a second time.
void RestoreOthers(int signal) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (!g_previous_signal_actions[i].taken) continue;
    if (kCapturedSignals[i] == signal) {
      SetDefault(signal);
    } else {
      sigaction(kCapturedSignals[i], &g_previous_signal_actions[i].action, nullptr);
    }
  }
}

}  // namespace

void SetThreadCaptureSignal(int signo) { g_capture_signal.store(signo); }

bool SignalInterruptCapture::Setup(std::string& error) {
  std::string failures;
  size_t taken = 0;
  size_t attempted = 0;
  for (size_t i = 0; i < kSignalCount; ++i) {
    g_previous_signal_actions[i] = SavedAction{};
    const int signal = kCapturedSignals[i];
    if (signal <= 0) continue;
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN)
      continue;  // the host ignores it: leave it so
    // Counted only past the skips above, so a host that ignores all of these signals ends with 0
    // attempts, which is not taken for a failure.
    ++attempted;
    struct sigaction action {};
    action.sa_sigaction = &TovaSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, signal);
    // SA_ONSTACK runs the handler on the thread's alternate stack if it has one; after a stack
    // overflow the normal stack has no room for it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (sigaction(signal, &action, &g_previous_signal_actions[i].action) == -1) {
      TOVA_CRASH_LOG(4, "DarwinCrashHandler::install signal %d error", signal);
      if (!failures.empty()) failures += ", ";
      failures += std::to_string(signal);
      continue;
    }
    g_previous_signal_actions[i].taken = true;
    ++taken;
  }
  // A partial failure fills error although the method returns true: if signals 7 and 11 fail and
  // others succeed, the text ends in "for 7, 11".
  if (!failures.empty()) error = "install signal capture error for " + failures;
  if (attempted > 0 && taken == 0) return false;
  plat::crash::InstallThreadCapture(g_capture_signal.load());
  return true;
}

SignalInterruptCapture::~SignalInterruptCapture() {
  if (!installed) return;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (g_previous_signal_actions[i].taken)
      sigaction(kCapturedSignals[i], &g_previous_signal_actions[i].action, nullptr);
    g_previous_signal_actions[i] = SavedAction{};
  }
  plat::crash::UninstallThreadCapture();
  installed = false;
}

void TovaSignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // 1. The claim. A fault inside our own handling, or a second thread
  // after the first one's record: end by the default action.
  if (!TryMarkCrashHappened()) {
    // Waiting makes sense only for another thread's claim; the claimant would wait for itself. The
    // limit is (5 + 1) * 1000 = 6000 ms, one second past the claimant's alarm.
    if (CrashClaimThread() != plat::crash::CurrentTid()) WaitForCrashHandled(kClaimWaitMs);
    SetDefault(signal);
    RaiseAgain(signal);
    errno = savedErrno;
    return;
  }
  NoteCrashClaimed();
  // 2. The deadline.
  struct sigaction alarmDefault {};
  // A SIGALRM handler of the host could swallow the deadline; with the default action the alarm
  // ends the process.
  alarmDefault.sa_handler = SIG_DFL;
  sigemptyset(&alarmDefault.sa_mask);
  sigaction(SIGALRM, &alarmDefault, nullptr);
  alarm(kDeadlineSeconds);

  char line[256];
  plat::crash::FixedText(line, sizeof(line))
      .Add("DarwinCrashHandler::singal happend, signal = ")
      .AddInt(signal)
      .Add("; si_signo: ")
      .AddInt(info ? info->si_signo : 0)
      .Add(", si_addr: ")
      .AddInt(info ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0)
      .Add(", si_code: ")
      .AddInt(info ? info->si_code : 0);
  AddCrashLogLine(line);

  // 3. The exception fields.
  if (info) {
    if (g_classifier_enabled.load()) {
      plat::crash::Exception e;
      plat::crash::ClassifySignal(*info, &e);
      if (e.classified) {
        SetExceptionType(e.type);
        SetExceptionCode(e.code);
        SetExceptionSubcode(e.subcode);
      }
    }
    SetExceptionCode(plat::crash::ReportSignalNumber(info->si_signo));
    SetExceptionSubcode(info->si_code);
  }

  // 4. The backtrace.
  size_t count = CollectContextFrames(context, g_crash_frames, plat::crash::kMaxWalkAddresses);
  if (count == 0) {
    AddCrashLogLine("got signal crash backtrace error: Fail to get frame pointer");
    // Without frames from the interrupted context, the handler's own stack is walked, so that
    // there is still something to record.
    count = CollectCurrentFrames(g_crash_frames, plat::crash::kMaxCurrentFrames, 0);
  }
  // 5. The record.
  bool recorded = false;
  if (count == 0) {
    AddCrashLogLine("DarwinCrashHandler::singal happend, but got backtrace error");
  } else {
    recorded = RecordCrash(kCrashTypeSignal, g_crash_frames, count, "");
  }
  // Comes before forwarding, since an earlier handler may never return.
  NoteCrashHandled();
  // 6.-8. Forward once, put the saved actions back, raise again.
  Forward(signal, info, context);
  RestoreOthers(signal);
  if (testing::AfterRestoreHook hook = g_after_restore.load()) hook(signal);
  RaiseAgain(signal);
  // 9.
  if (!recorded) ClearCrashHappened();
  errno = savedErrno;
}

namespace testing {
void SetAfterRestoreHook(AfterRestoreHook hook) { g_after_restore.store(hook); }
}  // namespace testing

}  // namespace avbase::crash
