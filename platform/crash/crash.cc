/*
 * Collects what a crash report needs from inside a signal handler: fault class, stack frames,
 * thread ids and names, and whether a tracer is attached. Frame walks read memory through
 * SafeRead, so a broken frame chain ends the walk instead of faulting again. To capture other
 * threads, CaptureThreads fills static slots and signals each thread; CaptureSignalHandler then
 * walks that thread's own stack and answers in its slot. InstallThreadCapture must have run first,
 * or the other threads are reported as timed out. The slots are shared by the whole process, so
 * only one capture may run at a time.
 */
#include "platform/crash/crash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/thread/thread.h"

namespace plat::crash {
namespace {

size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Owns the alternate stack of its thread and frees it when the thread exits.
struct AltStackOwner {
  void* mapping = nullptr;
  size_t mappingSize = 0;
  void* stack = nullptr;
  ~AltStackOwner() {
    if (!mapping) return;
    stack_t current;
    // Only the stack made here is switched off; one that other code installed since then stays in
    // force.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (current.ss_flags & SS_ONSTACK) return;  // still in use: keep it mapped
      // Must come before munmap, or a later signal on this thread could run on unmapped memory.
      sigaltstack(&off, nullptr);
    }
    munmap(mapping, mappingSize);
  }
};

thread_local AltStackOwner tls_alt_stack;

void StartHook() { EnsureAltStackForThisThread(); }

// Numbers of the report's table for Linux signals 0..31.
constexpr int kReportNumbers[32] = {
    0,  1,  2,  3,  4,  5,  6,  10,  // 0..7: SIGBUS 7 -> 10
    8,  9,  30, 11, 31, 13, 14, 15,  // 8..15: SIGUSR1 10 -> 30, SIGUSR2 12 -> 31
    0,  20, 19, 17, 18, 21, 22, 16,  // 16..23: SIGSTKFLT none, CHLD, CONT, STOP, TSTP, URG
    24, 25, 26, 27, 28, 23, 0,  12,  // 24..31: IO 29 -> 23, PWR none, SYS 31 -> 12
};

// Sets ok only when the whole range is digits, so the directory entries . and .. are rejected.
int ParseDecimal(const char* p, const char* end, bool* ok) {
  int value = 0;
  bool any = false;
  while (p < end && *p >= '0' && *p <= '9') {
    // Keeps the next step within int: at most 100000000 * 10 + 9. The digits left over then make
    // ok false.
    if (value > 100000000) break;
    value = value * 10 + (*p - '0');
    ++p;
    any = true;
  }
  *ok = any && p == end;
  return value;
}

// ---- Thread capture --------------------------------------------------------

enum SlotState : int { kIdle = 0, kRequested, kWriting, kDone, kAbandoned };
constexpr size_t kMaxCaptureThreads = 1024;
// Answers go to these slots, never to the caller's array: a thread that
// answers after the requester gave up touches only this memory.
struct Slot {
  std::atomic<pid_t> tid{0};
  // The asked thread moves it from kRequested to kWriting to kDone, the requester from kRequested
  // to kAbandoned. Both leave kRequested by compare-exchange, so only one side wins. The
  // requester's own slot stays kIdle.
  std::atomic<int> state{kIdle};
  size_t count = 0;
  uint64_t frames[kMaxWalkAddresses];
};
Slot g_slots[kMaxCaptureThreads];
std::atomic<size_t> g_request_count{0};
std::atomic<int> g_capture_signal{0};
struct sigaction g_previous_capture_action;
bool g_capture_installed = false;

// Runs in the thread being asked and finds its slot by thread id; a thread without a slot records
// nothing.
void CaptureSignalHandler(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const size_t count = g_request_count.load(std::memory_order_acquire);
  const pid_t tid = CurrentTid();
  for (size_t i = 0; i < count && i < kMaxCaptureThreads; ++i) {
    Slot& slot = g_slots[i];
    if (slot.tid.load(std::memory_order_acquire) != tid) continue;
    // Walks into a local array first, so the slot is in kWriting only for a short copy. An answer
    // that comes after kAbandoned is dropped.
    uint64_t local[kMaxWalkAddresses];
    const size_t n = WalkContext(context, local, kMaxWalkAddresses);
    int expected = kRequested;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      memcpy(slot.frames, local, n * sizeof(uint64_t));
      slot.count = n;
      // The release store publishes count and frames to the requester's acquire load.
      slot.state.store(kDone, std::memory_order_release);
    }
    break;
  }
  errno = saved_errno;
}

int64_t MonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<int> g_debugger_override{-1};

}  // namespace

// ---- Alternate stacks -------------------------------------------------------

size_t AltStackSize() {
  const long minimum = sysconf(_SC_SIGSTKSZ);
  size_t size = 64 * 1024;
  if (minimum > 0 && static_cast<size_t>(minimum) > size) size = static_cast<size_t>(minimum);
  const size_t page = PageSize();
  // Rounds up to whole pages: 70000 bytes become 73728 with 4096-byte pages.
  return (size + page - 1) / page * page;
}

bool EnsureAltStackForThisThread() {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return false;
  // A stack that is already enabled is kept, whoever installed it.
  if (!(current.ss_flags & SS_DISABLE)) return true;
  const size_t page = PageSize();
  const size_t size = AltStackSize();
  void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The stack grows down: the guard page is the lowest one.
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, size + page);
    return false;
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, size + page);
    return false;
  }
  // An older mapping of this thread is released only after the kernel has taken the new stack.
  if (tls_alt_stack.mapping) munmap(tls_alt_stack.mapping, tls_alt_stack.mappingSize);
  tls_alt_stack.mapping = mapping;
  tls_alt_stack.mappingSize = size + page;
  tls_alt_stack.stack = stack.ss_sp;
  return true;
}

void SetAltStackOnThreadStart(bool enabled) {
  plat::SetThreadStartHook(enabled ? &StartHook : nullptr);
}

// ---- Numbering and classification -------------------------------------------

int ReportSignalNumber(int linuxSignal) {
  if (linuxSignal < 0 || linuxSignal >= 32) return 0;
  return kReportNumbers[linuxSignal];
}

// For SIGILL, SIGFPE and SIGTRAP only the type is set; code and subcode keep the values that out
// came with.
void ClassifySignal(const siginfo_t& info, Exception* out) {
  if (info.si_code <= 0) return;  // sent with kill, raise or tgkill
  const auto address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info.si_addr));
  switch (info.si_signo) {
    case SIGSEGV:
      out->type = 1;
      out->code = info.si_code == SEGV_MAPERR ? 1 : 2;
      out->subcode = address;
      out->classified = true;
      break;
    case SIGBUS:
      out->type = 1;
      out->code = 2;
      out->subcode = address;
      out->classified = true;
      break;
    case SIGILL: out->type = 2; out->classified = true; break;
    case SIGFPE: out->type = 3; out->classified = true; break;
    case SIGTRAP: out->type = 6; out->classified = true; break;
    default: break;
  }
}

// ---- Memory and frames -------------------------------------------------------

bool SafeRead(uintptr_t address, void* out, size_t size) {
  if (size == 0) return true;
  struct iovec local {out, size};
  struct iovec remote {reinterpret_cast<void*>(address), size};
  const ssize_t n = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
  return n == static_cast<ssize_t>(size);
}

// Each record is two words: the caller's frame pointer, then the return address. Frames need not
// ascend here, so the limits on records and addresses are what end a chain that loops.
size_t WalkFramePointers(uintptr_t ip, uintptr_t fp, uint64_t* out, size_t max) {
  if (max == 0) return 0;
  size_t n = 0;
  out[n++] = ip;
  size_t records = 0;
  while (records < kMaxFrameRecords && n < max && fp != 0) {
    uint64_t record[2];
    if (!SafeRead(fp, record, sizeof(record))) break;
    out[n++] = record[1];
    ++records;
    fp = static_cast<uintptr_t>(record[0]);
    // The ending address stays in out: records that return to A and then 0 give ip, A, 0.
    if (record[1] < 2) break;
  }
  return records == 0 ? 0 : n;
}

size_t WalkContext(const void* ucontext, uint64_t* out, size_t max) {
  if (!ucontext) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return WalkFramePointers(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]),
                           static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]), out, max);
#elif defined(__aarch64__)
  return WalkFramePointers(static_cast<uintptr_t>(uc->uc_mcontext.pc),
                           static_cast<uintptr_t>(uc->uc_mcontext.regs[29]), out, max);
#else
  (void)uc;
  (void)out;
  (void)max;
  return 0;
#endif
}

uintptr_t FindFrameRecord(uintptr_t from, uintptr_t end, CodeTest isCode) {
  // Frame records are taken to be word-aligned: 0x1001 becomes 0x1008.
  from = (from + 7) & ~uintptr_t{7};
  uint64_t chunk[64];
  // Steps by 63 of the 64 words, so the last word of one chunk is read again as the first of the
  // next and no pair is missed at the seam.
  for (uintptr_t base = from; base + 16 <= end; base += sizeof(chunk) - 8) {
    if (!SafeRead(base, chunk, sizeof(chunk))) return 0;
    for (size_t i = 0; i + 1 < 64 && base + i * 8 + 16 <= end; ++i) {
      const uintptr_t at = base + i * 8;
      const uint64_t caller = chunk[i];
      const uint64_t ret = chunk[i + 1];
      // The frame link must point up the stack, be aligned and lie below end; isCode runs last,
      // only on pairs that passed these tests.
      if (caller > at && caller < end && (caller & 7) == 0 && isCode(ret)) return at;
    }
  }
  return 0;
}

uintptr_t ContextStackPointer(const void* ucontext) {
  if (!ucontext) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

uintptr_t ContextInstructionPointer(const void* ucontext) {
  if (!ucontext) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Kept out of line so that __builtin_frame_address(0) is this function's own frame, whose return
// address lies in the caller. Skipped frames count towards max: max 51 and skip 1 give at most 50
// addresses.
__attribute__((noinline)) size_t CurrentBacktrace(uint64_t* out, size_t max, size_t skip) {
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  size_t taken = 0;
  size_t n = 0;
  while (taken < max && fp != 0) {
    uint64_t record[2];
    if (!SafeRead(fp, record, sizeof(record))) break;
    // Unlike in WalkFramePointers, the ending address is not stored.
    if (record[1] < 2) break;
    if (taken >= skip) out[n++] = record[1];
    ++taken;
    if (record[0] <= fp) break;  // frames go up the stack
    fp = static_cast<uintptr_t>(record[0]);
  }
  return n;
}

// ---- Threads -------------------------------------------------------------------

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Uses the raw system call, since opendir may allocate memory. Once out is full, further ids are
// read but dropped, so a result equal to max may be incomplete.
size_t ListThreads(pid_t* out, size_t max) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  alignas(8) char buffer[4096];
  size_t n = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    long pos = 0;
    while (pos < got) {
      // Follows the kernel's linux_dirent64 layout: the name starts at offset 19, and reclen, not
      // sizeof(Entry), leads to the next entry.
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + pos);
      if (entry->reclen == 0) break;
      const char* name = entry->name;
      const size_t length = strnlen(name, static_cast<size_t>(entry->reclen));
      bool ok = false;
      const int tid = ParseDecimal(name, name + length, &ok);
      if (ok && tid > 0 && n < max) out[n++] = tid;
      pos += entry->reclen;
    }
  }
  close(fd);
  return n;
}

void ReadThreadName(pid_t tid, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  char path[64];
  FixedText(path, sizeof(path)).Add("/proc/self/task/").AddInt(tid).Add("/comm");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[64];
  ssize_t got = read(fd, name, sizeof(name) - 1);
  close(fd);
  if (got <= 0) return;
  while (got > 0 && (name[got - 1] == '\n' || name[got - 1] == '\0')) --got;
  // Leaves room for the zero: worker with size 4 gives wor.
  const size_t length = static_cast<size_t>(got) < size - 1 ? static_cast<size_t>(got) : size - 1;
  memcpy(out, name, length);
  out[length] = '\0';
}

// While a handler is installed, a further call keeps the first signal and ignores signo. The
// installed flag is a plain bool, so installing and uninstalling must not run at the same time in
// two threads.
bool InstallThreadCapture(int signo) {
  if (signo <= 0) signo = SIGRTMIN + 5;
  if (g_capture_installed) return true;
  struct sigaction action {};
  action.sa_sigaction = &CaptureSignalHandler;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK uses the thread's alternate stack if it has one; SA_RESTART resumes many of the
  // system calls that the capture interrupts.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  if (sigaction(signo, &action, &g_previous_capture_action) != 0) return false;
  // Published after sigaction, so CaptureThreads does not send a signal whose default action would
  // still end the process.
  g_capture_signal.store(signo, std::memory_order_release);
  g_capture_installed = true;
  return true;
}

void UninstallThreadCapture() {
  if (!g_capture_installed) return;
  struct sigaction restore = g_previous_capture_action;
  // A thread that answers late must not be ended by the default action.
  if (!(restore.sa_flags & SA_SIGINFO) && restore.sa_handler == SIG_DFL) restore.sa_handler = SIG_IGN;
  sigaction(g_capture_signal.load(), &restore, nullptr);
  g_capture_signal.store(0, std::memory_order_release);
  g_capture_installed = false;
}

std::atomic<int> g_thread_wait_ms{kThreadWaitMs};

// A value of 0 or less restores the default.
void SetThreadWaitMs(int ms) { g_thread_wait_ms.store(ms > 0 ? ms : kThreadWaitMs); }
int ThreadWaitMs() { return g_thread_wait_ms.load(std::memory_order_relaxed); }

int ThreadCaptureSignal() { return g_capture_signal.load(std::memory_order_acquire); }

void CaptureThreads(ThreadFrames* threads, size_t n, size_t selfSkip) {
  const pid_t self = CurrentTid();
  const pid_t pid = getpid();
  const int signo = ThreadCaptureSignal();
  for (size_t i = 0; i < n; ++i) {
    threads[i].count = 0;
    threads[i].error = 0;
  }
  const size_t asked = n < kMaxCaptureThreads ? n : kMaxCaptureThreads;
  // Closes the slots to handlers that start now, such as one answering an earlier request, before
  // they are rewritten.
  g_request_count.store(0, std::memory_order_release);
  for (size_t i = 0; i < asked; ++i) {
    g_slots[i].state.store(threads[i].tid == self ? kIdle : kRequested, std::memory_order_relaxed);
    g_slots[i].count = 0;
    // The tid is stored last: a handler that matches the new value sees the new state as well.
    g_slots[i].tid.store(threads[i].tid, std::memory_order_release);
  }
  g_request_count.store(asked, std::memory_order_release);
  for (size_t i = 0; i < n; ++i) {
    // Tested before the limit, so the calling thread gets its frames even at index 1024 or above.
    if (threads[i].tid == self) {
      // One more frame is skipped, the one whose return address lies in this function.
      threads[i].count = CurrentBacktrace(threads[i].frames, kMaxWalkAddresses, selfSkip + 1);
      continue;
    }
    if (i >= asked) {
      threads[i].error = kThreadTimeoutError;
      continue;
    }
    // A signo of 0 means that no handler is installed, and tgkill fails for a thread that has
    // exited; either way the slot is abandoned at once instead of waited for.
    const bool sent = signo > 0 && syscall(SYS_tgkill, pid, threads[i].tid, signo) == 0;
    int expected = kRequested;
    if (!sent && g_slots[i].state.compare_exchange_strong(expected, kAbandoned))
      threads[i].error = kThreadTimeoutError;
  }
  const int64_t deadline = MonotonicNanos() + int64_t{ThreadWaitMs()} * 1000000;
  for (;;) {
    bool pending = false;
    for (size_t i = 0; i < asked && !pending; ++i) {
      const int state = g_slots[i].state.load(std::memory_order_acquire);
      pending = state == kRequested || state == kWriting;
    }
    if (!pending || MonotonicNanos() >= deadline) break;
    struct timespec pause {0, 200000};
    nanosleep(&pause, nullptr);
  }
  for (size_t i = 0; i < asked; ++i) {
    if (threads[i].tid == self) continue;
    int expected = kRequested;
    // On failure the exchange writes the state it found into expected, which the steps below rely
    // on.
    if (g_slots[i].state.compare_exchange_strong(expected, kAbandoned)) {
      threads[i].error = kThreadTimeoutError;
      continue;
    }
    // A thread caught in the middle of its copy finishes it quickly.
    for (int spins = 0; spins < 1000 && expected == kWriting; ++spins) {
      struct timespec pause {0, 10000};
      nanosleep(&pause, nullptr);
      expected = g_slots[i].state.load(std::memory_order_acquire);
    }
    if (expected == kDone) {
      threads[i].count = g_slots[i].count;
      memcpy(threads[i].frames, g_slots[i].frames, g_slots[i].count * sizeof(uint64_t));
    } else if (threads[i].error == 0) {
      threads[i].error = kThreadTimeoutError;
    }
  }
}

// ---- Debugger ----------------------------------------------------------------------

bool IsDebuggerAttached() {
  const int forced = g_debugger_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  size_t length = 0;
  for (;;) {
    const ssize_t got = read(fd, text + length, sizeof(text) - 1 - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    if (length >= sizeof(text) - 1) break;
  }
  close(fd);
  text[length] = '\0';
  static const char kKey[] = "TracerPid:";
  const char* at = strstr(text, kKey);
  if (!at) return false;
  at += sizeof(kKey) - 1;
  while (*at == ' ' || *at == '\t') ++at;
  // The kernel prints the id without leading zeros, so a first digit of 1 to 9 means a tracer and
  // 0 means none.
  return *at >= '1' && *at <= '9';
}

void SetDebuggerAttachedForTesting(int value) {
  g_debugger_override.store(value, std::memory_order_relaxed);
}

// ---- Signal-safe text -------------------------------------------------------------

FixedText& FixedText::Add(const char* text, size_t length) {
  if (cap_ == 0) return *this;
  // The test on len_ + 1 keeps a byte for the zero: a capacity of 4 stores abc from abcdef.
  for (size_t i = 0; i < length && len_ + 1 < cap_; ++i) buf_[len_++] = text[i];
  buf_[len_] = '\0';
  return *this;
}

FixedText& FixedText::Add(const char* text) { return Add(text ? text : "", text ? strlen(text) : 0); }

FixedText& FixedText::AddUnsigned(uint64_t value) {
  char digits[24];
  size_t n = 0;
  // Runs at least once, so 0 gives one digit. Digits come out lowest first and are turned round
  // below; the largest value has 20.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char ordered[24];
  for (size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
  return Add(ordered, n);
}

FixedText& FixedText::AddInt(int64_t value) {
  if (value < 0) {
    Add("-", 1);
    // Negates as unsigned, because the negative of INT64_MIN does not fit int64_t.
    return AddUnsigned(static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
  }
  return AddUnsigned(static_cast<uint64_t>(value));
}

// Pads with zeros to minDigits, at most 16, and does not shorten longer values: 0x1f with 4 gives
// 001f.
FixedText& FixedText::AddHex(uint64_t value, int minDigits) {
  static const char kDigits[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n < minDigits && n < 16) digits[n++] = '0';
  char ordered[16];
  for (int i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
  return Add(ordered, static_cast<size_t>(n));
}

}  // namespace plat::crash
