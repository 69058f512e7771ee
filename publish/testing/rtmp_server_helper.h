#pragma once
// Runs tools/rtmp-server as a child process for a test.
#include <sys/types.h>

#include <string>

#include "testing/command.h"

namespace avcore {
namespace testing {

class RtmpServerHelper {
 public:
  // Starts a server recording into `dir` (created); port 0 picks one.
  explicit RtmpServerHelper(const std::string& dir, int port = 0);
  ~RtmpServerHelper();

  bool ok() const { return pid_ > 0 && port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& url() const { return url_; }
  const std::string& record_dir() const { return record_dir_; }
  const std::string& dir() const { return dir_; }
  // The script that runs nginx, and nginx itself.
  pid_t pid() const { return pid_; }
  pid_t nginx_pid() const { return nginx_pid_; }
  // Stops the server and reaps it.
  void Stop();
  // Starts it again on the same port.
  bool Restart();

 private:
  bool Start(int port);

  std::string dir_;
  pid_t pid_ = -1;
  pid_t nginx_pid_ = -1;
  int port_ = 0;
  std::string url_;
  std::string record_dir_;
  std::string error_;
};

// The repository root (LUMEN_SOURCE_DIR, or found from the working directory).
std::string SourceDir();
// A fresh directory under the system temporary directory.
std::string MakeTempDir(const std::string& prefix);
// Removes a directory tree made by MakeTempDir.
void RemoveTempDir(const std::string& dir);

// A temporary directory removed with the object (kept when `keep` is set).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    if (!keep_) RemoveTempDir(path_);
  }
  const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace testing
}  // namespace avcore
