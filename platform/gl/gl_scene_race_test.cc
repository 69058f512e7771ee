// A render thread flushes scene after scene while the software rasteriser
// may still be ending the last one. The scenes are drawn by a program of
// their own, with glibc's list checks on every freed small block (no
// per-thread cache, no fast bins), so that a write into freed memory aborts
// it or crashes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace plat {
namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the scenes program for `seconds` with this process's environment,
// less any rasteriser thread count, plus `extra`, and the arguments
// `options` after the seconds; its output and wait status.
Outcome RunScenes(double seconds, const std::vector<std::string>& extra,
                  const std::vector<std::string>& options = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LP_NUM_THREADS=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0 ||
        entry.rfind("GLIBC_TUNABLES=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  env.push_back("EGL_PLATFORM=surfaceless");
  std::vector<std::string> args = {GL_SCENES_BIN, std::to_string(seconds)};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, GL_SCENES_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    out.output = std::string("spawn failed: ") + std::strerror(spawned);
    return out;
  }
  // Bounded: a program that hangs is killed after a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      out.output += "\n[killed after 60 s]";
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  waitpid(pid, &out.status, 0);
  return out;
}

// The window in which a rasteriser thread ends a scene is held open (its
// wakes come late, as on a machine too busy to run it): scene after scene
// still leaves freed memory alone. (With rasteriser threads drawing, a write
// into a freed fence aborts the program within about a second.)
TEST(GlSceneIntegrationTest, BackToBackScenesLeaveFreedMemoryAlone) {
  const Outcome run = RunScenes(3, {std::string("LD_PRELOAD=") + LATE_WAKE_LIB,
                                    "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"});
  EXPECT_NE(run.output.find("late rasteriser wake: loaded"), std::string::npos) << run.output;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << "\n" << run.output;
  EXPECT_NE(run.output.find("rasteriser threads 0, rounds "), std::string::npos) << run.output;
}

// Where the program's rasteriser thread count comes from, what main sees of
// it as it starts and the threads the rasteriser then has.
struct CountCase {
  const char* what;
  std::vector<std::string> env;      // the environment the program starts with
  std::vector<std::string> options;  // main's own setting
  const char* at_start;
  int threads;
};

void ExpectCount(const CountCase& c) {
  SCOPED_TRACE(c.what);
  const Outcome run = RunScenes(0, c.env, c.options);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << "\n" << run.output;
  EXPECT_NE(run.output.find(std::string("LP_NUM_THREADS at the start of main: ") + c.at_start + "\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("rasteriser threads " + std::to_string(c.threads) + ", rounds 0"),
            std::string::npos)
      << run.output;
}

// The library sets the count as it loads, so that no thread reads the
// environment while it changes: main already sees it.
TEST(GlSceneIntegrationTest, TheRasteriserThreadCountIsSetBeforeMain) {
  ExpectCount({"no count", {}, {}, "0", 0});
}

// A rasteriser thread count the application chose, in its environment or
// set by its main before it opens GL, is kept.
TEST(GlSceneIntegrationTest, TheApplicationsRasteriserThreadCountIsKept) {
  const CountCase cases[] = {
      {"in the environment", {"LP_NUM_THREADS=2"}, {}, "2", 2},
      {"set by main", {}, {"--threads", "3"}, "0", 3},
      {"set by main over the environment's", {"LP_NUM_THREADS=2"}, {"--threads", "3"}, "2", 3},
  };
  for (const CountCase& c : cases) ExpectCount(c);
}

}  // namespace
}  // namespace plat
