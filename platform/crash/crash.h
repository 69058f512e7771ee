#pragma once
// Crash capture support: alternate signal stacks, signal numbering and
// classification, fault-free memory reads, frame-pointer walks, the thread
// list with names and frames of other threads, and the debugger check.
// Everything marked "signal-safe" may run inside a signal handler: it uses
// only system calls and pre-allocated memory.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace plat::crash {

// ---- Alternate stacks ------------------------------------------------------

// Gives the calling thread an mmap'ed alternate signal stack with a guard
// page, at least max(sysconf(_SC_SIGSTKSZ), 64 KiB); nothing when it already
// has one. The stack is freed when the thread exits. False when it could not
// be set up.
bool EnsureAltStackForThisThread();
// Size of the stacks made by EnsureAltStackForThisThread.
size_t AltStackSize();
// While enabled, every thread that names itself (plat::SetCurrentThreadName)
// gets an alternate stack.
void SetAltStackOnThreadStart(bool enabled);

// ---- Numbering and classification ------------------------------------------

// The report's number of a Linux signal (SIGBUS 7 -> 10, SIGSYS 31 -> 12,
// ...); 0 when it has none. Signal-safe.
int ReportSignalNumber(int linuxSignal);

struct Exception {
  int32_t type = 10;  // EXC_CRASH
  int64_t code = 0;
  int64_t subcode = 0;
  bool classified = false;  // the fields below type were set
};
// Fills `out` from a kernel-generated fault (si_code > 0); leaves it for
// sent signals and for SIGABRT, SIGSYS and SIGPIPE. Signal-safe.
void ClassifySignal(const siginfo_t& info, Exception* out);

// ---- Memory and frames -----------------------------------------------------

// Copies `size` bytes at `address` of this process; false instead of a fault
// when they are not readable. Signal-safe.
bool SafeRead(uintptr_t address, void* out, size_t size);

inline constexpr size_t kMaxFrameRecords = 50;
inline constexpr size_t kMaxWalkAddresses = kMaxFrameRecords + 1;
inline constexpr size_t kMaxCurrentFrames = 128;

// Walks frame records from (ip, fp): ip first, then each return address, at
// most kMaxFrameRecords records, stopping after a return address below 2.
// Returns the number of addresses written to `out` (capacity `max`), 0 when
// not one record could be read. Signal-safe.
size_t WalkFramePointers(uintptr_t ip, uintptr_t fp, uint64_t* out, size_t max);
// The same from a signal's ucontext_t (REG_RIP, REG_RBP).
size_t WalkContext(const void* ucontext, uint64_t* out, size_t max);
// Finds, from stack address `from` up to `end`, the first word pair that
// looks like a frame record: a caller frame above it and below `end`, and a
// return address that `isCode` accepts. For stacks whose top frames were
// built without frame pointers (system libraries): the caller walks from
// each candidate in turn. 0 when none. Signal-safe.
using CodeTest = bool (*)(uint64_t address);
uintptr_t FindFrameRecord(uintptr_t from, uintptr_t end, CodeTest isCode);
// The stack pointer of a signal's ucontext_t.
uintptr_t ContextStackPointer(const void* ucontext);
uintptr_t ContextInstructionPointer(const void* ucontext);

// Return addresses of the caller's frames (the caller's own return address
// first), leaving out `skip` of them; at most `max`. Signal-safe.
size_t CurrentBacktrace(uint64_t* out, size_t max, size_t skip);

// ---- Threads ---------------------------------------------------------------

// Kernel thread ids of this process from /proc/self/task (raw getdents64);
// at most `max`. Signal-safe.
size_t ListThreads(pid_t* out, size_t max);
// The kernel's name of a thread (/proc/self/task/<tid>/comm, up to 15
// bytes), zero-terminated; empty on failure. Signal-safe.
void ReadThreadName(pid_t tid, char* out, size_t size);
// gettid without libc's cache. Signal-safe.
pid_t CurrentTid();

inline constexpr int kThreadTimeoutError = 110;  // ETIMEDOUT
inline constexpr int kThreadWaitMs = 50;  // default wait for all threads together

struct ThreadFrames {
  pid_t tid = 0;
  int error = 0;  // 0, or kThreadTimeoutError when the thread did not answer
  size_t count = 0;
  uint64_t frames[kMaxWalkAddresses] = {};
};

// Installs the handler of the thread-capture signal (default SIGRTMIN + 5),
// with which other threads report their own frames. False when sigaction
// failed.
bool InstallThreadCapture(int signo = -1);
void UninstallThreadCapture();
int ThreadCaptureSignal();
// How long CaptureThreads waits for the other threads' answers in all; a
// setting (default kThreadWaitMs) that tests on loaded machines raise.
void SetThreadWaitMs(int ms);
int ThreadWaitMs();

// Frames of each thread in `threads[0..n)`: the calling thread walks its own
// stack (skipping `selfSkip` frames), the others are asked with the capture
// signal and waited for ThreadWaitMs() in all (at most 1024 are asked; the
// others get kThreadTimeoutError). Signal-safe; not reentrant.
void CaptureThreads(ThreadFrames* threads, size_t n, size_t selfSkip);

// ---- Debugger ---------------------------------------------------------------

// TracerPid of /proc/self/status is not 0. Signal-safe.
bool IsDebuggerAttached();
// For tests: -1 reads /proc, 0 or 1 overrides.
void SetDebuggerAttachedForTesting(int value);

// ---- Signal-safe text -------------------------------------------------------

// Appends to a fixed buffer, always zero-terminated, cutting what does not
// fit. Signal-safe.
class FixedText {
 public:
  FixedText(char* buffer, size_t capacity) : buf_(buffer), cap_(capacity) {
    if (cap_) buf_[0] = '\0';
  }
  FixedText& Add(const char* text);
  FixedText& Add(const char* text, size_t length);
  FixedText& AddInt(int64_t value);
  FixedText& AddUnsigned(uint64_t value);
  FixedText& AddHex(uint64_t value, int minDigits = 1);
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

}  // namespace plat::crash
