/*
 * Checks the crash code piece by piece: signal numbers and classification, guarded memory reads,
 * frame-pointer walks, capture of other threads, alternate signal stacks, the debugger override
 * and fixed-buffer text. Most tests hand a function crafted input and compare the result. The
 * thread tests start a NamedThread, which publishes its id before its constructor returns, and
 * then list, name or capture it. Capture tests install the capture first and uninstall it last.
 * The capture wait, the alternate-stack hook and the debugger override outlive a call, so a test
 * that changes one sets it again before it ends.
 */
#include "platform/crash/crash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/thread/thread.h"

namespace plat::crash {
namespace {

// Report numbers differ from Linux ones. On x86 Linux SIGBUS is 7 and SIGUSR1 is 10, while a
// report's 10 means SIGBUS and SIGUSR1 becomes 30, so a raw number passed through would name the
// wrong signal. The inputs 0, 32 and -1 have no report number and give 0.
TEST(CrashNumbering, MapsLinuxSignalsToReportNumbers) {
  const struct {
    int linux_number;
    int report;
  } cases[] = {{SIGABRT, 6}, {SIGBUS, 10}, {SIGFPE, 8},  {SIGILL, 4}, {SIGPIPE, 13},
               {SIGSEGV, 11}, {SIGSYS, 12}, {SIGTRAP, 5}, {0, 0},      {32, 0},
               {-1, 0},       {SIGUSR1, 30}, {SIGCHLD, 20}, {SIGSTOP, 17}, {SIGIO, 23}};
  for (const auto& c : cases)
    EXPECT_EQ(ReportSignalNumber(c.linux_number), c.report) << "signal " << c.linux_number;
}

// The code tells faults of one signal apart: SEGV_MAPERR gives exception code 1 and SEGV_ACCERR
// gives 2, both under type 1.
TEST(CrashClassifier, KernelFaultsGetExceptionTypes) {
  const struct {
    int signo;
    int code;
    int32_t type;
    int64_t exc_code;
    bool has_address;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 1, 1, true}, {SIGSEGV, SEGV_ACCERR, 1, 2, true},
      {SIGBUS, BUS_ADRERR, 1, 2, true},   {SIGILL, ILL_ILLOPN, 2, 0, false},
      {SIGFPE, FPE_INTDIV, 3, 0, false},  {SIGTRAP, 0x80, 6, 0, false},
      {SIGABRT, 1, 10, 0, false},         {SIGSYS, 1, 10, 0, false},
      {SIGPIPE, 1, 10, 0, false},
  };
  for (const auto& c : cases) {
    siginfo_t info{};
    info.si_signo = c.signo;
    info.si_code = c.code;
    // Every row gets an address, so the rows without has_address prove that the classifier leaves
    // it out of subcode instead of finding none.
    info.si_addr = reinterpret_cast<void*>(0x1234);
    Exception e;
    ClassifySignal(info, &e);
    EXPECT_EQ(e.type, c.type) << c.signo << "/" << c.code;
    EXPECT_EQ(e.code, c.exc_code) << c.signo;
    EXPECT_EQ(e.subcode, c.has_address ? 0x1234 : 0) << c.signo;
  }
}

// A SIGSEGV sent by kill, tgkill or sigqueue is no memory fault, so it must get type 10, as
// SIGABRT does, and not the type 1 of a real one.
TEST(CrashClassifier, SentSignalsStayCrash) {
  for (int code : {SI_USER, SI_TKILL, SI_QUEUE}) {
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = code;
    Exception e;
    ClassifySignal(info, &e);
    EXPECT_EQ(e.type, 10);
    EXPECT_FALSE(e.classified);
  }
}

TEST(CrashSafeRead, UnmappedMemoryFailsWithoutFault) {
  const long page = sysconf(_SC_PAGESIZE);
  // The page is mapped with no access rights, so a plain load from it would raise SIGSEGV and end
  // the test run.
  void* mapping = mmap(nullptr, static_cast<size_t>(page), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  uint64_t out = 0;
  EXPECT_FALSE(SafeRead(reinterpret_cast<uintptr_t>(mapping), &out, sizeof(out)));
  EXPECT_FALSE(SafeRead(8, &out, sizeof(out)));
  munmap(mapping, static_cast<size_t>(page));
  const uint64_t value = 0x1122334455667788ULL;
  // The same call with a readable address must succeed, which shows that the earlier failures came
  // from the addresses.
  EXPECT_TRUE(SafeRead(reinterpret_cast<uintptr_t>(&value), &out, sizeof(out)));
  EXPECT_EQ(out, value);
}

// Carries the walk's result out of the deepest Recurse call, whose return value is already used
// for the depth.
size_t g_walk_count = 0;

// Builds a chain of real stack frames, one per level, and walks it from the innermost. Inlining
// would merge levels and shorten the chain.
__attribute__((noinline)) int Recurse(int depth) {
  if (depth == 0) {
    uint64_t out[kMaxWalkAddresses + 8];
    g_walk_count = WalkFramePointers(reinterpret_cast<uintptr_t>(&Recurse),
                                     reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), out,
                                     kMaxWalkAddresses);
    return 0;
  }
  const int r = Recurse(depth - 1);
  // Work after the call keeps it from becoming a tail call, which would reuse one frame for every
  // level.
  asm volatile("" ::: "memory");
  return r + 1;
}

TEST(CrashFrameWalk, DeepChainStopsAtFiftyRecords) {
  // Depths 60 down to 0 give 61 nested frames. The chain must stay longer than kMaxWalkAddresses,
  // or the walk would end by itself and the cap would go untested.
  Recurse(60);
  EXPECT_EQ(g_walk_count, kMaxWalkAddresses);
}

TEST(CrashFrameWalk, CraftedRecords) {
  // A record whose return address is 0 ends the walk after it.
  uint64_t stack[4] = {0, 0, 0, 0};
  uint64_t out[kMaxWalkAddresses];
  // Each record is a saved frame pointer followed by a return address. Here both are 0, so the
  // output is the instruction pointer 0x1000 and then the 0.
  EXPECT_EQ(WalkFramePointers(0x1000, reinterpret_cast<uintptr_t>(stack), out, kMaxWalkAddresses),
            2u);
  EXPECT_EQ(out[0], 0x1000u);
  EXPECT_EQ(out[1], 0u);
  // Frame pointer 0 or unmapped: nothing, not even the instruction pointer.
  EXPECT_EQ(WalkFramePointers(0x1000, 0, out, kMaxWalkAddresses), 0u);
  // Address 16 is not null but cannot be read, so this covers a failed read, not the null check.
  EXPECT_EQ(WalkFramePointers(0x1000, 16, out, kMaxWalkAddresses), 0u);
  // Two linked records, the second returning 1.
  uint64_t second[2] = {0, 1};
  // The walk gives 0x1000, then 0x2000 from this record, then 1 from the second, whose null link
  // leaves nothing to follow: three addresses.
  uint64_t first[2] = {reinterpret_cast<uint64_t>(second), 0x2000};
  ASSERT_EQ(WalkFramePointers(0x1000, reinterpret_cast<uintptr_t>(first), out, kMaxWalkAddresses),
            3u);
  EXPECT_EQ(out[1], 0x2000u);
  EXPECT_EQ(out[2], 1u);
}

TEST(CrashFrameWalk, CurrentBacktraceSkips) {
  uint64_t out[kMaxCurrentFrames];
  const size_t all = CurrentBacktrace(out, kMaxCurrentFrames, 0);
  ASSERT_GE(all, 1u);
  // Both calls come from the same function and so see the same depth. Skipping one frame must
  // therefore lose exactly one entry.
  const size_t fewer = CurrentBacktrace(out, kMaxCurrentFrames, 1);
  EXPECT_EQ(fewer + 1, all);
  EXPECT_EQ(CurrentBacktrace(out, kMaxCurrentFrames, kMaxCurrentFrames), 0u);
}

// A live thread for the tests to inspect. The thread keeps a pointer to this object, so the
// destructor must join it before the members go away.
struct NamedThread {
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread thread;
  explicit NamedThread(const char* name, bool block_all = false) {
    thread = std::thread([this, name, block_all] {
      // Signals are blocked before ready is set, so the thread cannot answer a capture signal at
      // any time the test can see it.
      if (block_all) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      plat::SetCurrentThreadName(name);
      tid = CurrentTid();
      // Set last: once the constructor sees it, the name and tid are in place.
      ready = true;
      while (!stop.load()) {
        struct timespec pause {0, 1000000};
        nanosleep(&pause, nullptr);
      }
    });
    while (!ready.load()) std::this_thread::yield();
  }
  ~NamedThread() {
    // Must come before the join, since the thread loops until it sees stop. It looks about once a
    // millisecond.
    stop = true;
    thread.join();
  }
};

TEST(CrashThreads, ListsAndNamesThreads) {
  NamedThread worker("crash_list_worker");
  pid_t tids[256];
  const size_t n = ListThreads(tids, 256);
  ASSERT_GE(n, 2u);
  EXPECT_NE(std::find(tids, tids + n, CurrentTid()), tids + n);
  EXPECT_NE(std::find(tids, tids + n, worker.tid.load()), tids + n);
  char name[32];
  ReadThreadName(worker.tid, name, sizeof(name));
  EXPECT_STREQ(name, "crash_list_work");  // the kernel keeps 15 bytes
  // This id is above the largest Linux allows, so no such thread exists. The buffer still holds
  // the previous name, which must be cleared.
  ReadThreadName(999999999, name, sizeof(name));
  EXPECT_STREQ(name, "");
}

TEST(CrashThreads, CapturesOtherThreads) {
  ASSERT_TRUE(InstallThreadCapture());
  SetThreadWaitMs(5000);  // an answer may wait for a busy machine's scheduler
  NamedThread answering("crash_answer");
  ThreadFrames threads[2];
  // Slot 0 is the calling thread and slot 1 another one, so one call covers both ways of capture.
  threads[0].tid = CurrentTid();
  threads[1].tid = answering.tid;
  CaptureThreads(threads, 2, 0);
  // Put back before the checks: a wait of 5000 ms left in place would break the one-second limit
  // in the timeout test.
  SetThreadWaitMs(kThreadWaitMs);
  EXPECT_EQ(threads[0].error, 0);
  EXPECT_GT(threads[0].count, 0u);
  EXPECT_EQ(threads[1].error, 0);
  EXPECT_GT(threads[1].count, 1u);
  UninstallThreadCapture();
}

// The elapsed time is bounded on both sides: the capture must wait the full kThreadWaitMs for the
// silent thread, yet give up within a second. The caller's own frames must still arrive without an
// error.
TEST(CrashThreads, BlockedThreadTimesOutAfterTheWait) {
  ASSERT_TRUE(InstallThreadCapture());
  NamedThread deaf("crash_deaf", /*block_all=*/true);
  ThreadFrames threads[2];
  threads[0].tid = CurrentTid();
  threads[1].tid = deaf.tid;
  const auto start = std::chrono::steady_clock::now();
  CaptureThreads(threads, 2, 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(kThreadWaitMs));
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_EQ(threads[0].error, 0);
  EXPECT_EQ(threads[1].error, kThreadTimeoutError);
  EXPECT_EQ(threads[1].count, 0u);
  // The blocked thread's pending signal is dropped when it exits.
  UninstallThreadCapture();
}

TEST(CrashAltStack, ThreadsGetStacksWhenEnabled) {
  EXPECT_GE(AltStackSize(), 64u * 1024);
  // -1 means the probe has not run, 0 that the thread has no alternate stack, and 1 that it has
  // one of at least 64 KiB.
  std::atomic<int> with_hook{-1};
  std::atomic<int> without_hook{-1};
  auto probe = [](std::atomic<int>* out) {
    plat::SetCurrentThreadName("crash_alt_probe");
    stack_t s;
    // A null first argument only queries the current stack and changes nothing.
    sigaltstack(nullptr, &s);
    *out = (s.ss_flags & SS_DISABLE) ? 0 : static_cast<int>(s.ss_size >= 64 * 1024);
  };
  SetAltStackOnThreadStart(true);
  std::thread(probe, &with_hook).join();
  SetAltStackOnThreadStart(false);
  std::thread(probe, &without_hook).join();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's runtime gives every thread a smaller stack of its own,
  // which the hook keeps.
  EXPECT_NE(with_hook.load(), -1);
#else
  EXPECT_EQ(with_hook.load(), 1);
  EXPECT_EQ(without_hook.load(), 0);
#endif
  // A fresh thread starts without a stack from the hook, now off. The second call must keep the
  // first stack, so both queries give the same address.
  std::thread([] {
    EXPECT_TRUE(EnsureAltStackForThisThread());
    stack_t first;
    sigaltstack(nullptr, &first);
    EXPECT_TRUE(EnsureAltStackForThisThread());
    stack_t second;
    sigaltstack(nullptr, &second);
    EXPECT_EQ(first.ss_sp, second.ss_sp);
  }).join();
}

// Forces each answer in turn, whatever is true of the process, and ends with -1 so that neither
// stays forced for later tests.
TEST(CrashDebugger, OverrideWins) {
  SetDebuggerAttachedForTesting(1);
  EXPECT_TRUE(IsDebuggerAttached());
  SetDebuggerAttachedForTesting(0);
  EXPECT_FALSE(IsDebuggerAttached());
  SetDebuggerAttachedForTesting(-1);
}

TEST(CrashFixedText, FormatsIntegersAndCuts) {
  char buf[64];
  FixedText t(buf, sizeof(buf));
  // The second argument of AddHex is the least number of digits, so 0xab is padded to 00ab.
  t.Add("n=").AddInt(-42).Add(" u=").AddUnsigned(18446744073709551615ULL).Add(" h=0x").AddHex(
      0xab, 4);
  EXPECT_STREQ(buf, "n=-42 u=18446744073709551615 h=0x00ab");
  char small[5];
  // Five bytes hold four characters and the terminator, so the text is cut after "abcd".
  FixedText(small, sizeof(small)).Add("abcdefgh");
  EXPECT_STREQ(small, "abcd");
  // INT64_MIN has no positive counterpart in int64_t, so formatting it by plain negation would
  // overflow.
  FixedText(buf, sizeof(buf)).AddInt(INT64_MIN);
  EXPECT_STREQ(buf, "-9223372036854775808");
}

}  // namespace
}  // namespace plat::crash
