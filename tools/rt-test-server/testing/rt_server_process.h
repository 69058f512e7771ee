#pragma once
// Runs the rt-test-server program as a child process for a test: reads its
// RT_PORT=, RT_PID= and RT_RECORD= lines, sends commands on its standard
// input, collects its output, and stops it in the destructor.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtts {
namespace testing {

class RtServerProcess {
 public:
  // `binary` is the program's path; `args` its options.
  RtServerProcess(const std::string& binary, const std::vector<std::string>& args);
  ~RtServerProcess();
  RtServerProcess(const RtServerProcess&) = delete;
  RtServerProcess& operator=(const RtServerProcess&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& record_dir() const { return record_dir_; }

  // Writes one command line to the program's standard input.
  bool Command(const std::string& line);
  // Everything the program printed so far, line by line.
  std::vector<std::string> Lines() const;
  // Waits for a line starting with `prefix`; returns it, or "" on timeout.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const;
  // The first line from index `from` on for which `pred` holds, waiting
  // up to the timeout.
  std::string WaitForLineWhere(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout, size_t from = 0) const;
  // Sends "quit" and waits for the exit (SIGTERM, then SIGKILL, if it does
  // not come); returns the exit status, or -1.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

 private:
  void ReadOutput();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string record_dir_;
  std::string error_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable more_;
  bool closed_ = false;
  std::vector<std::string> lines_;
  std::string partial_;
  int exit_status_ = -1;
};

}  // namespace testing
}  // namespace rtts
