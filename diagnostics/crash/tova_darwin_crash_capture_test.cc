/*
 * Tests crash capture in two ways: child processes that really crash, and in-process checks of
 * installation, claiming and frame collection. RunChild starts the child program with a directory
 * and a crash kind, and the tests judge it by its wait status, its pipe output and the record file
 * named after its pid. The in-process installation tests share one process-wide capture, so their
 * fixture plants known host handlers, and its teardown uninstalls the capture before putting the
 * original ones back. Sanitizer builds skip or relax the cases their runtime changes.
 */
#include "diagnostics/crash/tova_darwin_crash_capture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"
#include "diagnostics/crash/tova_mach_exception_capture.h"
#include "diagnostics/crash/tova_new_error_capture.h"
#include "diagnostics/crash/tova_nsexception_capture.h"
#include "diagnostics/crash/tova_signal_interrupt_capture.h"
#include "platform/crash/crash.h"
#include "platform/thread/thread.h"

// POSIX leaves this declaration to the program; ChildEnvironment copies the list from it.
extern char** environ;

namespace avbase::crash {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under either sanitizer; it skips the crash kinds that depend on how operator new fails.
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's abort() interceptor keeps no frame pointer, so a walk
// from SIGABRT stops short of the fixture's callers; and it holds a signal
// sent to another thread until that thread enters its runtime, which a
// thread spinning in the uninstrumented fixture never does.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

using Clock = std::chrono::steady_clock;

// What the parent learns about one child. status is the raw waitpid value and has to be read
// through the W macros.
struct ChildResult {
  pid_t pid = 0;
  int status = 0;
  Clock::duration elapsed{};
  std::string markers;  // bytes the child wrote to its pipe
  // WTERMSIG has a meaning only when WIFSIGNALED holds, so the order of the two tests matters.
  bool signaled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Copies this process's environment but merges the sanitizer options into a single ASAN_OPTIONS
// entry, so the child does not receive two.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    // 13 is the length of "ASAN_OPTIONS=", so only the variable's name is compared.
    if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      asan = *e;
      continue;
    }
    env.push_back(*e);
  }
  // Inherited options need a colon before more are added: "ASAN_OPTIONS=verbosity=1" gets one,
  // while the bare "ASAN_OPTIONS=" does not.
  if (asan.back() != '=') asan += ":";
  // Turns off AddressSanitizer's own signal handlers, which would otherwise take the crash before
  // the capture does. These options come last so that they override inherited ones.
  asan += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
          "allocator_may_return_null=1:detect_leaks=0";
  env.push_back(asan);
  return env;
}

// Starts the child program and waits for it, measuring from its start.
ChildResult RunChild(const std::string& dir, const std::string& kind, bool pipe_markers = false,
                     int thread_wait_ms = 0) {
  // The pipe is created only on request; the -1 values are never used otherwise.
  int fds[2] = {-1, -1};
  if (pipe_markers && pipe(fds) != 0) ADD_FAILURE() << "pipe";
  // The child gets the directory, the kind and, when markers are wanted, the number of the pipe's
  // write end, which it inherits.
  std::vector<std::string> args = {LUMEN_CRASH_CAPTURE_CHILD, dir, kind};
  if (pipe_markers) args.push_back(std::to_string(fds[1]));
  // Holds pointers into args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  // Added before the envp pointers are taken, because growing env could move its strings.
  if (thread_wait_ms > 0) env.push_back("LUMEN_CRASH_THREAD_WAIT_MS=" + std::to_string(thread_wait_ms));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildResult result;
  const auto start = Clock::now();
  // posix_spawn returns an error number rather than -1, hence the comparison with 0.
  if (posix_spawn(&result.pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "spawn";
    return result;
  }
  // The parent's copy of the write end has to be closed, or the read loop below would wait forever
  // for end of file.
  if (pipe_markers) close(fds[1]);
  // The pipe is read only after the child has ended, so its output must fit in the pipe's buffer;
  // the callers expect two bytes.
  waitpid(result.pid, &result.status, 0);
  result.elapsed = Clock::now() - start;
  if (pipe_markers) {
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) result.markers.append(buf, static_cast<size_t>(n));
    close(fds[0]);
  }
  return result;
}

// Builds the name the child's CrashRecordPath gives, so it needs the child's pid and not the
// test's own.
std::string RecordFile(const std::string& dir, pid_t pid) {
  return dir + "/" + kCrashRecordPrefix + std::to_string(pid);
}

// Leaves out the two dot entries. A directory that cannot be opened gives an empty list, just like
// an empty one.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// ---- Crash kinds, each in a child ---------------------------------------------------

struct CrashKind {
  // Passed to the child as its argument and also used, with dashes replaced, as the test's name.
  const char* kind;
  int signal;  // 0: the child exits 0
  // Whether a record file must exist afterwards; false demands that the directory stays empty.
  bool record;
  int32_t crashType;
  int32_t exceptionType;  // -1: not checked
  int64_t code;           // -1: not checked
  int64_t subcode;        // -1: not checked
  // Set for kinds that need the standard operator new behaviour on failure.
  bool sanitizerSkips;
};

// One row per crash kind. "divide" and "raise-fpe" both die of SIGFPE but expect exception types 3
// and 10, so the classification must tell a real arithmetic fault from a signal that was merely
// raised. "own-null-write" crashes without a record, the case where no filter module is in the
// frames.
const CrashKind kKinds[] = {
    {"null-write", SIGSEGV, true, 0, 1, 11, SEGV_MAPERR, false},
    {"abort", SIGABRT, true, 0, 10, 6, -1, false},
    {"bus", SIGBUS, true, 0, 1, 10, -1, false},
    {"divide", SIGFPE, true, 0, 3, 8, FPE_INTDIV, false},
    {"trap", SIGILL, true, 0, 2, 4, -1, false},
    {"int3", SIGTRAP, true, 0, 6, 5, -1, false},
    {"raise-fpe", SIGFPE, true, 0, 10, 8, -1, false},
    {"recursion", SIGSEGV, true, 0, 1, 11, -1, false},
    {"throw", SIGABRT, true, 2, -1, -1, -1, false},
    {"huge-new", SIGABRT, true, 1, -1, -1, -1, true},
    {"huge-new-caught", SIGSEGV, true, 0, 1, 11, -1, true},
    // Nothing left to allocate on that thread, not even its first
    // thread-exit destructor.
    {"thread-out-of-memory", SIGABRT, true, 1, -1, -1, -1, true},
    {"own-null-write", SIGSEGV, false, 0, -1, -1, -1, false},
    {"pipe", 0, false, 0, -1, -1, -1, false},
};

class CrashCaptureKinds : public ::testing::TestWithParam<CrashKind> {};

TEST_P(CrashCaptureKinds, ChildEndsAndRecords) {
  const CrashKind& k = GetParam();
  if (k.sanitizerSkips && kSanitizedAllocator)
    GTEST_SKIP() << "the sanitizer's operator new exits on failure instead of calling the "
                    "new-handler or throwing std::bad_alloc";
  testing::TempDir dir;
  const ChildResult child = RunChild(dir.path(), k.kind);
  // A kind with signal 0 must survive and exit normally.
  if (k.signal == 0) {
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  } else {
    // The child must still die of the original signal, so recording may not swallow the crash or
    // change how it ends.
    ASSERT_TRUE(child.signaled(k.signal)) << k.kind << " status " << child.status;
  }
  CrashRecord record;
  // The result is compared rather than asserted true, because for some kinds a missing record is
  // the right outcome.
  const bool read = ReadCrashRecordFile(RecordFile(dir.path(), child.pid), &record);
  ASSERT_EQ(read, k.record) << k.kind;
  // Checked for every kind: a temporary file left behind would mean the rename or the cleanup did
  // not happen.
  for (const std::string& name : DirectoryEntries(dir.path()))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  if (!k.record) {
    EXPECT_TRUE(DirectoryEntries(dir.path()).empty());
    return;
  }
  EXPECT_EQ(record.crashType, k.crashType) << k.kind;
  EXPECT_EQ(record.crashModule, "lumen_crash_fixture");
  // The -1 rows skip these checks; the table uses them where it fixes no value.
  if (k.exceptionType >= 0) {
    EXPECT_EQ(record.exceptionType, k.exceptionType) << k.kind;
  }
  if (k.code >= 0) {
    EXPECT_EQ(record.exceptionCode, k.code) << k.kind;
  }
  if (k.subcode >= 0) {
    EXPECT_EQ(record.exceptionSubcode, k.subcode) << k.kind;
  }
  EXPECT_FALSE(record.frames.empty());
  // Symbols are resolved here in the parent, from the image table stored in the record.
  const std::vector<std::string> lines = SymbolizeRecordAddresses(record.context, record.frames);
  const bool in_fixture = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("fixture_b") != std::string::npos;
  });
  // Unbounded recursion fills every frame with the recursing function.
  if (std::string(k.kind) != "recursion" && !(kThreadSanitizer && k.signal == SIGABRT)) {
    EXPECT_TRUE(in_fixture) << k.kind << ::testing::PrintToString(lines);
  }
  if (std::string(k.kind) == "throw") {
    EXPECT_NE(record.applicationText.find("std::runtime_error"), std::string::npos);
    EXPECT_NE(record.applicationText.find("'boom'"), std::string::npos);
    // rfind with position 0 tests for a prefix: the header must open the text, not merely occur in
    // it.
    EXPECT_EQ(record.applicationText.rfind("Application Specific Information:\n", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, CrashCaptureKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<CrashKind>& info) {
                           std::string name = info.param.kind;
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "null-write" becomes "null_write".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The space before the symbol and the " + " after it force a whole-name match, so fixture_a does
// not match fixture_ab. A missing symbol gives lines.size(), which callers use as "not found".
size_t IndexOfLine(const std::vector<std::string>& lines, const char* symbol) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(std::string(" ") + symbol + " + ") != std::string::npos) return i;
  }
  return lines.size();
}

// A caught failure straight from the program, then one nothing catches
// through fixture_a -> fixture_b -> fixture_c: the record has the frames of
// the second.
TEST(CrashCaptureRecord, UncaughtAllocationFailureAfterACaughtOne) {
  if (kSanitizedAllocator)
    GTEST_SKIP() << "the sanitizer's operator new exits on failure instead of calling the "
                    "new-handler or throwing std::bad_alloc";
  testing::TempDir dir;
  const ChildResult child = RunChild(dir.path(), "huge-new-twice");
  ASSERT_TRUE(child.signaled(SIGABRT)) << child.status;
  CrashRecord record;
  ASSERT_TRUE(ReadCrashRecordFile(RecordFile(dir.path(), child.pid), &record));
  EXPECT_EQ(record.crashType, kCrashTypeNewError);
  const std::vector<std::string> lines = SymbolizeRecordAddresses(record.context, record.frames);
  // The walk through operator new may lose fixture_c's own frame.
  const size_t b = IndexOfLine(lines, "fixture_b");
  const size_t a = IndexOfLine(lines, "fixture_a");
  // Asserting the outermost function is enough: a missing fixture_b would have index lines.size()
  // and fail the comparison below.
  ASSERT_LT(a, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_LT(b, a) << ::testing::PrintToString(lines);
}

TEST(CrashCaptureRecord, NullWriteRecordContent) {
  testing::TempDir dir;
  // Every helper answers, however long a busy machine makes it wait.
  const ChildResult child = RunChild(dir.path(), "null-write", false, 3000);
  ASSERT_TRUE(child.signaled(SIGSEGV));
  CrashRecord record;
  ASSERT_TRUE(ReadCrashRecordFile(RecordFile(dir.path(), child.pid), &record));

  // Offline symbols: fixture_c, fixture_b, fixture_a, innermost first.
  const std::vector<std::string> lines = SymbolizeRecordAddresses(record.context, record.frames);
  const size_t c = IndexOfLine(lines, "fixture_c");
  const size_t b = IndexOfLine(lines, "fixture_b");
  const size_t a = IndexOfLine(lines, "fixture_a");
  // Only fixture_a is checked for presence; the two comparisons then imply that fixture_b and
  // fixture_c were found as well.
  ASSERT_LT(a, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);

  // Threads: the helpers by their full names, one of them in the fixture.
  ASSERT_LT(record.crashedIndex, record.threads.size());
  // On Linux the main thread's tid equals the pid, so this says that the main thread crashed.
  EXPECT_EQ(record.threads[record.crashedIndex].tid, child.pid);
  std::map<std::string, const CrashRecordThread*> by_name;
  for (const auto& t : record.threads) by_name[t.name] = &t;
  // These names are longer than the 15 characters the Linux kernel keeps. Cut short, the two idle
  // helpers would both read "crash_helper_id", so finding them proves that the full names from the
  // snapshot were used.
  for (const char* name :
       {"crash_helper_idle_one", "crash_helper_idle_two", "crash_helper_in_fixture"})
    ASSERT_TRUE(by_name.count(name)) << name;
  const CrashRecordThread& spinning = *by_name["crash_helper_in_fixture"];
  // Under ThreadSanitizer the spinning thread may not answer, so its frames are not checked there.
  if (!kThreadSanitizer) {
    EXPECT_EQ(spinning.error, "");
    const std::vector<std::string> spin_lines =
        SymbolizeRecordAddresses(record.context, spinning.frames);
    // Innermost first: fixture_c must come before its caller. The next check proves that fixture_a
    // is there at all.
    EXPECT_LT(IndexOfLine(spin_lines, "fixture_c"), IndexOfLine(spin_lines, "fixture_a"))
        << ::testing::PrintToString(spin_lines);
    EXPECT_LT(IndexOfLine(spin_lines, "fixture_a"), spin_lines.size());
  }

  // The image table names the fixture library with its build id.
  const auto image = std::find_if(record.context.images.begin(), record.context.images.end(),
                                  [](const DarwinCrashInfo::BinaryImageInfo& i) {
                                    return i.name == "liblumen_crash_fixture.so";
                                  });
  ASSERT_NE(image, record.context.images.end());
  // A 20-byte build id written as hexadecimal has 40 digits.
  EXPECT_EQ(image->uuid.size(), 40u);

  // The context is the provider's.
  testing::ModuleProvider provider(dir.path());
  EXPECT_EQ(record.context.filterModules, provider.GetFilterModules());
  const auto business = provider.GetBusinessInfo();
  EXPECT_EQ(record.context.businessInfo, TextPairs(business.begin(), business.end()));
  EXPECT_EQ(record.context.sdkInfo.appId, provider.GetSDKInfo().appId);
  // The recorded field is compared with the computed version, which shows that UpdateCrashContext
  // filled it in before serializing.
  EXPECT_EQ(record.context.sdkInfo.uploadVersion, provider.GetSDKInfo().getUploadVersion());
  EXPECT_EQ(record.context.config.crashDir, dir.path());
  EXPECT_EQ(record.context.launchTime, provider.GetLaunchTime());
  ASSERT_FALSE(record.logLines.empty());
  // Only the start of the line is compared, spelled exactly as it is logged; the rest may vary.
  EXPECT_EQ(record.logLines[0].rfind("DarwinCrashHandler::singal happend, signal = 11", 0), 0u);
}

TEST(CrashCaptureChaining, SavedHandlersRunOnceInTheirForm) {
  // The two kinds cover a saved handler with three arguments and one with a single argument.
  for (const char* kind : {"chain3", "chain1"}) {
    testing::TempDir dir;
    // The child reports through the pipe: the first byte names the form of the handler that ran,
    // and R follows once the restored actions have been checked.
    const ChildResult child = RunChild(dir.path(), kind, /*pipe_markers=*/true);
    EXPECT_TRUE(child.signaled(SIGSEGV)) << kind;
    // The saved handler ran once, then the other signals had their saved
    // actions again.
    EXPECT_EQ(child.markers, std::string(kind) == "chain3" ? "3R" : "1R") << kind;
    CrashRecord record;
    EXPECT_TRUE(ReadCrashRecordFile(RecordFile(dir.path(), child.pid), &record)) << kind;
  }
}

TEST(CrashCaptureFramework, InstallBeforeCreateFails) {
  testing::TempDir dir;
  // The child does its own checking and reports through its exit code, so the parent's capture
  // instance stays untouched.
  const ChildResult child = RunChild(dir.path(), "install-first");
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
}

// ---- No hang ---------------------------------------------------------------------------

TEST(CrashCaptureSerialIntegration, FaultInsideRecordingEndsTheChild) {
  testing::TempDir dir;
  // The recording hook itself faults. The child has to end on that signal instead of entering the
  // recording again or waiting for it.
  const ChildResult child = RunChild(dir.path(), "hook-fault");
  EXPECT_TRUE(child.signaled(SIGSEGV)) << child.status;
  EXPECT_LT(child.elapsed, std::chrono::seconds(2));
}

TEST(CrashCaptureSerialIntegration, StuckRecordingIsEndedByTheDeadline) {
  testing::TempDir dir;
  const ChildResult child = RunChild(dir.path(), "hook-block");
  // SIGALRM instead of the crash signal shows that the deadline ended the child, since the blocked
  // hook never returns.
  EXPECT_TRUE(child.signaled(SIGALRM)) << child.status;
  // Leaves room for the deadline itself while still failing on a real hang.
  EXPECT_LT(child.elapsed, std::chrono::seconds(6));
}

TEST(CrashCaptureSerialIntegration, TwoFaultingThreadsLeaveOneRecord) {
  testing::TempDir dir;
  const ChildResult child = RunChild(dir.path(), "two-threads");
  EXPECT_TRUE(child.signaled(SIGSEGV)) << child.status;
  CrashRecord record;
  EXPECT_TRUE(ReadCrashRecordFile(RecordFile(dir.path(), child.pid), &record));
  // One entry in total: the losing thread may leave neither a second record nor a temporary file.
  EXPECT_EQ(DirectoryEntries(dir.path()).size(), 1u);
}

TEST(CrashCaptureSerialIntegration, BusyAllocatorsDoNotBlockTheRecord) {
  // Repeated because a handler blocked on an allocator lock would show up only with unlucky
  // timing.
  for (int i = 0; i < 20; ++i) {
    testing::TempDir dir;
    const ChildResult child = RunChild(dir.path(), "malloc-storm");
    // An assertion, so the loop stops at the first bad child and reports its number.
    ASSERT_TRUE(child.signaled(SIGSEGV)) << "child " << i << " status " << child.status;
    CrashRecord record;
    ASSERT_TRUE(ReadCrashRecordFile(RecordFile(dir.path(), child.pid), &record)) << i;
    // Busy threads must still be listed in the record, even if their frames could not be taken.
    EXPECT_GE(record.threads.size(), 31u);
  }
}

// ---- Installation, in process -------------------------------------------------------

struct Dispositions {
  // One slot per entry of kCapturedSignals, in the same order.
  struct sigaction actions[9];
  std::terminate_handler terminate;
  std::new_handler allocation;
};

Dispositions ReadDispositions() {
  // Zeroed so that slots of skipped signals hold a defined value.
  Dispositions d{};
  for (size_t i = 0; i < 9; ++i) {
    // Entries of 0 or below are not signals and are skipped. A null new action makes sigaction
    // read without changing anything.
    if (kCapturedSignals[i] > 0) sigaction(kCapturedSignals[i], nullptr, &d.actions[i]);
  }
  d.terminate = std::get_terminate();
  d.allocation = std::get_new_handler();
  return d;
}

void ExpectSameDispositions(const Dispositions& a, const Dispositions& b) {
  for (size_t i = 0; i < 9; ++i) {
    if (kCapturedSignals[i] <= 0) continue;
    // On Linux sa_handler and sa_sigaction share storage, so one comparison covers handlers of
    // both forms.
    EXPECT_EQ(reinterpret_cast<void*>(a.actions[i].sa_sigaction),
              reinterpret_cast<void*>(b.actions[i].sa_sigaction))
        << kCapturedSignals[i];
    EXPECT_EQ(a.actions[i].sa_flags, b.actions[i].sa_flags) << kCapturedSignals[i];
    // sigset_t has no comparison operator, so the masks are compared signal by signal over the
    // standard range 1 to 31.
    for (int s = 1; s < 32; ++s)
      EXPECT_EQ(sigismember(&a.actions[i].sa_mask, s), sigismember(&b.actions[i].sa_mask, s));
  }
  EXPECT_EQ(a.terminate, b.terminate);
  EXPECT_EQ(a.allocation, b.allocation);
}

// The installation tests only compare the address of this handler and the next, so their bodies
// can be empty.
void HostOneArg(int) {}
void HostThreeArg(int, siginfo_t*, void*) {}
// A terminate handler must not return, hence the abort.
void HostTerminate() { abort(); }
// A new-handler that returned without freeing memory would make operator new loop, so this one
// throws.
void HostNewHandler() { throw std::bad_alloc(); }

// Surrounds each test with a known set of host handlers, so that installing and uninstalling can
// be checked against them.
class CrashCaptureInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other parties' actions of every kind, ignored SIGPIPE among them.
    for (size_t i = 0; i < 9; ++i) {
      const int sig = kCapturedSignals[i];
      if (sig <= 0) continue;
      struct sigaction a {};
      sigemptyset(&a.sa_mask);
      if (sig == SIGPIPE) {
        // Stands for a host that ignores SIGPIPE; the capture is expected to leave that choice
        // alone.
        a.sa_handler = SIG_IGN;
      } else if (i % 2 == 0) {
        // Even positions get a three-argument handler with flags and an extra masked signal, odd
        // ones a plain handler. A restore that lost the flags or the mask would therefore show up.
        a.sa_sigaction = &HostThreeArg;
        a.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaddset(&a.sa_mask, SIGUSR1);
      } else {
        a.sa_handler = &HostOneArg;
      }
      // Keeps the action found at the start, which TearDown puts back.
      sigaction(sig, &a, &saved_[i]);
    }
    previous_terminate_ = std::set_terminate(&HostTerminate);
    previous_new_ = std::set_new_handler(&HostNewHandler);
    provider_ = std::make_shared<testing::ModuleProvider>(dir_.path());
    // The capture belongs to the whole process and keeps the first provider it was given, so in a
    // later test of the same process it still uses the first one.
    CreateCrashCapture(provider_, std::make_shared<CrashFileDescriptor>(dir_.path()), nullptr);
  }
  void TearDown() override {
    // Must come first: uninstalling restores the host actions of SetUp, and the loop below then
    // replaces those with the original ones.
    GetDarwinCrashCapture()->Uninstall();
    // The value -1 switches off the forced failure, and likewise the debugger override below, so
    // neither leaks into the next test.
    avbase::crash::testing::SetFailingSubCaptureType(-1);
    plat::crash::SetDebuggerAttachedForTesting(-1);
    for (size_t i = 0; i < 9; ++i) {
      if (kCapturedSignals[i] > 0) sigaction(kCapturedSignals[i], &saved_[i], nullptr);
    }
    std::set_terminate(previous_terminate_);
    std::set_new_handler(previous_new_);
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::ModuleProvider> provider_;
  struct sigaction saved_[9] {};
  std::terminate_handler previous_terminate_ = nullptr;
  std::new_handler previous_new_ = nullptr;
};

// Keeps the order of the input, which lets tests check the sequence of log lines as well as their
// number.
std::vector<std::string> Matching(const std::vector<std::string>& texts, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) out.push_back(t);
  }
  return out;
}

TEST_F(CrashCaptureInstall, OrderAndRoundTripOfDispositions) {
  testing::CrashLogCapture log;
  // Read after SetUp, so the round trip is measured against the host's handlers.
  const Dispositions before = ReadDispositions();
  ASSERT_TRUE(GetDarwinCrashCapture()->Install());
  // The expected order 3, 2, 0, 1 is that of the loop in DoInstall.
  EXPECT_EQ(Matching(log.texts(), "SUCCESS"),
            (std::vector<std::string>{"Create capture for crash type:3 SUCCESS",
                                      "Create capture for crash type:2 SUCCESS",
                                      "Create capture for crash type:0 SUCCESS",
                                      "Create capture for crash type:1 SUCCESS"}));
  // The ignored SIGPIPE is left alone; the others are ours.
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
  struct sigaction segv {};
  sigaction(SIGSEGV, nullptr, &segv);
  EXPECT_EQ(segv.sa_sigaction, &TovaSignalHandler);
  // SA_ONSTACK lets the handler run on an alternate stack, which is needed when the crash is a
  // stack overflow.
  EXPECT_EQ(segv.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
  // The signal is masked while its own handler runs.
  EXPECT_TRUE(sigismember(&segv.sa_mask, SIGSEGV));

  // Installing twice creates once.
  ASSERT_TRUE(GetDarwinCrashCapture()->Install());
  EXPECT_EQ(Matching(log.texts(), "SUCCESS").size(), 4u);

  GetDarwinCrashCapture()->Uninstall();
  ExpectSameDispositions(before, ReadDispositions());
  ASSERT_TRUE(GetDarwinCrashCapture()->Install());
  // The log keeps growing over the test: four lines from the first installation and four from the
  // one after Uninstall.
  EXPECT_EQ(Matching(log.texts(), "SUCCESS").size(), 8u);
  EXPECT_EQ(Matching(log.texts(), "Mach exception handlers uninstalled").size(), 1u);
}

TEST_F(CrashCaptureInstall, FailingSignalCaptureRollsBack) {
  testing::CrashLogCapture log;
  const Dispositions before = ReadDispositions();
  // Type 0 comes third, so types 3 and 2 are already set up and have to be undone, and type 1 is
  // never tried.
  avbase::crash::testing::SetFailingSubCaptureType(0);
  EXPECT_FALSE(GetDarwinCrashCapture()->Install());
  EXPECT_FALSE(GetDarwinCrashCapture()->IsInstalled());
  EXPECT_TRUE(GetDarwinCrashCapture()->subCaptures.empty());
  const std::vector<std::string> texts = log.texts();
  EXPECT_EQ(Matching(texts, "SUCCESS").size(), 2u);
  EXPECT_EQ(Matching(texts, "Setup capture for crash type: 0 ERROR! forced failure").size(), 1u);
  EXPECT_EQ(Matching(texts, "Create capture for 0 error!! forced failure").size(), 1u);
  EXPECT_TRUE(Matching(texts, "type:1").empty());
  // The rollback must restore the terminate handler and every signal action, not just empty the
  // map.
  ExpectSameDispositions(before, ReadDispositions());
}

TEST_F(CrashCaptureInstall, SubCaptureFactory) {
  testing::CrashLogCapture log;
  // Types just outside the valid range 0 to 3.
  for (int32_t type : {4, -1}) {
    std::string error = "unchanged";
    EXPECT_EQ(CreateSubCapture(type, &error), nullptr);
    // An unknown type is reported in the log alone; the caller's error text stays as it was.
    EXPECT_EQ(error, "unchanged");
    EXPECT_EQ(Matching(log.texts(), "Can not found capture for crash type: " + std::to_string(type))
                  .size(),
              1u);
  }
  const auto first = CreateSubCapture(kCrashTypeNSException, nullptr);
  // The first capture is still held, so the second call has to return the same object; the single
  // log line confirms that one was created.
  const auto second = CreateSubCapture(kCrashTypeNSException, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Matching(log.texts(), "Create capture for crash type:2 from crash").size(), 1u);
}

TEST_F(CrashCaptureInstall, DebuggerSkipsTheClassifier) {
  testing::CrashLogCapture log;
  plat::crash::SetDebuggerAttachedForTesting(1);
  MachExceptionCapture capture;
  std::string error;
  // Being debugged is not a failure: Setup returns true, so the installation can go on, and the
  // text only gives the reason for the skip.
  EXPECT_TRUE(capture.Setup(error));
  EXPECT_EQ(error, "Debug running, skip mach exception");
  EXPECT_EQ(Matching(log.texts(), "Install Mach Exception handler").size(), 0u);
}

TEST_F(CrashCaptureInstall, ClaimAndFirstValues) {
  const auto first = GetDumpInfoProvider();
  const auto first_descriptor = GetCrashFileDescriptor();
  ASSERT_NE(first, nullptr);
  auto other = std::make_shared<testing::ModuleProvider>("/elsewhere");
  // Null values here would be noticed at once if a second Init replaced the first ones.
  CreateCrashCapture(other, nullptr, nullptr);
  EXPECT_EQ(GetDumpInfoProvider(), first);
  EXPECT_EQ(GetCrashFileDescriptor(), first_descriptor);
  EXPECT_TRUE(TryMarkCrashHappened());
  // The second claim fails until the flag is cleared, even on the same thread.
  EXPECT_FALSE(TryMarkCrashHappened());
  ClearCrashHappened();
  EXPECT_TRUE(TryMarkCrashHappened());
  // The flag lives in the shared instance, so it is released again for the tests that follow.
  ClearCrashHappened();
}

TEST_F(CrashCaptureInstall, ContextUpdatesRaceCleanlyWithReaders) {
  ASSERT_TRUE(GetDarwinCrashCapture()->Install());
  UpdateCrashContext();
  std::atomic<bool> stop{false};
  std::thread reader([&stop] {
    // Address 1 lies in no image, so RecordCrash reads the snapshot and then returns false before
    // touching its static buffers or the disk.
    const uint64_t frames[1] = {1};
    while (!stop.load()) EXPECT_FALSE(RecordCrash(kCrashTypeSignal, frames, 1, ""));
  });
  // Replaces the context repeatedly under the reader. Old snapshots stay alive until an uninstall,
  // so the reader never holds a freed one.
  for (int i = 0; i < 30; ++i) UpdateCrashContext();
  stop = true;
  reader.join();
  EXPECT_TRUE(DirectoryEntries(dir_.path()).empty());
}

// Each failure keeps its frames with the std::bad_alloc it throws; the
// handler stays for the next failure, and a thread's record is its own.
TEST_F(CrashCaptureInstall, AllocationFailureKeepsFramesAndClaimsNothing) {
  auto fail = [] {
    std::exception_ptr thrown;
    try {
      TovaNewErrorHandler();
    } catch (const std::bad_alloc&) {
      // Holding the exception_ptr keeps the exception alive, so its identity can be compared with
      // the recorded one later.
      thrown = std::current_exception();
    }
    return thrown;
  };
  for (const bool host_handler : {false, true}) {
    SCOPED_TRACE(host_handler ? "after the host's handler" : "alone");
    // Uninstalled first so that the new-handler set on the next line is the one the capture finds
    // when it installs again.
    GetDarwinCrashCapture()->Uninstall();
    std::set_new_handler(host_handler ? &HostNewHandler : nullptr);
    ASSERT_TRUE(GetDarwinCrashCapture()->Install());
    EXPECT_EQ(std::get_new_handler(), &TovaNewErrorHandler);
    const std::exception_ptr first = fail();
    ASSERT_TRUE(first);
    // The handler must still be in place after throwing, or a second failure would go unrecorded.
    EXPECT_EQ(std::get_new_handler(), &TovaNewErrorHandler);
    EXPECT_EQ(LastAllocationFailure().tid, plat::crash::CurrentTid());
    EXPECT_GT(LastAllocationFailure().count, 0u);
    // Compares identity, not type: the record belongs to exactly the exception that was thrown.
    EXPECT_EQ(LastAllocationFailure().exception, first);
    const std::exception_ptr second = fail();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(LastAllocationFailure().exception, second);
    // The failure on the other thread must be visible there and leave this thread's record as it
    // was, which is checked after the join.
    std::thread([&fail] {
      const std::exception_ptr other = fail();
      EXPECT_EQ(LastAllocationFailure().exception, other);
    }).join();
    EXPECT_EQ(LastAllocationFailure().exception, second);
    // A successful claim shows that a failed allocation alone is not treated as a crash, since the
    // program may still catch it.
    EXPECT_TRUE(TryMarkCrashHappened());  // nothing was claimed
    ClearCrashHappened();
  }
}

TEST(CrashExceptionDescription, NamesAndReasons) {
  std::string name;
  std::string reason;
  // Starts as true, so the check for false proves that the call wrote the value.
  bool bad_alloc = true;
  // Called outside a catch block, so there is no current exception to describe.
  DescribeCurrentException(&name, &reason, &bad_alloc);
  EXPECT_EQ(name, "unknown");
  EXPECT_EQ(reason, "terminate called without an active exception");
  EXPECT_FALSE(bad_alloc);
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    DescribeCurrentException(&name, &reason, &bad_alloc);
  }
  EXPECT_EQ(name, "std::runtime_error");
  EXPECT_EQ(reason, "boom");
  try {
    // An int has no what() text, which gives "(null)" as the reason.
    throw 7;
  } catch (...) {
    DescribeCurrentException(&name, &reason, &bad_alloc);
  }
  EXPECT_EQ(name, "int");
  EXPECT_EQ(reason, "(null)");
  try {
    throw std::bad_alloc();
  } catch (...) {
    DescribeCurrentException(&name, &reason, &bad_alloc);
  }
  EXPECT_TRUE(bad_alloc);
}

// ---- Collection, in process -------------------------------------------------------------

__attribute__((noinline)) std::vector<std::string> BacktraceHere(uint64_t skip) {
  std::vector<std::string> lines = DarwinCrashInfo::GetCurrentBacktrace(skip);
  // Work after the call keeps the compiler from turning it into a tail call, which would remove
  // this function's frame from the walk.
  asm volatile("" ::: "memory");
  return lines;
}

__attribute__((noinline)) std::vector<std::string> BacktraceOneDeeper(uint64_t skip) {
  std::vector<std::string> lines = BacktraceHere(skip);
  // Same barrier as above: the test needs this frame as the second line.
  asm volatile("" ::: "memory");
  return lines;
}

// A return address lies after the function's first byte, so start itself is excluded. With start
// 0x1000 it accepts 0x1001 to 0x11ff, which requires the function to be shorter than 512 bytes.
bool InFunction(const std::string& line, const void* function) {
  const uint64_t address = DarwinCrashInfo::BacktraceInfo(line).address;
  const auto start = reinterpret_cast<uint64_t>(function);
  return address > start && address < start + 512;
}

TEST(CrashCollection, CurrentBacktraceAndSkip) {
  // Skipping this many frames or more gives an empty result rather than an error.
  EXPECT_TRUE(DarwinCrashInfo::GetCurrentBacktrace(127).empty());
  EXPECT_TRUE(DarwinCrashInfo::GetCurrentBacktrace(500).empty());
  // The first line is the caller's frame; each skip drops one more.
  const auto lines = BacktraceOneDeeper(0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(InFunction(lines[0], reinterpret_cast<const void*>(&BacktraceHere))) << lines[0];
  EXPECT_TRUE(InFunction(lines[1], reinterpret_cast<const void*>(&BacktraceOneDeeper))) << lines[1];
  const auto skipped = BacktraceOneDeeper(1);
  ASSERT_FALSE(skipped.empty());
  EXPECT_TRUE(InFunction(skipped[0], reinterpret_cast<const void*>(&BacktraceOneDeeper)));
  // Both walks start at the same depth, so one more skipped frame means exactly one line less.
  EXPECT_EQ(skipped.size() + 1, lines.size());
}

TEST(CrashCollection, ContextWithoutFramePointer) {
  testing::CrashLogCapture log;
  ucontext_t context{};
  // A made-up context: an instruction pointer but no frame pointer to start the walk from.
  context.uc_mcontext.gregs[REG_RIP] = 0x1234;
  context.uc_mcontext.gregs[REG_RBP] = 0;
  std::string error;
  EXPECT_TRUE(DarwinCrashInfo::WalkFramePointers(&context, error).empty());
  EXPECT_EQ(error, "Fail to get frame pointer");
  // Unlike the plain walk, this call still returns lines when the frame pointer is missing, and it
  // logs the reason.
  EXPECT_FALSE(DarwinCrashInfo::GetSignalBacktrace(&context, 0).empty());
  EXPECT_EQ(Matching(log.texts(), "got signal crash backtrace error: Fail to get frame pointer")
                .size(),
            1u);
  // An unmapped frame pointer ends the walk without a fault.
  context.uc_mcontext.gregs[REG_RBP] = 16;
  EXPECT_TRUE(DarwinCrashInfo::WalkFramePointers(&context, error).empty());
}

TEST(CrashCollection, AllThreadsMarkTheCallerAndNameTheOthers) {
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::thread named([&] {
    plat::SetCurrentThreadName("crash_collection_named_peer");
    ready = true;
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!ready.load()) std::this_thread::yield();
  // Raised for this test and set back right after the capture, because the setting is global.
  plat::crash::SetThreadWaitMs(5000);  // answers may wait for a busy machine
  // An unlikely index, so a call that left it unset would fail the range check below.
  uint64_t crashed = 999;
  const auto threads = DarwinCrashInfo::GetAllThreads(&crashed);
  plat::crash::SetThreadWaitMs(plat::crash::kThreadWaitMs);
  // The peer is released only after the capture, since a thread that had ended could not be found
  // by name.
  stop = true;
  named.join();
  ASSERT_LT(crashed, threads.size());
  // Exactly one thread may carry the mark, and it must be the one the returned index points to.
  EXPECT_EQ(std::count_if(threads.begin(), threads.end(), [](const auto& t) { return t->crashed; }),
            1);
  EXPECT_TRUE(threads[crashed]->crashed);
  const auto peer = std::find_if(threads.begin(), threads.end(), [](const auto& t) {
    return t->name == "crash_collection_named_peer";
  });
  ASSERT_NE(peer, threads.end());
  EXPECT_EQ((*peer)->error, "");
  EXPECT_FALSE((*peer)->backtraces.empty());
}

TEST(CrashCollection, BlockedThreadFailsAfterTheWait) {
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<pid_t> tid{0};
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    // With its signals blocked the thread cannot answer a request for its frames, so the caller
    // has to run into the time limit.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    tid = plat::crash::CurrentTid();
    // Set after the mask and the tid, so the main thread does not ask before both are in place.
    ready = true;
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!ready.load()) std::this_thread::yield();
  std::string error;
  const auto start = Clock::now();
  const std::vector<uint64_t> frames = DarwinCrashInfo::GetThreadBacktrace(tid, error);
  const auto elapsed = Clock::now() - start;
  stop = true;
  deaf.join();
  EXPECT_TRUE(frames.empty());
  // 110 is ETIMEDOUT on Linux.
  EXPECT_EQ(error, "Fail to get information about thread: 110");
  // The lower bound shows that the full wait was granted, the upper one that it ended soon
  // afterwards.
  EXPECT_GE(elapsed, std::chrono::milliseconds(plat::crash::kThreadWaitMs));
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(CrashCollection, ExceptionDescriptions) {
  // The code and the subcode are written as 16 hexadecimal digits each, so 6 becomes
  // 0x0000000000000006.
  EXPECT_EQ(DarwinCrashInfo::GetExceptionDescription(10, 6, 0),
            (std::vector<std::string>{"Exception Type", "EXC_CRASH (SIGABRT)", "Exception Codes",
                                      "0x0000000000000006, 0x0000000000000000"}));
  // Unknown numbers give question marks. The backslashes keep the compiler from reading the
  // question marks as trigraphs and are not part of the text.
  EXPECT_EQ(DarwinCrashInfo::GetExceptionDescription(14, 32, 0)[1], "?\?? (?\?\?)");
  EXPECT_EQ(DarwinCrashInfo::GetExceptionDescription(1, 11, 1)[1], "EXC_BAD_ACCESS (SIGSEGV)");
}

}  // namespace
}  // namespace avbase::crash
