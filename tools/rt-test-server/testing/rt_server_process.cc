/*
 * Starts a server program with pipes on its standard input and output and lets a test drive it by
 * lines of text. The constructor forks, starts a reader thread, then waits for the start-up lines.
 * ReadOutput fills lines_ under mu_ and signals more_, on which the waiting methods sleep. Stop
 * ends the child first and joins the reader after that, because the reader runs until the output
 * pipe ends.
 */
#include "tools/rt-test-server/testing/rt_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testing/peer_process.h"

namespace rtts {
namespace testing {

RtServerProcess::RtServerProcess(const std::string& binary, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the new program. The copies dup2 makes do not
  // carry the flag, so descriptors 0 and 1 survive execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Built before the fork, so the child need not allocate. The pointers borrow from `binary` and
  // `args`.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t test_pid = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // SIGTERM lets the server close its recording.
    test_support::EndWithTestProcess(test_pid, SIGTERM);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // A process group of its own lets Stop signal the program's descendants too.
    setpgid(0, 0);
    execv(binary.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test.
    _exit(127);
  }
  // If the parent kept out[1] open, the reader would never see the end of the output.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    error_ = "fork failed";
    return;
  }
  pid_ = pid;
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { ReadOutput(); });
  std::string port = WaitForLine("RT_PORT=", std::chrono::seconds(15));
  std::string pid_line = WaitForLine("RT_PID=", std::chrono::seconds(2));
  std::string record = WaitForLine("RT_RECORD=", std::chrono::seconds(2));
  // 8 is the length of "RT_PORT=", so "RT_PORT=5004" gives 5004; text without a number gives 0 and
  // counts as a failed start.
  port_ = port.empty() ? 0 : atoi(port.c_str() + 8);
  record_dir_ = record.empty() ? "" : record.substr(10);
  if (port_ <= 0 || pid_line.empty()) {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    error_ = binary + " did not start: " + all;
    Stop(std::chrono::milliseconds(2000));
  }
}

RtServerProcess::~RtServerProcess() { Stop(); }

void RtServerProcess::ReadOutput() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may end inside a line: "RT_PO" then "RT=1\n" becomes one entry, with the tail held in
    // partial_ meanwhile.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    more_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Wakes waiters at once when the program dies, instead of letting them sit out their timeout.
  closed_ = true;
  more_.notify_all();
}

bool RtServerProcess::Command(const std::string& line) {
  if (in_fd_ < 0) return false;
  std::string l = line + "\n";
  return write(in_fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::vector<std::string> RtServerProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string RtServerProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
  return WaitForLineWhere([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, timeout);
}

// `checked` survives wake-ups, so lines already tested are not tested again. `pred` runs with mu_
// held and must not call Lines(), which would deadlock.
std::string RtServerProcess::WaitForLineWhere(const std::function<bool(const std::string&)>& pred,
                                              std::chrono::milliseconds timeout, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = from;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (pred(lines_[checked])) return lines_[checked];
    if (closed_) return "";
    // A line can arrive between the deadline and retaking the lock, hence one last look.
    if (more_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < lines_.size(); ++checked)
        if (pred(lines_[checked])) return lines_[checked];
      return "";
    }
  }
}

// A second call finds pid_ at -1 and returns the saved status.
int RtServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    Command("quit");
    if (in_fd_ >= 0) {
      close(in_fd_);
      in_fd_ = -1;
    }
    // Waits on a pidfd for the exit; TERM after the grace time, KILL 5 s later.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    int st = 0;
    pid_t got = 0;
    auto wait_exit = [&](std::chrono::milliseconds t) {
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(t.count()));
      }
      // poll may have timed out, so with a pidfd waitpid must not block.
      got = waitpid(pid_, &st, pidfd >= 0 ? WNOHANG : 0);
      return got == pid_;
    };
    if (!wait_exit(grace)) {
      kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::milliseconds(5000))) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        got = waitpid(pid_, &st, 0);
      }
    }
    if (pidfd >= 0) close(pidfd);
    exit_status_ = got == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
  }
  // Joined before out_fd_ is closed, as the thread still reads from it.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  return exit_status_;
}

}  // namespace testing
}  // namespace rtts
