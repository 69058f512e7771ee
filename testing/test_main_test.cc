// The test main reports to ctest what happened (a failure as a failure, only
// skips as a skip), its watchdog ends a hung test with the stacks, and the
// peers a test started end with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publish/testing/rtmp_server_helper.h"
#include "testing/command.h"
#include "testing/gtest_main.h"
#include "testing/peer_process.h"
#include "testing/required_tool.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// A sanitizer build reports a crash itself and exits with a failure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerReportsCrashes = true;
#else
constexpr bool kSanitizerReportsCrashes = false;
#endif

// How long a test waits for a fixture to end: well inside the watchdog's
// bound, so a fixture that hangs fails its test instead of hanging it.
constexpr std::chrono::seconds kFixtureWait(60);

// A running fixture process (by default the outcome fixture) with its
// standard output and error in one pipe. It ends with the test process,
// however that ends.
class FixtureRun {
 public:
  FixtureRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& binary = OUTCOME_FIXTURE_BIN) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> vars = env;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      EndWithTestProcess(parent);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      for (std::string& e : vars) putenv(e.data());
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~FixtureRun() {
    if (pid_ > 0) Kill();
    if (fd_ >= 0) close(fd_);
  }

  // Reads until `text` appears, the output ends or the time is up.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads to the end of the output and reaps the process; its wait status,
  // or -1 when it had not ended within `limit` (it is killed then).
  int Finish(std::chrono::seconds limit = kFixtureWait) {
    const auto deadline = Clock::now() + limit;
    ReadUntil(std::string(1, '\0'), limit);
    int status = -1;
    while (pid_ > 0) {
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_ || ended < 0) {
        pid_ = -1;
        break;
      }
      if (Clock::now() >= deadline) {
        output_ += "\n[the fixture had not ended after " + std::to_string(limit.count()) + " s]";
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// Alive and not a zombie waiting for a parent that does not reap.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST(TestMainIntegrationTest, CtestReportsEachOutcome) {
  avcore::testing::TempDir dir("lumen_test_main_");
  // The same entries the build makes for a test binary.
  std::ofstream(dir.path() + "/CTestTestfile.cmake")
      << "set(LUMEN_GT_NAME outcome_fixture)\n"
      << "set(LUMEN_GT_BINARY [==[" << OUTCOME_FIXTURE_BIN << "]==])\n"
      << "set(LUMEN_GT_DIR [==[" << dir.path() << "]==])\n"
      << "set(LUMEN_GT_TIMEOUT 60)\nset(LUMEN_GT_GROUP 32)\n"
      << "set(LUMEN_GT_ENVIRONMENT [==[LUMEN_UNUSED=1]==])\nset(LUMEN_GT_ENV_MOD [==[]==])\n"
      << "set(LUMEN_GT_FIXTURES [==[]==])\n"
      << "include([==[" << LUMEN_CMAKE_SOURCE_DIR << "/lumen_add_gtests.cmake]==])\n";
  const std::string out = avcore::testing::RunCommand(std::string(CTEST_BIN) + " --test-dir " +
                                                      avcore::testing::ShellQuoted(dir.path()) + " 2>&1");
  std::map<std::string, std::string> status;
  const std::regex line(
      R"(Test +#\d+: (\S+) \.*\**\s*(Passed|Failed|Skipped|Not Run|Exception: SegFault))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    status[(*it)[1]] = (*it)[2];
  }
  const std::map<std::string, std::string> expected = {
      {"OneFailing", "Failed"},
      {"FailAndSkip", "Failed"},
      {"AllSkipped", "Skipped"},
      {"PassAndSkip", "Passed"},
      // A sanitizer reports the crash and exits with a failure.
      {"CrashInThread", kSanitizerReportsCrashes ? "Failed" : "Exception: SegFault"}};
  EXPECT_EQ(status, expected) << out;
}

std::vector<std::string> EnvOf(const char* variable) {
  return *variable ? std::vector<std::string>{variable} : std::vector<std::string>{};
}

// The stacks came from gdb where it could attach (not everywhere: a container
// may refuse ptrace), else from each thread's handler; only from the handlers
// with gdb left out.
void ExpectStacksPrintedBy(const char* gdb, const std::string& out) {
  const bool by_handlers = out.find("fatal signal: gdb could not attach") != std::string::npos;
  if (*gdb) {
    EXPECT_TRUE(by_handlers) << out;
  } else if (!by_handlers) {
    EXPECT_NE(out.find("(LWP "), std::string::npos) << out;
  }
  EXPECT_NE(out.find(by_handlers ? "--- thread " : "Thread "), std::string::npos) << out;
}

// A crash in a second thread prints every thread's stack, the crashing
// function named, through gdb and without it; the process dies by the
// signal. A sanitizer build prints the sanitizer's own report instead.
TEST(TestMainIntegrationTest, ACrashPrintsTheStacksAndDiesByItsSignal) {
  for (const char* gdb : {"", "LUMEN_TEST_STACKS_WITHOUT_GDB=1"}) {
    SCOPED_TRACE(*gdb ? gdb : "with gdb");
    FixtureRun run({"--gtest_filter=CrashInThread.CrashesInASecondThread"}, EnvOf(gdb));
    const int status = run.Finish();
    const std::string& out = run.output();
    EXPECT_NE(out.find("CrashedInASecondThreadInTheCrashFixture"), std::string::npos) << out;
    if (kSanitizerReportsCrashes) {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << out;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << out;
    EXPECT_NE(out.find("fatal signal SIGSEGV at address 0x0 in thread"), std::string::npos) << out;
    EXPECT_NE(out.find("fatal signal: ending the process by SIGSEGV"), std::string::npos) << out;
    // The test's own thread, waiting for the crashed one, is printed too.
    EXPECT_NE(out.find("CrashInThread_CrashesInASecondThread_Test"), std::string::npos) << out;
    ExpectStacksPrintedBy(gdb, out);
  }
}

// SIGSEGV sent from outside prints every thread's stack and ends the
// process by that signal.
TEST(TestMainIntegrationTest, ASignalFromOutsidePrintsEveryStack) {
  for (const char* gdb : {"", "LUMEN_TEST_STACKS_WITHOUT_GDB=1"}) {
    SCOPED_TRACE(*gdb ? gdb : "with gdb");
    FixtureRun run({"--gtest_also_run_disabled_tests", "--gtest_filter=WaitForSignal.DISABLED_Waits"},
                   EnvOf(gdb));
    ASSERT_TRUE(run.ReadUntil("READY\n", std::chrono::seconds(30))) << run.output();
    ASSERT_EQ(kill(run.pid(), SIGSEGV), 0);
    const int status = run.Finish();
    const std::string& out = run.output();
    if (kSanitizerReportsCrashes) {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << out;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << out;
    EXPECT_NE(out.find("fatal signal SIGSEGV sent by process " + std::to_string(getpid())), std::string::npos)
        << out;
    EXPECT_NE(out.find("WaitingInTheMainThreadInTheCrashFixture"), std::string::npos) << out;
    EXPECT_NE(out.find("WaitingInAHelperThreadInTheCrashFixture"), std::string::npos) << out;
    ExpectStacksPrintedBy(gdb, out);
  }
}

// A hang in a test body, in a suite's set-up and in the exit after the
// tests: the watchdog names the phase, prints the frame that hangs and aborts.
TEST(TestMainIntegrationTest, WatchdogPrintsTheHungFrameAndAborts) {
  struct Case {
    const char* filter;
    const char* phase;
    const char* frame;
  };
  const Case cases[] = {
      {"Hang.DISABLED_BlocksForever", "Hang.DISABLED_BlocksForever", "BlockedForeverInTheWatchdogFixture"},
      {"HangInSetUp.DISABLED_NeverRuns", "the set-up of suite HangInSetUp",
       "BlockedInSuiteSetUpInTheWatchdogFixture"},
      {"HangAtExit.DISABLED_Passes", "the exit-time teardown", "BlockedAtExitInTheWatchdogFixture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const auto start = Clock::now();
    FixtureRun run({"--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + c.filter},
                   {"LUMEN_TEST_WATCHDOG_SECONDS=1"});
    const int status = run.Finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << run.output();
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(run.output().find(std::string("watchdog: ") + c.phase + " has run for more than"),
              std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find(c.frame), std::string::npos) << run.output();
    EXPECT_GE(seconds, 1.0);
  }
}

// A test that ends the process itself (as the child of a death test does)
// ends it at once with its code: the watchdog does not hold up the exit.
TEST(TestMainIntegrationTest, AnExitInsideATestEndsTheProcessAtOnce) {
  const auto start = Clock::now();
  FixtureRun run({"--gtest_also_run_disabled_tests", "--gtest_filter=ExitInTest.DISABLED_ExitsWithCode3"},
                 {"LUMEN_TEST_WATCHDOG_SECONDS=30"});
  const int status = run.Finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << run.output();
  EXPECT_EQ(WEXITSTATUS(status), 3) << run.output();
  EXPECT_LT(seconds, 20.0) << run.output();
  EXPECT_EQ(run.output().find("watchdog:"), std::string::npos) << run.output();
}

// Every entry ctest made of this binary gives a hung test time for the
// watchdog's stacks: its bound and the time it takes to print them end
// before ctest's limit, as configured for this build.
TEST(TestMainIntegrationTest, WatchdogBoundIsBelowCtestsTimeOut) {
  std::ifstream list(CTEST_LIST_FILE);
  if (!list) {
    if (avcore::testing::UnderCi()) GTEST_FAIL() << CTEST_LIST_FILE << " missing under CI";
    GTEST_SKIP() << CTEST_LIST_FILE << " is written by ctest; run this test through ctest";
  }
  const double watchdog = DefaultWatchdogSeconds();
  EXPECT_GE(watchdog, 60 * TestTimeFactor());
  EXPECT_LT(watchdog + kWatchdogDumpSeconds, CtestSecondsPerTest());
  // add_test([==[Suite]==] [==[binary]==] [==[--gtest_filter=...]==]), then
  // set_tests_properties([==[Suite]==] PROPERTIES ... TIMEOUT n ...).
  const std::regex test_line(R"(^add_test\(\[==\[(.*?)\]==\].*--gtest_filter=(.*?)\]==\])");
  const std::regex timeout_line(R"(^set_tests_properties\(\[==\[(.*?)\]==\] PROPERTIES .* TIMEOUT (\d+))");
  std::map<std::string, long> tests_of;
  int entries = 0;
  for (std::string line; std::getline(list, line);) {
    std::smatch m;
    if (std::regex_search(line, m, test_line)) {
      const std::string filter = m[2];
      tests_of[m[1]] = 1 + std::count(filter.begin(), filter.end(), ':');
      continue;
    }
    if (!std::regex_search(line, m, timeout_line)) continue;
    ++entries;
    ASSERT_EQ(tests_of.count(m[1]), 1u) << line;
    const long tests = tests_of[m[1]];
    const double timeout = std::stod(m[2]);
    SCOPED_TRACE(m[1].str() + ": " + std::to_string(tests) + " tests, TIMEOUT " + m[2].str());
    EXPECT_LT(watchdog + kWatchdogDumpSeconds, timeout);
    EXPECT_GE(timeout, std::min(tests * CtestSecondsPerTest(), 1800 * TestTimeFactor()));
  }
  EXPECT_GT(entries, 0) << "no entries read from " << CTEST_LIST_FILE;
}

// Run by the test below in a process of its own: waits on a fixture that
// hangs until the watchdog ends this process.
TEST(FixtureHolder, DISABLED_WaitsOnAHungFixture) {
  FixtureRun run({"--gtest_also_run_disabled_tests", "--gtest_filter=Hang.DISABLED_BlocksForever"},
                 {"LUMEN_TEST_WATCHDOG_SECONDS=600"});
  std::printf("FIXTURE %d\n", static_cast<int>(run.pid()));
  std::fflush(stdout);
  run.Finish();
}

// A test the watchdog ends takes the fixture it started with it.
TEST(TestMainIntegrationTest, AFixtureEndsWithTheTestThatStartedIt) {
  EXPECT_LT(kFixtureWait.count() + kWatchdogDumpSeconds, DefaultWatchdogSeconds());
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  FixtureRun holder({"--gtest_also_run_disabled_tests", "--gtest_filter=FixtureHolder.DISABLED_WaitsOnAHungFixture"},
                    {"LUMEN_TEST_WATCHDOG_SECONDS=2"}, std::string(self, static_cast<size_t>(n)));
  ASSERT_TRUE(holder.ReadUntil("FIXTURE ", std::chrono::seconds(30)) && holder.ReadUntil("\n", std::chrono::seconds(5)))
      << holder.output();
  const pid_t fixture = std::atoi(holder.output().c_str() + holder.output().find("FIXTURE ") + 8);
  ASSERT_GT(fixture, 0) << holder.output();
  const int status = holder.Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << "\n" << holder.output();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Alive(fixture) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Alive(fixture)) << "the fixture " << fixture << " outlived the test that started it: "
                               << avcore::testing::RunCommand("ps -o pid,ppid,args -p " + std::to_string(fixture));
  if (Alive(fixture)) kill(fixture, SIGKILL);
}

TEST(TestMainIntegrationTest, KilledTestLeavesNoPeer) {
  LUMEN_REQUIRE_TOOL("nginx");
  LUMEN_REQUIRE_TOOL("ffmpeg");
  FixtureRun run({"--gtest_also_run_disabled_tests", "--gtest_filter=Peers.DISABLED_PushThenWait"}, {});
  ASSERT_TRUE(run.ReadUntil("PEERS", std::chrono::seconds(60)) && run.ReadUntil("\n", std::chrono::seconds(5)))
      << run.output();
  std::istringstream ids(run.output().substr(run.output().find("PEERS") + 5));
  std::vector<pid_t> peers;
  for (pid_t pid; ids >> pid;) peers.push_back(pid);
  ASSERT_EQ(peers.size(), 4u) << run.output();
  for (pid_t pid : peers) ASSERT_TRUE(Alive(pid)) << pid;
  run.Kill();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  auto any_alive = [&] {
    for (pid_t pid : peers)
      if (Alive(pid)) return true;
    return false;
  };
  while (any_alive() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (pid_t pid : peers) {
    EXPECT_FALSE(Alive(pid)) << "peer " << pid << " outlived the killed test: "
                             << avcore::testing::RunCommand("ps -o pid,args -p " + std::to_string(pid));
  }
}

}  // namespace
}  // namespace test_support
