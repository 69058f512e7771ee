/*
 * Starts the rtmp-server script as a child in its own process group, reads the server's port,
 * address and process id from the script's output, and later stops and reaps it. Start fills the
 * fields the accessors return, and Stop works from pid_, where -1 means nothing is running.
 * Helpers for finding the source tree and handling temporary directories sit beside it.
 */
#include "publish/testing/rtmp_server_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/peer_process.h"

namespace avcore {
namespace testing {

std::string SourceDir() {
  const char* env = getenv("LUMEN_SOURCE_DIR");
  if (env && *env) return env;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return ".";
  std::string dir = buf;
  // Climbs one level per round: from /a/b/c it tries /a/b/c, /a/b and /a, then stops without
  // trying the root itself.
  while (!dir.empty()) {
    if (access((dir + "/tools/rtmp-server").c_str(), X_OK) == 0) return dir;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
  return ".";
}

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

void RemoveTempDir(const std::string& dir) {
  // Guards the recursive delete: an empty path from a failed MakeTempDir is skipped, and so is a
  // path without "/lumen_". Prefixes should therefore start with "lumen_", or the directory stays
  // behind.
  if (dir.size() > 5 && dir.find("/lumen_") != std::string::npos) RunCommand("rm -rf '" + dir + "'");
}

RtmpServerHelper::RtmpServerHelper(const std::string& dir, int port) : dir_(dir) {
  mkdir(dir.c_str(), 0755);
  Start(port);
}

RtmpServerHelper::~RtmpServerHelper() { Stop(); }

bool RtmpServerHelper::Start(int port) {
  int fds[2];
  // Both ends close on exec, while the dup2 copy on descriptor 1 does not carry that flag, so the
  // script keeps just its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  const std::string script = SourceDir() + "/tools/rtmp-server";
  const std::string port_text = std::to_string(port);
  // Taken before the fork, because getpid in the child would give the child's own id.
  const pid_t test_pid = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The script stops nginx on SIGTERM.
    test_support::EndWithTestProcess(test_pid, SIGTERM);
    dup2(fds[1], 1);
    // A group of its own lets Stop signal the script and its descendants together without hitting
    // the test.
    setpgid(0, 0);
    if (port > 0)
      execl(script.c_str(), script.c_str(), "run", dir_.c_str(), "--port", port_text.c_str(),
            static_cast<char*>(nullptr));
    else
      execl(script.c_str(), script.c_str(), "run", dir_.c_str(), static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
  // With the parent's write end still open, read would never report end of file if the script died
  // early.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return false;
  }
  pid_ = pid;
  std::string text;
  // A bound for a start that hangs, not a measure: on a loaded machine the
  // script's own programs take seconds to start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the whole line, since a read may split it: "RTMP_PID=12" can be followed by "34" and
  // a newline. The other keys must have been printed by then, as reading ends here.
  while (text.find("RTMP_PID=") == std::string::npos ||
         text.find('\n', text.find("RTMP_PID=")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, n);
  }
  close(fds[0]);
  auto value = [&](const char* key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    at += strlen(key);
    return text.substr(at, text.find('\n', at) - at);
  };
  port_ = atoi(value("RTMP_PORT=").c_str());
  url_ = value("RTMP_URL=");
  record_dir_ = value("RTMP_RECORD_DIR=");
  nginx_pid_ = atoi(value("RTMP_PID=").c_str());
  // A missing key yields an empty string, which atoi turns into 0, so a start that timed out or
  // ended early lands here too.
  if (port_ <= 0 || url_.empty()) {
    error_ = "tools/rtmp-server did not start (nginx and libnginx-mod-rtmp installed?): " + text;
    Stop();
    return false;
  }
  return true;
}

void RtmpServerHelper::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about 5 seconds (100 rounds of 50 ms) for an orderly end before killing.
  for (int i = 0; i < 100; ++i) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The group signal reaches children of the script as well; the direct one covers a child that
  // has not become group leader. The blocking waitpid then reaps it.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RtmpServerHelper::Restart() {
  Stop();
  // Stop leaves port_ alone, so the port of the last start is still known here.
  int port = port_;
  return Start(port);
}

}  // namespace testing
}  // namespace avcore
